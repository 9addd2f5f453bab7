/* Notification permission answers. WebKit answers Notification.requestPermission()
   with "denied" whenever no user gesture is under way (and for a second request
   in one gesture), even for an origin whose notifications are granted, without
   asking the application. The application grants notification requests itself,
   so a request made once the permission is granted is answered "granted", and
   one made while another request is being decided gets that decision; any
   other request goes to WebKit as it is. */
(function () {
  "use strict";
  var N = window.Notification;
  if (!N || typeof N.requestPermission !== "function") { return; }
  var ask = N.requestPermission.bind(N);
  var deciding = null;
  function requestPermission(callback) {
    var answer;
    if (N.permission === "granted") {
      answer = Promise.resolve("granted");
    } else if (deciding) {
      answer = deciding.then(function () { return N.permission; });
    } else {
      deciding = Promise.resolve(ask());
      var done = function () { deciding = null; };
      deciding.then(done, done);
      answer = deciding;
    }
    if (typeof callback === "function") {
      answer.then(function (permission) { callback(permission); });
    }
    return answer;
  }
  N.requestPermission = requestPermission;
})();

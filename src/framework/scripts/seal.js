/* Seals the page API once every component has added its module: the
   namespace and the objects it holds can no longer be changed, so no script
   of the page replaces the framework's own functions (the event dispatcher
   among them) in place. */
(function () {
  "use strict";
  var ns = window.__ZELVIK__;
  if (!ns) { return; }
  var freeze = Object.freeze;
  var seen = [];
  function seal(value, depth) {
    if (value === null || (typeof value !== "object" && typeof value !== "function") ||
        depth > 4 || seen.indexOf(value) >= 0) { return; }
    seen.push(value);
    var names = Object.getOwnPropertyNames(value);
    for (var i = 0; i < names.length; i++) {
      var d = Object.getOwnPropertyDescriptor(value, names[i]);
      if (d && "value" in d) { seal(d.value, depth + 1); }
    }
    freeze(value);
  }
  seal(ns, 0);
})();

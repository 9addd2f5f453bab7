/* Updater component: window.__ZELVIK__.updater checks, downloads and installs updates. */
(function () {
  "use strict";
  var ns = window.__ZELVIK__;
  if (!ns || ns.updater) { return; }
  function Update(meta) {
    this.currentVersion = meta.currentVersion;
    this.version = meta.version;
    this.date = meta.date;
    this.body = meta.body;
    this.rid = meta.rid;
  }
  Update.prototype.download = function (onEvent) {
    var ch = onEvent ? ns.core.transformCallback(onEvent) : null;
    return ns.core.invoke("updater.download", { rid: this.rid, onEvent: ch });
  };
  Update.prototype.install = function () { return ns.core.invoke("updater.install", { rid: this.rid }); };
  Update.prototype.downloadAndInstall = function (onEvent) {
    var ch = onEvent ? ns.core.transformCallback(onEvent) : null;
    return ns.core.invoke("updater.download_and_install", { rid: this.rid, onEvent: ch });
  };
  var updater = {
    Update: Update,
    check: function (options) {
      return ns.core.invoke("updater.check", options || {}).then(function (meta) { return meta ? new Update(meta) : null; });
    }
  };
  Object.defineProperty(ns, "updater", { value: updater, writable: false, enumerable: true });
})();

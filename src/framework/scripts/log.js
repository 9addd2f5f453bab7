/* Logging component: window.__ZELVIK__.log writes records from the page. */
(function () {
  "use strict";
  var ns = window.__ZELVIK__;
  if (!ns || ns.log) { return; }
  var levels = { trace: 1, debug: 2, info: 3, warn: 4, error: 5 };
  function write(level, message, options) {
    return ns.core.invoke("log.write", { level: levels[level], message: String(message),
      location: options && options.location ? options.location : null,
      keyValues: options && options.keyValues ? options.keyValues : null });
  }
  var log = {
    trace: function (m, o) { return write("trace", m, o); },
    debug: function (m, o) { return write("debug", m, o); },
    info: function (m, o) { return write("info", m, o); },
    warn: function (m, o) { return write("warn", m, o); },
    error: function (m, o) { return write("error", m, o); },
    attachLogger: function (fn) {
      return ns.event.listen("log://log", function (e) { fn(e.payload); });
    },
    attachConsole: function () {
      return log.attachLogger(function (record) {
        var text = record && record.message ? record.message : "";
        var level = record && record.level ? record.level : 3;
        if (level >= 5) { console.error(text); } else if (level === 4) { console.warn(text); }
        else if (level === 3) { console.info(text); } else { console.debug(text); }
      });
    }
  };
  Object.defineProperty(ns, "log", { value: log, writable: false, enumerable: true });
})();

/* Page API of the web-view framework: the namespace window.__ZELVIK__ with the
   command bridge (core.invoke) and the modules built on it. Every call goes
   through the native command gate, which judges the frame that made it. */
(function () {
  "use strict";
  if (window.__ZELVIK__) { return; }
  var post = window.__zelvikPost;
  var openPost = window.__zelvikOpen;
  var startCall = window.__zelvikStartCall;
  var writeCall = window.__zelvikWriteCall;
  try { delete window.__zelvikPost; } catch (e) { }
  try { delete window.__zelvikOpen; } catch (e) { }
  try { delete window.__zelvikStartCall; } catch (e) { }
  try { delete window.__zelvikWriteCall; } catch (e) { }
  /* New windows: a page of an origin that holds grants hands the address to
     the shell's new-window rule; any other page keeps the web view's own
     path, which needs a user gesture. */
  var nativeOpen = window.open;
  if (typeof openPost === "function" && typeof nativeOpen === "function") {
    window.open = function (url) {
      var href = "";
      if (url !== undefined && url !== null) {
        href = String(url);
        try { href = new URL(href, document.baseURI).href; } catch (e) { }
      }
      if (openPost(href)) { return null; }
      return nativeOpen.apply(window, arguments);
    };
  }
  /* What large calls use, taken before any page script can replace it. */
  var apply = Reflect.apply;
  var U8 = Uint8Array;
  var stringify = JSON.stringify;
  var keysOf = Object.keys;
  var protoOf = Object.getPrototypeOf;
  var nullObject = Object.create;
  var indexOf = String.prototype.indexOf;
  var substring = String.prototype.substring;
  var charCodeAt = String.prototype.charCodeAt;
  var isWellFormed = String.prototype.isWellFormed;
  var promiseReject = Promise.reject;
  var PromiseOf = Promise;
  var encoder = typeof TextEncoder === "function" ? new TextEncoder() : null;
  var encodeInto = encoder ? TextEncoder.prototype.encodeInto : null;
  var encode = encoder ? TextEncoder.prototype.encode : null;
  var LARGE = 65536;
  var PIECE = 262144; /* UTF-16 units encoded at a time */
  var pieceBytes = null; /* one buffer for every piece, made at the first large call */
  var marker = "zelvik-long-string-";
  try {
    var bits = new U8(16);
    crypto.getRandomValues(bits);
    for (var i = 0; i < bits.length; i++) { marker += (bits[i] + 256).toString(16).slice(1); }
  } catch (e) { marker += Math.random().toString(16).slice(2); }
  marker += "-";
  /* Encodes `str` piece by piece into one reused buffer and hands each piece
     to the bridge: as JSON text, or as a string's contents to escape. */
  function writeText(str, escape) {
    for (var i = 0; i < str.length;) {
      var end = i + PIECE < str.length ? i + PIECE : str.length;
      /* Never split a surrogate pair between two pieces. */
      var last = apply(charCodeAt, str, [end - 1]);
      if (end < str.length && last >= 0xd800 && last <= 0xdbff) { end -= 1; }
      var part = apply(substring, str, [i, end]);
      var r = apply(encodeInto, encoder, [part, pieceBytes]);
      if (r.read !== part.length || !writeCall(pieceBytes, r.written, escape)) { return false; }
      i = end;
    }
    return true;
  }
  /* A call whose arguments are an object with long strings at its top level
     (a print job) is written straight into a memory file: the rest of the
     arguments as JSON text, each long string's contents as UTF-8 between its
     quotes, escaped by the bridge. The long strings are never copied into a
     JSON text nor encoded into a buffer of their own. The promise of its
     answer; false when the call does not have that shape or cannot be
     written that way (it may throw too; the caller then takes the usual
     way). */
  function postLarge(cmd, args) {
    if (typeof startCall !== "function" || typeof writeCall !== "function" || !encodeInto ||
        typeof isWellFormed !== "function" || args === null || typeof args !== "object" ||
        protoOf(args) !== Object.prototype || typeof args.toJSON === "function") { return false; }
    var names = keysOf(args);
    var shallow = nullObject(null);
    var longs = [];
    var units = 0;
    for (var i = 0; i < names.length; i++) {
      var v = args[names[i]];
      if (typeof v === "string" && v.length >= LARGE && longs.length < 64 && apply(isWellFormed, v, [])) {
        shallow[names[i]] = marker + longs.length;
        longs[longs.length] = v;
        units += v.length;
      } else {
        shallow[names[i]] = v;
      }
    }
    if (!longs.length) { return false; }
    var text = stringify(shallow);
    var command = String(cmd);
    if (typeof text !== "string") { return false; }
    if (!pieceBytes) { pieceBytes = new U8(3 * PIECE); }
    /* UTF-8 takes at most 3 bytes per UTF-16 unit; an escape at most 6. */
    if (!startCall(3 * text.length + 6 * units)) { return false; }
    var written = false;
    try {
      written = writeCallText(text, longs);
    } finally {
      if (!written) { startCall(0); } /* drops what was written */
    }
    var answer = post(command, true);
    return typeof answer === "object" && answer !== null ? answer : false;
  }
  /* The call's JSON text with each marker replaced by its long string. */
  function writeCallText(text, longs) {
    var from = 0;
    for (var k = 0; k < longs.length; k++) {
      var name = "\"" + marker + k + "\"";
      var found = apply(indexOf, text, [name, from]);
      if (found < 0 || !writeText(apply(substring, text, [from, found + 1]), false) ||
          !writeText(longs[k], true)) { return false; }
      from = found + name.length - 1;
    }
    return writeText(apply(substring, text, [from]), false);
  }
  /* A promise that is never settled: the answer of a call that could not be
     sent (its document is gone). */
  function unsettled() { return new PromiseOf(function () { }); }
  function rejected(reason) { return apply(promiseReject, PromiseOf, [reason]); }
  /* Whether an object has a long string among its members: most calls have
     none, and are told apart here before anything is made for the large way
     (this runs on every call). */
  function hasLongString(args) {
    for (var k in args) {
      var v = args[k];
      if (typeof v === "string" && v.length >= LARGE) { return true; }
    }
    return false;
  }
  /* The bridge makes each call's promise and settles it with the answer (its
     JSON value, or its text when that is not JSON). */
  function invoke(cmd, args) {
    if (typeof post !== "function") { return rejected("IPC is not available in this page"); }
    try {
      var sent = false;
      if (args !== null && typeof args === "object") {
        try { sent = hasLongString(args) && postLarge(cmd, args); } catch (e) { sent = false; }
      }
      if (sent) { return sent; }
      var text;
      try { text = stringify(args === undefined ? {} : args); } catch (e) { return rejected(String(e)); }
      /* Other large calls travel as UTF-8 bytes, which the bridge hands over
         without copying them through the message. */
      if (text.length >= LARGE && encode) { text = apply(encode, encoder, [text]); }
      var answer = post(String(cmd), text);
      return typeof answer === "object" && answer !== null ? answer : unsettled();
    } catch (e) {
      return rejected(e);
    }
  }
  var listeners = {};
  var nextId = 1;
  function transformCallback(fn, once) {
    var id = nextId++;
    listeners[id] = { fn: fn, once: !!once };
    return id;
  }
  function dispatchEvent(id, event) {
    var l = listeners[id];
    if (!l) { return; }
    if (l.once) { delete listeners[id]; }
    try { l.fn(event); } catch (e) { console.error(e); }
  }
  var core = {
    invoke: invoke,
    transformCallback: transformCallback,
    isAvailable: function () { return typeof post === "function"; }
  };
  var event = {
    listen: function (name, handler, options) {
      var id = transformCallback(handler, false);
      var target = options && options.target ? options.target : null;
      return invoke("event.listen", { event: name, target: target, handler: id }).then(function (eventId) {
        return function () {
          delete listeners[id];
          return invoke("event.unlisten", { event: name, eventId: eventId });
        };
      });
    },
    once: function (name, handler, options) {
      var unlisten = null;
      return event.listen(name, function (e) {
        if (unlisten) { unlisten(); }
        handler(e);
      }, options).then(function (u) { unlisten = u; return u; });
    },
    emit: function (name, payload) { return invoke("event.emit", { event: name, payload: payload === undefined ? null : payload }); },
    emitTo: function (target, name, payload) { return invoke("event.emit_to", { target: target, event: name, payload: payload === undefined ? null : payload }); },
    __dispatch: dispatchEvent
  };
  var app = {
    getVersion: function () { return invoke("app.version"); },
    getName: function () { return invoke("app.name"); },
    getFrameworkVersion: function () { return invoke("app.framework_version"); },
    getIdentifier: function () { return invoke("app.identifier"); },
    getBundleType: function () { return invoke("app.bundle_type"); },
    supportsMultipleWindows: function () { return invoke("app.supports_multiple_windows"); },
    show: function () { return invoke("app.show"); },
    hide: function () { return invoke("app.hide"); },
    defaultWindowIcon: function () { return invoke("app.default_window_icon"); },
    setTheme: function (theme) { return invoke("app.set_app_theme", { theme: theme }); }
  };
  var path = {
    sep: "/",
    delimiter: ":",
    resolveDirectory: function (directory, p) { return invoke("path.resolve_directory", { directory: directory, path: p === undefined ? null : p }); },
    resolve: function () { return invoke("path.resolve", { paths: Array.prototype.slice.call(arguments) }); },
    normalize: function (p) { return invoke("path.normalize", { path: p }); },
    join: function () { return invoke("path.join", { paths: Array.prototype.slice.call(arguments) }); },
    dirname: function (p) { return invoke("path.dirname", { path: p }); },
    extname: function (p) { return invoke("path.extname", { path: p }); },
    basename: function (p, ext) { return invoke("path.basename", { path: p, ext: ext === undefined ? null : ext }); },
    isAbsolute: function (p) { return invoke("path.is_absolute", { path: p }); }
  };
  function Window(label) { this.label = label; }
  var windowQueries = ["scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
    "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
    "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title",
    "current_monitor", "primary_monitor", "cursor_position", "theme", "is_always_on_top",
    "center", "maximize", "unmaximize", "minimize", "unminimize", "toggle_maximize", "close",
    "destroy", "hide", "show", "set_focus", "request_attention"];
  function camel(s) { return s.replace(/_([a-z])/g, function (m, c) { return c.toUpperCase(); }); }
  windowQueries.forEach(function (op) {
    Window.prototype[camel(op)] = function () { return invoke("window." + op, { label: this.label }); };
  });
  Window.prototype.setFullscreen = function (v) { return invoke("window.set_fullscreen", { label: this.label, value: !!v }); };
  Window.prototype.setSize = function (size) { return invoke("window.set_size", { label: this.label, value: size }); };
  Window.prototype.setTitle = function (title) { return invoke("window.set_title", { label: this.label, value: title }); };
  Window.prototype.monitorFromPoint = function (x, y) { return invoke("window.monitor_at_point", { label: this.label, x: x, y: y }); };
  Window.prototype.listen = function (name, handler) { return event.listen(name, handler, { target: this.label }); };
  Window.prototype.emit = function (name, payload) { return event.emit(name, payload); };
  var currentLabel = null;
  var windowModule = {
    Window: Window,
    getCurrentWindow: function () { return new Window(currentLabel); },
    getAllWindows: function () {
      return invoke("window.list").then(function (labels) { return labels.map(function (l) { return new Window(l); }); });
    },
    availableMonitors: function () { return invoke("window.monitors"); },
    primaryMonitor: function () { return invoke("window.primary_monitor", {}); },
    cursorPosition: function () { return invoke("window.cursor_position", {}); }
  };
  var webview = {
    getAllWebviews: function () { return invoke("webview.list"); },
    position: function (label) { return invoke("webview.position", { label: label || null }); },
    size: function (label) { return invoke("webview.size", { label: label || null }); },
    toggleDevtools: function () { return invoke("webview.toggle_devtools"); }
  };
  var dpi = {
    LogicalSize: function (w, h) { this.type = "Logical"; this.width = w; this.height = h; },
    PhysicalSize: function (w, h) { this.type = "Physical"; this.width = w; this.height = h; },
    LogicalPosition: function (x, y) { this.type = "Logical"; this.x = x; this.y = y; },
    PhysicalPosition: function (x, y) { this.type = "Physical"; this.x = x; this.y = y; }
  };
  function passthrough(prefix, names) {
    var m = {};
    names.forEach(function (n) { m[camel(n)] = function (args) { return invoke(prefix + "." + n, args || {}); }; });
    return m;
  }
  var image = passthrough("image", ["new", "from_bytes", "from_path", "rgba", "size"]);
  var menu = passthrough("menu", ["new", "append", "prepend", "insert", "remove", "remove_at", "items", "get",
    "popup", "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled",
    "set_enabled", "set_accelerator", "set_as_windows_menu", "set_as_help_menu", "is_checked", "set_checked", "set_icon"]);
  var tray = passthrough("tray", ["new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip",
    "set_title", "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
    "set_show_menu_on_left_click"]);
  var mocks = {
    clearMocks: function () { }
  };
  var ns = {
    core: core, event: event, app: app, path: path, window: windowModule, webview: webview,
    webviewWindow: { getCurrentWebviewWindow: windowModule.getCurrentWindow, getAllWebviewWindows: windowModule.getAllWindows },
    dpi: dpi, image: image, menu: menu, tray: tray, mocks: mocks,
    __setLabel: function (label) { if (currentLabel === null) { currentLabel = label; } }
  };
  Object.defineProperty(window, "__ZELVIK__", { value: ns, writable: false, configurable: false, enumerable: false });
})();

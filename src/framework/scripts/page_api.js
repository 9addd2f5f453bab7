/* Page API of the web-view framework: the namespace window.__ZELVIK__ with the
   command bridge (core.invoke) and the modules built on it. Every call goes
   through the native command gate, which judges the frame that made it. */
(function () {
  "use strict";
  if (window.__ZELVIK__) { return; }
  var post = window.__zelvikPost;
  var openPost = window.__zelvikOpen;
  try { delete window.__zelvikPost; } catch (e) { }
  try { delete window.__zelvikOpen; } catch (e) { }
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
  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      if (typeof post !== "function") { reject("IPC is not available in this page"); return; }
      var text;
      try { text = JSON.stringify(args === undefined ? {} : args); } catch (e) { reject(String(e)); return; }
      /* Large calls (a print job) travel as UTF-8 bytes, which the bridge
         hands over without copying them through the message. */
      if (text.length >= 65536 && typeof TextEncoder === "function") { text = new TextEncoder().encode(text); }
      post(String(cmd), text, function (ok, payload) {
        var value = null;
        try { value = JSON.parse(payload); } catch (e) { value = payload; }
        if (ok) { resolve(value); } else { reject(value); }
      });
    });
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

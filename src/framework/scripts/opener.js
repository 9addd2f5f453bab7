/* Link-opener component: window.__ZELVIK__.opener, and links that ask for a new
   browsing context are handed to the component instead of the web view. */
(function () {
  "use strict";
  var ns = window.__ZELVIK__;
  if (!ns || ns.opener) { return; }
  var opener = {
    openUrl: function (url, openWith) { return ns.core.invoke("opener.open_url", { url: String(url), with: openWith || null }); },
    openPath: function (p, openWith) { return ns.core.invoke("opener.open_path", { path: String(p), with: openWith || null }); },
    revealItemInDir: function (p) { return ns.core.invoke("opener.reveal_item_in_dir", { path: String(p) }); }
  };
  Object.defineProperty(ns, "opener", { value: opener, writable: false, enumerable: true });
  window.addEventListener("click", function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) { return; }
    var path = e.composedPath ? e.composedPath() : [];
    var a = null;
    for (var i = 0; i < path.length; i++) {
      var el = path[i];
      if (el && el.tagName && el.tagName.toUpperCase() === "A" && el.href) { a = el; break; }
    }
    if (!a) { return; }
    var url;
    try { url = new URL(a.href); } catch (err) { return; }
    var blank = a.target === "_blank" || e.ctrlKey || e.shiftKey;
    var ok = url.protocol === "http:" || url.protocol === "https:" || url.protocol === "mailto:" || url.protocol === "tel:";
    if (blank && ok) {
      e.preventDefault();
      opener.openUrl(url.href).catch(function () { });
    }
  });
})();

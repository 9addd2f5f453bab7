/* Helpers for the end-to-end test pages. */
window.report = function (obj) {
  return fetch("https://localhost:18443/report", { method: "POST", body: JSON.stringify(obj) });
};
window.call = async function (cmd, args) {
  try { return { ok: await window.__ZELVIK__.core.invoke(cmd, args) }; } catch (e) { return { err: e }; }
};
window.sleep = function (ms) { return new Promise(function (r) { setTimeout(r, ms); }); };

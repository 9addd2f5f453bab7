// Scripts the shell evaluates in its pages. Each guards itself, so evaluating
// it again in the same document changes nothing.
#pragma once

#include <string_view>

namespace zelvik::shell {

// Defines window._printHelperRequest(requestJson, timeoutMs) unless the page
// already has a truthy value there.
inline constexpr std::string_view kPrintHelperScript =
    R"JS((function(){if(window._printHelperRequest){return;}window._printHelperRequest=function(requestJson,timeoutMs){return window.__ZELVIK__.core.invoke("print_helper_request",{requestJson:requestJson,timeoutMs:timeoutMs});};})();)JS";

// Asks for notification permission on the first pointer-down or key-down of
// the document, once, before the page's own handlers see the event.
inline constexpr std::string_view kFirstGestureScript =
    R"JS((function(){if(window.__zelvikFcmFirstGesture){return;}window.__zelvikFcmFirstGesture=true;var ask=function(){document.removeEventListener("pointerdown",ask,true);document.removeEventListener("keydown",ask,true);try{if(window.Notification){Notification.requestPermission();}}catch(e){}};document.addEventListener("pointerdown",ask,true);document.addEventListener("keydown",ask,true);})();)JS";

// The confirmation overlay of "Clear Cache & Reload".
inline constexpr std::string_view kClearCacheOverlayScript = R"JS((function(){
var old=document.getElementById("zelvik-clear-cache-confirm");if(old){old.remove();}
var backdrop=document.createElement("div");backdrop.id="zelvik-clear-cache-confirm";
backdrop.style.cssText="position:fixed;inset:0;background:rgba(0,0,0,0.5);z-index:999999;display:flex;align-items:center;justify-content:center;font-family:-apple-system,BlinkMacSystemFont,\"Segoe UI\",Roboto,sans-serif;";
var card=document.createElement("div");
card.style.cssText="background:white;border-radius:12px;padding:24px;max-width:360px;box-shadow:0 4px 20px rgba(0,0,0,0.3);";
var title=document.createElement("div");title.textContent="Xoá cache và tải lại trang?";
title.style.cssText="font-weight:600;font-size:16px;margin-bottom:8px;color:#333;";
var text=document.createElement("div");text.textContent="Sẽ xoá dữ liệu cache/offline đã lưu (giữ nguyên đăng nhập). Dùng khi nghi ngờ dữ liệu bị lỗi/cũ.";
text.style.cssText="font-size:14px;color:#666;margin-bottom:20px;line-height:1.5;";
var row=document.createElement("div");row.style.cssText="display:flex;gap:8px;justify-content:flex-end;";
var cancel=document.createElement("button");cancel.id="zelvik-clear-cache-cancel";cancel.textContent="Huỷ";
cancel.style.cssText="padding:10px 16px;border-radius:8px;border:none;font-weight:600;cursor:pointer;background:#eee;color:#333;";
var ok=document.createElement("button");ok.id="zelvik-clear-cache-ok";ok.textContent="Xoá & Tải lại";
ok.style.cssText="padding:10px 16px;border-radius:8px;border:none;font-weight:600;cursor:pointer;background:#e74c3c;color:white;";
row.appendChild(cancel);row.appendChild(ok);card.appendChild(title);card.appendChild(text);card.appendChild(row);backdrop.appendChild(card);
document.body.appendChild(backdrop);
cancel.onclick=function(){backdrop.remove();};
ok.onclick=function(){backdrop.remove();if(window.applyHardUpdate){window.applyHardUpdate();}};
})();)JS";

}  // namespace zelvik::shell

// The page the main web view shows in place of one that could not be loaded:
// a heading, the sentence, and a Reload link that loads the same address
// again, as Ctrl+R does. Nothing of the failed address is written into it (the
// link names the page's own address as ""), and its policy allows no resource
// but its own style sheet, pinned by its hash.
#pragma once

#include <string_view>

namespace fw {

// The style sheet; its SHA-256 is in the page's policy (a test checks that
// the two agree).
#define ZELVIK_LOAD_FAILED_STYLE                                                           \
  ":root{color-scheme:light dark;font-family:system-ui,sans-serif}"                        \
  "body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center}" \
  "main{max-width:32rem;padding:2rem;text-align:center}"                                   \
  "h1{font-size:1.4rem;font-weight:600;margin:0 0 .75rem}"                                 \
  "p{margin:0 0 1.5rem;line-height:1.5}"                                                   \
  "a{display:inline-block;padding:.55rem 1.4rem;border-radius:.4rem;background:#0f766e;"   \
  "color:#fff;text-decoration:none;font-weight:600}"                                       \
  "a:hover,a:focus-visible{background:#115e59;outline:2px solid #0f766e;outline-offset:2px}"

inline constexpr std::string_view kLoadFailedStyle = ZELVIK_LOAD_FAILED_STYLE;

inline constexpr std::string_view kLoadFailedPage =
    "<!doctype html><html lang=\"vi\"><head><meta charset=\"utf-8\">"
    "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
    "style-src 'sha256-jlGP/gti+Ld9RUYMM2nXnlM23HtKqTjz0NF7lCBTnO4='\">"
    "<meta name=\"color-scheme\" content=\"light dark\">"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
    "<title>Zelvik</title><style>" ZELVIK_LOAD_FAILED_STYLE
    "</style></head>"
    "<body><main><h1>Không tải được trang</h1>"
    "<p>Hãy kiểm tra kết nối mạng rồi tải lại trang (Ctrl+R).</p>"
    "<a href=\"\">Tải lại</a></main></body></html>";

#undef ZELVIK_LOAD_FAILED_STYLE

}  // namespace fw

// The pages the main web view shows in place of one that could not be loaded,
// and in place of one whose web process ended too often: a heading, the
// sentence, and a Reload link that loads the same address again, as Ctrl+R
// does. Nothing of the address is written into them (the link names the
// page's own address as ""), and their policy allows no resource but their
// own style sheet, pinned by its hash.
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

#define ZELVIK_PAGE_HEAD                                                        \
  "<!doctype html><html lang=\"vi\"><head><meta charset=\"utf-8\">"             \
  "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; " \
  "style-src 'sha256-jlGP/gti+Ld9RUYMM2nXnlM23HtKqTjz0NF7lCBTnO4='\">"          \
  "<meta name=\"color-scheme\" content=\"light dark\">"                         \
  "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"    \
  "<title>Zelvik</title><style>" ZELVIK_LOAD_FAILED_STYLE "</style></head>"

inline constexpr std::string_view kLoadFailedPage = ZELVIK_PAGE_HEAD
    "<body><main><h1>Không tải được trang</h1>"
    "<p>Hãy kiểm tra kết nối mạng rồi tải lại trang (Ctrl+R).</p>"
    "<a href=\"\">Tải lại</a></main></body></html>";

// In place of a page whose web process was ended at its memory limit more
// often than the page is loaded again by itself (web_process_death.h).
inline constexpr std::string_view kStoppedForMemoryPage = ZELVIK_PAGE_HEAD
    "<body><main><h1>Trang dùng quá nhiều bộ nhớ</h1>"
    "<p>Trang đã bị dừng nhiều lần trong một phút vì dùng quá nhiều bộ nhớ, nên không được tự "
    "tải lại nữa. Hãy tải lại trang (Ctrl+R); nếu vẫn vậy, hãy khởi động lại Zelvik.</p>"
    "<a href=\"\">Tải lại</a></main></body></html>";

// In place of a page whose web process stopped unexpectedly more often than
// the page is loaded again by itself.
inline constexpr std::string_view kStoppedPage = ZELVIK_PAGE_HEAD
    "<body><main><h1>Trang đã dừng đột ngột</h1>"
    "<p>Trang đã dừng đột ngột nhiều lần trong một phút, nên không được tự tải lại nữa. Hãy tải "
    "lại trang (Ctrl+R); nếu vẫn vậy, hãy khởi động lại Zelvik.</p>"
    "<a href=\"\">Tải lại</a></main></body></html>";

#undef ZELVIK_PAGE_HEAD
#undef ZELVIK_LOAD_FAILED_STYLE

}  // namespace fw

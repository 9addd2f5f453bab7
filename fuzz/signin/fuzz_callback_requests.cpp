// The loopback callback server of sign-in and the Drive picker, fed any bytes
// as what a browser (or any local process or web page) sends to its port: the
// request as a connection reads it (parser and limits), then the sign-in's
// and the picker's judgement of its method, target and query. The same bytes
// also go to the form reader and, as a page's picker address, to the address
// rewrite.
#include <cstdint>
#include <string_view>
#include <variant>

#include "signin/form_url.h"
#include "signin/loopback_server.h"
#include "signin/picker_flow.h"
#include "signin/sign_in.h"

namespace {

constexpr std::string_view kState = "st+ate/1";
constexpr std::string_view kNonce =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace auth = zelvik::auth;
  namespace picker = zelvik::drive_picker;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto head = auth::read_request(bytes);
  if (head && head->has_value()) {
    const auth::RequestHead& r = **head;
    auto signin = auth::judge_auth_callback(r.target, kState);
    // An accepted callback has a code or an error, never both.
    if (auto* result = std::get_if<auth::AuthCodeResult>(&signin)) {
      if (result->code && result->error) __builtin_trap();
    }
    auto chosen = picker::judge_picker_callback(r.method, r.target, kNonce);
    if (auto* result = std::get_if<picker::PickerResult>(&chosen)) {
      if (r.method != "GET" || (!result->cancelled && !result->selected_ids)) __builtin_trap();
    }
  }
  (void)auth::parse_form_pairs(bytes);
  if (auto url = auth::parse_url(bytes)) (void)picker::with_picker_state(*url, kNonce);
  return 0;
}

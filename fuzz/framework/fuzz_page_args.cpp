// The page bridge's argument readers, fed any bytes as the argument text a
// page sends with a call: the nesting-limited read of the argument object,
// then every argument the commands take, as text and as an unsigned number,
// and a copy and a dump of the object (what the headless runner does).
#include <cstdint>
#include <string>
#include <string_view>

#include "framework/app.h"

namespace {

constexpr const char* kKeys[] = {"requestJson",  "timeoutMs",   "signInUrl",    "code",
                                 "codeVerifier", "clientId",    "refreshToken", "pickerUrl",
                                 "action",       "contextJson", "payloadJson",  "level",
                                 "message",      "name"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto args = fw::read_call_args("print_helper_request", text);
  if (!args) return 0;
  fw::CommandCall call;
  call.name = "print_helper_request";
  call.args = *args;
  for (const char* key : kKeys) {
    (void)fw::arg_text(call, key);
    (void)fw::arg_u64(call, key);
  }
  (void)call.args.dump(-1, ' ', false, fw::json::error_handler_t::replace);
  return 0;
}

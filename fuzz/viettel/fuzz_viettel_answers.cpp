// The Viettel bridge's readers of server answers, fed any bytes as the body
// of a backend (vault) answer or of a Viettel login answer: the nesting-
// limited parse, the mapping of the backend's result and error codes, the
// owner checks of the session and recovery flows, and the login token.
#include <cstdint>
#include <string>
#include <string_view>

#include "viettel/backend.h"
#include "viettel/flows.h"
#include "viettel/json_text.h"
#include "viettel/login.h"

namespace {

using namespace zelvik::viettel;

const Context& context() {
  static const Context c{zelvik::SecretString("ya29.token"),
                         zelvik::SecretString("TestDeployment_1"),
                         zelvik::SecretString("owner@shop.example")};
  return c;
}

const Device kDevice{std::string(64, 'a'), "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto answer = parse_json_limited(body)) {
    auto result = map_backend_result(*answer);
    if (result) {
      (void)owner_check(*result, context());
      (void)recover_as_owner(context(), *result);
      (void)expected_grant_binding(context(), kDevice, *result);
      wipe_json(*result);
    }
    (void)token_lifetime_seconds(*answer);
    wipe_json(*answer);
  }
  (void)read_login_answer(body);
  return 0;
}

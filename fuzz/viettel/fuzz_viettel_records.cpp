// The Viettel bridge's readers of outside JSON: the session context from the
// page, decrypted records, and envelopes from the backend.
#include <cstdint>
#include <string_view>

#include "viettel/backend.h"
#include "viettel/json_text.h"
#include "viettel/records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)zelvik::viettel::parse_session_context(text);
  (void)zelvik::viettel::credentials_from_json_text(text);
  (void)zelvik::viettel::key_package_from_json_text(text);
  if (auto j = zelvik::viettel::parse_json_limited(text)) {
    (void)zelvik::viettel::cipher_data_from_json(*j);
    (void)zelvik::viettel::wrapped_from_json(*j);
    (void)zelvik::viettel::owner_recovery_from_json(*j);
    (void)zelvik::viettel::device_from_json(*j);
  }
  return 0;
}

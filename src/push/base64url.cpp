#include "push/base64url.h"

#include "runtime/base64.h"

namespace zelvik::push {

std::string b64url_encode(std::string_view bytes) {
  return base64::encode(bytes, base64::Variant::kUrlSafeUnpadded);
}

Result<std::string> b64url_decode(std::string_view text) {
  std::string out;
  auto fault = base64::decode(text, base64::Variant::kUrlSafeUnpadded, out);
  if (!fault) return out;
  switch (fault->kind) {
    case base64::Fault::Kind::kSymbol:
      return Error{"invalid symbol " + std::to_string(fault->symbol) + ", offset " +
                   std::to_string(fault->offset)};
    case base64::Fault::Kind::kLength:
      return Error{"invalid length"};
    default:
      return Error{"invalid last symbol"};
  }
}

}  // namespace zelvik::push

#include "push/base64url.h"

#include <sodium.h>

namespace zelvik::push {

namespace {

bool in_alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

std::string b64url_encode(std::string_view bytes) {
  const int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), variant);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

Result<std::string> b64url_decode(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!in_alphabet(text[i])) {
      return Error{"invalid symbol " + std::to_string(static_cast<unsigned char>(text[i])) +
                   ", offset " + std::to_string(i)};
    }
  }
  if (text.size() % 4 == 1) return Error{"invalid length"};
  std::string out(text.size() * 3 / 4 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
      end != text.data() + text.size()) {
    sodium_memzero(out.data(), out.size());
    return Error{"invalid last symbol"};
  }
  out.resize(len);
  return out;
}

}  // namespace zelvik::push

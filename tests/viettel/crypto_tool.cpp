// Test helper: runs one envelope operation given as JSON on standard input and
// prints the outcome as JSON, so that independent implementations can check
// the bytes.
#include <cstring>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "viettel/envelope.h"

using namespace zelvik;
using namespace zelvik::viettel;
using nlohmann::json;

namespace {

SecretKey32 key_of(const json& v) {
  std::string raw;
  if (!base64_decode_strict(v.get<std::string>(), raw) || raw.size() != 32) std::exit(2);
  SecretKey32 k;
  std::memcpy(k.data(), raw.data(), 32);
  return k;
}

GrantBinding binding_of(const json& b) {
  return GrantBinding{
      b["owner"],    b["revision"],
      b["email"],    Device{b["device"]["installation_id"], b["device"]["public_key"]},
      b["grant_id"], b["expires_at"].get<std::int64_t>()};
}

}  // namespace

int main() {
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  json in = json::parse(input);
  const std::string cmd = in["cmd"];
  json out;
  if (cmd == "seal") {
    auto w = seal_grant(key_of(in["data_key"]), binding_of(in["binding"]));
    out = w ? json{{"wrapped", wrapped_to_json(*w)}} : json{{"error", w.error_text()}};
  } else if (cmd == "open") {
    auto k = open_grant(key_of(in["device_secret"]), *wrapped_from_json(in["wrapped"]),
                        binding_of(in["binding"]));
    out = k ? json{{"key", base64_encode(k->data(), 32)}} : json{{"error", k.error_text()}};
  } else if (cmd == "encrypt") {
    Credentials c{SecretString(in["mst"].get<std::string>()),
                  SecretString(in["password"].get<std::string>())};
    auto e = encrypt_configuration(c, in["owner"], in["revision"]);
    out = json{{"data", cipher_data_to_json(e->data)},
               {"key", base64_encode(e->data_key.data(), 32)}};
  } else if (cmd == "decrypt") {
    std::string key;
    base64_decode_strict(in["key"].get<std::string>(), key);
    auto c =
        decrypt_configuration(key, *cipher_data_from_json(in["data"]), in["owner"], in["revision"]);
    out = c ? json{{"mst", c->mst.str()}, {"password", c->password.str()}}
            : json{{"error", c.error_text()}};
  } else if (cmd == "identity") {
    Device d = derive_identity_strings(key_of(in["secret"]));
    out = json{{"installation_id", d.installation_id}, {"public_key", d.public_key}};
  }
  std::cout << out.dump() << std::endl;
  return 0;
}

#include "push/push_error.h"

namespace zelvik::push {

namespace {

std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out.append(p);
  return out;
}

}  // namespace

Error api_error(std::string_view api, std::string_view message) {
  return Error{cat({api, " API ", message})};
}
Error api_rejected(std::string_view api, std::string_view reason) {
  return Error{cat({api, " API rejected request: ", reason})};
}
Error missing_metadata(std::string_view name) {
  return Error{cat({"Missing ", name, " metadata on message"})};
}
Error protobuf_decode(std::string_view what, std::string_view error) {
  return Error{cat({"Error decoding ", what, ": ", error})};
}
Error missing_payload() { return Error{"Received a data message with no payload"}; }
Error api_request(std::string_view api, std::string_view error) {
  return Error{cat({api, " API request error: ", error})};
}
Error api_response(std::string_view api, std::string_view error) {
  return Error{cat({api, " API response error: ", error})};
}
Error base64_decode(std::string_view what, std::string_view error) {
  return Error{cat({"Error decoding ", what, ": ", error})};
}
Error crypto_error(std::string_view what, std::string_view message) {
  return Error{cat({"Crypto ", what, " error: ", message})};
}
Error tcp_error(std::string_view error) { return Error{cat({"TCP error: ", error})}; }

}  // namespace zelvik::push

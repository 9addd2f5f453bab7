// Error texts of the push client. Every failure of registration, check-in,
// the push connection and message decoding is one of these ten forms; the
// push task logs the text and nothing of it reaches the user or the page.
#pragma once

#include <string>
#include <string_view>

#include "runtime/result.h"

namespace zelvik::push {

// "{api} API {message}"
Error api_error(std::string_view api, std::string_view message);
// "{api} API rejected request: {reason}"
Error api_rejected(std::string_view api, std::string_view reason);
// "Missing {name} metadata on message"
Error missing_metadata(std::string_view name);
// "Error decoding {what}: {error}" (protobuf decoder)
Error protobuf_decode(std::string_view what, std::string_view error);
// "Received a data message with no payload"
Error missing_payload();
// "{api} API request error: {error}": the request could not be built or sent
Error api_request(std::string_view api, std::string_view error);
// "{api} API response error: {error}": the body could not be read or decoded
Error api_response(std::string_view api, std::string_view error);
// "Error decoding {what}: {error}" (base64 decoder)
Error base64_decode(std::string_view what, std::string_view error);
// "Crypto {what} error: {message}"
Error crypto_error(std::string_view what, std::string_view message);
// "TCP error: {error}"
Error tcp_error(std::string_view error);

}  // namespace zelvik::push

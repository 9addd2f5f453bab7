// Fuzz target: the push connection's frame reader and data-message decoder.
// The first byte picks the chunk size in which the rest reaches the frame
// buffer; every complete frame is interpreted with a fixed key set (the
// Web Push example's receiver keys, made ready once as a connection makes its
// own), and the whole input is also decoded as one data message and one login
// response.
#include <cstddef>
#include <cstdint>
#include <string>

#include "push/base64url.h"
#include "push/mcs_messages.h"

using namespace zelvik::push;

namespace {

const WebPushKeys& keys() {
  static const WebPushKeys k = [] {
    WebPushKeys w;
    w.public_key = *b64url_decode(
        "BCEkBjzL8Z3C-oi2Q7oE5t2Np-p7osjGLg93qUP0wvqRT21EEWyf0cQDQcakQMqz4hQKYOQ3il2nNZct4HgAUQU");
    w.private_key =
        zelvik::SecretString(*b64url_decode("9FWl15_QUQAWDaD3k3l50ZBZQJ4au27F1V4F0uLSD_M"));
    w.auth_secret = zelvik::SecretString(*b64url_decode("R29vIGdvbyBnJyBqb29iIQ"));
    return w;
  }();
  return k;
}

// The key set made ready once, as a connection makes it for all its frames.
const WebPushReceiver& receiver() {
  static const WebPushReceiver r(keys());
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 64;
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);

  FrameBuffer buffer;
  for (std::size_t at = 0; at < input.size() && !buffer.ended(); at += chunk) {
    const std::size_t n = std::min(chunk, input.size() - at);
    char* area = buffer.prepare(n);
    std::copy(input.begin() + static_cast<std::ptrdiff_t>(at),
              input.begin() + static_cast<std::ptrdiff_t>(at + n), area);
    buffer.commit(n);
    for (;;) {
      FrameBuffer::Raw raw;
      std::string error;
      if (buffer.next(raw, error) != FrameBuffer::Step::kFrame) break;
      (void)interpret_frame(raw.tag, std::move(raw.body), receiver());
    }
  }
  (void)decode_data_message(receiver(), input);
  (void)check_login_response(input);
  (void)find_header_param(input, "dh");
  return 0;
}

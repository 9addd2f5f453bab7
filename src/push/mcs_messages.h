// The MCS protocol layer of the push connection: frame assembly over one
// receive buffer, the frames the client writes (login, heartbeat ping and
// acknowledgement), the login response check, and data messages (decoding,
// decryption parameters, decryption). Pure functions: no I/O here.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "push/records.h"
#include "push/webpush_crypto.h"
#include "push/wire/mcs.pb.h"
#include "runtime/result.h"
#include "runtime/secret.h"

namespace zelvik::push {

inline constexpr std::uint8_t kMcsVersion = 41;
inline constexpr std::size_t kMaxFrameBody = 1u << 20;  // 1 MiB
inline constexpr std::size_t kMaxLengthBytes = 5;
inline constexpr std::uint32_t kRecordSize = 4096;
inline constexpr std::size_t kMaxReceivedIds = 1024;
// Longer persistent ids (the service's are a few dozen characters) are not
// kept, so that a hostile server cannot make the list hold a gigabyte.
inline constexpr std::size_t kMaxPersistentIdLength = 4096;

enum McsTag : std::uint8_t {
  kHeartbeatPingTag = 0,
  kHeartbeatAckTag = 1,
  kLoginRequestTag = 2,
  kLoginResponseTag = 3,
  kCloseTag = 4,
  kDataMessageTag = 8,
};

// A frame read from the stream, as the connection handles it.
struct PingFrame {};
struct OtherFrame {
  std::uint8_t tag = 0;
  std::string body;
};
struct DataFrame {
  SecretString content;
  std::optional<std::string> persistent_id;
};
// A data message that could not be decoded or decrypted: logged and skipped,
// its persistent id (when it could be read) recorded like a delivered one.
struct SkippedFrame {
  std::optional<std::string> persistent_id;
  std::string error;
};
struct EndOfStream {};
using McsFrame = std::variant<PingFrame, OtherFrame, DataFrame, SkippedFrame, EndOfStream>;

// Frame assembly: bytes are appended at the end, frames taken from the front
// without moving the rest of the buffer.
class FrameBuffer {
 public:
  FrameBuffer();
  // A writable area of at least `n` bytes at the end of the buffer.
  char* prepare(std::size_t n);
  void commit(std::size_t n);
  std::size_t size() const { return data_.size() - start_; }
  // How many buffered bytes the next step waits for (0 once the stream ended).
  std::size_t bytes_needed() const { return needed_; }
  bool ended() const { return needed_ == 0; }
  // The stream ended or failed: drop everything, report the end from now on.
  void end();

  struct Raw {
    std::uint8_t tag = 0;
    std::string body;
  };
  enum class Step { kNeedMore, kFrame, kEnd, kError };
  // Takes one complete frame off the front, or says what is missing. A tag 4
  // ends the stream at once. kError: a length of more than five bytes or a
  // body over 1 MiB (`error` says which); the stream is then unusable.
  Step next(Raw& out, std::string& error);

 private:
  std::string data_;
  std::size_t start_ = 0;
  std::size_t prepared_ = 0;
  std::size_t needed_ = 2;
};

// The meaning of one complete frame: tag 0 a ping, tag 3 a checked login
// response (a rejection or a decode failure is the error), tag 8 a data
// message (delivered or skipped), any other tag returned as it is.
Result<McsFrame> interpret_frame(std::uint8_t tag, std::string body, const WebPushReceiver& keys);
// The same with a key set parsed for this frame only.
Result<McsFrame> interpret_frame(std::uint8_t tag, std::string body, const WebPushKeys& keys);

wire::LoginRequest build_login_request(const Session& session,
                                       const std::deque<std::string>& received_ids,
                                       const std::string& domain);
// Version byte, tag 2, length varint, body.
std::string encode_login_frame(const wire::LoginRequest& request);
std::string encode_heartbeat_ping();
std::string encode_heartbeat_ack();
Result<void> check_login_response(std::string_view body);

struct DecodedMessage {
  SecretString content;
  std::optional<std::string> persistent_id;
};
struct DecodeFailure {
  std::optional<std::string> persistent_id;
  Error error;
};
std::variant<DecodedMessage, DecodeFailure> decode_data_message(const WebPushReceiver& keys,
                                                                std::string_view body);
// The same with a key set parsed for this message only.
std::variant<DecodedMessage, DecodeFailure> decode_data_message(const WebPushKeys& keys,
                                                                std::string_view body);

// The value of parameter `name` in a "name=value; name=value" header text.
std::optional<std::string> find_header_param(std::string_view value, std::string_view name);

// Appends an id, dropping the oldest beyond 1,024; an id longer than
// kMaxPersistentIdLength is not kept.
void record_received_id(std::deque<std::string>& ids, std::string id);

std::string encode_varint(std::uint64_t v);

}  // namespace zelvik::push

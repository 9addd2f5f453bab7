#include "push/mcs_messages.h"

#include <algorithm>
#include <cstdio>

#include "push/base64url.h"
#include "push/proto_strict.h"
#include "push/push_error.h"
#include "push/webpush_crypto.h"

namespace zelvik::push {

// --- Framing ---------------------------------------------------------------------

FrameBuffer::FrameBuffer() { data_.reserve(1024); }

char* FrameBuffer::prepare(std::size_t n) {
  // Reclaim the consumed front once it outweighs what is still buffered.
  if (start_ > 0 && (start_ >= data_.size() || start_ > data_.capacity() / 2)) {
    data_.erase(0, start_);
    start_ = 0;
  }
  const std::size_t old = data_.size();
  data_.resize(old + n);
  prepared_ = n;
  return data_.data() + old;
}

void FrameBuffer::commit(std::size_t n) {
  // prepare() grew the string by the whole area; keep only what was written.
  data_.resize(data_.size() - prepared_ + std::min(n, prepared_));
  prepared_ = 0;
}

void FrameBuffer::end() {
  data_.clear();
  prepared_ = 0;
  start_ = 0;
  needed_ = 0;
}

FrameBuffer::Step FrameBuffer::next(Raw& out, std::string& error) {
  if (needed_ == 0) return Step::kEnd;
  const std::size_t avail = size();
  const char* p = data_.data() + start_;
  if (avail == 0) {
    needed_ = 2;
    return Step::kNeedMore;
  }
  const auto tag = static_cast<std::uint8_t>(p[0]);
  if (tag == kCloseTag) {
    end();
    return Step::kEnd;
  }
  std::uint64_t len = 0;
  std::size_t i = 1;
  for (;; ++i) {
    if (i > kMaxLengthBytes) {
      end();
      error = "invalid MCS frame length";
      return Step::kError;
    }
    if (i >= avail) {
      // The length is incomplete (also right after a byte with the high bit
      // set): wait for at least one more byte.
      needed_ = i + 1;
      return Step::kNeedMore;
    }
    const auto b = static_cast<std::uint8_t>(p[i]);
    len |= static_cast<std::uint64_t>(b & 0x7F) << (7 * (i - 1));
    if ((b & 0x80) == 0) break;
  }
  if (len > kMaxFrameBody) {
    end();
    error = "MCS frame too large (" + std::to_string(len) + " bytes)";
    return Step::kError;
  }
  const std::size_t total = i + 1 + static_cast<std::size_t>(len);
  if (avail < total) {
    needed_ = total;
    return Step::kNeedMore;
  }
  out.tag = tag;
  out.body.assign(p + i + 1, static_cast<std::size_t>(len));
  start_ += total;
  needed_ = 2;
  if (start_ == data_.size()) {
    data_.clear();
    start_ = 0;
  }
  return Step::kFrame;
}

std::string encode_varint(std::uint64_t v) {
  std::string out;
  do {
    std::uint8_t b = v & 0x7F;
    v >>= 7;
    if (v) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (v);
  return out;
}

// --- Login and heartbeats ----------------------------------------------------------

wire::LoginRequest build_login_request(const Session& session,
                                       const std::deque<std::string>& received_ids,
                                       const std::string& domain) {
  wire::LoginRequest req;
  const std::string user = std::to_string(session.android_id);
  req.set_client_id("chrome-63.0.3234.0");
  req.set_domain(domain);
  req.set_user(user);
  req.set_resource(user);
  req.set_auth_token(std::to_string(session.security_token));
  char hex[24];
  std::snprintf(hex, sizeof hex, "%llx",
                static_cast<unsigned long long>(static_cast<std::uint64_t>(session.android_id)));
  req.set_device_id(std::string("android-") + hex);
  auto* setting = req.add_setting();
  setting->set_name("new_vc");
  setting->set_value("1");
  for (const auto& id : received_ids) req.add_received_persistent_id(id);
  req.set_adaptive_heartbeat(false);
  req.set_use_new_message_queue(true);
  req.set_auth_service(2);
  req.set_network_type(1);
  return req;
}

std::string encode_login_frame(const wire::LoginRequest& request) {
  const std::size_t n = request.ByteSizeLong();
  std::string out;
  out.reserve(2 + 5 + n);
  out.push_back(static_cast<char>(kMcsVersion));
  out.push_back(static_cast<char>(kLoginRequestTag));
  out.append(encode_varint(n));
  std::string body;
  request.SerializeToString(&body);
  out.append(body);
  wipe(body);  // holds the security token
  return out;
}

std::string encode_heartbeat_ping() { return std::string("\x00\x00", 2); }
std::string encode_heartbeat_ack() { return std::string("\x01\x00", 2); }

Result<void> check_login_response(std::string_view body) {
  wire::LoginResponse resp;
  if (auto r = decode_strict(body, resp); !r) return protobuf_decode("MCS login", r.error_text());
  if (resp.has_error()) {
    return api_rejected("MCS login", "code " + std::to_string(resp.error().code()));
  }
  return {};
}

// --- Data messages ------------------------------------------------------------------

namespace {

// Length of a Unicode white-space character at the start (or end) of `s`.
std::size_t space_at(std::string_view s, bool at_end) {
  static constexpr std::string_view kMulti[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
      "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  if (s.empty()) return 0;
  const char c = at_end ? s.back() : s.front();
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (auto m : kMulti) {
    if (s.size() >= m.size() &&
        (at_end ? s.substr(s.size() - m.size()) == m : s.substr(0, m.size()) == m)) {
      return m.size();
    }
  }
  return 0;
}

std::string_view trim(std::string_view s) {
  while (std::size_t n = space_at(s, false)) s.remove_prefix(n);
  while (std::size_t n = space_at(s, true)) s.remove_suffix(n);
  return s;
}

// A parameter value: trailing '=' removed, then strict URL-safe base64.
Result<std::string> decode_param(std::string_view v) {
  while (!v.empty() && v.back() == '=') v.remove_suffix(1);
  return b64url_decode(v);
}

}  // namespace

std::optional<std::string> find_header_param(std::string_view value, std::string_view name) {
  while (true) {
    const std::size_t semi = value.find(';');
    std::string_view part = trim(value.substr(0, semi));
    if (const std::size_t eq = part.find('='); eq != std::string_view::npos) {
      if (trim(part.substr(0, eq)) == name) {
        std::string_view v = trim(part.substr(eq + 1));
        // A quoted value ("...") stands for the text inside the quotes.
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        return std::string(v);
      }
    }
    if (semi == std::string_view::npos) return std::nullopt;
    value.remove_prefix(semi + 1);
  }
}

std::variant<DecodedMessage, DecodeFailure> decode_data_message(const WebPushReceiver& keys,
                                                                std::string_view body) {
  wire::DataMessageStanza stanza;
  if (auto r = decode_strict(body, stanza); !r) {
    return DecodeFailure{std::nullopt, protobuf_decode("FCM data message", r.error_text())};
  }
  std::optional<std::string> id;
  if (stanza.has_persistent_id()) id = stanza.persistent_id();
  if (!stanza.has_raw_data()) return DecodeFailure{id, missing_payload()};

  std::string sender;
  SecretString salt;
  for (const auto& entry : stanza.app_data()) {
    if (entry.key() == "crypto-key") {
      if (auto dh = find_header_param(entry.value(), "dh")) {
        auto bytes = decode_param(*dh);
        if (!bytes) {
          return DecodeFailure{id, base64_decode("FCM message crypto-key", bytes.error_text())};
        }
        sender = std::move(*bytes);
      }
      if (!salt.empty()) break;
    } else if (entry.key() == "encryption") {
      if (auto s = find_header_param(entry.value(), "salt")) {
        auto bytes = decode_param(*s);
        if (!bytes) {
          return DecodeFailure{id,
                               base64_decode("FCM message encryption params", bytes.error_text())};
        }
        salt = SecretString(std::move(*bytes));
      }
      if (!sender.empty()) break;
    }
  }
  if (sender.empty()) return DecodeFailure{id, missing_metadata("crypto-key")};
  if (salt.empty()) return DecodeFailure{id, missing_metadata("encryption")};
  auto content = keys.decrypt_aesgcm(sender, salt.str(), kRecordSize, stanza.raw_data());
  wipe(*stanza.mutable_raw_data());
  if (!content) return DecodeFailure{id, crypto_error("message decryption", content.error_text())};
  return DecodedMessage{std::move(*content), std::move(id)};
}

std::variant<DecodedMessage, DecodeFailure> decode_data_message(const WebPushKeys& keys,
                                                                std::string_view body) {
  return decode_data_message(WebPushReceiver(keys), body);
}

Result<McsFrame> interpret_frame(std::uint8_t tag, std::string body, const WebPushReceiver& keys) {
  switch (tag) {
    case kHeartbeatPingTag:
      return McsFrame{PingFrame{}};
    case kLoginResponseTag: {
      if (auto r = check_login_response(body); !r) return r.error();
      return McsFrame{OtherFrame{tag, std::move(body)}};
    }
    case kDataMessageTag: {
      auto decoded = decode_data_message(keys, body);
      wipe(body);
      if (auto* ok = std::get_if<DecodedMessage>(&decoded)) {
        return McsFrame{DataFrame{std::move(ok->content), std::move(ok->persistent_id)}};
      }
      auto& failure = std::get<DecodeFailure>(decoded);
      return McsFrame{SkippedFrame{std::move(failure.persistent_id), failure.error.text}};
    }
    default:
      return McsFrame{OtherFrame{tag, std::move(body)}};
  }
}

Result<McsFrame> interpret_frame(std::uint8_t tag, std::string body, const WebPushKeys& keys) {
  return interpret_frame(tag, std::move(body), WebPushReceiver(keys));
}

void record_received_id(std::deque<std::string>& ids, std::string id) {
  if (id.size() > kMaxPersistentIdLength) return;
  ids.push_back(std::move(id));
  while (ids.size() > kMaxReceivedIds) ids.pop_front();
}

}  // namespace zelvik::push

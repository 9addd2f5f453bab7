// Check-in bodies, the strict protobuf decoder, MCS framing, login and data
// messages, header parameters.
#include <gtest/gtest.h>

#include "push/base64url.h"
#include "push/checkin.h"
#include "push/mcs_messages.h"
#include "push/proto_strict.h"
#include "push/webpush_crypto.h"
#include "runtime/hex.h"
#include "test_encrypt.h"

using namespace zelvik;
using namespace zelvik::push;

namespace {

std::string unhex(const std::string& h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string frame(std::uint8_t tag, const std::string& body) {
  return std::string(1, static_cast<char>(tag)) + encode_varint(body.size()) + body;
}

// Feeds bytes one chunk at a time and collects every step.
struct Feeder {
  FrameBuffer buf;
  std::vector<FrameBuffer::Raw> frames;
  bool ended = false;
  std::string error;
  void feed(const std::string& bytes) {
    char* p = buf.prepare(bytes.size());
    std::copy(bytes.begin(), bytes.end(), p);
    buf.commit(bytes.size());
    for (;;) {
      FrameBuffer::Raw raw;
      auto step = buf.next(raw, error);
      if (step == FrameBuffer::Step::kFrame) {
        frames.push_back(std::move(raw));
        continue;
      }
      ended = ended || step == FrameBuffer::Step::kEnd;
      return;
    }
  }
};

wire::DataMessageStanza stanza_for(const WebPushKeys& k, const std::string& content) {
  auto s = push_test::seal(k, content);
  wire::DataMessageStanza st;
  st.set_persistent_id("0:pid");
  auto* a = st.add_app_data();
  a->set_key("encryption");
  a->set_value("salt=" + b64url_encode(s.salt));
  a = st.add_app_data();
  a->set_key("crypto-key");
  a->set_value("dh=" + b64url_encode(s.sender_public));
  st.set_raw_data(s.ciphertext);
  return st;
}

}  // namespace

TEST(PushCheckin, FirstBodyIsTheDocumentedBytes) {
  const std::string body = encode_checkin_request(make_checkin_request(std::nullopt));
  EXPECT_EQ(to_hex(body),
            "2215600"
            "36a110802120b" +
                to_hex(std::string("63.0.3234.0")) + "18017003b00100");
  EXPECT_EQ(body.size(), 28u);
}

TEST(PushCheckin, ReconnectBodyCarriesTheIdentity) {
  const std::string body = encode_checkin_request(make_checkin_request(Session{255, 1}));
  EXPECT_EQ(to_hex(body.substr(0, 3)), "10ff01");
  EXPECT_EQ(to_hex(body.substr(body.size() - 14)),
            "690100000000000000"
            "7003b00100");
}

TEST(PushCheckin, ResponseChecks) {
  struct Case {
    const char* what;
    std::string body;
    const char* error;  // nullptr: success
  } cases[] = {
      {"both ids",
       unhex("39"
             "0100000000000000"
             "41"
             "0200000000000000"),
       nullptr},
      {"empty body", "", "Android device check-in API response is missing android id"},
      {"id 2^63",
       unhex("39"
             "0000000000000080"
             "41"
             "0200000000000000"),
       "GCM checkin API responded with non-numeric android id"},
      {"largest id",
       unhex("39"
             "ffffffffffffff7f"
             "41"
             "0200000000000000"),
       nullptr},
      {"no token",
       unhex("39"
             "0100000000000000"),
       "Android device check-in API response is missing security token"},
  };
  for (const auto& c : cases) {
    auto resp = decode_checkin_response(c.body);
    ASSERT_TRUE(resp.ok()) << c.what;
    auto s = session_of(*resp);
    if (c.error) {
      EXPECT_EQ(s.error_text(), c.error) << c.what;
    } else {
      EXPECT_TRUE(s.ok()) << c.what;
    }
  }
}

TEST(PushProtobuf, StrictDecodingFailsWithShortTexts) {
  struct Case {
    const char* what;
    std::string body;
    const char* error;
  } cases[] = {
      {"android_id as a varint", unhex("3801"), "invalid wire type"},
      {"bad UTF-8 in a text field", unhex("2202c328"),
       "invalid string value: data is not UTF-8 encoded"},
      {"truncated length", unhex("2205aa"), "buffer underflow"},
      {"bad varint", unhex("08ffffffffffffffffffff01"), "invalid varint"},
      {"field number 0", unhex("0001"), "invalid tag"},
      {"setting with a wrong wire type inside", unhex("2a020801"), "invalid wire type"},
  };
  for (const auto& c : cases) {
    auto r = decode_checkin_response(c.body);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error_text(), c.error) << c.what;
  }
  // Unknown fields of any wire type are skipped; bytes fields need not be UTF-8.
  EXPECT_TRUE(decode_checkin_response(unhex("f80101"
                                            "fa0101ff"
                                            "2a040a02c328"))
                  .ok());
  EXPECT_FALSE(is_utf8("\xed\xa0\x80"));
  EXPECT_FALSE(is_utf8("\xc0\xaf"));
  EXPECT_TRUE(is_utf8("Vi\xe1\xbb\x87t"));
}

TEST(PushFraming, AssemblesFramesFromAnySplit) {
  const std::string body(300, 'b');
  const std::string bytes = frame(7, body) + frame(0, "xy") + frame(3, "");
  Feeder byte_at_a_time;
  for (char c : bytes) byte_at_a_time.feed(std::string(1, c));
  ASSERT_EQ(byte_at_a_time.frames.size(), 3u);
  EXPECT_EQ(byte_at_a_time.frames[0].tag, 7);
  EXPECT_EQ(byte_at_a_time.frames[0].body, body);
  EXPECT_EQ(to_hex(encode_varint(300)), "ac02");

  // A buffer that ends right after a length byte with its high bit set holds
  // an incomplete length, not an empty frame.
  Feeder split;
  split.feed(std::string("\x08\x80", 2));
  EXPECT_TRUE(split.frames.empty());
  EXPECT_EQ(split.buf.bytes_needed(), 3u);
  split.feed(std::string("\x01", 1) + std::string(128, 'd'));
  ASSERT_EQ(split.frames.size(), 1u);
  EXPECT_EQ(split.frames[0].body.size(), 128u);
}

TEST(PushFraming, CloseTagAndLimits) {
  Feeder close;
  close.feed(std::string("\x04", 1));
  EXPECT_TRUE(close.ended);
  EXPECT_TRUE(close.buf.ended());

  Feeder in_body;
  in_body.feed(frame(7, "\x04\x04") + std::string("\x04", 1));
  ASSERT_EQ(in_body.frames.size(), 1u);
  EXPECT_TRUE(in_body.ended);

  Feeder too_large;
  too_large.feed(std::string("\x08", 1) + encode_varint((1u << 20) + 1));
  EXPECT_EQ(too_large.error, "MCS frame too large (1048577 bytes)");
  EXPECT_TRUE(too_large.buf.ended());

  Feeder long_varint;
  long_varint.feed(std::string("\x08\x80\x80\x80\x80\x80\x01", 7));
  EXPECT_EQ(long_varint.error, "invalid MCS frame length");

  Feeder max_body;
  max_body.feed(std::string("\x07", 1) + encode_varint(1u << 20) + std::string(1u << 20, 'm'));
  EXPECT_EQ(max_body.frames.size(), 1u);
}

TEST(PushLogin, RequestFields) {
  std::deque<std::string> ids{"a", "b", "c"};
  auto req = build_login_request(Session{255, 18446744073709551615ull}, ids, "mcs.zel.example");
  EXPECT_EQ(req.user(), "255");
  EXPECT_EQ(req.resource(), "255");
  EXPECT_EQ(req.device_id(), "android-ff");
  EXPECT_EQ(req.auth_token(), "18446744073709551615");
  ASSERT_EQ(req.received_persistent_id_size(), 3);
  EXPECT_EQ(req.received_persistent_id(2), "c");
  const std::string f = encode_login_frame(req);
  EXPECT_EQ(to_hex(f.substr(0, 2)), "2902");
  std::string body;
  req.SerializeToString(&body);
  EXPECT_NE(to_hex(body).find("6000"
                              "7001"
                              "800102"
                              "880101"),
            std::string::npos);
  auto none = build_login_request(Session{1, 1}, {}, "d");
  EXPECT_EQ(none.received_persistent_id_size(), 0);
  EXPECT_EQ(to_hex(encode_heartbeat_ping()), "0000");
  EXPECT_EQ(to_hex(encode_heartbeat_ack()), "0100");
}

TEST(PushLogin, ResponseCheck) {
  wire::LoginResponse ok;
  ok.set_id("x");
  EXPECT_TRUE(check_login_response(ok.SerializeAsString()).ok());
  wire::LoginResponse err;
  err.mutable_error()->set_code(0);
  EXPECT_EQ(check_login_response(err.SerializeAsString()).error_text(),
            "MCS login API rejected request: code 0");
  err.mutable_error()->set_code(401);
  EXPECT_EQ(check_login_response(err.SerializeAsString()).error_text(),
            "MCS login API rejected request: code 401");
  EXPECT_EQ(check_login_response(unhex("2801"
                                       "0801"))
                .error_text(),
            "Error decoding MCS login: invalid wire type");
}

TEST(PushHeaders, FindHeaderParam) {
  struct Case {
    const char* value;
    const char* name;
    std::optional<std::string> want;
  } cases[] = {
      {"dh=abc", "dh", "abc"},
      {"keyid=p256dh ;  dh = abc ", "dh", "abc"},
      {"DH=abc", "dh", std::nullopt},
      {"dh", "dh", std::nullopt},
      {"salt=\"lngarbyKfMoi9Z75xYXmkg\"", "salt", "lngarbyKfMoi9Z75xYXmkg"},
      {"a=1;dh=x=y", "dh", "x=y"},
      {"\xC2\xA0"
       "dh=v\xE3\x80\x80",
       "dh", "v"},
      {"", "dh", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_header_param(c.value, c.name), c.want) << c.value;
}

TEST(PushDataMessage, DecodesAndReportsFailuresWithTheId) {
  WebPushKeys k = webpush_generate_keys();
  {
    auto st = stanza_for(k, "{\"a\":1}");
    auto r = decode_data_message(k, st.SerializeAsString());
    ASSERT_TRUE(std::holds_alternative<DecodedMessage>(r));
    EXPECT_EQ(std::get<DecodedMessage>(r).content.str(), "{\"a\":1}");
    EXPECT_EQ(std::get<DecodedMessage>(r).persistent_id, "0:pid");
  }
  auto failure = [&](wire::DataMessageStanza st) {
    auto r = decode_data_message(k, st.SerializeAsString());
    EXPECT_TRUE(std::holds_alternative<DecodeFailure>(r));
    return std::holds_alternative<DecodeFailure>(r) ? std::get<DecodeFailure>(r).error.text
                                                    : std::string("decoded");
  };
  auto base = stanza_for(k, "x");
  auto st = base;
  st.clear_raw_data();
  st.clear_app_data();
  EXPECT_EQ(failure(st), "Received a data message with no payload");
  st = base;
  st.set_raw_data("");
  EXPECT_EQ(failure(st), "Crypto message decryption error: block too short");
  st = base;
  st.mutable_app_data(1)->set_value("DH=abc");
  EXPECT_EQ(failure(st), "Missing crypto-key metadata on message");
  st = base;
  st.mutable_app_data(0)->set_value("salt=ab+/");
  EXPECT_EQ(failure(st).rfind("Error decoding FCM message encryption params: ", 0), 0u);
  st = base;
  st.mutable_app_data(1)->set_value("dh=a b");
  EXPECT_EQ(failure(st).rfind("Error decoding FCM message crypto-key: ", 0), 0u);
  EXPECT_EQ(std::get<DecodeFailure>(decode_data_message(k, "\x4a\x01")).error.text,
            "Error decoding FCM data message: buffer underflow");
  // An empty "dh" in a later crypto-key entry clears the key found before.
  st = base;
  st.mutable_app_data(0)->set_key("other");
  auto* again = st.add_app_data();
  again->set_key("crypto-key");
  again->set_value("dh=");
  EXPECT_EQ(failure(st), "Missing crypto-key metadata on message");
  // Padded and quoted parameter values decode; later entries are not examined.
  st = base;
  st.mutable_app_data(0)->set_value("salt=\"" + st.app_data(0).value().substr(5) + "==\"");
  st.add_app_data()->set_key("encryption");
  st.mutable_app_data(2)->set_value("salt=!!");
  st.clear_persistent_id();
  auto ok = decode_data_message(k, st.SerializeAsString());
  ASSERT_TRUE(std::holds_alternative<DecodedMessage>(ok));
  EXPECT_FALSE(std::get<DecodedMessage>(ok).persistent_id.has_value());
}

TEST(PushDataMessage, InterpretFrame) {
  WebPushKeys k = webpush_generate_keys();
  EXPECT_TRUE(std::holds_alternative<PingFrame>(interpret_frame(0, "junk", k).value()));
  auto other = interpret_frame(7, "body", k);
  EXPECT_EQ(std::get<OtherFrame>(other.value()).body, "body");
  auto skipped =
      interpret_frame(8, stanza_for(webpush_generate_keys(), "x").SerializeAsString(), k);
  ASSERT_TRUE(std::holds_alternative<SkippedFrame>(skipped.value()));
  EXPECT_EQ(std::get<SkippedFrame>(skipped.value()).persistent_id, "0:pid");
  std::deque<std::string> ids;
  for (int i = 0; i < 1025; ++i) record_received_id(ids, std::to_string(i));
  EXPECT_EQ(ids.size(), 1024u);
  EXPECT_EQ(ids.front(), "1");
  record_received_id(ids, std::string(kMaxPersistentIdLength + 1, 'i'));
  EXPECT_EQ(ids.back(), "1024");
}

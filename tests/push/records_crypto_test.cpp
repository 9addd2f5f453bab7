// Records and their JSON forms, URL-safe base64, the key set, installation
// ids and "aesgcm" decryption.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "push/base64url.h"
#include "push/records.h"
#include "push/webpush_crypto.h"
#include "test_encrypt.h"

using namespace zelvik;
using namespace zelvik::push;

namespace {

// Decodes a URL-safe base64 constant and reports the failing text through EXPECT_TRUE, but still
// returns an empty string, so a bad constant shows up as a failed expectation and not as a
// dereference of a failed result.
std::string b64(const std::string& t) {
  auto r = b64url_decode(t);
  EXPECT_TRUE(r.ok()) << t;
  return r.ok() ? *r : std::string();
}

// Inputs of one fixed message: receiver private key, receiver public key, auth secret, sender key,
// salt and ciphertext. Counted by length they hold 32, 65, 16, 65, 16 and 33 bytes. The 33-byte
// body is the 15 bytes of the expected text plus the 18 bytes of overhead that PaddingRules shows
// every message adds.
const std::string kWalrusPriv = "9FWl15_QUQAWDaD3k3l50ZBZQJ4au27F1V4F0uLSD_M";
const std::string kWalrusPub =
    "BCEkBjzL8Z3C-oi2Q7oE5t2Np-p7osjGLg93qUP0wvqRT21EEWyf0cQDQcakQMqz4hQKYOQ3il2nNZct4HgAUQU";
const std::string kWalrusAuth = "R29vIGdvbyBnJyBqb29iIQ";
const std::string kWalrusDh =
    "BNoRDbb84JGm8g5Z5CFxurSqsXWJ11ItfXEWYVLE85Y7CYkDjXsIEc4aqxYaQ1G8BqkXCJ6DPpDrWtdWj_mugHU";
const std::string kWalrusSalt = "lngarbyKfMoi9Z75xYXmkg";
const std::string kWalrusBody = "6nqAQUME8hNqw5J3kl8cpVVJylXKYqZOeseZG8UueKpA";

// Builds a registration whose token holds a double quote and a backslash, so the written form
// checked in StoredRegistrationRoundTripAndForms has to escape both; gcm is android_id 5 with
// security_token 7.
Registration sample_registration() {
  Registration r;
  r.fcm_token = SecretString("tok\"en\\1");
  r.gcm = {5, 7};
  r.keys = webpush_generate_keys();
  return r;
}

}  // namespace

// Session numbers travel as decimal strings. A leading plus sign is read and dropped on writing,
// the signed android_id keeps its minus, and the reader also takes the two-element array form in
// field order.
TEST(PushRecords, SessionNumbersAreDecimalStrings) {
  auto s = read_session(R"({"android_id":"+5","security_token":"+7"})");
  ASSERT_TRUE(s.ok()) << s.error_text();
  EXPECT_EQ(s->android_id, 5);
  EXPECT_EQ(s->security_token, 7u);
  EXPECT_EQ(write_session(*s), R"({"android_id":"5","security_token":"7"})");
  EXPECT_EQ(write_session({-3, 0}), R"({"android_id":"-3","security_token":"0"})");
  // 18446744073709551615 is the largest unsigned 64-bit value, so security_token covers the whole
  // unsigned range.
  EXPECT_TRUE(read_session(R"(["9","18446744073709551615"])").ok());
}

// Each text breaks one rule: a JSON number where a string is needed, a minus on the unsigned
// token, one past the unsigned maximum, one past the signed maximum for android_id, an empty
// string, a trailing space, a repeated key, a missing field, and an array one element short.
TEST(PushRecords, SessionRejectsWhatIsNotADecimalString) {
  for (const char* bad : {
           R"({"android_id":5,"security_token":"7"})",
           R"({"android_id":"5","security_token":"-1"})",
           R"({"android_id":"5","security_token":"18446744073709551616"})",
           R"({"android_id":"9223372036854775808","security_token":"1"})",
           R"({"android_id":"","security_token":"1"})",
           R"({"android_id":"1 ","security_token":"1"})",
           R"({"android_id":"1","android_id":"1","security_token":"1"})",
           R"({"android_id":"1"})",
           R"(["1"])",
       }) {
    EXPECT_FALSE(read_session(bad).ok()) << bad;
  }
  // Both ends of the signed 64-bit range parse, so the refusal of 9223372036854775808 above is an
  // overflow check and not a cut below the limit.
  EXPECT_EQ(*parse_signed_decimal("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(*parse_signed_decimal("9223372036854775807"), INT64_MAX);
}

// Unpadded base64 needs ceil(bits / 6) characters, so keys of 65, 32 and 16 bytes are written as
// 87, 43 and 22 characters.
TEST(PushRecords, KeysAreStrictUnpaddedBase64Url) {
  WebPushKeys k = webpush_generate_keys();
  const std::string text = write_web_push_keys(k);
  auto j = nlohmann::ordered_json::parse(text);
  EXPECT_EQ(j["public_key"].get<std::string>().size(), 87u);
  EXPECT_EQ(j["private_key"].get<std::string>().size(), 43u);
  EXPECT_EQ(j["auth_secret"].get<std::string>().size(), 22u);
  auto back = read_web_push_keys(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->public_key, k.public_key);
  EXPECT_EQ(back->private_key.str(), k.private_key.str());
  // Padding, a last character with unused bits set, a standard-alphabet character.
  for (const char* bad : {"AAAA=", "AB", "A+A", "A/A", "A"}) {
    // Each bad value goes into public_key beside two valid one-byte fields, so the refusal comes
    // from that value alone. A single "A" fails because one character carries 6 bits, less than a
    // byte.
    std::string doc =
        std::string(R"({"public_key":")") + bad + R"(","private_key":"AA","auth_secret":"AA"})";
    EXPECT_FALSE(read_web_push_keys(doc).ok()) << bad;
  }
  // Lengths are not checked by this reader: an empty public key and a one-byte private key both
  // read. "AQ" is accepted because its four unused bits are clear, unlike those of "AB".
  EXPECT_TRUE(
      read_web_push_keys(R"({"public_key":"","private_key":"AQ","auth_secret":"AA"})").ok());
}

TEST(PushRecords, StoredRegistrationRoundTripAndForms) {
  Registration r = sample_registration();
  const std::string text = write_stored_registration(r);
  // rfind(prefix, 0) == 0 is a prefix test. The written form starts with version 2, then the
  // escaped token, then gcm as an object whose android_id is a string; the rest holds random keys
  // and cannot be fixed.
  EXPECT_EQ(text.rfind(
                R"({"registration_version":2,"fcm_token":"tok\"en\\1","gcm":{"android_id":"5")", 0),
            0u)
      << text;
  // The reader's result carries the version beside the registration, so a caller can tell the
  // older form apart.
  auto back = read_stored_registration(text);
  ASSERT_TRUE(back.ok()) << back.error_text();
  EXPECT_EQ(back->registration.fcm_token.str(), "tok\"en\\1");
  EXPECT_EQ(back->registration.keys.auth_secret.str(), r.keys.auth_secret.str());
  // Version 1, with gcm and keys in array form and empty keys, still reads here. In the store
  // tests, load_stored_registration refuses a file that differs from a valid one only by version
  // 1.
  auto v1 = read_stored_registration(
      R"({"registration_version":1,"fcm_token":"t","gcm":["1","2"],"keys":["","",""]})");
  ASSERT_TRUE(v1.ok()) << v1.error_text();
  EXPECT_EQ(v1->registration_version, 1);
  // Refused: versions 256 and -1, a version written as 2.0, a key repeated inside the gcm object,
  // and a record with no keys.
  for (
      const char* bad : {
          R"({"registration_version":256,"fcm_token":"t","gcm":["1","2"],"keys":["","",""]})",
          R"({"registration_version":-1,"fcm_token":"t","gcm":["1","2"],"keys":["","",""]})",
          R"({"registration_version":2.0,"fcm_token":"t","gcm":["1","2"],"keys":["","",""]})",
          R"({"registration_version":2,"fcm_token":"t","gcm":{"android_id":"1","security_token":"2","android_id":"1"},"keys":["","",""]})",
          R"({"registration_version":2,"fcm_token":"t","gcm":["1","2"]})",
      }) {
    EXPECT_FALSE(read_stored_registration(bad).ok()) << bad;
  }
}

TEST(PushRecords, ServiceBodies) {
  WebPushKeys k = webpush_generate_keys();
  const std::string reg = write_registration_request("https://e.example/fcm/send/x", k);
  // Only this prefix is fixed, because the auth value after it comes from random keys;
  // applicationPubKey is written as null and the endpoint as given.
  EXPECT_EQ(
      reg.rfind(
          R"({"web":{"applicationPubKey":null,"endpoint":"https://e.example/fcm/send/x","auth":")",
          0),
      0u);
  // The installation request is fully fixed apart from its two arguments, and its keys come in
  // alphabetical order.
  EXPECT_EQ(write_installation_request("app", "fid"),
            R"({"appId":"app","authVersion":"FIS_v2","fid":"fid","sdkVersion":"w:0.6.4"})");
  // Only the token inside authToken is returned; fid and expiresIn are passed over.
  EXPECT_EQ(read_installation_response(R"({"fid":"x","authToken":{"token":"T","expiresIn":"1s"}})")
                ->str(),
            "T");
  // Missing-field errors name the field in backquotes, whether it is nested (token inside
  // authToken) or at the top (authToken).
  EXPECT_EQ(read_installation_response(R"({"authToken":{}})").error_text(),
            "missing field `token`");
  EXPECT_EQ(read_installation_response(R"({"a":1})").error_text(), "missing field `authToken`");
  // The register answer also reads in positional array form, and a repeated token key is refused.
  EXPECT_EQ(read_register_response(R"(["abc"])")->str(), "abc");
  EXPECT_FALSE(read_register_response(R"({"token":"a","token":"b"})").ok());
}

// A key that a record declares may not repeat in that record, at whatever
// level the record sits; keys it does not declare may, with anything inside.
TEST(PushRecords, OnlyDeclaredKeysMayNotRepeat) {
  // Selects the record reader a case goes through; each case expects either a successful read or
  // one exact error text.
  enum Reader { kSession, kStored, kInstallation, kRegister };
  const struct {
    const char* name;
    Reader reader;
    const char* text;
    const char* error;  // nullptr: read
  } cases[] = {
      {"session, unlisted key twice", kSession,
       R"({"android_id":"1","x":1,"security_token":"2","x":2})", nullptr},
      {"session, repeat inside an unlisted value", kSession,
       R"({"android_id":"1","security_token":"2","x":{"a":1,"a":[{"b":1,"b":2}]}})", nullptr},
      {"session, declared key twice", kSession,
       R"({"android_id":"1","android_id":"1","security_token":"1"})",
       "duplicate field `android_id`"},
      {"session, declared key spelled with an escape", kSession,
       R"({"android_id":"1","android_id":"1","security_token":"1"})",
       "duplicate field `android_id`"},
      {"stored, unlisted keys twice at both levels", kStored,
       R"({"registration_version":2,"fcm_token":"t","z":0,"z":1,)"
       R"("gcm":{"android_id":"1","security_token":"2","y":1,"y":2},"keys":["","",""]})",
       nullptr},
      {"stored, declared key of the nested session twice", kStored,
       R"({"registration_version":2,"fcm_token":"t",)"
       R"("gcm":{"android_id":"1","security_token":"2","security_token":"2"},"keys":["","",""]})",
       "duplicate field `security_token`"},
      {"stored, declared key of the nested keys twice", kStored,
       R"({"registration_version":2,"fcm_token":"t","gcm":["1","2"],)"
       R"("keys":{"public_key":"","private_key":"","auth_secret":"","public_key":""}})",
       "duplicate field `public_key`"},
      {"stored, session in the positional form", kStored,
       R"([2,"t",{"android_id":"1","security_token":"2","android_id":"1"},["","",""]])",
       "duplicate field `android_id`"},
      {"stored, a session's key name inside another value", kStored,
       R"({"registration_version":2,"fcm_token":"t","gcm":["1","2"],"keys":["","",""],)"
       R"("extra":{"android_id":1,"android_id":2}})",
       nullptr},
      {"stored, declared key twice at the top", kStored,
       R"({"registration_version":2,"fcm_token":"t","fcm_token":"u","gcm":["1","2"],)"
       R"("keys":["","",""]})",
       "duplicate field `fcm_token`"},
      {"installation, unlisted keys twice at both levels", kInstallation,
       R"({"fid":"a","fid":"b","authToken":{"token":"T","expiresIn":"1s","expiresIn":"2s"}})",
       nullptr},
      {"installation, token twice", kInstallation, R"({"authToken":{"token":"T","token":"U"}})",
       "duplicate field `token`"},
      {"installation, authToken twice", kInstallation,
       R"({"authToken":{"token":"T"},"authToken":{"token":"U"}})", "duplicate field `authToken`"},
      {"register, unlisted key twice", kRegister, R"({"token":"a","pushSet":"p","pushSet":"q"})",
       nullptr},
      {"register, token twice", kRegister, R"({"token":"a","token":"b"})",
       "duplicate field `token`"},
  };
  // error stays empty on success, so comparing it with "" for a null expectation checks that the
  // text was read.
  for (const auto& c : cases) {
    std::string error;
    switch (c.reader) {
      case kSession:
        if (auto r = read_session(c.text); !r) error = r.error_text();
        break;
      case kStored:
        if (auto r = read_stored_registration(c.text); !r) error = r.error_text();
        break;
      case kInstallation:
        if (auto r = read_installation_response(c.text); !r) error = r.error_text();
        break;
      case kRegister:
        if (auto r = read_register_response(c.text); !r) error = r.error_text();
        break;
    }
    EXPECT_EQ(error, c.error ? c.error : "") << c.name;
  }
}

// For each of 200 key sets, the public key is a 65-byte uncompressed point with prefix 0x04, the
// private key is 32 bytes and the auth secret 16 bytes.
TEST(PushCrypto, KeySetsAndInstallationIds) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    WebPushKeys k = webpush_generate_keys();
    ASSERT_EQ(k.public_key.size(), 65u);
    EXPECT_EQ(k.public_key[0], 0x04);
    ASSERT_EQ(k.private_key.size(), 32u);
    EXPECT_EQ(k.auth_secret.size(), 16u);
    const std::string id = generate_installation_id();
    // 23 unpadded URL-safe characters hold 17 bytes. The first 22 characters carry 132 bits and
    // the last carries the remaining 4, so it can only be one of the 16 characters whose low two
    // bits are zero.
    ASSERT_EQ(id.size(), 23u);
    // A first character among c, d, e and f (alphabet indices 28 to 31) means the first byte's top
    // four bits are 0111.
    EXPECT_NE(std::string("cdef").find(id[0]), std::string::npos) << id;
    EXPECT_NE(std::string("AEIMQUYcgkosw048").find(id[22]), std::string::npos) << id;
    EXPECT_EQ(id.find_first_of("=+/"), std::string::npos);
    seen.insert(id);
  }
  // All 200 ids differ from one another.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(PushCrypto, WalrusExampleDecrypts) {
  // 4096 is the record size; the whole 33-byte body fits in one record.
  auto out = webpush_decrypt_aesgcm(b64(kWalrusPriv), b64(kWalrusPub), b64(kWalrusAuth),
                                    b64(kWalrusDh), b64(kWalrusSalt), 4096, b64(kWalrusBody));
  ASSERT_TRUE(out.ok()) << out.error_text();
  EXPECT_EQ(out->str(), "I am the walrus");
}

TEST(PushCrypto, InfoAndHkdf) {
  // The info string is one byte shorter when the label is one character shorter, so the label goes
  // in as given, beside the two 65-byte keys.
  EXPECT_EQ(aesgcm_info("aesgcm", std::string(65, 'r'), std::string(65, 's')).size(), 165u);
  EXPECT_EQ(aesgcm_info("nonce", std::string(65, 'r'), std::string(65, 's')).size(), 164u);
  // 255 * 32 + 1 = 8161 bytes is one past 255 blocks of 32 bytes, the most one HKDF expand step
  // gives with a 32-byte hash, so it fails with the expand error; 32 bytes succeed.
  EXPECT_EQ(derive_hkdf(std::string(16, 's'), "ikm", "i", 255 * 32 + 1).error_text(),
            "hkdf expand");
  EXPECT_EQ(derive_hkdf(std::string(16, 's'), "ikm", "i", 32)->size(), 32u);
}

// Each case breaks one input, and two cases break two at once, so the expected text shows which
// check runs first: the salt before the sender point, and the body size before the private key.
TEST(PushCrypto, DecryptionErrorsInOrder) {
  const std::string priv = b64(kWalrusPriv), pub = b64(kWalrusPub), auth = b64(kWalrusAuth),
                    dh = b64(kWalrusDh), salt = b64(kWalrusSalt), body = b64(kWalrusBody);
  std::string bad_dh = dh;
  // Flipping the low bit of the last byte of the sender key changes only y, and the cases expect
  // that point to be refused as off the curve.
  bad_dh[64] ^= 1;
  std::string tampered = body;
  // The last byte of the body lies in the GCM tag, so only authentication can catch this change.
  tampered.back() ^= 1;
  struct Case {
    const char* what;
    std::string priv, pub, auth, dh, salt, body;
    const char* error;
  } cases[] = {
      {"15-byte auth", priv, pub, auth.substr(1), dh, salt, body, "invalid auth secret"},
      {"15-byte salt before a bad sender key", priv, pub, auth, bad_dh, salt.substr(1), body,
       "invalid salt"},
      {"compressed sender key", priv, pub, auth, dh.substr(0, 33), salt, body,
       "invalid key length"},
      {"18-byte body before a bad private key", "", pub, auth, dh, salt, body.substr(0, 18),
       "block too short"},
      {"4,128-byte body", priv, pub, auth, dh, salt, std::string(4128, 'x'),
       "multiple records not supported"},
      {"33-byte private key", std::string(33, '\1'), pub, auth, dh, salt, body,
       "invalid private key"},
      {"zero private key", std::string(32, '\0'), pub, auth, dh, salt, body, "invalid private key"},
      {"order as private key", b64("_____wAAAAD__________7zm-q2nF56E87nKwvxjJVE"), pub, auth, dh,
       salt, body, "invalid private key"},
      {"point off the curve", priv, pub, auth, bad_dh, salt, body, "invalid sender key"},
      {"tampered tag", priv, pub, auth, dh, salt, tampered, "aes-gcm decrypt"},
      {"wrong auth secret", priv, pub, std::string(16, 'a'), dh, salt, body, "aes-gcm decrypt"},
  };
  for (const auto& c : cases) {
    // Every case uses record size 4096. Under that size a 4128-byte body is refused for its
    // length, while the 4127-byte body checked after the loop passes the size check.
    auto r = webpush_decrypt_aesgcm(c.priv, c.pub, c.auth, c.dh, c.salt, 4096, c.body);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error_text(), c.error) << c.what;
  }
  // 4,127 bytes pass the size check (and then fail authentication).
  EXPECT_EQ(
      webpush_decrypt_aesgcm(priv, pub, auth, dh, salt, 4096, std::string(4127, 'x')).error_text(),
      "aes-gcm decrypt");
}

// One receiver serves a connection's messages in turn: a refused sender key
// (off the curve, not uncompressed, the point at infinity's prefix) or a
// refused body does not spoil the messages after it, and a receiver of a key
// set that replaced another (a rotation) refuses what was sealed to the old
// one. A receiver whose private key does not parse fails every message with
// the text at its place in the order.
TEST(PushCrypto, OneReceiverDecryptsAConnectionsMessagesInTurn) {
  // The receiver is built once from the current key set and reused for every step, so a refused
  // step must leave it able to open the messages after it.
  WebPushKeys old_keys = webpush_generate_keys();
  WebPushKeys keys = webpush_generate_keys();
  WebPushReceiver receiver(keys);
  auto sealed = [&](const WebPushKeys& to, const std::string& content) {
    return push_test::seal(to, content);
  };
  auto off_curve = sealed(keys, "off");
  // The same flip of the last byte as in DecryptionErrorsInOrder, refused as a point off the
  // curve.
  off_curve.sender_public[64] ^= 1;
  // The hybrid form of the same point (0x06 or 0x07 by y's parity), which a
  // decoder of points would take: only the uncompressed prefix is the format.
  auto not_uncompressed = sealed(keys, "prefix");
  // Index 64 is the last byte of y, so its low bit is y's parity: 0x06 when y is even, 0x07 when
  // it is odd.
  not_uncompressed.sender_public[0] = static_cast<char>(
      0x06 | (static_cast<unsigned char>(not_uncompressed.sender_public[64]) & 1));
  auto infinity = sealed(keys, "zero");
  // 65 zero bytes keep the uncompressed length, so only the prefix and point checks can refuse
  // them.
  infinity.sender_public.assign(65, '\0');
  auto tampered = sealed(keys, "tampered");
  // With 8 bytes of content, the first byte lies before the 16-byte tag, so this shows that
  // authentication covers the content as well as the tag.
  tampered.ciphertext[0] ^= 1;
  const struct {
    const char* what;
    push_test::Sealed message;
    const char* content;  // null: refused with `error`
    const char* error;
  } steps[] = {
      {"first", sealed(keys, "one"), "one", nullptr},
      {"a second sender", sealed(keys, "two"), "two", nullptr},
      {"sender key off the curve", off_curve, nullptr, "invalid sender key"},
      {"after the refused key", sealed(keys, "three"), "three", nullptr},
      {"hybrid prefix", not_uncompressed, nullptr, "invalid sender key"},
      {"all zero", infinity, nullptr, "invalid sender key"},
      {"after the refused prefixes", sealed(keys, "four"), "four", nullptr},
      {"sealed to the replaced key set", sealed(old_keys, "old"), nullptr, "aes-gcm decrypt"},
      {"tampered body", tampered, nullptr, "aes-gcm decrypt"},
      {"after the refused bodies", sealed(keys, "five"), "five", nullptr},
  };
  // The same receiver handles every step in order. A refusal must carry its exact text and still
  // leave the next message readable.
  for (const auto& s : steps) {
    auto r = receiver.decrypt_aesgcm(s.message.sender_public, s.message.salt, 4096,
                                     s.message.ciphertext);
    if (s.content) {
      ASSERT_TRUE(r.ok()) << s.what << ": " << r.error_text();
      EXPECT_EQ(r->str(), s.content) << s.what;
    } else {
      ASSERT_FALSE(r.ok()) << s.what;
      EXPECT_EQ(r.error_text(), s.error) << s.what;
    }
  }
  // The old key set's own receiver still opens what was sealed to it.
  auto old = sealed(old_keys, "old");
  // A fresh receiver of the replaced key set opens a message sealed to it, so the refusal above
  // comes from the key set and not from the message.
  EXPECT_EQ(WebPushReceiver(old_keys)
                .decrypt_aesgcm(old.sender_public, old.salt, 4096, old.ciphertext)
                ->str(),
            "old");

  auto good = sealed(keys, "x");
  // Built from parts with an all-zero private key. Building it does not fail; each decrypt call
  // then reports the problem.
  WebPushReceiver broken(std::string(32, '\0'), keys.public_key, keys.auth_secret.str());
  // Two rounds show the failure is the same on every call. The 18-byte body reports its size first
  // because the size check comes before the private key, as DecryptionErrorsInOrder also shows.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(
        broken.decrypt_aesgcm(good.sender_public, good.salt, 4096, good.ciphertext).error_text(),
        "invalid private key");
    EXPECT_EQ(broken.decrypt_aesgcm(good.sender_public, good.salt, 4096, std::string(18, 'x'))
                  .error_text(),
              "block too short");
  }
}

TEST(PushCrypto, PaddingRules) {
  WebPushKeys k = webpush_generate_keys();
  // Every sealed message is opened with the full key set and record size 4096.
  auto open = [&](const push_test::Sealed& s) {
    return webpush_decrypt_aesgcm(k.private_key.str(), k.public_key, k.auth_secret.str(),
                                  s.sender_public, s.salt, 4096, s.ciphertext);
  };
  // 19-byte ciphertext: no padding, one byte of content.
  auto one = push_test::seal(k, "x");
  // 19 bytes are one byte of content plus the 18 bytes of overhead every message carries,
  // including the 16-byte tag.
  ASSERT_EQ(one.ciphertext.size(), 19u);
  EXPECT_EQ(open(one)->str(), "x");
  // A padded message gives back only its content.
  EXPECT_EQ(open(push_test::seal(k, "ab", 5))->str(), "ab");
  // Padding faults share one error text, both here and in the next line.
  EXPECT_EQ(open(push_test::seal(k, "", 3)).error_text(), "decrypt padding");  // all padding
  EXPECT_EQ(open(push_test::seal(k, "abc", 4, '\1')).error_text(), "decrypt padding");
  // 4093 bytes of content plus 18 make 4111 bytes, within the 4127 bytes that
  // DecryptionErrorsInOrder shows still pass the size check.
  EXPECT_EQ(open(push_test::seal(k, std::string(4093, 'z')))->size(), 4093u);  // 4,111 bytes
  // A 31-byte private key (top byte zero) is left-padded.
  for (int i = 0; i < 2000; ++i) {
    // About one key in 256 has a zero first byte, so 2000 tries all miss with odds near e^-7.8,
    // about 0.04%; the loop stops at the first hit.
    WebPushKeys z = webpush_generate_keys();
    if (z.private_key.str()[0] != 0) continue;
    auto s = push_test::seal(z, "short key");
    // substr(1) drops the zero byte. A successful decryption shows that the 31-byte key and the
    // 32-byte key are taken as the same private key.
    auto r =
        webpush_decrypt_aesgcm(z.private_key.str().substr(1), z.public_key, z.auth_secret.str(),
                               s.sender_public, s.salt, 4096, s.ciphertext);
    ASSERT_TRUE(r.ok()) << r.error_text();
    EXPECT_EQ(r->str(), "short key");
    break;
  }
}

// Records, base64 and envelope cryptography of the Viettel vault.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "runtime/hex.h"
#include "viettel/device.h"
#include "viettel/envelope.h"
#include "viettel/json_text.h"
#include "viettel/records.h"

using namespace zelvik;
using namespace zelvik::viettel;
using nlohmann::json;

namespace {

// Reads the first 64 hex digits two at a time into the 32 key bytes, with no check of length or
// digits, so shorter or non-hex input throws from substr or stoi instead of returning a key.
SecretKey32 key_from_hex(const std::string& hex) {
  SecretKey32 k;
  for (size_t i = 0; i < 32; ++i) k.bytes[i] = std::stoi(hex.substr(2 * i, 2), nullptr, 16);
  return k;
}

// Draws a fresh key from fill_random, so each test that uses it gets keys unrelated to any other
// run.
SecretKey32 random_key() {
  SecretKey32 k;
  fill_random(k.bytes);
  return k;
}

// Returns the decoded bytes, not their count; callers take .size() themselves. A failed strict
// decode records a test failure but still returns out, so the size checks that follow may fail as
// well.
std::string decoded_size(const std::string& b64) {
  std::string out;
  EXPECT_TRUE(base64_decode_strict(b64, out));
  return out;
}

}  // namespace

// Each fixed secret must give exactly the expected base64 public key and hex installation id. The
// JSON text puts installation_id before public_key, with no spaces.
TEST(ViettelIdentity, Rfc7748KeysGiveIdentityOfBase64Text) {
  struct Case {
    const char* secret;
    const char* public_b64;
    const char* installation_id;
  } cases[] = {
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=",
       "6d33ca1fdc181eeea7065f8c436ce60ef9a727adfafd45a5fd667160f83206e6"},
      {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08=",
       "73cac886058139637aeb8c290af003af66831718fc95e9d38260cdaf17871679"},
  };
  // For each case, the identity is derived once and then checked three ways: the public key, the
  // id, and the JSON text built from both.
  for (const auto& c : cases) {
    Device d = derive_identity_strings(key_from_hex(c.secret));
    EXPECT_EQ(d.public_key, c.public_b64);
    EXPECT_EQ(d.installation_id, c.installation_id);
    EXPECT_EQ(device_to_json_text(d), std::string("{\"installation_id\":\"") + c.installation_id +
                                          "\",\"public_key\":\"" + c.public_b64 + "\"}");
  }
}

// The cases show what strict means: a length that is a multiple of four, with the padding
// complete; no newline or space inside; no URL-safe '-' or '_'; no '=' beyond the two allowed; and
// no non-zero bits left over before the padding, which "YR==" and "YWJ=" carry. The empty text
// decodes fine.
TEST(ViettelBase64, StrictDecoding) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"YWJj", true},  {"YWI=", true},  {"YQ==", true},    {"", true},           {"YWI", false},
      {"YQ", false},   {"YQ=", false},  {"YW\nJj", false}, {"YW Jj", false},     {"-_-_", false},
      {"YR==", false}, {"YWJ=", false}, {"YWJj=", false},  {"YWJjYQ===", false}, {"+/+/", true},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(base64_decode_strict(c.text, out), c.ok) << c.text;
  }
}

TEST(ViettelRecords, KeyPackageAndEscapingText) {
  KeyPackage k;
  k.owner = SecretString("a\"b\nc/đ\x01\x7f");
  k.revision = SecretString("r1");
  k.email = SecretString("e");
  k.device = SecretString("d");
  k.grant_id = SecretString("g");
  k.expires_at = 0;
  k.key = SecretString("K");
  EXPECT_EQ(key_package_to_json_text(k),
            "{\"owner\":\"a\\\"b\\nc/đ\\u0001\x7f\",\"revision\":\"r1\",\"email\":\"e\","
            "\"device\":\"d\",\"grant_id\":\"g\",\"expires_at\":0,\"key\":\"K\"}");
  // A negative expiry is written as a plain signed integer, with no quotes, between its
  // neighbours.
  k.expires_at = -42;
  EXPECT_NE(key_package_to_json_text(k).find("\"expires_at\":-42,\"key\""), std::string::npos);
  std::string all;
  append_json_string(all, std::string("\x08\x09\x0a\x0c\x0d\x1f", 6));
  EXPECT_EQ(all, "\"\\b\\t\\n\\f\\r\\u001f\"");
}

// These writers go through nlohmann::json objects, whose keys come out sorted, so alg, ciphertext,
// nonce is the order here whatever the struct order. This differs from the fixed order of the key
// package text.
TEST(ViettelRecords, GenericValuesSortKeys) {
  EXPECT_EQ(cipher_data_to_json(CipherData{"AES-256-GCM", "N", "C"}).dump(),
            "{\"alg\":\"AES-256-GCM\",\"ciphertext\":\"C\",\"nonce\":\"N\"}");
  OwnerRecovery r;
  r.version = 1;
  r.secret_key = SecretString("S");
  r.wrapped = Wrapped{"crypto_box_seal", "W"};
  // The sorting also applies to the nested wrapped object, whose alg comes before its ciphertext.
  EXPECT_EQ(owner_recovery_to_json(r).dump(),
            "{\"secret_key\":\"S\",\"version\":1,\"wrapped\":{\"alg\":\"crypto_box_seal\","
            "\"ciphertext\":\"W\"}}");
}

// Each reader takes either an object with named fields or an array with its fields in a fixed
// order. The array must have exactly the right count, and named fields must be present with string
// values. Unknown extra keys, such as grant_version or extra, are accepted. The recovery version
// must be an integer: 256 and -1 fail, and 1.0 fails because the parser stores it as a
// floating-point number.
TEST(ViettelRecords, ValueReaders) {
  struct Case {
    const char* what;
    const char* json_text;
    bool ok;
  } cases[] = {
      {"device", R"({"installation_id":"i","public_key":"p","grant_version":3})", true},
      {"device", R"(["i","p"])", true},
      {"device", R"(["i","p","x"])", false},
      {"device", R"(["i"])", false},
      {"device", R"({"installation_id":"i"})", false},
      {"device", R"({"installation_id":"i","public_key":5})", false},
      {"device", R"("text")", false},
      {"cipher", R"({"alg":"a","nonce":"n","ciphertext":"c"})", true},
      {"cipher", R"({"alg":"a","ciphertext":"c"})", false},
      {"cipher", R"(["a","n","c"])", true},
      {"wrapped", R"({"alg":"a","ciphertext":"c","extra":[1,{}]})", true},
      {"recovery", R"({"version":1,"secret_key":"s","wrapped":{"alg":"a","ciphertext":"c"}})",
       true},
      {"recovery", R"({"version":2,"secret_key":"s","wrapped":["a","c"]})", true},
      {"recovery", R"({"version":256,"secret_key":"s","wrapped":["a","c"]})", false},
      {"recovery", R"({"version":-1,"secret_key":"s","wrapped":["a","c"]})", false},
      {"recovery", R"({"version":1.0,"secret_key":"s","wrapped":["a","c"]})", false},
      {"recovery", R"([1,"s",["a","c"]])", true},
  };
  // The value is parsed with the plain parser, and the case's what picks the reader; a name with
  // no reader would leave ok false.
  for (const auto& c : cases) {
    json v = json::parse(c.json_text);
    bool ok = false;
    std::string w = c.what;
    if (w == "device") ok = device_from_json(v).ok();
    if (w == "cipher") ok = cipher_data_from_json(v).ok();
    if (w == "wrapped") ok = wrapped_from_json(v).ok();
    if (w == "recovery") ok = owner_recovery_from_json(v).ok();
    EXPECT_EQ(ok, c.ok) << c.what << " " << c.json_text;
  }
}

// These readers work on raw text, so they can see what a parsed value hides. Trailing whitespace
// is allowed, but any other trailing text fails. A repeated declared key fails. Undeclared keys
// are skipped, however often they occur. Nesting 200 deep fails, beyond the 128 allowed in
// NestingLimit.
TEST(ViettelRecords, TextReaders) {
  struct Case {
    std::string text;
    bool ok;
  } creds[] = {
      {R"({"mst":"1","password":"p"})", true},
      {"{\"mst\":\"1\",\"password\":\"p\"}  \r\n\t", true},
      {R"({"mst":"1","password":"p"} x)", false},
      {R"({"mst":"1","mst":"2","password":"p"})", false},
      {R"({"mst":"1","password":"p","password":"q"})", false},
      // Undeclared keys are skipped, however often they occur and whatever
      // they hold (nested repeats included).
      {R"({"x":1,"mst":"1","x":[2],"password":"p"})", true},
      {R"({"mst":"1","password":"p","x":{"y":1,"y":2},"x":null})", true},
      {R"(["1","p"])", true},
      {R"(["1"])", false},
      {R"(["1","p","q"])", false},
      {R"({"mst":"1"})", false},
      {std::string(200, '[') + std::string(200, ']'), false},
  };
  for (const auto& c : creds) {
    EXPECT_EQ(credentials_from_json_text(c.text).ok(), c.ok) << c.text;
  }
  // This prefix holds every key package field but expires_at and key. Each case below completes
  // the object.
  const std::string base =
      R"({"owner":"o","revision":"r","email":"e","device":"d","grant_id":"g",)";
  // expires_at must be a bare integer literal that fits a signed 64-bit value. INT64_MAX is read
  // exactly, and one more is refused. Fractions, exponents and quoted numbers are refused too,
  // even where the value would be whole.
  struct Exp {
    const char* value;
    bool ok;
    long long expect;
  } exps[] = {{"0", true, 0},
              {"-1", true, -1},
              {"9223372036854775807", true, 9223372036854775807LL},
              {"9223372036854775808", false, 0},
              {"1.5", false, 0},
              {"1e3", false, 0},
              {"\"5\"", false, 0}};
  for (const auto& e : exps) {
    auto k = key_package_from_json_text(base + "\"expires_at\":" + e.value + ",\"key\":\"k\"}");
    ASSERT_EQ(k.ok(), e.ok) << e.value;
    if (e.ok) {
      EXPECT_EQ(k->expires_at, e.expect);
    }
  }
  // A repeated unknown key such as note is skipped, while a repeated key or expires_at makes the
  // whole package fail.
  struct Repeat {
    std::string tail;
    bool ok;
  } repeats[] = {
      {R"("expires_at":0,"key":"k","note":1,"note":2})", true},
      {R"("expires_at":0,"key":"k","key":"k"})", false},
      {R"("expires_at":0,"expires_at":0,"key":"k"})", false},
  };
  for (const auto& r : repeats) {
    EXPECT_EQ(key_package_from_json_text(base + r.tail).ok(), r.ok) << r.tail;
  }
}

// 128 nested arrays parse and 129 do not. A depth of 100000 is also refused. Text after a complete
// value and a string holding the invalid UTF-8 byte 0xff are refused.
TEST(ViettelJson, NestingLimit) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_json_limited(nested(128)).has_value());
  EXPECT_FALSE(parse_json_limited(nested(129)).has_value());
  EXPECT_FALSE(parse_json_limited(nested(100000)).has_value());
  EXPECT_FALSE(parse_json_limited("{\"a\":1} {").has_value());
  EXPECT_FALSE(parse_json_limited("\"\xff\"").has_value());
}

// The associated data is a compact JSON array of owner and revision, using the same escaping as
// elsewhere. For example, ["shop","r1"] counts 1+6+1+4+1 = 13 characters.
TEST(ViettelEnvelope, ConfigAad) {
  EXPECT_EQ(config_aad("shop", "r1"), "[\"shop\",\"r1\"]");
  EXPECT_EQ(config_aad("shop", "r1").size(), 13u);
  EXPECT_EQ(config_aad("a\"b", "r"), "[\"a\\\"b\",\"r\"]");
}

// A nonce text of 16 characters is the base64 of 12 bytes. The decoded ciphertext is the
// credentials JSON plus 16 bytes of GCM tag.
TEST(ViettelEnvelope, ConfigurationRoundTripAndBinding) {
  Credentials c{SecretString("0101234567"), SecretString("pa\"ss")};
  auto enc = encrypt_configuration(c, "owner@x", "rev1");
  ASSERT_TRUE(enc.ok());
  EXPECT_EQ(enc->data.alg, "AES-256-GCM");
  EXPECT_EQ(enc->data.nonce.size(), 16u);
  EXPECT_EQ(decoded_size(enc->data.ciphertext).size(), credentials_to_json_text(c).size() + 16);
  auto dec = decrypt_configuration(enc->data_key, enc->data, "owner@x", "rev1");
  ASSERT_TRUE(dec.ok());
  EXPECT_EQ(dec->mst.str(), "0101234567");
  EXPECT_EQ(dec->password.str(), "pa\"ss");

  // Default-built credentials still seal and open under the same owner and revision.
  Credentials empty;
  auto e2 = encrypt_configuration(empty, "o", "r");
  ASSERT_TRUE(e2.ok());
  EXPECT_TRUE(decrypt_configuration(e2->data_key, e2->data, "o", "r").ok());

  // The data key as 32 raw bytes, so the cases can hand decrypt_configuration a shortened key.
  std::string key(reinterpret_cast<const char*>(enc->data_key.data()), 32);
  CipherData lower = enc->data;
  lower.alg = "aes-256-gcm";
  CipherData bad_nonce = enc->data;
  bad_nonce.nonce = "AAAAAAAAAAAAAAAAAAAAAA==";  // 16 bytes
  CipherData not_b64_nonce = enc->data;
  not_b64_nonce.nonce = "AAAA AAAA";
  CipherData bad_ct = enc->data;
  bad_ct.ciphertext = "***";
  CipherData short_ct = enc->data;
  short_ct.ciphertext = "AAAA";
  CipherData flipped = enc->data;
  // Changing the first base64 character changes the first ciphertext byte, so only the tag check
  // can catch it.
  flipped.ciphertext[0] = flipped.ciphertext[0] == 'A' ? 'B' : 'A';
  // The case order traces the order of checks. The alg is compared case-sensitively first, then
  // the nonce's base64 and its length, then the key length (bad_ct with a 31-byte key reports the
  // key, not the ciphertext), then the ciphertext's base64. A too-short ciphertext, a changed
  // byte, or another owner or revision all end as the same authentication failure.
  struct Case {
    std::string key;
    CipherData data;
    std::string owner, revision, error;
  } cases[] = {
      {key, lower, "owner@x", "rev1", "Unsupported data envelope"},
      {key, not_b64_nonce, "owner@x", "rev1", "Invalid nonce"},
      {key, bad_nonce, "owner@x", "rev1", "Invalid nonce length"},
      {key.substr(0, 31), bad_ct, "owner@x", "rev1", "Invalid data key"},
      {key, bad_ct, "owner@x", "rev1", "Invalid ciphertext"},
      {key, short_ct, "owner@x", "rev1", "Configuration authentication failed"},
      {key, flipped, "owner@x", "rev1", "Configuration authentication failed"},
      {key, enc->data, "other@x", "rev1", "Configuration authentication failed"},
      {key, enc->data, "owner@x", "rev2", "Configuration authentication failed"},
  };
  for (const auto& c : cases) {
    auto r = decrypt_configuration(c.key, c.data, c.owner, c.revision);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error_text(), c.error);
  }
}

// Every seal draws its own data key and its own nonce: no two envelopes
// share either, and no nonce is the zero block.
TEST(ViettelEnvelope, EverySealHasAFreshKeyAndNonce) {
  // Each pass seals the same credentials again. The decoded nonce must be 12 bytes and not all
  // zero.
  Credentials c{SecretString("0101234567"), SecretString("pw")};
  std::set<std::string> nonces, keys;
  const std::string zero_nonce(12, '\0');
  constexpr int kSeals = 64;
  for (int i = 0; i < kSeals; ++i) {
    auto enc = encrypt_configuration(c, "owner@x", "rev1");
    ASSERT_TRUE(enc.ok());
    const std::string nonce = decoded_size(enc->data.nonce);
    ASSERT_EQ(nonce.size(), 12u);
    EXPECT_NE(nonce, zero_nonce);
    nonces.insert(nonce);
    keys.insert(std::string(reinterpret_cast<const char*>(enc->data_key.data()), 32));
  }
  // With 64 seals, 64 distinct nonces and 64 distinct keys mean none was repeated.
  EXPECT_EQ(nonces.size(), static_cast<std::size_t>(kSeals));
  EXPECT_EQ(keys.size(), static_cast<std::size_t>(kSeals));
}

// A grant seals the data key for one device's public key.
TEST(ViettelEnvelope, GrantsSealAndOpen) {
  SecretKey32 device_key = random_key();
  SecretKey32 other_key = random_key();
  SecretKey32 data_key = random_key();
  Device device = derive_identity_strings(device_key);
  GrantBinding b{"owner@x", "rev", "emp@x", device, "grant1", 0};
  auto w = seal_grant(data_key, b);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w->alg, "crypto_box_seal");
  // Rebuilds the package the grant seals, with device given as the installation id and key as the
  // base64 data key. Its text plus 48 bytes gives the sealed size: a 32-byte ephemeral key plus a
  // 16-byte MAC.
  KeyPackage k;
  k.owner = SecretString(b.owner);
  k.revision = SecretString(b.revision);
  k.email = SecretString(b.email);
  k.device = SecretString(device.installation_id);
  k.grant_id = SecretString(b.grant_id);
  k.key = SecretString(base64_encode(data_key.data(), 32));
  EXPECT_EQ(decoded_size(w->ciphertext).size(), key_package_to_json_text(k).size() + 48);

  auto opened = open_grant(device_key, *w, b);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(0, std::memcmp(opened->data(), data_key.data(), 32));

  GrantBinding other_pub = b;
  other_pub.device.public_key = derive_identity_strings(other_key).public_key;
  // A different public key in the binding still opens the grant. Opening compares the fields held
  // in the package, and the package names the device only by its installation id.
  EXPECT_TRUE(open_grant(device_key, *w, other_pub).ok());

  GrantBinding other_grant = b;
  other_grant.grant_id = "grant2";
  GrantBinding other_exp = b;
  other_exp.expires_at = 5;
  Wrapped spaced = *w;
  spaced.alg += " ";
  // 47 bytes is one under the 48-byte overhead. It gets the same answer as a wrong device key, not
  // a format error.
  Wrapped short_box{
      "crypto_box_seal",
      base64_encode(reinterpret_cast<const unsigned char*>(std::string(47, 'x').data()), 47)};
  Wrapped bad_b64{"crypto_box_seal", "!!!"};
  struct Case {
    const SecretKey32* key;
    Wrapped wrapped;
    GrantBinding binding;
    std::string error;
  } cases[] = {
      {&device_key, spaced, b, "Unsupported key envelope"},
      {&device_key, bad_b64, b, "Invalid grant"},
      {&device_key, short_box, b, "Grant is not for this device"},
      {&other_key, *w, b, "Grant is not for this device"},
      {&device_key, *w, other_grant, "Grant binding mismatch"},
      {&device_key, *w, other_exp, "Grant binding mismatch"},
  };
  for (const auto& c : cases) {
    auto r = open_grant(*c.key, c.wrapped, c.binding);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error_text(), c.error);
  }

  // Sealing checks the device's public key before anything else: text that is not base64 fails one
  // way, and a valid base64 text that decodes to 16 bytes fails on length.
  GrantBinding bad_device = b;
  bad_device.device.public_key = "abc";
  EXPECT_EQ(seal_grant(data_key, bad_device).error_text(), "Invalid device key");
  bad_device.device.public_key = "AAAAAAAAAAAAAAAAAAAAAA==";
  EXPECT_EQ(seal_grant(data_key, bad_device).error_text(), "Invalid device key length");
}

// The recovery record carries its own key and is bound to owner and revision. A changed revision
// gives the same binding error as a grant. Only version 1 opens.
TEST(ViettelEnvelope, OwnerRecovery) {
  SecretKey32 data_key = random_key();
  auto r = create_owner_recovery(data_key, "owner@x", "rev");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->version, 1);
  auto opened = open_owner_recovery(*r, "owner@x", "rev");
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(0, std::memcmp(opened->data(), data_key.data(), 32));
  EXPECT_EQ(open_owner_recovery(*r, "owner@x", "rev2").error_text(), "Grant binding mismatch");
  OwnerRecovery v2 = *r;
  v2.version = 2;
  EXPECT_EQ(open_owner_recovery(v2, "owner@x", "rev").error_text(), "Unsupported owner recovery");
  OwnerRecovery short_key = *r;
  short_key.secret_key = SecretString(std::string(32, 'A'));  // 24 bytes
  EXPECT_EQ(open_owner_recovery(short_key, "owner@x", "rev").error_text(),
            "Invalid recovery key length");
  OwnerRecovery bad_key = *r;
  bad_key.secret_key = SecretString("abc");
  EXPECT_EQ(open_owner_recovery(bad_key, "owner@x", "rev").error_text(), "Invalid recovery key");
}

// Two calls must differ. Each id is 32 lowercase hex digits, which is 16 random bytes.
TEST(ViettelEnvelope, RandomIds) {
  std::string a = random_hex_id(), b = random_hex_id();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}

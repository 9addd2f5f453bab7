// Minisign verification against keys and signatures made by the Debian
// minisign tool: both algorithms, the global signature over the trusted
// comment, the key id, strict base64 at every layer and the signed version.
#include "update/minisign.h"

#include <gtest/gtest.h>

#include <span>

#include "support.h"

namespace zelvik::update {
namespace {

using namespace testing;

// Views the string's storage as unsigned bytes without copying, so the span stays valid only while
// `s` lives and is not changed.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Replaces line `n` (0-based) of a minisign file.
std::string with_line(const std::string& file, int n, const std::string& line) {
  std::istringstream in(file);
  std::string out, l;
  // Each line is written back with a trailing line break, even if the input's last line had none;
  // if `n` is past the last line, the text comes back unchanged apart from that break.
  for (int i = 0; std::getline(in, l); ++i) out += (i == n ? line : l) + "\n";
  return out;
}

// The tests read minisign files by line: 0 is the untrusted comment, 1 the base64 key or signature
// line, 2 the trusted comment and 3 the global signature.
std::string line_of(const std::string& file, int n) {
  std::istringstream in(file);
  std::string l;
  for (int i = 0; i <= n; ++i) std::getline(in, l);
  return l;
}

// Each test gets its own temporary directory, a key pair named "release" and a 100007-byte payload
// written in SetUp. `dir` must be declared before `key` and `payload`, because members are built
// in declaration order and both use its path.
class Minisign : public ::testing::Test {
 protected:
  TempDir dir;
  KeyPair key{dir.path(), "release"};
  fs::path payload = dir / "zelvik-1.3.4.tar.zst";
  std::string data = std::string(100000, 'z') + "payload";
  void SetUp() override { write_file(payload, data); }
};

struct SignCase {
  const char* name;
  bool legacy;
  const char* trusted;  // given to minisign -t ("" for its default)
  const char* version;  // announced by the feed
  const char* error;    // expected failure text start, "" when accepted
};

// Combines the fixture with a SignCase parameter, so each case signs the same payload with its own
// trusted comment and algorithm.
class SignedVersion : public Minisign, public ::testing::WithParamInterface<SignCase> {};

TEST_P(SignedVersion, IsCheckedOnTheAuthenticComment) {
  const SignCase& c = GetParam();
  // `key.sign` returns the text of the signature file. Its trusted comment is `c.trusted`, and
  // `c.legacy` picks the algorithm.
  std::string sig = key.sign(payload, c.trusted, c.legacy);
  // The tool itself accepts every signature made here.
  EXPECT_EQ(sh("minisign -Vm " + quote(payload) + " -p " + quote(key.pub) + " >/dev/null"), 0);
  // The key and signature files both go in as base64 of their whole text. The final `true`
  // requires the trusted comment to name the version the feed announced.
  auto r = verify_release(key.pubkey_b64(), base64(sig), bytes(data), c.version, true);
  if (std::string(c.error).empty()) {
    EXPECT_TRUE(r.ok()) << r.error_text();
  } else {
    ASSERT_FALSE(r.ok());
    // `rfind(x, 0) == 0` checks only the start of the text, because kOther is followed by the
    // signed version.
    EXPECT_EQ(r.error_text().rfind(c.error, 0), 0u) << r.error_text();
  }
}

const char* kMissing = "The update signature does not specify the version it was signed for";
const char* kOther = "The update was signed for version ";

// `first_piece_decides` signs "1.3.4" then "1.3.5" and announces 1.3.5; it is refused, so only the
// first version piece counts. Build metadata after `+` is ignored, and non-semver text must match
// byte for byte. The lambda names each instance by SignCase::name.
INSTANTIATE_TEST_SUITE_P(
    BothAlgorithms, SignedVersion,
    ::testing::Values(
        SignCase{"prehashed", false, "version:1.3.4", "1.3.4", ""},
        SignCase{"legacy", true, "version:1.3.4", "1.3.4", ""},
        SignCase{"prehashed_with_v", false, "version:v1.3.4", "1.3.4", ""},
        SignCase{"legacy_among_pieces", true, "timestamp:1\tversion:1.3.4\tfile:x", "1.3.4", ""},
        SignCase{"build_metadata_ignored", false, "version:1.3.4+b2", "1.3.4+b1", ""},
        SignCase{"first_piece_decides", false, "version:1.3.4\tversion:1.3.5", "1.3.5", kOther},
        SignCase{"other_version", false, "version:1.3.3", "1.3.4", kOther},
        SignCase{"other_version_legacy", true, "version:1.3.3", "1.3.4", kOther},
        SignCase{"not_semver_compared_as_bytes", false, "version:nightly", "nightly", ""},
        SignCase{"not_semver_differs", false, "version:nightly", "1.3.4", kOther},
        SignCase{"no_version", false, "", "1.3.4", kMissing},
        SignCase{"no_version_legacy", true, "built by ci", "1.3.4", kMissing}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Minisign, AForgedTrustedCommentIsRefused) {
  // Whoever controls the feed could otherwise relabel an old release.
  std::string sig = key.sign(payload, "version:1.3.2");
  std::string forged = with_line(sig, 2, "trusted comment: version:1.3.4");
  auto r = verify_release(key.pubkey_b64(), base64(forged), bytes(data), "1.3.4", true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error_text(), "The trusted comment of the update signature is not authentic");
  // The Debian tool refuses the same file.
  write_file(payload.string() + ".minisig", forged);
  EXPECT_NE(sh("minisign -Vm " + quote(payload) + " -p " + quote(key.pub) + " >/dev/null 2>&1"), 0);
}

// A signature from the other key is refused on its key id alone, before any signature arithmetic.
TEST_F(Minisign, ASignatureOfAnotherKeyIsRefusedByItsKeyId) {
  KeyPair other(dir.path(), "other");
  std::string sig = other.sign(payload, "version:1.3.4");
  auto r = verify_release(key.pubkey_b64(), base64(sig), bytes(data), "1.3.4", true);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error_text().find("signed with another key"), std::string::npos) << r.error_text();
}

TEST_F(Minisign, AKeyIdChangedToMatchIsRefusedByTheSignature) {
  KeyPair other(dir.path(), "other");
  std::string sig = other.sign(payload, "version:1.3.4");
  // Graft the trusted key's id into the other key's signature line.
  auto key_line = decode_base64_strict(line_of(read_file(key.pub), 1));
  auto sig_line = decode_base64_strict(line_of(sig, 1));
  ASSERT_TRUE(key_line && sig_line);
  std::string grafted = *sig_line;
  // In the decoded line, bytes 0–1 are the algorithm label and bytes 2–9 the 8-byte key id; the
  // key line uses the same layout. Copying the trusted id passes the id check, so the refusal must
  // come from the signature itself.
  grafted.replace(2, 8, key_line->substr(2, 8));
  auto r = verify_release(key.pubkey_b64(), base64(with_line(sig, 1, base64(grafted))), bytes(data),
                          "1.3.4", true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error_text(), "The update signature does not match the downloaded file");
}

TEST_F(Minisign, AFlippedPayloadByteIsRefusedInBothAlgorithms) {
  for (bool legacy : {false, true}) {
    std::string sig = key.sign(payload, "version:1.3.4", legacy);
    // The payload is 100007 bytes, so this flips positions 0, 50003 and 100006.
    for (std::size_t at : {std::size_t{0}, data.size() / 2, data.size() - 1}) {
      std::string changed = data;
      changed[at] ^= 0x01;
      auto r = verify_release(key.pubkey_b64(), base64(sig), bytes(changed), "1.3.4", true);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error_text(), "The update signature does not match the downloaded file");
    }
  }
}

// The check fed a piece at a time gives what the check of the whole bytes
// gives: for both algorithms, pieces of any size, a changed byte in any
// piece, bytes missing or added at the end, another key and a forged comment.
TEST_F(Minisign, TheStreamedCheckAgreesWithTheWholeCheck) {
  KeyPair other{dir.path(), "other"};
  struct Case {
    const char* name;
    std::string bytes;
    bool other_key;
    bool forge_comment;
  };
  std::string flipped_middle = data;
  flipped_middle[data.size() / 2] ^= 0x40;
  std::string flipped_last = data;
  flipped_last.back() ^= 0x01;
  // Each case differs from a good check in exactly one way. The loop below runs every case under
  // both algorithms.
  const std::vector<Case> cases = {
      {"the signed bytes", data, false, false},
      {"a byte changed in the middle", flipped_middle, false, false},
      {"the last byte changed", flipped_last, false, false},
      {"one byte short", data.substr(0, data.size() - 1), false, false},
      {"one byte more", data + "x", false, false},
      {"no bytes", "", false, false},
      {"signed with another key", data, true, false},
      {"a forged trusted comment", data, false, true},
  };
  for (bool legacy : {false, true}) {
    std::string sig = key.sign(payload, "version:1.3.4", legacy);
    std::string other_sig = other.sign(payload, "version:1.3.4", legacy);
    for (const auto& c : cases) {
      std::string used = c.other_key ? other_sig : sig;
      if (c.forge_comment) used = with_line(used, 2, "trusted comment: version:9.9.9");
      auto whole = verify_release(key.pubkey_b64(), base64(used), bytes(c.bytes), "1.3.4", true);
      // 1 and 7 split the payload into many pieces, and 100007 bytes in sevens end with a 5-byte
      // piece. 1<<20 exceeds the payload, so it arrives in a single update.
      for (std::size_t piece :
           {std::size_t{1}, std::size_t{7}, std::size_t{65536}, std::size_t{1} << 20}) {
        SCOPED_TRACE(std::string(c.name) + (legacy ? ", legacy" : ", prehashed") + ", pieces of " +
                     std::to_string(piece));
        auto check = start_release_check(key.pubkey_b64(), base64(used));
        // If starting fails, for example on the key id, that error stands in for the streamed
        // result. The "no bytes" case calls finish with no update at all.
        Result<void> streamed = check ? Result<void>{} : Result<void>{check.error()};
        if (check) {
          const auto all = bytes(c.bytes);
          for (std::size_t at = 0; at < all.size(); at += piece) {
            // `min` shortens the last piece to the bytes left, so the span never runs past the
            // end.
            check->signature.update(all.subspan(at, std::min(piece, all.size() - at)));
          }
          streamed = finish_release_check(*check, "1.3.4", true);
        }
        EXPECT_EQ(streamed.ok(), whole.ok());
        // When both fail, they must fail with the same text, not just both fail.
        if (!whole.ok() && !streamed.ok()) {
          EXPECT_EQ(streamed.error_text(), whole.error_text());
        }
      }
      // Only the exact signed bytes, signed by the trusted key with an untouched comment, may
      // pass.
      EXPECT_EQ(whole.ok(), std::string(c.name) == "the signed bytes");
    }
  }
}

TEST_F(Minisign, TheAlgorithmLabelIsBoundToTheSignature) {
  // A prehashed signature relabelled as legacy (and back) verifies over the
  // wrong message.
  for (bool legacy : {false, true}) {
    std::string sig = key.sign(payload, "version:1.3.4", legacy);
    auto raw = decode_base64_strict(line_of(sig, 1));
    ASSERT_TRUE(raw);
    std::string relabelled = *raw;
    // Byte 1 is the second character of the algorithm label. Writing 'D' into a legacy signature
    // and 'd' into a prehashed one swaps the label while leaving the signature bytes unchanged.
    relabelled[1] = legacy ? 'D' : 'd';
    auto r = verify_release(key.pubkey_b64(), base64(with_line(sig, 1, base64(relabelled))),
                            bytes(data), "1.3.4", true);
    EXPECT_FALSE(r.ok());
  }
}

TEST_F(Minisign, SignedVersionIsNotAskedWhenNotRequired) {
  // An empty `-t` gives the tool's default comment, which names no version. With `false` as the
  // last argument, verification succeeds anyway.
  std::string sig = key.sign(payload, "");
  EXPECT_TRUE(verify_release(key.pubkey_b64(), base64(sig), bytes(data), "1.3.4", false).ok());
}

TEST_F(Minisign, Base64IsStrictAtEveryLayer) {
  std::string sig = key.sign(payload, "version:1.3.4");
  const std::string good_sig = base64(sig);
  const std::string good_key = key.pubkey_b64();
  ASSERT_TRUE(verify_release(good_key, good_sig, bytes(data), "1.3.4", true).ok());
  struct Bad {
    std::string pubkey, signature;
  };
  std::string sig_line = line_of(sig, 1);
  std::string global_line = line_of(sig, 3);
  std::string key_line = line_of(read_file(key.pub), 1);
  // Each entry breaks base64 at one layer only: the outer encoding of either file, or the inner
  // key, signature or global line. Any of them alone must make verification fail.
  const std::vector<Bad> cases = {
      {good_key + "\n", good_sig},                            // outer, key: trailing line break
      {good_key, " " + good_sig},                             // outer, signature: white space
      {good_key, good_sig.substr(0, good_sig.size() - 1)},    // outer: cut padding
      {good_key, base64(with_line(sig, 1, sig_line + "="))},  // inner: extra padding
      {good_key, base64(with_line(sig, 1, sig_line.substr(0, 99)))},         // inner: cut
      {good_key, base64(with_line(sig, 3, global_line + " "))},              // global line: space
      {base64(with_line(read_file(key.pub), 1, key_line + "A")), good_sig},  // key line
      {good_key, base64(with_line(sig, 1, "-" + sig_line.substr(1)))},       // URL-safe alphabet
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(verify_release(c.pubkey, c.signature, bytes(data), "1.3.4", true).ok());
  }
}

TEST(Base64Strict, RefusesLeftoverBitsAndAcceptsCanonicalText) {
  EXPECT_EQ(*decode_base64_strict("YWI="), "ab");
  // The padded form is valid base64, but its last character carries nonzero bits that the decoded
  // bytes do not use.
  EXPECT_FALSE(decode_base64_strict("YWJ="));  // bits left over in the last group
  EXPECT_FALSE(decode_base64_strict("YWI"));
  EXPECT_FALSE(decode_base64_strict("YW I="));
}

TEST(MinisignFiles, WrongShapesAreRefused) {
  // Refused shapes: an empty key, a key file with only the comment line, a key line too short for
  // a key, a signature line too short, and 9000 bytes with no line breaks.
  EXPECT_FALSE(read_public_key(""));
  EXPECT_FALSE(read_public_key("untrusted comment: x\n"));
  EXPECT_FALSE(read_public_key("comment: x\nRWQ=\n"));
  EXPECT_FALSE(read_signature("untrusted comment: x\nAAAA\n"));
  EXPECT_FALSE(read_signature(std::string(9000, 'a')));
}

TEST(KeyIdText, MatchesTheToolsForm) {
  // The bytes are printed in reverse order as uppercase hex, the way the tool prints the id as a
  // little-endian 64-bit number.
  std::array<std::uint8_t, 8> id{0xE5, 0x83, 0x20, 0xD4, 0x30, 0x18, 0x4F, 0xB4};
  EXPECT_EQ(key_id_text(id), "B44F1830D42083E5");
}

}  // namespace
}  // namespace zelvik::update

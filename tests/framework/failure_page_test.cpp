// The pages shown in place of one that failed to load and of one whose web
// process ended too often: their policy admits their own style sheet and
// nothing else, and they carry nothing that could load.
#include "framework/failure_page.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <string>

namespace {

std::string sha256_base64(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // The buffer holds 4 × ceil(32 / 3) + 1 = 45 bytes: 44 base64 characters for the 32-byte digest,
  // plus the NUL that EVP_EncodeBlock writes after them.
  unsigned char out[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  // EVP_EncodeBlock returns the encoded length without the NUL, so n is 44 and the returned string
  // carries no terminator.
  const int n = EVP_EncodeBlock(out, digest, SHA256_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

// All three pages share one policy and one inline style sheet, so each test below loops over all
// of them.
const std::string_view kPages[] = {fw::kLoadFailedPage, fw::kStoppedForMemoryPage,
                                   fw::kStoppedPage};

TEST(LoadFailedPage, ThePolicyPinsTheStyleSheetAndAllowsNothingElse) {
  // Built exactly as it must appear in the page's meta content attribute; any edit to the style
  // text changes the base64 hash, and the page must then carry the new one.
  const std::string policy = "content=\"default-src 'none'; style-src 'sha256-" +
                             sha256_base64(fw::kLoadFailedStyle) + "'\"";
  for (std::string_view p : kPages) {
    const std::string page(p);
    EXPECT_NE(page.find(policy), std::string::npos) << "the style sheet changed: update its hash";
    // The style sheet must be inlined byte for byte, since the hash in the policy covers exactly
    // this text.
    EXPECT_NE(page.find("<style>" + std::string(fw::kLoadFailedStyle) + "</style>"),
              std::string::npos);
  }
}

TEST(LoadFailedPage, HasAHeadingTheSentenceAndAReloadLinkToItsOwnAddress) {
  const std::string page(fw::kLoadFailedPage);
  // The page text is matched literally; an empty href makes the link reload the page's own
  // address.
  for (const char* part :
       {"<h1>Không tải được trang</h1>",
        "<p>Hãy kiểm tra kết nối mạng rồi tải lại trang (Ctrl+R).</p>", "<a href=\"\">Tải lại</a>",
        "<meta name=\"color-scheme\" content=\"light dark\">", "color-scheme:light dark"}) {
    EXPECT_NE(page.find(part), std::string::npos) << part;
  }
}

TEST(LoadFailedPage, TheStoppedPagesSayWhyAndOfferAReload) {
  struct Case {
    std::string_view page;
    const char* heading;
    const char* why;
  } cases[] = {
      {fw::kStoppedForMemoryPage, "<h1>Trang dùng quá nhiều bộ nhớ</h1>",
       "vì dùng quá nhiều bộ nhớ"},
      {fw::kStoppedPage, "<h1>Trang đã dừng đột ngột</h1>", "đã dừng đột ngột nhiều lần"},
  };
  for (const auto& c : cases) {
    const std::string page(c.page);
    // Each stopped page must give its own heading and reason, plus the same reload hint, reload
    // link and Vietnamese language tag.
    for (const char* part : {c.heading, c.why, "tải lại trang (Ctrl+R)", "<a href=\"\">Tải lại</a>",
                             "<html lang=\"vi\">"}) {
      EXPECT_NE(page.find(part), std::string::npos) << part;
    }
  }
}

TEST(LoadFailedPage, LoadsNothing) {
  for (std::string_view p : kPages) {
    const std::string page(p);
    // Any of these substrings fails the test, whatever context it sits in; " on" catches inline
    // event-handler attributes such as onclick written after a space.
    for (const char* part : {"<script", "src=", "http:", "https:", "url(", "@import", "<form",
                             "<img", "<link", "<iframe", " on"}) {
      EXPECT_EQ(page.find(part), std::string::npos) << part;
    }
  }
}

}  // namespace

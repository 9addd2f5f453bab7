// The feed request, the manifest and the download against a loopback HTTPS
// feed that presents the test CA's certificate.
#include "update/feed_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support.h"
#include "update/minisign.h"

namespace zelvik::update {
namespace {

using namespace testing;
using nlohmann::json;

// Each test gets a temp dir, a loopback feed server, a signing key and a 4096-byte archive. The
// archive is signed with the trusted comment "version:1.3.4", and config targets the feed as
// version 1.3.3 on linux/x86_64/tar.
class Feed : public ::testing::Test {
 protected:
  TempDir dir;
  FeedServer server{dir.path()};
  KeyPair key{dir.path(), "release"};
  fs::path archive = dir / "zelvik-1.3.4.tar.zst";
  std::string data = std::string(4096, 'r');
  std::string signature;
  UpdaterConfig config;

  void SetUp() override {
    write_file(archive, data);
    // The signature covers the archive's bytes, so any served file whose bytes differ fails
    // verification.
    signature = base64(key.sign(archive, "version:1.3.4"));
    // Mixes plain {{...}} placeholders with a percent-encoded one, so both forms must be replaced
    // in the request path.
    config.endpoint = server.base() +
                      "/{{target}}/{{arch}}/latest.json?from={{current_version}}&kind="
                      "%7B%7Bbundle_type%7D%7D";
    config.pubkey = key.pubkey_b64();
    config.current_version = "1.3.3";
    config.platform = Platform{"linux", "x86_64", "tar"};
    // Trusts the test CA that the feed server's certificate is signed with.
    config.extra_ca_pem = e2e_ca_pem();
    config.check_timeout = std::chrono::seconds(10);
    config.download_timeout = std::chrono::seconds(10);
  }

  json entry(const std::string& url) const { return {{"url", url}, {"signature", signature}}; }
  json manifest(const std::string& version, const json& platforms) const {
    return {{"version", version},
            {"notes", "n"},
            {"pub_date", "2026-01-01T00:00:00Z"},
            {"platforms", platforms}};
  }
  // Routes the feed path and the download path. A string body is sent as is and anything else as
  // its JSON dump, so json("") gives an empty body.
  void serve_feed(const json& body, int status = 200) {
    json routes = {
        {"/linux/x86_64/latest.json",
         {{"status", status}, {"body", body.is_string() ? body.get<std::string>() : body.dump()}}},
        {"/dl/zelvik.tar.zst", {{"status", 200}, {"file", archive.string()}}}};
    server.set_routes(routes);
  }
  std::string dl() const { return server.base() + "/dl/zelvik.tar.zst"; }
};

TEST_F(Feed, RequestCarriesThePlaceholdersAcceptAndUserAgent) {
  serve_feed(json(""), 204);
  auto r = check_feed(config);
  ASSERT_TRUE(r.ok()) << r.error_text();
  // A 204 resolves ok with an empty optional rather than an error.
  EXPECT_FALSE(r->has_value()) << "204 means no update";
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // Placeholders are filled from config: target, arch, current version and bundle type.
  EXPECT_EQ(reqs[0]["path"], "/linux/x86_64/latest.json?from=1.3.3&kind=tar");
  EXPECT_EQ(reqs[0]["accept"], "application/json");
  EXPECT_EQ(reqs[0]["user_agent"], "zelvik-updater/1.3.3");
}

TEST_F(Feed, AnOtherFailureStatusFailsTheCheck) {
  // 500, 404 and 302 all give the same fixed status error.
  for (int status : {500, 404, 302}) {
    serve_feed(json("oops"), status);
    auto r = check_feed(config);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error_text(), kFeedStatusError);
  }
  // The status is judged when the head is complete: neither a body that never
  // comes nor a declared length past the cap comes first.
  for (std::uint64_t declared : {std::uint64_t{100}, std::uint64_t{700} << 20}) {
    // A 401 declaring 100 bytes that never arrive, then one declaring 700 MiB, past the cap;
    // either way the status decides before the body would.
    server.set_routes(json{
        {"/linux/x86_64/latest.json", {{"status", 401}, {"body", ""}, {"declared", declared}}}});
    auto r = check_feed(config);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error_text(), kFeedStatusError) << declared;
  }
}

TEST_F(Feed, TheFullPlatformKeyWinsAndTheDownloadIsVerified) {
  // Both keys are present; the returned URL shows the longer key with the bundle type is chosen.
  serve_feed(manifest("1.3.4", {{"linux-x86_64", entry(server.base() + "/wrong")},
                                {"linux-x86_64-tar", entry(dl())}}));
  auto r = check_feed(config);
  ASSERT_TRUE(r.ok()) << r.error_text();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->version, "1.3.4");
  EXPECT_EQ((*r)->url, dl());
  // Fetches the URL and verifies it against the manifest's signature before returning the file.
  auto file = download_release(config, **r);
  ASSERT_TRUE(file.ok()) << file.error_text();
  EXPECT_EQ(contents(**file), data);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The second request is the download, which asks for octet-stream with the same user agent.
  EXPECT_EQ(reqs[1]["accept"], "application/octet-stream");
  EXPECT_EQ(reqs[1]["user_agent"], "zelvik-updater/1.3.3");
}

TEST_F(Feed, OnlyTheFallbackKeyIsUsed) {
  // Only the fallback key matches; the windows entry is ignored.
  serve_feed(manifest("1.3.4", {{"linux-x86_64", entry(dl())}, {"windows-x86_64", entry("x")}}));
  auto r = check_feed(config);
  ASSERT_TRUE(r.ok() && r->has_value()) << (r.ok() ? "" : r.error_text());
  EXPECT_EQ((*r)->url, dl());
}

TEST_F(Feed, NoKnownPlatformKeyNamesTheKeysTried) {
  // The error lists the keys tried, full key first, then fallback.
  serve_feed(manifest("1.3.4", {{"windows-x86_64-nsis", entry(dl())}}));
  auto r = check_feed(config);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error_text(),
            "None of the fallback platforms `[\"linux-x86_64-tar\", \"linux-x86_64\"]` were found "
            "in the response `platforms` object");
}

TEST_F(Feed, AnEqualOrOlderVersionIsNoUpdate) {
  // Build metadata is ignored, so "1.3.3+1" equals 1.3.3; a pre-release of 1.3.3 counts as older.
  for (const char* v : {"1.3.3", "1.3.3+1", "1.3.3+build.7", "1.3.2", "1.3.3-rc.1", "0.9.0"}) {
    serve_feed(manifest(v, {{"linux-x86_64-tar", entry(dl())}}));
    auto r = check_feed(config);
    ASSERT_TRUE(r.ok()) << r.error_text();
    EXPECT_FALSE(r->has_value()) << v;
  }
}

TEST_F(Feed, ABadManifestFailsWithTheReadersText) {
  // Truncated JSON fails with the JSON reader's parse error text.
  serve_feed(json("{\"version\": "));
  auto r = check_feed(config);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error_text().find("parse error"), std::string::npos) << r.error_text();
  // Valid JSON with only a version fails because there is neither a top-level url nor platforms.
  serve_feed(json{{"version", "1.3.4"}});
  r = check_feed(config);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error_text(), "the release manifest has no `url` ");
}

TEST_F(Feed, AnHttpDownloadIsRefusedWithoutARequest) {
  // The manifest itself is accepted; the http URL is refused only when downloading.
  serve_feed(manifest(
      "1.3.4", {{"linux-x86_64-tar", entry("http://127.0.0.1:" + std::to_string(server.port()) +
                                           "/dl/zelvik.tar.zst")}}));
  auto r = check_feed(config);
  ASSERT_TRUE(r.ok() && r->has_value());
  auto bytes = download_release(config, **r);
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.error_text(), kHttpsOnly);
  // One request means only the feed was asked; the http address was never contacted.
  EXPECT_EQ(server.requests().size(), 1u) << "only the feed was asked";
}

// The scheme is compared without regard to case, and anything other than exactly https is refused:
// a suffix, a leading space or a missing colon included.
TEST_F(Feed, TheParsedSchemeDecidesWhetherADownloadIsHttps) {
  const std::string rest = "://127.0.0.1:" + std::to_string(server.port()) + "/dl/zelvik.tar.zst";
  // serve_feed is called only to register the /dl route.
  serve_feed(json(""), 204);
  const struct {
    std::string url;
    bool fetched;
  } cases[] = {
      {"https" + rest, true},      {"HTTPS" + rest, true},   {"hTtPs" + rest, true},
      {"http" + rest, false},      {"HTTP" + rest, false},   {"ftp" + rest, false},
      {"https-not" + rest, false}, {" https" + rest, false}, {"https//127.0.0.1/x", false},
  };
  std::size_t asked = 0;
  for (const auto& c : cases) {
    Release rel{"1.3.4", c.url, signature};
    auto r = download_release(config, rel);
    if (c.fetched) {
      ++asked;
      EXPECT_TRUE(r.ok()) << c.url << ": " << r.error_text();
    } else {
      EXPECT_EQ(r.error_text(), kHttpsOnly) << c.url;
    }
    // The request count rises only for the cases that are fetched.
    EXPECT_EQ(server.requests().size(), asked) << c.url << ": only https addresses are asked";
  }
}

TEST_F(Feed, RedirectsStayOnHttps) {
  // /a redirects to the https download, while /b redirects to the same path over http.
  json routes = {
      {"/a", {{"status", 302}, {"location", dl()}}},
      {"/b",
       {{"status", 302},
        {"location", "http://127.0.0.1:" + std::to_string(server.port()) + "/dl/zelvik.tar.zst"}}},
      {"/dl/zelvik.tar.zst", {{"status", 200}, {"file", archive.string()}}}};
  server.set_routes(routes);
  Release rel{"1.3.4", server.base() + "/a", signature};
  auto ok = download_release(config, rel);
  ASSERT_TRUE(ok.ok()) << ok.error_text();
  rel.url = server.base() + "/b";
  auto refused = download_release(config, rel);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error_text(), kHttpsOnly);
  // Three requests: /a, its https target and /b; the http target of /b is never requested.
  EXPECT_EQ(server.requests().size(), 3u) << "the http address is never asked";
}

TEST_F(Feed, DownloadFailuresHaveTheirTexts) {
  // No route matches /missing, so the server answers 404.
  Release rel{"1.3.4", server.base() + "/missing", signature};
  auto r = download_release(config, rel);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error_text(), "Download request failed with status: 404");

  // An error head is the answer as soon as it is complete: a body that never
  // comes, or a declared size past the cap, does not come first.
  for (const auto& [status, declared] :
       {std::pair{404, std::uint64_t{100}}, std::pair{500, std::uint64_t{700} << 20}}) {
    server.set_routes(json{{"/head", {{"status", status}, {"body", ""}, {"declared", declared}}}});
    rel.url = server.base() + "/head";
    r = download_release(config, rel);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error_text(), "Download request failed with status: " + std::to_string(status));
  }

  // Larger than the cap: refused with its own text.
  write_file(dir / "big", std::string(3u << 20, 'b'));
  server.set_routes(json{{"/big", {{"status", 200}, {"file", (dir / "big").string()}}}});
  config.max_download = 2u << 20;
  rel.url = server.base() + "/big";
  r = download_release(config, rel);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error_text(), "Bản cập nhật lớn hơn giới hạn 2 MiB.");

  // A signature for another file.
  write_file(dir / "other", "other bytes");
  server.set_routes(json{{"/other", {{"status", 200}, {"file", (dir / "other").string()}}}});
  rel.url = server.base() + "/other";
  r = download_release(config, rel);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error_text(), "The update signature does not match the downloaded file");
}

// The download is checked while it arrives (prehashed signatures) or over
// the buffer it was read into (legacy ones); either way only the final
// answer's body counts: the body of the redirect before it never does.
TEST_F(Feed, TheDownloadIsCheckedInBothSignatureFormsOverTheFinalBodyOnly) {
  // 3 MiB of the pattern (i*131)%251, so the bytes vary and a single changed byte is detectable.
  std::string big(3u << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) % 251);
  const fs::path signed_file = dir / "signed";
  write_file(signed_file, big);
  KeyPair other{dir.path(), "other"};
  std::string altered_first = big, altered_last = big;
  // Flips the lowest bit of the first byte in one copy and of the last byte in the other.
  altered_first.front() ^= 1;
  altered_last.back() ^= 1;
  const std::string mismatch = "The update signature does not match the downloaded file";
  const struct {
    const char* name;
    bool legacy;
    const KeyPair* signer;
    std::string served;
    // An empty error_start marks a case expected to verify.
    std::string error_start;  // empty: verified
  } cases[] = {
      {"prehashed", false, &key, big, ""},
      {"legacy", true, &key, big, ""},
      {"prehashed, first byte changed", false, &key, altered_first, mismatch},
      {"prehashed, last byte changed", false, &key, altered_last, mismatch},
      {"legacy, last byte changed", true, &key, altered_last, mismatch},
      {"prehashed, one byte short", false, &key, big.substr(1), mismatch},
      {"prehashed, another key", false, &other, big, "The update was signed with another key"},
      {"legacy, another key", true, &other, big, "The update was signed with another key"},
  };
  for (const auto& c : cases) {
    // Each signature is over the unchanged file; the legacy flag picks the signature form.
    const std::string sig = base64(c.signer->sign(signed_file, "version:1.3.4", c.legacy));
    write_file(dir / "served", c.served);
    // The redirect carries its own body; were it digested, even the unchanged cases would fail.
    server.set_routes(json{
        {"/r", {{"status", 302}, {"location", server.base() + "/f"}, {"body", "redirect body"}}},
        {"/f", {{"status", 200}, {"file", (dir / "served").string()}}}});
    // An 8 MiB cap, so the 3 MiB file fits.
    config.max_download = 8u << 20;
    auto r = download_release(config, Release{"1.3.4", server.base() + "/r", sig});
    if (c.error_start.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error_text();
      EXPECT_TRUE(contents(**r) == c.served) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error_text().rfind(c.error_start, 0), 0u) << c.name << ": " << r.error_text();
    }
  }
}

// The download is kept in a sealed memory file, not in the heap: nothing can
// change the bytes once they were checked.
TEST_F(Feed, TheDownloadIsASealedMemoryFile) {
  Release rel{"1.3.4", dl(), signature};
  // Registers the download route; the 204 feed is not used here.
  serve_feed(json(""), 204);
  auto file = download_release(config, rel);
  ASSERT_TRUE(file.ok()) << file.error_text();
  const int fd = (*file)->fd();
  char link[256] = {0};
  // The /proc/self/fd link of a memfd names it "/memfd:" plus its name, here starting with
  // zelvik-update.
  ASSERT_GT(::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1), 0);
  EXPECT_EQ(std::string(link).rfind("/memfd:zelvik-update", 0), 0u) << link;
  const int seals = ::fcntl(fd, F_GET_SEALS);
  // Seals on writing, growing, shrinking and further sealing are all required to be set.
  EXPECT_EQ(seals & (F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL),
            F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL);
  // Reopening the fd through /proc for writing must either fail or refuse the write.
  const int writable = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDWR);
  EXPECT_TRUE(writable < 0 || ::pwrite(writable, "x", 1, 0) < 0) << "no byte can be changed";
  if (writable >= 0) ::close(writable);
  EXPECT_EQ(contents(**file), data);
}

#if ZELVIK_TEST_HOOKS
// The digest that follows the download is held far behind it: the check
// still waits for every byte, so the signature verifies, and a changed last
// byte is still refused.
TEST_F(Feed, ADigestBehindTheDownloadStillCoversEveryByte) {
  std::string big(3u << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) % 251);
  std::string altered_last = big;
  altered_last.back() ^= 1;
  const fs::path signed_file = dir / "signed";
  write_file(signed_file, big);
  const std::string sig = base64(key.sign(signed_file, "version:1.3.4"));
  config.max_download = 8u << 20;
  // Slows the digest so it lags well behind the download.
  set_digest_pause_for_tests(std::chrono::milliseconds(40));
  // The write path waits for the digest rather than queueing more than the
  // bound for it.
  std::uint64_t most_ahead = 0;
  // Runs after each piece and records the largest gap between the bytes written and the bytes
  // digested.
  set_download_piece_hook_for_tests([&](const ReleaseFile& file) {
    most_ahead = std::max(most_ahead, file.size() - digested_bytes_for_tests());
  });
  const struct {
    const char* name;
    std::string served;
    bool verified;
  } cases[] = {{"the signed file", big, true}, {"its last byte changed", altered_last, false}};
  for (const auto& c : cases) {
    write_file(dir / "served", c.served);
    server.set_routes(json{{"/f", {{"status", 200}, {"file", (dir / "served").string()}}}});
    most_ahead = 0;
    auto r = download_release(config, Release{"1.3.4", server.base() + "/f", sig});
    // The gap never exceeds kDigestQueueBytes: the writer waits for the digest instead of getting
    // further ahead.
    EXPECT_LE(most_ahead, kDigestQueueBytes) << c.name;
    if (c.verified) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error_text();
      EXPECT_TRUE(contents(**r) == c.served) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error_text(), "The update signature does not match the downloaded file")
          << c.name;
    }
  }
  set_download_piece_hook_for_tests({});
  // Clears both hooks so later tests run at normal speed.
  set_digest_pause_for_tests(std::chrono::microseconds(0));
}

// A digest thread that cannot be made (the process is out of threads) is the
// download's error, before anything is fetched: nothing goes on undigested.
TEST_F(Feed, ADigestThatCannotStartFailsTheDownloadBeforeItBegins) {
  write_file(dir / "served", "release bytes");
  const std::string sig = base64(key.sign(dir / "served", "version:1.3.4"));
  server.set_routes(json{{"/f", {{"status", 200}, {"file", (dir / "served").string()}}}});
  // Makes starting the digest thread fail for this one download only.
  set_digest_thread_fails_for_tests(true);
  auto r = download_release(config, Release{"1.3.4", server.base() + "/f", sig});
  set_digest_thread_fails_for_tests(false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error_text().rfind("the update digest could not start: ", 0), 0u) << r.error_text();
  // No request reached the server, so the failure came before any fetch.
  EXPECT_TRUE(server.requests().empty()) << "nothing was fetched";
  // And the next download, with a thread, goes as ever.
  auto again = download_release(config, Release{"1.3.4", server.base() + "/f", sig});
  ASSERT_TRUE(again.ok()) << again.error_text();
}

// Writes that take less than they are given, or fail with EINTR and are
// tried again, as the kernel may do them.
struct OddWrite {
  const char* name;
  // Stands in for pwrite, with the same arguments and result.
  std::function<ssize_t(int, const char*, std::size_t, off_t)> write;
};

std::vector<OddWrite> odd_writes() {
  // The counter is shared, so copies of the lambda keep one count. Even calls fail with EINTR and
  // odd calls write, so every real write follows one interruption.
  auto interrupted = std::make_shared<int>(0);
  return {
      {"EINTR before each write",
       [interrupted](int fd, const char* b, std::size_t n, off_t at) -> ssize_t {
         if ((*interrupted)++ % 2 == 0) {
           errno = EINTR;
           return -1;
         }
         return ::pwrite(fd, b, n, at);
       }},
      {"a third at a time",
       [](int fd, const char* b, std::size_t n, off_t at) {
         // Writes a third of the request but at least one byte; for n = 10, it writes 3.
         return ::pwrite(fd, b, std::max<std::size_t>(1, n / 3), at);
       }},
      {"one byte short, then the rest",
       [](int fd, const char* b, std::size_t n, off_t at) {
         // Writes all but one byte, leaving one for the next call; for n = 10, it writes 9 and
         // then 1.
         return ::pwrite(fd, b, n > 1 ? n - 1 : n, at);
       }},
  };
}

// What append() hands on is what each write took: together exactly the
// file's bytes, whatever the writes did, and after a failed write only what
// was written before it.
TEST(ReleaseFileWrites, TheRunsHandedOnAreTheBytesTheFileTook) {
  std::string bytes(300000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) % 253);
  auto cases = odd_writes();
  // Captured by reference and reset to 100000 before each case.
  std::uint64_t budget = 0;
  cases.push_back(
      {"ENOSPC after 100 KB", [&budget](int fd, const char* b, std::size_t n, off_t at) -> ssize_t {
         // Fails at or past the budget and cuts each write to end at it, so the file holds exactly
         // 100000 bytes.
         if (static_cast<std::uint64_t>(at) >= budget) {
           errno = ENOSPC;
           return -1;
         }
         return ::pwrite(fd, b, std::min<std::uint64_t>(n, budget - at), at);
       }});
  for (const auto& c : cases) {
    budget = 100000;
    auto file = ReleaseFile::create();
    ASSERT_TRUE(file.ok());
    std::string runs;
    // Collects every run that append hands on, for comparison with what the file holds.
    const ReleaseFile::Written written = [&](std::string_view run) { runs.append(run); };
    set_release_write_for_tests(c.write);
    bool failed = false;
    // Pieces of uneven sizes, as a transfer hands them over.
    for (std::size_t at = 0, n = 1; at < bytes.size() && !failed; at += n, n = n * 3 + 1) {
      // The second argument is the total length expected, which append uses for reserving room.
      failed = !file->append(std::string_view(bytes).substr(at, n), bytes.size(), written).ok();
    }
    set_release_write_for_tests({});
    const bool fails = std::string_view(c.name).starts_with("ENOSPC");
    EXPECT_EQ(failed, fails) << c.name;
    // Sealing works after a failed append too, so the held bytes can be read.
    ASSERT_TRUE(file->seal().ok()) << c.name;
    const std::string held = contents(*file);
    // Under ENOSPC the file holds just the budget; otherwise it holds all 300000 bytes.
    EXPECT_EQ(held.size(), fails ? budget : bytes.size()) << c.name;
    EXPECT_TRUE(held == bytes.substr(0, held.size())) << c.name;
    EXPECT_TRUE(runs == held) << c.name << ": " << runs.size() << " bytes handed on, "
                              << held.size() << " in the file";
  }
}

// The digest is taken of what the writes took: a release written in odd
// writes verifies, holds what was served, and a changed byte is refused.
TEST_F(Feed, TheDigestIsTakenOfWhatEachWriteTook) {
  std::string big(3u << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) % 251);
  std::string altered = big;
  altered[big.size() / 2] ^= 1;
  const fs::path signed_file = dir / "signed";
  write_file(signed_file, big);
  const std::string sig = base64(key.sign(signed_file, "version:1.3.4"));
  config.max_download = 8u << 20;
  for (const auto& w : odd_writes()) {
    for (const bool changed : {false, true}) {
      write_file(dir / "served", changed ? altered : big);
      server.set_routes(json{{"/f", {{"status", 200}, {"file", (dir / "served").string()}}}});
      set_release_write_for_tests(w.write);
      auto r = download_release(config, Release{"1.3.4", server.base() + "/f", sig});
      set_release_write_for_tests({});
      if (!changed) {
        ASSERT_TRUE(r.ok()) << w.name << ": " << r.error_text();
        EXPECT_TRUE(contents(**r) == big) << w.name;
      } else {
        ASSERT_FALSE(r.ok()) << w.name;
        EXPECT_EQ(r.error_text(), "The update signature does not match the downloaded file")
            << w.name;
      }
    }
  }
}

// A head that declares far more than ever comes reserves no memory for it:
// the room taken keeps one step ahead of what arrived.
TEST_F(Feed, ADeclaredLengthReservesOnlyAsTheBodyArrives) {
  // 100 KiB is served while the head declares 64 MiB, so the body stops far short.
  write_file(dir / "part", std::string(100u << 10, 'p'));
  server.set_routes(json{{"/part",
                          {{"status", 200},
                           {"file", (dir / "part").string()},
                           {"declared", std::uint64_t{64} << 20}}}});
  config.max_download = 128u << 20;
  // A 1 second slow window ends the stalled transfer quickly.
  config.slow_window = std::chrono::seconds(1);
  std::uint64_t most_room = 0, most_bytes = 0;
  set_download_piece_hook_for_tests([&](const ReleaseFile& file) {
    struct stat st;
    ASSERT_EQ(::fstat(file.fd(), &st), 0);
    // st_blocks counts 512-byte units, so this is the room actually taken.
    most_room = std::max(most_room, static_cast<std::uint64_t>(st.st_blocks) * 512);
    most_bytes = std::max(most_bytes, file.size());
  });
  auto r = download_release(config, Release{"1.3.4", server.base() + "/part", signature});
  set_download_piece_hook_for_tests({});
  ASSERT_FALSE(r.ok()) << "the rest never comes";
  EXPECT_EQ(most_bytes, 100u << 10);
  EXPECT_GT(most_room, 0u);
  // Room may lead the bytes by at most one reserve step plus a page of slack.
  EXPECT_LE(most_room, most_bytes + ReleaseFile::kReserveStep + 4096)
      << "room for the declared 64 MiB was taken before the bytes came";
}
#endif

// Room is taken ahead of the bytes in steps as they arrive, never past the
// declared length, and the sealed file holds exactly what arrived.
TEST(ReleaseFileRoom, FollowsTheBytesInSteps) {
  auto file = ReleaseFile::create();
  ASSERT_TRUE(file.ok());
  // 20 MiB is declared and then arrives as twenty 1 MiB pieces.
  const std::uint64_t declared = 20u << 20;
  const std::string piece(1u << 20, 'b');
  auto room = [&] {
    struct stat st;
    EXPECT_EQ(::fstat(file->fd(), &st), 0);
    return static_cast<std::uint64_t>(st.st_blocks) * 512;
  };
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(file->append(piece, declared).ok());
    EXPECT_GE(room(), file->size());
    // Room never goes more than one step past the bytes nor beyond the declared length, with 4096
    // bytes of slack for block rounding.
    EXPECT_LE(room(), std::min(declared, file->size() + ReleaseFile::kReserveStep) + 4096) << i;
  }
  ASSERT_TRUE(file->seal().ok());
  struct stat st;
  ASSERT_EQ(::fstat(file->fd(), &st), 0);
  // All 20 MiB arrived, so the sealed size equals the declared length.
  EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), declared);
}

TEST_F(Feed, ADownloadBelowTheMinimumSpeedEndsWithItsText) {
  write_file(dir / "slow", std::string(64u << 10, 's'));
  // The route's rate keeps the transfer below the minimum speed, so the slow window ends it.
  server.set_routes(
      json{{"/slow", {{"status", 200}, {"file", (dir / "slow").string()}, {"rate", 300}}}});
  config.slow_window = std::chrono::seconds(2);
  auto r = download_release(config, Release{"1.3.4", server.base() + "/slow", signature});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error_text(),
            "Tải bản cập nhật quá chậm (dưới 1 KiB/giây trong 2 giây) nên đã dừng.");
}

// A key or signature that cannot be read still fails only after the
// download, with the text the whole check gives: a failed download is
// reported first, as it always was.
TEST_F(Feed, AnUnreadableSignatureFailsAfterTheDownloadWithItsOwnText) {
  // Valid base64 whose decoded text is not a readable signature.
  const std::string bad_sig = base64("untrusted comment: x\nnot a signature\n");
  // The expected text is taken from verify_release itself, so the download must fail with the same
  // text.
  const auto expected = verify_release(config.pubkey, bad_sig, {}, "1.3.4", true);
  ASSERT_FALSE(expected.ok());
  serve_feed(json(""), 204);
  auto r = download_release(config, Release{"1.3.4", dl(), bad_sig});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error_text(), expected.error_text());
  // A 404 is reported ahead of the signature problem.
  r = download_release(config, Release{"1.3.4", server.base() + "/missing", bad_sig});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error_text(), "Download request failed with status: 404");
  // A signature that is not base64 also fails only after the download, with verify_release's own
  // text.
  r = download_release(config, Release{"1.3.4", dl(), "not base64!"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error_text(),
            verify_release(config.pubkey, "not base64!", {}, "1.3.4", true).error_text());
}

TEST_F(Feed, AServerOutsideTheTrustedCasIsRefused) {
  serve_feed(json(""), 204);
  // Without the test CA the handshake fails and the check reports a send error.
  config.extra_ca_pem.clear();
  auto r = check_feed(config);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error_text().find("error sending request"), std::string::npos) << r.error_text();
}

TEST(FeedUrl, ReplacesEncodedFormsFirstThenPlainOnes) {
  Platform p{"linux", "aarch64", "tar"};
  // Percent-encoded placeholders are replaced first and plain ones after; each kind may appear
  // several times.
  EXPECT_EQ(feed_url("https://h/%7B%7Btarget%7D%7D/{{arch}}/{{bundle_type}}/"
                     "%7B%7Bcurrent_version%7D%7D/{{current_version}}/%7B%7Barch%7D%7D",
                     "1.3.3", p),
            "https://h/linux/aarch64/tar/1.3.3/1.3.3/aarch64");
  // Keys are tried in order: target-arch-bundle first, then target-arch.
  EXPECT_EQ(platform_keys(p), (std::vector<std::string>{"linux-aarch64-tar", "linux-aarch64"}));
}

TEST(Manifest, TopLevelUrlAndSignatureServeWithoutPlatforms) {
  // With no platforms object, the top-level url and signature are used.
  auto r = read_manifest(R"({"version":"1.3.4","url":"https://h/a","signature":"c2ln"})",
                         {"linux-x86_64-tar"});
  ASSERT_TRUE(r.ok()) << r.error_text();
  EXPECT_EQ(r->url, "https://h/a");
  EXPECT_EQ(r->signature, "c2ln");
}

TEST(Manifest, WrongShapesAreRefused) {
  const std::vector<std::string> keys = {"linux-x86_64-tar"};
  // Refused shapes: a non-object, null, a numeric version, a version with a "v" prefix, platforms
  // as an array, an entry without a signature, an entry that is a string, and a non-string url.
  for (const char* body :
       {"[]", "null", R"({"version":1})", R"({"version":"v1.3.4","url":"u","signature":"s"})",
        R"({"version":"1.3.4","platforms":[]})",
        R"({"version":"1.3.4","platforms":{"linux-x86_64-tar":{"url":"u"}}})",
        R"({"version":"1.3.4","platforms":{"linux-x86_64-tar":"u"}})",
        R"({"version":"1.3.4","platforms":{"linux-x86_64-tar":{"url":1,"signature":"s"}}})"}) {
    EXPECT_FALSE(read_manifest(body, keys).ok()) << body;
  }
  // A hundred unclosed brackets must fail too.
  std::string deep(100, '[');
  EXPECT_FALSE(read_manifest(deep, keys).ok());
}

}  // namespace
}  // namespace zelvik::update

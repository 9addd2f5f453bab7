// The command gate: window label plus origin against the grant table.
#include <gtest/gtest.h>

#include "config/permissions.h"

namespace {

TEST(Gate, OriginsWindowsAndCommands) {
  auto auth = zelvik::config::build_command_authority("app.test", "picker.test:8443");
  struct Case {
    const char* key;
    const char* window;
    bool local;
    const char* url;
    bool allowed;
  } cases[] = {
      {"profile_info", "main", false, "https://app.test/any/path?x=1", true},
      {"profile_info", "main", true, "zelvik://localhost/index.html", true},
      {"cancel_auth_code", "main", false, "https://picker.test:8443/drive_picker.html", true},
      {"cancel_auth_code", "main", false, "https://picker.test/drive_picker.html", false},
      {"profile_info", "main", false, "http://app.test/", false},
      {"profile_info", "main", false, "https://app.test.evil.example/", false},
      {"profile_info", "main", false, "https://evil.example/?https://app.test/", false},
      {"profile_info", "main", false, "https://user@app.test/", false},
      {"profile_info", "main", false, "https://app.test:444/", false},
      {"profile_info", "other", true, "zelvik://localhost/index.html", false},
      {"profile_info", "main2", false, "https://app.test/", false},
      {"PROFILE_INFO", "main", false, "https://app.test/", false},
      {"window.set_title", "main", false, "https://app.test/", false},
      {"window.is_maximized", "main", false, "https://app.test/", true},
      {"log.write", "main", true, "zelvik://localhost/", false},
      {"menu.new", "main", true, "zelvik://localhost/", true},
  };
  for (const auto& c : cases) {
    fw::CallOrigin origin{c.local, c.url};
    EXPECT_EQ(fw::is_call_allowed(auth, c.key, c.window, "", origin), c.allowed)
        << c.key << " " << c.window << " " << c.url;
  }
  EXPECT_EQ(fw::not_allowed_text("profile_info"), "Command profile_info not allowed by ACL");
}

TEST(Gate, UrlPatternsAndGlobs) {
  EXPECT_TRUE(fw::url_matches_pattern("https://Host.test/*", "https://host.test/a/b"));
  EXPECT_TRUE(fw::url_matches_pattern("https://host.test/*", "https://host.test"));
  EXPECT_TRUE(fw::url_matches_pattern("https://host.test/*", "https://host.test:443/"));
  EXPECT_FALSE(fw::url_matches_pattern("https://host.test/*", "not a url"));
  EXPECT_FALSE(fw::url_matches_pattern("https://host.test/*", "about:blank"));
  EXPECT_TRUE(fw::glob_match("main", "main"));
  EXPECT_TRUE(fw::glob_match("ma*", "main"));
  EXPECT_TRUE(fw::glob_match("m?in", "main"));
  EXPECT_FALSE(fw::glob_match("main", "mainx"));
  EXPECT_FALSE(fw::glob_match("main", ""));
}

TEST(Gate, LocalOriginIsExactlyTheShellsOwn) {
  struct Case {
    const char* url;
    bool local;
  } cases[] = {
      {"zelvik://localhost/index.html", true},
      {"zelvik://localhost/", true},
      {"zelvik://localhost", true},
      {"zelvik:<script>alert(1)</script>", false},
      {"zelvik:%3Cscript%3E", false},
      {"zelvik:///index.html", false},
      {"zelvik://evil.example/index.html", false},
      {"zelvik://localhost:80/index.html", false},
      {"zelvik://user@localhost/index.html", false},
      {"zelvik://LOCALHOST/index.html", false},
      {"zelvik://localhost.evil.example/", false},
      {"https://localhost/index.html", false},
      {"zelvikx://localhost/", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(fw::is_local_origin(c.url), c.local) << c.url;
}

TEST(Gate, AnyGrantAndTheWebProcessPrefixes) {
  auto auth = zelvik::config::build_command_authority("app.test", "picker.test:8443");
  const auto prefixes = fw::granted_address_prefixes(auth);
  EXPECT_EQ(prefixes, (std::vector<std::string>{"https://app.test/", "https://picker.test:8443/",
                                                "zelvik://localhost/"}));
  struct Case {
    const char* window;
    bool local;
    const char* url;
    bool granted;
  } cases[] = {
      {"main", false, "https://app.test/page", true},
      {"main", false, "https://picker.test:8443/drive_picker.html", true},
      {"main", true, "zelvik://localhost/index.html", true},
      {"main", false, "https://127.0.0.1:18449/", false},
      {"main", false, "about:blank", false},
      {"other", false, "https://app.test/page", false},
  };
  for (const auto& c : cases) {
    fw::CallOrigin origin{c.local, c.url};
    EXPECT_EQ(fw::has_any_grant(auth, c.window, "", origin), c.granted) << c.window << " " << c.url;
  }
}

}  // namespace

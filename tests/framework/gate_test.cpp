// The command gate: window label plus origin against the grant table.
#include <gtest/gtest.h>

#include "config/permissions.h"
#include "runtime/utf8.h"

namespace {

TEST(Gate, OriginsWindowsAndCommands) {
  // The second host carries its port, and only an origin with exactly that port is granted the
  // picker's commands.
  auto auth = zelvik::config::build_command_authority("app.test", "picker.test:8443");
  // The gate is given the calling document's origin, never an address: an
  // address, an opaque origin or anything that is not an origin matches no
  // grant, whatever it starts with.
  struct Case {
    // The command key, matched case-sensitively against the grant table.
    const char* key;
    // The window label, which must name a window the grant lists.
    const char* window;
    // Origin text as the engine serialises it; call_origin_of turns it into the gate's input.
    const char* origin;
    bool allowed;
  } cases[] = {
      {"profile_info", "main", "https://app.test", true},
      {"profile_info", "main", "https://APP.test", true},
      {"profile_info", "main", "https://app.test:443", true},
      {"profile_info", "main", "zelvik://localhost", true},
      {"cancel_auth_code", "main", "https://picker.test:8443", true},
      {"cancel_auth_code", "main", "https://picker.test", false},
      {"profile_info", "main", "http://app.test", false},
      // The scheme counts on its own, also where host and port match.
      {"profile_info", "main", "http://app.test:443", false},
      {"cancel_auth_code", "main", "http://picker.test:8443", false},
      {"profile_info", "main", "wss://app.test:443", false},
      {"profile_info", "main", "https://app.test.evil.example", false},
      {"profile_info", "main", "https://app.test:444", false},
      {"profile_info", "main", "https://user@app.test", false},
      {"profile_info", "main", "https://app.test/", false},
      {"profile_info", "main", "https://app.test/any/path?x=1", false},
      {"profile_info", "main", "https://app.test?x", false},
      {"profile_info", "main", "null", false},
      {"profile_info", "main", "", false},
      {"profile_info", "main", "about:blank", false},
      {"profile_info", "main", "zelvik://localhost/index.html", false},
      {"profile_info", "main", "zelvik://evil.example", false},
      {"profile_info", "other", "zelvik://localhost", false},
      {"profile_info", "main2", "https://app.test", false},
      {"PROFILE_INFO", "main", "https://app.test", false},
      {"window.set_title", "main", "https://app.test", false},
      {"window.is_maximized", "main", "https://app.test", true},
      {"log.write", "main", "zelvik://localhost", false},
      {"menu.new", "main", "zelvik://localhost", true},
  };
  for (const auto& c : cases) {
    // Host case and the default port 443 are ignored, but a path, a query, user info or a
    // different scheme is refused.
    EXPECT_EQ(fw::is_call_allowed(auth, c.key, c.window, "", fw::call_origin_of(c.origin)),
              c.allowed)
        << c.key << " " << c.window << " " << c.origin;
  }
  // The refusal text embeds the command name verbatim when the name is acceptable.
  EXPECT_EQ(fw::not_allowed_text("profile_info"), "Command profile_info not allowed by ACL");
}

TEST(Gate, DenyEntriesWinOverGrants) {
  auto auth = zelvik::config::build_command_authority("app.test", "picker.test:8443");
  fw::CommandGrant deny;
  deny.windows = {"main"};
  // The deny entry covers window main and the remote pattern for every page of app.test.
  deny.origin.kind = fw::OriginContext::Kind::Remote;
  deny.origin.pattern = "https://app.test/*";
  auth.denies["profile_info"].push_back(deny);
  const fw::CallOrigin webapp{false, "https://app.test"};
  const fw::CallOrigin picker{false, "https://picker.test:8443"};
  EXPECT_FALSE(fw::is_call_allowed(auth, "profile_info", "main", "", webapp));
  // The picker origin is outside the deny pattern, so its profile_info grant still holds.
  EXPECT_TRUE(fw::is_call_allowed(auth, "profile_info", "main", "", picker));
  // Denies are per command: another command granted to the same origin is unaffected.
  EXPECT_TRUE(fw::is_call_allowed(auth, "log_from_webview", "main", "", webapp));
  // A denied command is no reason to count the page as granted; another
  // granted command still is.
  auto only = zelvik::config::build_command_authority("app.test", "picker.test:8443");
  for (auto& [key, entries] : only.grants) {
    // Copies every grant other than profile_info into the deny table, so profile_info is the only
    // grant left in force.
    if (key != "profile_info") only.denies[key] = entries;
  }
  EXPECT_TRUE(fw::has_any_grant(only, "main", "", webapp));
  only.denies["profile_info"].push_back(deny);
  // With profile_info denied as well, the web app's origin has no effective grant left.
  EXPECT_FALSE(fw::has_any_grant(only, "main", "", webapp));
  // The deny pattern names app.test only, so the picker keeps its undenied grants.
  EXPECT_TRUE(fw::has_any_grant(only, "main", "", picker));
}

TEST(Gate, MainFrameCallerMustBeTheCommittedDocumentsOrigin) {
  struct Case {
    const char* committed;
    bool is_main;
    const char* caller;
    bool match;
  } cases[] = {
      {"https://app.test", true, "https://app.test", true},
      {"https://app.test", true, "https://app.test:443", true},
      {"zelvik://localhost", true, "zelvik://localhost", true},
      {"https://app.test", true, "https://evil.test", false},
      {"https://evil.test", true, "https://app.test", false},
      {"https://app.test", true, "http://app.test", false},
      {"https://app.test", true, "http://app.test:443", false},
      {"http://app.test:443", true, "https://app.test", false},
      {"https://app.test", true, "https://app.test:8443", false},
      {"https://app.test", true, "null", false},
      {"null", true, "null", false},
      {"", true, "", false},
      {"", true, "https://app.test", false},
      {"https://app.test", true, "", false},
      // A child frame's call was judged by its own document's origin alone.
      {"https://evil.test", false, "https://app.test", true},
  };
  for (const auto& c : cases) {
    // For a main frame, the caller must equal the committed origin up to host case and default
    // port; "null" and empty origins never match, not even themselves.
    EXPECT_EQ(fw::main_frame_caller_matches(c.committed, c.is_main, c.caller), c.match)
        << c.committed << " " << c.is_main << " " << c.caller;
  }
}

// The bridge parses a caller's origin once per call (and the committed one
// once per document) and judges the parts: the same answers as the texts.
TEST(Gate, ParsedOriginsAreJudgedAsTheirTexts) {
  auto auth = zelvik::config::build_command_authority("app.test", "picker.test:8443");
  const char* origins[] = {"https://app.test",
                           "https://APP.test:443",
                           "https://picker.test:8443",
                           "https://picker.test",
                           "http://app.test",
                           "http://app.test:443",
                           "https://app.test.evil.example",
                           "https://user@app.test",
                           "https://app.test/",
                           "null",
                           "",
                           "zelvik://localhost",
                           "zelvik://localhost/index.html",
                           "zelvik://evil.example",
                           "about:blank"};
  const char* keys[] = {"profile_info", "cancel_auth_code", "window.is_maximized",
                        "menu.new",     "log.write",        "no_such_command"};
  for (int round = 0; round < 2; ++round) {  // the second round meets known patterns
    for (const char* origin : origins) {
      // Each origin is parsed once here, then every check below compares the parsed path with the
      // text path.
      const fw::ParsedCallOrigin parsed = fw::parse_call_origin(origin);
      EXPECT_EQ(parsed.call.local, fw::call_origin_of(origin).local) << origin;
      // The parsed parts must equal what parse_origin yields on its own, so both paths start from
      // the same data.
      EXPECT_EQ(parsed.parts, fw::parse_origin(origin)) << origin;
      for (const char* key : keys) {
        for (const char* window : {"main", "other"}) {
          EXPECT_EQ(fw::is_call_allowed(auth, key, window, "", parsed),
                    fw::is_call_allowed(auth, key, window, "", fw::call_origin_of(origin)))
              << key << " " << window << " " << origin;
        }
      }
      EXPECT_EQ(fw::has_any_grant(auth, "main", "", parsed),
                fw::has_any_grant(auth, "main", "", fw::call_origin_of(origin)))
          << origin;
      for (const char* committed : origins) {
        for (bool is_main : {true, false}) {
          // The overload taking parsed parts must agree with the text overload for every committed
          // origin, caller origin and frame kind.
          EXPECT_EQ(
              fw::main_frame_caller_matches(fw::parse_origin(committed), is_main, parsed.parts),
              fw::main_frame_caller_matches(committed, is_main, origin))
              << committed << " " << is_main << " " << origin;
        }
      }
    }
  }
  EXPECT_TRUE(fw::is_call_allowed(auth, "profile_info", "main", "",
                                  fw::parse_call_origin("https://app.test")));
  // A trailing slash makes the text an address, not an origin, so the parsed path refuses it too.
  EXPECT_FALSE(fw::is_call_allowed(auth, "profile_info", "main", "",
                                   fw::parse_call_origin("https://app.test/")));
  // Two origins that failed to parse never match each other.
  EXPECT_FALSE(fw::main_frame_caller_matches(std::nullopt, true, std::nullopt));
}

TEST(Gate, OriginPatternsAndGlobs) {
  struct Case {
    const char* pattern;
    const char* origin;
    bool match;
  } cases[] = {
      {"https://Host.test/*", "https://host.test", true},
      {"https://host.test/*", "https://host.test:443", true},
      {"https://host.test:8443/*", "https://host.test:8443", true},
      {"https://[::1]:8443/*", "https://[::1]:8443", true},
      {"https://host.test/*", "https://host.test:8443", false},
      {"https://host.test/*", "http://host.test", false},
      {"https://host.test/*", "http://host.test:443", false},
      {"https://host.test:8443/*", "http://host.test:8443", false},
      {"https://host.test/*", "not an origin", false},
      {"https://host.test/*", "null", false},
      {"https://host.test/*", "https://host.test/", false},
      {"https://host.test/*", "https://host.test/a", false},
      // Only a pattern that admits every page of an origin can be met by an
      // origin alone.
      {"https://host.test/app/*", "https://host.test", false},
      {"https://host.test/", "https://host.test", false},
      {"https://host.test", "https://host.test", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fw::origin_matches_pattern(c.pattern, c.origin), c.match)
        << c.pattern << " " << c.origin;
  }
  EXPECT_TRUE(fw::glob_match("main", "main"));
  // "*" matches any run of characters and "?" matches exactly one.
  EXPECT_TRUE(fw::glob_match("ma*", "main"));
  EXPECT_TRUE(fw::glob_match("m?in", "main"));
  // Globs match the whole string, so a longer name or an empty one fails.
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
  // Only the zelvik scheme with the exact lowercase host localhost, no port and no user info
  // counts as local; the path may be empty, "/" or a file.
  for (const auto& c : cases) EXPECT_EQ(fw::is_local_origin(c.url), c.local) << c.url;
}

TEST(Gate, AnyGrantAndTheWebProcessOrigins) {
  auto auth = zelvik::config::build_command_authority("app.test", "picker.test:8443");
  // Serialized as the engine writes a document's origin.
  EXPECT_EQ(fw::granted_origins(auth),
            (std::vector<std::string>{"https://app.test", "https://picker.test:8443",
                                      "zelvik://localhost"}));
  struct Case {
    const char* window;
    bool local;
    const char* origin;
    bool granted;
  } cases[] = {
      {"main", false, "https://app.test", true},
      {"main", false, "https://picker.test:8443", true},
      {"main", true, "zelvik://localhost", true},
      {"main", false, "https://127.0.0.1:18449", false},
      {"main", false, "https://app.test/page", false},
      {"main", false, "null", false},
      {"other", false, "https://app.test", false},
  };
  for (const auto& c : cases) {
    // The local flag is set directly here rather than through call_origin_of.
    fw::CallOrigin origin{c.local, c.origin};
    // Only an exact granted origin in the granted window passes; an address with a path, an
    // unlisted host or port, or "null" has no grant.
    EXPECT_EQ(fw::has_any_grant(auth, c.window, "", origin), c.granted)
        << c.window << " " << c.origin;
  }
}

}  // namespace

// Command names: short valid UTF-8 without NUL is judged; anything else is
// refused before it is copied, and its refusal shows a bounded, repaired
// part of it.
TEST(Gate, CommandNamesAreShortTextAndRefusalsAreBounded) {
  const std::string long_name(300, 'x');
  // A 64 MiB name checks that the refusal stays bounded however large the input is.
  const std::string huge(64u << 20, 'y');
  // A name of exactly kMaxCommandName bytes is still accepted; one byte more is refused.
  const std::string at_limit(fw::kMaxCommandName, 'z');
  const struct {
    std::string name;
    bool taken;
    std::string refusal;
  } cases[] = {
      {"profile_info", true, "Command profile_info not allowed by ACL"},
      {"window.set_title", true, "Command window.set_title not allowed by ACL"},
      {"tên_lệnh", true, "Command tên_lệnh not allowed by ACL"},
      {at_limit, true, "Command " + at_limit + " not allowed by ACL"},
      {at_limit + "z", false, "Command " + std::string(64, 'z') + "\u2026 not allowed by ACL"},
      {long_name, false, "Command " + std::string(64, 'x') + "\u2026 not allowed by ACL"},
      {huge, false, "Command " + std::string(64, 'y') + "\u2026 not allowed by ACL"},
      {std::string("profile_info\0", 13), false,
       "Command profile_info\uFFFD\u2026 not allowed by ACL"},
      {std::string("\0profile_info", 13), false,
       "Command \uFFFDprofile_info\u2026 not allowed by ACL"},
      {"\xed\xa0\x80profile_info", false,
       "Command \uFFFD\uFFFD\uFFFDprofile_info\u2026 not allowed by ACL"},
      {"profile\xffinfo", false, "Command profile\uFFFDinfo\u2026 not allowed by ACL"},
      // Four-byte characters are cut whole.
      {std::string(100, 'a') + std::string(200, '\xf0'), false,
       "Command " + std::string(64, 'a') + "\u2026 not allowed by ACL"},
  };
  for (const auto& c : cases) {
    // Failure messages show only the first 40 bytes, so the 64 MiB case does not flood the output.
    const std::string shown = c.name.substr(0, 40);
    EXPECT_EQ(fw::is_command_name(c.name), c.taken) << shown;
    const std::string text = fw::not_allowed_text(c.name);
    EXPECT_EQ(text, c.refusal) << shown;
    EXPECT_TRUE(zelvik::is_valid_utf8(text)) << shown;
    // Fixed text plus the name: an accepted name adds at most kMaxCommandName bytes, a refused one
    // at most 64 characters of up to 4 bytes each.
    EXPECT_LE(text.size(), c.taken ? fw::kMaxCommandName + 40 : 64 * 4 + 40) << shown;
  }
  // A cut never splits a character.
  std::string emoji;
  for (int i = 0; i < 100; ++i) emoji += "\U0001F600";
  // 64 emoji of 4 bytes each make 256 bytes, so the cut falls exactly on a character boundary.
  EXPECT_EQ(fw::not_allowed_text(emoji),
            "Command " + emoji.substr(0, 64 * 4) + "\u2026 not allowed by ACL");
}

#include "signin/form_url.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "test_support.h"

namespace zelvik::auth {
namespace {

TEST(FormPairs, ReadAsFormsAreRead) {
  struct Case {
    std::string query;
    FormPairs pairs;
  };
  const Case cases[] = {
      {"", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"a=1&&b=&c", {{"a", "1"}, {"b", ""}, {"c", ""}}},
      {"code=4%2F0Ab+x%20y&state=s%3D1", {{"code", "4/0Ab x y"}, {"state", "s=1"}}},
      {"x=a=b", {{"x", "a=b"}}},
      {"bad=%zz%4&pct=%e1%BA%A1", {{"bad", "%zz%4"}, {"pct", "\xe1\xba\xa1"}}},
      {"%73tate=1", {{"state", "1"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_form_pairs(c.query), c.pairs) << c.query;
}

TEST(FormPairs, WrittenAsFormsAndReadBackByPython) {
  FormPairs pairs = {{"client_id", "1234-abc.apps.example"},
                     {"code", "4/0Ab+x y&z=ẹ~*"},
                     {"redirect_uri", "http://127.0.0.1:47163/callback"},
                     {"empty", ""}};
  std::string body = encode_form(pairs);
  EXPECT_EQ(body,
            "client_id=1234-abc.apps.example&code=4%2F0Ab%2Bx+y%26z%3D%E1%BA%B9%7E*&redirect_uri="
            "http%3A%2F%2F127.0.0.1%3A47163%2Fcallback&empty=");
  EXPECT_EQ(parse_form_pairs(body), pairs);
  // An independent reader decodes the same pairs.
  std::string out = test::run(
      "/usr/bin/python3 -c 'import sys,json,urllib.parse; "
      "print(json.dumps(urllib.parse.parse_qsl(sys.argv[1], keep_blank_values=True)))' " +
      test::shell_quote(body));
  auto j = nlohmann::json::parse(out);
  ASSERT_EQ(j.size(), pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    EXPECT_EQ(j[i][0], pairs[i].first);
    EXPECT_EQ(j[i][1], pairs[i].second);
  }
}

TEST(RequestTarget, BrowserTargetsAlwaysFormAUrl) {
  struct Case {
    std::string target;
    bool parses;
    std::string path;
    std::string state;
  };
  const Case cases[] = {
      {"/callback?code=1&state=abc", true, "/callback", "abc"},
      {"/callback?state=a%20b+c", true, "/callback", "a b c"},
      {"/callback?state={x}|\"y\"", true, "/callback", "{x}|\"y\""},
      {"/callback?state=%zz", true, "/callback", "%zz"},
      {"/callback?state=\xc3\xa9", true, "/callback", "\xc3\xa9"},
      {"/favicon.ico", true, "/favicon.ico", ""},
      {"/callback#a#b", true, "/callback", ""},
      {"*", true, "*", ""},
      {"@other/callback?state=s", true, "/callback", "s"},
  };
  for (const auto& c : cases) {
    auto u = parse_request_target("http://127.0.0.1:47163", c.target);
    ASSERT_EQ(u.ok(), c.parses) << c.target;
    if (!u) {
      EXPECT_FALSE(u.error_text().empty());
      continue;
    }
    EXPECT_EQ(std::string(u->encoded_path()), c.path) << c.target;
    EXPECT_EQ(first_value(query_pairs(*u), "state").value_or(""), c.state) << c.target;
  }
}

TEST(Url, NormalFormIsWhatAWebUrlParserHolds) {
  // The forms a WHATWG parser gives (as browsers do): scheme and host lower
  // case, the host's escapes decoded, dot segments ("%2e" too) resolved, also
  // above the root; nothing else in the path is decoded.
  struct Case {
    std::string in, scheme, host, path;
  } cases[] = {
      {"HTTPS://LOCALHOST/drive_picker.html", "https", "localhost", "/drive_picker.html"},
      {"https://local%68ost/a/../drive_picker.html", "https", "localhost", "/drive_picker.html"},
      {"https://h/%2e%2e/drive_picker.html", "https", "h", "/drive_picker.html"},
      {"https://h/../../drive_picker%2Ehtml", "https", "h", "/drive_picker%2Ehtml"},
      {"https://h/.%2E/%2e./drive_picker.html", "https", "h", "/drive_picker.html"},
      {"https://h/./a/b/%2E/../../drive_picker.html", "https", "h", "/drive_picker.html"},
      {"http://127.0.0.1:47163/x/../callback?state=s", "http", "127.0.0.1", "/callback"},
      {"http://127.0.0.1/callback/..", "http", "127.0.0.1", "/"},
      {"http://127.0.0.1/callback/.", "http", "127.0.0.1", "/callback/"},
      {"http://127.0.0.1/a/..%2Fcallback", "http", "127.0.0.1", "/a/..%2Fcallback"},
      {"http://127.0.0.1//callback", "http", "127.0.0.1", "//callback"},
      {"http://127.0.0.1", "http", "127.0.0.1", ""},
  };
  for (const auto& c : cases) {
    auto u = parse_url(c.in);
    ASSERT_TRUE(u.ok()) << c.in;
    auto n = normalized_url(*u);
    EXPECT_EQ(n.scheme(), c.scheme) << c.in;
    EXPECT_EQ(n.host(), c.host) << c.in;
    EXPECT_EQ(std::string(n.encoded_path()), c.path) << c.in;
  }
}

TEST(Url, FirstPairCountsAndMissingQueryHasNoPairs) {
  auto u = parse_url("https://accounts.example/o/auth?state=one&state=two&x");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(first_value(query_pairs(*u), "state"), "one");
  EXPECT_EQ(pairs_named(query_pairs(*u), "state").size(), 2u);
  auto bare = parse_url("https://accounts.example/o/auth");
  ASSERT_TRUE(bare.ok());
  EXPECT_TRUE(query_pairs(*bare).empty());
  EXPECT_FALSE(parse_url("not a url").ok());
}

}  // namespace
}  // namespace zelvik::auth

/*
 * Checks two pieces of the sign-in token code. The first is the token-result reader, driven by a
 * table of bodies: each one either parses and re-serializes to a fixed six-field JSON answer, or
 * fails with an error whose opening text is given. The second is the form builders: the order of
 * pairs in exchange and refresh forms, and the client secret, which is appended last only when the
 * client identifier matches a table entry exactly. The built-in client table and the fixed
 * redirect URI are checked against the same lookup.
 */
#include <gtest/gtest.h>

#include "signin/sign_in.h"
#include "signin/token.h"

namespace zelvik::auth {
namespace {

TEST(TokenResultReader, RulesAsATable) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    // For failing cases this is matched as a prefix of the error text through rfind(..., 0) == 0.
    std::string answer_or_error;  // the written answer, or the start of the error
  };
  const std::string all_null =
      R"({"access_token":null,"id_token":null,"refresh_token":null,"expires_in":null,"error":null,"error_description":null})";
  // objects(depth) wraps 1 in depth objects; for example, objects(2) gives {"a":{"a":1}}.
  auto objects = [](int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += R"({"a":)";
    return s + "1" + std::string(depth, '}');
  };
  // The cases show these rules. Integers must fit in a signed 64-bit value. Fractions and
  // exponents are refused even when they are whole. A duplicate key at the top level fails even
  // for an ignored key, but duplicates inside an ignored nested object do not. The array form
  // needs exactly six items. Depth may reach 128 levels: the outer object plus 127 arrays passes.
  const Case cases[] = {
      {"full answer",
       R"({"access_token":"ya29.a","expires_in":3599,"refresh_token":"1//r","scope":"s","token_type":"Bearer","id_token":"eyJ"})",
       true,
       R"({"access_token":"ya29.a","id_token":"eyJ","refresh_token":"1//r","expires_in":3599,"error":null,"error_description":null})"},
      {"oauth error", R"({"error":"invalid_grant","error_description":"Bad Request"})", true,
       R"({"access_token":null,"id_token":null,"refresh_token":null,"expires_in":null,"error":"invalid_grant","error_description":"Bad Request"})"},
      {"empty object", "{}", true, all_null},
      {"nulls", R"({"access_token":null,"expires_in":null})", true, all_null},
      {"negative and extreme integers", R"({"expires_in":9223372036854775807})", true,
       R"({"access_token":null,"id_token":null,"refresh_token":null,"expires_in":9223372036854775807,"error":null,"error_description":null})"},
      {"negative integer", R"({"expires_in":-5})", true,
       R"({"access_token":null,"id_token":null,"refresh_token":null,"expires_in":-5,"error":null,"error_description":null})"},
      {"duplicate in an ignored nested object", R"({"extra":{"a":1,"a":2},"error":"e"})", true,
       R"({"access_token":null,"id_token":null,"refresh_token":null,"expires_in":null,"error":"e","error_description":null})"},
      {"array of six", R"(["a","i","r",60,null,null])", true,
       R"({"access_token":"a","id_token":"i","refresh_token":"r","expires_in":60,"error":null,"error_description":null})"},
      {"duplicate key", R"({"access_token":"a","access_token":"b"})", false,
       "duplicate field `access_token`"},
      {"duplicate ignored key", R"({"scope":"a","scope":"b"})", false, "duplicate field `scope`"},
      {"array of five", R"(["a","i","r",60,null])", false, "invalid length 5"},
      {"fraction", R"({"expires_in":3600.0})", false, "invalid type for `expires_in`"},
      {"exponent", R"({"expires_in":1e3})", false, "invalid type for `expires_in`"},
      {"string expiry", R"({"expires_in":"3600"})", false, "invalid type for `expires_in`"},
      {"out of range", R"({"expires_in":9223372036854775808})", false,
       "invalid type for `expires_in`"},
      {"number as token", R"({"id_token":5})", false, "invalid type for `id_token`"},
      {"wrong type in array", R"([1,null,null,null,null,null])", false,
       "invalid type for `access_token`"},
      {"top-level text", R"("x")", false, "invalid type"},
      {"nested 50,000 levels in an ignored key",
       R"({"access_token":"a","scope":)" + std::string(50'000, '[') + std::string(50'000, ']') +
           "}",
       false, "nesting deeper than 128 levels"},
      {"nested 50,000 levels as a token", R"({"access_token":)" + objects(50'000) + "}", false,
       "nesting deeper than 128 levels"},
      {"array form nested 100,000 levels", std::string(100'000, '[') + std::string(100'000, ']'),
       false, "nesting deeper than 128 levels"},
      {"nested to the limit in an ignored key",
       R"({"error":"e","x":)" + std::string(127, '[') + std::string(127, ']') + "}", true,
       R"({"access_token":null,"id_token":null,"refresh_token":null,"expires_in":null,"error":"e","error_description":null})"},
      {"empty body", "", false, "parse error"},
      {"html page", "<html><body>502 Bad Gateway</body></html>", false, "parse error"},
  };
  // ASSERT stops at the first case whose success differs, so the serialized or error check below
  // never runs on the wrong kind of Result.
  for (const auto& c : cases) {
    auto r = deserialize_token_result(c.body);
    ASSERT_EQ(r.ok(), c.ok) << c.name << ": " << (r.ok() ? "" : r.error_text());
    if (c.ok) {
      EXPECT_EQ(serialize_token_result(*r).dump(), c.answer_or_error) << c.name;
    } else {
      EXPECT_EQ(r.error_text().rfind(c.answer_or_error, 0), 0u) << c.name << ": " << r.error_text();
    }
  }
}

// The same identifier text as the request tests use, so both suites check the same table match.
constexpr std::string_view kResultId72 =
    "100000000001-7amkbv9txy7ysi5dl1zg2pf22ye714t0fmr25lbb8.apps.clients.test";

TEST(TokenForms, PairsInOrderWithTheSecretLastOnlyForKnownClients) {
  // "short-id" is listed, yet its refresh form below has no secret pair, as that assertion's
  // message says identifiers of other lengths never match.
  const OAuthClient table[] = {{kResultId72, "TEST-secret-0000000000000000000000"},
                               {"short-id", "TEST-never-matches-00000000000000"}};
  auto exchange = exchange_form("4/0Ab", "verifier~1", std::string(kResultId72), table);
  // Encoding turns '/' into %2F, '~' into %7E and ':' into %3A; the client_id passes as is.
  EXPECT_EQ(encode_form(exchange),
            "client_id=" + std::string(kResultId72) +
                "&code=4%2F0Ab&code_verifier=verifier%7E1&redirect_uri=http%3A%2F%2F127.0.0.1%"
                "3A47163%2Fcallback&grant_type=authorization_code&client_secret=TEST-secret-"
                "0000000000000000000000");
  // An identifier not in the table yields five pairs ending with grant_type, with no secret.
  auto unknown = exchange_form("c", "v", "someone-else", table);
  ASSERT_EQ(unknown.size(), 5u);
  EXPECT_EQ(unknown.back().first, "grant_type");

  auto refresh = refresh_form("1//r", std::string(kResultId72), table);
  EXPECT_EQ(encode_form(refresh), "client_id=" + std::string(kResultId72) +
                                      "&refresh_token=1%2F%2Fr&grant_type=refresh_token&client_"
                                      "secret=TEST-secret-0000000000000000000000");
  EXPECT_EQ(refresh_form("r", "short-id", table).size(), 3u)
      << "identifiers of other lengths never match";
  // Dropping the last character of a known identifier gives no match.
  EXPECT_FALSE(client_secret_in(table, std::string(kResultId72).substr(0, 71)).has_value());
  std::string upper(kResultId72);
  // Changing one letter's case gives no match: the lookup compares case-sensitively.
  upper[20] = 'A';
  EXPECT_FALSE(client_secret_in(table, upper).has_value()) << "case-sensitive";
  // The same redirect URI appears as the redirect_uri pair in every exchange form.
  EXPECT_EQ(sign_in_redirect_uri(), "http://127.0.0.1:47163/callback");
}

TEST(TokenForms, BuiltInTableComesFromTheBuildSetting) {
  auto clients = builtin_clients();
#ifdef ZELVIK_TEST_CLIENT_TABLE
  ASSERT_EQ(clients.size(), 10u);
  int lengths[3] = {0, 0, 0};
  for (const auto& c : clients) {
    ASSERT_GE(c.id.size(), 71u);
    ASSERT_LE(c.id.size(), 73u);
    ++lengths[c.id.size() - 71];
    EXPECT_EQ(c.secret.size(), 35u);
    EXPECT_EQ(client_secret_for(c.id), std::string(c.secret));
  }
  EXPECT_EQ(lengths[0], 1);
  EXPECT_EQ(lengths[1], 8);
  EXPECT_EQ(lengths[2], 1);
#else
  // Without the build setting, whatever table is built in must find each entry's own secret.
  for (const auto& c : clients) EXPECT_EQ(client_secret_for(c.id), std::string(c.secret));
#endif
  // An empty identifier never yields a secret.
  EXPECT_FALSE(client_secret_for("").has_value());
}

}  // namespace
}  // namespace zelvik::auth

// Argument readers: missing, null and wrongly typed values name command and key.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "framework/app.h"
#include "framework/call_args.h"

namespace {

fw::CommandCall call_with(const char* json_text) {
  fw::CommandCall c;
  c.name = "print_helper_request";
  c.args = fw::json::parse(json_text);
  return c;
}

TEST(Args, TextAndUnsigned) {
  struct Case {
    const char* args;
    bool text_ok;
    bool u64_ok;
  } cases[] = {
      {R"({"requestJson":"{}","timeoutMs":0})", true, true},
      {R"({"requestJson":"{}","timeoutMs":18446744073709551615})", true, true},
      {R"({"requestJson":null,"timeoutMs":2.5})", false, false},
      {R"({"requestJson":1,"timeoutMs":-1})", false, false},
      {R"({"requestJson":["x"],"timeoutMs":"5"})", false, false},
      {R"({})", false, false},
      {R"({"requestJson":"","timeoutMs":true,"extra":1})", true, false},
  };
  for (const auto& c : cases) {
    auto call = call_with(c.args);
    auto t = fw::arg_text(call, "requestJson");
    auto u = fw::arg_u64(call, "timeoutMs");
    EXPECT_EQ(t.ok(), c.text_ok) << c.args;
    EXPECT_EQ(u.ok(), c.u64_ok) << c.args;
    if (!t) {
      EXPECT_NE(t.error_text().find("requestJson"), std::string::npos);
      EXPECT_NE(t.error_text().find("print_helper_request"), std::string::npos);
    }
    if (!u) {
      EXPECT_NE(u.error_text().find("timeoutMs"), std::string::npos);
      EXPECT_NE(u.error_text().find("print_helper_request"), std::string::npos);
    }
  }
}

TEST(Args, ArgumentTextIsReadWithTheNestingLimit) {
  auto nest = [](std::size_t depth) {
    return "{\"requestJson\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  struct Case {
    const char* label;
    std::string text;
    const char* error;  // nullptr: read
  } cases[] = {
      {"plain object", R"({"requestJson":"{}","timeoutMs":0})", nullptr},
      {"argument 127 levels down", nest(127), nullptr},
      {"argument 128 levels down", nest(128), "nesting deeper than 128 levels"},
      {"argument 100,000 levels down", nest(100'000), "nesting deeper than 128 levels"},
      {"not JSON", "{\"requestJson\":", "syntax error"},
      {"no object", "[]", nullptr},
  };
  for (const auto& c : cases) {
    auto r = fw::read_call_args("print_helper_request", c.text);
    if (!c.error) {
      EXPECT_TRUE(r.ok()) << c.label << ": " << r.error_text();
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.label;
    EXPECT_EQ(r.error_text().rfind("invalid arguments for command print_helper_request: ", 0), 0u)
        << r.error_text();
    EXPECT_NE(r.error_text().find(c.error), std::string::npos) << c.label << ": " << r.error_text();
  }
  // An array where the object belongs is read, and then every argument is missing.
  fw::CommandCall call;
  call.name = "print_helper_request";
  call.args = *fw::read_call_args(call.name, "[]");
  EXPECT_FALSE(fw::arg_text(call, "requestJson").ok());
}

TEST(Args, TakingTextLeavesTheCallEmpty) {
  auto call = call_with(R"({"requestJson":"{\"a\":1}","timeoutMs":0})");
  auto t = fw::take_arg_text(call, "requestJson");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t, R"({"a":1})");
  EXPECT_EQ(call.args["requestJson"], "");
  EXPECT_FALSE(fw::take_arg_text(call, "timeoutMs").ok());
}

// What the call reader reads, or a text that says it refused.
fw::json read(std::string_view text) {
  auto r = fw::parse_call_args(text);
  return r ? *r : fw::json("refused: " + r.error_text());
}

// The call reader gives the same value as the generic JSON reader for every
// kind of value, and refuses what that reader fails on, in its words.
TEST(CallArgs, SameValueAsTheGenericReader) {
  const char* same[] = {
      R"({})",
      R"({"requestJson":"{\"action\":\"print\",\"data\":\"AA==\"}","timeoutMs":0})",
      R"({"a":[1,-2,3.5,1e3,true,false,null,"s",{"b":[]}],"c":{"d":{"e":"f"}}})",
      R"({"esc":"\u0041\u00e9\ud83d\ude00\n\t\"\\\/","plain":"Đã xong"})",
      R"({"big":18446744073709551615,"bigger":18446744073709551616,"neg":-9223372036854775808})",
      R"({"dup":1,"dup":2})",
      R"([1,"two",{"three":3}])",
      R"(  {"spaced" :  [ 1 , 2 ] }  )",
      "\"scalar\"",
      "42",
  };
  for (const char* text : same) {
    EXPECT_EQ(read(text), fw::json::parse(text)) << text;
  }
  // Long strings, escaped or not, first or later in the text: the first one
  // takes over the reader's buffer, the others are copied.
  const std::string long_text(5000, 'x');
  const std::string escaped = "{\\\"data\\\":\\\"" + std::string(3000, 'Q') + "\\u00e9\\\"}";
  const std::string long_cases[] = {
      R"({"t":")" + long_text + R"("})",
      R"({"requestJson":")" + escaped + R"(","timeoutMs":0})",
      R"({"n":1,"a":")" + escaped + R"(","b":")" + long_text + R"(","c":[")" + escaped + R"("]})",
      R"(["short",")" + long_text + R"(",")" + long_text + R"(",{"k":")" + escaped + R"("}])",
      R"({"":")" + long_text + R"("})",
      R"({"a":")" + long_text + R"(","a":"x"})",
      R"({"a":"x","a":")" + escaped + R"("})",
      R"({"a":")" + long_text + R"(","b":")" + escaped + R"(","a":")" + escaped + R"("})",
  };
  for (const auto& text : long_cases) {
    EXPECT_EQ(read(text), fw::json::parse(text)) << text.substr(0, 80);
  }
  auto long_args = fw::parse_call_args(R"({"t":")" + long_text + R"("})");
  ASSERT_TRUE(long_args.ok());
  EXPECT_GE((*long_args)["t"].get_ref<const std::string&>().capacity(),
            long_text.size() + fw::kLongStringPadding);
  const char* unreadable[] = {"",
                              "{",
                              "{} {}",
                              R"({"a":})",
                              R"({"a":[1,]})",
                              R"({"a":"\q"})",
                              "{\"a\":\"\xff\"}",
                              R"({"a":tru})",
                              "[1] 2",
                              "nul"};
  for (const char* text : unreadable) {
    auto r = fw::parse_call_args(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_FALSE(r.error_text().empty()) << text;
  }
}

TEST(CallArgs, NestingIsBounded) {
  // Arrays nested under one member; the object itself is the first level.
  auto nest = [](std::size_t depth) {
    return R"({"a":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  EXPECT_EQ(read(nest(127)), fw::json::parse(nest(127)));
  const fw::json too_deep = "refused: nesting deeper than 128 levels";
  for (std::size_t depth : {128u, 129u, 60'000u}) EXPECT_EQ(read(nest(depth)), too_deep) << depth;
  EXPECT_EQ(read(std::string(60'000, '[') + std::string(60'000, ']')), too_deep);
}

// A memory file holding `text`, sealed with `seals` (0: none).
int memory_file(const std::string& text, int seals) {
  int fd = memfd_create("args", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  if (seals) {
    EXPECT_EQ(fcntl(fd, F_ADD_SEALS, seals), 0);
  }
  return fd;
}

TEST(CallArgs, FromSealedMemoryFileOnly) {
  const int all = F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK;
  const std::string escaped = "{\\\"data\\\":\\\"" + std::string(5000, 'Q') + "\\\"}";
  const std::string text = R"({"requestJson":")" + escaped + R"(","timeoutMs":0})";
  struct Case {
    const char* label;
    std::string text;
    int seals;
    const char* error;  // nullptr: read
  } cases[] = {
      {"sealed", text, all, nullptr},
      {"sealed and closed to new seals", text, all | F_SEAL_SEAL, nullptr},
      {"empty and sealed", "", all, "syntax error"},
      {"not sealed", text, 0, "not a sealed memory file"},
      {"may still be written", text, F_SEAL_GROW | F_SEAL_SHRINK, "not a sealed memory file"},
      {"may still shrink", text, F_SEAL_WRITE | F_SEAL_GROW, "not a sealed memory file"},
      {"may still grow", text, F_SEAL_WRITE | F_SEAL_SHRINK, "not a sealed memory file"},
      {"not JSON", "{\"a\":", all, "syntax error"},
      {"too deep", "[" + std::string(200, '[') + std::string(201, ']'), all, "nesting deeper"},
      {"a NUL byte", std::string("{\"a\":1\0}", 8), all, "syntax error"},
  };
  for (const auto& c : cases) {
    int fd = memory_file(c.text, c.seals);
    auto out = fw::parse_call_args_file(fd);
    close(fd);
    if (!c.error) {
      EXPECT_TRUE(out.ok() && *out == fw::json::parse(c.text)) << c.label;
      continue;
    }
    ASSERT_FALSE(out.ok()) << c.label;
    EXPECT_NE(out.error_text().find(c.error), std::string::npos)
        << c.label << ": " << out.error_text();
  }
  // A file that is not a memory file cannot carry seals.
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  EXPECT_FALSE(fw::parse_call_args_file(pipe_fds[0]).ok());
  EXPECT_FALSE(fw::parse_call_args_file(-1).ok());
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

TEST(Responder, AnswersOnce) {
  int calls = 0;
  std::string last;
  fw::Responder r([&](bool ok, std::string text) {
    ++calls;
    last = (ok ? "ok:" : "err:") + text;
  });
  r.reject_text("Command x not allowed by ACL");
  r.resolve(1);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(last, "err:\"Command x not allowed by ACL\"");
}

// Outside bytes reach answers unchecked (a parser's error text quotes the
// bytes it stopped at): every way of answering gives valid UTF-8, each
// ill-formed stretch a U+FFFD, and none of them throws.
TEST(Responder, EveryAnswerIsValidUtf8) {
  const std::string ff = "\xff";
  const std::string cut = "\xe1\xbb";  // the first two bytes of a three-byte character
  nlohmann::ordered_json record;
  record["b" + ff] = "x" + cut;
  record["a"] = nlohmann::ordered_json::array({ff, 1});
  const struct {
    const char* label;
    std::function<void(fw::Responder&)> answer;
    std::string want;
  } cases[] = {
      {"reject_text", [&](fw::Responder& r) { r.reject_text("last read: '" + ff + "'"); },
       "err:\"last read: '\uFFFD'\""},
      {"reject",
       [&](fw::Responder& r) {
         r.reject(fw::json{{"e", cut + "!"}});
       },
       "err:{\"e\":\"\uFFFD!\"}"},
      {"resolve", [&](fw::Responder& r) { r.resolve(fw::json::array({"ổ" + ff + ff})); },
       "ok:[\"ổ\uFFFD\uFFFD\"]"},
      {"resolve_record", [&](fw::Responder& r) { r.resolve_record(record); },
       "ok:{\"b\uFFFD\":\"x\uFFFD\",\"a\":[\"\uFFFD\",1]}"},
      {"resolve_json_text", [&](fw::Responder& r) { r.resolve_json_text("\"" + ff + "\""); },
       "ok:\"\uFFFD\""},
      {"valid text unchanged", [&](fw::Responder& r) { r.reject_text("Đăng nhập ổ 😀"); },
       "err:\"Đăng nhập ổ 😀\""},
  };
  for (const auto& c : cases) {
    std::string got;
    fw::Responder r([&](bool ok, std::string text) { got = (ok ? "ok:" : "err:") + text; });
    ASSERT_NO_THROW(c.answer(r)) << c.label;
    EXPECT_EQ(got, c.want) << c.label;
  }
}

}  // namespace

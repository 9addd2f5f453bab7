#include <gtest/gtest.h>

#include "profiles/instance.h"
#include "tests/case_name.h"

namespace di = zelvik::desktop_instance;

namespace {

const std::string kNonce(64, 'a');

TEST(EndpointWriter, CompactInDeclaredOrder) {
  EXPECT_EQ(di::write_endpoint_json({41234, kNonce, 4294967295u}),
            "{\"port\":41234,\"nonce\":\"" + kNonce + "\",\"pid\":4294967295}");
}

struct Case {
  const char* label;
  std::string text;
  bool ok;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

class EndpointReader : public ::testing::TestWithParam<Case> {};

TEST_P(EndpointReader, Reads) {
  auto r = di::deserialize_endpoint(GetParam().text);
  EXPECT_EQ(r.ok(), GetParam().ok) << GetParam().label << (r.ok() ? "" : ": " + r.error_text());
}

const std::string N = "\"" + kNonce + "\"";

INSTANTIATE_TEST_SUITE_P(
    Table, EndpointReader,
    ::testing::Values(
        Case{"written form", "{\"port\":1,\"nonce\":" + N + ",\"pid\":2}", true},
        Case{"reordered", "{\"pid\":2,\"nonce\":" + N + ",\"port\":1}", true},
        Case{"extra key", "{\"x\":{},\"port\":1,\"nonce\":" + N + ",\"pid\":2}", true},
        Case{"array", "[65535," + N + ",4294967295]\r\n\t ", true},
        Case{"port too big", "[65536," + N + ",1]", false},
        Case{"pid too big", "[1," + N + ",4294967296]", false},
        Case{"negative port", "[-1," + N + ",1]", false},
        Case{"fraction pid", "[1," + N + ",1.0]", false},
        Case{"missing pid", "{\"port\":1,\"nonce\":" + N + "}", false},
        Case{"repeated key", "{\"port\":1,\"port\":1,\"nonce\":" + N + ",\"pid\":2}", false},
        Case{"trailing", "[1," + N + ",1]x", false}, Case{"two elements", "[1," + N + "]", false},
        Case{"nonce number", "[1,5,1]", false}, Case{"not a record", "true", false},
        Case{"byte-order mark", "\xEF\xBB\xBF{\"port\":1,\"nonce\":" + N + ",\"pid\":2}", false},
        Case{"leading white space", " \n{\"port\":1,\"nonce\":" + N + ",\"pid\":2}", true}),
    zelvik::test::CaseName());

TEST(EndpointNonce, AcceptsEitherCaseOf64Hex) {
  EXPECT_TRUE(di::is_valid_endpoint_nonce(kNonce));
  EXPECT_TRUE(di::is_valid_endpoint_nonce(std::string(64, 'F')));
  EXPECT_FALSE(di::is_valid_endpoint_nonce(std::string(63, 'a')));
  EXPECT_FALSE(di::is_valid_endpoint_nonce(std::string(63, 'a') + "g"));
}

}  // namespace

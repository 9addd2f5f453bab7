#include <gtest/gtest.h>
#include <stdlib.h>

#include "profiles/profile_selection.h"
#include "tests/case_name.h"

namespace zp = zelvik::profile;

namespace {

const std::string kId = "0123456789abcdef0123456789abcdef";
const std::string kOther = "fedcba9876543210fedcba9876543210";

struct ArgsCase {
  const char* label;
  std::vector<std::string> args;
  std::optional<std::string> id;  // expected selection when ok
  const char* error;              // expected text, or nullptr for success
};

void PrintTo(const ArgsCase& c, std::ostream* os) { *os << c.label; }

class ProfileArgs : public ::testing::TestWithParam<ArgsCase> {};

TEST_P(ProfileArgs, Parses) {
  const auto& c = GetParam();
  auto r = zp::parse_profile_args(c.args);
  if (c.error) {
    ASSERT_FALSE(r.ok()) << c.label;
    EXPECT_EQ(r.error_text(), c.error) << c.label;
  } else {
    ASSERT_TRUE(r.ok()) << c.label << ": " << r.error_text();
    EXPECT_EQ(r->id, c.id) << c.label;
  }
}

const char* kMissing = "Thiếu ID sau --profile.";
const char* kInvalid = "ID profile không hợp lệ.";
const char* kTwo = "Chỉ được chọn một profile.";
const char* kForm = "ID profile phải có đúng 32 ký tự 0-9, a-f.";

INSTANTIATE_TEST_SUITE_P(
    Table, ProfileArgs,
    ::testing::Values(
        ArgsCase{"none", {}, std::nullopt, nullptr},
        ArgsCase{"separate", {"--profile", kId}, kId, nullptr},
        ArgsCase{"joined", {"--profile=" + kId}, kId, nullptr},
        ArgsCase{"last", {"--profile"}, std::nullopt, kMissing},
        ArgsCase{"after other", {"x", "--profile"}, std::nullopt, kMissing},
        ArgsCase{"joined empty", {"--profile="}, std::nullopt, kForm},
        ArgsCase{
            "upper hex", {"--profile", "0123456789ABCDEF0123456789ABCDEF"}, std::nullopt, kForm},
        ArgsCase{"31 chars", {"--profile", kId.substr(0, 31)}, std::nullopt, kForm},
        ArgsCase{"33 chars", {"--profile", kId + "0"}, std::nullopt, kForm},
        ArgsCase{"trailing newline", {"--profile", kId.substr(0, 31) + "\n"}, std::nullopt, kForm},
        ArgsCase{"same twice", {"--profile", kId, "--profile=" + kId}, std::nullopt, kTwo},
        ArgsCase{"valid then invalid", {"--profile=" + kId, "--profile", "zz"}, std::nullopt, kTwo},
        ArgsCase{"value is option", {"--profile", "--profile=" + kId}, std::nullopt, kForm},
        ArgsCase{"value not utf8", {"--profile", "\xff\xfe"}, std::nullopt, kInvalid},
        ArgsCase{"value surrogate", {"--profile", "\xed\xa0\x80"}, std::nullopt, kInvalid},
        ArgsCase{"joined not utf8 ignored", {"--profile=\xff" + kId}, std::nullopt, nullptr},
        ArgsCase{"joined not utf8 then valid", {"--profile=\xff", "--profile", kId}, kId, nullptr},
        ArgsCase{"unknown around", {"--foo", "--profile=" + kId, "bar", "-p"}, kId, nullptr},
        ArgsCase{"upper option ignored", {"--PROFILE", kId}, std::nullopt, nullptr},
        ArgsCase{"upper joined ignored", {"--Profile=" + kId}, std::nullopt, nullptr},
        ArgsCase{"first failure ends scan", {"--profile=x", "--profile"}, std::nullopt, kForm},
        ArgsCase{"two different", {"--profile", kId, "--profile", kOther}, std::nullopt, kTwo}),
    zelvik::test::CaseName());

TEST(ProfileId, Rule) {
  EXPECT_TRUE(zp::is_valid_profile_id(kId));
  EXPECT_FALSE(zp::is_valid_profile_id(""));
  EXPECT_FALSE(zp::is_valid_profile_id(" " + kId.substr(1)));
  EXPECT_FALSE(zp::is_valid_profile_id(kId.substr(0, 30) + "g0"));
  EXPECT_FALSE(zp::is_valid_profile_id(kId.substr(0, 30) + "\xc3\xa9"));
}

TEST(ProfileIdentifier, DefaultAndSelected) {
  zp::ProfileSelection def;
  zp::ProfileSelection sel{kId};
  EXPECT_EQ(zp::profile_identifier(def), "com.zelvik.nativeshell");
  EXPECT_EQ(zp::profile_identifier(sel), "com.zelvik.nativeshell.p." + kId);
  EXPECT_EQ(zp::profile_window_title(def), std::nullopt);
  EXPECT_EQ(zp::profile_window_title(sel), "Zelvik \xE2\x80\x94 Profile 01234567");
}

TEST(ProfileDataDir, FollowsXdgThenHome) {
  setenv("XDG_DATA_HOME", "/tmp/xdg-data", 1);
  setenv("HOME", "/tmp/home-dir", 1);
  auto a = zp::profile_data_dir("com.zelvik.nativeshell");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->string(), "/tmp/xdg-data/com.zelvik.nativeshell");

  setenv("XDG_DATA_HOME", "relative/ignored", 1);
  auto b = zp::profile_data_dir("com.zelvik.nativeshell.p." + kId);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->string(), "/tmp/home-dir/.local/share/com.zelvik.nativeshell.p." + kId);

  unsetenv("XDG_DATA_HOME");
  unsetenv("HOME");
  auto c = zp::profile_data_dir("com.zelvik.nativeshell");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error_text(), "Không tìm thấy thư mục dữ liệu ứng dụng.");
}

}  // namespace

#include "profiles/shortcut.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "profiles/text.h"
#include "runtime/atomic_file.h"
#include "runtime/regular_file.h"
#include "runtime/runtime.h"
#include "tests/case_name.h"

namespace fs = std::filesystem;
namespace ps = zelvik::profile_shortcut;
namespace zp = zelvik::profile;

namespace {

const std::string kId = "0123456789abcdef0123456789abcdef";
const char* kInvalid = "Tên lối tắt không hợp lệ.";
const char* kReserved = "Tên này được hệ điều hành dành riêng. Hãy chọn tên khác.";

struct NameCase {
  const char* label;
  std::string in;
  std::string out;    // accepted name
  const char* error;  // or the refusal
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.label; }

class NameRule : public ::testing::TestWithParam<NameCase> {};

TEST_P(NameRule, CleansAndChecks) {
  const auto& c = GetParam();
  auto r = ps::validate_shortcut_name(c.in);
  if (c.error) {
    ASSERT_FALSE(r.ok()) << c.label << " gave " << (r.ok() ? *r : "");
    EXPECT_EQ(r.error_text(), c.error) << c.label;
  } else {
    ASSERT_TRUE(r.ok()) << c.label << ": " << r.error_text();
    EXPECT_EQ(*r, c.out) << c.label;
    // Idempotent, except that trailing white space other than a blank, which
    // step 5 may uncover, is trimmed by a second pass.
    auto again = ps::validate_shortcut_name(*r);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, std::string(zp::trim_unicode_white_space(*r))) << c.label;
  }
}

std::string repeat(const std::string& s, int n) {
  std::string o;
  for (int i = 0; i < n; ++i) o += s;
  return o;
}

INSTANTIATE_TEST_SUITE_P(
    Table, NameRule,
    ::testing::Values(
        NameCase{"cleaned", "  Quầy: 1? tầng.  ", "Quầy 1 tầng", nullptr},
        NameCase{"forbidden only", "/\\:*?\"<>|", "", kInvalid},
        NameCase{"spaces and dots", " . .. ", "", kInvalid},
        NameCase{"controls", "\x01\x1f\x7f\xc2\x80\xc2\x9f", "", kInvalid},
        NameCase{"empty", "", "", kInvalid}, NameCase{"con", "con", "", kReserved},
        NameCase{"Con.txt", "Con.txt", "", kReserved}, NameCase{"com1", "com1", "", kReserved},
        NameCase{"LPT3 superscript", "LPT\xc2\xb3", "", kReserved},
        NameCase{"com superscript one", "com\xc2\xb9.x", "", kReserved},
        NameCase{"clock$", "clock$", "", kReserved},
        NameCase{"nul after trimming", " NUL. ", "", kReserved},
        NameCase{"COM0", "COM0", "COM0", nullptr},
        NameCase{"CONSOLE", "CONSOLE", "CONSOLE", nullptr},
        NameCase{"COM10", "COM10", "COM10", nullptr}, NameCase{"COM alone", "COM", "COM", nullptr},
        NameCase{"CON x.txt", "CON x.txt", "CON x.txt", nullptr},
        NameCase{"decomposed to NFC",
                 "Cu\xcc\x9b\xcc\x89"
                 "a",
                 "C\xe1\xbb\xad"
                 "a",
                 nullptr},
        NameCase{"70 chars keep 60", repeat("a", 70), repeat("a", 60), nullptr},
        NameCase{"60 counted after dropping", repeat("?", 10) + repeat("\xe1\xbb\x87", 65),
                 repeat("\xe1\xbb\x87", 60), nullptr},
        NameCase{"trim after cut", repeat("b", 59) + "  c", repeat("b", 59), nullptr},
        NameCase{"other white space uncovered stays", "A\xe3\x80\x80.", "A\xe3\x80\x80", nullptr},
        NameCase{"leading ideographic space trimmed",
                 "\xe3\x80\x80"
                 "A",
                 "A", nullptr},
        NameCase{"leading dot kept", ".A", ".A", nullptr},
        NameCase{"tab dropped", "A\tB", "AB", nullptr}),
    zelvik::test::CaseName());

class Folder : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zelvik-shortcut-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path dir_;
};

TEST_F(Folder, NumbersTakenNames) {
  auto a = ps::create_shortcut_file(dir_, "A", kId);
  ASSERT_TRUE(a.ok()) << a.error_text();
  EXPECT_EQ(a->name, "A");
  EXPECT_EQ(a->path, dir_ / "A.desktop");
  auto b = ps::create_shortcut_file(dir_, "A", kId);
  EXPECT_EQ(b->name, "A (2)");
  EXPECT_EQ(b->path, dir_ / "A (2).desktop");
  auto c = ps::create_shortcut_file(dir_, " A. ", kId);
  EXPECT_EQ(c->name, "A (3)");
  EXPECT_EQ(fs::status(a->path).permissions() & fs::perms::all, fs::perms(0755));
}

TEST_F(Folder, NumberedLongNameKeepsRoomForSuffix) {
  std::string name = repeat("x", 58) + "yz";
  ASSERT_TRUE(ps::create_shortcut_file(dir_, name, std::nullopt).ok());
  auto b = ps::create_shortcut_file(dir_, name, std::nullopt);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->name, repeat("x", 56) + " (2)");
}

TEST_F(Folder, GivesUpAfterTenThousand) {
  std::ofstream(dir_ / "N.desktop");
  for (int n = 2; n <= 10000; ++n) {
    std::ofstream(dir_ / ("N (" + std::to_string(n) + ").desktop"));
  }
  auto r = ps::create_shortcut_file(dir_, "N", kId);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error_text(), "Có quá nhiều lối tắt trùng tên; hãy chọn tên khác.");
  EXPECT_EQ(names().size(), 10000u);
}

TEST_F(Folder, RefusalsCreateNothing) {
  EXPECT_EQ(ps::create_shortcut_file(dir_, "A", std::string("ABC")).error_text(),
            "ID profile không hợp lệ.");
  EXPECT_EQ(ps::create_shortcut_file(dir_, "aux.x", kId).error_text(), kReserved);
  std::ofstream(dir_ / "plain");
  auto r = ps::create_shortcut_file(dir_ / "plain", "A", kId);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error_text(),
            "Không tạo được lối tắt trong thư mục đã chọn: Not a directory (os error 20)");
  EXPECT_EQ(names(), std::vector<std::string>{"plain"});
}

TEST(DesktopEntry, ExecQuoting) {
  EXPECT_EQ(ps::quote_exec_argument("plain"), "plain");
  EXPECT_EQ(ps::quote_exec_argument("plain", true), "\"plain\"");
  EXPECT_EQ(ps::quote_exec_argument("a b"), "\"a b\"");
  // A backslash is escaped by the quoting rule and again as a string value.
  EXPECT_EQ(ps::quote_exec_argument("a\\b"), "\"a\\\\\\\\b\"");
  EXPECT_EQ(ps::quote_exec_argument("$x`\"'"), "\"\\\\$x\\\\`\\\\\"'\"");
  EXPECT_EQ(ps::quote_exec_argument("50%"), "50%%");
  ps::Launcher l{"/opt/zelvik/zelvik"};
  EXPECT_EQ(ps::desktop_entry_text("Quầy 1", l, kId),
            "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Quầy 1\n"
            "Exec=\"/opt/zelvik/zelvik\" --profile " +
                kId + "\nIcon=com.zelvik.nativeshell\nTerminal=false\n");
  EXPECT_EQ(ps::desktop_entry_text("Zelvik", l, std::nullopt).find("--profile"), std::string::npos);
}

class StateFixture : public Folder {
 protected:
  void SetUp() override {
    Folder::SetUp();
    data_ = dir_ / "data";
    out_ = dir_ / "out";
    fs::create_directories(data_);
    fs::create_directories(out_);
    meta_ = {kId, "Zelvik — Profile 01234567", 42};
    ASSERT_TRUE(zp::write_profile_metadata(data_, meta_).ok());
    state_ = std::make_unique<zp::ProfileState>(data_, zp::ProfileSelection{kId}, meta_);
  }
  std::string profile_json() { return *zelvik::read_regular_file(data_ / "profile.json", 1 << 16); }
  fs::path data_, out_;
  zp::Metadata meta_;
  std::unique_ptr<zp::ProfileState> state_;
};

TEST_F(StateFixture, RenamesEverywhereTogether) {
  std::vector<std::string> titles;
  auto r = ps::create_shortcut_blocking(*state_, out_, "Quầy 2",
                                        [&](const std::string& t) { titles.push_back(t); });
  ASSERT_TRUE(r.ok()) << r.error_text();
  EXPECT_EQ(titles, std::vector<std::string>{"Quầy 2"});
  zp::Metadata expect{kId, "Quầy 2", 42};
  EXPECT_EQ(profile_json(), *zp::serialize_metadata(expect));
  EXPECT_EQ(zp::profile_info(*state_)->at("name"), "Quầy 2");
  // A numbered launcher gives the profile the numbered name.
  auto again = ps::create_shortcut_blocking(*state_, out_, "Quầy 2", nullptr);
  EXPECT_EQ(again->name, "Quầy 2 (2)");
  EXPECT_EQ(zp::profile_info(*state_)->at("name"), "Quầy 2 (2)");
  // The next start accepts what was stored.
  EXPECT_TRUE(zp::load_or_create_metadata(data_, {kId}).ok());
}

TEST_F(StateFixture, ProfileFileFailureRollsBack) {
  fs::remove_all(data_);  // profile.json can no longer be written
  bool titled = false;
  auto r = ps::create_shortcut_blocking(*state_, out_, "Mới",
                                        [&](const std::string&) { titled = true; });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error_text(), "Không lưu được tên profile: No such file or directory (os error 2)");
  EXPECT_FALSE(titled);
  EXPECT_TRUE(fs::is_empty(out_));
  EXPECT_EQ(zp::profile_info(*state_)->at("name"), meta_.name);
}

TEST_F(StateFixture, PoisonedLock) {
  state_->poison();
  auto r = ps::create_shortcut_blocking(*state_, out_, "X", nullptr);
  EXPECT_EQ(r.error_text(), "Không cập nhật được profile.");
  EXPECT_TRUE(fs::is_empty(out_));
}

zelvik::Result<nlohmann::json> run_command(zp::ProfileState& st, std::string name,
                                           ps::ShortcutUi ui) {
  std::promise<zelvik::Result<nlohmann::json>> p;
  boost::asio::co_spawn(
      zelvik::Runtime::get().io(),
      [&]() -> boost::asio::awaitable<void> {
        p.set_value(co_await ps::create_profile_shortcut(st, name, ui));
      },
      boost::asio::detached);
  return p.get_future().get();
}

TEST_F(StateFixture, CommandAnswers) {
  int asked = 0;
  auto ui_with = [&](ps::FolderChoice choice) {
    ps::ShortcutUi ui;
    ui.choose_folder = [&asked, choice](std::function<void(ps::FolderChoice)> done) {
      ++asked;
      std::thread([done, choice] { done(choice); }).detach();  // answers from another thread
    };
    return ui;
  };
  // A bad name shows no dialog.
  auto bad = run_command(*state_, " .. ", ui_with({}));
  EXPECT_EQ(bad.error_text(), kInvalid);
  EXPECT_EQ(asked, 0);
  auto none = run_command(*state_, "A", ui_with({true, std::nullopt}));
  EXPECT_EQ(none.error_text(), "Không tìm thấy cửa sổ Zelvik.");
  auto cancelled = run_command(*state_, "A", ui_with({false, std::nullopt}));
  ASSERT_TRUE(cancelled.ok());
  EXPECT_TRUE(cancelled->is_null());
  EXPECT_TRUE(fs::is_empty(out_));
  auto made = run_command(*state_, "A:B", ui_with({false, out_}));
  ASSERT_TRUE(made.ok()) << made.error_text();
  nlohmann::json expect = {{"name", "AB"}, {"path", (out_ / "AB.desktop").string()}};
  EXPECT_EQ(*made, expect);
  EXPECT_EQ(asked, 3);
}

}  // namespace

#include "profiles/metadata.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "runtime/atomic_file.h"
#include "runtime/regular_file.h"
#include "tests/case_name.h"

namespace fs = std::filesystem;
namespace zp = zelvik::profile;

namespace {

const std::string kMetadataId = "0123456789abcdef0123456789abcdef";

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zelvik-profile-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  void put(const std::string& text) {
    std::ofstream(dir_ / "profile.json", std::ios::binary) << text;
  }
  std::string get() {
    auto r = zelvik::read_regular_file(dir_ / "profile.json", 1 << 20);
    return r.ok() ? *r : "<missing>";
  }
  fs::path dir_;
};

TEST(MetadataWriter, ExactBytes) {
  zp::Metadata def{std::nullopt, "Zelvik", 1700000000123};
  EXPECT_EQ(*zp::serialize_metadata(def),
            "{\n  \"id\": null,\n  \"name\": \"Zelvik\",\n  \"created_at\": 1700000000123\n}\n");
  zp::Metadata odd{kMetadataId, "Cửa hàng \"A\"\\\x01\t", 0};
  EXPECT_EQ(*zp::serialize_metadata(odd),
            "{\n  \"id\": \"" + kMetadataId +
                "\",\n  \"name\": \"Cửa hàng \\\"A\\\"\\\\\\u0001\\t\",\n  \"created_at\": 0\n}\n");
}

TEST(MetadataWriter, RoundTrip) {
  zp::Metadata m{kMetadataId, "Quầy 1 — tầng 2", 18446744073709551615ull};
  auto text = zp::serialize_metadata(m);
  ASSERT_TRUE(text.ok());
  auto back = zp::deserialize_metadata(*text);
  ASSERT_TRUE(back.ok()) << back.error_text();
  EXPECT_EQ(*back, m);
}

struct ReadCase {
  const char* label;
  std::string text;
  bool ok;
  zp::Metadata expect = {};

  void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.label; }
};

class MetadataReader : public ::testing::TestWithParam<ReadCase> {};

TEST_P(MetadataReader, Reads) {
  const auto& c = GetParam();
  auto r = zp::deserialize_metadata(c.text);
  EXPECT_EQ(r.ok(), c.ok) << c.label << (r.ok() ? "" : ": " + r.error_text());
  if (r.ok() && c.ok) {
    EXPECT_EQ(*r, c.expect) << c.label;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, MetadataReader,
    ::testing::Values(
        ReadCase{"keys reordered",
                 R"({"created_at":5,"name":"N","id":null})",
                 true,
                 {std::nullopt, "N", 5}},
        ReadCase{"extra key",
                 R"({"id":null,"name":"N","created_at":5,"x":[1,{"y":2}]})",
                 true,
                 {std::nullopt, "N", 5}},
        ReadCase{"id missing", R"({"name":"N","created_at":5})", true, {std::nullopt, "N", 5}},
        ReadCase{"array form", R"([null, "Zelvik", 0])", true, {std::nullopt, "Zelvik", 0}},
        ReadCase{"array with id", "[\"" + kMetadataId + "\",\"N\",7]", true, {kMetadataId, "N", 7}},
        ReadCase{"trailing white space",
                 "{\"name\":\"N\",\"created_at\":5} \t\r\n",
                 true,
                 {std::nullopt, "N", 5}},
        ReadCase{"max u64",
                 R"({"name":"N","created_at":18446744073709551615})",
                 true,
                 {std::nullopt, "N", 18446744073709551615ull}},
        ReadCase{"name missing", R"({"id":null,"created_at":5})", false},
        ReadCase{"created_at missing", R"({"id":null,"name":"N"})", false},
        ReadCase{"duplicate key", R"({"name":"N","name":"M","created_at":5})", false},
        ReadCase{"byte-order mark", "\xEF\xBB\xBF{\"name\":\"N\",\"created_at\":5}", false},
        ReadCase{"duplicate unknown key", R"({"x":1,"x":2,"name":"N","created_at":5})", false},
        ReadCase{"trailing text", R"({"name":"N","created_at":5} x)", false},
        ReadCase{"two values", R"({"name":"N","created_at":5}{})", false},
        ReadCase{"negative time", R"({"name":"N","created_at":-1})", false},
        ReadCase{"fraction time", R"({"name":"N","created_at":1.5})", false},
        ReadCase{"exponent time", R"({"name":"N","created_at":1e3})", false},
        ReadCase{"u64 overflow", R"({"name":"N","created_at":18446744073709551616})", false},
        ReadCase{"string time", R"({"name":"N","created_at":"5"})", false},
        ReadCase{"name not string", R"({"name":5,"created_at":5})", false},
        ReadCase{"id number", R"({"id":5,"name":"N","created_at":5})", false},
        ReadCase{"array of two", R"([null,"N"])", false},
        ReadCase{"array of four", R"([null,"N",1,2])", false},
        ReadCase{"wrong type", R"("Zelvik")", false}, ReadCase{"empty", "", false},
        ReadCase{"comment", "/*x*/{\"name\":\"N\",\"created_at\":5}", false},
        ReadCase{"bad utf8", "{\"name\":\"\xff\",\"created_at\":5}", false}),
    zelvik::test::CaseName());

using Store = TempDir;

TEST_F(Store, FirstStartCreatesDefaultRecord) {
  auto m = zp::load_or_create_metadata(dir_, {});
  ASSERT_TRUE(m.ok()) << m.error_text();
  EXPECT_EQ(m->id, std::nullopt);
  EXPECT_EQ(m->name, "Zelvik");
  EXPECT_GT(m->created_at, 1600000000000u);
  EXPECT_EQ(get(), *zp::serialize_metadata(*m));
  // The next start reads the same record.
  auto again = zp::load_or_create_metadata(dir_, {});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *m);
}

TEST_F(Store, FirstStartOfSelectedProfile) {
  auto m = zp::load_or_create_metadata(dir_, {kMetadataId});
  ASSERT_TRUE(m.ok()) << m.error_text();
  EXPECT_EQ(m->id, kMetadataId);
  EXPECT_EQ(m->name, "Zelvik — Profile 01234567");
}

struct CheckCase {
  const char* label;
  std::string file;
  std::optional<std::string> selected;
  const char* error;  // nullptr: accepted
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.label; }

class StoreCheck : public TempDir, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(StoreCheck, AcceptsOrRefusesWithoutTouchingTheFile) {
  const auto& c = GetParam();
  put(c.file);
  auto m = zp::load_or_create_metadata(dir_, {c.selected});
  if (c.error) {
    ASSERT_FALSE(m.ok()) << c.label;
    EXPECT_EQ(m.error_text(), c.error) << c.label;
  } else {
    EXPECT_TRUE(m.ok()) << c.label << ": " << m.error_text();
  }
  EXPECT_EQ(get(), c.file) << c.label;
}

const char* kCorrupt = "Metadata profile bị lỗi; dữ liệu đang có được giữ nguyên.";
const char* kMismatch = "Metadata không khớp profile; không mở kho khác thay thế.";
const std::string k60(60, 'x');

std::string big_file() {
  std::string pad(17000, ' ');
  return "{\"name\":\"N\"," + pad + "\"created_at\":5}";
}

INSTANTIATE_TEST_SUITE_P(
    Table, StoreCheck,
    ::testing::Values(
        CheckCase{"other id",
                  "{\"id\":\"fedcba9876543210fedcba9876543210\",\"name\":\"N\","
                  "\"created_at\":1}",
                  kMetadataId, kMismatch},
        CheckCase{"null id for selection", R"({"id":null,"name":"N","created_at":1})", kMetadataId,
                  kMismatch},
        CheckCase{"id for default",
                  "{\"id\":\"" + kMetadataId + "\",\"name\":\"N\",\"created_at\":1}", std::nullopt,
                  kMismatch},
        CheckCase{"upper-case id",
                  "{\"id\":\"0123456789ABCDEF0123456789ABCDEF\",\"name\":\"N\","
                  "\"created_at\":1}",
                  kMetadataId, kMismatch},
        CheckCase{"60 chars", "{\"name\":\"" + k60 + "\",\"created_at\":1}", std::nullopt, nullptr},
        CheckCase{"60 non-ascii chars",
                  "{\"name\":\"" +
                      [] {
                        std::string s;
                        for (int i = 0; i < 60; ++i) s += "ệ";
                        return s;
                      }() +
                      "\",\"created_at\":1}",
                  std::nullopt, nullptr},
        CheckCase{"61 chars", "{\"name\":\"" + k60 + "y\",\"created_at\":1}", std::nullopt,
                  kMismatch},
        CheckCase{"blank name", "{\"name\":\" \\u3000\\t\",\"created_at\":1}", std::nullopt,
                  kMismatch},
        CheckCase{"empty name", R"({"name":"","created_at":1})", std::nullopt, kMismatch},
        CheckCase{"blanks around name", R"({"name":"  A  ","created_at":1})", std::nullopt,
                  nullptr},
        CheckCase{"no created_at", R"({"name":"N"})", std::nullopt, kCorrupt},
        CheckCase{"array default", R"([null, "Zelvik", 0])", std::nullopt, nullptr},
        CheckCase{"trailing text", R"({"name":"N","created_at":1}])", std::nullopt, kCorrupt},
        CheckCase{"over 16 KiB", big_file(), std::nullopt, kCorrupt},
        CheckCase{"empty file", "", std::nullopt, kCorrupt},
        CheckCase{"byte-order mark", "\xEF\xBB\xBF{\"name\":\"N\",\"created_at\":1}", std::nullopt,
                  kCorrupt}),
    zelvik::test::CaseName());

TEST_F(Store, CompleteWithinLimitIsRead) {
  // Exactly 16384 bytes: still complete within the limit.
  std::string head = "{\"name\":\"N\",\"created_at\":1}";
  put(head + std::string(16384 - head.size(), '\n'));
  EXPECT_TRUE(zp::load_or_create_metadata(dir_, {}).ok());
}

TEST_F(Store, UnopenableFileGivesOsError) {
  fs::create_symlink("profile.json", dir_ / "profile.json");  // a link to itself
  auto m = zp::load_or_create_metadata(dir_, {});
  ASSERT_FALSE(m.ok());
  EXPECT_NE(m.error_text().find("(os error 40)"), std::string::npos) << m.error_text();
}

TEST_F(Store, WhatIsNoRegularFileIsUnreadableAndLeftInPlace) {
  // A FIFO would hold the read (and the start-up) for good.
  const fs::path file = dir_ / "profile.json";
  for (const char* kind : {"fifo", "folder"}) {
    if (std::string(kind) == "fifo") {
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    } else {
      fs::create_directories(file);
    }
    auto m = zp::load_or_create_metadata(dir_, {});
    ASSERT_FALSE(m.ok()) << kind;
    EXPECT_EQ(m.error_text(), kCorrupt) << kind;
    auto w = zp::write_profile_metadata(dir_, {std::nullopt, "New", 1});
    ASSERT_FALSE(w.ok()) << kind;
    EXPECT_EQ(w.error_text().rfind("failed to persist temporary file: ", 0), 0u) << w.error_text();
    EXPECT_TRUE(std::string(kind) == "fifo" ? fs::is_fifo(file) : fs::is_directory(file)) << kind;
    fs::remove(file);
  }
}

TEST_F(Store, WriteFailureKeepsOldFileAndLeavesNoTemporary) {
  put("old");
  ::chmod(dir_.c_str(), 0500);
  auto w = zp::write_profile_metadata(dir_, {std::nullopt, "New", 1});
  ::chmod(dir_.c_str(), 0700);
  if (::geteuid() != 0) {
    ASSERT_FALSE(w.ok());
  }
  // As root the write may succeed; either way no temporary is left behind.
  for (auto& e : fs::directory_iterator(dir_)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".tmp")) << e.path();
  }
  auto missing = zp::write_profile_metadata(dir_ / "absent", {std::nullopt, "New", 1});
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error_text().find("(os error 2)"), std::string::npos);
}

TEST(ProfileInfo, DefaultAndSelected) {
  zp::ProfileState def("/x", {}, {std::nullopt, "Zelvik", 1});
  EXPECT_EQ(zp::profile_info(def)->dump(),
            R"({"id":null,"name":"Zelvik","is_default":true,"can_create_profiles":true,)"
            R"("can_create_shortcut":true})");
  zp::ProfileState sel("/x", {kMetadataId}, {kMetadataId, "Quầy", 1});
  EXPECT_EQ(zp::profile_info(sel)->dump(),
            "{\"id\":\"" + kMetadataId +
                "\",\"name\":\"Quầy\",\"is_default\":false,\"can_create_profiles\":true,"
                "\"can_create_shortcut\":true}");
}

TEST(ProfileInfo, PoisonedByAFailingHolder) {
  zp::ProfileState st("/x", {}, {std::nullopt, "Zelvik", 1});
  std::thread t([&] {
    try {
      auto l = st.lock_metadata();
      l.value()->name = "half";
      throw std::runtime_error("holder failed");
    } catch (...) {
    }
  });
  t.join();
  auto info = zp::profile_info(st);
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error_text(), "Không đọc được profile.");
}

}  // namespace

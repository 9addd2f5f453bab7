// Unpacking a release from memory and swapping it in place of app/: hostile
// archives, the staged-tree check, app.prev, roll-back, and a process killed
// at every step of an install.
#include "update/install_tree.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "support.h"

namespace zelvik::update {
namespace {

using namespace testing;

// A tar made entry by entry with libarchive's writer, for shapes GNU tar
// refuses to make.
struct Entry {
  // Each field maps to one part of the libarchive header that make_tar writes; the path goes in as
  // given, so absolute and ".." names reach the archive unchanged.
  std::string path;
  // A hard link keeps this regular type: link() marks it through the hard-link name alone.
  mode_t type = AE_IFREG;
  mode_t perm = 0644;
  std::string data;
  std::string link;  // symlink target or hard-link source
  bool hardlink = false;
  // When zero or more, this replaces the data's size in the header, so a header can promise bytes
  // that never follow (declared()) or none at all (link()).
  la_int64_t declared_size = -1;  // -1: the data's size
};

// A regular file with contents; the perm argument lets a case carry set-id bits, as with 04755.
Entry file(std::string path, std::string data, mode_t perm = 0644) {
  Entry e;
  e.path = std::move(path);
  e.data = std::move(data);
  e.perm = perm;
  return e;
}
// A folder entry with its mode, used for the set-gid folder case.
Entry folder(std::string path, mode_t perm) {
  Entry e;
  e.path = std::move(path);
  e.type = AE_IFDIR;
  e.perm = perm;
  return e;
}
// An entry of a non-file type (character device or fifo) with no data; make_tar gives device
// entries a device number.
Entry special(std::string path, mode_t type) {
  Entry e;
  e.path = std::move(path);
  e.type = type;
  return e;
}
// A hard link stays AE_IFREG with hardlink set, a symlink becomes AE_IFLNK; either way the
// declared size is 0, so no data follows the header.
Entry link(std::string path, std::string target, bool hard) {
  Entry e;
  e.path = std::move(path);
  e.type = hard ? AE_IFREG : AE_IFLNK;
  e.perm = 0777;
  e.link = std::move(target);
  e.hardlink = hard;
  e.declared_size = 0;
  return e;
}
// No data, only a header size: with 2ll << 20 = 2,097,152 bytes against the 1,048,576-byte limit,
// the refusal must come from the header, since nothing is ever read.
Entry declared(std::string path, la_int64_t size) {
  Entry e;
  e.path = std::move(path);
  e.declared_size = size;
  return e;
}

// Builds a pax-restricted tar through the zstd filter into memory, one header (and data, if any)
// per entry in order, and returns just the bytes written.
std::string make_tar(const std::vector<Entry>& entries) {
  // 64u << 20 = 67,108,864 bytes; archive_write_open_memory writes only into this fixed buffer and
  // reports the length through used.
  std::vector<char> buf(64u << 20);
  size_t used = 0;
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_zstd(a);
  archive_write_open_memory(a, buf.data(), buf.size(), &used);
  for (const auto& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.path.c_str());
    archive_entry_set_filetype(en, e.type);
    archive_entry_set_perm(en, e.perm);
    // Only entries with a link name get one; the hardlink flag picks a hard link over a symlink.
    if (!e.link.empty()) {
      if (e.hardlink)
        archive_entry_set_hardlink(en, e.link.c_str());
      else
        archive_entry_set_symlink(en, e.link.c_str());
    }
    // A device entry needs a device number in its header; other types leave it unset.
    if (e.type == AE_IFCHR) archive_entry_set_rdev(en, makedev(1, 3));
    // Example: link() sets 0, declared("sparse", 2 MiB) sets 2,097,152 though its data is empty,
    // file("a", "x") falls back to 1.
    archive_entry_set_size(
        en, e.declared_size >= 0 ? e.declared_size : static_cast<la_int64_t>(e.data.size()));
    archive_write_header(a, en);
    // A declared() entry writes no data here, so its header claims more than the archive holds.
    if (!e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(en);
  }
  // Closing flushes the zstd filter and the tar trailer into buf; used is only final after this.
  archive_write_close(a);
  archive_write_free(a);
  // Only the first used bytes are the archive; the rest of the 64 MiB buffer is discarded.
  return std::string(buf.data(), used);
}

// Each test gets its own TempDir with out/ made in SetUp as the target, so dir/escaped is a
// sibling where an escaped write would show.
class Unpack : public ::testing::Test {
 protected:
  TempDir dir;
  // Initialised from dir, so dir must stay declared before out: members are built in declaration
  // order.
  fs::path out = dir / "out";
  void SetUp() override { fs::create_directories(out); }
};

// name becomes the test's name; error_part only has to appear somewhere in the error text.
struct HostileCase {
  const char* name;
  std::vector<Entry> entries;
  const char* error_part;
};

class HostileArchive : public Unpack, public ::testing::WithParamInterface<HostileCase> {};

// The cases show the limits: six files exceed the count of 5, and 1,200,000 bytes exceed 1u << 20
// = 1,048,576.
TEST_P(HostileArchive, IsRefusedAndWritesNothingOutside) {
  auto r =
      extract_archive(release_file(make_tar(GetParam().entries)), out, ExtractLimits{5, 1u << 20});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error_text().find(GetParam().error_part), std::string::npos) << r.error_text();
  // The relative cases would land in dir/escaped, the absolute one at /tmp/zelvik-escaped; neither
  // may exist after the refusal.
  EXPECT_FALSE(fs::exists(dir / "escaped"));
  EXPECT_FALSE(fs::exists("/tmp/zelvik-escaped"));
}

// "twice" expects "./a" and "a" to count as one path; "symlink_then_file" must be stopped at the
// link, before d/escaped could be written through it.
INSTANTIATE_TEST_SUITE_P(
    Entries, HostileArchive,
    ::testing::Values(
        HostileCase{"absolute", {file("/tmp/zelvik-escaped", "x")}, "absolute"},
        HostileCase{"dot_dot", {file("../escaped", "x")}, "invalid path"},
        HostileCase{"inner_dot_dot", {file("a/../../escaped", "x")}, "invalid path"},
        HostileCase{"symlink_out", {link("link", "../escaped", false)}, "is a link"},
        HostileCase{
            "symlink_then_file", {link("d", "..", false), file("d/escaped", "x")}, "is a link"},
        HostileCase{"hard_link", {file("a", "x"), link("b", "a", true)}, "is a link"},
        HostileCase{"device", {special("null", AE_IFCHR)}, "neither a file nor a folder"},
        HostileCase{"fifo", {special("pipe", AE_IFIFO)}, "neither a file nor a folder"},
        HostileCase{"setuid", {file("zelvik_app", "x", 04755)}, "set-id"},
        HostileCase{"setgid_folder", {folder("d", 02755)}, "set-id"},
        HostileCase{"twice", {file("a", "x"), file("./a", "y")}, "appears twice"},
        HostileCase{"too_many",
                    {file("1", "x"), file("2", "x"), file("3", "x"), file("4", "x"), file("5", "x"),
                     file("6", "x")},
                    "too many entries"},
        HostileCase{"too_large", {file("big", std::string(1200000, 'b'))}, "too much data"},
        HostileCase{"too_large_declared", {declared("sparse", 2ll << 20)}, "too much data"}),
    [](const auto& info) { return std::string(info.param.name); });

// Every kind of non-archive content, the empty one included, must give this one exact text.
TEST_F(Unpack, ContentThatIsNoArchiveHasTheFormatText) {
  std::string random(4096, '\0');
  // The bytes follow from the index alone, so the noise is the same on every run.
  for (std::size_t i = 0; i < random.size(); ++i) random[i] = static_cast<char>((i * 7919) >> 3);
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"executable installer", "MZ\x90 this is no tar"},
      {"installer package", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + "msi"},
      {"plain text", "just some words, no archive"},
      {"empty", ""},
      {"noise", random},
  };
  // ASSERT stops at the first case that is accepted; its name is printed with the failure.
  for (const auto& c : cases) {
    auto r = extract_archive(release_file(c.bytes), out);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error_text(), "invalid updater binary format") << c.name;
  }
}

// A tree packed by pack_tree rather than make_tar; a file made 0666 must come out 0644, e.g. 0666
// with the group and others write bits (0022) cleared.
TEST_F(Unpack, AGnuTarTreeUnpacksWithItsModes) {
  fs::path tree = dir / "tree";
  make_tree(tree, "1.3.4");
  write_file(tree / "share" / "deep" / "file.txt", "deep");
  fs::permissions(tree / "share" / "deep" / "file.txt", fs::perms(0666));
  auto r = extract_archive(release_file(pack_tree(tree, dir / "t.tar.zst")), out);
  ASSERT_TRUE(r.ok()) << r.error_text();
  EXPECT_EQ(read_file(out / "share" / "deep" / "file.txt"), "deep");
  EXPECT_EQ(read_file(out / "zelvik_app"), read_file(tree / "zelvik_app"));
  struct stat st;
  ASSERT_EQ(::stat((out / "zelvik_app").c_str(), &st), 0);
  // 07777 keeps the permission and set-id bits and drops the file-type bits of st_mode.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((out / "share" / "deep" / "file.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u) << "nothing stays writable by others";
  EXPECT_TRUE(check_tree(out, "1.3.4").ok());
}

// Each case swaps one file of a valid tree for a fifo; opening a fifo for reading blocks until a
// writer appears, so check_tree must reject it without reading.
TEST_F(Unpack, ATreeCheckNeverWaitsOnAFifo) {
  struct Case {
    const char* file;
    const char* error;
  } cases[] = {
      {"zelvik_app", "the update's executable is not a regular file"},
      {"webext/libzelvik_webext.so", "the update's web-process extension is not a regular file"},
      {"VERSION", "the update's tree is version \"\", not the signed 1.3.4"},
  };
  for (const auto& c : cases) {
    // &c - cases is the case's index 0, 1 or 2, giving each case a folder of its own.
    fs::path tree = dir / (std::string("fifo-") + std::to_string(&c - cases));
    make_tree(tree, "1.3.4");
    fs::remove(tree / c.file);
    ASSERT_EQ(::mkfifo((tree / c.file).c_str(), 0755), 0);
    auto r = check_tree(tree, "1.3.4");
    ASSERT_FALSE(r.ok()) << c.file;
    EXPECT_EQ(r.error_text(), c.error);
  }
}

// root/app holds a 1.3.3 tree; the layout found from its executable is what every install and
// roll-back here works on.
class Install : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path root = dir / "root";
  InstallLayout layout;
  void SetUp() override {
    make_tree(root / "app", "1.3.3");
    auto l = detect_layout(root / "app" / "zelvik_app");
    ASSERT_TRUE(l);
    layout = *l;
  }
  // tree_version, when given, lets the tree's VERSION differ from the version used in the file
  // names.
  ReleaseFile release(const std::string& version, const std::string& tree_version = "") {
    fs::path tree = dir / ("tree-" + version);
    make_tree(tree, tree_version.empty() ? version : tree_version);
    return release_file(pack_tree(tree, dir / ("r-" + version + ".tar.zst")));
  }
  // Drops the last character, the newline ending VERSION; an empty read is returned as is.
  std::string version_of(const std::string& sub) {
    std::string v = read_file(root / sub / "VERSION");
    return v.empty() ? v : v.substr(0, v.size() - 1);
  }
  // Sorted, so the result compares with a vector written in a fixed order.
  std::vector<std::string> entries() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

// The first install moves 1.3.3 to app.prev and leaves 1.3.4 on trial with "2\n".
TEST_F(Install, SwapsTheTreeAndKeepsThePreviousOne) {
  auto r = install_archive(layout, release("1.3.4"), "1.3.4");
  ASSERT_TRUE(r.ok()) << r.error_text();
  EXPECT_EQ(version_of("app"), "1.3.4");
  EXPECT_EQ(version_of("app.prev"), "1.3.3");
  EXPECT_EQ(read_file(root / "app" / "TRIAL"), "2\n") << "the new tree is on trial";
  // Installed from the tree on trial: that tree ran the install, so it is
  // kept off trial as the one to go back to.
  r = install_archive(layout, release("1.3.5"), "1.3.5");
  ASSERT_TRUE(r.ok()) << r.error_text();
  EXPECT_EQ(version_of("app"), "1.3.5");
  EXPECT_EQ(version_of("app.prev"), "1.3.4");
  EXPECT_EQ(read_file(root / "app" / "TRIAL"), "2\n");
  EXPECT_FALSE(fs::exists(root / "app.prev" / "TRIAL"));
  // No staging or older tree is left beside the two.
  EXPECT_EQ(entries(), (std::vector<std::string>{"app", "app.prev"}));
  // roll_back puts 1.3.4 back into app/ and removes the 1.3.5 tree instead of keeping it as
  // app.prev.
  ASSERT_TRUE(roll_back(layout).ok());
  EXPECT_EQ(version_of("app"), "1.3.4");
  EXPECT_EQ(entries(), (std::vector<std::string>{"app"})) << "the tree that failed is removed";
}

// An install over a tree whose roll-back was under way (its journal, its
// trial) keeps it as app.prev off trial and out of any roll-back: the next
// start's recover_trees keeps it as the tree to go back to.
TEST_F(Install, ATreeItReplacesLeavesItsTrialAndItsRollBack) {
  // The replaced tree carries every marker of a roll-back in progress: TRIAL, ROLLBACK and its
  // temporary file.
  write_file(root / "app" / "TRIAL", "0\n");
  write_file(root / "app" / "ROLLBACK", "proving\n");
  write_file(root / "app" / "ROLLBACK.tmp", "proved\n");
  auto r = install_archive(layout, release("1.3.4"), "1.3.4");
  ASSERT_TRUE(r.ok()) << r.error_text();
  // None of the markers follow the replaced tree into app.prev.
  for (const char* marker : {"TRIAL", "ROLLBACK", "ROLLBACK.tmp"}) {
    EXPECT_FALSE(fs::exists(root / "app.prev" / marker)) << marker;
  }
  // The new tree starts with no roll-back of its own.
  EXPECT_FALSE(fs::exists(root / "app" / "ROLLBACK"));
  // Once the new tree has left its trial, the next start puts the trees in
  // order: the tree to go back to stays.
  fs::remove(root / "app" / "TRIAL");
  // With no TRIAL on app/, recover_trees must keep app.prev (1.3.3) rather than treat it as a
  // failed tree.
  recover_trees(root);
  EXPECT_EQ(entries(), (std::vector<std::string>{"app", "app.prev"}));
  EXPECT_EQ(version_of("app.prev"), "1.3.3");
}

// A failed unpack changes nothing: app/ stays 1.3.3 and no staging folder is left.
TEST_F(Install, ContentThatIsNoArchiveKeepsTheInstalledTree) {
  auto r = install_archive(layout, release_file("MZ not an update"), "1.3.4");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error_text(), "invalid updater binary format");
  EXPECT_EQ(version_of("app"), "1.3.3");
  EXPECT_EQ(entries(), (std::vector<std::string>{"app"}));
}

// An archive holding STAGED or TRIAL is refused with the duplicate-entry text, and app/ and the
// root listing stay as they were.
TEST_F(Install, AnArchiveThatCarriesAMarkerOfItsOwnIsRefused) {
  for (const char* marker : {"STAGED", "TRIAL"}) {
    fs::path tree = dir / ("marked-" + std::string(marker));
    make_tree(tree, "1.3.4");
    write_file(tree / marker, "9\n");
    auto r =
        install_archive(layout, release_file(pack_tree(tree, dir / "marked.tar.zst")), "1.3.4");
    ASSERT_FALSE(r.ok()) << marker;
    EXPECT_NE(r.error_text().find("appears twice"), std::string::npos) << r.error_text();
    EXPECT_EQ(version_of("app"), "1.3.3");
    EXPECT_EQ(entries(), (std::vector<std::string>{"app"}));
  }
}

// A full disk names the folder and the room the whole tree needs: the tree is
// unpacked into a small file system of its own (a tmpfs in a mount namespace
// of a child process).
TEST_F(Install, AFullDiskNamesTheFolderAndTheRoomNeeded) {
  // Two files of 3u << 20 = 3,145,728 bytes each put the tree above 6 MiB, more than the 4 MiB
  // tmpfs mounted below can hold.
  fs::path tree = dir / "big";
  make_tree(tree, "1.3.4");
  std::string noise(3u << 20, '\0');
  // Each byte comes from its index, so the contents repeat from run to run.
  for (std::size_t i = 0; i < noise.size(); ++i)
    noise[i] = static_cast<char>((i * 2654435761u) >> 13);
  write_file(tree / "data" / "a", noise);
  write_file(tree / "data" / "b", noise);
  const ReleaseFile archive = release_file(pack_tree(tree, dir / "big.tar.zst"));
  // Sums the regular files only; the expected message shows this in MiB with one decimal, e.g.
  // 6,291,456 bytes plus the tree's own files gives a little over 6.0.
  std::uint64_t tree_bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(tree)) {
    if (e.is_regular_file()) tree_bytes += e.file_size();
  }
  const fs::path small = dir / "small";
  fs::create_directories(small);
  // The pipe carries the child's one result back; the child never returns into the test framework.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    // Writes the text and exits at once, so a "skip" ends the child before any install.
    auto say = [&](const std::string& text) {
      (void)!::write(pipe_fds[1], text.data(), text.size());
      ::_exit(0);
    };
    // A new mount namespace with mounts made private keeps the tmpfs out of the parent's view; any
    // failure (such as no privilege) reports "skip".
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=4m") != 0) {
      say("skip");
    }
    // The tree and the install live wholly on the 4 MiB tmpfs; the layout is built by hand with
    // small as root.
    make_tree(small / "app", "1.3.3");
    InstallLayout l{small, small / "app" / "zelvik_app"};
    auto r = install_archive(l, archive, "1.3.4");
    std::string names;
    // The listing after the install shows whether the staging folder was cleaned up.
    for (const auto& e : fs::directory_iterator(small)) names += e.path().filename().string() + " ";
    say((r.ok() ? std::string("ok") : r.error_text()) + "\n" + names);
  }
  ::close(pipe_fds[1]);
  std::string got;
  char buf[512];
  // Reads to end of file, which comes once the child exits, since the parent closed its own write
  // end first.
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  ::close(pipe_fds[0]);
  ::waitpid(pid, nullptr, 0);
  // The exact text "skip" only comes from a failed namespace or mount.
  if (got == "skip") GTEST_SKIP() << "no mount namespace here";
  char mib[32];
  // E.g. 6,300,000 bytes / 1,048,576 = 6.008…, printed as "6.0".
  std::snprintf(mib, sizeof mib, "%.1f", static_cast<double>(tree_bytes) / (1 << 20));
  // rfind(..., 0) == 0 checks a prefix only, because the free space reported after "chỉ còn "
  // varies.
  EXPECT_EQ(got.rfind("Không đủ chỗ trống trong thư mục " + small.string() + ": bản cập nhật cần " +
                          std::string(mib) + " MiB ở đó, hiện chỉ còn ",
                      0),
            0u)
      << got;
  // The operating system's own error text is kept in the message.
  EXPECT_NE(got.find("(No space left on device (os error 28))"), std::string::npos) << got;
  // The listing ends with "app " after the newline, so app/ is the only entry left on the tmpfs.
  EXPECT_TRUE(got.ends_with("\napp ")) << "only app/ is left: " << got;
}

// What a cut-short install or roll-back leaves, and what the next start makes of it.
struct Leftovers {
  // leave builds the state left behind, entries_after is the sorted root listing recover_trees
  // must leave, prev_version what app.prev must hold.
  const char* name;
  std::function<void(const fs::path& root)> leave;
  std::vector<std::string> entries_after;
  const char* prev_version;  // "" when there is no app.prev
};

class Recover : public Install, public ::testing::WithParamInterface<Leftovers> {};

// In every case app/ keeps 1.3.3; only what sits beside it changes.
TEST_P(Recover, PutsTheTreesInOrder) {
  GetParam().leave(root);
  recover_trees(root);
  EXPECT_EQ(entries(), GetParam().entries_after);
  EXPECT_EQ(version_of("app"), "1.3.3");
  // Tests the first character, so "" means no app.prev is expected.
  if (*GetParam().prev_version) {
    EXPECT_EQ(version_of("app.prev"), GetParam().prev_version);
    // symlink_status also sees a ROLLBACK that is a link, dangling or not.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "app.prev" / "ROLLBACK")));
  }
  // Only the link case makes dir/outside; its unchanged text shows the link itself was removed.
  if (fs::exists(dir / "outside")) {
    EXPECT_EQ(read_file(dir / "outside"), "proved\n") << "a link is removed, never followed";
  }
  EXPECT_FALSE(fs::exists(root / "app" / "STAGED"));
  EXPECT_FALSE(fs::exists(root / "app.prev" / "TRIAL")) << "the tree to go back to is off trial";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Recover,
    ::testing::Values(
        Leftovers{"nothing", [](const fs::path&) {}, {"app"}, ""},
        Leftovers{"marked_staging",
                  [](const fs::path& r) {
                    // A staging tree still marked STAGED was never swapped in, so it is removed.
                    make_tree(r / "app.staging-aaaaaaaaaaaa", "1.3.4");
                    write_file(r / "app.staging-aaaaaaaaaaaa" / "STAGED", "");
                  },
                  {"app"},
                  ""},
        Leftovers{"empty_staging",
                  [](const fs::path& r) { fs::create_directories(r / "app.staging-bbbbbbbbbbbb"); },
                  {"app"},
                  ""},
        Leftovers{"replaced_tree_without_prev",
                  [](const fs::path& r) { make_tree(r / "app.staging-cccccccccccc", "1.3.2"); },
                  {"app", "app.prev"},
                  "1.3.2"},
        Leftovers{"replaced_tree_beside_older_prev",
                  [](const fs::path& r) {
                    // With app/ marked STAGED, the unmarked staging tree (1.3.2) is the one app/
                    // replaced; it takes the place of the older 1.3.1 app.prev.
                    make_tree(r / "app.prev", "1.3.1");
                    make_tree(r / "app.staging-dddddddddddd", "1.3.2");
                    write_file(r / "app" / "STAGED", "");
                  },
                  {"app", "app.prev"},
                  "1.3.2"},
        // A roll-back killed between its swap and the proof that the old
        // version starts: the failed tree stays beside it, off trial.
        Leftovers{"prev_on_trial",
                  [](const fs::path& r) {
                    make_tree(r / "app.prev", "1.3.4");
                    write_file(r / "app.prev" / "TRIAL", "0\n");
                  },
                  {"app", "app.prev"},
                  "1.3.4"},
        Leftovers{"replaced_tree_on_trial",
                  [](const fs::path& r) {
                    // A staging tree on trial is the replaced one; it becomes app.prev, off trial.
                    make_tree(r / "app.staging-gggggggggggg", "1.3.2");
                    write_file(r / "app.staging-gggggggggggg" / "TRIAL", "1\n");
                  },
                  {"app", "app.prev"},
                  "1.3.2"},
        // The failed tree of a roll-back, left by a kill after the old tree
        // went back into app/: removed.
        Leftovers{"failed_tree_after_its_roll_back",
                  [](const fs::path& r) {
                    // A ROLLBACK reading "proved" in app.prev with no trial in app/ marks the
                    // failed tree, which is removed.
                    make_tree(r / "app.prev", "1.3.4");
                    write_file(r / "app.prev" / "ROLLBACK", "proved\n");
                  },
                  {"app"},
                  ""},
        // Beside a tree on trial, or one whose roll-back is under way,
        // app.prev is the tree to go back to: a ROLLBACK there (whatever it
        // is) goes alone.
        Leftovers{"prev_marked_beside_a_tree_on_trial",
                  [](const fs::path& r) {
                    // app/ is on trial, so app.prev is kept and only its ROLLBACK goes.
                    write_file(r / "app" / "TRIAL", "2\n");
                    make_tree(r / "app.prev", "1.3.2");
                    write_file(r / "app.prev" / "ROLLBACK", "proved\n");
                  },
                  {"app", "app.prev"},
                  "1.3.2"},
        Leftovers{"prev_marked_beside_a_roll_back",
                  [](const fs::path& r) {
                    // ROLLBACK is a folder with contents here; it must still be removed whole.
                    write_file(r / "app" / "ROLLBACK", "proving\n");
                    make_tree(r / "app.prev", "1.3.2");
                    fs::create_directories(r / "app.prev" / "ROLLBACK" / "inside");
                  },
                  {"app", "app.prev"},
                  "1.3.2"},
        Leftovers{"prev_marked_by_a_link_beside_a_tree_on_trial",
                  [](const fs::path& r) {
                    write_file(r / "app" / "TRIAL", "1\n");
                    make_tree(r / "app.prev", "1.3.2");
                    write_file(r.parent_path() / "outside", "proved\n");
                    fs::create_symlink(r.parent_path() / "outside", r / "app.prev" / "ROLLBACK");
                  },
                  {"app", "app.prev"},
                  "1.3.2"},
        Leftovers{"old_trees",
                  [](const fs::path& r) {
                    // Every app.old-* tree is removed, filled or empty, and app.prev stays.
                    make_tree(r / "app.prev", "1.3.2");
                    make_tree(r / "app.old-eeeeeeeeeeee", "1.3.1");
                    fs::create_directories(r / "app.old-ffffffffffff");
                  },
                  {"app", "app.prev"},
                  "1.3.2"}),
    [](const auto& info) { return std::string(info.param.name); });

// spoil breaks one thing in a valid tree before it is packed; error_part must appear in the
// refusal.
struct TreeFault {
  const char* name;
  std::function<void(const fs::path&)> spoil;
  const char* error_part;
};

class BadTree : public Install, public ::testing::WithParamInterface<TreeFault> {};

// Each fault is caught after unpacking, yet app/ stays 1.3.3 and no staging folder is left.
TEST_P(BadTree, IsRefusedAndTheInstalledTreeStays) {
  fs::path tree = dir / "bad";
  make_tree(tree, "1.3.4");
  GetParam().spoil(tree);
  auto r = install_archive(layout, release_file(pack_tree(tree, dir / "bad.tar.zst")), "1.3.4");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error_text().find(GetParam().error_part), std::string::npos) << r.error_text();
  EXPECT_EQ(version_of("app"), "1.3.3");
  EXPECT_EQ(entries(), (std::vector<std::string>{"app"})) << "the staging folder is removed";
}

INSTANTIATE_TEST_SUITE_P(
    StagedTree, BadTree,
    ::testing::Values(
        TreeFault{"other_version", [](const fs::path& t) { write_file(t / "VERSION", "1.3.5\n"); },
                  "not the signed 1.3.4"},
        TreeFault{"no_extension", [](const fs::path& t) { fs::remove_all(t / "webext"); },
                  "no web-process extension"},
        TreeFault{"no_executable", [](const fs::path& t) { fs::remove(t / "zelvik_app"); },
                  "no executable"},
        TreeFault{"not_elf", [](const fs::path& t) { write_file(t / "zelvik_app", "#!/bin/sh\n"); },
                  "not an ELF file"},
        TreeFault{"other_architecture",
                  [](const fs::path& t) {
                    // Rewrites the header field named below in a copy of the real executable.
                    std::string elf = read_file(t / "zelvik_app");
                    elf[18] = 0xB7;  // e_machine: AArch64
                    elf[19] = 0;
                    write_file(t / "zelvik_app", elf);
                    // The rewrite resets the mode, so 0755 is restored to leave the architecture
                    // as the only fault.
                    fs::permissions(t / "zelvik_app", fs::perms(0755));
                  },
                  "another architecture"},
        TreeFault{"not_executable",
                  [](const fs::path& t) { fs::permissions(t / "zelvik_app", fs::perms(0644)); },
                  "not executable"},
        TreeFault{"no_marker", [](const fs::path& t) { fs::remove(t / "SELF_UPDATE"); },
                  "self-update marker"}),
    [](const auto& info) { return std::string(info.param.name); });

// Parameterised by the step at which the installing child kills itself.
class KilledInstall : public Install, public ::testing::WithParamInterface<InstallStep> {};

TEST_P(KilledInstall, LeavesACompleteTreeAndTheNextInstallWorks) {
  // Run a first install so that an app.prev exists and must be cleared too.
  ASSERT_TRUE(install_archive(layout, release("1.3.4"), "1.3.4").ok());
  // The archive is built before the fork, so the child only installs.
  const ReleaseFile archive = release("1.3.5");
  const InstallStep stop_at = GetParam();
  pid_t pid = ::fork();
  if (pid == 0) {
    (void)install_archive(layout, archive, "1.3.5", {}, [stop_at](InstallStep s) {
      // SIGKILL cannot be caught, so no cleanup of the installer runs after this step.
      if (s == stop_at) ::kill(::getpid(), SIGKILL);
    });
    ::_exit(0);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFSIGNALED(st)) << "the install was stopped at its step";
  const std::string now = version_of("app");
  EXPECT_TRUE(now == "1.3.4" || now == "1.3.5") << now;
  // Steps compare by order: from Swapped on, app/ already holds 1.3.5.
  EXPECT_EQ(now, stop_at >= InstallStep::Swapped ? "1.3.5" : "1.3.4");
  // Whichever version app/ holds, its tree must be whole.
  auto check = check_tree(root / "app", now);
  EXPECT_TRUE(check.ok()) << check.error_text();
  // The staging folder keeps its STAGED marker up to the exchange: killed
  // right after it, the new app/ still has it (recover_trees takes it away).
  EXPECT_EQ(fs::exists(root / "app" / "STAGED"), stop_at == InstallStep::Swapped);
  // The tree in app/ is on trial with "2\n" at every step.
  EXPECT_EQ(read_file(root / "app" / "TRIAL"), "2\n") << "whichever tree app/ holds is on trial";
  // The next start puts the tree that app/ had back as app.prev.
  recover_trees(root);
  EXPECT_EQ(entries(), (std::vector<std::string>{"app", "app.prev"}));
  // Before Swapped, app.prev is still the 1.3.3 tree from the first install; from Swapped on, the
  // replaced 1.3.4 tree takes its place.
  EXPECT_EQ(version_of("app.prev"), stop_at >= InstallStep::Swapped ? "1.3.4" : "1.3.3");
  EXPECT_FALSE(fs::exists(root / "app" / "STAGED"));
  EXPECT_FALSE(fs::exists(root / "app.prev" / "TRIAL"));
  // The next install works on what is left.
  auto r = install_archive(layout, release("1.3.6"), "1.3.6");
  // The install after recovery leaves only app and app.prev, whatever step was cut.
  ASSERT_TRUE(r.ok()) << r.error_text();
  EXPECT_EQ(version_of("app"), "1.3.6");
  EXPECT_EQ(entries(), (std::vector<std::string>{"app", "app.prev"}));
}

// Indexes names by the step's integer value, so this order has to follow InstallStep's.
std::string step_name(const ::testing::TestParamInfo<InstallStep>& info) {
  static const char* names[] = {"Unpacked", "Checked",     "Synced",  "Swapped",
                                "Unmarked", "PrevCleared", "PrevKept"};
  return names[static_cast<int>(info.param)];
}

// One test per step, from unpacked to the previous tree kept.
INSTANTIATE_TEST_SUITE_P(EveryStep, KilledInstall,
                         ::testing::Values(InstallStep::Unpacked, InstallStep::Checked,
                                           InstallStep::Synced, InstallStep::Swapped,
                                           InstallStep::Unmarked, InstallStep::PrevCleared,
                                           InstallStep::PrevKept),
                         step_name);

// Only an executable named zelvik_app, inside an app/ folder that has SELF_UPDATE, yields a
// layout.
TEST(Layout, OnlyAnInstalledTreeWithTheMarkerUpdatesItself) {
  TempDir dir;
  make_tree(dir / "root" / "app", "1.3.3");
  make_tree(dir / "build", "1.3.3");
  make_tree(dir / "nomark" / "app", "1.3.3");
  fs::remove(dir / "nomark" / "app" / "SELF_UPDATE");
  auto l = detect_layout(dir / "root" / "app" / "zelvik_app");
  ASSERT_TRUE(l);
  // The root is the folder holding app/.
  EXPECT_EQ(l->root, dir / "root");
  EXPECT_FALSE(detect_layout(dir / "build" / "zelvik_app"));
  EXPECT_FALSE(detect_layout(dir / "nomark" / "app" / "zelvik_app"));
  // A path under /usr/lib gives no layout; the tree does not exist there.
  EXPECT_FALSE(detect_layout("/usr/lib/zelvik/app/zelvik_app"));
  EXPECT_FALSE(detect_layout(dir / "root" / "app" / "other_name"));
}

}  // namespace
}  // namespace zelvik::update

// What the web engine may take of the machine, the watch of its temporary
// files, and a window's reloads after its web process ended.
#include "framework/engine_limits.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include "framework/web_process_death.h"

namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kGiB = 1024 * kMiB;

TEST(EngineLimits, ReleaseLimitsLeaveTheMachineRoom) {
  struct Case {
    std::uint64_t ram, volume;
    unsigned web, network;
    std::uint64_t temp;
  } cases[] = {
      // Small machines get the floors, big ones the ceilings; between, a
      // third of the memory for a web process, an eighth for the network
      // process, a twentieth of the volume for temporary files.
      {2 * kGiB, 32 * kGiB, 1024, 512, 32 * kGiB / 20},
      {6 * kGiB, 128 * kGiB, 2048, 768, 2 * kGiB},
      {64 * kGiB, 1024 * kGiB, 3072, 2048, 2 * kGiB},
      {1 * kGiB, 2 * kGiB, 1024, 512, 256 * kMiB},
  };
  for (const auto& c : cases) {
    const auto l = fw::release_engine_limits(c.ram, c.volume);
    EXPECT_EQ(l.web_process_mib, c.web) << c.ram;
    EXPECT_EQ(l.network_process_mib, c.network) << c.ram;
    EXPECT_EQ(l.temp_bytes, c.temp) << c.volume;
    EXPECT_DOUBLE_EQ(l.origin_storage_ratio, 0.25);
  }
}

// A folder of temporary files: only the network process's ("Blob-" regular
// files) count, by the disk they take; counting stops past a bound.
TEST(EngineLimits, TempUsageCountsTheNetworkProcesssFiles) {
  const fs::path dir =
      fs::temp_directory_path() / ("zelvik-engine-tmp-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "Blob-dir");
  const std::string mib(kMiB, 'x');
  for (const char* n : {"Blob-a", "Blob-b", "Blob-c", "other"}) std::ofstream(dir / n) << mib;
  fs::create_symlink(dir / "Blob-a", dir / "Blob-link");
  fw::EngineLimits limits;
  limits.temp_bytes = 10 * kMiB;
  limits.temp_files = 10;
  auto u = fw::engine_temp_usage(dir, limits);
  EXPECT_EQ(u.files, 3u);
  EXPECT_GE(u.bytes, 3 * kMiB);
  EXPECT_FALSE(u.over);
  EXPECT_EQ(u.names.size(), 3u);
  limits.temp_bytes = 2 * kMiB - 1;
  u = fw::engine_temp_usage(dir, limits);
  EXPECT_TRUE(u.over);
  EXPECT_EQ(u.files, 2u);
  limits.temp_bytes = 10 * kMiB;
  limits.temp_files = 1;
  EXPECT_TRUE(fw::engine_temp_usage(dir, limits).over);
  fs::remove_all(dir);
}

TEST(EngineLimits, ChildProcessesByName) {
  const pid_t kid = ::fork();
  ASSERT_GE(kid, 0);
  if (kid == 0) {
    ::prctl(PR_SET_NAME, "zelvik-test-kid");
    ::pause();
    ::_exit(0);
  }
  std::vector<pid_t> found;
  for (int i = 0; i < 500 && found.empty(); ++i) {
    found = fw::child_processes(::getpid(), "zelvik-test-kid");
    if (found.empty()) ::usleep(10000);
  }
  EXPECT_EQ(found, std::vector<pid_t>{kid});
  EXPECT_TRUE(fw::child_processes(::getpid(), "zelvik-test-ki").empty());
  EXPECT_TRUE(fw::child_processes(kid, "zelvik-test-kid").empty());
  ::kill(kid, SIGKILL);
  ::waitpid(kid, nullptr, 0);
  EXPECT_TRUE(fw::child_processes(::getpid(), "zelvik-test-kid").empty());
}

// A page whose web process ends is loaded again at most kReloads times in
// any kWindow; once the oldest of them is a window ago, once more.
TEST(ReloadBudget, AFewReloadsAMinute) {
  using fw::ReloadBudget;
  ReloadBudget budget;
  const auto t0 = ReloadBudget::Clock::now();
  for (std::size_t i = 0; i < ReloadBudget::kReloads; ++i) {
    EXPECT_TRUE(budget.take(t0 + std::chrono::seconds(10 * i))) << i;
  }
  EXPECT_FALSE(budget.take(t0 + std::chrono::seconds(30)));
  EXPECT_FALSE(budget.take(t0 + ReloadBudget::kWindow - std::chrono::milliseconds(1)));
  EXPECT_EQ(budget.recent(t0 + std::chrono::seconds(30)), ReloadBudget::kReloads);
  EXPECT_TRUE(budget.take(t0 + ReloadBudget::kWindow));
  EXPECT_FALSE(budget.take(t0 + ReloadBudget::kWindow + std::chrono::seconds(1)));
  // A quiet spell gives the whole budget back.
  const auto later = t0 + 10 * ReloadBudget::kWindow;
  for (std::size_t i = 0; i < ReloadBudget::kReloads; ++i) EXPECT_TRUE(budget.take(later));
  EXPECT_FALSE(budget.take(later));
}

TEST(ReloadBudget, Records) {
  using fw::WebProcessEnd;
  EXPECT_EQ(fw::web_process_end_record("main", WebProcessEnd::ExceededMemoryLimit, 768, true, 1),
            "[WebProcess] The web process of window main ended: it exceeded its memory limit of "
            "768 MiB; the page is loaded again (1 of 3 in 60 s)");
  EXPECT_EQ(fw::web_process_end_record("main", WebProcessEnd::Crashed, 768, false, 3),
            "[WebProcess] The web process of window main ended: it crashed or was killed; it was "
            "loaded again 3 times in the last 60 s: the window shows why and waits for the "
            "user's reload");
}

}  // namespace

/*
 * Checks how the step cache folder is measured and cleared, first by direct calls and then through
 * background workers. Each test points the cache at a temporary folder with CacheHome, fills that
 * folder by hand, and compares what the calls report with what is left on disk. The worker test
 * receives each result over a channel and joins the thread before checking the repaint count.
 */
#include "apps/korvaine/src/document/step_cache/step_cache_usage.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>

#include "apps/korvaine/src/document/step_cache/step_cache.h"
#include "tests/support/temp_folder.h"

namespace korvaine::document {
namespace {
namespace fs = std::filesystem;

// Redirects the process-wide XDG_CACHE_HOME for one test. It must be constructed before any cache
// call in the test, and the destructor restores the earlier value, or unsets the variable if there
// was none.
class CacheHome {
 public:
  CacheHome() {
    const char* old = std::getenv("XDG_CACHE_HOME");
    // The value is copied into a string because the setenv below may invalidate the pointer from
    // getenv.
    if (old) old_ = old;
    ::setenv("XDG_CACHE_HOME", temp_.path().c_str(), 1);
  }
  ~CacheHome() {
    if (old_) {
      ::setenv("XDG_CACHE_HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CACHE_HOME");
    }
  }
  // Only computes the path and creates nothing, so tests that need the folder must create it
  // themselves.
  fs::path folder() const { return temp_.path() / "Korvaine" / "step-mesh-v4"; }

 private:
  test_support::TempFolder temp_;
  std::optional<std::string> old_;
};

void write_sized(const fs::path& path, std::size_t size) {
  std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

// Backdates both access and modification time. A failed ASSERT here returns from this helper only;
// the calling test carries on, marked as failed.
void age(const fs::path& path, int seconds) {
  std::time_t when = std::time(nullptr) - seconds;
  timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(StepCacheUsage, a_missing_folder_measures_zero_and_clears) {
  CacheHome home;
  auto usage = step_cache_measure();
  ASSERT_TRUE(usage.ok()) << usage.error();
  EXPECT_EQ(*usage, 0u);
  EXPECT_TRUE(step_cache_clear().ok());
  EXPECT_FALSE(fs::exists(home.folder()));
}

TEST(StepCacheUsage, counts_and_clears_entries_only) {
  CacheHome home;
  fs::create_directories(home.folder());
  const fs::path lower = home.folder() / std::string(64, 'a');
  const fs::path upper = home.folder() / std::string(64, 'B');
  const fs::path young_temp = home.folder() / ("." + std::string(64, 'c') + ".tmp-7-0");
  const fs::path stale_temp = home.folder() / ("." + std::string(64, 'd') + ".tmp-7-1");
  const fs::path notes = home.folder() / "notes.txt";
  const fs::path link = home.folder() / std::string(64, 'e');
  const fs::path sub = home.folder() / std::string(64, 'f');
  write_sized(lower, 1000);
  write_sized(upper, 2000);
  write_sized(young_temp, 500);
  write_sized(stale_temp, 500);
  // Two hours old, while young_temp keeps its fresh time; otherwise the two have the same size and
  // name pattern.
  age(stale_temp, 7200);
  write_sized(notes, 700);
  fs::create_symlink(notes, link);
  fs::create_directory(sub);

  auto usage = step_cache_measure();
  ASSERT_TRUE(usage.ok()) << usage.error();
  // 1000 + 2000: temporaries, notes, the link and the directory add nothing, although link and sub
  // have 64-character names like real entries.
  EXPECT_EQ(*usage, 3000u);

  ASSERT_TRUE(step_cache_clear().ok());
  EXPECT_FALSE(fs::exists(lower));
  EXPECT_FALSE(fs::exists(upper));
  EXPECT_FALSE(fs::exists(stale_temp));
  EXPECT_TRUE(fs::exists(young_temp));  // may belong to a store in progress
  EXPECT_TRUE(fs::exists(notes));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::is_directory(sub));
  EXPECT_TRUE(fs::is_directory(home.folder()));
  // Zero even though young_temp is still there with its 500 bytes.
  EXPECT_EQ(*step_cache_measure(), 0u);
}

TEST(StepCacheUsage, listing_failures_carry_their_texts) {
  CacheHome home;
  // A plain file where the folder should be cannot be listed, even by root.
  fs::create_directories(home.folder().parent_path());
  write_sized(home.folder(), 10);
  auto usage = step_cache_measure();
  auto cleared = step_cache_clear();
  ASSERT_FALSE(usage.ok());
  // rfind with start position 0 can match only at the beginning, so this is a prefix test; the
  // system's reason after it may vary.
  EXPECT_EQ(usage.error().rfind("Could not measure the CAD file cache: ", 0), 0u) << usage.error();
  ASSERT_FALSE(cleared.ok());
  EXPECT_EQ(cleared.error().rfind("Could not clear the CAD file cache: ", 0), 0u)
      << cleared.error();
  EXPECT_TRUE(fs::is_regular_file(home.folder()));
}

TEST(StepCacheUsage, workers_deliver_one_result_each_and_request_a_repaint) {
  CacheHome home;
  fs::create_directories(home.folder());
  write_sized(home.folder() / std::string(64, '1'), 1234);
  std::atomic<int> repaints{0};
  // Runs on the worker threads and captures the counter by reference, hence the atomic and the
  // joins before it is read.
  auto repaint = [&] { ++repaints; };

  auto [usage_tx, usage_rx] = base::make_channel<StepCacheUsage>();
  auto usage_worker = spawn_step_cache_usage(std::move(usage_tx), repaint);
  ASSERT_TRUE(usage_worker.ok());
  EXPECT_EQ(usage_worker->name(), "korvaine-step-cache-usage");
  auto usage = usage_rx.recv();
  ASSERT_TRUE(usage && usage->ok());
  EXPECT_EQ(**usage, 1234u);
  usage_worker->join();
  EXPECT_FALSE(usage_rx.recv());  // the worker released its sender

  auto [clear_tx, clear_rx] = base::make_channel<StepCacheCleared>();
  auto clear_worker = spawn_step_cache_clear(std::move(clear_tx), repaint);
  ASSERT_TRUE(clear_worker.ok());
  EXPECT_EQ(clear_worker->name(), "korvaine-step-cache-clear");
  auto cleared = clear_rx.recv();
  ASSERT_TRUE(cleared && cleared->ok());
  clear_worker->join();
  EXPECT_EQ(repaints.load(), 2);
  EXPECT_EQ(*step_cache_measure(), 0u);

  // A window that went away before the result: the worker still ends cleanly.
  auto [gone_tx, gone_rx] = base::make_channel<StepCacheUsage>();
  gone_rx.close();
  // The receiver is already closed and there is no repaint callback, so the worker has nobody to
  // deliver to or notify.
  auto orphan = spawn_step_cache_usage(std::move(gone_tx), nullptr);
  ASSERT_TRUE(orphan.ok());
  orphan->join();
}

}  // namespace
}  // namespace korvaine::document

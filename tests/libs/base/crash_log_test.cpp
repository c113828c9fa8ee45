#include "libs/base/crash_log.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/logs_folder.h"

namespace korvaine::base {
namespace {
namespace fs = std::filesystem;

using test_support::LogsFolder;
using test_support::read_all;

// The rotation happens once per process, so this case must write the process's first entry.
TEST(CrashLog, the_first_entry_rotates_the_log_and_later_ones_are_appended) {
  LogsFolder folder;
  fs::create_directories(folder.logs());
  std::ofstream(folder.logs() / "crash.log", std::ios::binary) << "last run's report\n";
  ASSERT_EQ(crash_log_path(), folder.logs() / "crash.log");

  write_crash_log("first");
  write_crash_log("second");

  EXPECT_EQ(read_all(folder.logs() / "crash.previous.log"), "last run's report\n");
  const std::string log = read_all(folder.logs() / "crash.log");
  const std::size_t first = log.find(" ===\nfirst\n");
  const std::size_t second = log.find(" ===\nsecond\n");
  EXPECT_EQ(log.rfind("\n=== ", 0), 0u) << log;
  ASSERT_NE(first, std::string::npos) << log;
  ASSERT_NE(second, std::string::npos) << log;
  EXPECT_LT(first, second);
  EXPECT_TRUE(log.ends_with("second\n")) << log;
}

TEST(CrashLog, a_crash_log_that_is_a_folder_is_neither_copied_nor_written) {
  LogsFolder folder;
  fs::create_directories(folder.logs() / "crash.log");
  write_crash_log("Korvaine panicked: test");
  EXPECT_TRUE(fs::is_directory(folder.logs() / "crash.log"));
  EXPECT_TRUE(fs::is_empty(folder.logs() / "crash.log"));
  EXPECT_FALSE(fs::exists(folder.logs() / "crash.previous.log"));
}

TEST(CrashLog, without_home_the_logs_folder_comes_from_the_password_database) {
  const char* saved = std::getenv("HOME");
  std::string home = saved ? saved : "";
  ::unsetenv("HOME");
  ::unsetenv("XDG_STATE_HOME");
  auto folder = log_dir();
  if (saved) ::setenv("HOME", home.c_str(), 1);

  passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(*folder, fs::path(entry->pw_dir) / ".local/state/Korvaine/logs");
}

}  // namespace
}  // namespace korvaine::base

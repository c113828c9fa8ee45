#include "apps/korvaine/src/instance/instance_lock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "tests/support/temp_folder.h"

namespace korvaine::instance {
namespace {
namespace fs = std::filesystem;

using test_support::TempFolder;

TEST(InstanceLock, only_one_holder_at_a_time) {
  TempFolder folder;
  std::string name = instance_lock_file_name();
  ASSERT_EQ(name.size(), 9u + 36u);
  EXPECT_EQ(name.rfind("Korvaine-", 0), 0u);
  for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(name[9 + i], '-');

  auto first = take_instance_lock(folder.path());
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(first->held());
  EXPECT_TRUE(fs::is_regular_file(folder.path() / name));
  // flock locks belong to the open file, so a second open in this process competes too.
  auto second = take_instance_lock(folder.path());
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second->held());
  first->close();
  auto third = take_instance_lock(folder.path());
  ASSERT_TRUE(third.ok());
  EXPECT_TRUE(third->held());
  EXPECT_TRUE(fs::exists(folder.path() / name)) << "the lock file is never removed";
}

TEST(InstanceLock, failures_have_their_texts) {
  TempFolder folder;
  auto missing = take_instance_lock(folder.path() / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "file open or create error");
  auto invalid = take_instance_lock(folder.path() / "\xff");
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error(), "invalid instance lock path");
}

TEST(InstanceLock, the_settings_folder_is_created_for_the_lock) {
  TempFolder folder;
  ::setenv("XDG_CONFIG_HOME", (folder.path() / "config").c_str(), 1);
  auto lock = check_for_running_instance();
  ::unsetenv("XDG_CONFIG_HOME");
  ASSERT_TRUE(lock.ok()) << lock.error();
  EXPECT_TRUE(lock->held());
  EXPECT_TRUE(fs::exists(folder.path() / "config/Korvaine" / instance_lock_file_name()));
}

}  // namespace
}  // namespace korvaine::instance

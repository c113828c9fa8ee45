#include "libs/base/user_folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "tests/support/scoped_env.h"
#include "tests/support/temp_folder.h"

namespace korvaine::base {
namespace {
namespace fs = std::filesystem;

using test_support::ScopedEnv;

TEST(UserFolders, xdg_variables_and_their_defaults) {
  struct Case {
    UserFolder kind;
    const char* variable;
    const char* from_variable;
    const char* from_home;
  };
  const Case cases[] = {
      {UserFolder::settings, "XDG_CONFIG_HOME", "/x/cfg/Korvaine", "/home/u/.config/Korvaine"},
      {UserFolder::caches, "XDG_CACHE_HOME", "/x/cfg/Korvaine", "/home/u/.cache/Korvaine"},
      {UserFolder::logs, "XDG_STATE_HOME", "/x/cfg/Korvaine/logs",
       "/home/u/.local/state/Korvaine/logs"},
  };
  ScopedEnv home("HOME", "/home/u");
  for (const Case& c : cases) {
    {
      ScopedEnv set(c.variable, "/x/cfg");
      EXPECT_EQ(user_folder(c.kind), fs::path(c.from_variable));
    }
    {
      ScopedEnv unset(c.variable, nullptr);
      EXPECT_EQ(user_folder(c.kind), fs::path(c.from_home));
    }
    {
      ScopedEnv relative(c.variable, "relative/dir");  // ignored, as XDG says
      EXPECT_EQ(user_folder(c.kind), fs::path(c.from_home));
    }
  }
}

TEST(UserFolders, home_falls_back_to_the_password_database_never_to_tmp) {
  ScopedEnv home("HOME", nullptr);
  ScopedEnv state("XDG_STATE_HOME", nullptr);
  auto found = home_folder();
  ASSERT_TRUE(found.has_value());  // the test user has a passwd entry
  auto logs = user_folder(UserFolder::logs);
  ASSERT_TRUE(logs.has_value());
  EXPECT_EQ(*logs, *found / ".local/state/Korvaine/logs");
}

TEST(UserFolders, ensure_creates_missing_folders_with_mode_0700) {
  test_support::TempFolder temp;
  const fs::path& root = temp.path();
  {
    ScopedEnv cache("XDG_CACHE_HOME", (root / "deep/cache").c_str());
    auto folder = ensure_user_folder(UserFolder::caches);
    ASSERT_TRUE(folder.ok()) << folder.error();
    EXPECT_EQ(*folder, root / "deep/cache/Korvaine");
    struct stat info {};
    ASSERT_EQ(::stat(folder->c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((root / "deep").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_TRUE(ensure_user_folder(UserFolder::caches).ok());  // existing folder is fine
  }
  {
    fs::path file = root / "blocker";
    std::FILE* f = std::fopen(file.c_str(), "w");
    std::fclose(f);
    ScopedEnv cache("XDG_CACHE_HOME", file.c_str());
    auto folder = ensure_user_folder(UserFolder::caches);
    ASSERT_FALSE(folder.ok());
    EXPECT_NE(folder.error().find("is not a folder"), std::string::npos);
  }
}

}  // namespace
}  // namespace korvaine::base

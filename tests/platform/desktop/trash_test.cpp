// Moving files to the trash through GIO in a home of the test's own on disk (GIO cannot trash
// on tmpfs): the trashed file and its .trashinfo record, GIO's message for a missing file, and a
// trash that cannot be written leaving the file where it was. GIO reads $HOME and
// $XDG_DATA_HOME once per process, so they are set before the first test runs.
#include "platform/desktop/trash.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tests/support/temp_folder.h"

namespace korvaine::desktop {
namespace {

namespace fs = std::filesystem;

test_support::TempFolder& home() {
  static test_support::TempFolder folder;
  return folder;
}

const bool environment_set = [] {
  ::setenv("HOME", home().path().c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home().path() / "data").c_str(), 1);
  return true;
}();

fs::path trash() { return home().path() / "data" / "Trash"; }

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

fs::path write_file(const std::string& name) {
  fs::create_directories(home().path() / "work");
  const fs::path path = home().path() / "work" / name;
  std::ofstream(path) << "0\nEOF\n";
  return path;
}

TEST(MoveToTrash, moves_the_file_with_its_trash_record) {
  ASSERT_TRUE(environment_set);
  const fs::path file = write_file("plan.dxf");
  const auto moved = move_to_trash(file);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(read_text(trash() / "files" / "plan.dxf"), "0\nEOF\n");
  const std::string info = read_text(trash() / "info" / "plan.dxf.trashinfo");
  EXPECT_NE(info.find("[Trash Info]"), std::string::npos);
  EXPECT_NE(info.find("Path=" + file.string()), std::string::npos) << info;
}

TEST(MoveToTrash, a_missing_file_gives_the_gio_message) {
  const auto moved = move_to_trash(home().path() / "work" / "gone.stl");
  ASSERT_FALSE(moved);
  EXPECT_NE(moved.error().find("No such file or directory"), std::string::npos) << moved.error();
}

TEST(MoveToTrash, an_unwritable_trash_leaves_the_file_in_place) {
  const fs::path file = write_file("kept.stl");
  // Root writes into read-only folders, so for root the trash is a plain file instead.
  fs::remove_all(trash());
  fs::create_directories(trash().parent_path());
  if (::geteuid() == 0) {
    std::ofstream(trash()) << "not a folder";
  } else {
    fs::create_directories(trash() / "files");
    fs::create_directories(trash() / "info");
    fs::permissions(trash() / "files", fs::perms::owner_read | fs::perms::owner_exec);
  }
  const auto moved = move_to_trash(file);
  ASSERT_FALSE(moved);
  EXPECT_FALSE(moved.error().empty());
  EXPECT_TRUE(fs::exists(file));
  std::error_code ignored;
  fs::permissions(trash() / "files", fs::perms::owner_all, ignored);
  fs::remove_all(trash());
}

}  // namespace
}  // namespace korvaine::desktop

/*
 * Checks how a folder is turned into the list of files the viewer can step through. The extension
 * tests settle which names count, and list_folder_files is then run on real temporary folders
 * holding links, pipes and a socket, so that file type matters as well as name. Ordering is
 * checked apart from listing, with sort_paths_by_file_name and the lower-case keys of
 * lowercase_file_name_keys. same_file_path is tested last, since two spellings of a path may mean
 * one file.
 */
#include "apps/korvaine/src/app/navigation/folder_files.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "apps/korvaine/src/app/loader/model_importers.h"
#include "tests/support/temp_folder.h"

namespace korvaine::app {
namespace {

namespace fs = std::filesystem;
using test_support::TempFolder;

// Keeps the order and the exact spelling but drops the directory, so results can be compared
// without knowing where the temporary folder lies.
std::vector<std::string> names_of(const std::vector<fs::path>& paths) {
  std::vector<std::string> names;
  for (const fs::path& path : paths) names.push_back(path.filename().string());
  return names;
}

TEST(app_core_folder_files, supported_extensions) {
  struct Case {
    const char* path;
    bool supported;
  };
  // Only the last extension counts, in any ASCII case: "a.dxf.bak" fails although it contains
  // ".dxf". A name that is nothing but ".dxf" has no extension in std::filesystem terms, so it
  // fails too.
  const Case cases[] = {
      {"a.dxf", true},      {"dir/A.DXF", true}, {"a.StL", true},  {"a.usdz", true},
      {"a.glb", true},      {"a.txt", false},    {"a", false},     {"a.", false},
      {".dxf", false},      {"a.\xff", false},   {"a.dxf.bak", false}, {"a.gltf2", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_supported_extension(c.path), c.supported) << c.path;
  EXPECT_EQ(unsupported_file_message("notes/read me.txt"),
            "notes/read me.txt is not a 3MF, COLLADA/DAE, DWG, DXF, FBX, glTF/GLB, IGES/IGS, OBJ, "
            "STEP/STP, STL, SVG/SVGZ, or USD/USDZ file");
}

TEST(app_core_folder_files, accepts_exactly_the_extensions_of_the_format_rows) {
  // Builds the expected list from model_formats() itself, so a format row whose extensions the
  // listing does not accept makes this test fail.
  TempFolder folder;
  std::vector<std::string> expected;
  for (const document::ModelFormatRow& row : loader::model_formats()) {
    for (std::string_view extension : row.extensions) {
      std::string upper(extension);
      // Upper-cases ASCII letters by hand, independent of locale; digits in an extension stay as
      // they are. The arithmetic yields an int, hence the cast back to char.
      for (char& c : upper) c = char(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
      // The stems differ as well as the case, so the pair stays two files even on a file system
      // that ignores case.
      for (const std::string& name : {"m." + std::string(extension), "N." + upper}) {
        folder.text_file(name, "x");
        expected.push_back(name);
      }
    }
  }
  for (const char* other : {"a.txt", "b.obj2", "c.stl.bak", "d.gltf2", "e.png", "f.usdx", "g"}) {
    folder.text_file(other, "x");
  }
  // The listing is in case-folded order, where "m.stl" comes before "N.STL", while a plain byte
  // sort puts "N.STL" first. Both lists are therefore sorted the same way before they are
  // compared.
  std::vector<std::string> listed = names_of(list_folder_files(folder.path() / "m.stl"));
  std::sort(listed.begin(), listed.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);
}

TEST(app_core_folder_files, sort_order) {
  struct Case {
    std::vector<std::string> input;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {{"b.dxf", "A.dxf", "c.dxf"}, {"A.dxf", "b.dxf", "c.dxf"}},
      // equal keys keep the order of the list
      {{"x/Same.stl", "y/same.stl", "z/SAME.stl"}, {"Same.stl", "same.stl", "SAME.stl"}},
      {{"z/SAME.stl", "x/same.stl"}, {"SAME.stl", "same.stl"}},
      // bytewise: '_' (0x5F) sorts before letters once those are lower case (0x61..)
      {{"b.dxf", "_a.dxf", "B1.dxf"}, {"_a.dxf", "b.dxf", "B1.dxf"}},
      // non-ASCII letters are not folded: "É" (C3 89) sorts after every ASCII letter
      {{"\xc3\x89t\xc3\xa9.dxf", "z.dxf", "e.dxf"}, {"e.dxf", "z.dxf", "\xc3\x89t\xc3\xa9.dxf"}},
      // a non-UTF-8 name is keyed by its lossy text (U+FFFD = EF BF BD), after "É"
      {{"\xff.dxf", "\xc3\x89.dxf", "a.dxf"}, {"a.dxf", "\xc3\x89.dxf", "\xff.dxf"}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    std::vector<fs::path> paths(c.input.begin(), c.input.end());
    sort_paths_by_file_name(paths);
    EXPECT_EQ(names_of(paths), c.expected);
  }
  // names_of drops the directory, so this compares a whole path to show that the first of two
  // equal keys stays first.
  std::vector<fs::path> stable = {"x/Same.stl", "y/same.stl"};
  sort_paths_by_file_name(stable);
  EXPECT_EQ(stable[0], fs::path("x/Same.stl"));
}

// Apart from notes.txt, each entry here has a supported extension, so what is left out is left out
// for its type. Links are judged by their target: link.obj is listed, while the link to a device
// and the dangling link are not.
TEST(app_core_folder_files, lists_only_regular_supported_files) {
  TempFolder folder;
  const fs::path dir = folder.path();
  folder.text_file("b.STL", "");
  folder.text_file("a.dxf", "");
  folder.text_file("notes.txt", "");
  folder.text_file("c.obj", "");
  fs::create_directory(dir / "sub.dxf");
  ASSERT_EQ(mkfifo((dir / "x.dxf").c_str(), 0600), 0);
  fs::create_symlink("/dev/null", dir / "device.obj");
  fs::create_symlink(dir / "gone.stl", dir / "broken.stl");
  fs::create_symlink(dir / "c.obj", dir / "link.obj");
  fs::create_directory(dir / "closed.stl");
  chmod((dir / "closed.stl").c_str(), 0);
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  // Zeroed first because copy() below writes no terminator. The size check leaves at least one
  // zero byte after the path.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (dir / "s.stl").string();
  ASSERT_LT(socket_path.size(), sizeof(address.sun_path));
  socket_path.copy(address.sun_path, socket_path.size());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);

  const std::vector<fs::path> files = list_folder_files(dir / "a.dxf");
  close(sock);
  // Permissions are restored before the checks, because a recursive delete of the temporary folder
  // has to read this directory.
  chmod((dir / "closed.stl").c_str(), 0700);
  EXPECT_EQ(names_of(files), (std::vector<std::string>{"a.dxf", "b.STL", "c.obj", "link.obj"}));
  for (const fs::path& file : files) EXPECT_EQ(file.parent_path(), dir);
}

// A bare file name has no parent directory and the second path names a folder that does not exist.
// Both give a one-entry list holding the path as it was passed, not an empty list or an exception.
TEST(app_core_folder_files, unlistable_folders_give_the_file_alone) {
  TempFolder folder;
  EXPECT_EQ(list_folder_files("model.dxf"), std::vector<fs::path>{"model.dxf"});
  const fs::path missing = folder.path() / "none" / "model.dxf";
  EXPECT_EQ(list_folder_files(missing), std::vector<fs::path>{missing});
}

TEST(app_core_folder_files, many_entries) {
  TempFolder folder;
  for (int i = 0; i < 10000; ++i) {
    // Odd numbers get the supported extension, so 5000 of the 10000 files must be listed.
    folder.text_file("f" + std::to_string(i) + (i % 2 ? ".stl" : ".txt"), "");
  }
  const std::vector<fs::path> files = list_folder_files(folder.path() / "f1.stl");
  ASSERT_EQ(files.size(), 5000u);
  const std::vector<std::string> keys = lowercase_file_name_keys(files);
  // Order is bytewise and not numeric: "f11.stl" comes before "f3.stl" because '1' is less than
  // '3'.
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
}

TEST(app_core_folder_files, sort_keys_are_lossy_lowercase_file_names) {
  const std::filesystem::path paths[] = {"/a/B/Part.STL",
                                         "x/\xff"
                                         "Y.obj",
                                         "plain"};
  // The invalid byte FF becomes the three bytes of U+FFFD, and the rest of the name is still
  // lower-cased. Directories are not part of a key.
  EXPECT_EQ(lowercase_file_name_keys(paths),
            (std::vector<std::string>{"part.stl", "\xEF\xBF\xBDy.obj", "plain"}));
}

TEST(app_core_folder_files, same_file_path) {
  TempFolder folder;
  const fs::path file = folder.text_file("a.dxf", "");
  fs::create_symlink(file, folder.path() / "alias.dxf");
  struct Case {
    fs::path a, b;
    bool same;
  };
  // Equal components are enough on their own; otherwise both paths must resolve on disk to the
  // same file. The alias row passes only by resolving the link, and the last row fails because
  // b.dxf does not exist.
  const Case cases[] = {
      {file, file, true},
      {"never/there.dxf", "never//there.dxf", true},  // equal components, no file needed
      {folder.path() / "." / "a.dxf", file, true},
      {folder.path() / "alias.dxf", file, true},
      {folder.path() / "b.dxf", file, false},
      {folder.path() / "b.dxf", folder.path() / "." / "b.dxf", false},  // neither canonical
  };
  for (const Case& c : cases) EXPECT_EQ(same_file_path(c.a, c.b), c.same) << c.a << " " << c.b;
}

}  // namespace
}  // namespace korvaine::app

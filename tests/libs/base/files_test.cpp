#include "libs/base/files.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>

#include "tests/support/temp_folder.h"

namespace korvaine::base {
namespace {
namespace fs = std::filesystem;

using test_support::TempFolder;

void write_plain(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::size_t entry_count(const fs::path& folder) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), {}));
}

TEST(Files, read_file_respects_the_limit_and_refuses_non_regular_files) {
  TempFolder temp;
  fs::path file = temp.path() / "part.stl";
  write_plain(file, std::string(100, 'x'));
  auto exact = read_file(file, 100);
  ASSERT_TRUE(exact.ok()) << exact.error();
  EXPECT_EQ(exact->size(), 100u);

  auto over = read_file(file, 99);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "part.stl exceeds the safety limit of 99 bytes");

  fs::path fifo = temp.path() / "texture.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto from_fifo = read_file(fifo);  // must not block waiting for a writer
  ASSERT_FALSE(from_fifo.ok());
  EXPECT_NE(from_fifo.error().find("is not a regular file"), std::string::npos);
  EXPECT_FALSE(names_regular_file(fifo));
  EXPECT_FALSE(regular_file_size(temp.path()).ok());
  EXPECT_FALSE(read_file(temp.path() / "missing.obj").ok());
}

TEST(Files, regular_file_reads_at_offsets_and_stops_at_its_opening_size) {
  TempFolder temp;
  fs::path file = temp.path() / "layer.usda";
  write_plain(file, "0123456789");
  auto opened = RegularFile::open(file, 10);
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(opened->size(), 10u);

  std::uint8_t part[4] = {};
  auto got = opened->read_at(8, part);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, 2u);
  EXPECT_EQ(part[0], '8');
  EXPECT_EQ(part[1], '9');

  // Bytes appended after opening are not read: the size is the one the limit was checked on.
  std::ofstream(file, std::ios::binary | std::ios::app) << "abc";
  auto all = opened->read_all_text();
  ASSERT_TRUE(all.ok()) << all.error();
  EXPECT_EQ(*all, "0123456789");

  auto over = RegularFile::open(file, 12);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "layer.usda exceeds the safety limit of 12 bytes");
  auto missing = RegularFile::open(temp.path() / "missing.usda");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos);
}

TEST(Files, a_failed_open_says_which_step_failed_and_words_its_errno) {
  TempFolder temp;
  RegularFile::Failure failure;
  const fs::path missing = temp.path() / "missing.3mf";
  auto opened = RegularFile::open(missing, default_file_limit_bytes, failure);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(failure.step, RegularFile::Failure::Step::open);
  EXPECT_EQ(failure.error_number, ENOENT);
  EXPECT_EQ(failure.text(), "No such file or directory");
  EXPECT_EQ(failure.text("could not open 3MF file"), "could not open 3MF file: No such file or directory");
  EXPECT_EQ(opened.error(), failure.text("could not open " + path_text(missing)));

  write_plain(temp.path() / "big.stl", "0123");
  ASSERT_FALSE(RegularFile::open(temp.path() / "big.stl", 3, failure).ok());
  EXPECT_EQ(failure.step, RegularFile::Failure::Step::too_large);
  EXPECT_EQ(failure.size, 4u);
  ASSERT_FALSE(RegularFile::open(temp.path(), default_file_limit_bytes, failure).ok());
  EXPECT_EQ(failure.step, RegularFile::Failure::Step::not_regular);
}

TEST(Files, a_mapping_holds_the_bytes_at_opening_and_outlives_the_file) {
  TempFolder temp;
  fs::path file = temp.path() / "sky.exr";
  write_plain(file, "0123456789");
  std::optional<MappedFile> mapped;
  {
    auto opened = RegularFile::open(file);
    ASSERT_TRUE(opened.ok()) << opened.error();
    auto map = MappedFile::map(*opened);
    ASSERT_TRUE(map.ok()) << map.error();
    mapped = std::move(*map);
  }
  const std::string_view text(reinterpret_cast<const char*>(mapped->bytes().data()), mapped->bytes().size());
  EXPECT_EQ(text, "0123456789");
  MappedFile moved = std::move(*mapped);
  EXPECT_TRUE(mapped->bytes().empty());
  EXPECT_EQ(moved.bytes().size(), 10u);
  write_plain(temp.path() / "empty.exr", "");
  auto empty = RegularFile::open(temp.path() / "empty.exr");
  ASSERT_TRUE(empty.ok());
  auto empty_map = MappedFile::map(*empty);
  ASSERT_TRUE(empty_map.ok()) << empty_map.error();
  EXPECT_TRUE(empty_map->bytes().empty());
}

TEST(Files, atomic_replace_writes_the_new_content_and_leaves_no_temporary) {
  TempFolder temp;
  fs::path target = temp.path() / "preferences.json";
  write_plain(target, "old");
  ASSERT_TRUE(write_file_atomic(target, std::string_view("new content")).ok());
  EXPECT_EQ(*read_text_file(target), "new content");
  EXPECT_EQ(entry_count(temp.path()), 1u);
}

TEST(Files, cache_files_are_owner_only_and_heal_a_path_that_is_no_regular_file) {
  struct Case {
    const char* name;
    void (*make)(const fs::path&);
    std::size_t entries_after;  // the file, and what was set aside
  };
  const Case cases[] = {
      {"absent", [](const fs::path&) {}, 1},
      {"a regular file", [](const fs::path& p) { write_plain(p, "old"); }, 1},
      {"an empty directory", [](const fs::path& p) { fs::create_directory(p); }, 1},
      {"a directory with files",
       [](const fs::path& p) {
         fs::create_directory(p);
         write_plain(p / "inside", "x");
       },
       2},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, 1},
  };
  const mode_t old_mask = ::umask(0);  // the mode must not depend on a permissive umask
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder temp;
    const fs::path target = temp.path() / "entry.bin";
    c.make(target);
    const std::vector<std::uint8_t> bytes{1, 2, 3};
    ASSERT_TRUE(write_cache_file(target, bytes).ok());
    struct stat info {};
    ASSERT_EQ(::lstat(target.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(*read_file(target), bytes);
    EXPECT_EQ(entry_count(temp.path()), c.entries_after);
  }
  ::umask(old_mask);
}

TEST(Files, atomic_replace_that_fails_part_way_keeps_the_old_file) {
  TempFolder temp;
  fs::path target = temp.path() / "cache.bin";
  write_plain(target, "old");

  // A file-size limit makes the write fail part-way, as a full disk would.
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &previous);
  rlimit old_limit{};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  rlimit small = old_limit;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string big(100000, 'n');
  auto result = write_file_atomic(target, std::string_view(big));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::sigaction(SIGXFSZ, &previous, nullptr);

  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().find("could not write"), std::string::npos);
  EXPECT_EQ(*read_text_file(target), "old");
  EXPECT_EQ(entry_count(temp.path()), 1u);  // the temporary file is gone

  auto no_folder = write_file_atomic(temp.path() / "absent" / "x.bin", std::string_view("x"));
  EXPECT_FALSE(no_folder.ok());
}

TEST(Files, path_naming) {
  struct Case {
    fs::path path;
    std::string extension;
    std::string name;
  };
  const Case cases[] = {
      {"/models/Model.GLTF", "gltf", "Model.GLTF"},
      {"model.gltf2", "gltf2", "model.gltf2"},
      {"archive.tar.GZ", "gz", "archive.tar.GZ"},
      {"/a/b/noext", "", "noext"},
      {"/a/caf\xE9.stl", "stl", "caf\xEF\xBF\xBD.stl"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lowercase_extension(c.path), c.extension) << c.path;
    EXPECT_EQ(file_name_text(c.path), c.name) << c.path;
  }
}

}  // namespace
}  // namespace korvaine::base

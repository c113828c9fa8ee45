/*
 * Builds the list of files that stepping through a folder uses, and compares paths for identity.
 * list_folder_files filters directory entries by extension first and by file type second, then
 * hands the survivors to sort_paths_by_file_name. The sort works on keys computed once per path,
 * so the paths keep their original spelling. Failures don't surface as errors: an unlistable
 * folder yields the given path alone, and an entry that can't be examined is left out.
 */
#include "apps/korvaine/src/app/navigation/folder_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <system_error>

#include "apps/korvaine/src/app/loader/model_importers.h"
#include "libs/base/text.h"

namespace korvaine::app {

namespace fs = std::filesystem;

bool is_supported_extension(const fs::path& path) {
  return loader::model_format_of(path) != nullptr;
}

std::string unsupported_file_message(const fs::path& path) {
  return base::utf8_lossy(path.native()) + " is not a " +
         document::format_name_list(loader::model_formats(), "or") + " file";
}

namespace {

// A directory stream closed on every path out.
struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

// The entry is a regular file, judged from the listing's type; links and unknown types are
// resolved with stat, which never opens the file it names.
bool is_regular_entry(int dir_fd, const dirent& entry) {
  // Most file systems report the type in the listing, which saves a stat for regular files.
  if (entry.d_type == DT_REG) return true;
  if (entry.d_type != DT_LNK && entry.d_type != DT_UNKNOWN) return false;
  struct stat info {};
  // The flags value 0 makes fstatat follow links, so a link to a regular file counts as one and a
  // link to a directory doesn't.
  if (fstatat(dir_fd, entry.d_name, &info, 0) != 0) return false;  // broken link, vanished
  return S_ISREG(info.st_mode);
}

}  // namespace

std::vector<fs::path> list_folder_files(const fs::path& path) {
  const fs::path folder = path.parent_path();
  // A bare file name has an empty parent; the current directory is not listed in its place.
  if (folder.empty()) return {path};
  std::unique_ptr<DIR, DirCloser> dir(opendir(folder.c_str()));
  if (!dir) return {path};
  // The descriptor belongs to the stream and is closed with it, so it must not be closed
  // separately.
  const int dir_fd = dirfd(dir.get());
  std::vector<fs::path> files;
  // readdir returns null at the end and on an error alike, so a listing that breaks off keeps the
  // entries read so far.
  while (const dirent* entry = readdir(dir.get())) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    if (!is_supported_extension(fs::path(name))) continue;  // cheap test before any stat
    if (!is_regular_entry(dir_fd, *entry)) continue;
    files.push_back(folder / name);
  }
  sort_paths_by_file_name(files);
  // Can be empty, and can lack the given path, for example when its extension is not supported.
  return files;
}

bool same_file_path(const fs::path& a, const fs::path& b) {
  // Comparing components needs no disk access, so equal paths match even when the file no longer
  // exists. The canonical forms below require both files to exist and settle cases such as links
  // or dot components.
  if (std::equal(a.begin(), a.end(), b.begin(), b.end())) return true;
  std::error_code error;
  const fs::path canonical_a = fs::canonical(a, error);
  if (error) return false;
  const fs::path canonical_b = fs::canonical(b, error);
  if (error) return false;
  return canonical_a == canonical_b;
}

std::vector<std::string> lowercase_file_name_keys(std::span<const fs::path> paths) {
  std::vector<std::string> keys;
  keys.reserve(paths.size());
  for (const fs::path& path : paths) {
    keys.push_back(base::ascii_lowercase(base::utf8_lossy(path.filename().native())));
  }
  return keys;
}

// Sorts indices rather than paths, so keys and paths stay aligned. For b.stl, A.stl, a.stl the
// keys are b.stl, a.stl, a.stl and the order becomes 1, 2, 0: A.stl, a.stl, b.stl. Digits compare
// as bytes, so part10 comes before part2.
void sort_paths_by_file_name(std::vector<fs::path>& paths) {
  const std::vector<std::string> keys = lowercase_file_name_keys(paths);
  std::vector<std::size_t> order(paths.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // std::string compares char_traits<char>, which compares as unsigned char: bytewise.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t x, std::size_t y) { return keys[x] < keys[y]; });
  std::vector<fs::path> sorted;
  sorted.reserve(paths.size());
  // The order holds each index once, so no path is moved from twice.
  for (std::size_t index : order) sorted.push_back(std::move(paths[index]));
  paths = std::move(sorted);
}

}  // namespace korvaine::app

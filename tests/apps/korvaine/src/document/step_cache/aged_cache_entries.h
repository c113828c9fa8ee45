// Test helper: two sparse CAD cache entries of 600 MiB each in `folder`, the first one older,
// for tests of the eviction that follows a store. Test code only.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <string>

namespace korvaine::document {

struct AgedCacheEntries {
  std::filesystem::path older;
  std::filesystem::path newer;
  bool made = false;  // false when a file could not be made; the test should stop
};

inline AgedCacheEntries make_aged_cache_entries(const std::filesystem::path& folder) {
  AgedCacheEntries entries{folder / std::string(64, 'a'), folder / std::string(64, 'b')};
  std::filesystem::create_directories(folder);
  const std::time_t now = std::time(nullptr);
  std::time_t age = 200;
  for (const std::filesystem::path& entry : {entries.older, entries.newer}) {
    const int fd = ::open(entry.c_str(), O_CREAT | O_WRONLY, 0600);
    if (fd < 0) return entries;
    const bool sized = ::ftruncate(fd, 600ll << 20) == 0;
    ::close(fd);
    const timespec times[2] = {{now - age, 0}, {now - age, 0}};
    if (!sized || ::utimensat(AT_FDCWD, entry.c_str(), times, 0) != 0) return entries;
    age -= 100;
  }
  entries.made = true;
  return entries;
}

}  // namespace korvaine::document

#include "libs/base/crash_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <mutex>
#include <string>
#include <system_error>

#include "libs/base/files.h"
#include "libs/base/user_folders.h"

namespace korvaine::base {
namespace fs = std::filesystem;

namespace {

// Set by the first attempt to write an entry; decides between rotating and appending.
std::atomic<bool> first_entry_taken{false};
// Serialises entries so that an append cannot land before the first entry's truncation.
std::mutex crash_log_mutex;

}  // namespace

std::optional<fs::path> log_dir() {
  return user_folder(UserFolder::logs);
}

std::optional<fs::path> crash_log_path() {
  auto folder = log_dir();
  if (!folder) return std::nullopt;
  return *folder / "crash.log";
}

void write_crash_log(std::string_view message) {
  try {
    auto folder = log_dir();
    if (!folder || !create_folders(*folder, 0700)) return;
    fs::path log = *folder / "crash.log";

    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::string entry = "\n=== " + std::to_string(now.tv_sec) + ".";
    std::string nanos = std::to_string(now.tv_nsec);
    entry.append(9 - std::min<std::size_t>(9, nanos.size()), '0');
    entry += nanos + " ===\n";
    entry += message;
    entry += '\n';

    std::lock_guard lock(crash_log_mutex);
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
    if (!first_entry_taken.exchange(true)) {
      if (names_regular_file(log)) {
        std::error_code ignored;
        fs::copy_file(log, *folder / "crash.previous.log", fs::copy_options::overwrite_existing,
                      ignored);
      }
      flags |= O_TRUNC;
    } else {
      flags |= O_APPEND;
    }
    int fd = ::open(log.c_str(), flags, 0666);
    if (fd < 0) return;
    [[maybe_unused]] ssize_t written = ::write(fd, entry.data(), entry.size());
    ::close(fd);
  } catch (...) {
    // Out of memory while forming the entry: the crash log is best effort.
  }
}

}  // namespace korvaine::base

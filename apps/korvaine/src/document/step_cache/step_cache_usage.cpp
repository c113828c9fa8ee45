/*
 * Walks the cache folder once, either summing the sizes of its entries or unlinking them. Both
 * passes filter in the same order: name first, then lstat, then file type, so files with other
 * names are neither inspected nor touched. No lock is taken and no state is kept between calls,
 * which is why a file that vanishes between listing and use is tolerated rather than reported.
 * Other failures end the pass with a prefixed error. The spawn functions wrap the same passes in a
 * thread that delivers the outcome through a channel.
 */
#include "apps/korvaine/src/document/step_cache/step_cache_usage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <utility>

#include "apps/korvaine/src/document/step_cache/step_cache.h"
#include "libs/base/text.h"

namespace korvaine::document {
namespace fs = std::filesystem;

namespace {

constexpr char locate_error[] = "Could not locate the CAD file cache.";
constexpr char measure_prefix[] = "Could not measure the CAD file cache: ";
constexpr char clear_prefix[] = "Could not clear the CAD file cache: ";
// Compared in whole seconds and inclusive: a temporary file aged 3600 s is kept, one aged 3601 s
// is removed.
constexpr std::int64_t stale_temp_age_s = 3600;

// The converted name serves only to classify the file; system calls get the original path, so a
// name that is not valid UTF-8 is never reopened under altered bytes.
std::string file_name(const fs::path& path) { return base::utf8_lossy(path.filename().native()); }

}  // namespace

StepCacheUsage measure_step_cache_folder(const fs::path& folder) {
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) {
    if (error == std::errc::no_such_file_or_directory) return std::uint64_t{0};
    return base::prefix_error(measure_prefix, error.message());
  }
  std::uint64_t total = 0;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) return base::prefix_error(measure_prefix, error.message());
    const fs::path path = it->path();
    if (!is_step_cache_entry_name(file_name(path))) continue;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
      if (errno == ENOENT) continue;  // removed since the listing
      return base::prefix_error(measure_prefix, std::strerror(errno));
    }
    if (!S_ISREG(info.st_mode)) continue;
    const auto size = static_cast<std::uint64_t>(info.st_size);
    // Testing against the remaining room avoids a wrapping sum: with total at 2^64 - 10 the room
    // is 9, so a size of 20 gives the maximum instead of 10.
    total = size > std::numeric_limits<std::uint64_t>::max() - total
                ? std::numeric_limits<std::uint64_t>::max()
                : total + size;
  }
  // A failed increment turns the iterator into the end iterator and leaves the loop, so this check
  // is what tells a broken listing from a finished one.
  if (error) return base::prefix_error(measure_prefix, error.message());
  return total;
}

// Stops at the first failure without undoing anything: files unlinked before it stay removed, and
// a later call starts over with what is left.
StepCacheCleared clear_step_cache_folder(const fs::path& folder) {
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) {
    if (error == std::errc::no_such_file_or_directory) return {};
    return base::prefix_error(clear_prefix, error.message());
  }
  // Wall-clock time, because it is compared with file modification times; read once, so one cutoff
  // holds for the whole pass.
  const auto now_s = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) return base::prefix_error(clear_prefix, error.message());
    const fs::path path = it->path();
    const std::string name = file_name(path);
    const bool entry = is_step_cache_entry_name(name);
    // The age limit applies to temporary names alone; an entry is removed however new it is.
    const bool temp = !entry && is_step_cache_temp_name(name);
    if (!entry && !temp) continue;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
      if (errno == ENOENT) continue;
      return base::prefix_error(clear_prefix, std::strerror(errno));
    }
    if (!S_ISREG(info.st_mode)) continue;
    // A young temporary file may belong to a store still running in another process.
    if (temp && now_s - static_cast<std::int64_t>(info.st_mtim.tv_sec) <= stale_temp_age_s) {
      // A modification time in the future gives a negative age, so such a file is kept too.
      continue;
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return base::prefix_error(clear_prefix, std::strerror(errno));
    }
  }
  if (error) return base::prefix_error(clear_prefix, error.message());
  return {};
}

StepCacheUsage step_cache_measure() {
  auto folder = step_cache_dir();
  // An undeterminable location is an error, unlike a known folder that does not exist.
  if (!folder) return base::make_error(locate_error);
  return measure_step_cache_folder(*folder);
}

StepCacheCleared step_cache_clear() {
  auto folder = step_cache_dir();
  if (!folder) return base::make_error(locate_error);
  return clear_step_cache_folder(*folder);
}

// Sending comes before the repaint request, so the result is already in the channel when the
// window redraws. A failed measurement is sent the same way.
void step_cache_usage_worker(base::Sender<StepCacheUsage> results, RepaintRequest repaint) {
  (void)results.send(step_cache_measure());
  if (repaint) repaint();
}

void step_cache_clear_worker(base::Sender<StepCacheCleared> results, RepaintRequest repaint) {
  (void)results.send(step_cache_clear());
  if (repaint) repaint();
}

base::Result<base::Worker> spawn_step_cache_usage(base::Sender<StepCacheUsage> results,
                                                  RepaintRequest repaint) {
  // The closure owns both captures and moves them out when run, hence mutable and good for a
  // single call.
  return base::Worker::spawn("step-cache-usage",
                             [results = std::move(results), repaint = std::move(repaint)]() mutable {
                               step_cache_usage_worker(std::move(results), std::move(repaint));
                             });
}

base::Result<base::Worker> spawn_step_cache_clear(base::Sender<StepCacheCleared> results,
                                                  RepaintRequest repaint) {
  return base::Worker::spawn("step-cache-clear",
                             [results = std::move(results), repaint = std::move(repaint)]() mutable {
                               step_cache_clear_worker(std::move(results), std::move(repaint));
                             });
}

}  // namespace korvaine::document

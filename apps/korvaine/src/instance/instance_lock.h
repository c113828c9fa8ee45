// The single-instance lock: one lock file in the settings folder, held by the process that runs
// as the application. Used on the main thread during start-up.
#pragma once

#include <filesystem>
#include <string>

#include "libs/base/result.h"

namespace korvaine::instance {

// The lock file's name: "Korvaine-" and a fixed UUID, the same in every build and version so
// that every version finds the same lock.
std::string instance_lock_file_name();

// An open lock file. `held` is true unless another process holds the lock. Closing the file
// (destruction) releases the lock; the file itself is never removed. Move-only.
class InstanceLock {
 public:
  InstanceLock() = default;
  InstanceLock(int fd, bool held) : fd_(fd), held_(held) {}
  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

  bool held() const { return held_; }
  void close();

 private:
  int fd_ = -1;
  bool held_ = false;
};

// Opens (or creates) the lock file in `settings_folder` and tries an exclusive, non-blocking
// advisory lock. Only "another process holds it" counts as not held; any other failure of the
// lock call counts as held. Errors: "invalid instance lock path" (not UTF-8) and "file open or
// create error".
base::Result<InstanceLock> take_instance_lock(const std::filesystem::path& settings_folder);

// Locates and creates the settings folder, then takes the lock. Errors are those of
// take_instance_lock, "could not locate the settings directory" and the folder's creation
// error; start-up shows them after "Could not check for another running instance: ".
base::Result<InstanceLock> check_for_running_instance();

}  // namespace korvaine::instance

// The single-instance lock and the start-up decisions around it: the command-line rules, the
// safe-mode overrides of the preferences and whether this process runs as the application.
// Used on the main thread during start-up.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "apps/korvaine/src/app/preferences/preferences.h"
#include "libs/base/result.h"

namespace korvaine::instance {

// What the command line asks for. Arguments are raw bytes, compared byte for byte: the first
// argument "--register" asks for file-type registration; a first argument "--safe-mode"
// turns safe mode on and the path is the second argument; otherwise the first argument, if
// any, is the path (even when it starts with "--"). Further arguments are ignored.
struct StartupArguments {
  bool register_file_types = false;
  bool safe_mode = false;
  std::optional<std::filesystem::path> startup_path;
  bool operator==(const StartupArguments&) const = default;
};

// `arguments` excludes the program name.
StartupArguments parse_startup_arguments(std::span<const std::string_view> arguments);

// What a registration request prints (followed by a line break) before exiting with status 1.
inline constexpr std::string_view registration_failure_text =
    "Failed to register Korvaine: file-type registration is only available on Windows";

// The safe renderer settings, applied in memory only: no multisampling, shadows, depth
// diagnostic, bloom or still-view anti-aliasing, simple shading, manual quality, profile 1.
void apply_safe_mode_overrides(app::Preferences& preferences);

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

// The process runs as the application when it holds the lock, when multiple instances are
// allowed or in safe mode; otherwise it hands its request over and ends.
bool runs_as_application(bool lock_held, const app::Preferences& preferences, bool safe_mode);

}  // namespace korvaine::instance

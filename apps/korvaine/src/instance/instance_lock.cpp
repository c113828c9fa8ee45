#include "apps/korvaine/src/instance/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "libs/base/text.h"
#include "libs/base/user_folders.h"

namespace korvaine::instance {
namespace fs = std::filesystem;
using base::make_error;

StartupArguments parse_startup_arguments(std::span<const std::string_view> arguments) {
  StartupArguments parsed;
  if (arguments.empty()) return parsed;
  std::size_t path_index = 0;
  if (arguments[0] == "--register") {
    parsed.register_file_types = true;
    return parsed;
  }
  if (arguments[0] == "--safe-mode") {
    parsed.safe_mode = true;
    path_index = 1;
  }
  if (path_index < arguments.size()) parsed.startup_path = fs::path(arguments[path_index]);
  return parsed;
}

void apply_safe_mode_overrides(app::Preferences& preferences) {
  preferences.msaa_samples_3d = app::MsaaSamples3d::off;
  preferences.shadow_quality_3d = app::ShadowQuality3d::off;
  preferences.ssao_depth_diagnostic_3d = false;
  preferences.bloom_3d = false;
  preferences.shading_mode_3d = app::ShadingMode3d::simple;
  preferences.still_view_aa_3d = false;
  preferences.manual_quality_3d = true;
  preferences.quality_profile_version = app::current_quality_profile_version;
}

std::string instance_lock_file_name() {
  return "Korvaine-a91f3775-83cb-42ee-a6eb-135c4f50fc17";
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), held_(std::exchange(other.held_, false)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  close();
}

void InstanceLock::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  held_ = false;
}

base::Result<InstanceLock> take_instance_lock(const fs::path& settings_folder) {
  fs::path path = settings_folder / instance_lock_file_name();
  if (!base::is_valid_utf8(path.native())) return make_error("invalid instance lock path");
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return make_error("file open or create error");
  int locked;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  bool held = locked == 0 || errno != EWOULDBLOCK;
  return InstanceLock(fd, held);
}

base::Result<InstanceLock> check_for_running_instance() {
  auto folder = base::user_folder(base::UserFolder::settings);
  if (!folder) return make_error("could not locate the settings directory");
  if (auto created = base::create_folders(*folder, 0700); !created) {
    return std::move(created).take_error();
  }
  return take_instance_lock(*folder);
}

bool runs_as_application(bool lock_held, const app::Preferences& preferences, bool safe_mode) {
  return lock_held || preferences.allow_multiple_instances || safe_mode;
}

}  // namespace korvaine::instance

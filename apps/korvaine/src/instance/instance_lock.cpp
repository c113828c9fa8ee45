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

}  // namespace korvaine::instance

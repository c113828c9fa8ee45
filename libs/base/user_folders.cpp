#include "libs/base/user_folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace korvaine::base {
namespace fs = std::filesystem;

namespace {

std::optional<fs::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return fs::path(value);
}

}  // namespace

std::optional<fs::path> home_folder() {
  if (auto home = absolute_env("HOME")) return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && found->pw_dir[0] == '/') {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

std::optional<fs::path> user_folder(UserFolder kind) {
  const char* variable = nullptr;
  fs::path fallback;
  switch (kind) {
    case UserFolder::settings:
      variable = "XDG_CONFIG_HOME";
      fallback = ".config";
      break;
    case UserFolder::caches:
      variable = "XDG_CACHE_HOME";
      fallback = ".cache";
      break;
    case UserFolder::logs:
      variable = "XDG_STATE_HOME";
      fallback = ".local/state";
      break;
  }
  std::optional<fs::path> base = absolute_env(variable);
  if (!base) {
    auto home = home_folder();
    if (!home) return std::nullopt;
    base = *home / fallback;
  }
  fs::path folder = *base / "Korvaine";
  if (kind == UserFolder::logs) folder /= "logs";
  return folder;
}

Result<void> create_folders(const fs::path& folder, unsigned mode) {
  std::vector<fs::path> missing;
  for (fs::path current = folder; !current.empty(); current = current.parent_path()) {
    struct stat info {};
    if (::stat(current.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) {
        return make_error("could not create folder " + folder.string() + ": " +
                          current.string() + " is not a folder");
      }
      break;
    }
    missing.push_back(current);
    if (current == current.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), mode) != 0 && errno != EEXIST) {
      return make_error("could not create folder " + it->string() + ": " + std::strerror(errno));
    }
  }
  return {};
}

Result<fs::path> ensure_user_folder(UserFolder kind) {
  auto folder = user_folder(kind);
  if (!folder) return make_error("could not locate the home folder (HOME is not set)");
  auto created = create_folders(*folder, 0700);
  if (!created) return std::move(created).take_error();
  return *folder;
}

}  // namespace korvaine::base

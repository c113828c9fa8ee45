#include "apps/korvaine/src/app/preferences/preferences_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "apps/korvaine/src/app/preferences/preferences_store_internal.h"
#include "libs/base/files.h"
#include "libs/base/user_folders.h"

namespace korvaine::app {
namespace fs = std::filesystem;
using base::make_error;
using base::Result;

namespace {

// Guards every read and write of the preferences files of this process.
std::mutex preferences_file_mutex;

// No real preferences file comes near this; a larger one is treated as unreadable.
constexpr std::uint64_t preferences_file_limit_bytes = 16u << 20;

bool same_path(const fs::path& a, const fs::path& b) {
  return a.lexically_normal() == b.lexically_normal();
}

Result<void> save_locked(const Preferences& preferences, const fs::path& path,
                         const base::BeforeRename& before_rename) {
  fs::path folder = path.parent_path();
  if (folder.empty()) return make_error("the settings path has no parent directory");
  if (auto created = base::create_folders(folder, 0700); !created) {
    return base::prefix_error("could not create the settings directory: ", created.error());
  }
  auto text = serialize_preferences(preferences);
  if (!text) return base::prefix_error("could not serialize preferences: ", text.error());
  if (auto written = base::write_file_atomic(path, *text, before_rename); !written) {
    return base::prefix_error("could not save preferences: ", written.error());
  }
  return {};
}

void repair(Preferences& preferences) {
  sanitize_default_material(preferences.default_material_3d);
  if (preferences.recent_files.size() > recent_files_limit) {
    preferences.recent_files.resize(recent_files_limit);
  }
  if (preferences.quality_profile_version == 0) {
    preferences.manual_quality_3d = false;
    preferences.quality_profile_version = current_quality_profile_version;
  }
}

// The next save replaces an unparsable primary file; keep its bytes for the user, readable by
// the same people as the original (its permission bits are set before the copy appears).
void keep_unparsable_copy(const fs::path& primary, std::string_view content) {
  fs::path copy = primary;
  copy += ".bad";
  struct stat info {};
  const mode_t mode = ::stat(primary.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0600;
  [[maybe_unused]] auto kept = base::write_file_atomic(copy, content, [mode](const fs::path& temp) {
    if (::chmod(temp.c_str(), mode) != 0) return Result<void>(base::make_error("could not set the copy's mode"));
    return Result<void>();
  });
}

}  // namespace

namespace preferences_internal {

Result<void> save_preferences_with(const Preferences& preferences, const fs::path& path,
                                   const base::BeforeRename& before_rename) {
  std::lock_guard lock(preferences_file_mutex);
  return save_locked(preferences, path, before_rename);
}

}  // namespace preferences_internal

std::optional<fs::path> preferences_path(std::string_view name) {
  // The settings folder is <configuration home>/Korvaine; other names sit beside it.
  auto settings = base::user_folder(base::UserFolder::settings);
  if (!settings) return std::nullopt;
  return settings->parent_path() / name / "preferences.json";
}

std::optional<fs::path> legacy_preferences_path(std::string_view name) {
  auto home = base::home_folder();
  if (!home) return std::nullopt;
  std::string folder(name);
  std::replace_if(
      folder.begin(), folder.end(),
      [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }, '-');
  return *home / ".config" / folder / "preferences.json";
}

std::vector<fs::path> preferences_candidates() {
  std::vector<fs::path> candidates;
  auto add = [&](std::optional<fs::path> path) {
    if (!path) return;
    for (const fs::path& known : candidates) {
      if (same_path(known, *path)) return;
    }
    candidates.push_back(std::move(*path));
  };
  add(preferences_path(application_name));
  add(legacy_preferences_path(application_name));
  add(preferences_path(earlier_application_name));
  add(legacy_preferences_path(earlier_application_name));
  return candidates;
}

Preferences load_preferences() {
  std::lock_guard lock(preferences_file_mutex);
  std::optional<fs::path> primary = preferences_path(application_name);
  for (const fs::path& candidate : preferences_candidates()) {
    auto content = base::read_text_file(candidate, preferences_file_limit_bytes);
    if (!content) continue;
    auto parsed = parse_preferences(*content);
    bool is_primary = primary && same_path(candidate, *primary);
    if (!parsed) {
      if (is_primary) keep_unparsable_copy(candidate, *content);
      continue;
    }
    Preferences preferences = std::move(parsed).value();
    repair(preferences);
    if (primary && !is_primary && save_locked(preferences, *primary, {})) {
      // A failure to delete leaves the old file; it is taken over again on a later load.
      ::unlink(candidate.c_str());
    }
    return preferences;
  }
  return Preferences{};
}

Result<void> save_preferences(const Preferences& preferences, const fs::path& path) {
  return preferences_internal::save_preferences_with(preferences, path, {});
}

Result<void> persist_preferences(const Preferences& preferences) {
  auto primary = preferences_path(application_name);
  if (!primary) return make_error("could not locate the settings directory");
  return save_preferences(preferences, *primary);
}

Result<void> merge_preferences_into(const Preferences& preferences, const Preferences& baseline,
                                    const fs::path& path) {
  using json = nlohmann::json;
  std::lock_guard lock(preferences_file_mutex);
  if (path.parent_path().empty()) return make_error("the settings path has no parent directory");
  if (auto created = base::create_folders(path.parent_path(), 0700); !created) {
    return base::prefix_error("could not create the settings directory: ", created.error());
  }
  // Held until the new file is in place; released when the descriptor closes.
  fs::path lock_path = path;
  lock_path += ".lock";
  const base::UniqueFd lock_file(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (lock_file.valid()) ::flock(lock_file.get(), LOCK_EX);

  auto ours = serialize_preferences(preferences);
  auto before = serialize_preferences(baseline);
  if (!ours) return base::prefix_error("could not serialize preferences: ", ours.error());
  if (!before) return base::prefix_error("could not serialize preferences: ", before.error());
  auto on_disk = base::read_text_file(path, preferences_file_limit_bytes);
  if (!on_disk || !parse_preferences(*on_disk)) return save_locked(preferences, path, {});
  json merged = json::parse(*on_disk, nullptr, false);
  const json changed = json::parse(*ours, nullptr, false);
  const json last = json::parse(*before, nullptr, false);
  if (!merged.is_object() || !changed.is_object() || !last.is_object()) return save_locked(preferences, path, {});
  for (const auto& [key, value] : changed.items()) {
    if (!last.contains(key) || last[key] != value) merged[key] = value;
  }
  auto record = parse_preferences(merged.dump());
  if (!record) return save_locked(preferences, path, {});
  return save_locked(*record, path, {});
}

std::function<Result<void>(const Preferences&)> merging_preferences_saver(Preferences loaded) {
  auto baseline = std::make_shared<Preferences>(std::move(loaded));
  return [baseline](const Preferences& preferences) -> Result<void> {
    auto primary = preferences_path(application_name);
    if (!primary) return make_error("could not locate the settings directory");
    auto saved = merge_preferences_into(preferences, *baseline, *primary);
    if (saved) *baseline = preferences;
    return saved;
  };
}

bool add_recent_file(std::vector<fs::path>& recent_files, fs::path path) {
  if (!is_storable_path(path)) return false;
  if (!recent_files.empty() && recent_files.front() == path) return false;
  std::erase(recent_files, path);
  recent_files.insert(recent_files.begin(), std::move(path));
  if (recent_files.size() > recent_files_limit) recent_files.resize(recent_files_limit);
  return true;
}

}  // namespace korvaine::app

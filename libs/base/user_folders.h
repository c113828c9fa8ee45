// The per-user folders Korvaine keeps its files in, resolved from the XDG variables:
//   settings  $XDG_CONFIG_HOME/Korvaine      (default ~/.config/Korvaine)
//   caches    $XDG_CACHE_HOME/Korvaine       (default ~/.cache/Korvaine)
//   logs      $XDG_STATE_HOME/Korvaine/logs  (default ~/.local/state/Korvaine/logs)
// The home folder comes from HOME, else from the password database; there is never a
// fallback to a shared temporary folder. Relative XDG values are ignored, as the XDG rules
// say. Reads the environment on every call (tests point the variables at temporary folders).
#pragma once

#include <filesystem>
#include <optional>

#include "libs/base/result.h"

namespace korvaine::base {

enum class UserFolder { settings, caches, logs };

// The user's home folder; none when neither HOME nor the password database names one.
std::optional<std::filesystem::path> home_folder();

// Where the folder of that kind is; none when no home folder is known.
std::optional<std::filesystem::path> user_folder(UserFolder kind);

// The folder of that kind, created with its parents on demand; folders Korvaine creates
// are mode 0700. Fails with a sentence naming the folder.
Result<std::filesystem::path> ensure_user_folder(UserFolder kind);

// Creates `folder` and its missing parents, each new one with mode `mode`.
Result<void> create_folders(const std::filesystem::path& folder, unsigned mode = 0700);

}  // namespace korvaine::base

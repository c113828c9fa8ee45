// The save with a hook between the complete temporary file and the rename, for the tests
// that stop a writer at that moment.
#pragma once

#include <filesystem>

#include "apps/korvaine/src/app/preferences/preferences.h"
#include "libs/base/files.h"

namespace korvaine::app::preferences_internal {

base::Result<void> save_preferences_with(const Preferences& preferences,
                                         const std::filesystem::path& path,
                                         const base::BeforeRename& before_rename);

}  // namespace korvaine::app::preferences_internal

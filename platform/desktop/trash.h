// Moving a file to the user's trash through GIO: the freedesktop trash under $XDG_DATA_HOME
// for files on the home volume, the volume's own trash folder otherwise. A file that cannot be
// trashed (a volume without a trash, an unwritable trash folder) stays where it is; it is never
// deleted instead. Safe on any thread; GIO reads $HOME and $XDG_DATA_HOME once per process.
#pragma once

#include <filesystem>

#include "libs/base/result.h"

namespace korvaine::desktop {

// Moves the file (or folder) at `path` into the trash with its .trashinfo record. The error is
// GIO's own message ("Unable to trash file …: Permission denied").
base::Result<void> move_to_trash(const std::filesystem::path& path);

}  // namespace korvaine::desktop

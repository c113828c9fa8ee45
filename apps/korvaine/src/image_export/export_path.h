// The export file name check: the path chosen in the save dialog, completed with the format's
// default extension when it has none, or refused when its extension does not fit the format.
// Pure functions; any thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "apps/korvaine/src/image_export/image_export_options.h"
#include "libs/base/result.h"

namespace korvaine::image_export {

// One row per format: default extension ("png", "jpg", "exr", "jpg") and its name in messages
// and in the save dialog's filter ("PNG image", "JPEG image", "OpenEXR image", "Ultra HDR JPEG
// image").
std::string_view default_extension(ExportFormat format);
std::string_view format_display_name(ExportFormat format);

// The extension is the text after the last dot of the final component (a single leading dot
// does not count; a name ending in a dot has an empty one). None, or one that is not UTF-8:
// the default extension is set. One of the format's (png; jpg or jpeg; exr; ASCII letters in
// any case): the path unchanged. Otherwise "Choose a .<default> filename for <name>".
// Touches no file.
base::Result<std::filesystem::path> export_path_for_format(ExportFormat format, const std::filesystem::path& path);

}  // namespace korvaine::image_export

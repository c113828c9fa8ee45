// Native file dialogs: the GTK 3 file chooser, run modally on the calling thread, which must be
// the GUI thread once the window exists (GTK is started there on first use). The SDL event loop
// is blocked while the dialog is open.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "libs/base/result.h"

namespace korvaine::desktop {

// One filter: its label and its extensions without the dot, each matched in lower and upper
// case ("stl" matches "*.stl" and "*.STL").
struct FileFilter {
  std::string label;
  std::vector<std::string> extensions;
};

struct OpenDialogOptions {
  std::string title = "Open";
  FileFilter filter;
  std::vector<FileFilter> more_filters;  // offered after `filter`, in order
};

struct SaveDialogOptions {
  std::string title = "Save";
  std::string suggested_name;
  FileFilter filter;
};

// The "*.ext" patterns of a filter: each extension in lower case, then in upper case.
std::vector<std::string> filter_patterns(const FileFilter& filter);

// The chosen file, or none when the user cancelled. Fails with the reason when GTK cannot start
// (no display it can open).
base::Result<std::optional<std::filesystem::path>> show_open_file_dialog(const OpenDialogOptions& options);

// The same for a file to write, asking before an existing file is replaced.
base::Result<std::optional<std::filesystem::path>> show_save_file_dialog(const SaveDialogOptions& options);

}  // namespace korvaine::desktop

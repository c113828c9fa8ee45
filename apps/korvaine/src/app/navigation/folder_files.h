// The navigation list of a folder: which files the viewer opens, how a folder is listed and in
// which order its files are stepped through. Pure functions over paths; list_folder_files reads
// the folder and runs on the GUI thread (the start-up folder scan runs it on its worker).
#pragma once

#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

namespace korvaine::app {

// The path's extension, compared without regard to ASCII case, is one of the production format
// rows' (loader::model_formats). A path without an extension, or whose extension is not valid
// UTF-8, is not supported.
bool is_supported_extension(const std::filesystem::path& path);

// "<path> is not a 3MF, ..., or USD/USDZ file" (the rows' names): the text shown when a file of
// another kind is opened.
std::string unsupported_file_message(const std::filesystem::path& path);

// The supported regular files of the path's folder, sorted with sort_paths_by_file_name. The
// entry type comes from the directory listing; only symbolic links and entries of unknown type
// are looked at with stat, so FIFOs, sockets, devices and broken links are skipped without ever
// being opened. A path without a parent folder, or a folder that cannot be listed, gives the
// one-element list holding `path`. Entries that cannot be read are skipped.
std::vector<std::filesystem::path> list_folder_files(const std::filesystem::path& path);

// The two paths name the same file: equal components, or else equal canonical paths; false when
// either cannot be made canonical.
bool same_file_path(const std::filesystem::path& a, const std::filesystem::path& b);

// Orders paths by their file name (the empty name when there is none), decoded lossily as UTF-8
// and lower-cased in ASCII only, comparing the keys bytewise; equal keys keep their order.
void sort_paths_by_file_name(std::vector<std::filesystem::path>& paths);

// The keys sort_paths_by_file_name orders by, one per path.
std::vector<std::string> lowercase_file_name_keys(std::span<const std::filesystem::path> paths);

}  // namespace korvaine::app

// The model-file dispatch: the single entry through which a file becomes a LoadedModel. It picks
// the format row by the file's extension (ASCII case-insensitive), runs that row's importer,
// checks that something drawable came back, chooses the 2D view extents and fills the
// document-level fields (path, layer names, background word, colour adaptation for a page
// rectangle).
//
// Adding a format is one row: write the importer (document/<format>/<format>_import.h, one entry
// taking an ImportRequest or a path), then add one ModelFormatRow to the production table in
// app/loader/model_importers.cpp: the format's name as the Open filter and the refusal texts
// list it, its lower-case extensions, how its load reports stages and whether it is a drawing.
// Everything the application asks of a format (the Open filter, the folder listing, the refusal
// texts, the loading overlay's stages, which files preload as drawings) comes from the rows.
//
// The table belongs to the caller (the application builds the production rows; tests build
// their own); the dispatch only reads it. Runs on worker threads only and never touches the
// GUI; several loads may run at once over one table. Never throws on bad input: every failure
// is a LoadedModel with outcome Failed, a std::exception thrown by an importer included
// ("<format> import failed: <what>"; bad_alloc: "<row name> import ran out of memory").
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apps/korvaine/src/document/document.h"
#include "apps/korvaine/src/document/load_progress.h"

namespace korvaine::document {

// What an importer is asked to load.
struct ImportRequest {
  std::filesystem::path path;
  std::string_view extension;  // the row's extension that matched, lower case
  SharedProgress progress;     // null unless the row takes progress (and the caller gave one)
  bool drawing_only = false;   // the 2D drawing loader: 3D content stays 2D
};

using ModelImporter = std::function<ImportedContent(const ImportRequest&)>;

// How a format's load reports its stages to the loading overlay.
enum class LoadStages : std::uint8_t {
  none,        // no stage progress
  per_phase,   // the CAD worker's phases, the bar restarting in each (STEP, IGES)
  whole_load,  // one bar over the whole load, the material atlas included (OBJ)
};

// One format. The importer receives the load's progress unless `stages` is none.
struct ModelFormatRow {
  // The format as the Open dialog's filter and the refusal texts list it ("glTF/GLB").
  std::string_view name;
  // Lower case, without the dot, in the order of the Open dialog's filter.
  std::vector<std::string_view> extensions;
  ModelImporter importer;
  LoadStages stages = LoadStages::none;
  // The page colour the model's drawing colours adapt to: white for page formats (SVG).
  std::uint32_t background = dark_canvas_background;
  // A 2D drawing format: its neighbours in the folder preload also while 3D previews are off.
  bool drawing = false;
};

using ModelFormatTable = std::span<const ModelFormatRow>;

// The rows' names in order, separated by ", " with `conjunction` before the last
// ("3MF, COLLADA/DAE, …, and USD/USDZ" for "and").
std::string format_name_list(ModelFormatTable rows, std::string_view conjunction);

// "only <the names, joined with and> files are supported": the dispatch's refusal of a path
// no row takes.
std::string unsupported_extension_message(ModelFormatTable rows);

// The row of a path by its extension, lower-cased in ASCII; null for a missing, non-UTF-8 or
// unknown extension ("Model.GLTF" is glTF, "model.gltf2" is nothing).
const ModelFormatRow* format_row_for_path(ModelFormatTable rows, const std::filesystem::path& path);

// The dispatch itself; errors carry no file-name prefix. `progress` may be null.
LoadedModel load_model_file(const std::filesystem::path& path, const SharedProgress& progress,
                            bool drawing_only, ModelFormatTable rows);

// The document loader's form: drawing_only off; errors become "<file name>: <error>".
LoadedModel load_model_with_progress(const std::filesystem::path& path,
                                     const SharedProgress& progress, ModelFormatTable rows);

// The 2D drawing loader's form: no progress, drawing_only on; errors prefixed the same way.
LoadedModel load_drawing_file(const std::filesystem::path& path, ModelFormatTable rows);

// "<file name>: <error>", the file name being the path's last component (the whole path when it
// has none) with invalid UTF-8 replaced by U+FFFD.
std::string prefix_error_with_file_name(const std::filesystem::path& path, std::string_view error);

// The view-extent rule. `geometry` are the extents of what was drawn; `declared` the extents the
// file declares. Sets view_extents and, when declared extents are kept, outcome
// LoadedWithExtents and declared_extents_trusted.
struct ViewExtentChoice {
  Extents2d view_extents;
  bool declared_kept = false;
};
ViewExtentChoice choose_view_extents(const Extents2d& geometry,
                                     const std::optional<Extents2d>& declared,
                                     bool declared_trusted);

}  // namespace korvaine::document

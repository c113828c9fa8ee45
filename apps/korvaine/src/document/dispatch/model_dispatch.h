// The model-file dispatch: the single entry through which a file becomes a LoadedModel. It picks
// the importer by the file's extension (ASCII case-insensitive), runs the DXF and DWG routes
// itself (reading, line-ending repair, DWG to DXF), checks that something drawable came back,
// chooses the 2D view extents and fills the document-level fields (path, layer names,
// background word, colour adaptation for a page rectangle).
//
// Runs on worker threads only and never touches the GUI; several loads may run at once. Never
// throws on bad input: every failure is a LoadedModel with outcome Failed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "apps/korvaine/src/document/document.h"
#include "apps/korvaine/src/document/dwg_dxf/drawing_readers.h"
#include "apps/korvaine/src/document/load_progress.h"
#include "libs/base/files.h"

namespace korvaine::document {

inline constexpr std::string_view unsupported_extension_message =
    "only 3MF, COLLADA/DAE, DWG, DXF, FBX, glTF/GLB, IGES/IGS, OBJ, STEP/STP, STL, SVG/SVGZ, and "
    "USD/USDZ files are supported";

enum class ModelFormat : std::uint8_t {
  ThreeMf,
  Collada,
  Dwg,
  Dxf,
  Fbx,
  Gltf,  // gltf and glb
  Obj,
  StepIges,  // stp, step, igs, iges
  Stl,
  Svg,
  Svgz,
  Usd,  // usd, usda, usdc, usdz
};

// The format of a path by its extension, lower-cased in ASCII; none for a missing, non-UTF-8 or
// unknown extension ("Model.GLTF" is glTF, "model.gltf2" is nothing).
std::optional<ModelFormat> model_format_for_path(const std::filesystem::path& path);

// The importers the dispatch calls. production_model_importers() holds this build's entries;
// tests pass their own.
struct ModelImporters {
  using PathImporter = std::function<ImportedContent(const std::filesystem::path&)>;
  using ProgressImporter =
      std::function<ImportedContent(const std::filesystem::path&, const SharedProgress&)>;
  PathImporter load_3mf;
  PathImporter load_dae;
  PathImporter load_fbx;
  PathImporter load_gltf;
  ProgressImporter load_obj;
  ProgressImporter load_step_or_iges;
  PathImporter load_stl;
  PathImporter load_svg;
  PathImporter load_svgz;
  PathImporter load_usd;
  const DrawingReaders* drawing_readers = nullptr;
  // The DXF route reads a whole file into memory for its line-ending repair only up to this.
  std::uint64_t dxf_file_limit_bytes = base::default_file_limit_bytes;
};

const ModelImporters& production_model_importers();

// The dispatch itself; errors carry no file-name prefix. `progress` may be null; only the OBJ and
// STEP/IGES importers receive it, only the DXF conversion receives drawing_only.
LoadedModel load_model_file(const std::filesystem::path& path, const SharedProgress& progress,
                            bool drawing_only,
                            const ModelImporters& importers = production_model_importers());

// The document loader's form: drawing_only off; errors become "<file name>: <error>".
LoadedModel load_model_with_progress(
    const std::filesystem::path& path, const SharedProgress& progress,
    const ModelImporters& importers = production_model_importers());

// The 2D drawing loader's form: no progress, drawing_only on; errors prefixed the same way.
LoadedModel load_drawing_file(const std::filesystem::path& path,
                              const ModelImporters& importers = production_model_importers());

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

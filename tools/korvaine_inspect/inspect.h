// korvaine-inspect: a developer tool (not part of the viewer) that loads model files through the
// model-file dispatch and prints what came back, as text or as one JSON object per file.
//
// The summary is a list of named fields built by summarize_model, so that further flags can add
// their own sections without changing the existing output.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "apps/korvaine/src/app/loader/animation.h"
#include "apps/korvaine/src/app/loader/document_loader.h"
#include "apps/korvaine/src/document/dispatch/model_dispatch.h"
#include "apps/korvaine/src/document/document.h"
#include "apps/korvaine/src/environment/environment_preparation.h"
#include "libs/base/result.h"

namespace korvaine::inspect {

struct ModelCounts {
  std::uint64_t meshes = 0;
  std::uint64_t vertices = 0;       // over all meshes
  std::uint64_t triangles = 0;      // mesh triangles plus loose triangles
  std::uint64_t line_segments = 0;  // 3D line segments of the scene
  std::uint64_t drawing_items = 0;
  std::uint64_t materials = 0;  // distinct authored materials of meshes and loose triangles
  std::uint64_t textures = 0;
  std::uint64_t lights = 0;
};

ModelCounts count_model(const document::LoadedModel& model);
// Triangles of the meshes a CAD part node lists.
std::uint64_t part_triangles(const document::Scene3d& scene, const document::SceneNode& node);

// The central view's size, in points, a file is prepared for with --prepare.
struct PrepareSize {
  std::uint32_t width = 1100;
  std::uint32_t height = 760;
  bool operator==(const PrepareSize&) const = default;
};

struct Options {
  bool json = false;
  std::vector<std::filesystem::path> files;
  bool items = false;  // print every drawing item as one JSON line
  bool meshes = false;  // print one line per 3D mesh after the summary
  bool materials = false;  // print every mesh's material and the texture list after the summary
  bool step_profile = false;  // STEP and IGES timing lines (main sets it from KORVAINE_STEP_PROFILE)
  // Run the viewer's preparation (as the preloader does, for a view of this size) instead of
  // the bare dispatch, and print what it made.
  std::optional<PrepareSize> prepare;
  // Evaluate each file's animation at these times (seconds, in order, one cache) and print the
  // frames instead.
  std::vector<float> animate_s;
  // Import each file as an HDR environment (OpenEXR or Ultra HDR JPEG) and print what the
  // preparation made of it instead.
  bool environment = false;
};

// Parses the command line (without the program name); fails with a usage text.
base::Result<Options> parse_arguments(const std::vector<std::string>& arguments);

// Loads every file with load_model_with_progress over `rows` and prints its summary to `out` or
// its error text to `err`. Returns the exit status: 0 when every file loaded, 1 otherwise.
int run(const Options& options, std::ostream& out, std::ostream& err, document::ModelFormatTable rows);
// The same over the application's production rows.
int run(const Options& options, std::ostream& out, std::ostream& err);

// What the preparation made of one file: the material usage list, view prepared, effect scale,
// filled effect slots, and whether geometry and texture bytes were released.
std::string preparation_lines(const app::loader::PreparedDocument& prepared, const PrepareSize& size);

// The animated frame of a model at a time: its kind ("scene", "mesh transforms", "vertex
// updates"), per mesh its vertex count (its model matrix, column-major, for mesh transforms) and
// the bounds with six decimals. An error frame gives
// its text as the error.
base::Result<std::string> animation_lines(const document::LoadedModel& model, float time_s);
// The same with the caller's cache, kept across times (the USD stage stays open).
base::Result<std::string> animation_lines(const document::LoadedModel& model, float time_s,
                                          app::loader::AnimationCache& cache);

// A prepared HDR environment: size, scale, each light (present, direction, u, v), the key and
// fill regions, the source and background level counts and the importance entries; numbers
// with six decimals.
std::string environment_lines(const environment::PreparedEnvironment& prepared);

// One file's summary, as printed.
std::string text_summary(const document::LoadedModel& model);
std::string json_summary(const document::LoadedModel& model);
// One JSON line per drawing item: name, paint style and every geometry with its variant and
// numbers in shortest round-trip form.
std::string items_lines(const document::LoadedModel& model);
// One line per scene mesh: vertices, triangles, GPU instances (0 when the transform is baked),
// the double-sided flag and which of normals, UV sets 0 and 1 and tangents it has; then the
// scene bounds, the segment count, one line per distinct loose-triangle material (triangle
// count, base colour, roughness, is_default) and one line per light (range, kind, colour,
// intensity, position, direction).
std::string mesh_lines(const document::LoadedModel& model);
// Per scene mesh its SurfaceMaterial3d, one field per line in field order (texture keys
// included), with the authored Material3d and its notes expanded in place; then one line per
// texture of the scene: its key and size.
std::string material_lines(const document::LoadedModel& model);

}  // namespace korvaine::inspect

// What importers return (ImportedContent) and what the model-file dispatch returns
// (LoadedModel): 2D drawing items, an optional 3D scene, an optional animation source and the
// document-level fields the views read.
//
// Plain values with single ownership, moved from the importer to the dispatch, the loader and
// the GUI thread; only the animation source, textures, materials, gradients and clip lists
// inside are shared (immutable, reference-counted). When `outcome` is Failed only `error` is
// meaningful.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "apps/korvaine/src/document/scene.h"
#include "libs/geometry2d/drawing_item.h"

namespace korvaine::document {

using geometry2d::DrawingItem;

// Minimum x, minimum y, maximum x, maximum y.
struct Extents2d {
  double min_x = 0.0;
  double min_y = 0.0;
  double max_x = 0.0;
  double max_y = 0.0;
  double width() const { return max_x - min_x; }
  double height() const { return max_y - min_y; }
  bool operator==(const Extents2d&) const = default;
};

enum class ImportOutcome : std::uint64_t {
  Loaded = 0,             // no declared extents
  LoadedWithExtents = 1,  // declared_extents are meaningful
  Failed = 2,             // only `error` is meaningful
};

enum class AnimationKind : std::uint64_t { Collada = 0, Fbx = 1, Gltf = 2, Usd = 3 };

// The parsed source each importer's animation evaluator reads, one record type per importer,
// defined in that importer's folder. Immutable once shared.
struct ColladaAnimationData;
struct FbxAnimationData;
struct GltfAnimationSource;
struct UsdAnimationState;

// One alternative per kind, in AnimationKind order.
using AnimationData =
    std::variant<std::shared_ptr<const ColladaAnimationData>, std::shared_ptr<const FbxAnimationData>,
                 std::shared_ptr<const GltfAnimationSource>, std::shared_ptr<const UsdAnimationState>>;

// Which importer can animate a scene, with its parsed source kept alive for it.
struct AnimationSource {
  AnimationData source;
  AnimationKind kind() const { return static_cast<AnimationKind>(source.index()); }
};

// What every importer returns to the dispatch.
struct ImportedContent {
  ImportOutcome outcome = ImportOutcome::Loaded;
  std::string error;
  // The area the file itself declares (an SVG view box or page, a DXF header's extents).
  Extents2d declared_extents;
  std::optional<AnimationSource> animation;
  std::vector<DrawingItem> items;  // empty for pure 3D files
  std::optional<Scene3d> scene;
  std::string units_label;  // "mm", "in", "ft", "US survey ft" …; empty when unitless
  double unit_scale = 1.0;  // drawing units per display unit
  // When set the dispatch skips its plausibility test of the declared extents.
  bool declared_extents_trusted = false;
  // What the import left out without failing, one sentence each ("OBJ mesh body: 2 faces
  // could not be triangulated and were left out").
  std::vector<std::string> diagnostics;

  bool failed() const { return outcome == ImportOutcome::Failed; }
  static ImportedContent failure(std::string message) {
    ImportedContent content;
    content.outcome = ImportOutcome::Failed;
    content.error = std::move(message);
    return content;
  }
};

// Background colour words (RGBA, red in the lowest byte) the item colours are adapted to.
inline constexpr std::uint32_t dark_canvas_background = 0xFF1D1A18u;
inline constexpr std::uint32_t white_background = 0xFFFFFFFFu;

// What the model-file dispatch returns.
struct LoadedModel {
  ImportOutcome outcome = ImportOutcome::Loaded;
  std::string error;  // with the file-name prefix when it comes from the dispatch wrappers
  // After the view-extent rule; meaningful when outcome is LoadedWithExtents, and then also the
  // page rectangle the 2D view clips to.
  Extents2d declared_extents;
  std::optional<AnimationSource> animation;
  std::filesystem::path path;
  std::vector<DrawingItem> items;
  std::vector<std::string> layer_names;  // item names, sorted by bytes, duplicates removed
  std::optional<Scene3d> scene;
  Extents2d view_extents;  // what the 2D view fits to
  std::string units_label;
  double unit_scale = 1.0;
  std::uint32_t adapted_background = dark_canvas_background;
  bool declared_extents_trusted = false;
  std::vector<std::string> diagnostics;  // the importer's, unchanged

  bool failed() const { return outcome == ImportOutcome::Failed; }
  // The page rectangle the 2D view clips to, when the dispatch chose declared extents.
  std::optional<Extents2d> page_rectangle() const {
    if (outcome == ImportOutcome::LoadedWithExtents) return declared_extents;
    return std::nullopt;
  }
  static LoadedModel failure(std::filesystem::path path, std::string message) {
    LoadedModel model;
    model.outcome = ImportOutcome::Failed;
    model.path = std::move(path);
    model.error = std::move(message);
    return model;
  }
};

}  // namespace korvaine::document

namespace korvaine::document {

// The extension of the model's path is "svg" or "svgz" (ASCII case-insensitive); false when it
// has none or it is not UTF-8.
bool is_svg_document(const LoadedModel& model);
// The extension of the model's path is "dwg" or "dxf" (ASCII case-insensitive).
bool is_cad_drawing_path(const LoadedModel& model);
// The text after the last dot of the path's last component; none when there is no dot or the
// text is not valid UTF-8.
std::optional<std::string> path_extension_text(const std::filesystem::path& path);

}  // namespace korvaine::document

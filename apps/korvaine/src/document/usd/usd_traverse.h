// The prim walk of the USD importer: one stage at one time code becomes a Scene3d. Every prim
// the default predicate lists (active, loaded, defined, not abstract; instances through their
// prototypes, so instanced geometry appears under each instance's path) is visited once in
// depth-first pre-order: geometry subsets are mapped to their meshes first, then each prim is
// tried as a light and as a mesh; the texture passes and the bounds finish the scene. The
// animation evaluator runs the same walk again at later time codes with the import's textures.
//
// The scene is Z-up: a stage whose upAxis is "Y" (or "y") has every position and direction
// mapped as (x, y, z) → (x, −z, y) after its world transform.
//
// Runs on the calling thread (loader or animation worker); the stage's one-thread rule holds.
// Every failure is one text and no partial scene is returned. A composed stage answers prim
// lookups and type tests without failing, so those have no error path here.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "apps/korvaine/src/document/scene.h"
#include "apps/korvaine/src/document/usd/usd_skeleton_bindings.h"
#include "apps/korvaine/src/document/usd/usd_skinning.h"
#include "formats/usd/stage.h"
#include "formats/usd/xform.h"
#include "libs/base/result.h"

namespace korvaine::document {

// One mesh part pushed while the walk records rigid animation (transform-only stages).
struct RigidPartRecord {
  std::optional<std::string> part_path;  // absent for a see-through part (stored in world space)
  // The pop-in group (a prim path) and the time code at which this part appears.
  std::optional<std::pair<std::string, double>> pop_in;
  // Over the part's stored positions; +∞ / −∞ when it has none (NaN coordinates ignored).
  std::array<double, 3> bounds_min{};
  std::array<double, 3> bounds_max{};
};

struct RigidPartCollector {
  std::vector<RigidPartRecord> records;  // one per scene mesh, in mesh order
  bool transforms_suffice = true;        // cleared when a see-through part moves
};

// The alpha flags a material ended with, per alpha-source texture reference, so a re-walk
// does not classify decoded textures again.
struct UsdAlphaFlags {
  bool uses_texture_alpha = false;
  bool alpha_coverage = false;
};
using UsdAlphaLookup = std::unordered_map<std::string, UsdAlphaFlags>;

// The import's decoded textures (variants included), handed to every re-walk.
struct UsdTextureTable {
  std::span<const SceneTexture> textures;
  const UsdAlphaLookup* alpha_lookup = nullptr;
};

struct UsdTraverseInputs {
  const UsdTextureTable* reuse_textures = nullptr;  // a re-walk: copy these, load nothing
  RigidPartCollector* rigid_parts = nullptr;        // import of a transform-only stage
  const SkinningBindings* skin_bindings = nullptr;  // meshes skinned at the time code
  SkinnedRestCollector* skinned_rest = nullptr;     // import of a skinned, static stage
  // What the walk left out without failing (polygons the triangulator could not cut).
  std::vector<std::string>* diagnostics = nullptr;
  double time_code = 0.0;
};

base::Result<Scene3d> usd_traverse_scene(const usd::Stage& stage,
                                         const std::filesystem::path& file_path,
                                         const UsdTraverseInputs& inputs);

// True when the stage's upAxis is a one-character token "Y" or "y"; any other value, type or
// absence gives false.
bool read_usd_up_axis(const usd::Stage& stage);

// The prim at `path` when it is of the typed schema (derived types pass), else nothing.
std::optional<usd::Prim> prim_as_type(const usd::Stage& stage, const usd::Path& path,
                                      std::string_view schema);
// The prim at `path` when any of the names is its typed schema or an applied API schema.
std::optional<usd::Prim> prim_as_any_type(const usd::Stage& stage, const usd::Path& path,
                                          std::span<const std::string_view> schemas);

// The default value of the prim's attribute (the schema fallback when nothing is authored);
// nothing when there is neither or the value is blocked.
std::optional<usd::Value> usd_default_value(const usd::Prim& prim, std::string_view name);

// The walk's prims: depth first, pre-order, the default predicate.
std::vector<usd::Prim> usd_scene_prims(const usd::Stage& stage);

// True when the prim or an ancestor below "/" has the visibility token "invisible" (its
// default value; not evaluated per time code).
bool usd_prim_invisible(const usd::Prim& prim);

// The up-axis map and its inverse.
std::array<double, 3> map_up_axis(const std::array<double, 3>& p, bool y_up);

// U · W · U⁻¹ as a MeshTransform (model, then the inverse transpose of its upper 3 × 3;
// zero when the determinant is not above 2^−23 in magnitude).
MeshTransform usd_mesh_transform(const usd::Matrix4d& world, bool y_up);

}  // namespace korvaine::document

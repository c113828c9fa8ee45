// The mesh builder of the USD walk: one visible Mesh prim becomes one scene mesh per material
// group. Points are read at the time code (or skinned there), the topology, holes, primvars,
// orientation and doubleSided as default values; every face corner resolves to a point and a
// texture-coordinate value, the winding flips for exactly one of a left-handed orientation and
// a mirroring transform, and each group is triangulated and unified. Authored normals are not
// read (the renderer derives them). Running vertex and triangle totals guard the whole walk.
// Every failure is "USD mesh <path>: <detail>" and ends the walk. Stage thread rule holds.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "apps/korvaine/src/document/scene.h"
#include "apps/korvaine/src/document/usd/usd_traverse.h"
#include "formats/usd/stage.h"
#include "libs/base/result.h"

namespace korvaine::document {

inline constexpr std::uint64_t usd_vertex_limit = 16'000'000;
inline constexpr std::uint64_t usd_triangle_limit = 20'000'000;

// What one walk carries from mesh to mesh.
struct UsdMeshWalk {
  const usd::Stage& stage;
  const UsdTraverseInputs& inputs;
  bool y_up = false;
  std::uint64_t vertex_total = 0;
  std::uint64_t triangle_total = 0;
};

base::Result<void> build_usd_mesh(UsdMeshWalk& walk, const usd::Prim& mesh,
                                  std::span<const usd::Path> subsets, Scene3d& scene);

struct UsdUvPrimvar {
  std::string name;  // "primvars:<name>"
  std::vector<std::array<float, 2>> values;
  std::optional<std::vector<std::int32_t>> indices;
  std::string interpolation = "constant";
};

// Nothing when the mesh has no such primvar or no value. Fails with "{} has an unsupported
// value type", "{} contains non-finite coordinates" and the indices texts.
base::Result<std::optional<UsdUvPrimvar>> read_uv_primvar(const usd::Prim& mesh,
                                                          std::string_view name);

// The value index of one face corner.
base::Result<std::uint32_t> resolve_primvar_element(const UsdUvPrimvar& primvar, std::uint64_t face,
                                                    std::uint64_t corner, std::int64_t point);

// The prim path and time code of an ".xformOp:scale" on the mesh or an ancestor that steps
// from 0 to 1 in exactly two float3 samples; nothing when none does.
std::optional<std::pair<std::string, double>> find_scale_pop_in(const usd::Stage& stage,
                                                                const usd::Path& mesh);

}  // namespace korvaine::document

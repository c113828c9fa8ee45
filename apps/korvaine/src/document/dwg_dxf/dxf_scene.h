// The 3D content of a DXF drawing, gathered into one scene of line segments and loose
// triangles: the 3D entity walk, the large polyface meshes and the MESH entities of the mesh
// scans, the scene bounds, the decision whether the drawing is shown as a 3D scene, and the
// plan-view outlines of its triangles for drawing-only loads. One call per conversion, on the
// calling thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "apps/korvaine/src/document/dwg_dxf/dxf_3d.h"
#include "apps/korvaine/src/document/dwg_dxf/dxf_mesh.h"
#include "libs/base/result.h"

namespace korvaine::document {

struct DxfSceneOptions {
  std::uint64_t expansion_limit = dxf_expansion_limit;
  std::uint64_t segment_limit = dxf_scene_segment_limit;
  std::uint64_t triangle_limit = dxf_scene_triangle_limit;
  // Room made at once for what a measuring gathering counted (at most the limits).
  std::uint64_t segment_reserve = 0;
  std::uint64_t triangle_reserve = 0;
};

// The polyfaces the polyface scan kept, and by position among the POLYLINE entities of the
// drawing's entity list, the ones the 3D walk leaves to them.
struct DxfLargePolyfaces {
  std::vector<LargePolyface> polyfaces;
  std::vector<std::uint8_t> skipped_polylines;
};

// Runs the polyface scan when ENTITIES holds a polyface of 32,768 or more vertices (and
// `dxf_bytes`, the text or binary DXF the drawing was read from, is given).
base::Result<DxfLargePolyfaces> find_large_polyfaces(const DxfConversionContext& context,
                                                     std::optional<std::string_view> dxf_bytes);

struct DxfScene {
  Scene3d scene;  // segments, loose triangles (as far as kept) and bounds
  std::uint64_t segment_count = 0;   // whether kept or not
  std::uint64_t triangle_count = 0;
  bool is_3d = false;
  // False when flat arcs were counted without their x and y (DxfSceneKeep::flat_arcs) and the
  // drawing is not flat: `is_3d` then needs a gathering without that shortcut.
  bool decided = true;
};

// The 3D content: the 3D walk over ENTITIES (leaving out the polyfaces of `large`), the large
// polyfaces, the MESH scan over `dxf_bytes` (when CLASSES declares MESH), the bounds and the
// decision. Everything is measured; `keep` says what the scene stores (under the limits, which
// apply to what is stored). Errors: the scans' texts, "DXF polyface vertex index N is out of
// range", the block expansion limit and the scene limits.
base::Result<DxfScene> gather_dxf_scene(const DxfConversionContext& context,
                                        std::optional<std::string_view> dxf_bytes, const DxfLargePolyfaces& large,
                                        const DxfSceneOptions& options, DxfSceneContent::Keep keep);

// Appends one large polyface's edges (each once, invisible ones left out) and triangles.
base::Result<void> convert_large_polyface(const LargePolyface& polyface, const DxfConversionContext& context,
                                          DxfSceneContent& scene);

// Over every segment end and triangle corner; all six values 0 for an empty scene.
Bounds3d dxf_scene_bounds(std::span<const SceneLineSegment> segments, std::span<const SceneTriangle> triangles);

// True when a MESH was converted, or when the z extent exceeds 1e-9 of the largest extent
// (at least 1) and that extent is finite.
bool dxf_scene_is_3d(const Bounds3d& bounds, std::uint64_t meshes_converted);

// One item named "0" per distinct base colour of the triangles' materials (entries of
// `materials`, in order of first use): a closed Polyline per triangle through its (x, y)
// corners, stroked as a hairline in that colour.
void append_triangle_outlines(std::span<const SceneTriangle> triangles, std::span<const SurfaceMaterial3d> materials,
                              std::vector<geometry2d::DrawingItem>& items);

}  // namespace korvaine::document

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
};

struct DxfScene {
  Scene3d scene;  // segments, loose triangles and bounds only
  bool is_3d = false;
};

// Runs the polyface scan (when ENTITIES holds a polyface of 32,768 or more vertices), the 3D
// walk over ENTITIES (skipping the polyfaces the scan kept), the large polyfaces, the MESH scan
// (when CLASSES declares MESH) and the decision. `dxf_bytes` is the text or binary DXF the
// drawing was read from; without it neither scan runs. Errors: the scans' texts, "DXF polyface
// vertex index N is out of range", the block expansion limit and the scene limits.
base::Result<DxfScene> gather_dxf_scene(const DxfConversionContext& context,
                                        std::optional<std::string_view> dxf_bytes,
                                        const DxfSceneOptions& options = {});

// Appends one large polyface's edges (each once, invisible ones left out) and triangles.
base::Result<void> convert_large_polyface(const LargePolyface& polyface, const DxfConversionContext& context,
                                          DxfSceneContent& scene);

// Over every segment end and triangle corner; all six values 0 for an empty scene.
Bounds3d dxf_scene_bounds(std::span<const SceneLineSegment> segments, std::span<const SceneTriangle> triangles);

// True when a MESH was converted, or when the z extent exceeds 1e-9 of the largest extent
// (at least 1) and that extent is finite.
bool dxf_scene_is_3d(const Bounds3d& bounds, std::uint64_t meshes_converted);

// One item named "0" per distinct base colour (in order of first use): a closed Polyline per
// triangle through its (x, y) corners, stroked as a hairline in that colour.
void append_triangle_outlines(std::span<const SceneTriangle> triangles, std::vector<geometry2d::DrawingItem>& items);

}  // namespace korvaine::document

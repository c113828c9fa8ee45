// Scene packing for the path tracer: turns the renderer's prepared scene (SceneGpuData with its
// 56-byte vertices, 832-byte material records, instance transforms and material atlases) into
// the library's records: self-contained vertices carrying their material, per-mesh index and
// transform lists, the ten texture maps with their mip chains, and material-only updates.
//
// Pure CPU work over immutable inputs, safe from any thread; the background preload and the
// per-frame driver share it. Packed meshes share the scene's index lists; packed maps borrow
// the atlases' pixels and keep the atlases alive. Errors are texts for the caller to report.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "apps/korvaine/src/gpu_3d_renderer/gpu_records.h"
#include "apps/korvaine/src/gpu_3d_renderer/material_atlases.h"
#include "apps/korvaine/src/gpu_3d_renderer/scene_gpu_data.h"
#include "apps/korvaine/src/gpu_3d_renderer/view_settings.h"
#include "libs/base/result.h"
#include "apps/korvaine/src/gpu_3d_renderer/path_tracing/client/renderer.h"

namespace korvaine::gpu_3d_renderer::path_tracing {

using korvaine::path_tracing::PathTracingMesh;
using korvaine::path_tracing::PathTracingTexture;
using korvaine::path_tracing::SceneMaps;

// How the view orients the model: the up-axis choice, then a rotation by `rotation_rad` about
// the vertical axis through `pivot` (the orbit target's x, y). The rasteriser applies the same.
struct ModelOrientation {
  UpAxis up_axis = UpAxis::y;
  float rotation_rad = 0.0f;
  Vec2 pivot{0, 0};
};
ModelOrientation model_orientation_of(const FrameView3d& view);

// A 4 x 4 column-major instance matrix through the orientation, as a 3 x 4 row-major transform.
std::array<float, 12> model_orientation_transform(const ModelOrientation& orientation,
                                                  const std::array<float, 16>& model);

// The transforms list, 12 floats per instance: every mesh with vertices and indices, in mesh
// order, its instances in order (an index past the instance list counts as the identity); then
// the oriented identity once per loose-triangle list present.
std::vector<float> path_tracing_transforms(const SceneGpuData& scene, const TransformSet& instances,
                                           const ModelOrientation& orientation);

// One renderer vertex with its material as a library vertex (element 1 of texture_pitch is left
// 0 for the caller). A material index at or past the record count fails with "Invalid path
// tracing material index".
base::Result<korvaine::pt::Vertex> pack_path_tracing_materials(const SurfaceInput& vertex,
                                                              std::span<const MaterialRecord> materials,
                                                              bool double_sided);

// Whether a packed mesh is a closed, inside-out, plain black hull (a toon outline), in double
// precision: such meshes get KORV_PT_FLAG_OUTLINE_SHELL on every vertex.
bool is_outline_shell(std::span<const korvaine::pt::Vertex> vertices, std::span<const std::uint32_t> indices);

struct PackedMesh {
  std::vector<korvaine::pt::Vertex> vertices;
  std::shared_ptr<const TriangleIndexList> indices;
  std::vector<float> transforms;
};
struct PackedGeometry {
  std::vector<PackedMesh> meshes;
  std::vector<PathTracingMesh> views() const;
};

// The meshes with vertices and indices, then one mesh per loose-triangle list present (indices
// 0, 1, 2, ...), each taking its instances' transforms from `transforms` in order; every vertex
// gets the grid cell pitch as texture_pitch[1]. Errors: a bad material index, "Too many path
// tracing vertices", a transforms list shorter than the meshes need.
base::Result<PackedGeometry> pack_path_tracing_geometry(const SceneGpuData& scene, std::span<const float> transforms);

// One update per mesh with vertices and indices whose first vertex's material is in `edited`:
// the mesh's index among such meshes, its vertex count and its first vertex packed.
base::Result<std::vector<korvaine::pt::MaterialUpdate>> pack_material_updates(const SceneGpuData& scene,
                                                                             std::span<const std::uint32_t> edited);
// The same for every mesh with vertices and indices.
base::Result<std::vector<korvaine::pt::MaterialUpdate>> pack_all_material_updates(const SceneGpuData& scene);

// The updates a material-only change from the scene the library holds (its records `sent` and
// its meshes' packed materials `sent_meshes`) to `scene` needs: the meshes whose packed material
// differs. None (the change needs a geometry upload) when the mesh or record counts differ, a
// changed record is used by a loose triangle (whose lists cannot be updated per mesh), a changed
// mesh's vertices differ in material words, or a changed mesh turns plain black or stops being
// so (its outline-shell flag is decided at upload).
base::Result<std::optional<std::vector<korvaine::pt::MaterialUpdate>>> material_only_updates(
    const SceneGpuData& scene, const std::vector<MaterialRecord>& sent,
    std::span<const korvaine::pt::MaterialUpdate> sent_meshes);

// One packed map: pixels borrowed from the atlases (or a 1 x 1 placeholder of the empty-texel
// fill when the scene has no atlas for the map), with the layout its mips are filtered over.
struct PackedMap {
  PathTracingTexture texture;
  const AtlasLayout* layout = nullptr;  // null for a placeholder
  std::uint32_t cell_pitch = 1;
};
struct PathTracingAtlases {
  std::shared_ptr<const MaterialAtlases> atlases;
  std::array<PackedMap, KORV_PT_MAP_COUNT> maps;
  std::array<std::array<std::uint8_t, 4>, KORV_PT_MAP_COUNT> placeholder_texels{};
};

// The ten maps in library map order: the diffuse pages, then the grid atlases; maps 3 and 9 take
// the dedicated diffuse-transmission variants when they exist, else the plain grid atlases.
// Layers = byte length / (width x height x 4).
PathTracingAtlases pack_path_tracing_atlases(std::shared_ptr<const MaterialAtlases> atlases);

// Extra mip levels for a cell pitch: floor(log2 p) - 2 from pitch 8 on, else none.
std::uint32_t path_tracing_mip_count(std::uint32_t cell_pitch);

// One extra level of one map, all its pages.
struct MipLevel {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t layers = 0;
};
using PathTracingMips = std::array<std::vector<MipLevel>, KORV_PT_MAP_COUNT>;

// Every map's extra levels, each page filtered cell by cell from the level above (alpha-weighted
// for map 0, in linear light for the sRGB maps 0, 2, 7, 8 and 9).
PathTracingMips build_path_tracing_mips(const PathTracingAtlases& atlases);

// The ten maps and their level lists as views, in map order, for the library's upload and
// preload. The views live as long as `atlases` and `mips`.
SceneMaps texture_map_slices(const PathTracingAtlases& atlases, const PathTracingMips& mips);

// The library's page count for a packed scene: the base map's byte length over w x h x 4.
std::uint32_t base_page_count(const PathTracingAtlases& atlases);

}  // namespace korvaine::gpu_3d_renderer::path_tracing

// The indexed upload: every mesh of a scene becomes CPU indexed meshes (draw batches) of 56-byte
// surface vertices carrying its material's template, with welded normals for meshes without
// their own, a range of the mesh transform list (transform 0 stays with the loose vertex
// lists) and the flags that decide how it is drawn. Also the atlas look-ups the material
// records of meshes and loose triangles share.
//
// Runs on the thread that prepares the scene; pure apart from the material table it fills and
// the progress sink it reports to. The atlas maps are borrowed for the call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "apps/korvaine/src/document/scene.h"
#include "apps/korvaine/src/gpu_3d_renderer/atlas_pieces.h"
#include "apps/korvaine/src/gpu_3d_renderer/gpu_records.h"
#include "apps/korvaine/src/gpu_3d_renderer/indexed/indexed_mesh.h"
#include "apps/korvaine/src/gpu_3d_renderer/material_atlases.h"
#include "libs/base/result.h"

namespace korvaine::gpu_3d_renderer {

// Names to u32 values with the value an absent name reads as.
struct U32NameMap {
  std::unordered_map<std::string, std::uint32_t> values;
  std::uint32_t default_value = 0;
};

// The stored value, or the default when the map is empty or lacks the name.
std::uint32_t lookup_u32_by_name(const U32NameMap& map, std::string_view name);

// What the material records read of the atlases; a null map counts as empty.
struct AtlasLookups {
  // Base-colour entries by diffuse pair key (their rectangles) and their selector words.
  const std::unordered_map<std::string, DiffuseEntry>* base_entries = nullptr;
  const U32NameMap* base_selectors = nullptr;
  // PBR grid rectangles by material texture key.
  const std::unordered_map<std::string, AtlasRect>* pbr_rects = nullptr;
};

// The look-ups of built atlases; `selectors` receives their selector words and must outlive
// the result.
AtlasLookups atlas_lookups(const MaterialAtlases& atlases, U32NameMap& selectors);

// The base-colour fields of a record: the entry's rectangle and selector word, and with
// `with_transform` the authored base-colour slot's transform, wraps and filter word when that
// slot reads UV set 0 or 1 and names the loaded diffuse texture; the selector's w is then 1
// (the shader follows that sampler instead of tiling the entry).
BaseFields base_fields(const document::SurfaceMaterial3d& surface,
                       std::span<const document::SceneTexture> textures,
                       const AtlasLookups& atlas, bool with_transform);

// The surface's PBR grid rectangle, quantised; (0.5, 0.5, 0.5, 0.5) when it has none.
std::array<std::uint16_t, 4> pbr_bump_rect(const document::SurfaceMaterial3d& surface,
                                           const AtlasLookups& atlas);

struct UploadContext {
  const document::Scene3d& scene;
  const document::TextureLookup& textures;
  const AtlasLookups& atlas;
  MaterialTable& table;
  // `scene` itself when the upload may consume its meshes' geometry: while a mesh's chunks are
  // built, the pages of its arrays that the triangles still to come no longer read are given
  // back, and once they are built its geometry arrays are emptied (name, material and flags
  // stay), so a large mesh is not held twice.
  document::Scene3d* consumed = nullptr;
};

// The chunks of every mesh in mesh order (a mesh without triangles gives none). Progress
// 0..999: mesh i of N owns [i × 999 / N, i × 999 / N + 999 / N). An index outside its mesh
// fails with "Scene mesh 3: triangle index 812 is outside its 800 vertices" (the meshes
// before it already consumed when the upload consumes them).
base::Result<std::vector<CpuIndexedMesh>> indexed_upload(const UploadContext& context,
                                                         const ProgressSink& progress);

}  // namespace korvaine::gpu_3d_renderer

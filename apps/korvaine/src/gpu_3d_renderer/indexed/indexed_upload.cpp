#include "apps/korvaine/src/gpu_3d_renderer/indexed/indexed_upload.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "apps/korvaine/src/document/normals.h"
#include "apps/korvaine/src/gpu_3d_renderer/indexed/surface_vertices.h"
#include "apps/korvaine/src/gpu_3d_renderer/material_template.h"
#include "libs/base/release_pages.h"

namespace korvaine::gpu_3d_renderer {

using document::Mesh3d;
using document::SurfaceMaterial3d;

std::uint32_t lookup_u32_by_name(const U32NameMap& map, std::string_view name) {
  if (map.values.empty()) return map.default_value;
  const auto found = map.values.find(std::string(name));
  return found == map.values.end() ? map.default_value : found->second;
}

AtlasLookups atlas_lookups(const MaterialAtlases& atlases, U32NameMap& selectors) {
  selectors.values.clear();
  for (const auto& [key, entry] : atlases.base_entries) selectors.values.emplace(key, entry.selector);
  return {.base_entries = &atlases.base_entries,
          .base_selectors = &selectors,
          .pbr_rects = &atlases.grid_layout.rects};
}

namespace {

// The base-colour slot reads its texture like the roughness and metalness maps, so the shader
// samples those through the base transform.
bool shares_base_transform(const document::Base3d& base, const document::TextureSlot3d& slot) {
  for (const document::OptionalSlot* other : {&base.roughness_map, &base.metalness_map}) {
    if (!*other || (*other)->transform != slot.transform || (*other)->sampler != slot.sampler) {
      return false;
    }
  }
  const bool identity = slot.transform == document::UvTransform3d{};
  const auto wrap_s = static_cast<std::uint32_t>(slot.sampler.wrap_s);
  const auto wrap_t = static_cast<std::uint32_t>(slot.sampler.wrap_t);
  return (!identity || wrap_s != 1) && wrap_t != 1;
}

}  // namespace

BaseFields base_fields(const SurfaceMaterial3d& surface,
                       std::span<const document::SceneTexture> textures,
                       const AtlasLookups& atlas, bool with_transform) {
  BaseFields out;
  const std::string key = diffuse_pair_key(surface.diffuse_texture, surface.opacity_texture);
  out.base_selector[0] = atlas.base_selectors ? lookup_u32_by_name(*atlas.base_selectors, key) : 0;
  if (!atlas.base_entries) return out;
  const auto entry = atlas.base_entries->find(key);
  if (entry == atlas.base_entries->end()) return out;
  out.base_rect = entry->second.rect;
  if (!with_transform || !surface.authored || !surface.diffuse_texture) return out;
  const document::Base3d& base = surface.authored->base;
  const document::OptionalSlot& slot = base.color_map;
  if (!slot || slot->uv_set > 1 || slot->image >= textures.size() ||
      textures[slot->image].name != *surface.diffuse_texture) {
    return out;
  }
  const document::UvTransform3d& t = slot->transform;
  const document::Sampler3d& s = slot->sampler;
  out.base_offset_scale = {t.offset[0], t.offset[1], t.scale[0], t.scale[1]};
  out.base_rotation = {std::cos(t.rotation), -std::sin(t.rotation), 0, 0};
  out.base_selector[1] =
      static_cast<std::uint32_t>(s.wrap_s) | static_cast<std::uint32_t>(s.wrap_t) * 4;
  std::uint32_t flags = static_cast<std::uint32_t>(s.mag_filter) |
                        static_cast<std::uint32_t>(s.min_filter) * 2 | slot->uv_set * 8 |
                        (s.mipmapped ? 16u : 0u) | static_cast<std::uint32_t>(s.mip_filter) * 32;
  if (shares_base_transform(base, *slot)) flags |= 4;
  out.base_selector[2] = flags;
  // The shader follows the authored sampler texel by texel from the entry's page.
  out.base_selector[3] = 1;
  return out;
}

std::array<std::uint16_t, 4> pbr_bump_rect(const SurfaceMaterial3d& surface,
                                           const AtlasLookups& atlas) {
  if (atlas.pbr_rects) {
    const auto found = atlas.pbr_rects->find(material_texture_key(surface));
    if (found != atlas.pbr_rects->end()) {
      const AtlasRect& r = found->second;
      return quantize_rect({r[0], r[1], r[2], r[3]});
    }
  }
  return quantize_rect({0.5f, 0.5f, 0.5f, 0.5f});
}

namespace {

std::string mesh_error(std::size_t mesh, const std::string& text) {
  return "Scene mesh " + std::to_string(mesh) + ": " + text;
}

// Face normals summed per distinct position (differences in f64, products in f32); every vertex
// gets the sum of its position. Vertices no triangle uses keep a zero normal.
std::vector<Vec3> welded_normals(const Mesh3d& mesh, const ProgressSlice& slice) {
  const std::size_t vertex_count = mesh.positions.size() / 3;
  // Equal positions share the sum of their first vertex: (key, vertex) pairs sorted, then runs
  // of equal keys. Flat arrays allocate twice where a node map would allocate per position, and
  // a mesh without repeated positions sums in vertex order.
  struct Keyed {
    std::array<std::uint64_t, 3> bits;
    std::uint32_t vertex;
    bool operator<(const Keyed& other) const {
      return bits != other.bits ? bits < other.bits : vertex < other.vertex;
    }
  };
  std::vector<Keyed> keyed(vertex_count);
  for (std::size_t v = 0; v < vertex_count; ++v) {
    keyed[v] = {document::PositionKey::of({mesh.positions[3 * v], mesh.positions[3 * v + 1],
                                           mesh.positions[3 * v + 2]})
                    .bits,
                static_cast<std::uint32_t>(v)};
  }
  std::sort(keyed.begin(), keyed.end());
  std::vector<std::uint32_t> slot(vertex_count);
  for (std::size_t k = 0; k < vertex_count; ++k) {
    const bool starts_run = k == 0 || keyed[k].bits != keyed[k - 1].bits;
    slot[keyed[k].vertex] = starts_run ? keyed[k].vertex : slot[keyed[k - 1].vertex];
  }
  std::vector<Keyed>().swap(keyed);
  std::vector<Vec3> sums(vertex_count, Vec3{});
  const std::size_t triangles = mesh.indices.size() / 3;
  const auto& P = mesh.positions;
  for (std::size_t t = 0; t < triangles; ++t) {
    if (t % 8192 == 0 && slice.sink && *slice.sink) {
      const auto v = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(700 * std::uint64_t(t) / std::max<std::size_t>(triangles, 1), 999));
      remap_progress_350(
          [&](std::uint32_t inner) { remap_progress_span(*slice.sink, slice.base, slice.span, inner); },
          v);
    }
    const std::uint32_t a = mesh.indices[3 * t], b = mesh.indices[3 * t + 1],
                        c = mesh.indices[3 * t + 2];
    float e1[3], e2[3];
    for (int k = 0; k < 3; ++k) {
      e1[k] = static_cast<float>(P[3 * b + k] - P[3 * a + k]);
      e2[k] = static_cast<float>(P[3 * c + k] - P[3 * a + k]);
    }
    const Vec3 n{e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                 e1[0] * e2[1] - e1[1] * e2[0]};
    for (const std::uint32_t corner : {a, b, c}) {
      Vec3& sum = sums[slot[corner]];
      for (int k = 0; k < 3; ++k) sum[k] += n[k];
    }
  }
  std::vector<Vec3> out(vertex_count);
  for (std::size_t v = 0; v < vertex_count; ++v) out[v] = sums[slot[v]];
  return out;
}

// What a consumed mesh's chunking no longer needs, given back as it goes: the indices of the
// triangles taken, and the per-vertex values below the lowest vertex that the triangles still
// to come name (known per block of 8,192 triangles, where the chunker reports).
class ConsumedMesh {
 public:
  ConsumedMesh(Mesh3d& mesh, std::vector<Vec3>& welded) : mesh_(mesh), welded_(welded) {
    constexpr std::uint64_t block = 8192;
    const std::uint64_t triangles = mesh.indices.size() / 3;
    vertex_count_ = mesh.positions.size() / 3;
    lowest_from_block_.assign(triangles / block + 2, static_cast<std::uint32_t>(vertex_count_));
    std::uint32_t lowest = static_cast<std::uint32_t>(vertex_count_);
    for (std::uint64_t t = triangles; t-- > 0;) {
      for (int corner = 0; corner < 3; ++corner) lowest = std::min(lowest, mesh.indices[3 * t + corner]);
      if (t % block == 0) lowest_from_block_[t / block] = lowest;
    }
    // Nothing reads the vertex colours of a mesh.
    std::vector<double>().swap(mesh.vertex_colors);
  }

  // `taken` triangles are in chunks: 0, 8192, … or all of them.
  void taken(std::uint64_t taken) {
    const std::uint64_t triangles = mesh_.indices.size() / 3;
    const std::uint64_t lowest = taken >= triangles ? vertex_count_ : lowest_from_block_[taken / 8192];
    release(mesh_.indices, 3 * taken);
    release(mesh_.positions, 3 * lowest);
    release(mesh_.normals, 3 * lowest);
    release(mesh_.texcoords, 2 * lowest);
    release(mesh_.texcoords_1, 2 * lowest);
    release(mesh_.tangents, lowest);
    release(welded_, lowest);
  }

  // Empties every geometry array of the mesh.
  void finish() {
    std::vector<double>().swap(mesh_.positions);
    std::vector<double>().swap(mesh_.normals);
    std::vector<double>().swap(mesh_.texcoords);
    std::vector<std::uint32_t>().swap(mesh_.indices);
    std::vector<std::uint32_t>().swap(mesh_.face_arities);
    std::vector<std::uint32_t>().swap(mesh_.texcoord_indices);
    std::vector<std::uint32_t>().swap(mesh_.normal_indices);
    std::vector<std::uint32_t>().swap(mesh_.tangents);
    std::vector<float>().swap(mesh_.texcoords_1);
    std::vector<Vec3>().swap(welded_);
  }

 private:
  template <class T>
  static void release(std::vector<T>& list, std::uint64_t count) {
    base::release_list_pages(std::span<T>(list).first(std::min<std::uint64_t>(count, list.size())));
  }

  Mesh3d& mesh_;
  std::vector<Vec3>& welded_;
  std::uint64_t vertex_count_ = 0;
  // Per block of 8,192 triangles: the lowest vertex named by it and every later triangle.
  std::vector<std::uint32_t> lowest_from_block_;
};

IndexedMeshFlags mesh_flags(const Mesh3d& mesh) {
  const SurfaceMaterial3d& s = mesh.material;
  IndexedMeshFlags flags;
  if (s.alpha_coverage && s.uses_texture_alpha) {
    flags.alpha_coverage = !s.transmissive;
    flags.sorted_transparent = s.transmissive;
  } else {
    flags.sorted_transparent = s.transmissive || s.uses_texture_alpha || s.opacity < 0.99999988f;
  }
  flags.double_sided = mesh.double_sided;
  return flags;
}

}  // namespace

base::Result<std::vector<CpuIndexedMesh>> indexed_upload(const UploadContext& context,
                                                         const ProgressSink& progress) {
  const document::Scene3d& scene = context.scene;
  const std::size_t mesh_count = scene.meshes.size();
  const PlanarFrame frame = PlanarFrame::of(scene.bounds);
  std::vector<CpuIndexedMesh> out;
  std::uint64_t first_instance = 1;
  for (std::size_t i = 0; i < mesh_count; ++i) {
    const Mesh3d& mesh = scene.meshes[i];
    const std::uint64_t instances =
        i < scene.instance_transforms.size() && scene.instance_transforms[i]
            ? scene.instance_transforms[i]->size()
            : 1;
    const std::uint64_t vertex_count = mesh.positions.size() / 3;
    if (vertex_count > std::numeric_limits<std::uint32_t>::max() ||
        first_instance + instances > std::numeric_limits<std::uint32_t>::max()) {
      return base::make_error(mesh_error(i, std::to_string(vertex_count) + " vertices and " +
                                                std::to_string(first_instance + instances) +
                                                " transforms exceed the 32-bit index range"));
    }
    const std::size_t whole = mesh.indices.size() / 3 * 3;
    for (std::size_t k = 0; k < whole; ++k) {
      if (mesh.indices[k] >= vertex_count) {
        return base::make_error(mesh_error(
            i, "triangle index " + std::to_string(mesh.indices[k]) + " is outside its " +
                   std::to_string(vertex_count) + " vertices"));
      }
    }
    const ProgressSlice slice{.sink = &progress,
                              .base = static_cast<std::uint32_t>(i * 999 / mesh_count),
                              .span = static_cast<std::uint32_t>(999 / mesh_count)};

    // The mesh's own normals are read in place; welded ones are summed here.
    const bool own_normals = mesh.normals.size() >= mesh.positions.size() && !mesh.normals.empty();
    std::vector<Vec3> normals;
    if (!own_normals && mesh.indices.size() >= 3) normals = welded_normals(mesh, slice);

    const SurfaceMaterial3d& surface = mesh.material;
    const BaseFields base = base_fields(surface, scene.textures, context.atlas, true);
    const SurfaceInput material =
        build_material_template(surface, context.textures, context.table, base, material_anisotropy_group(surface));
    // Each chunk's vertices are built straight from the mesh arrays, so the mesh's whole vertex
    // list never exists beside its chunks.
    const SurfaceVertexBuilder build({.material_template = material,
                                      .positions = mesh.positions,
                                      .normals = normals,
                                      .mesh_normals = own_normals
                                                          ? std::span<const double>(mesh.normals)
                                                          : std::span<const double>(),
                                      .texcoords = mesh.texcoords,
                                      .texcoords_1 = mesh.texcoords_1,
                                      .tangents = mesh.tangents,
                                      .surface = &surface,
                                      .bump_rect = pbr_bump_rect(surface, context.atlas),
                                      .frame = frame});
    std::optional<ConsumedMesh> consumed;
    if (context.consumed) consumed.emplace(context.consumed->meshes[i], normals);
    auto chunks = chunk_indexed_mesh(
        {.indices = mesh.indices,
         .first_instance = static_cast<std::uint32_t>(first_instance),
         .instance_count = static_cast<std::uint32_t>(instances),
         .source_mesh_index = i,
         .flags = mesh_flags(mesh),
         .progress = slice,
         .taken = consumed ? [&](std::uint64_t t) { consumed->taken(t); }
                           : std::function<void(std::uint64_t)>()},
        build.size(), [&](std::uint32_t g) { return build(g); });
    if (!chunks) return base::make_error(mesh_error(i, chunks.error()));
    if (consumed) consumed->finish();
    for (CpuIndexedMesh& chunk : *chunks) {
      chunk.flags.refractive = surface.transmissive;
      out.push_back(std::move(chunk));
    }
    first_instance += instances;
  }
  return out;
}

}  // namespace korvaine::gpu_3d_renderer

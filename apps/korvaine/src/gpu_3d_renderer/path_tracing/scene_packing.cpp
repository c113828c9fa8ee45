#include "apps/korvaine/src/gpu_3d_renderer/path_tracing/scene_packing.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "apps/korvaine/src/color_space/srgb_tables.h"
#include "apps/korvaine/src/gpu_3d_renderer/atlas_pieces.h"
#include "apps/korvaine/src/gpu_3d_renderer/frame_uniforms.h"

namespace korvaine::gpu_3d_renderer::path_tracing {

namespace pt = korvaine::pt;
using base::make_error;

namespace {

constexpr std::array<float, 16> identity_matrix{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// The loose-triangle lists the path tracer sees: the opaque list without the ground quad (the
// library draws its own ground), and the alpha-coverage list. Empty lists are absent.
std::array<std::span<const SurfaceInput>, 2> loose_lists(const SceneGpuData& scene) {
  std::array<std::span<const SurfaceInput>, 2> out;
  if (scene.opaque_vertices) {
    const auto& opaque = *scene.opaque_vertices;
    const std::size_t count =
        scene.ground_vertex_count > 0 ? std::min<std::size_t>(scene.ground_first_vertex, opaque.size()) : opaque.size();
    out[0] = std::span(opaque.data(), count);
  }
  if (scene.coverage_vertices) out[1] = *scene.coverage_vertices;
  return out;
}

bool has_triangles(const CpuIndexedMesh& mesh) { return !mesh.vertices.empty() && mesh.index_count() > 0; }

// The rasteriser's texture transform: scale, rotate by (cos, sin), offset.
Vec2 transform_uv(Vec2 uv, const Vec4& offset_scale, float cosine, float sine) {
  const float su = offset_scale[2] * uv[0], sv = offset_scale[3] * uv[1];
  return {offset_scale[0] + cosine * su - sine * sv, offset_scale[1] + sine * su + cosine * sv};
}

float srgb_channel(std::uint8_t byte) { return float(color_space::srgb_decode(byte / 255.0)); }

// Which texture channel of the material record feeds each sampler slot 1..17.
constexpr std::array<MaterialSlot, 17> slot_channels{
    MaterialSlot::roughness,
    MaterialSlot::metalness,
    MaterialSlot::normal,
    MaterialSlot::emissive,
    MaterialSlot::clearcoat,
    MaterialSlot::clearcoat_roughness,
    MaterialSlot::transmission,
    MaterialSlot::clearcoat_normal,
    MaterialSlot::anisotropy,
    MaterialSlot::iridescence,
    MaterialSlot::iridescence_thickness,
    MaterialSlot::specular_color,
    MaterialSlot::specular_strength,
    MaterialSlot::sheen_color,
    MaterialSlot::sheen_roughness,
    MaterialSlot::diffuse_transmission,
    MaterialSlot::diffuse_transmission_color,
};

float* slot_coordinates(pt::Vertex& v, std::uint32_t slot) {
  switch (slot) {
    case KORV_PT_SLOT_ROUGHNESS: return v.rough_uv;
    case KORV_PT_SLOT_METALLIC: return v.metal_uv;
    case KORV_PT_SLOT_NORMAL: return v.normal_uv;
    case KORV_PT_SLOT_EMISSION: return v.emission_uv;
    case KORV_PT_SLOT_COAT: return v.coat_uv;
    case KORV_PT_SLOT_COAT_ROUGHNESS: return v.coat_rough_uv;
    case KORV_PT_SLOT_TRANSMISSION: return v.transmission_uv;
    case KORV_PT_SLOT_COAT_NORMAL: return v.coat_normal_uv;
    case KORV_PT_SLOT_ANISOTROPY: return v.anisotropy_uv;
    case KORV_PT_SLOT_IRIDESCENCE: return v.iridescence_uv;
    case KORV_PT_SLOT_FILM_THICKNESS: return v.film_thickness_uv;
    case KORV_PT_SLOT_SPECULAR_COLOR: return v.specular_color_uv;
    case KORV_PT_SLOT_SPECULAR_STRENGTH: return v.specular_strength_uv;
    case KORV_PT_SLOT_SHEEN_COLOR: return v.sheen_color_uv;
    case KORV_PT_SLOT_SHEEN_ROUGHNESS: return v.sheen_roughness_uv;
    case KORV_PT_SLOT_DIFFUSE_TRANSMISSION: return v.diffuse_transmission_uv;
    default: return v.diffuse_transmission_color_uv;
  }
}

bool channel_in_use(const SlotUv& slot) { return (std::uint32_t(std::lround(slot.rotation_set[3])) & 1u) != 0; }

void set2(float* to, Vec2 value) {
  to[0] = value[0];
  to[1] = value[1];
}

std::uint32_t grid_pitch(const SceneGpuData& scene) {
  return scene.atlases ? scene.atlases->grid_layout.granule : 0;
}

}  // namespace

ModelOrientation model_orientation_of(const FrameView3d& view) {
  return {view.settings.up_axis, view.orbit.model_rotation, {view.orbit.target[0], view.orbit.target[1]}};
}

std::array<float, 12> model_orientation_transform(const ModelOrientation& orientation,
                                                  const std::array<float, 16>& model) {
  const auto& axes = model_orientation_columns[std::min<std::size_t>(std::size_t(orientation.up_axis), 5)];
  const float c = std::cos(orientation.rotation_rad), s = std::sin(orientation.rotation_rad);
  const auto [px, py] = orientation.pivot;
  std::array<Vec3, 4> columns;
  for (int k = 0; k < 4; ++k) {
    const float* m = &model[std::size_t(k) * 4];
    Vec3 o{};
    for (int r = 0; r < 3; ++r) o[r] = axes[0][r] * m[0] + axes[1][r] * m[1] + axes[2][r] * m[2];
    if (k < 3) {
      columns[k] = {c * o[0] - s * o[1], s * o[0] + c * o[1], o[2]};
    } else {
      const float dx = o[0] - px, dy = o[1] - py;
      columns[k] = {px + c * dx - s * dy, py + s * dx + c * dy, o[2]};
    }
  }
  std::array<float, 12> out{};
  for (int r = 0; r < 3; ++r) {
    for (int k = 0; k < 4; ++k) out[std::size_t(r) * 4 + k] = columns[k][r];
  }
  return out;
}

std::vector<float> path_tracing_transforms(const SceneGpuData& scene, const TransformSet& instances,
                                           const ModelOrientation& orientation) {
  std::vector<float> out;
  const auto append = [&](const std::array<float, 16>& model) {
    const auto t = model_orientation_transform(orientation, model);
    out.insert(out.end(), t.begin(), t.end());
  };
  for (const CpuIndexedMesh& mesh : scene.batches) {
    if (!has_triangles(mesh)) continue;
    for (std::uint32_t i = 0; i < mesh.instance_count; ++i) {
      const std::uint64_t index = std::uint64_t(mesh.first_instance) + i;
      append(index < instances.transforms.size() ? instances.transforms[index].model : identity_matrix);
    }
  }
  for (const auto& list : loose_lists(scene)) {
    if (!list.empty()) append(identity_matrix);
  }
  return out;
}

base::Result<pt::Vertex> pack_path_tracing_materials(const SurfaceInput& in, std::span<const MaterialRecord> materials,
                                                     bool double_sided) {
  if (in.material_index >= materials.size()) return make_error("Invalid path tracing material index");
  const MaterialRecord& m = materials[in.material_index];
  pt::Vertex v{};
  std::copy(in.position.begin(), in.position.end(), v.position);

  // Octahedral normal, folded back onto the lower hemisphere.
  float nx = in.packed_normal[0] / 32767.0f, ny = in.packed_normal[1] / 32767.0f;
  const float nz = 1.0f - std::abs(nx) - std::abs(ny);
  const float t = std::clamp(-nz, 0.0f, 1.0f);
  nx -= (nx >= 0 ? 1.0f : -1.0f) * t;
  ny -= (ny >= 0 ? 1.0f : -1.0f) * t;
  const float length = std::max(std::sqrt(nx * nx + ny * ny + nz * nz), 1.1920929e-7f);
  v.normal[0] = nx / length;
  v.normal[1] = ny / length;
  v.normal[2] = nz / length;

  for (int k = 0; k < 3; ++k) v.color[k] = srgb_channel(in.color[k]);
  v.color[3] = in.color[3] / 255.0f;
  for (int k = 0; k < 3; ++k) v.emission[k] = m.emission[k];
  v.dispersion = m.emission[3];
  v.roughness = m.factors[0];
  v.metallic = m.factors[1];
  v.texture_blend = m.factors[2];
  v.transmission = m.volume[0];
  v.thickness = m.volume[1];
  std::copy(m.sheen.begin(), m.sheen.end(), v.sheen);
  std::copy(m.anisotropy.begin(), m.anisotropy.begin() + 3, v.anisotropy);
  std::copy(m.iridescence.begin(), m.iridescence.end(), v.iridescence);
  std::copy(m.diffuse_transmission.begin(), m.diffuse_transmission.end(), v.diffuse_transmission);
  std::copy(m.subsurface.begin(), m.subsurface.end(), v.subsurface);
  v.attenuation[0] = m.attenuation[0];
  v.attenuation[1] = m.attenuation[1];
  v.attenuation[2] = m.attenuation[2];
  v.attenuation[3] = m.volume[2];

  const std::uint32_t record_flags = std::uint32_t(std::lround(m.factors[3] * 255.0f)) & 0xFFu;
  const bool transmissive = (record_flags & material_flag::transmissive) != 0;
  const std::uint8_t packed = in.specular[3];
  if (transmissive) {
    v.ior = 1.0f + 9.0f * packed / 255.0f;
    const float f0 = ((v.ior - 1.0f) / (v.ior + 1.0f)) * ((v.ior - 1.0f) / (v.ior + 1.0f));
    v.specular[0] = v.specular[1] = v.specular[2] = f0;
  } else {
    v.ior = 1.5f;
    const bool specular_set = m.dielectric_specular[0] >= 0.0f;
    for (int k = 0; k < 3; ++k) {
      v.specular[k] = specular_set ? std::clamp(m.dielectric_specular[k], 0.0f, 1.0f) * m.dielectric_specular[3]
                                   : in.specular[k] / 255.0f;
    }
  }

  // Coordinates: the base slot through the base transform; every other slot through its own
  // channel when the channel exists, else the base coordinate.
  const Vec2 primary{half_value(in.pbr_uv[0]), half_value(in.pbr_uv[1])};
  const Vec2 secondary{half_value(in.uv[0]), half_value(in.uv[1])};
  const Vec2 bump{half_value(in.bump_uv[0]), half_value(in.bump_uv[1])};
  const std::uint32_t options = m.base_selector[2];
  const bool has_base_transform = m.base_selector[3] != 0;
  const Vec2 base_raw = (options & 8u) != 0 ? secondary : primary;
  const Vec2 base_transformed =
      has_base_transform ? transform_uv(base_raw, m.base_offset_scale, m.base_rotation[0], m.base_rotation[1]) : base_raw;
  set2(v.uv, base_transformed);
  const Vec2 fallback = (options & 4u) != 0 ? base_transformed : base_raw;
  v.samplers[0] = has_base_transform
                      ? std::uint16_t(1u | (m.base_selector[1] & 0xFu) << 1 | (options & 3u) << 5 | ((options >> 4) & 3u) << 7)
                      : 0;
  for (std::uint32_t slot = 1; slot < KORV_PT_SLOT_COUNT; ++slot) {
    const MaterialSlot channel = slot_channels[slot - 1];
    const SlotUv& s = m.slot_uv[std::size_t(channel)];
    float* coordinates = slot_coordinates(v, slot);
    if (channel_in_use(s)) {
      const Vec2 source = s.rotation_set[2] > 0.5f ? secondary : primary;
      set2(coordinates, transform_uv(source, s.offset_scale, s.rotation_set[0], s.rotation_set[1]));
    } else {
      set2(coordinates, slot == KORV_PT_SLOT_NORMAL ? bump : fallback);
    }
    const float word = std::clamp(std::round(s.rotation_set[3]), 0.0f, 65535.0f);
    v.samplers[slot] = std::uint16_t(word);
  }

  std::copy(m.base_rect.begin(), m.base_rect.end(), v.texture_rect);
  v.texture_page = m.base_selector[0] >> 16;
  v.texture_pitch[0] = m.base_selector[0] & 0xFFFFu;
  for (int k = 0; k < 4; ++k) v.bump_rect[k] = in.bump_rect[k] / 65535.0f;
  v.bump_strength = half_value(in.surface[0]);
  v.clearcoat = (in.surface[1] & 0xFFu) / 255.0f;
  v.coat_roughness = (in.surface[1] >> 8) / 255.0f;

  // The authored tangent only where the anisotropy direction is read in its own frame.
  const SlotUv& aniso = m.slot_uv[std::size_t(MaterialSlot::anisotropy)];
  const bool aniso_in_use = channel_in_use(aniso);
  const auto near = [](float a, float b) { return std::abs(a - b) <= 1e-5f; };
  const bool plain_channel = !aniso_in_use || (aniso.rotation_set[2] <= 0.5f && near(aniso.rotation_set[0], 1.0f) &&
                                               near(aniso.rotation_set[1], 0.0f) && near(aniso.offset_scale[2], 1.0f) &&
                                               near(aniso.offset_scale[3], 1.0f));
  if (plain_channel) {
    for (int k = 0; k < 4; ++k) v.tangent[k] = in.tangent[k] / 127.0f;
  }

  const std::uint32_t extra = std::uint32_t(std::lround(m.attenuation[3]));
  std::uint32_t flags = record_flags;
  if (double_sided) flags |= KORV_PT_FLAG_DOUBLE_SIDED;
  if (m.volume[3] > 0.5f) flags |= KORV_PT_FLAG_TRANSMISSION_MAP;
  if (channel_in_use(m.slot_uv[std::size_t(MaterialSlot::clearcoat_normal)])) flags |= KORV_PT_FLAG_COAT_NORMAL_MAP;
  if (aniso_in_use) flags |= KORV_PT_FLAG_ANISOTROPY_MAP;
  if ((extra & (1u << 8)) != 0) flags |= KORV_PT_FLAG_RESERVED_13;
  if ((extra & (1u << 9)) != 0) flags |= KORV_PT_FLAG_DIFFUSE_TRANSMISSION_MAP;
  if (m.dielectric_specular[0] >= 0.0f) flags |= KORV_PT_FLAG_SPECULAR_STRENGTH_MAP;
  if (!transmissive) {
    flags |= std::uint32_t(packed & 0x7Fu) << KORV_PT_FLAG_ALPHA_CUTOFF_SHIFT;
    if ((packed & 0x80u) == 0) flags |= KORV_PT_FLAG_UNLIT;
  }
  v.flags = flags;
  return v;
}

namespace {

// The material side of an outline shell: opaque plain black, lit, single-sided, untextured.
bool is_plain_black(const pt::Vertex& v) {
  constexpr std::uint32_t excluded = KORV_PT_FLAG_BASE_COLOR_MAP | KORV_PT_FLAG_ALPHA_IGNORED |
                                     KORV_PT_FLAG_ALPHA_FROM_MAP | KORV_PT_FLAG_DOUBLE_SIDED | KORV_PT_FLAG_UNLIT;
  return (v.flags & excluded) == 0 && v.color[0] == 0 && v.color[1] == 0 && v.color[2] == 0 && v.color[3] == 1 &&
         v.emission[0] == 0 && v.emission[1] == 0 && v.emission[2] == 0 && v.transmission <= 0 &&
         v.diffuse_transmission[3] <= 0;
}

}  // namespace

bool is_outline_shell(std::span<const pt::Vertex> vertices, std::span<const std::uint32_t> indices) {
  if (indices.size() < 12 || vertices.empty()) return false;
  for (const pt::Vertex& v : vertices) {
    if (!is_plain_black(v)) return false;
  }
  using D3 = std::array<double, 3>;
  const auto relative = [&](std::uint32_t i) -> D3 {
    const float* p = vertices[i].position;
    const float* o = vertices[0].position;
    return {double(p[0]) - o[0], double(p[1]) - o[1], double(p[2]) - o[2]};
  };
  double area = 0, volume = 0;
  D3 sum{0, 0, 0};
  for (std::size_t t = 0; t + 2 < indices.size(); t += 3) {
    if (indices[t] >= vertices.size() || indices[t + 1] >= vertices.size() || indices[t + 2] >= vertices.size()) {
      return false;
    }
    const D3 a = relative(indices[t]), b = relative(indices[t + 1]), c = relative(indices[t + 2]);
    const D3 e1{b[0] - a[0], b[1] - a[1], b[2] - a[2]}, e2{c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    const D3 n{e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
    area += std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    for (int k = 0; k < 3; ++k) sum[k] += n[k];
    volume += a[0] * n[0] + a[1] * n[1] + a[2] * n[2];
  }
  const double open = std::sqrt(sum[0] * sum[0] + sum[1] * sum[1] + sum[2] * sum[2]);
  return volume < -1e-6 * std::pow(area, 1.5) && open < 0.025 * area;
}

std::vector<PathTracingMesh> PackedGeometry::views() const {
  std::vector<PathTracingMesh> out;
  out.reserve(meshes.size());
  for (const PackedMesh& m : meshes) {
    out.push_back({m.vertices, m.indices ? std::span<const std::uint32_t>(*m.indices) : std::span<const std::uint32_t>(),
                   m.transforms});
  }
  return out;
}

namespace {

base::Result<std::vector<pt::Vertex>> pack_vertices(std::span<const SurfaceInput> vertices,
                                                    std::span<const MaterialRecord> materials, bool double_sided) {
  std::vector<pt::Vertex> out;
  out.reserve(vertices.size());
  for (const SurfaceInput& in : vertices) {
    auto packed = pack_path_tracing_materials(in, materials, double_sided);
    if (!packed) return std::move(packed).take_error();
    out.push_back(*packed);
  }
  return out;
}

}  // namespace

base::Result<PackedGeometry> pack_path_tracing_geometry(const SceneGpuData& scene, std::span<const float> transforms) {
  const std::span<const MaterialRecord> materials =
      scene.materials ? std::span<const MaterialRecord>(*scene.materials) : std::span<const MaterialRecord>();
  PackedGeometry out;
  std::size_t next = 0;  // in floats
  const auto take_transforms = [&](std::uint64_t count) -> base::Result<std::vector<float>> {
    if (count > (transforms.size() - next) / 12) return make_error("Path tracing transforms list is shorter than its meshes");
    std::vector<float> taken(transforms.begin() + std::ptrdiff_t(next),
                             transforms.begin() + std::ptrdiff_t(next + count * 12));
    next += count * 12;
    return taken;
  };
  for (const CpuIndexedMesh& mesh : scene.batches) {
    if (!has_triangles(mesh)) continue;
    PackedMesh packed;
    auto vertices = pack_vertices(mesh.vertices, materials, mesh.flags.double_sided);
    if (!vertices) return std::move(vertices).take_error();
    packed.vertices = std::move(*vertices);
    if (is_outline_shell(packed.vertices, *mesh.triangle_indices)) {
      for (pt::Vertex& v : packed.vertices) v.flags |= KORV_PT_FLAG_OUTLINE_SHELL;
    }
    packed.indices = mesh.triangle_indices;
    auto taken = take_transforms(mesh.instance_count);
    if (!taken) return std::move(taken).take_error();
    packed.transforms = std::move(*taken);
    out.meshes.push_back(std::move(packed));
  }
  for (const auto& list : loose_lists(scene)) {
    if (list.empty()) continue;
    if (list.size() > std::numeric_limits<std::uint32_t>::max()) return make_error("Too many path tracing vertices");
    PackedMesh packed;
    auto vertices = pack_vertices(list, materials, false);
    if (!vertices) return std::move(vertices).take_error();
    packed.vertices = std::move(*vertices);
    auto indices = std::make_shared<TriangleIndexList>(list.size() - list.size() % 3);
    for (std::size_t i = 0; i < indices->size(); ++i) (*indices)[i] = std::uint32_t(i);
    packed.indices = std::move(indices);
    auto taken = take_transforms(1);
    if (!taken) return std::move(taken).take_error();
    packed.transforms = std::move(*taken);
    out.meshes.push_back(std::move(packed));
  }
  const std::uint32_t pitch = grid_pitch(scene);
  for (PackedMesh& mesh : out.meshes) {
    for (pt::Vertex& v : mesh.vertices) v.texture_pitch[1] = pitch;
  }
  return out;
}

namespace {

// Updates of the meshes with triangles whose first vertex's material `wanted` accepts.
template <class Wanted>
base::Result<std::vector<pt::MaterialUpdate>> pack_updates(const SceneGpuData& scene, Wanted wanted) {
  const std::span<const MaterialRecord> materials =
      scene.materials ? std::span<const MaterialRecord>(*scene.materials) : std::span<const MaterialRecord>();
  std::vector<pt::MaterialUpdate> out;
  std::uint32_t mesh_index = 0;
  for (const CpuIndexedMesh& mesh : scene.batches) {
    if (!has_triangles(mesh)) continue;
    const std::uint32_t index = mesh_index++;
    if (!wanted(mesh.vertices.front().material_index)) continue;
    if (mesh.vertices.size() > std::numeric_limits<std::uint32_t>::max()) {
      return make_error("Too many path tracing vertices");
    }
    auto material = pack_path_tracing_materials(mesh.vertices.front(), materials, mesh.flags.double_sided);
    if (!material) return std::move(material).take_error();
    pt::MaterialUpdate update{};
    update.mesh_index = index;
    update.vertex_count = std::uint32_t(mesh.vertices.size());
    update.material = *material;
    update.material.texture_pitch[1] = grid_pitch(scene);
    out.push_back(update);
  }
  return out;
}

}  // namespace

base::Result<std::vector<pt::MaterialUpdate>> pack_material_updates(const SceneGpuData& scene,
                                                                   std::span<const std::uint32_t> edited) {
  return pack_updates(scene, [&](std::uint32_t material) {
    return std::find(edited.begin(), edited.end(), material) != edited.end();
  });
}

base::Result<std::vector<pt::MaterialUpdate>> pack_all_material_updates(const SceneGpuData& scene) {
  return pack_updates(scene, [](std::uint32_t) { return true; });
}

base::Result<std::optional<std::vector<pt::MaterialUpdate>>> material_only_updates(
    const SceneGpuData& scene, const std::vector<MaterialRecord>& sent, std::span<const pt::MaterialUpdate> sent_meshes) {
  using Out = std::optional<std::vector<pt::MaterialUpdate>>;
  const std::vector<MaterialRecord> none;
  const std::vector<MaterialRecord>& records = scene.materials ? *scene.materials : none;
  if (records.size() != sent.size()) return Out();
  std::vector<bool> changed(records.size());
  bool any = false;
  for (std::size_t i = 0; i < records.size(); ++i) {
    changed[i] = std::memcmp(&records[i], &sent[i], sizeof(MaterialRecord)) != 0;
    any = any || changed[i];
  }
  if (any) {
    for (const auto& list : loose_lists(scene)) {
      for (const SurfaceInput& v : list) {
        if (v.material_index >= changed.size() || changed[v.material_index]) return Out();
      }
    }
  }
  auto all = pack_all_material_updates(scene);
  if (!all) return std::move(all).take_error();
  if (all->size() != sent_meshes.size()) return Out();
  std::vector<const CpuIndexedMesh*> meshes;
  for (const CpuIndexedMesh& mesh : scene.batches) {
    if (has_triangles(mesh)) meshes.push_back(&mesh);
  }
  std::vector<pt::MaterialUpdate> out;
  for (std::size_t m = 0; m < all->size(); ++m) {
    const pt::MaterialUpdate& now = (*all)[m];
    const pt::Vertex& before = sent_meshes[m].material;
    if (now.vertex_count != sent_meshes[m].vertex_count) return Out();
    if (std::memcmp(&now.material, &before, sizeof(pt::Vertex)) == 0) continue;
    // An update gives every vertex the first one's material, and keeps the outline-shell flag
    // the upload found: a mesh whose vertices differ in material words, or which may turn into
    // an outline shell or stop being one, goes through the geometry upload.
    const bool may_be_shell = meshes[m]->index_count() >= 12;
    if (may_be_shell && is_plain_black(now.material) != is_plain_black(before)) return Out();
    const SurfaceInput& first = meshes[m]->vertices.front();
    for (const SurfaceInput& v : meshes[m]->vertices) {
      if (v.material_index != first.material_index || v.color != first.color || v.specular != first.specular ||
          v.surface != first.surface) {
        return Out();
      }
    }
    out.push_back(now);
  }
  return Out(std::move(out));
}

PathTracingAtlases pack_path_tracing_atlases(std::shared_ptr<const MaterialAtlases> atlases) {
  PathTracingAtlases out;
  out.atlases = std::move(atlases);
  const MaterialAtlases& a = *out.atlases;
  const auto grid = [&](MaterialTexture atlas) -> const std::optional<AtlasLayout>& { return a.grid[grid_index(atlas)]; };
  // Library map order, each with the grid atlas whose empty-texel fill stands in for it.
  struct Source {
    const AtlasLayout* layout;
    MaterialTexture fill;
  };
  const auto pick = [](const std::optional<AtlasLayout>& dedicated, const std::optional<AtlasLayout>& fallback) {
    return dedicated ? &*dedicated : fallback ? &*fallback : nullptr;
  };
  const std::array<Source, KORV_PT_MAP_COUNT> sources{{
      {&a.diffuse_pages, MaterialTexture::bump},
      {pick(std::nullopt, grid(MaterialTexture::bump)), MaterialTexture::bump},
      {pick(std::nullopt, grid(MaterialTexture::emissive)), MaterialTexture::emissive},
      {pick(a.diffuse_transmission_surface_layer, grid(MaterialTexture::occlusion_clearcoat)), MaterialTexture::occlusion_clearcoat},
      {pick(std::nullopt, grid(MaterialTexture::clearcoat_normal)), MaterialTexture::clearcoat_normal},
      {pick(std::nullopt, grid(MaterialTexture::anisotropy)), MaterialTexture::anisotropy},
      {pick(std::nullopt, grid(MaterialTexture::iridescence)), MaterialTexture::iridescence},
      {pick(std::nullopt, grid(MaterialTexture::specular)), MaterialTexture::specular},
      {pick(std::nullopt, grid(MaterialTexture::sheen)), MaterialTexture::sheen},
      {pick(a.lifted_transmission_color, grid(MaterialTexture::diffuse_transmission_color)),
       MaterialTexture::diffuse_transmission_color},
  }};
  for (std::size_t m = 0; m < KORV_PT_MAP_COUNT; ++m) {
    PackedMap& map = out.maps[m];
    const AtlasLayout* layout = sources[m].layout;
    const std::size_t page_bytes = layout ? std::size_t{layout->page_width} * layout->page_height * 4 : 0;
    if (layout && page_bytes > 0 && !layout->pixels.empty() && layout->pixels.size() % page_bytes == 0) {
      map.layout = layout;
      map.cell_pitch = layout->granule;
      map.texture = {layout->pixels, layout->page_width, layout->page_height,
                     std::uint32_t(layout->pixels.size() / page_bytes)};
    } else {
      out.placeholder_texels[m] = grid_atlas_fill(sources[m].fill);
    }
  }
  return out;
}

std::uint32_t path_tracing_mip_count(std::uint32_t cell_pitch) {
  if (cell_pitch < 8) return 0;
  return std::uint32_t(std::bit_width(cell_pitch) - 1) - 2;
}

PathTracingMips build_path_tracing_mips(const PathTracingAtlases& atlases) {
  PathTracingMips out;
  for (std::size_t m = 0; m < KORV_PT_MAP_COUNT; ++m) {
    const PackedMap& map = atlases.maps[m];
    if (!map.layout) continue;
    const bool alpha_weighted = m == KORV_PT_MAP_BASE_COLOR;
    const bool srgb = ((KORV_PT_SRGB_MAPS >> m) & 1u) != 0;
    const std::uint32_t W = map.texture.width, H = map.texture.height, layers = map.texture.layers;
    const std::uint32_t count = path_tracing_mip_count(map.cell_pitch);
    std::vector<std::vector<std::uint8_t>> previous(layers);
    const std::size_t page_bytes = std::size_t{W} * H * 4;
    for (std::uint32_t p = 0; p < layers; ++p) {
      const auto first = map.texture.pixels.begin() + std::ptrdiff_t(p * page_bytes);
      previous[p].assign(first, first + std::ptrdiff_t(page_bytes));
    }
    std::uint32_t previous_width = W, previous_height = H;
    for (std::uint32_t level = 1; level <= count; ++level) {
      MipLevel mip;
      mip.width = std::max<std::uint32_t>(W >> level, 1);
      mip.height = std::max<std::uint32_t>(H >> level, 1);
      mip.layers = layers;
      mip.pixels.reserve(std::size_t{mip.width} * mip.height * 4 * layers);
      for (std::uint32_t p = 0; p < layers; ++p) {
        previous[p] = build_atlas_mip_level(previous[p], previous_width, previous_height, *map.layout, p, level,
                                            alpha_weighted, srgb);
        mip.pixels.insert(mip.pixels.end(), previous[p].begin(), previous[p].end());
      }
      previous_width = mip.width;
      previous_height = mip.height;
      out[m].push_back(std::move(mip));
    }
  }
  return out;
}

SceneMaps texture_map_slices(const PathTracingAtlases& atlases, const PathTracingMips& mips) {
  SceneMaps out;
  for (std::size_t m = 0; m < KORV_PT_MAP_COUNT; ++m) {
    const PackedMap& map = atlases.maps[m];
    out.maps[m] = map.layout ? map.texture : PathTracingTexture{atlases.placeholder_texels[m], 1, 1, 1};
    for (const MipLevel& level : mips[m]) out.mips[m].push_back({level.pixels, level.width, level.height, level.layers});
  }
  return out;
}

std::uint32_t base_page_count(const PathTracingAtlases& atlases) {
  const PackedMap& base = atlases.maps[KORV_PT_MAP_BASE_COLOR];
  return base.layout ? base.texture.layers : 1;
}

}  // namespace korvaine::gpu_3d_renderer::path_tracing

#include "native/korvaine_pt/surface.h"

#include <embree3/rtcore.h>

#include <array>
#include <cmath>

namespace korvaine::pt {
namespace {

constexpr int kMaxIntersections = 128;

uint32_t sampler_word(const Material& a, uint32_t slot) {
  uint32_t word = a.samplers[std::min(slot, KORV_PT_SLOT_COUNT - 1)];
  return word == 0 ? KORV_PT_SAMPLER_DEFAULT : word;
}

uint32_t wrap_mode(uint32_t sampler, int axis) {
  uint32_t mode = (sampler >> (axis == 0 ? KORV_PT_SAMPLER_WRAP_U_SHIFT : KORV_PT_SAMPLER_WRAP_V_SHIFT)) &
                  KORV_PT_SAMPLER_WRAP_MASK;
  return mode == 3 ? KORV_PT_WRAP_CLAMP_TO_EDGE : mode;
}

float wrap_coordinate(float v, uint32_t mode) {
  switch (mode) {
    case KORV_PT_WRAP_CLAMP_TO_EDGE: return saturate(v);
    case KORV_PT_WRAP_MIRRORED_REPEAT: return 1.0f - std::fabs(1.0f - (v - 2.0f * std::floor(v / 2.0f)));
    default: return fract(v);
  }
}

int64_t wrapped_texel(int64_t i, int64_t size, uint32_t mode) {
  if (i >= 0 && i < size) return i;  // inside the cell under every mode
  switch (mode) {
    case KORV_PT_WRAP_CLAMP_TO_EDGE: return std::clamp<int64_t>(i, 0, size - 1);
    case KORV_PT_WRAP_MIRRORED_REPEAT: {
      int64_t j = ((i % (2 * size)) + 2 * size) % (2 * size);
      return j < size ? j : 2 * size - 1 - j;
    }
    default: return ((i % size) + size) % size;
  }
}

Vec4 read_texel(const MaterialMap& map, const MapLevel& level, uint32_t layer, int64_t x, int64_t y) {
  x = std::clamp<int64_t>(x, 0, level.width - 1);
  y = std::clamp<int64_t>(y, 0, level.height - 1);
  const uint8_t* p = level.texels.data() + ((size_t(layer) * level.height + size_t(y)) * level.width + size_t(x)) * 4;
  if (map.srgb) {
    const float* table = srgb_to_linear_table();
    return {table[p[0]], table[p[1]], table[p[2]], p[3] / 255.0f};
  }
  return {p[0] / 255.0f, p[1] / 255.0f, p[2] / 255.0f, p[3] / 255.0f};
}

Vec4 lerp4(Vec4 a, Vec4 b, float t) {
  return {mix(a.x, b.x, t), mix(a.y, b.y, t), mix(a.z, b.z, t), mix(a.w, b.w, t)};
}

Vec3 rgb(Vec4 v) { return {v.x, v.y, v.z}; }

// Inlined: a hit interpolates three or four attributes, each cheaper than a call.
[[gnu::always_inline]] inline Vec3 interpolate3(const float* a, const float* b, const float* c, Vec3 w) {
  return vec3(a) * w.x + vec3(b) * w.y + vec3(c) * w.z;
}
Vec3 interpolate3(Vec4 a, Vec4 b, Vec4 c, Vec3 w) { return xyz(a) * w.x + xyz(b) * w.y + xyz(c) * w.z; }
Vec2 interpolate2(Vec2 a, Vec2 b, Vec2 c, Vec3 w) { return a * w.x + b * w.y + c * w.z; }

[[gnu::always_inline]] inline Vec3 normal_transformed(const InstanceInfo& instance, Vec3 n) {
  const float* m = instance.normal;
  return {m[0] * n.x + m[1] * n.y + m[2] * n.z, m[4] * n.x + m[5] * n.y + m[6] * n.z,
          m[8] * n.x + m[9] * n.y + m[10] * n.z};
}

// A tangent-space normal (xy, z from the unit disc) in the frame of the uv differences du
// (b - a) and dv (c - a); n itself when the frame is degenerate or the result points below
// the geometric side.
Vec3 mapped_normal(Vec3 n, Vec3 geometric, Vec3 e1, Vec3 e2, Vec2 du, Vec2 dv, Vec2 xy, float strength) {
  float det = du.x * dv.y - du.y * dv.x;
  if (std::fabs(det) < 1e-10f) return n;
  Vec3 t = (e1 * dv.y - e2 * du.y) / det;
  t = t - n * dot(n, t);
  if (length_squared(t) < 1e-20f) return n;
  t = normalize(t);
  Vec3 b = safe_normal(cross(n, t));
  Vec3 derived_b = (e2 * du.x - e1 * dv.x) / det;
  if (dot(cross(n, t), derived_b) < 0) b = -b;
  xy.y = -xy.y;
  Vec3 result = safe_normal((t * xy.x + b * xy.y) * strength + n * std::sqrt(std::max(0.0f, 1.0f - dot(xy, xy))));
  return dot(result, geometric) > 0 ? result : n;
}

Vec2 map_xy(Vec4 v) { return {v.x * 2.0f - 1.0f, v.y * 2.0f - 1.0f}; }

// What a hit reads of its triangle: the instance, the three vertices (indices over all
// meshes) and the material of the first.
struct Triangle {
  const InstanceInfo* instance;
  uint32_t mesh;
  uint32_t local[3];  // the vertices counted within the mesh
  size_t vertex[3];
  const Material* material;
};

Triangle triangle_of(const Scene& scene, uint32_t instance_index, uint32_t primitive) {
  const InstanceInfo& instance = scene.instances[instance_index];
  const MeshInfo& mesh = scene.meshes[instance.mesh];
  const uint32_t* index = scene.indices.data() + mesh.index_offset + size_t(primitive) * 3;
  const size_t first = mesh.vertex_offset;
  const uint32_t material = scene.triangle_materials[scene.layouts[instance.mesh].triangle_offset + primitive];
  return {&instance, instance.mesh, {index[0], index[1], index[2]},
          {first + index[0], first + index[1], first + index[2]}, &scene.materials[material]};
}

// The hit's position one frame ago: the previous positions of its triangle's vertices mixed
// with the hit's weights, through the previous transform of its instance.
void previous_of(Surface& s, const Scene& scene, const MotionHistory& history, Vec3 w) {
  const InstanceInfo& instance = scene.instances[s.instance];
  const MeshInfo& mesh = scene.meshes[instance.mesh];
  const uint32_t* index = scene.indices.data() + mesh.index_offset + size_t(s.primitive) * 3;
  const size_t a = size_t(mesh.vertex_offset) + index[0], b = size_t(mesh.vertex_offset) + index[1],
               c = size_t(mesh.vertex_offset) + index[2];
  if (s.instance >= history.instance_count || std::max({a, b, c}) >= history.position_count) {
    s.previous_visible = false;
    return;
  }
  const Vec4 pa = history.positions[a], pb = history.positions[b], pc = history.positions[c];
  const Vec3 local = Vec3{pa.x, pa.y, pa.z} * w.x + Vec3{pb.x, pb.y, pb.z} * w.y + Vec3{pc.x, pc.y, pc.z} * w.z;
  const InstanceInfo& previous = history.instances[s.instance];
  s.previous_position = transformed(previous.transform, local, true);
  s.previous_visible = !is_degenerate(previous);
}

void fill_ground(Surface& s, const Frame& frame, const Ray& ray, float t) {
  s = Surface{};
  s.found = true;
  s.ground = true;
  s.distance = t;
  s.front = ray.direction.z < 0;
  s.alpha = 1;
  s.position = ray.origin + ray.direction * t;
  s.previous_position = s.position;
  s.previous_visible = true;
  s.geometric = {0, 0, 1};
  s.normal = s.coat_normal = ray.direction.z < 0 ? Vec3{0, 0, 1} : Vec3{0, 0, -1};
  s.color = splat(0.045f);
  s.specular = splat(0.04f);
  s.roughness = std::clamp(frame.ground_style[1], 0.05f, 1.0f);
  s.ior = 1.5f;
  s.film_ior = 1;
}

// What the material reads of a triangle hit share: its material, its vertices' attributes,
// its barycentric weights and its texture footprint.
struct MaterialHit {
  const Material& material;
  const VertexAttributes& a;
  const VertexAttributes& b;
  const VertexAttributes& c;
  const MaterialFilter& filter;
  Vec3 w;

  // The hit's coordinate of `slot`.
  Vec2 coordinate(uint32_t slot) const {
    const TriangleCoordinates& t = filter.coordinates;
    return interpolate2(t.at(0, slot), t.at(1, slot), t.at(2, slot), w);
  }
  // Map `map` at the hit's coordinate of `slot`.
  // Inlined: a hit reads up to a dozen maps, most of them single texels that cost less than a call.
  [[gnu::always_inline]] Vec4 sample(uint32_t map, uint32_t slot) const {
    // A single-texel map reads no coordinate: skip interpolating one.
    if (!filter.scene->maps[map].single_texels.empty()) {
      return filter.sample(map, material, Vec2{}, slot, map == KORV_PT_MAP_BASE_COLOR);
    }
    return filter.sample(map, material, coordinate(slot), slot, map == KORV_PT_MAP_BASE_COLOR);
  }
  // The triangle's coordinate differences of `slot`: du (b - a) and dv (c - a).
  void uv_delta(uint32_t slot, Vec2& du, Vec2& dv) const {
    const TriangleCoordinates& t = filter.coordinates;
    du = t.at(1, slot) - t.at(0, slot);
    dv = t.at(2, slot) - t.at(0, slot);
  }
};

// The interpolated vertex normal, always facing the arriving ray.
Vec3 shading_normal(const Surface& s, const Triangle& tri, const MaterialHit& m) {
  Vec3 vertex_normal =
      safe_normal(normal_transformed(*tri.instance, interpolate3(m.a.normal, m.b.normal, m.c.normal, m.w)));
  if (dot(vertex_normal, s.geometric) < 0) vertex_normal = -vertex_normal;
  if (!s.front) vertex_normal = -vertex_normal;
  return vertex_normal;
}

// Base colour (the vertex colour blended with its map), emission, and the triangle's mean
// emitted luminance that light sampling picks it by.
void resolve_color_and_emission(Surface& s, const MaterialHit& m, Vec3 color, Vec4 base_map) {
  const VertexAttributes& a = m.a;
  const uint32_t flags = m.material.flags;
  const bool multiply = flags & KORV_PT_FLAG_TEXTURES_MULTIPLY;
  if (flags & KORV_PT_FLAG_BASE_COLOR_MAP) {
    color = mix(color, rgb(base_map) * (multiply ? color : splat(1.0f)), m.material.texture_blend);
  }
  s.color = color;
  s.emission = interpolate3(a.emission, m.b.emission, m.c.emission, m.w) * rgb(m.sample(KORV_PT_MAP_EMISSION, 4));
  Vec3 mean_emission = (vec3(a.emission) + vec3(m.b.emission) + vec3(m.c.emission)) / 3.0f;
  if (flags & KORV_PT_FLAG_UNLIT) mean_emission += (vec3(a.color) + vec3(m.b.color) + vec3(m.c.color)) / 3.0f;
  s.emitter_luminance = std::max(luminance(mean_emission), 0.0f);
}

[[gnu::always_inline]] inline void resolve_roughness_and_metallic(Surface& s, const MaterialHit& m) {
  const Material& a = m.material;
  const uint32_t flags = a.flags;
  const bool multiply = flags & KORV_PT_FLAG_TEXTURES_MULTIPLY;
  s.roughness = std::max(a.roughness, 0.035f);
  s.metallic = saturate(a.metallic);
  if (flags & KORV_PT_FLAG_ROUGHNESS_MAP) {
    s.roughness = std::max((multiply ? s.roughness : 1.0f) * m.sample(KORV_PT_MAP_SURFACE, 1).z, 0.035f);
  }
  if (flags & KORV_PT_FLAG_METALLIC_MAP) {
    s.metallic = saturate((multiply ? s.metallic : 1.0f) * m.sample(KORV_PT_MAP_SURFACE, 2).w);
  }
}

// The normal tilted by the height map's central differences one texel apart, when that stays
// on the geometric side `oriented`.
void apply_bump_map(Surface& s, const Scene& scene, const MaterialHit& m, Vec3 oriented) {
  const Material& a = m.material;
  const MaterialFilter& filter = m.filter;
  Vec2 uv = m.coordinate(KORV_PT_SLOT_NORMAL);
  const MapLevel& level0 = scene.maps[KORV_PT_MAP_SURFACE].levels[0];
  Vec2 extent = {std::max(a.bump_rect[2] - a.bump_rect[0], 1e-6f), std::max(a.bump_rect[3] - a.bump_rect[1], 1e-6f)};
  Vec2 step = {1.0f / std::max(extent.x * level0.width, 1.0f), 1.0f / std::max(extent.y * level0.height, 1.0f)};
  auto height = [&](Vec2 at) { return filter.sample(KORV_PT_MAP_SURFACE, a, at, 3, false).x; };
  float hu = (height({uv.x + step.x, uv.y}) - height({uv.x - step.x, uv.y})) / (2.0f * step.x);
  float hv = (height({uv.x, uv.y + step.y}) - height({uv.x, uv.y - step.y})) / (2.0f * step.y);
  Vec3 n = s.normal;
  Vec3 r1 = cross(filter.e2, n), r2 = cross(n, filter.e1);
  float det = dot(filter.e1, r1);
  if (std::fabs(det) > 1e-8f * std::sqrt(length_squared(filter.e1) * length_squared(filter.e2))) {
    Vec2 du, dv;
    m.uv_delta(3, du, dv);
    float dh1 = hu * du.x + hv * du.y;
    float dh2 = hu * dv.x + hv * dv.y;
    Vec3 bumped = safe_normal(n - (r1 * dh1 + r2 * dh2) * (a.bump_strength / det));
    if (dot(bumped, oriented) > 0) s.normal = bumped;
  }
}

// The tangent frame (t, bt) around n for anisotropy: from the vertex tangents when they are
// given, else from the anisotropy map's coordinate differences; false when neither makes one.
bool anisotropy_frame(Vec3 n, const Scene& scene, const Triangle& tri, const MaterialHit& m, Vec3& t, Vec3& bt) {
  const MaterialFilter& filter = m.filter;
  const Vec4 ta = scene.tangents[tri.vertex[0]], tb = scene.tangents[tri.vertex[1]], tc = scene.tangents[tri.vertex[2]];
  t = transformed(tri.instance->transform, interpolate3(ta, tb, tc, m.w), false);
  t = t - n * dot(n, t);
  if (std::fabs(ta.w) > 0.5f && length_squared(t) > 1e-10f) {
    t = normalize(t);
    Vec3 reference = transformed(tri.instance->transform, cross(vec3(m.a.normal), xyz(ta)), false) *
                     (ta.w < 0 ? -1.0f : 1.0f);
    bt = cross(n, t);
    if (dot(bt, reference) < 0) bt = -bt;
    return true;
  }
  Vec2 du, dv;
  m.uv_delta(9, du, dv);
  float det = du.x * dv.y - du.y * dv.x;
  if (!(std::fabs(det) > 1e-12f)) return false;
  Vec3 derived = (filter.e1 * dv.y - filter.e2 * du.y) / det;
  derived = derived - n * dot(n, derived);
  if (!(length_squared(derived) > 1e-20f)) return false;
  t = normalize(derived);
  bt = safe_normal(cross(n, t));
  if (dot(cross(n, t), (filter.e2 * du.x - filter.e1 * dv.x) / det) < 0) bt = -bt;
  return true;
}

// Anisotropy strength and direction (rotated by its map), as the tangent and bitangent of the
// highlight's stretch.
void resolve_anisotropy(Surface& s, const Scene& scene, const Triangle& tri, const MaterialHit& m) {
  const Material& a = m.material;
  float strength = saturate(a.anisotropy[0]);
  if (!(strength > 0)) return;
  Vec2 direction = {a.anisotropy[1], a.anisotropy[2]};
  direction = dot(direction, direction) < 1e-10f ? Vec2{1, 0} : direction * (1.0f / std::sqrt(dot(direction, direction)));
  if (a.flags & KORV_PT_FLAG_ANISOTROPY_MAP) {
    Vec4 texel = m.sample(KORV_PT_MAP_ANISOTROPY, 9);
    Vec2 rotation = map_xy(texel);
    if (dot(rotation, rotation) > 1e-10f) {
      rotation = rotation * (1.0f / std::sqrt(dot(rotation, rotation)));
      direction = {direction.x * rotation.x - direction.y * rotation.y,
                   direction.x * rotation.y + direction.y * rotation.x};
    }
    strength *= texel.z;
  }
  const Vec3 n = s.normal;
  Vec3 t, bt;
  if (anisotropy_frame(n, scene, tri, m, t, bt)) {
    s.tangent = normalize(t * direction.x + bt * direction.y);
    s.bitangent = normalize(cross(n, s.tangent));
    s.anisotropy = strength;
  }
}

// The layers over and under the base: specular, thin film, transmission and volume, coat,
// sheen, diffuse transmission and subsurface.
void read_layers(Surface& s, const MaterialHit& m) {
  const Material& a = m.material;
  const uint32_t flags = a.flags;
  Vec4 specular_map = m.sample(KORV_PT_MAP_SPECULAR, 12);
  s.specular = vec3(a.specular) * rgb(specular_map);
  if (flags & KORV_PT_FLAG_SPECULAR_STRENGTH_MAP) s.specular *= m.sample(KORV_PT_MAP_SPECULAR, 13).w;
  s.iridescence = saturate(a.iridescence[0]) * m.sample(KORV_PT_MAP_IRIDESCENCE, 10).x;
  s.film_ior = std::max(a.iridescence[1], 1.0f);
  s.film_thickness = std::max(mix(a.iridescence[2], a.iridescence[3], m.sample(KORV_PT_MAP_IRIDESCENCE, 11).y), 0.0f);

  s.transmission = saturate(a.transmission);
  if (flags & KORV_PT_FLAG_TRANSMISSION_MAP) s.transmission *= m.sample(KORV_PT_MAP_LAYERS, 7).w;
  s.ior = std::max(a.ior, 1.001f);
  s.thickness = std::max(a.thickness, 0.0f);
  s.dispersion = std::max(a.dispersion, 0.0f);
  if (a.attenuation[3] > 0) {
    for (int k = 0; k < 3; ++k) {
      (&s.absorption.x)[k] = -std::log(std::max(a.attenuation[k], 1e-8f)) / a.attenuation[3];
    }
  }

  s.coat = saturate(a.clearcoat) * m.sample(KORV_PT_MAP_LAYERS, 5).y;
  s.coat_roughness = std::max(a.coat_roughness * m.sample(KORV_PT_MAP_LAYERS, 6).z, 0.035f);
  s.sheen = vec3(a.sheen) * rgb(m.sample(KORV_PT_MAP_SHEEN, 14));
  s.sheen_roughness = saturate(a.sheen[3] * m.sample(KORV_PT_MAP_SHEEN, 15).w);
  s.diffuse_transmission = saturate(a.diffuse_transmission[3]);
  if (flags & KORV_PT_FLAG_DIFFUSE_TRANSMISSION_MAP) s.diffuse_transmission *= m.sample(KORV_PT_MAP_LAYERS, 16).x;
  s.diffuse_color = vec3(a.diffuse_transmission) * rgb(m.sample(KORV_PT_MAP_DIFFUSE_TRANSMISSION, 17));
  s.subsurface = saturate(vec3(a.subsurface));
  s.subsurface_distance = std::max(a.subsurface[3], 0.0f);
}

// The maps read_layers reads.
constexpr uint32_t kLayerMaps[] = {KORV_PT_MAP_SPECULAR, KORV_PT_MAP_IRIDESCENCE, KORV_PT_MAP_LAYERS,
                                   KORV_PT_MAP_SHEEN, KORV_PT_MAP_DIFFUSE_TRANSMISSION};

// read_layers, or its values made beforehand for the material.
void resolve_layers(Surface& s, const Scene& scene, const MaterialHit& m) {
  const size_t index = size_t(&m.material - scene.materials.data());
  if (index >= scene.material_layers.size()) return read_layers(s, m);
  const MaterialLayers& l = scene.material_layers[index];
  s.specular = l.specular;
  s.absorption = l.absorption;
  s.sheen = l.sheen;
  s.diffuse_color = l.diffuse_color;
  s.subsurface = l.subsurface;
  s.iridescence = l.iridescence;
  s.film_ior = l.film_ior;
  s.film_thickness = l.film_thickness;
  s.transmission = l.transmission;
  s.ior = l.ior;
  s.thickness = l.thickness;
  s.dispersion = l.dispersion;
  s.coat = l.coat;
  s.coat_roughness = l.coat_roughness;
  s.sheen_roughness = l.sheen_roughness;
  s.diffuse_transmission = l.diffuse_transmission;
  s.subsurface_distance = l.subsurface_distance;
}

// Everything after acceptance: normals, textures and material values of a triangle hit.
void resolve_material(Surface& s, const Scene& scene, const Triangle& tri, const MaterialFilter& filter, Vec3 w,
                      Vec3 color, Vec4 base_map) {
  const MaterialHit m{*tri.material, scene.attributes[tri.vertex[0]], scene.attributes[tri.vertex[1]],
                      scene.attributes[tri.vertex[2]], filter, w};
  const Material& a = m.material;
  const uint32_t flags = a.flags;
  const Vec3 oriented = s.front ? s.geometric : -s.geometric;

  const Vec3 vertex_normal = shading_normal(s, tri, m);
  s.normal = vertex_normal;
  resolve_color_and_emission(s, m, color, base_map);
  resolve_roughness_and_metallic(s, m);
  if ((flags & KORV_PT_FLAG_NORMAL_MAP) && a.bump_strength != 0) {
    Vec2 du, dv;
    m.uv_delta(3, du, dv);
    s.normal = mapped_normal(s.normal, oriented, filter.e1, filter.e2, du, dv,
                             map_xy(m.sample(KORV_PT_MAP_SURFACE, 3)), a.bump_strength);
  }
  if ((flags & KORV_PT_FLAG_BUMP_MAP) && a.bump_strength != 0) apply_bump_map(s, scene, m, oriented);
  s.coat_normal = vertex_normal;
  if (flags & KORV_PT_FLAG_COAT_NORMAL_MAP) {
    Vec2 du, dv;
    m.uv_delta(8, du, dv);
    s.coat_normal = mapped_normal(vertex_normal, oriented, filter.e1, filter.e2, du, dv,
                                  map_xy(m.sample(KORV_PT_MAP_COAT_NORMAL, 8)), 1.0f);
  }
  resolve_anisotropy(s, scene, tri, m);
  resolve_layers(s, scene, m);
  if (flags & KORV_PT_FLAG_UNLIT) {
    s.emission += s.color;
    s.color = {};
    s.specular = {};
  }
}

}  // namespace

const float* srgb_to_linear_table() {
  static const std::array<float, 256> table = [] {
    std::array<float, 256> t{};
    for (int i = 0; i < 256; ++i) {
      double c = i / 255.0;
      t[i] = static_cast<float>(c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
    }
    return t;
  }();
  return table.data();
}

Vec4 atlas_level(const MaterialMap& map, uint32_t m, uint32_t layer, const uint32_t origin[2],
                 const uint32_t extent[2], uint32_t pitch, uint32_t sampler, Vec2 coordinate, bool linear) {
  const MapLevel& level = map.levels[std::min<size_t>(m, map.levels.size() - 1)];
  const int64_t level_size[2] = {level.width, level.height};
  int64_t start[2], size[2];
  uint32_t mode[2] = {wrap_mode(sampler, 0), wrap_mode(sampler, 1)};
  float x[2];
  const float v[2] = {coordinate.x, coordinate.y};
  for (int k = 0; k < 2; ++k) {
    const int64_t scale = int64_t(1) << std::min<uint32_t>(m, 31);
    start[k] = int64_t(origin[k]) / scale;
    size[k] = std::max<int64_t>(1, std::llround(double(extent[k]) / double(scale)));
    if (pitch > 0) size[k] = std::min(size[k], (int64_t(origin[k] / pitch) + 1) * pitch / scale - start[k]);
    start[k] = std::min(start[k], level_size[k] - 1);
    size[k] = std::max<int64_t>(1, std::min(size[k], level_size[k] - start[k]));
    x[k] = wrap_coordinate(v[k], mode[k]) * float(size[k]);
  }
  auto texel = [&](int64_t tx, int64_t ty) {
    return read_texel(map, level, layer, start[0] + wrapped_texel(tx, size[0], mode[0]),
                      start[1] + wrapped_texel(ty, size[1], mode[1]));
  };
  if (!linear) return texel(int64_t(std::floor(x[0])), int64_t(std::floor(x[1])));
  float fx = x[0] - 0.5f, fy = x[1] - 0.5f;
  float x0 = std::floor(fx), y0 = std::floor(fy);
  float tx = fx - x0, ty = fy - y0;
  int64_t ix = int64_t(x0), iy = int64_t(y0);
  Vec4 top = lerp4(texel(ix, iy), texel(ix + 1, iy), tx);
  Vec4 bottom = lerp4(texel(ix, iy + 1), texel(ix + 1, iy + 1), tx);
  return lerp4(top, bottom, ty);
}

Vec4 MaterialFilter::sample_filtered(uint32_t map_index, const Material& a, Vec2 coordinate, uint32_t slot,
                                     bool base) const {
  const MaterialMap& map = scene->maps[map_index];
  // A single 1 x 1 level reads its one texel whatever the coordinate, cell and filter.
  if (map.levels.size() == 1 && map.levels[0].width == 1 && map.levels[0].height == 1) {
    return read_texel(map, map.levels[0], base ? std::min(a.texture_page, map.layers - 1) : 0, 0, 0);
  }
  const uint32_t word = sampler_word(a, slot);
  const float* rect = base ? a.texture_rect : a.bump_rect;
  const MapLevel& level0 = map.levels[0];
  const uint32_t image[2] = {level0.width, level0.height};
  const float inset = base ? 0.0f : 0.5f;
  uint32_t origin[2] = {0, 0}, extent[2] = {image[0], image[1]};
  if (rect[2] > rect[0] && rect[3] > rect[1]) {
    for (int k = 0; k < 2; ++k) {
      float lo = rect[k], size = rect[k + 2] - rect[k];
      double o = std::max(0.0, std::round(double(lo) * image[k] - inset));
      origin[k] = uint32_t(std::min(o, double(image[k] - 1)));
      double e = std::round(double(size) * image[k] + 2.0 * inset);
      extent[k] = uint32_t(std::max(1.0, std::min(double(image[k] - origin[k]), e)));
    }
  }
  const Vec2 cell = {float(extent[0]), float(extent[1])};

  // Ray-cone footprint in texels of this cell.
  float major = 0, minor = 0;
  Vec2 axis = {1, 0};
  const bool mipmapped = word & KORV_PT_SAMPLER_MIPMAPPED;
  const bool mag_linear = word & KORV_PT_SAMPLER_MAG_LINEAR;
  const bool min_linear = word & KORV_PT_SAMPLER_MIN_LINEAR;
  Vec3 n = geometric;
  if (std::fabs(dot(e1, cross(e2, n))) > 1e-12f && cone_width > 0 && (mipmapped || mag_linear != min_linear)) {
    Vec2 du = (coordinates.at(1, slot) - coordinates.at(0, slot)) * cell;
    Vec2 dv = (coordinates.at(2, slot) - coordinates.at(0, slot)) * cell;
    // World-space gradients of the texel coordinates within the triangle's plane.
    float g11 = dot(e1, e1), g12 = dot(e1, e2), g22 = dot(e2, e2);
    float det = g11 * g22 - g12 * g12;
    if (det > 0) {
      Vec3 grad_u = (e1 * (du.x * g22 - dv.x * g12) + e2 * (dv.x * g11 - du.x * g12)) / det;
      Vec3 grad_v = (e1 * (du.y * g22 - dv.y * g12) + e2 * (dv.y * g11 - du.y * g12)) / det;
      float cosine = dot(direction, n);
      if (std::fabs(cosine) < 0.05f) cosine = cosine < 0 ? -0.05f : 0.05f;
      float uu = 0, vv = 0, uv = 0;
      if (!has_axes) {
        axes[0] = basis(direction, {1, 0, 0});
        axes[1] = basis(direction, {0, 1, 0});
        has_axes = true;
      }
      for (int i = 0; i < 2; ++i) {
        const Vec3 across = axes[i];
        Vec3 on_surface = across - direction * (dot(across, n) / cosine);
        float gu = dot(grad_u, on_surface), gv = dot(grad_v, on_surface);
        uu += gu * gu;
        vv += gv * gv;
        uv += gu * gv;
      }
      float delta = std::sqrt(std::max(0.0f, (uu - vv) * (uu - vv) + 4.0f * uv * uv));
      float big = std::max(0.0f, (uu + vv + delta) * 0.5f);
      major = cone_width * std::sqrt(big);
      minor = cone_width * std::sqrt(std::max(0.0f, (uu + vv - delta) * 0.5f));
      if (std::fabs(uv) > 1e-10f) {
        Vec2 dir = uu >= vv ? Vec2{big - vv, uv} : Vec2{uv, big - uu};
        float len = std::sqrt(dot(dir, dir));
        axis = len > 0 ? dir * (1.0f / len) : Vec2{1, 0};
      } else {
        axis = uu >= vv ? Vec2{1, 0} : Vec2{0, 1};
      }
    }
  }
  const bool linear = major > 1 ? min_linear : mag_linear;
  const uint32_t levels = static_cast<uint32_t>(map.levels.size());
  const bool anisotropic = camera && mipmapped && linear && levels > 1 && major > 1;
  const float width = anisotropic ? std::max({1.0f, minor, major / 16.0f}) : major;
  const uint32_t pitch = a.texture_pitch[base ? 0 : 1];
  const float max_level =
      pitch >= 8 ? std::max(0.0f, std::floor(std::log2(float(pitch))) - 2.0f) : float(levels - 1);
  const float lod = (mipmapped && width > 1) ? std::min({std::log2(width), max_level, float(levels - 1)}) : 0.0f;
  const bool mip_linear = word & KORV_PT_SAMPLER_MIP_LINEAR;
  const uint32_t lower = uint32_t(mip_linear ? std::floor(lod) : std::floor(lod + 0.5f));
  const uint32_t upper = std::min(lower + 1, levels - 1);
  const uint32_t page = base ? std::min(a.texture_page, map.layers - 1) : 0;
  const int taps = anisotropic ? int(std::min(16.0f, std::ceil(major / width))) : 1;
  const float blend = fract(lod);
  Vec4 sum;
  for (int i = 0; i < taps; ++i) {
    float offset = ((i + 0.5f) / taps - 0.5f) * major;
    Vec2 at = {coordinate.x + axis.x * offset / cell.x, coordinate.y + axis.y * offset / cell.y};
    Vec4 value = atlas_level(map, lower, page, origin, extent, pitch, word, at, linear);
    if (mip_linear && lower != upper && blend != 0) {
      value = lerp4(value, atlas_level(map, upper, page, origin, extent, pitch, word, at, linear), blend);
    }
    sum = {sum.x + value.x, sum.y + value.y, sum.z + value.z, sum.w + value.w};
  }
  float inv = 1.0f / taps;
  return {sum.x * inv, sum.y * inv, sum.z * inv, sum.w * inv};
}

namespace {

// The closest intersection along the ray from tnear to its maximum.
FirstHit intersect(const Scene& scene, const Ray& ray, float tnear) {
  RTCRayHit hit{};
  hit.ray.org_x = ray.origin.x;
  hit.ray.org_y = ray.origin.y;
  hit.ray.org_z = ray.origin.z;
  hit.ray.dir_x = ray.direction.x;
  hit.ray.dir_y = ray.direction.y;
  hit.ray.dir_z = ray.direction.z;
  hit.ray.tnear = tnear;
  hit.ray.tfar = ray.maximum;
  hit.ray.mask = 0xFFu;
  hit.hit.geomID = RTC_INVALID_GEOMETRY_ID;
  hit.hit.instID[0] = RTC_INVALID_GEOMETRY_ID;
  RTCIntersectContext context;
  rtcInitIntersectContext(&context);
  rtcIntersect1(scene.top, &context, &hit);
  if (hit.hit.geomID == RTC_INVALID_GEOMETRY_ID) return {};
  return {hit.ray.tfar, hit.hit.u, hit.hit.v, hit.hit.instID[0], hit.hit.primID, true};
}

}  // namespace

void resolve_constant_layers(Scene& scene) {
  scene.material_layers.clear();
  for (uint32_t map : kLayerMaps) {
    if (scene.maps[map].single_texels.empty()) return;
  }
  // Single-texel maps read no coordinate, footprint or vertex.
  const VertexAttributes none{};
  MaterialFilter filter;
  filter.scene = &scene;
  scene.material_layers.reserve(scene.materials.size());
  for (const Material& material : scene.materials) {
    Surface s;
    read_layers(s, MaterialHit{material, none, none, none, filter, {}});
    scene.material_layers.push_back({s.specular, s.absorption, s.sheen, s.diffuse_color, s.subsurface, s.iridescence,
                                     s.film_ior, s.film_thickness, s.transmission, s.ior, s.thickness, s.dispersion,
                                     s.coat, s.coat_roughness, s.sheen_roughness, s.diffuse_transmission,
                                     s.subsurface_distance});
  }
}

float search_start(const Frame& frame, const Ray& ray) {
  return std::max(std::max(frame.offset[3], 1e-6f), ray.minimum);
}

void trace_into(Surface& s, const Scene& scene, const Frame& frame, const Ray& ray, Rng& rng, const FirstHit* first) {
  const float epsilon = frame.offset[3];
  const float start = search_start(frame, ray);
  const bool orthographic = frame.position[3] > 0.5f;
  const float pixel_height = float(std::max(frame.height, 1u));
  s.distance = ray.maximum;
  float tnear = start;
  for (int call = 0; call < kMaxIntersections && scene.top != nullptr && tnear < ray.maximum; ++call) {
    // The first search may have run beforehand, in a packet with other rays.
    const FirstHit hit = call == 0 && first != nullptr ? *first : intersect(scene, ray, tnear);
    if (!hit.found || hit.instance >= scene.instances.size()) break;

    const float distance = hit.distance;
    const uint32_t instance_index = hit.instance;
    const uint32_t primitive = hit.primitive;
    Triangle tri = triangle_of(scene, instance_index, primitive);
    const Material& a = *tri.material;
    const VertexAttributes& va = scene.attributes[tri.vertex[0]];
    const VertexAttributes& vb = scene.attributes[tri.vertex[1]];
    const VertexAttributes& vc = scene.attributes[tri.vertex[2]];
    // Embree's (u, v) weigh the second and third vertex.
    const Vec3 w = {1.0f - hit.u - hit.v, hit.u, hit.v};
    const Vec3 pa = xyz(scene.positions[tri.vertex[0]]);
    const Vec3 e1 = transformed(tri.instance->transform, xyz(scene.positions[tri.vertex[1]]) - pa, false);
    const Vec3 e2 = transformed(tri.instance->transform, xyz(scene.positions[tri.vertex[2]]) - pa, false);
    const float cone_width = ray.shadow ? 0.0f
                             : ray.camera
                                 ? 2.0f * frame.right[3] * (orthographic ? frame.forward[3] : distance) / pixel_height
                                 : ray.cone_width + distance * ray.cone_spread;
    // Every field given at once: the filter is made at every hit, and clearing it first costs.
    const MaterialFilter filter{&scene,
                                triangle_coordinates(scene, tri.mesh, tri.local[0], tri.local[1], tri.local[2]),
                                e1,
                                e2,
                                safe_normal(cross(e1, e2)),
                                ray.direction,
                                cone_width,
                                ray.camera};
    const bool front = dot(filter.geometric, ray.direction) < 0;

    bool rejected = false;
    if (ray.camera && !front && a.thickness <= 0 && a.transmission <= 0 &&
        (frame.backface_culling == 2 || (frame.backface_culling == 1 && !(a.flags & KORV_PT_FLAG_DOUBLE_SIDED)))) {
      rejected = true;
    }
    if (!ray.camera && (a.flags & KORV_PT_FLAG_OUTLINE_SHELL) && frame.backface_culling != 0) rejected = true;
    Vec3 color;
    Vec4 base_map{1, 1, 1, 1};
    float alpha = 1;
    const float cutoff = float((a.flags & KORV_PT_FLAG_ALPHA_CUTOFF_MASK) >> KORV_PT_FLAG_ALPHA_CUTOFF_SHIFT) * 2.0f / 255.0f;
    if (!rejected) {
      color = interpolate3(va.color, vb.color, vc.color, w);
      float vertex_alpha = va.color[3] * w.x + vb.color[3] * w.y + vc.color[3] * w.z;
      if (a.flags & (KORV_PT_FLAG_BASE_COLOR_MAP | KORV_PT_FLAG_ALPHA_FROM_MAP)) {
        const TriangleCoordinates& t = filter.coordinates;
        base_map = filter.sample(KORV_PT_MAP_BASE_COLOR, a,
                                 interpolate2(t.at(0, KORV_PT_SLOT_BASE_COLOR), t.at(1, KORV_PT_SLOT_BASE_COLOR),
                                              t.at(2, KORV_PT_SLOT_BASE_COLOR), w),
                                 0, true);
      }
      alpha = (a.flags & KORV_PT_FLAG_ALPHA_IGNORED)
                  ? 1.0f
                  : vertex_alpha * ((a.flags & KORV_PT_FLAG_ALPHA_FROM_MAP) ? base_map.w : 1.0f);
      if (cutoff > 0) {
        rejected = alpha < cutoff;
      } else if (ray.deterministic_alpha) {
        rejected = !(alpha > 0);
      } else {
        rejected = alpha < rng.next();
      }
    }
    if (rejected) {
      tnear = distance + std::max(epsilon, std::fabs(distance) * 1e-6f);
      continue;
    }

    s.found = true;
    s.front = front;
    s.distance = distance;
    s.instance = instance_index;
    s.primitive = primitive;
    s.alpha = cutoff > 0 ? 1.0f : saturate(alpha);
    s.position = ray.origin + ray.direction * distance;
    s.previous_position = s.position;
    s.previous_visible = true;
    if (ray.history != nullptr) previous_of(s, scene, *ray.history, w);
    s.geometric = filter.geometric;
    if (!ray.shadow) resolve_material(s, scene, tri, filter, w, color, base_map);
    break;
  }

  if (frame.ground[3] > 0 && std::fabs(ray.direction.z) > 1e-7f) {
    float t = (frame.ground[2] - ray.origin.z) / ray.direction.z;
    float limit = s.found ? s.distance : ray.maximum;
    if (t > start && t < limit) {
      Vec3 p = ray.origin + ray.direction * t;
      float dx = p.x - frame.ground[0], dy = p.y - frame.ground[1];
      if (std::sqrt(dx * dx + dy * dy) < frame.offset[2]) fill_ground(s, frame, ray, t);
    }
  }
}

Surface trace(const Scene& scene, const Frame& frame, const Ray& ray, Rng& rng) {
  Surface s;
  trace_into(s, scene, frame, ray, rng, nullptr);
  return s;
}

}  // namespace korvaine::pt

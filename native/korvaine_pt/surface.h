// Surface hits: the closest accepted surface along a ray with every material value resolved
// from the hit triangle's vertices and the ten texture maps, filtered with a ray-cone
// footprint that never reads outside the material's atlas cell.
//
// Everything here is a pure function of a committed Scene and a Frame and may run on any
// number of threads at once; each thread brings its own Rng.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "native/korvaine_pt/api.h"
#include "native/korvaine_pt/random.h"
#include "native/korvaine_pt/scene.h"
#include "native/korvaine_pt/vec.h"

namespace korvaine::pt {

// normalize(n) when its squared length is above 1e-20, else (0, 0, 1).
inline Vec3 safe_normal(Vec3 n) {
  float l2 = dot(n, n);
  return l2 > 1e-20f ? n / std::sqrt(l2) : Vec3{0, 0, 1};
}
// The world direction of local (x, y, z) in an orthonormal frame around n.
inline Vec3 basis(Vec3 n, Vec3 local) {
  Vec3 axis = std::fabs(n.z) < 0.999f ? Vec3{0, 0, 1} : Vec3{1, 0, 0};
  Vec3 t = normalize(cross(axis, n));
  Vec3 b = cross(n, t);
  return t * local.x + b * local.y + n * local.z;
}
// A 3x4 row-major matrix applied to a point (with translation) or a direction.
inline Vec3 transformed(const float* m, Vec3 v, bool point) {
  Vec3 r = {m[0] * v.x + m[1] * v.y + m[2] * v.z, m[4] * v.x + m[5] * v.y + m[6] * v.z,
            m[8] * v.x + m[9] * v.y + m[10] * v.z};
  if (point) r += Vec3{m[3], m[7], m[11]};
  return r;
}

// The 256-entry sRGB decoding table of 8-bit colour maps.
const float* srgb_to_linear_table();

// The hit record. A miss has found false and distance = the ray's maximum.
struct Surface {
  float distance = 0;
  Vec3 position, previous_position, geometric, normal, coat_normal, color, emission, specular, absorption;
  float roughness = 0, metallic = 0, transmission = 0, ior = 1.5f, thickness = 0, coat = 0, coat_roughness = 0,
        alpha = 1;
  Vec3 sheen, diffuse_color, tangent, bitangent, subsurface;
  float diffuse_transmission = 0, sheen_roughness = 0, anisotropy = 0, iridescence = 0, film_ior = 1,
        film_thickness = 0, subsurface_distance = 0, dispersion = 0;
  uint32_t instance = 0, primitive = 0;
  float emitter_luminance = 0;
  bool found = false, front = false, ground = false, previous_visible = false;
};

// The texture coordinates of a triangle's three vertices: each vertex's row of its mesh's
// columns, and the mesh's slot-to-column table.
struct TriangleCoordinates {
  const Vec2* corner[3] = {};
  const uint8_t* column = nullptr;
  Vec2 at(int k, uint32_t slot) const { return corner[k][column[std::min(slot, KORV_PT_SLOT_COUNT - 1)]]; }
};

// The coordinates of vertices a, b and c (counted within mesh m) of a scene.
inline TriangleCoordinates triangle_coordinates(const Scene& scene, uint32_t m, uint32_t a, uint32_t b, uint32_t c) {
  const MeshLayout& layout = scene.layouts[m];
  const Vec2* rows = scene.coordinates.data() + layout.coordinate_offset;
  const size_t n = layout.coordinate_count;
  return {{rows + a * n, rows + b * n, rows + c * n}, layout.column};
}

// The footprint of one hit for texture reads: the triangle's coordinates, its world edges and
// geometric normal, the ray direction, the cone width at the hit (0 for shadow rays) and
// whether the ray is a camera ray.
struct MaterialFilter {
  const Scene* scene = nullptr;
  TriangleCoordinates coordinates;
  Vec3 e1, e2, geometric, direction;
  float cone_width = 0;
  bool camera = false;
  // The two axes across the ray, made on the first footprint that needs them.
  mutable Vec3 axes[2];
  mutable bool has_axes = false;

  // Filtered RGBA of map `map` (0..9) at `coordinate` with material a's sampler word of
  // `slot`, in a's base-colour cell (base) or its cell of the other maps. Colour maps come
  // back linear. A single-texel map gives its texel whatever the coordinate, cell and filter.
  Vec4 sample(uint32_t map, const Material& a, Vec2 coordinate, uint32_t slot, bool base) const {
    const MaterialMap& m = scene->maps[map];
    if (!m.single_texels.empty()) {
      const uint32_t layer = base ? std::min<uint32_t>(a.texture_page, uint32_t(m.single_texels.size()) - 1) : 0;
      const std::array<float, 4>& t = m.single_texels[layer];
      return {t[0], t[1], t[2], t[3]};
    }
    return sample_filtered(map, a, coordinate, slot, base);
  }
  Vec4 sample_filtered(uint32_t map, const Material& a, Vec2 coordinate, uint32_t slot, bool base) const;
};

// One level of a map read inside a cell: origin and extent in level-0 texels, pitch 0 for
// none, the wrap modes of the sampler word, nearest or bilinear. Exposed for tests.
Vec4 atlas_level(const MaterialMap& map, uint32_t level, uint32_t layer, const uint32_t origin[2],
                 const uint32_t extent[2], uint32_t pitch, uint32_t sampler, Vec2 coordinate, bool linear);

// Where the scene's vertices and instances were one frame ago: a snapshot of every vertex
// position, (x, y, z, 1), and a copy of the instance list. Indices past either count mean the
// hit was not there before.
struct MotionHistory {
  const Vec4* positions = nullptr;
  size_t position_count = 0;
  const InstanceInfo* instances = nullptr;
  size_t instance_count = 0;
};

// The ray a hit search runs.
struct Ray {
  Vec3 origin, direction;
  float maximum = 1e20f;
  float minimum = 0;      // the search starts at max(max(epsilon, 1e-6), minimum)
  bool camera = false;
  bool shadow = false;    // stop once a hit is accepted: no material values
  bool deterministic_alpha = false;
  float cone_width = 0;
  float cone_spread = 0;
  // Given: the hit's previous_position and previous_visible come from this history.
  const MotionHistory* history = nullptr;
};

// The closest accepted hit along the ray (at most 128 intersection calls), then the ground
// disc. Alpha that is neither cut off nor deterministic draws from rng.
Surface trace(const Scene& scene, const Frame& frame, const Ray& ray, Rng& rng);

// The closest intersection of a ray's first search (from the search start to its maximum),
// found beforehand, for example by a packet of rays.
struct FirstHit {
  float distance = 0;
  float u = 0, v = 0;  // Embree's weights of the second and third vertex
  uint32_t instance = 0, primitive = 0;
  bool found = false;
};

// Where the first search along `ray` starts.
float search_start(const Frame& frame, const Ray& ray);

// Fills scene.material_layers from its materials and maps (empties it when a layer map is
// more than a single texel).
void resolve_constant_layers(Scene& scene);

// trace into s, which must be a fresh Surface (clearing one costs more than filling it in);
// with `first`, the first search's intersection is taken from it instead of being run again.
void trace_into(Surface& s, const Scene& scene, const Frame& frame, const Ray& ray, Rng& rng, const FirstHit* first);

}  // namespace korvaine::pt

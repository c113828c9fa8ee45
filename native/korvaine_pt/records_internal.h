// Records the library keeps for itself (never crossing the C interface): per-mesh ranges,
// per-instance transforms, materials, per-vertex attributes and the emissive-triangle table.
// Plain data, sizes pinned.
#pragma once

#include <cstdint>

#include "native/korvaine_pt/api.h"

namespace korvaine::pt {

// One mesh's range in the scene's shared vertex and index arrays.
struct MeshInfo {
  uint32_t vertex_offset = 0;
  uint32_t index_offset = 0;
  uint32_t vertex_count = 0;
  uint32_t index_count = 0;
};
static_assert(sizeof(MeshInfo) == 16);

// One instance: its mesh, a degenerate flag (padding[0] = 1 when the linear part has
// |det| <= 1e-20 or the transform is not finite), the 3x4 row-major object-to-world transform
// and the rows of the inverse-transpose of its linear part (each padded with a 0; all zero
// for a degenerate instance).
struct InstanceInfo {
  uint32_t mesh = 0;
  uint32_t padding[3] = {0, 0, 0};
  float transform[12] = {};
  float normal[12] = {};
};
static_assert(sizeof(InstanceInfo) == 112, "CPU buffer ABI mismatch");

inline bool is_degenerate(const InstanceInfo& instance) { return instance.padding[0] != 0; }

// The material values of a Vertex, which a hit reads from its triangle's first vertex only:
// everything but the position, normal, colour, emission, tangent and coordinates. A scene
// keeps each distinct record once; triangles and vertices hold indices into that table.
struct Material {
  float roughness = 0;
  float metallic = 0;
  float transmission = 0;
  float ior = 0;
  float texture_blend = 0;
  float texture_rect[4] = {};
  uint32_t texture_page = 0;
  uint32_t flags = 0;
  float bump_rect[4] = {};
  float specular[3] = {};
  float bump_strength = 0;
  float clearcoat = 0;
  float coat_roughness = 0;
  float thickness = 0;
  float anisotropy[3] = {};
  float iridescence[4] = {};
  float attenuation[4] = {};
  float dispersion = 0;
  float sheen[4] = {};
  float diffuse_transmission[4] = {};
  uint16_t samplers[18] = {};
  uint32_t texture_pitch[2] = {};
  float subsurface[4] = {};
};
// No padding: records compare and hash as bytes.
static_assert(sizeof(Material) == 228);

// The values of a vertex that a hit interpolates across its triangle, besides the position,
// tangent and coordinates (kept apart: few hits read them).
struct VertexAttributes {
  float normal[3] = {};
  float color[4] = {};  // linear rgb and alpha
  float emission[3] = {};
};
static_assert(sizeof(VertexAttributes) == 40);

// One emissive triangle of the light table: cdf is the cumulative probability up to and
// including this entry (the last entry is exactly 1).
struct LightTriangle {
  uint32_t instance = 0;
  uint32_t primitive = 0;
  float cdf = 0;
  float padding = 0;
};
static_assert(sizeof(LightTriangle) == 16);

// The kernels' constant block of one frame: the frame and the one before it, the sample
// counter, the Halton jitter, the denoiser, the light table sizes and the random frame.
struct Parameters {
  Frame frame;
  Frame previous_frame;
  uint32_t sample = 0;
  uint32_t environment = 0;  // 1 when an environment image is installed
  float jitter[2] = {0, 0};
  uint32_t denoise = 0;      // 0 none, 1 temporal, 2 guided spatial
  uint32_t environment_texels = 0;
  uint32_t light_count = 0;
  float light_inverse = 0;
  uint32_t reset_history = 0;
  uint32_t random_frame = 0;
};
static_assert(sizeof(Parameters) == 1568, "CPU buffer ABI mismatch");

}  // namespace korvaine::pt

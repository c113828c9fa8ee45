// Shadow cameras and the cache of the two shadow maps: the orthographic light frame each map
// is rendered with, fitted around the model and the shadow it throws on the ground plane, and
// the key that tells the frame whether the maps from an earlier frame are still right (an
// orbiting camera keeps them; geometry, lights, the model rotation or the environment
// rotation of an image-lit preset change them).
//
// Pure functions of their arguments; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "apps/korvaine/src/document/scene.h"
#include "apps/korvaine/src/gpu_3d_renderer/frame_uniforms.h"

namespace korvaine::gpu_3d_renderer {

// The light frame for bounds already mapped to world axes (`oriented_bounds`), a light
// direction pointing from the scene towards the light (any length), the ground plane height
// and the model rotation about the vertical axis (radians). Each of the 16 points (the 8
// rotated corners and their footprints on the ground along the light) lies within the box
// centre ± 1 / inverse extent along each axis; the box is 5 % larger than the points' extent.
// A light straight up or down uses right = (1, 0, 0), so the frame stays orthonormal.
// `orientation_columns` are the up axis's columns, stored for the shadow shader.
ShadowCamera fit_shadow_camera(const document::Bounds3d& oriented_bounds, const Vec3& light,
                               float ground_height, float model_rotation,
                               const std::array<Vec3, 3>& orientation_columns);

// The four vectors of a light frame as the Camera record stores them.
ShadowFrame shadow_frame_of(const ShadowCamera& camera);

// The scene's bounds mapped through the up axis's columns: the minimum and maximum per world
// axis of the eight mapped corners (the stored box for up axis y).
document::Bounds3d oriented_bounds(const document::Bounds3d& bounds, UpAxis up_axis);

struct ShadowCacheInputs {
  std::uint64_t material_generation = 0;
  std::uint64_t transform_generation = 0;
  LightingScene3d lighting_scene = LightingScene3d::studio_softbox;
  float environment_rotation_degrees = 0;
  // The custom environment's generation when one is loaded and selected.
  std::optional<std::uint64_t> custom_environment_generation;
  ShadowCamera key;
  ShadowCamera fill;
};

// The rotation the key uses: the environment angle in [0, 360), + 90 for the HDR presets
// without a custom environment.
float shadow_environment_angle(const ShadowCacheInputs& inputs);

// Equal inputs give equal keys within one run. The rotation enters as the effective angle in
// [0, 360): + 90 for the HDR presets without a custom environment.
std::uint64_t shadow_cache_key(const ShadowCacheInputs& inputs);

}  // namespace korvaine::gpu_3d_renderer

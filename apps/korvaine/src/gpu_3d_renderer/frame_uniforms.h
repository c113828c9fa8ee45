// The per-frame uniforms of the 3D view: the Camera record (camera frame, projection, shadow
// frames, ground, studio lights, image-lighting switches and up to eight authored lights) and
// the ResolveParams record (exposure, background and atmosphere of the HDR resolve), the
// lighting presets they are built from, and the hash that tells the frame code whether
// anything visible changed. Layouts are the shaders' (std140 in shaders/records.glsl).
// Pure functions of their inputs; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "apps/korvaine/src/gpu_3d_renderer/view_settings.h"

namespace korvaine::gpu_3d_renderer {

using UVec4 = std::array<std::uint32_t, 4>;

struct PunctualLight {
  Vec4 position_kind{};    // world position; w 0 directional, 1 point, 2 spot
  Vec4 direction_range{};  // unit direction the light shines along; w range (0 unlimited)
  Vec4 color_intensity{};  // linear colour; w intensity
  Vec4 cone{};             // cos inner, cos outer (spot lights only)
};
static_assert(sizeof(PunctualLight) == 64);

inline constexpr std::size_t max_authored_lights = 8;

struct Camera {
  Vec4 center_distance{};
  Vec4 right_tan_half_fov{};
  Vec4 up_aspect{};
  Vec4 forward_mode{};
  Vec4 camera_position_projection{};
  Vec4 shadow_center{};
  Vec4 shadow_right_inverse_extent{};
  Vec4 shadow_up_inverse_extent{};
  Vec4 shadow_light_inverse_extent{};
  Vec4 fill_shadow_center{};
  Vec4 fill_shadow_right_inverse_extent{};
  Vec4 fill_shadow_up_inverse_extent{};
  Vec4 fill_shadow_light_inverse_extent{};
  Vec4 ground_center_inverse_radius{};
  Vec4 ground_fade_softness{};  // zw: sub-pixel jitter, set per accumulated frame
  Vec4 viewport_offset{};
  Vec4 lighting_fill_direction{};
  Vec4 lighting_key_color{};
  Vec4 lighting_fill_color{};
  Vec4 lighting_ambient_low{};
  Vec4 lighting_ambient_high{};
  Vec4 lighting_spot{};
  Vec4 lighting_shadow{};
  Vec4 model_rotation{};
  Vec4 model_orientation_x{};
  Vec4 model_orientation_y{};
  Vec4 model_orientation_z{};
  Vec4 ground_translation{};
  UVec4 material_debug_view{};  // y, z filled by the frame code before upload
  Vec4 render_adjustments{};
  std::array<PunctualLight, max_authored_lights> authored_lights{};
  UVec4 authored_light_count{};
};
static_assert(sizeof(Camera) == 1008);
static_assert(offsetof(Camera, material_debug_view) == 28 * 16);
static_assert(offsetof(Camera, authored_lights) == 30 * 16);
static_assert(offsetof(Camera, authored_light_count) == 1008 - 16);

struct ResolveParams {
  Vec4 exposure{};
  Vec4 right_tan{};
  Vec4 up_aspect{};
  Vec4 forward_projection{};
  Vec4 viewport_rotation{};
  Vec4 resolve_flags{};
  Vec4 atmosphere_key_direction{};
  Vec4 atmosphere_key_color{};
  Vec4 atmosphere_fill_direction{};
  Vec4 atmosphere_fill_color{};
  Vec4 atmosphere_base_color{};
  Vec4 flat_background_color{};
};
static_assert(sizeof(ResolveParams) == 192);

// The orthographic light frame a shadow map is rendered with (fitted per frame).
struct ShadowCamera {
  Vec4 center{};
  Vec4 right_inverse_extent{};
  Vec4 up_inverse_extent{};
  Vec4 light_inverse_extent{};  // unit direction towards the light, 1 / half-extent
  Vec4 model_rotation{1, 0, 0, 0};
  Vec4 model_orientation_x{1, 0, 0, 0};
  Vec4 model_orientation_y{0, 1, 0, 0};
  Vec4 model_orientation_z{0, 0, 1, 0};
};
static_assert(sizeof(ShadowCamera) == 128);

// One lighting preset: base directions (z up, towards the light, before the environment
// rotation), linear colours, the softness C and the background's sRGB bytes.
struct LightingPreset {
  Vec3 key_direction;
  Vec3 fill_direction;
  Vec3 key_color;
  Vec3 fill_color;
  Vec3 ambient_low;
  Vec3 ambient_high;
  float softness;
  std::array<std::uint8_t, 3> background;
};

// Rows 0 to 10 are the LightingScene3d values; row 11 applies whenever a custom HDR image is
// the active environment (its background is the selected preset's).
inline constexpr std::size_t custom_hdr_preset_row = 11;
extern const std::array<LightingPreset, 12> lighting_presets;

// The columns mapping stored scene axes to world axes, by UpAxis.
extern const std::array<std::array<Vec3, 3>, 6> model_orientation_columns;

// The code the shaders read for a shadow quality (0 high, 1 hard, 2 off, 3 low, 4 medium,
// 5 ultra).
std::uint32_t shadow_mode_code(ShadowQuality3d quality);

// True for the built-in HDR environments (presets 5 to 9).
bool is_hdr_preset(LightingScene3d scene);

// The environment angle in degrees, in [0, 360): the rotation, + 90 for presets 5 to 9 when
// no custom environment is active.
float environment_angle_degrees(const ViewSettings3d& settings, bool custom_environment);

Camera lighting_uniforms(const FrameView3d& view, bool custom_environment, float aspect,
                         float radiance_scale);

struct ResolveInputs {
  bool panorama_available = false;        // an environment panorama is loaded
  bool custom_background_in_use = false;  // the custom HDR image is the background
  bool custom_environment = false;        // the custom HDR image lights the scene
  bool bloom_active = false;
  float radiance_scale = 1.0f;
};
ResolveParams resolve_params(const FrameView3d& view, const Camera& camera,
                             const ResolveInputs& inputs);

// The renderer's own frame state that changes the picture (filled by the frame code).
struct FrameRendererState {
  std::uint64_t scene_upload_id = 0;
  std::uint64_t transform_generation = 0;  // animation frames replace the transforms
  std::uint32_t sample_count = 1;
  std::optional<std::uint8_t> scene_pipeline_variant;
  std::optional<std::uint64_t> path_traced_output_id;
  std::uint8_t resolve_source = 0;
  std::optional<std::uint8_t> hdr_target_slot;
  std::optional<Vec3> transparent_sort_direction;  // view direction of the last depth sort
};

struct FrameFlags {
  bool refraction = false;
  std::uint8_t ssao_status = 0;
  std::uint8_t bloom_status = 0;
};

// 64-bit key over both records, the renderer state, the target size, the view's culling
// setting and the flags; equal inputs give equal keys within one run.
std::uint64_t frame_inputs_hash(const FrameView3d& view, const Camera& camera,
                                const ResolveParams& resolve, const FrameRendererState& state,
                                std::uint32_t width_px, std::uint32_t height_px,
                                const FrameFlags& flags);

}  // namespace korvaine::gpu_3d_renderer

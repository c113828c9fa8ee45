// What the 3D renderer needs to know about a view, without any application state: the
// per-frame settings (the preferences' choices plus the view's own), the orbit camera, the
// two shadow frames and the ground placement computed for the frame, and the scene's lights.
// Tools and tests build these records directly. Plain values; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "apps/korvaine/src/gpu_3d_renderer/render_settings.h"
#include "apps/korvaine/src/environment/environment_preparation.h"
#include "apps/korvaine/src/document/scene.h"

namespace korvaine::gpu_3d_renderer {

using Vec2 = std::array<float, 2>;
using Vec3 = std::array<float, 3>;
using Vec4 = std::array<float, 4>;

// Keys 1 to 5 of the 3D view.
enum class DisplayMode3d : std::uint8_t {
  wireframe = 0,
  shaded_wire = 1,
  shaded_fill = 2,
  textured_fill = 3,
  path_tracing = 4,
};
enum class Projection3d : std::uint8_t { perspective = 0, orthographic = 1 };
// Which faces are drawn: as each material says, back faces culled, or all.
enum class CullingMode3d : std::uint8_t { by_material = 0, cull_back = 1, none = 2 };

struct ViewSettings3d {
  LightingScene3d lighting_scene = LightingScene3d::studio_softbox;
  float key_light_intensity = 1.0f;
  float fill_light_intensity = 1.0f;
  document::Rgb8 key_light_tint{255, 255, 255};
  document::Rgb8 fill_light_tint{255, 255, 255};
  float exposure_ev = 0.0f;
  float environment_intensity = 1.0f;
  float environment_rotation_degrees = 0.0f;
  float environment_background_blur = 0.0f;
  bool show_environment_background = false;
  bool atmospheric_background = false;
  bool bloom = false;
  ShadowQuality3d shadow_quality = ShadowQuality3d::soft_high;
  bool simple_shading = false;
  MsaaSamples3d msaa_samples = MsaaSamples3d::x4;
  bool show_ground = true;
  float ground_height = 0.0f;
  float ground_size = 1.0f;
  float ground_opacity = 1.0f;
  float ground_fade = 0.68f;
  float ground_roughness = 0.5f;  // the path tracer's ground
  float ground_shadow_softness = 1.0f;
  DisplayMode3d display_mode = DisplayMode3d::wireframe;
  std::uint32_t material_debug_view = 0;  // 0: the shaded picture
  Projection3d projection = Projection3d::perspective;
  CullingMode3d culling = CullingMode3d::by_material;
  UpAxis up_axis = UpAxis::y;
};

// The orbit camera around the scene (Z-up world, angles in radians).
struct OrbitState3d {
  Vec3 target{0, 0, 0};
  float radius = 1.0f;  // scene radius R; the eye is 3 R from the target
  float yaw = 0.0f;
  float pitch = 0.0f;
  float zoom = 1.0f;
  std::optional<Vec3> camera_offset;  // eye = target + R × offset when set
  float model_rotation = 0.0f;        // about the vertical axis through the target
};

// One light's shadow frame as the Camera record stores it: centre, right and up with their
// inverse extents in w, and the direction towards the light with its inverse extent.
struct ShadowFrame {
  Vec4 center{};
  Vec4 right_inverse_extent{};
  Vec4 up_inverse_extent{};
  Vec4 light_inverse_extent{};
};

// The light directions estimated from a custom HDR image (environment preparation).
using EstimatedLight = environment::EstimatedLight;
using LightEstimate = environment::LightEstimate;

// Everything one frame's uniforms are built from.
struct FrameView3d {
  ViewSettings3d settings;
  OrbitState3d orbit;
  ShadowFrame key_shadow;
  ShadowFrame fill_shadow;
  float ground_base_height = 0.0f;  // lowest oriented scene z, lifted by the ground offset
  Vec2 ground_origin{0, 0};         // world x, y the ground disc is centred on
  Vec2 viewport_offset{0, 0};       // sub-rectangle offset in clip units
  bool fixed_light = false;         // the About box: minimum key softness
  std::span<const document::SceneLight> lights;        // the scene's authored lights
  std::optional<LightEstimate> custom_light_estimate;  // with a loaded custom HDR
};

}  // namespace korvaine::gpu_3d_renderer

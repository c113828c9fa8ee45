// The renderer's quality and view choices that the preferences store: the lighting scene, the
// multisampling, shadow quality, shading mode and up axis. Plain enumerations, each an 8-bit
// index; their names in the preferences file are the preferences' business.
#pragma once

#include <cstdint>

namespace korvaine::gpu_3d_renderer {

enum class LightingScene3d : std::uint8_t {
  studio_softbox,
  light_tent,
  overhead_spotlight,
  warm_cool,
  rim_light,
  blue_photo_studio,  // 5 to 9 light the scene from HDR panoramas
  christmas_photo_studio,
  flower_road,
  golden_bay,
  historic_cloister_passage,
  authored_lights,
};
enum class MsaaSamples3d : std::uint8_t { off, x2, x4, x8 };
// The choice as samples: off 1, x2 2, x4 4, x8 8.
inline constexpr std::uint32_t msaa_sample_count(MsaaSamples3d samples) {
  switch (samples) {
    case MsaaSamples3d::off: return 1;
    case MsaaSamples3d::x2: return 2;
    case MsaaSamples3d::x4: return 4;
    case MsaaSamples3d::x8: return 8;
  }
  return 1;
}
enum class ShadowQuality3d : std::uint8_t {
  off,
  hard,
  soft_low,
  soft_medium,
  soft_high,
  soft_ultra
};
enum class ShadingMode3d : std::uint8_t { pbr, simple };
enum class UpAxis : std::uint8_t { y, negative_y, z, negative_z, x, negative_x };

}  // namespace korvaine::gpu_3d_renderer

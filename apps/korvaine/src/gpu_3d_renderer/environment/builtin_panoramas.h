// The five built-in HDR panoramas of the lighting scenes blue_photo_studio to
// historic_cloister_passage: their names, the fixed key and fill regions their lamps and windows
// occupy, and the Ultra HDR JPEG files compiled into the program (4096 × 2048 each, made by
// tools/korvaine-panoramas). Static, immutable data; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "apps/korvaine/src/gpu_3d_renderer/render_settings.h"
#include "apps/korvaine/src/environment/environment_preparation.h"

namespace korvaine::gpu_3d_renderer {

struct BuiltinPanorama {
  std::string_view name;  // as messages name it, "GoldenBay"
  LightingScene3d scene;
  std::string_view file_name;  // under apps/korvaine/assets/panoramas
  environment::EnvironmentRegions regions;
};

extern const std::array<BuiltinPanorama, 5> builtin_panoramas;

// The built-in panorama index (0 to 4) of an HDR lighting scene; none for the others.
std::optional<std::uint32_t> builtin_panorama_index(LightingScene3d scene);

// The file compiled into the program for panorama `index` (empty for an unknown index).
std::span<const std::uint8_t> builtin_panorama_bytes(std::uint32_t index);

}  // namespace korvaine::gpu_3d_renderer

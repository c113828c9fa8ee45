#include "apps/korvaine/src/gpu_3d_renderer/environment/builtin_panoramas.h"

#include "apps/korvaine/src/gpu_3d_renderer/environment/panorama_bytes.h"

namespace korvaine::gpu_3d_renderer {

const std::array<BuiltinPanorama, 5> builtin_panoramas{{
    {"BlueStudio", LightingScene3d::blue_photo_studio, "blue_studio.jpg",
     {{0.56f, 0.38f, 0.65f, 0.54f}, {0.055f, 0.34f, 0.11f, 0.66f}}},
    {"ChristmasStudio", LightingScene3d::christmas_photo_studio, "christmas_studio.jpg",
     {{0.57f, 0.40f, 0.64f, 0.53f}, {0.26f, 0.29f, 0.335f, 0.415f}}},
    {"FlowerRoad", LightingScene3d::flower_road, "flower_road.jpg",
     {{0.59f, 0.24f, 0.64f, 0.31f}, {}}},
    {"GoldenBay", LightingScene3d::golden_bay, "golden_bay.jpg",
     {{0.58f, 0.36f, 0.62f, 0.43f}, {0.21f, 0.35f, 0.25f, 0.46f}}},
    {"Cloister", LightingScene3d::historic_cloister_passage, "cloister.jpg",
     {{0.51f, 0.20f, 0.65f, 0.56f}, {0.65f, 0.20f, 0.78f, 0.56f}}},
}};

std::optional<std::uint32_t> builtin_panorama_index(LightingScene3d scene) {
  for (std::uint32_t i = 0; i < builtin_panoramas.size(); ++i) {
    if (builtin_panoramas[i].scene == scene) return i;
  }
  return std::nullopt;
}

std::span<const std::uint8_t> builtin_panorama_bytes(std::uint32_t index) {
  return index < builtin_panoramas.size() ? embedded_panorama(index)
                                          : std::span<const std::uint8_t>{};
}

}  // namespace korvaine::gpu_3d_renderer

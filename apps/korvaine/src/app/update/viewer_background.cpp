#include "apps/korvaine/src/app/update/viewer_background.h"

#include <cmath>
#include <memory>
#include <vector>

#include "libs/base/worker.h"

namespace korvaine::app {

namespace {

constexpr BackgroundColor lighting_backgrounds[] = {
    {24, 26, 29},  // studio_softbox
    {40, 42, 46},  // light_tent
    {6, 7, 9},     // overhead_spotlight
    {18, 20, 27},  // warm_cool
    {8, 9, 13},    // rim_light
    {24, 29, 39},  // blue_photo_studio
    {36, 35, 32},  // christmas_photo_studio
    {29, 35, 42},  // flower_road
    {15, 21, 34},  // golden_bay
    {30, 29, 26},  // historic_cloister_passage
    {24, 26, 29},  // authored_lights
};

float srgb_to_linear(float c) {
  return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
}

}  // namespace

BackgroundColor lighting_scene_background(LightingScene3d scene) {
  const auto index = static_cast<std::size_t>(scene);
  return index < std::size(lighting_backgrounds) ? lighting_backgrounds[index] : default_viewer_background;
}

BackgroundColor viewer_background_color(const document::LoadedModel* displayed,
                                        const Preferences& preferences, LightingScene3d lighting_scene) {
  if (!displayed || displayed->failed()) return default_viewer_background;
  if (displayed->scene) return lighting_scene_background(lighting_scene);
  const std::optional<bool>& white =
      document::is_svg_document(*displayed) ? preferences.white_background_svg : preferences.white_background_cad;
  if (white) return *white ? BackgroundColor{255, 255, 255} : default_viewer_background;
  const std::uint32_t hint = displayed->adapted_background;
  return {std::uint8_t(hint & 0xff), std::uint8_t((hint >> 8) & 0xff), std::uint8_t((hint >> 16) & 0xff)};
}

std::array<float, 4> viewer_clear_color(BackgroundColor color, bool half_float_target, float brightness_scale) {
  std::array<float, 4> out{color.r / 255.0f, color.g / 255.0f, color.b / 255.0f, 1.0f};
  if (half_float_target) {
    for (int i = 0; i < 3; ++i) out[i] = srgb_to_linear(out[i]) * brightness_scale;
  }
  return out;
}

bool scene_cleanup_worker(ViewerState& state) {
  // Everything that holds a scene leaves the state; only scenes are worth a thread.
  auto collection = std::make_shared<std::vector<loader::SharedModel>>();
  bool holds_scene = false;
  auto collect = [&](loader::SharedModel model) {
    if (!model) return;
    holds_scene = holds_scene || model->scene.has_value();
    collection->push_back(std::move(model));
  };
  collect(std::move(state.model));
  state.model.reset();
  for (auto& [path, document] : state.preload_cache.documents) collect(std::move(document.model));
  state.preload_cache.clear();
  if (!holds_scene) return false;  // drawings only: freed here at once
  auto worker = base::Worker::spawn("scene-cleanup", [collection]() mutable { collection->clear(); });
  if (!worker) {
    collection->clear();  // the error is of no use at exit
    return false;
  }
  collection.reset();
  worker->detach();
  return true;
}

}  // namespace korvaine::app

// The work of one frame of a slider drag in the default-material editor, without a renderer:
// apply_default_material_edit with the roughness moved by one step, over a material list of
// 256 surfaces (half on the default material), saving preferences.json (ten recent files) into a
// temporary folder through the store's atomic replace, as the application does every frame in
// which the value changes. BM_save_preferences is the save alone.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "apps/korvaine/src/app/preferences/preferences_store.h"
#include "apps/korvaine/src/app/ui/material_editor.h"
#include "apps/korvaine/src/document/surface_material.h"

namespace {

namespace fs = std::filesystem;
using namespace korvaine;

struct Folder {
  fs::path path;
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "korvaine-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~Folder() {
    std::error_code ignored;
    if (!path.empty()) fs::remove_all(path, ignored);
  }
};

app::Preferences sample_preferences() {
  app::Preferences preferences;
  for (int i = 0; i < 10; ++i) {
    preferences.recent_files.push_back("/home/user/drawings/project-" + std::to_string(i) + "/part.step");
  }
  return preferences;
}

void BM_save_preferences(benchmark::State& state) {
  const Folder folder;
  const fs::path file = folder.path / "Korvaine" / "preferences.json";
  app::Preferences preferences = sample_preferences();
  for (auto _ : state) {
    preferences.default_material_3d.roughness = preferences.default_material_3d.roughness > 0.5f ? 0.25f : 0.75f;
    const base::Result<void> saved = app::save_preferences(preferences, file);
    if (!saved) state.SkipWithError(saved.error().c_str());
  }
}
BENCHMARK(BM_save_preferences)->Unit(benchmark::kMicrosecond);

void BM_slider_drag_frame(benchmark::State& state) {
  const Folder folder;
  const fs::path file = folder.path / "Korvaine" / "preferences.json";
  auto made = app::new_viewer_state(
      {.rows = std::make_shared<const std::vector<document::ModelFormatRow>>(),
       .preferences = sample_preferences(),
       .save_preferences = [file](const app::Preferences& p) { return app::save_preferences(p, file); }});
  if (!made) {
    state.SkipWithError(made.error().c_str());
    return;
  }
  app::ViewerState& viewer = **made;
  document::SurfaceMaterial3d own;
  own.base_color = {200, 10, 10, 255};
  for (int i = 0; i < 256; ++i) {
    viewer.material_usage.push_back(
        {.material = i % 2 ? own : document::surface_material_from_default({}), .triangles = 1000, .meshes = 1});
  }
  float roughness = 0.65f;
  for (auto _ : state) {
    const document::DefaultMaterial3d before = viewer.preferences.default_material_3d;
    roughness = roughness >= 0.99f ? 0.0f : roughness + 0.01f;  // one drag step per frame
    viewer.preferences.default_material_3d.roughness = roughness;
    if (!app::ui::apply_default_material_edit(viewer, before, std::chrono::steady_clock::now())) {
      state.SkipWithError("the edit was not applied");
    }
    if (viewer.status_error) state.SkipWithError(viewer.status_error->c_str());
  }
}
BENCHMARK(BM_slider_drag_frame)->Unit(benchmark::kMicrosecond);

}  // namespace

// The File Information window in the application's window: a glTF model of two materials, two
// textures (one beside the model, one in a folder) and a spot light, with the
// first material's inspector section opened by a click; then a DXF drawing dropped on the
// window (two bounds values, no textures). Both compared with their reviewed references
// (regenerated with KORVAINE_UPDATE_REFERENCES=1).
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <stb/stb_image_write.h>

#include <array>
#include <fstream>

#include "apps/korvaine/src/app/ui/file_info_window.h"
#include "tests/apps/korvaine/src/app/ui/window_steps.h"

namespace korvaine::test_support {
namespace {

namespace fs = std::filesystem;
using Kind = app::OpenWindow::Kind;

fs::path reference_folder() { return KORVAINE_WINDOW_REFERENCES; }

// Two triangles, one per material, both mapped; the second node holds the spot light.
constexpr const char* model_json = R"({
  "asset": {"version": "2.0"},
  "extensionsUsed": ["KHR_lights_punctual"],
  "extensions": {"KHR_lights_punctual": {"lights": [
    {"type": "spot", "color": [1, 0.5, 0.25], "intensity": 5, "range": 12,
     "spot": {"innerConeAngle": 0.25, "outerConeAngle": 0.5}}]}},
  "scene": 0,
  "scenes": [{"nodes": [0, 1]}],
  "nodes": [{"mesh": 0}, {"translation": [0, 2, 2], "extensions": {"KHR_lights_punctual": {"light": 0}}}],
  "meshes": [{"primitives": [
    {"attributes": {"POSITION": 0, "TEXCOORD_0": 1}, "material": 0},
    {"attributes": {"POSITION": 2, "TEXCOORD_0": 1}, "material": 1}]}],
  "materials": [
    {"name": "Oak", "pbrMetallicRoughness": {"baseColorTexture": {"index": 0}, "metallicFactor": 0,
     "roughnessFactor": 0.75}, "normalTexture": {"index": 1}},
    {"name": "Red paint", "pbrMetallicRoughness": {"baseColorFactor": [0.8, 0.1, 0.1, 1], "metallicFactor": 0.25,
     "roughnessFactor": 0.5}}],
  "textures": [{"source": 0, "sampler": 0}, {"source": 1}],
  "samplers": [{"magFilter": 9729, "minFilter": 9987, "wrapS": 10497, "wrapT": 33648}],
  "images": [{"uri": "wood.png"}, {"uri": "maps/normal.png"}],
  "buffers": [{"uri": "triangles.bin", "byteLength": 96}],
  "bufferViews": [{"buffer": 0, "byteOffset": 0, "byteLength": 36}, {"buffer": 0, "byteOffset": 36, "byteLength": 24},
                  {"buffer": 0, "byteOffset": 60, "byteLength": 36}],
  "accessors": [
    {"bufferView": 0, "componentType": 5126, "count": 3, "type": "VEC3", "min": [0, 0, 0], "max": [1, 1, 0]},
    {"bufferView": 1, "componentType": 5126, "count": 3, "type": "VEC2"},
    {"bufferView": 2, "componentType": 5126, "count": 3, "type": "VEC3", "min": [0, 0, 0], "max": [1, 1, 0]}]
})";

void write_model(const fs::path& folder) {
  std::ofstream(folder / "sample.gltf") << model_json;
  const std::array<float, 24> buffer{0, 0, 0, 1, 0, 0, 0, 1, 0,   // first triangle
                                     0, 0, 1, 0, 0, 1,            // texture coordinates
                                     1, 0, 0, 1, 1, 0, 0, 1, 0};  // second triangle
  std::ofstream(folder / "triangles.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(buffer.data()), sizeof buffer);
  const std::array<std::uint8_t, 4 * 2 * 3> pixels{200, 150, 90, 180, 130, 70, 160, 110, 60, 140, 100, 50,
                                                   190, 140, 80, 170, 120, 65, 150, 105, 55, 130, 90, 45};
  ASSERT_NE(stbi_write_png((folder / "wood.png").c_str(), 4, 2, 3, pixels.data(), 4 * 3), 0);
  fs::create_directories(folder / "maps");
  const std::array<std::uint8_t, 2 * 2 * 3> normals{128, 128, 255, 128, 128, 255, 128, 128, 255, 128, 128, 255};
  ASSERT_NE(stbi_write_png((folder / "maps" / "normal.png").c_str(), 2, 2, 3, normals.data(), 2 * 3), 0);
}

// Four lines on layers "Walls" and "Doors": extents 40 × 25.
constexpr const char* drawing_dxf =
    "0\nSECTION\n2\nENTITIES\n"
    "0\nLINE\n8\nWalls\n10\n0\n20\n0\n30\n0\n11\n40\n21\n0\n31\n0\n"
    "0\nLINE\n8\nWalls\n10\n40\n20\n0\n30\n0\n11\n40\n21\n25\n31\n0\n"
    "0\nLINE\n8\nDoors\n10\n40\n20\n25\n30\n0\n11\n0\n21\n25\n31\n0\n"
    "0\nLINE\n8\nDoors\n10\n0\n20\n25\n30\n0\n11\n0\n21\n0\n31\n0\n"
    "0\nENDSEC\n0\nEOF\n";

// The id of the inspector section of material `index` (from 0) in the window's scroll area.
ImGuiID inspector_section(ImGuiWindow& scroll, int index) {
  const ImGuiID salted = ImHashData(&index, sizeof index, scroll.GetID("material_inspector"));
  return ImHashStr("###section", 0, salted);
}

// The files live in the harness's temporary home, whose name changes from run to run; the
// window is drawn with the document's path relative to the home (the working folder of this
// test), so that the picture is the same every time. The texture sources resolve against the
// relative path as they would against the absolute one.
app::windows::WindowReport relative_file_info(app::UpdateContext& u, const app::windows::FileInformation& info,
                                              const fs::path& home) {
  if (!u.state.model) return {};
  app::windows::FileInformation shown = info;
  shown.path = fs::relative(info.path, home);
  document::LoadedModel model = *u.state.model;
  model.path = shown.path;
  return app::ui::file_info_window(shown, model, u.state.material_usage);
}

bool opened(HarnessFrame& f, const fs::path& path) {
  const app::ViewerState& s = f.app.state();
  return f.app.graphics_ready() && s.model && !s.loading_path && s.model->path == path;
}

TEST(FileInformationWindow, a_gltf_with_an_open_inspector_section_and_a_dxf_drawing) {
  WindowHarness harness;
  fs::create_directories(harness.work());
  write_model(harness.work());
  std::ofstream(harness.work() / "plan.dxf") << drawing_dxf;
  const fs::path model = harness.work() / "sample.gltf";
  const fs::path drawing = harness.work() / "plan.dxf";
  harness.arguments() = {model.string()};
  const fs::path before = fs::current_path();
  fs::current_path(harness.home());
  const fs::path gltf_shot = test_artifacts() / "file_info_gltf.png";
  const fs::path gltf_end_shot = test_artifacts() / "file_info_gltf_end.png";
  const fs::path dxf_shot = test_artifacts() / "file_info_dxf.png";
  const fs::path home = harness.home();
  run_harness_steps(harness, {
      [&](HarnessFrame& f) {
        if (!opened(f, model)) return false;
        EXPECT_EQ(f.app.state().material_usage.size(), 2u);
        f.app.windows().contents.file_information = [home](app::UpdateContext& u,
                                                           const app::windows::FileInformation& info) {
          return relative_file_info(u, info, home);
        };
        f.app.window().open_window = {Kind::file_information};
        return true;
      },
      click_when_hovered(
          "korvaine_file_info_scroll", [](ImGuiWindow& scroll) { return inspector_section(scroll, 0); },
          [] { return 40.0f; }, "the first material's section"),
      [](HarnessFrame& f) {
        f.move_pointer(1095, 755);
        return true;
      },
      scene_settled(model),
      capture_into(gltf_shot),
      captures_written(harness, 1),
      [](HarnessFrame&) {
        // The end of the list: the lights and the texture rows.
        ImGuiWindow* scroll = shown_window("korvaine_file_info_scroll");
        if (!scroll) return false;
        ImGui::SetScrollY(scroll, scroll->ScrollMax.y);
        return true;
      },
      capture_into(gltf_end_shot),
      captures_written(harness, 2),
      [&](HarnessFrame& f) {
        // An open window holds the view's input, drops included.
        f.app.window().open_window = {};
        f.drop(drawing);
        return true;
      },
      [&](HarnessFrame& f) {
        if (!opened(f, drawing)) return false;
        EXPECT_FALSE(f.app.state().model->scene);
        f.app.window().open_window = {Kind::file_information};
        return true;
      },
      capture_into(dxf_shot),
      captures_written(harness, 3),
  });
  fs::current_path(before);
  for (const auto& [capture, name] : {std::pair{gltf_shot, "file_info_gltf.png"},
                                      std::pair{gltf_end_shot, "file_info_gltf_end.png"},
                                      std::pair{dxf_shot, "file_info_dxf.png"}}) {
    EXPECT_EQ(compare_with_reference(capture, reference_folder() / name, capture_tolerance(0.002)), "")
        << name;
  }
}

}  // namespace
}  // namespace korvaine::test_support

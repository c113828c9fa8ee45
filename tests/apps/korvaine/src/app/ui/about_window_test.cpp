// The About box: the lens's turn and bob, the loader's states with fake services (a loader that
// dies, one that reports an error, one that delivers), a second opening, the picture without a
// 3D renderer (no thread), and the embedded lens model itself.
#include "apps/korvaine/src/app/ui/about_window.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <numbers>
#include <set>
#include <stdexcept>
#include <thread>

#include "apps/korvaine/src/about_scene/about_lens.h"
#include "apps/korvaine/src/document/gltf/gltf_import.h"
#include "tests/support/imgui_context.h"

namespace korvaine::app::ui {
namespace {

struct MotionCase {
  float d_s;
  float turn_rad;
};

class AboutMotion : public ::testing::TestWithParam<MotionCase> {};

TEST_P(AboutMotion, turns_only_after_ten_seconds_then_at_a_constant_rate) {
  EXPECT_NEAR(about_lens_turn(GetParam().d_s), GetParam().turn_rad, 1e-5f) << GetParam().d_s;
}

INSTANTIATE_TEST_SUITE_P(Cases, AboutMotion,
                         ::testing::Values(MotionCase{0, 0}, MotionCase{5, 0}, MotionCase{10, 0},
                                           MotionCase{10.5f, 0.04f}, MotionCase{11, 0.16f}, MotionCase{12, 0.48f},
                                           MotionCase{20, 0.32f * 9.5f}));

TEST(AboutMotion, bobs_by_a_fraction_of_the_picture_height) {
  EXPECT_FLOAT_EQ(about_lens_bob(0, 430), 0);
  EXPECT_NEAR(about_lens_bob(std::numbers::pi_v<float> / 2 / 1.15f, 430), 0.017f * 430, 1e-4f);
  EXPECT_NEAR(about_lens_bob(std::numbers::pi_v<float> * 1.5f / 1.15f, 430), -0.017f * 430, 1e-4f);
}

// Polls until the loader's result has been taken (or a few seconds passed).
void settle(AboutSceneState& state, const AboutSceneServices& services) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do {
    advance_about_scene(state, services);
    if (state.status != AboutSceneStatus::loading) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  } while (std::chrono::steady_clock::now() < until);
}

TEST(AboutLoader, a_loader_lost_without_a_result_fails_the_scene) {
  std::mutex mutex;
  std::vector<base::PanicReport> reports;
  base::PanicHook previous = base::replace_panic_hook([&](const base::PanicReport& r) {
    std::lock_guard lock(mutex);
    reports.push_back(r);
  });
  AboutSceneState state;
  const AboutSceneServices services{.load = []() -> AboutLensResult { throw std::runtime_error("lost"); }};
  settle(state, services);
  base::set_panic_hook(previous);
  EXPECT_EQ(state.status, AboutSceneStatus::failed);
  EXPECT_EQ(about_picture_text(state, true), "About scene loading failed");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].message, "korvaine-about-scene worker panicked");
}

TEST(AboutLoader, an_error_is_kept_and_shown_again_without_a_second_load) {
  std::atomic<int> loads = 0;
  AboutSceneState state;
  const AboutSceneServices services{.load = [&]() -> AboutLensResult {
    ++loads;
    return base::Error{"glTF accessor 3: count 0"};
  }};
  settle(state, services);
  EXPECT_EQ(state.status, AboutSceneStatus::failed);
  EXPECT_EQ(about_picture_text(state, true), "glTF accessor 3: count 0");
  about_window_closed(state, {});
  advance_about_scene(state, services);
  EXPECT_EQ(about_picture_text(state, true), "glTF accessor 3: count 0");
  state.loader.join();
  EXPECT_EQ(loads, 1);
}

TEST(AboutLoader, a_delivered_lens_is_installed_once_and_shown_at_once_when_opened_again) {
  std::atomic<int> installs = 0, repaints = 0;
  std::atomic<bool> release = false;
  AboutSceneState state;
  const AboutSceneServices services{
      .load = [&]() -> AboutLensResult {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        AboutLens lens;
        lens.scene.radius = 2.5f;
        return lens;
      },
      .install = [&](gpu_3d_renderer::Renderer3dResources) { ++installs; },
      .repaint = [&] { ++repaints; }};
  advance_about_scene(state, services);
  EXPECT_EQ(state.status, AboutSceneStatus::loading);
  EXPECT_EQ(about_picture_text(state, true), "Loading lens\xE2\x80\xA6");
  release = true;
  settle(state, services);
  EXPECT_EQ(state.status, AboutSceneStatus::ready);
  ASSERT_TRUE(state.scene);
  EXPECT_EQ(state.scene->radius, 2.5f);
  EXPECT_EQ(installs, 1);
  state.loader.join();
  EXPECT_EQ(repaints, 1);
  EXPECT_FALSE(state.results);

  // The window closes after the lens was drawn: its clock restarts and its targets go once.
  state.lens_start_s = 3.0f;
  state.drawn = true;
  int releases = 0;
  about_window_closed(state, [&] { ++releases; });
  about_window_closed(state, [&] { ++releases; });
  EXPECT_EQ(releases, 1);
  EXPECT_FALSE(state.lens_start_s);
  // Opened again: the lens shows at once.
  advance_about_scene(state, services);
  EXPECT_EQ(about_picture_text(state, true), std::nullopt);
  EXPECT_EQ(installs, 1);
}

TEST(AboutLoader, without_a_renderer_the_picture_says_so_and_starts_no_thread) {
  test_support::ImGuiTestContext context({800, 800});
  ImGui::NewFrame();
  ImGui::SetNextWindowPos({0, 0});
  ImGui::SetNextWindowSize({800, 800});
  ImGui::Begin("About");
  AboutSceneState state;
  paint_about_box(state, *ImGui::GetWindowDrawList(), {{0, 0}, {700, 430}}, {.input_time_s = 1.5});
  ImGui::End();
  ImGui::Render();
  EXPECT_EQ(state.status, AboutSceneStatus::not_started);
  EXPECT_FALSE(state.loader.joinable());
  EXPECT_FALSE(state.results);
  EXPECT_EQ(about_picture_text(state, false), "3D rendering is unavailable");
  // The background's shapes were drawn: 11 fills, 42 stars, the ridge mesh and 54 strokes.
  EXPECT_GT(ImGui::GetDrawData()->TotalVtxCount, 56 + 42 * 12);
}

TEST(AboutLens, imports_with_eight_meshes_and_seven_materials) {
  const base::Result<document::Scene3d> scene = document::load_embedded_glb(about_scene::about_lens_glb());
  ASSERT_TRUE(scene) << scene.error();
  EXPECT_EQ(scene->meshes.size(), 8u);
  // Each mesh carries its glTF material's authored record, named as in the file.
  std::set<std::string> materials;
  int glass = 0, coated = 0;
  for (const document::Mesh3d& mesh : scene->meshes) {
    ASSERT_TRUE(mesh.material.authored && mesh.material.authored->name) << mesh.name;
    materials.insert(*mesh.material.authored->name);
    glass += mesh.material.transmissive && mesh.material.index_of_refraction > 1.5f;
    coated += mesh.material.clearcoat > 0;
    EXPECT_FALSE(mesh.normals.empty()) << mesh.name;
    EXPECT_FALSE(mesh.indices.empty()) << mesh.name;
  }
  EXPECT_EQ(glass, 3);   // the three elements
  EXPECT_EQ(coated, 3);  // barrel, accent ring, cradle
  EXPECT_EQ(materials.size(), 7u);
}

}  // namespace
}  // namespace korvaine::app::ui

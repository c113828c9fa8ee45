/*
 * Fills a ViewerState and a paint request by hand and checks that scene_paint_inputs brings both
 * together in the renderer's inputs. The view rectangle, camera, settings and stillness come from
 * the request; the lights, scene and anti-aliasing preference come from the state. No frame is
 * drawn.
 */
#include "apps/korvaine/src/app/update/scene_paint.h"

#include <gtest/gtest.h>

namespace korvaine::app {
namespace {

TEST(ScenePaintInputs, carry_the_camera_the_settings_and_the_documents_lights) {
  ViewerState state;
  state.preferences.ssao_depth_diagnostic_3d = true;
  state.preferences.still_view_aa_3d = false;
  auto model = std::make_shared<document::LoadedModel>();
  model->scene.emplace();
  model->scene->lights.resize(2);
  // Only the second light is changed, so the check on it shows that the lights arrive in order
  // with their values.
  model->scene->lights[1].intensity = 7.0f;
  state.model = model;
  gpu_3d_renderer::RendererScene scene;
  scene.radius = 3.5f;
  state.atlases = scene;

  Scene3dPaintRequest request;
  request.view = {10, 20, 310, 220};
  // A reference into the request, so later changes through f reach the next scene_paint_inputs
  // call.
  Frame3dParameters& f = request.parameters;
  f.camera = {.yaw_rad = 0.5f,
              .pitch_rad = -0.25f,
              .model_yaw_rad = 1.5f,
              .zoom = 2.0f,
              .pan = {12.0f, -4.0f},
              .camera_mode = CameraMode3d::flight,
              .flight_position = std::array<float, 3>{1, 2, 3}};
  f.settings.projection = gpu_3d_renderer::Projection3d::orthographic;
  f.still_view = false;

  const gpu_3d_renderer::Paint3dSceneInputs in = scene_paint_inputs(state, request);
  EXPECT_EQ(in.rect_min.x, 10);
  EXPECT_EQ(in.rect_min.y, 20);
  // The maximum is a corner, not a size: 310 stays 310 although the view is 300 wide.
  EXPECT_EQ(in.rect_max.x, 310);
  EXPECT_EQ(in.rect_max.y, 220);
  EXPECT_EQ(in.yaw, 0.5f);
  EXPECT_EQ(in.pitch, -0.25f);
  EXPECT_EQ(in.model_rotation, 1.5f);
  EXPECT_EQ(in.zoom, 2.0f);
  EXPECT_EQ(in.offset_pt, (gpu_3d_renderer::Vec2{12.0f, -4.0f}));
  EXPECT_EQ(in.camera_offset, (gpu_3d_renderer::Vec3{1, 2, 3}));
  EXPECT_EQ(in.settings.projection, gpu_3d_renderer::Projection3d::orthographic);
  EXPECT_TRUE(in.ssao_wanted);
  EXPECT_FALSE(in.still_aa);
  EXPECT_FALSE(in.view_still);
  EXPECT_FALSE(in.fixed_light);
  EXPECT_EQ(in.scene.radius, 3.5f);
  ASSERT_EQ(in.lights.size(), 2u);
  EXPECT_EQ(in.lights[1].intensity, 7.0f);

  // In Orbit mode the eye stays on the orbit.
  f.camera.camera_mode = CameraMode3d::orbit;
  // The flight position is what became camera_offset above; with it cleared and the mode on orbit,
  // the offset must be empty.
  f.camera.flight_position.reset();
  EXPECT_FALSE(scene_paint_inputs(state, request).camera_offset);
}

}  // namespace
}  // namespace korvaine::app

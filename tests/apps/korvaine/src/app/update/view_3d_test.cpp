/*
 * Checks two computations behind the 3D view that need no window or GPU: how a frame is painted,
 * and which parameters the renderer receives. The decision tests pass a fake renderer's flags, the
 * display mode and a path tracing status to decide_3d_painting, then compare the returned paint
 * and repaint request with the status struct it updates in place. The parameter tests go from
 * preferences and viewer state through view_settings_from_preferences and frame_3d_parameters,
 * where out-of-range numbers are clamped or wrapped. Image export options, when given, override
 * the ground and, for some formats, the backgrounds.
 */
#include "apps/korvaine/src/app/update/view_3d.h"

#include <gtest/gtest.h>

namespace korvaine::app {
namespace {

// The queries answer from plain fields, so a case can combine states freely, such as an outdated
// upload with a binding that is not stale, without uploading a scene. With the defaults the
// renderer counts as ready.
struct FakeRenderer : Renderer3dQueries {
  bool stale = false, outdated = false, compiling = false;
  bool resolve_bind_group_stale() const override { return stale; }
  bool scene_upload_outdated() const override { return outdated; }
  bool scene_shaders_compiling() const override { return compiling; }
};

// The fields up to `polled` are inputs and those from `paint` on are expectations. The rows fill
// them by position, and several bools stand side by side, so swapping two of them here would still
// compile and silently change what the rows mean.
struct DecisionCase {
  const char* name;
  bool renderer;  // a 3D renderer is installed
  bool stale, outdated, compiling;
  DisplayMode3d mode;
  std::optional<std::string> status_before;
  std::optional<std::string> polled;  // what the path tracer's poll returns
  Scene3dPaint paint;
  bool repaint;
  std::optional<std::string> status_after;
  bool preparing, shaders_compiling;
};

class Decisions3d : public ::testing::TestWithParam<DecisionCase> {};

TEST_P(Decisions3d, give_the_callbacks_statuses_and_flags) {
  const DecisionCase& c = GetParam();
  FakeRenderer fake;
  fake.stale = c.stale;
  fake.outdated = c.outdated;
  fake.compiling = c.compiling;
  // The text left by an earlier frame goes in and the same struct carries the result out. Both
  // flags start false, so a true one afterwards was set by the call.
  Scene3dStatus status{c.status_before, false, false};
  int polls = 0;
  // The `true` says that material atlases exist; their absence has its own test below. The
  // callback counts its calls before it returns the case's text.
  const Scene3dDecision d = decide_3d_painting(c.renderer ? &fake : nullptr, c.mode, true,
                                               [&] { return ++polls, c.polled; }, status);
  EXPECT_EQ(d.paint, c.paint);
  EXPECT_EQ(d.repaint_soon, c.repaint);
  EXPECT_EQ(status.path_tracing_status, c.status_after);
  EXPECT_EQ(status.model_preparing, c.preparing);
  EXPECT_EQ(status.model_shaders_compiling, c.shaders_compiling);
  // The path tracer is polled exactly once, and only for a stale binding in path tracing mode with
  // a renderer installed. The row that waits with "Loading" has a fresh binding, so it expects 0
  // polls and keeps its text.
  EXPECT_EQ(polls, c.mode == DisplayMode3d::path_tracing && c.renderer && c.stale ? 1 : 0);
}

using P = Scene3dPaint;
constexpr auto pt = DisplayMode3d::path_tracing;
constexpr auto shaded = DisplayMode3d::shaded_fill;
const std::optional<std::string> none;

// In the shaded rows an outdated upload picks the secondary callback even if the binding is stale
// as well, and compiling shaders are reported only together with a stale binding. In the stale
// path tracing rows a polled text becomes the status and the frame waits. When the poll returns
// nothing, the scene is painted and the status becomes the preparing or the compiling text, so
// "old" is replaced.
INSTANTIATE_TEST_SUITE_P(
    Cases, Decisions3d,
    ::testing::Values(
        DecisionCase{"no_renderer_paints_the_scene", false, false, false, false, shaded, none, none, P::scene, false,
                     none, false, false},
        DecisionCase{"fresh_scene", true, false, false, false, shaded, none, none, P::scene, false, none, false, false},
        DecisionCase{"stale_scene_is_prepared", true, true, false, false, shaded, none, none, P::scene, true, none,
                     true, false},
        DecisionCase{"stale_while_shaders_compile", true, true, false, true, shaded, none, none, P::scene, true, none,
                     true, true},
        DecisionCase{"compiling_alone_is_no_status", true, false, false, true, shaded, none, none, P::scene, false,
                     none, false, false},
        DecisionCase{"upload_outdated_waits", true, false, true, false, shaded, none, none, P::secondary_callback, true,
                     none, false, false},
        DecisionCase{"stale_and_outdated", true, true, true, true, shaded, none, none, P::secondary_callback, true,
                     none, true, true},
        DecisionCase{"path_tracing_ready", true, false, false, false, pt, none, none, P::scene, false, none, false,
                     false},
        DecisionCase{"path_tracing_without_renderer", false, false, false, false, pt, none, none, P::scene, false, none,
                     false, false},
        DecisionCase{"path_tracing_with_a_status_waits", true, false, false, false, pt, "Loading", none,
                     P::secondary_callback, true, "Loading", false, false},
        DecisionCase{"path_tracing_stale_while_preparing", true, true, false, false, pt, none, "Building BVH",
                     P::secondary_callback, true, "Building BVH", true, false},
        DecisionCase{"path_tracing_stale_poll_says_nothing", true, true, false, false, pt, "old", none, P::scene,
                     false, preparing_for_rendering_text, false, false},
        DecisionCase{"path_tracing_stale_shaders_compiling", true, true, false, true, pt, none, none, P::scene, false,
                     compiling_path_tracing_shaders_text, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The fake reports a ready renderer, which with atlases would paint the scene, so the `false`
// argument alone decides here. No repaint is requested either. The poll callback can stay empty
// because wireframe mode does not poll.
TEST(Decisions3d, nothing_is_painted_without_material_atlases) {
  FakeRenderer fake;
  Scene3dStatus status;
  const Scene3dDecision d = decide_3d_painting(&fake, DisplayMode3d::wireframe, false, {}, status);
  EXPECT_EQ(d.paint, Scene3dPaint::nothing);
  EXPECT_FALSE(d.repaint_soon);
}

// The numbers lie outside the accepted ranges on purpose, so that a missing clamp or wrap shows.
// The ground is off and both backgrounds are on, the opposite of what some export cases ask for,
// which makes an override visible.
struct FrameFixture {
  ViewerState state;
  FrameFixture() {
    Preferences& p = state.preferences;
    p.exposure_ev_3d = 9.0f;
    p.environment_intensity_3d = -2.0f;
    p.environment_background_blur_3d = 7.5f;
    p.environment_rotation_degrees_3d = -30.0f;
    p.msaa_samples_3d = MsaaSamples3d::x8;
    p.show_ground_3d = false;
    p.show_environment_background_3d = true;
    p.atmospheric_background_3d = true;
  }
};

TEST(FrameParameters3d, view_settings_take_the_preferences_choices) {
  const Preferences p;
  const gpu_3d_renderer::ViewSettings3d s = view_settings_from_preferences(p);
  EXPECT_EQ(s.lighting_scene, LightingScene3d::studio_softbox);
  EXPECT_EQ(s.shadow_quality, ShadowQuality3d::soft_high);
  EXPECT_EQ(s.msaa_samples, MsaaSamples3d::x4);
  EXPECT_FALSE(s.simple_shading);
  EXPECT_TRUE(s.show_ground);
  EXPECT_FLOAT_EQ(s.ground_fade, 0.68f);
  EXPECT_EQ(s.display_mode, gpu_3d_renderer::DisplayMode3d::wireframe);
  EXPECT_EQ(s.up_axis, UpAxis::y);

  Preferences changed;
  changed.shading_mode_3d = ShadingMode3d::simple;
  changed.default_lighting_scene_3d = LightingScene3d::golden_bay;
  // 2 is within the range of −4 to 4 and must come through unchanged.
  changed.exposure_ev_3d = 2;
  const gpu_3d_renderer::ViewSettings3d t = view_settings_from_preferences(changed);
  EXPECT_TRUE(t.simple_shading);
  EXPECT_EQ(t.lighting_scene, LightingScene3d::golden_bay);
  EXPECT_EQ(t.exposure_ev, 2.0f);
}

TEST(FrameParameters3d, clamp_wrap_and_count_samples) {
  FrameFixture f;
  f.state.view.camera_mode = CameraMode3d::flight;
  f.state.view.flight_position = {1, 2, 3};
  f.state.view.orbit_yaw_rad = 0.5f;
  f.state.display_mode = DisplayMode3d::textured_fill;
  f.state.current_path = "part.step";
  // The up axis is remembered per file, with the path as key. The key is read through the
  // optional, so current_path has to be set first.
  f.state.preferences.model_up_axes[*f.state.current_path] = UpAxis::z;
  const Frame3dParameters p = frame_3d_parameters(f.state, nullptr);
  // Exposure 9 is cut to 4, intensity −2 is raised to 0 and blur 7.5 is cut to 5. The rotation is
  // wrapped instead of clamped: −30 + 360 = 330.
  EXPECT_EQ(p.settings.exposure_ev, 4.0f);
  EXPECT_EQ(p.settings.environment_intensity, 0.0f);
  EXPECT_EQ(p.settings.environment_background_blur, 5.0f);
  EXPECT_EQ(p.settings.environment_rotation_degrees, 330.0f);
  EXPECT_EQ(p.sample_count, 8u);
  EXPECT_EQ(p.settings.display_mode, DisplayMode3d::textured_fill);
  EXPECT_EQ(p.camera.up_axis, UpAxis::z);
  EXPECT_EQ(p.camera.flight_position, (std::array<float, 3>{1, 2, 3}));
  EXPECT_EQ(p.camera.yaw_rad, 0.5f);
  EXPECT_FALSE(p.settings.show_ground);
  EXPECT_TRUE(p.still_view);

  // The second round reaches the opposite limits, −4 for exposure and 4 for intensity, and wraps
  // from above: 725 − 2 · 360 = 5.
  f.state.preferences.exposure_ev_3d = -6.0f;
  f.state.preferences.environment_intensity_3d = 9.0f;
  f.state.preferences.environment_rotation_degrees_3d = 725.0f;
  // The state still holds the flight position, but an orbit camera must be handed none.
  f.state.view.camera_mode = CameraMode3d::orbit;
  // A view that has just changed is not still, though no animation plays.
  f.state.view_change_time = Clock::now();
  const Frame3dParameters q = frame_3d_parameters(f.state, nullptr);
  EXPECT_EQ(q.settings.exposure_ev, -4.0f);
  EXPECT_EQ(q.settings.environment_intensity, 4.0f);
  EXPECT_NEAR(q.settings.environment_rotation_degrees, 5.0f, 1e-4);
  EXPECT_FALSE(q.camera.flight_position);
  EXPECT_FALSE(q.still_view);
}

// The projection is handed over twice, in the camera and in the settings. Both must follow the
// state, or the two would disagree about the same frame.
TEST(FrameParameters3d, the_projection_is_the_views_choice) {
  FrameFixture f;
  EXPECT_EQ(frame_3d_parameters(f.state, nullptr).settings.projection, gpu_3d_renderer::Projection3d::perspective);
  f.state.projection = gpu_3d_renderer::Projection3d::orthographic;
  const Frame3dParameters p = frame_3d_parameters(f.state, nullptr);
  EXPECT_EQ(p.camera.projection, gpu_3d_renderer::Projection3d::orthographic);
  EXPECT_EQ(p.settings.projection, gpu_3d_renderer::Projection3d::orthographic);
}

// Off gives 1 rather than 0, because a render target without multisampling still has one sample
// per pixel.
TEST(FrameParameters3d, msaa_choices_become_sample_counts) {
  EXPECT_EQ(msaa_sample_count(MsaaSamples3d::off), 1u);
  EXPECT_EQ(msaa_sample_count(MsaaSamples3d::x2), 2u);
  EXPECT_EQ(msaa_sample_count(MsaaSamples3d::x4), 4u);
  EXPECT_EQ(msaa_sample_count(MsaaSamples3d::x8), 8u);
}

// No view change time is set, so playback alone has to clear still_view.
TEST(FrameParameters3d, a_playing_animation_is_no_still_view) {
  FrameFixture f;
  f.state.animation_playing = true;
  const Frame3dParameters p = frame_3d_parameters(f.state, nullptr);
  EXPECT_TRUE(p.animation_playing);
  EXPECT_FALSE(p.still_view);
}

struct ExportCase {
  const char* name;
  ExportFormat format;
  bool transparent, ground;
  bool backgrounds_shown;
};

class ExportOverride : public ::testing::TestWithParam<ExportCase> {};

// The ground follows the export option in every row. As the fixture turns it off, the rows that
// include it prove that the option wins over the preference.
TEST_P(ExportOverride, hides_backgrounds_only_for_formats_with_alpha) {
  const ExportCase& c = GetParam();
  FrameFixture f;
  ImageExportOptions options;
  options.format = c.format;
  options.transparent_background = c.transparent;
  options.include_ground_plane = c.ground;
  const Frame3dParameters p = frame_3d_parameters(f.state, &options);
  EXPECT_EQ(p.settings.show_environment_background, c.backgrounds_shown);
  EXPECT_EQ(p.settings.atmospheric_background, c.backgrounds_shown);
  EXPECT_EQ(p.settings.show_ground, c.ground);
}

// JPEG has no alpha channel, so a transparent background cannot be stored and the request leaves
// both backgrounds on, for Ultra HDR too. PNG and OpenEXR can hold alpha and lose both backgrounds
// when transparency is asked for.
INSTANTIATE_TEST_SUITE_P(Cases, ExportOverride,
                         ::testing::Values(ExportCase{"transparent_png", ExportFormat::png, true, true, false},
                                           ExportCase{"transparent_exr", ExportFormat::open_exr, true, false, false},
                                           ExportCase{"transparent_jpeg", ExportFormat::jpeg, true, true, true},
                                           ExportCase{"transparent_ultra_hdr", ExportFormat::ultra_hdr_jpeg, true,
                                                      false, true},
                                           ExportCase{"opaque_png", ExportFormat::png, false, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvaine::app

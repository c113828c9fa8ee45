// A 3D model in the real window under Xvfb on lavapipe, driven by the window harness: the model
// drawn by the 3D frame fills the middle of the view while the corners keep the viewer
// background, matches its reference image, an orbit drag (through XTest, as a mouse would) and
// the projection key change the picture, the last picture stays while the next file loads, and a
// 2D drawing opened over it and the model opened again show each in turn, and an animated USDZ
// plays on Space. The pictures are taken once the installed renderer reports the scene bound and
// nothing moves.
#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>

#include "apps/korvaine/src/app/update/installed_renderer_3d.h"
#include "apps/korvaine/src/app/update/viewer_background.h"
#include "tests/apps/korvaine/src/app/update/x_pointer.h"
#include "tests/apps/korvaine/src/app/window_harness.h"

namespace korvaine::test_support {
namespace {

namespace fs = std::filesystem;

fs::path reference_folder() { return KORVAINE_WINDOW_REFERENCES; }

bool near(const std::uint8_t* p, app::BackgroundColor c, int tolerance) {
  return std::abs(p[0] - c.r) <= tolerance && std::abs(p[1] - c.g) <= tolerance && std::abs(p[2] - c.b) <= tolerance;
}

// Pixels of the two images that differ by more than `tolerance` in a channel.
int differing_pixels(const Pixels& a, const Pixels& b, int tolerance) {
  if (a.width != b.width || a.height != b.height) return a.width * a.height;
  int n = 0;
  for (std::size_t i = 0; i < a.rgb.size(); i += 3) {
    n += std::abs(a.rgb[i] - b.rgb[i]) > tolerance || std::abs(a.rgb[i + 1] - b.rgb[i + 1]) > tolerance ||
         std::abs(a.rgb[i + 2] - b.rgb[i + 2]) > tolerance;
  }
  return n;
}

// A script of steps run in order, one step per frame until it returns true, with a few frames
// between steps so that X events have arrived and been answered.
using Step = std::function<bool(HarnessFrame&)>;

class SceneWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    cube = harness.work() / "cube.obj";
    write_red_cube(cube);
    plan = harness.work() / "plan.dxf";
    std::ofstream(plan) << red_axes_dxf();
    harness.arguments() = {cube.string()};
  }

  void run(std::vector<Step> steps) {
    ASSERT_TRUE(pointer.ready()) << "no X display";
    run_harness_steps(harness, std::move(steps));
  }

  // Done once the file's scene is displayed, bound by the renderer for the display mode,
  // nothing moves, and a few more frames have been drawn.
  Step scene_settled(const fs::path& file) { return test_support::scene_settled(file); }
  Step drawing_shown(const fs::path& file) {
    return [file, frames = 0](HarnessFrame& f) mutable {
      const app::ViewerState& s = f.app.state();
      const bool shown = s.model && !s.model->scene && !s.loading_path && s.current_path == file;
      frames = shown ? frames + 1 : 0;
      return frames > 5;
    };
  }
  // Writes the next frame to `png`; done when it has arrived.
  Step capture(const fs::path& png) {
    return [this, png, asked = false](HarnessFrame& f) mutable {
      if (!asked) {
        fs::remove(png);
        f.capture(png);
        asked = true;
        // Keep the background colour the view had when the picture was taken.
        background = app::viewer_background_color(f.app.state().model.get(), f.app.state().preferences,
                                                  f.app.state().lighting_scene);
        return false;
      }
      return fs::exists(png);
    };
  }
  // A primary drag across the view's middle by `dx` points, 8 points a step.
  void drag(std::vector<Step>& steps, int dx) {
    steps.push_back([this](HarnessFrame& f) {
      int x = 0, y = 0, w = 0, h = 0;
      SDL_GetWindowPosition(test_window(), &x, &y);
      SDL_GetWindowSize(test_window(), &w, &h);
      start_x = x + w / 2 - dx_total / 2;
      start_y = y + h / 2;
      pointer.move(start_x, start_y);
      (void)f;
      return true;
    });
    dx_total = dx;
    steps.push_back([this](HarnessFrame&) {
      pointer.button(1, true);
      return true;
    });
    for (int moved = 8; moved <= dx; moved += 8) {
      steps.push_back([this, moved](HarnessFrame&) {
        pointer.move(start_x + moved, start_y);
        return true;
      });
    }
    steps.push_back([this](HarnessFrame&) {
      pointer.button(1, false);
      return true;
    });
  }

  // The model's view of a capture: red pixels in the middle, the background at the top corners
  // below the 3D display bar (the ground may reach the bottom ones).
  void expect_model_shown(const fs::path& png) {
    const Pixels p = read_png(png);
    ASSERT_GT(p.width, 0) << png;
    const int w = p.width, h = p.height;
    EXPECT_GT(red_pixels(p, w / 2 - 40, h / 2 - 40, w / 2 + 40, h / 2 + 40), 80 * 80 * 9 / 10) << png;
    EXPECT_FALSE(near(&p.rgb[(std::size_t(h / 2) * w + w / 2) * 3], background, 8)) << png;
    for (const auto& [x, y] : {std::pair{8, 140}, std::pair{w - 8, 140}}) {
      const std::uint8_t* c = &p.rgb[(std::size_t(y) * w + x) * 3];
      EXPECT_TRUE(near(c, background, 3)) << png << " at " << x << "," << y << ": " << int(c[0]) << " " << int(c[1])
                                          << " " << int(c[2]);
    }
  }

  // STEP files load through the held importer: a load that lasts until the test ends it.
  std::shared_ptr<HeldImport> held = std::make_shared<HeldImport>();
  // Lavapipe draws the window on the CPU: on a loaded machine frames take up to a second.
  WindowHarness harness{HarnessOptions{.rows = rows_holding("STEP/STP", held), .limit = std::chrono::seconds(420)}};
  XPointer pointer;
  fs::path cube, plan;
  app::BackgroundColor background;
  int start_x = 0, start_y = 0, dx_total = 0;
};

TEST_F(SceneWindow, shows_the_model_and_an_orbit_drag_turns_it) {
  const fs::path first = test_artifacts() / "scene_cube.png";
  const fs::path turned = test_artifacts() / "scene_cube_turned.png";
  float yaw_before = 0;
  std::vector<Step> steps{scene_settled(cube), capture(first), check([&](HarnessFrame& f) {
                            const app::ViewerState& s = f.app.state();
                            yaw_before = s.view.orbit_yaw_rad;
                            // The binding is the displayed mode's: any other mode would be stale.
                            const app::DisplayMode3d other = s.display_mode == app::DisplayMode3d::wireframe
                                                                 ? app::DisplayMode3d::shaded_fill
                                                                 : app::DisplayMode3d::wireframe;
                            EXPECT_TRUE(app::InstalledRenderer3d(f.frame.render_state, *s.atlases, other)
                                            .resolve_bind_group_stale());
                          })};
  drag(steps, 80);
  steps.push_back(scene_settled(cube));
  steps.push_back(capture(turned));
  steps.push_back(check([&](HarnessFrame& f) {
    // 80 points to the right turn the orbit by −0.004 rad per point.
    const float turned_by = std::remainder(f.app.state().view.orbit_yaw_rad - yaw_before, 6.2831853f);
    EXPECT_NEAR(turned_by, -0.32f, 0.05f);
  }));
  run(std::move(steps));
  if (HasFatalFailure()) return;
  expect_model_shown(first);
  expect_model_shown(turned);
  const Pixels a = read_png(first), b = read_png(turned);
  EXPECT_GT(differing_pixels(a, b, 24), a.width * a.height / 50) << "the orbit left the picture as it was";
  EXPECT_EQ(compare_with_reference(first, reference_folder() / "scene_cube.png", capture_tolerance(0.01)), "");
}

TEST_F(SceneWindow, the_projection_key_draws_the_model_orthographic) {
  const fs::path perspective = test_artifacts() / "scene_perspective.png";
  const fs::path orthographic = test_artifacts() / "scene_orthographic.png";
  std::vector<Step> steps{scene_settled(cube), capture(perspective),
                          check([](HarnessFrame& f) { f.key(SDL_SCANCODE_6); })};
  steps.push_back([](HarnessFrame& f) {
    return f.app.state().projection == gpu_3d_renderer::Projection3d::orthographic;
  });
  steps.push_back(scene_settled(cube));
  steps.push_back(capture(orthographic));
  run(std::move(steps));
  if (HasFatalFailure()) return;
  expect_model_shown(orthographic);
  const Pixels a = read_png(perspective), b = read_png(orthographic);
  EXPECT_GT(differing_pixels(a, b, 24), a.width * a.height / 100) << "the projection left the picture as it was";
}

TEST_F(SceneWindow, a_drawing_replaces_the_model_and_the_model_comes_back) {
  const fs::path model = test_artifacts() / "scene_before_drawing.png";
  const fs::path drawing = test_artifacts() / "scene_drawing.png";
  const fs::path again = test_artifacts() / "scene_model_again.png";
  app::BackgroundColor drawing_background;
  std::vector<Step> steps{scene_settled(cube), capture(model)};
  steps.push_back(check([&](HarnessFrame& f) { f.drop(plan); }));
  steps.push_back(drawing_shown(plan));
  steps.push_back(capture(drawing));
  steps.push_back(check([&](HarnessFrame& f) {
    drawing_background = background;
    f.drop(cube);
  }));
  steps.push_back(scene_settled(cube));
  steps.push_back(capture(again));
  run(std::move(steps));
  if (HasFatalFailure()) return;
  expect_model_shown(model);
  expect_model_shown(again);
  // The drawing shows its lines and none of the model; its middle is its own background.
  const Pixels d = read_png(drawing);
  ASSERT_GT(d.width, 0);
  EXPECT_LT(red_pixels(d, d.width / 2 - 40, d.height / 2 - 40, d.width / 2 + 40, d.height / 2 + 40), 40);
  // The hairlines cover no pixel whole, so their pixels are red-dominant rather than pure red.
  EXPECT_GT(red_pixels(d, 0, 0, d.width, d.height), 200) << "no drawing lines";
  EXPECT_TRUE(near(&d.rgb[(std::size_t(d.height / 2) * d.width + d.width / 2 + 7) * 3], drawing_background, 3));
  // Opened again, the model is shown from the same initial view.
  EXPECT_LT(differing_pixels(read_png(model), read_png(again), 24), d.width * d.height / 200);
}

// The project's animated USDZ (a box rising out of another and turning over): Space plays it, and
// a picture a second into the clip differs from the first frame's.
TEST_F(SceneWindow, space_plays_an_animated_usdz) {
  const fs::path usdz = harness.work() / "BoxAnimated.usdz";
  fs::copy_file(fs::path(KORVAINE_USD_FIXTURES) / "BoxAnimated.usdz", usdz);
  const fs::path still = test_artifacts() / "scene_usdz_first_frame.png";
  const fs::path played = test_artifacts() / "scene_usdz_played.png";
  std::uint64_t frame_before = 0;
  std::vector<Step> steps{scene_settled(cube), check([&](HarnessFrame& f) { f.drop(usdz); }), scene_settled(usdz),
                          capture(still), check([&](HarnessFrame& f) {
                            ASSERT_TRUE(f.app.state().model->animation) << "the USDZ has no animation";
                            frame_before = f.app.state().shown_frame.value_or(0);
                            f.key(SDL_SCANCODE_SPACE);
                          }),
                          [](HarnessFrame& f) { return f.app.state().animation_playing; },
                          // A second on: the clock moves on by itself and the next frames ask for
                          // the clip at that time.
                          check([this](HarnessFrame&) { harness.advance_clock(std::chrono::milliseconds(1000)); }),
                          [&](HarnessFrame& f) {
                            const app::ViewerState& s = f.app.state();
                            return s.shown_frame && *s.shown_frame >= frame_before + 25;
                          },
                          // The new frame reaches the view, then the playing stops for the picture.
                          [frames = 0](HarnessFrame&) mutable { return ++frames > 5; },
                          check([](HarnessFrame& f) {
                            EXPECT_TRUE(f.app.state().animation_playing) << "playback stopped";
                            EXPECT_FALSE(f.app.state().error_text) << *f.app.state().error_text;
                            f.key(SDL_SCANCODE_SPACE);
                          }),
                          [](HarnessFrame& f) { return !f.app.state().animation_playing; },
                          scene_settled(usdz), capture(played)};
  run(std::move(steps));
  if (HasFatalFailure()) return;
  const Pixels a = read_png(still), b = read_png(played);
  ASSERT_GT(a.width, 0);
  EXPECT_GT(differing_pixels(a, b, 24), 200) << "the animation left the picture as it was";
}

TEST_F(SceneWindow, the_last_picture_stays_while_the_next_file_loads_and_goes_with_the_model) {
  const fs::path part = harness.work() / "part.step";
  std::ofstream(part) << "held";
  const fs::path model = test_artifacts() / "scene_shown.png";
  const fs::path loading = test_artifacts() / "scene_loading_next.png";
  const fs::path failed = test_artifacts() / "scene_next_failed.png";
  std::vector<Step> steps{scene_settled(cube), capture(model), check([&](HarnessFrame& f) { f.drop(part); })};
  steps.push_back([&, frames = 0](HarnessFrame& f) mutable {
    const app::ViewerState& s = f.app.state();
    frames = !s.model && s.loading_path == part ? frames + 1 : 0;
    return frames > 5;
  });
  steps.push_back(capture(loading));
  steps.push_back(check([&](HarnessFrame&) { held->release(); }));
  steps.push_back([&, frames = 0](HarnessFrame& f) mutable {
    const app::ViewerState& s = f.app.state();
    frames = !s.loading_path && s.error_text ? frames + 1 : 0;
    return frames > 5;
  });
  steps.push_back(capture(failed));
  run(std::move(steps));
  held->release();
  if (HasFatalFailure()) return;
  // Left of the loading card (about 420 points wide with its frame, centred) the cube's faces are
  // as they were.
  const Pixels before = read_png(model), during = read_png(loading), after = read_png(failed);
  ASSERT_GT(during.width, 0);
  const int left = before.width / 2 - 230;
  const int shown = red_pixels(before, 0, 0, left, before.height);
  EXPECT_GT(shown, 5000);
  EXPECT_NEAR(red_pixels(during, 0, 0, left, during.height), shown, shown / 50);
  // The failed load shows its error text on an empty view: no picture is left behind.
  ASSERT_GT(after.width, 0);
  EXPECT_EQ(red_pixels(after, 0, 0, left, after.height), 0);
  EXPECT_GT(after.count(235, 110, 100, 24), 100) << "no error text";
}

}  // namespace
}  // namespace korvaine::test_support

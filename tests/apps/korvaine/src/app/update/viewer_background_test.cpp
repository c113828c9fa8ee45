/*
 * Checks three things the viewer does around its canvas: choosing the background colour, turning
 * that colour into clear values for the render target, and dropping cached scenes away from the
 * calling thread. The colour choice runs as a table, where each row builds a model and preferences
 * and compares the resulting bytes. The cleanup tests fill a preload cache with models whose
 * release blocks on a shared gate, so the thread and the moment of the release can be observed.
 */
#include "apps/korvaine/src/app/update/viewer_background.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "apps/korvaine/src/app/loader/document_loader.h"

namespace korvaine::app {
namespace {

document::LoadedModel drawing(const char* path, std::uint32_t hint = document::dark_canvas_background) {
  document::LoadedModel model;
  model.path = path;
  model.adapted_background = hint;
  return model;
}

struct BackgroundCase {
  const char* name;
  const char* path;  // null: no document
  bool scene;
  // Empty means the user has set nothing, which differs from false: for a.dwg an empty value lets
  // the model's own hint through, while false on an SVG gives the dark default.
  std::optional<bool> white_cad, white_svg;
  LightingScene3d lighting;
  BackgroundColor expected;
};

class ViewerBackground : public ::testing::TestWithParam<BackgroundCase> {};

TEST_P(ViewerBackground, follows_the_document_and_settings) {
  const BackgroundCase& c = GetParam();
  Preferences preferences;
  preferences.white_background_cad = c.white_cad;
  preferences.white_background_svg = c.white_svg;
  // The hint is packed with red in the lowest byte, so 0xFF302010 is expected back as {0x10, 0x20,
  // 0x30}. The empty string stands in for a null path, since a path can't be built from a null
  // pointer.
  document::LoadedModel model = drawing(c.path ? c.path : "", 0xFF302010u);
  if (c.scene) model.scene.emplace();
  EXPECT_EQ(viewer_background_color(c.path ? &model : nullptr, preferences, c.lighting), c.expected);
}

using LS = LightingScene3d;
// The rows also pin precedence. Without a document the lighting is ignored, so golden_bay gives
// {24, 26, 29} and not its scene colour {15, 21, 34}. With a scene both white settings are
// ignored. The upper-case SVGZ row keeps the extension match independent of case.
INSTANTIATE_TEST_SUITE_P(
    Cases, ViewerBackground,
    ::testing::Values(BackgroundCase{"none", nullptr, false, {}, {}, LS::golden_bay, {24, 26, 29}},
                      BackgroundCase{"dxf_white", "a.dxf", false, true, false, LS::studio_softbox, {255, 255, 255}},
                      BackgroundCase{"svg_dark", "a.svg", false, true, false, LS::studio_softbox, {24, 26, 29}},
                      BackgroundCase{"svgz_white", "a.SVGZ", false, false, true, LS::studio_softbox, {255, 255, 255}},
                      BackgroundCase{"unset_takes_the_hint", "a.dwg", false, {}, {}, LS::studio_softbox, {0x10, 0x20, 0x30}},
                      BackgroundCase{"scene_softbox", "a.stl", true, true, true, LS::studio_softbox, {24, 26, 29}},
                      BackgroundCase{"scene_light_tent", "a.stl", true, {}, {}, LS::light_tent, {40, 42, 46}},
                      BackgroundCase{"scene_spotlight", "a.stl", true, {}, {}, LS::overhead_spotlight, {6, 7, 9}},
                      BackgroundCase{"scene_warm_cool", "a.stl", true, {}, {}, LS::warm_cool, {18, 20, 27}},
                      BackgroundCase{"scene_rim", "a.stl", true, {}, {}, LS::rim_light, {8, 9, 13}},
                      BackgroundCase{"scene_blue", "a.stl", true, {}, {}, LS::blue_photo_studio, {24, 29, 39}},
                      BackgroundCase{"scene_christmas", "a.stl", true, {}, {}, LS::christmas_photo_studio, {36, 35, 32}},
                      BackgroundCase{"scene_flower", "a.stl", true, {}, {}, LS::flower_road, {29, 35, 42}},
                      BackgroundCase{"scene_golden", "a.stl", true, {}, {}, LS::golden_bay, {15, 21, 34}},
                      BackgroundCase{"scene_cloister", "a.stl", true, {}, {}, LS::historic_cloister_passage, {30, 29, 26}},
                      BackgroundCase{"scene_authored", "a.stl", true, {}, {}, LS::authored_lights, {24, 26, 29}}),
    [](const auto& info) { return std::string(info.param.name); });

// The scale of 3 must have no effect here: red stays 24 / 255, about 0.094.
TEST(ViewerClearColor, is_the_bytes_on_an_sdr_target) {
  const auto c = viewer_clear_color({24, 26, 29}, false, 3.0f);
  EXPECT_FLOAT_EQ(c[0], 24 / 255.0f);
  EXPECT_FLOAT_EQ(c[1], 26 / 255.0f);
  EXPECT_FLOAT_EQ(c[2], 29 / 255.0f);
  EXPECT_FLOAT_EQ(c[3], 1.0f);
}

// The sRGB curve takes 24 / 255 = 0.094 to ((0.094 + 0.055) / 1.055)^2.4, about 0.0091, and the
// scale multiplies that linear value.
TEST(ViewerClearColor, is_linear_and_scaled_on_a_half_float_target) {
  const auto c = viewer_clear_color({24, 26, 29}, true, 1.0f);
  EXPECT_NEAR(c[0], 0.0091f, 0.0001f);
  EXPECT_FLOAT_EQ(c[3], 1.0f);
  const auto bright = viewer_clear_color({24, 26, 29}, true, 2.0f);
  EXPECT_FLOAT_EQ(bright[0], 2 * c[0]);
}

// A scene whose release blocks until the test lets it go, to see on which thread it is freed.
struct BlockingRelease {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  int freed = 0;
  std::thread::id freed_on;
};

loader::SharedModel blocking_scene(std::shared_ptr<BlockingRelease> gate) {
  auto* model = new document::LoadedModel;
  model->scene.emplace();
  // The deleter holds its own reference to the gate, so the mutex outlives any release still
  // running. The count and the thread id change under one lock, so a waiter that sees the count
  // also sees the matching id.
  return loader::SharedModel(model, [gate](const document::LoadedModel* m) {
    std::unique_lock lock(gate->mutex);
    gate->changed.wait(lock, [&] { return gate->released; });
    delete m;
    ++gate->freed;
    gate->freed_on = std::this_thread::get_id();
    gate->changed.notify_all();
  });
}

TEST(SceneCleanup, starts_no_thread_with_nothing_to_drop) {
  ViewerState state;
  EXPECT_FALSE(scene_cleanup_worker(state));
}

TEST(SceneCleanup, drops_cached_scenes_on_its_own_thread_without_waiting) {
  ViewerState state;
  auto gate = std::make_shared<BlockingRelease>();
  for (const char* name : {"a.stl", "b.stl", "c.stl"}) {
    loader::PreparedDocument document;
    document.model = blocking_scene(gate);
    insert_preloaded(state.preload_cache, name, std::move(document));
  }
  // A release on this thread would hang here, because the gate opens only further down.
  EXPECT_TRUE(scene_cleanup_worker(state));  // returns while every release still blocks
  EXPECT_TRUE(state.preload_cache.documents.empty());
  EXPECT_TRUE(state.preload_cache.order.empty());
  std::unique_lock lock(gate->mutex);
  EXPECT_EQ(gate->freed, 0);
  gate->released = true;
  gate->changed.notify_all();
  // Waiting gives up the mutex, which the blocked deleters need to go on.
  ASSERT_TRUE(gate->changed.wait_for(lock, std::chrono::seconds(10), [&] { return gate->freed == 3; }));
  EXPECT_NE(gate->freed_on, std::this_thread::get_id());
}

}  // namespace
}  // namespace korvaine::app

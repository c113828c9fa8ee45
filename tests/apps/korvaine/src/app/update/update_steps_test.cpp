// The steps of the per-frame update that work on the state alone: the 2D refinement request,
// the animation clock, the bloom watch, the stale export and whether the view is settled.
#include <gtest/gtest.h>

#include <thread>

#include "apps/korvaine/src/app/animation_clock/animation_clock.h"
#include "apps/korvaine/src/app/navigation/install.h"
#include "apps/korvaine/src/app/navigation/worker_results.h"
#include "apps/korvaine/src/app/update/refinement_request.h"
#include "apps/korvaine/src/app/update/update.h"
#include "apps/korvaine/src/document/gltf/gltf_animation.h"
#include "tests/apps/korvaine/src/app/loader/drawing_fixtures.h"
#include "tests/apps/korvaine/src/app/loader/fake_gui.h"
#include "tests/apps/korvaine/src/app/navigation/state_fixture.h"

namespace korvaine::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class UpdateSteps : public test_support::StateFixture {
 protected:
  void show(const fs::path& path, document::LoadedModel model, std::optional<gpu_3d_renderer::RendererScene> atlases = {}) {
    loader::PreparedDocument document;
    model.path = path;
    document.model = std::make_shared<const document::LoadedModel>(std::move(model));
    document.atlases = std::move(atlases);
    install_document(*state, path, std::move(document));
  }
  void show_animated(const fs::path& path) {
    document::LoadedModel model;
    model.scene.emplace();
    // A two-second clip of a document without a scene: the evaluator answers with an error.
    auto source = std::make_shared<document::GltfAnimationSource>();
    source->total_duration = 2.0f;
    model.animation = document::AnimationSource{std::shared_ptr<const document::GltfAnimationSource>(source)};
    show(path, std::move(model), gpu_3d_renderer::RendererScene{.has_geometry = true});
  }
  std::shared_ptr<test_support::FakeGui> gui = std::make_shared<test_support::FakeGui>();
  geometry::ViewRect view{0, 40, 1100, 760};
};

TEST_F(UpdateSteps, a_drawing_is_refined_once_per_key_and_not_while_the_view_moves) {
  show(folder.path() / "plan.svg", test_support::glowing_squares(2));
  state->view_change_time = Clock::now();
  EXPECT_FALSE(request_refinement(*state, view, gui));
  state->view_change_time.reset();

  const auto generation = state->document_generation;
  ASSERT_TRUE(request_refinement(*state, view, gui));
  EXPECT_EQ(state->document_generation, generation + 1);
  EXPECT_TRUE(state->pending_refinement);
  // The same view again: the outstanding request has this key.
  EXPECT_FALSE(request_refinement(*state, view, gui));
  EXPECT_EQ(state->document_generation, generation + 1);

  poll_until([&] {
    take_refinement_results(*state);
    return !state->pending_refinement;
  });
  EXPECT_EQ(state->view_prepared, 1u);
  EXPECT_FALSE(state->vector_view.prepared.item_geometry.empty());
  // Prepared and the effects recorded at this scale: nothing more to ask for.
  EXPECT_FALSE(request_refinement(*state, view, gui));
  // Effect textures recorded as sharp only below the view's scale are asked for again.
  state->effect_scale = 0.5f;
  EXPECT_TRUE(request_refinement(*state, view, gui));
}

TEST_F(UpdateSteps, nothing_is_refined_without_a_drawing) {
  EXPECT_FALSE(request_refinement(*state, view, gui));
  show_animated(folder.path() / "walk.glb");
  EXPECT_FALSE(request_refinement(*state, view, gui));
  EXPECT_FALSE(state->pending_refinement);
}

TEST_F(UpdateSteps, the_animation_clock_asks_for_each_new_frame_once) {
  const Clock::time_point t0 = Clock::now();
  toggle_animation_playback(*state, t0);
  EXPECT_FALSE(state->animation_playing) << "nothing animated is shown";

  show_animated(folder.path() / "walk.glb");
  toggle_animation_playback(*state, t0);
  ASSERT_TRUE(state->animation_playing);
  EXPECT_TRUE(advance_animation_clock(*state, t0 + 100ms));
  EXPECT_NEAR(state->animation_time, 0.1f, 1e-4f);
  EXPECT_TRUE(state->pending_animation);
  // Outstanding: the clock only runs on.
  EXPECT_TRUE(advance_animation_clock(*state, t0 + 150ms));
  EXPECT_NEAR(state->animation_time, 0.15f, 1e-4f);
  // The evaluator's error ("glTF contains no scene") stops playback.
  poll_until([&] {
    take_animation_results(*state);
    return !state->pending_animation;
  });
  EXPECT_FALSE(state->animation_playing);
  EXPECT_FALSE(advance_animation_clock(*state, t0 + 200ms));

  toggle_animation_playback(*state, t0);
  close_document(*state);
  EXPECT_FALSE(advance_animation_clock(*state, t0 + 300ms));
  EXPECT_FALSE(state->animation_playing) << "playback stops without an animated document";
}

TEST(BloomWatch, repaints_until_bloom_is_found_unavailable) {
  BloomWatch bloom;
  EXPECT_FALSE(watch_bloom(bloom)) << "not watching at first";
  bloom.watching = 1;
  bloom.status->store(1);
  EXPECT_TRUE(watch_bloom(bloom));
  bloom.status->store(BloomWatch::unavailable);
  EXPECT_FALSE(watch_bloom(bloom));
  EXPECT_EQ(bloom.watching, BloomWatch::not_watching);
  EXPECT_EQ(bloom.status->load(), 0);
}

TEST_F(UpdateSteps, a_pending_export_of_another_file_is_dropped) {
  WindowState window;
  const fs::path plan = folder.text_file("plan.dxf", "");
  window.pending_export = PendingExport{.target = "out.png", .source = plan};
  drop_stale_export(*state, window);
  EXPECT_FALSE(window.pending_export) << "no current path";
  show(plan, document::LoadedModel{});
  window.pending_export = PendingExport{.target = "out.png", .source = plan};
  drop_stale_export(*state, window);
  EXPECT_TRUE(window.pending_export);
  show(folder.text_file("other.dxf", ""), document::LoadedModel{});
  drop_stale_export(*state, window);
  EXPECT_FALSE(window.pending_export);
}

// The first view counts as drawn only on a frame that shows no loading and no preparation of a
// 3D model or of path tracing: what the graphics start-up's report-only measurements wait for.
TEST_F(UpdateSteps, a_view_is_settled_once_nothing_loads_or_is_prepared) {
  struct Case {
    const char* name;
    bool loading;
    bool model_preparing;
    bool path_tracing;
    bool settled;
  };
  const Case cases[] = {
      {"nothing shown or pending", false, false, false, true},
      {"a file loading", true, false, false, false},
      {"model graphics being prepared", false, true, false, false},
      {"path tracing starting", false, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state->loading_path.reset();
    if (c.loading) state->loading_path = folder.path() / "part.stl";
    CentralViewFrame view;
    view.model_preparing = c.model_preparing;
    if (c.path_tracing) view.path_tracing_status = "Compiling path tracing shaders";
    EXPECT_EQ(view_settled(*state, view), c.settled);
  }
}

}  // namespace
}  // namespace korvaine::app

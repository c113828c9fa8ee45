/*
 * Checks how results from the background workers reach the viewer state. Each test installs a
 * document by hand, sends a request for a refinement, an animation frame or a 2D drawing, and
 * polls until the matching take function has applied the result. Requests are tied to generation
 * counters in the state, so a result whose generation has passed must be dropped without changing
 * what is shown. The tests for dropped results wait a fixed time instead, since there is no change
 * to wait for.
 */
#include "apps/korvaine/src/app/navigation/worker_results.h"

#include <gtest/gtest.h>

#include "apps/korvaine/src/app/animation_clock/animation_clock.h"
#include "apps/korvaine/src/app/navigation/navigation.h"
#include "tests/apps/korvaine/src/app/loader/drawing_fixtures.h"
#include "tests/apps/korvaine/src/app/loader/fake_gui.h"
#include "tests/apps/korvaine/src/app/navigation/state_fixture.h"

namespace korvaine::app {
namespace {

namespace fs = std::filesystem;

// Adds to the base fixture the documents, the polling and the refinement target that these tests
// share.
class app_core_worker_results : public test_support::StateFixture {
 protected:
  // Shows a drawing of glowing squares at `path`, as installed by the foreground loader.
  void show_squares(const fs::path& path) {
    // The local name `document` does not hide the namespace on the next line: a name before `::`
    // is looked up among namespaces and types only.
    loader::PreparedDocument document;
    document::LoadedModel model = test_support::glowing_squares(2);
    model.path = path;
    document.model = std::make_shared<const document::LoadedModel>(std::move(model));
    install_document(*state, path, std::move(document));
  }
  // The base poll_until takes only loader, preloader and startup results. The three further kinds
  // are taken inside the predicate, just before `done` is asked, so `done` sees their effect in
  // the same round.
  void poll(const std::function<bool()>& done) {
    poll_until([&] {
      take_refinement_results(*state);
      take_animation_results(*state);
      take_drawing_loader_result(*state);
      return done();
    });
  }
  std::shared_ptr<test_support::FakeGui> gui = std::make_shared<test_support::FakeGui>();
  RefinementTarget target{.screen_centre = {550, 380}, .scale = 8.0f, .effect_scale = 8.0f,
                          .build_geometry = true, .effects = true};
};

TEST_F(app_core_worker_results, a_refinement_prepares_the_displayed_drawing) {
  show_squares(folder.path() / "plan.svg");
  EXPECT_EQ(state->view_prepared, 0u);
  // Saved first because sending the request itself raises the document generation by one.
  const auto generation = state->document_generation;
  ASSERT_TRUE(send_refinement_request(*state, target, gui));
  EXPECT_EQ(state->document_generation, generation + 1);
  EXPECT_EQ(state->refinement_generation, state->document_generation);
  EXPECT_TRUE(state->pending_refinement);
  poll([&] { return !state->pending_refinement; });
  EXPECT_EQ(state->view_prepared, 1u);
  // One entry for each of the two squares, in the geometry and in the effect textures.
  EXPECT_EQ(state->vector_view.prepared.item_geometry.size(), 2u);
  ASSERT_EQ(state->vector_view.effect_textures.size(), 2u);
  EXPECT_TRUE(state->vector_view.effect_textures[0].texture);
  EXPECT_TRUE(state->vector_view.effect_textures[1].texture);
  EXPECT_GT(state->effect_scale, 0.0f);
}

TEST_F(app_core_worker_results, results_of_a_request_no_longer_current_are_dropped) {
  const fs::path path = folder.path() / "plan.svg";
  show_squares(path);
  // The request's work is abandoned or its results are dropped once another document shows.
  ASSERT_TRUE(send_refinement_request(*state, target, gui));
  // Installing another document makes the request above outdated while its work may still be
  // running.
  show_squares(folder.path() / "other.svg");
  state->pending_refinement = true;  // even with a request of the same generation pending
  // A dropped result leaves nothing to poll for, so the worker gets 300 ms to deliver before the
  // results are taken once.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  take_refinement_results(*state);
  EXPECT_EQ(state->view_prepared, 0u);
  EXPECT_TRUE(state->vector_view.prepared.item_geometry.empty());
}

TEST_F(app_core_worker_results, an_animation_error_stops_playback_with_its_text) {
  const fs::path path = folder.path() / "walk.glb";
  loader::PreparedDocument document;
  document::LoadedModel model;
  model.scene.emplace();
  model.animation.emplace();
  // Selects the third alternative and leaves it default-built, with no source in it. The worker
  // therefore answers with the error text expected below.
  model.animation->source.emplace<2>();
  document.model = std::make_shared<const document::LoadedModel>(std::move(model));
  document.atlases = gpu_3d_renderer::RendererScene{.has_geometry = true};
  install_document(*state, path, std::move(document));
  state->animation_playing = true;
  ASSERT_TRUE(send_animation_request(*state, 0.25f, 3));
  EXPECT_TRUE(state->pending_animation);
  poll([&] { return !state->pending_animation; });
  EXPECT_FALSE(state->animation_playing);
  EXPECT_EQ(state->error_text, "Could not render animation: glTF animation source is missing");

  // A result of an older animation generation is dropped.
  ASSERT_TRUE(send_animation_request(*state, 0.5f, 4));
  // Raised after sending, so the result on its way carries the generation before this one.
  ++state->animation_generation;
  // Cleared so that the check below sees only a text set by the outdated result.
  state->error_text.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  take_animation_results(*state);
  EXPECT_FALSE(state->error_text);
}

TEST_F(app_core_worker_results, the_2d_view_of_a_3d_dxf_file_replaces_it_until_return) {
  const auto files = make_files({"part.dxf"});
  // A DXF file whose document came up as a 3D scene.
  loader::PreparedDocument document;
  document::LoadedModel model;
  model.path = files[0];
  model.scene.emplace();
  document.model = std::make_shared<const document::LoadedModel>(std::move(model));
  document.atlases = gpu_3d_renderer::RendererScene{.has_geometry = true};
  install_document(*state, files[0], std::move(document));
  // Keeps the pointer, so that the last check can tell the very same model from an equal one
  // loaded again.
  const auto scene_model = state->model;
  ASSERT_TRUE(start_2d_view(*state, gui));
  ASSERT_TRUE(state->drawing_loader);
  poll([&] { return !state->drawing_loader; });
  ASSERT_TRUE(state->model);
  EXPECT_FALSE(state->model->scene);  // the fake DXF drawing
  // The 3D document is set aside rather than released when the drawing takes its place.
  ASSERT_TRUE(state->stashed_3d);
  // At least one repaint was requested through the GUI, so the window need not wait for input to
  // show the drawing.
  EXPECT_GE(gui->repaints.load(), 1);
  return_to_3d_view(*state);
  EXPECT_EQ(state->model, scene_model);
}

}  // namespace
}  // namespace korvaine::app

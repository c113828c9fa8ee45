/*
 * Checks loading the neighbours of the current file ahead of time. preload_targets picks the
 * files, request_preloads starts those neither cached nor in flight, and each result moves from
 * preloads_in_flight to the preload cache when it is polled. A step onto a file still being
 * preloaded adopts that work instead of loading it again. Opening a path starts a new generation,
 * which cancels the running preloads and drops their results.
 */
#include "apps/korvaine/src/app/navigation/preloading.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "apps/korvaine/src/app/navigation/navigation.h"
#include "tests/apps/korvaine/src/app/loader/fake_gui.h"
#include "tests/apps/korvaine/src/app/navigation/state_fixture.h"

namespace korvaine::app {
namespace {

namespace fs = std::filesystem;

using CountingGui = test_support::FakeGui;

class app_core_preloading : public test_support::StateFixture {
 protected:
  // Counts the repaints that preloads ask for; the tests use the count to tell when a background
  // load has sent its result.
  std::shared_ptr<CountingGui> gui = std::make_shared<CountingGui>();
};

TEST_F(app_core_preloading, targets) {
  struct Case {
    std::vector<std::string> files;
    std::size_t index;
    std::int64_t direction;
    bool drawings_only;
    std::vector<std::string> expected;
  };
  // The neighbour in the step direction comes first, then the one on the other side, both with
  // wrap-around. In a folder of two they are the same file, listed once, and a single file gives
  // none. With drawings_only the 3D neighbours are dropped and not replaced by files further on.
  const Case cases[] = {
      {{"1.stl", "2.stl", "3.stl"}, 0, 1, false, {"2.stl", "3.stl"}},
      {{"1.stl", "2.stl", "3.stl"}, 0, -1, false, {"3.stl", "2.stl"}},
      {{"1.stl", "2.stl", "3.stl"}, 2, 0, false, {"1.stl", "2.stl"}},  // 0 steps forward
      {{"1.stl", "2.stl"}, 0, 1, false, {"2.stl"}},
      {{"1.stl", "2.stl"}, 1, -1, false, {"1.stl"}},
      {{"only.stl"}, 0, 1, false, {}},
      {{"1.stl", "2.stl", "3.stl"}, 0, 1, true, {}},
      {{"1.stl", "2.DXF", "3.svg"}, 0, 1, true, {"2.DXF", "3.svg"}},
      {{"1.dwg", "2.stl", "3.obj"}, 0, 1, true, {}},
  };
  for (const Case& c : cases) {
    state->folder_files.clear();
    // Names alone decide the targets, so none of these files is created.
    for (const std::string& name : c.files) state->folder_files.push_back(folder.path() / name);
    state->folder_index = c.index;
    state->current_path = state->folder_files[c.index];
    state->step_direction = c.direction;
    std::vector<std::string> names;
    for (const fs::path& path : preload_targets(*state, c.drawings_only)) {
      names.push_back(path.filename().string());
    }
    EXPECT_EQ(names, c.expected) << c.index << " " << c.direction;
  }
}

TEST_F(app_core_preloading, next_preloaded_scene_is_the_cached_3d_file_one_step_ahead) {
  state->folder_files = {folder.path() / "1.stl", folder.path() / "2.stl", folder.path() / "3.svg"};
  loader::PreparedDocument scene;
  // The presence of atlases is what makes a cached document count as a scene. The radius is a mark
  // to recognise this one by.
  scene.atlases.emplace();
  scene.atlases->radius = 2;
  state->preload_cache.documents[folder.path() / "2.stl"] = scene;
  state->preload_cache.documents[folder.path() / "3.svg"] = loader::PreparedDocument{};
  struct Case {
    std::size_t index;
    std::int64_t direction;
    bool found;
  };
  const Case cases[] = {
      {0, 1, true},    // 2.stl is cached with a scene
      {2, -1, true},   // backwards from 3.svg
      {0, -1, false},  // 3.svg: a drawing has no scene
      {1, 1, false},   // 3.svg
      {2, 1, false},   // wraps to 1.stl, not cached
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.index) + " " + std::to_string(c.direction));
    state->folder_index = c.index;
    state->step_direction = c.direction;
    const gpu_3d_renderer::RendererScene* next = next_preloaded_scene(*state);
    EXPECT_EQ(next != nullptr, c.found);
    if (next) {
      EXPECT_EQ(next->radius, 2.0f);
    }
  }
  // With one file left, a step ahead would lead back to the file itself.
  state->folder_files.resize(1);
  state->folder_index = 0;
  EXPECT_EQ(next_preloaded_scene(*state), nullptr);
}

TEST_F(app_core_preloading, requested_files_are_cached_once) {
  const auto files = make_files({"1.stl", "2.obj", "3.stl"});
  open_path(*state, files[0]);
  // Both neighbours of 1.stl are requested: 2.obj ahead and 3.stl by wrapping backwards.
  EXPECT_EQ(request_preloads(*state, false, gui, {0, 0, 1100, 760}), 2u);
  EXPECT_EQ(state->preloads_in_flight.size(), 2u);
  EXPECT_TRUE(state->preloads_in_flight.at({state->open_generation, files[1]}));  // OBJ progress
  EXPECT_EQ(request_preloads(*state, false, gui, {0, 0, 1100, 760}), 0u);  // in flight
  // Waits for the file's own load as well, so that the step below leaves an installed document.
  poll_until([&] { return state->preload_cache.documents.size() == 2 && !state->loading_path; });
  EXPECT_TRUE(state->preloads_in_flight.empty());
  // Each preload asks for its repaint after sending its result.
  poll_until([&] { return gui->repaints.load() >= 2; });
  EXPECT_EQ(gui->repaints.load(), 2);
  EXPECT_EQ(request_preloads(*state, false, gui, {}), 0u);  // cached now

  folder_step(*state, 1, Clock::now());  // shown from the cache, no load
  EXPECT_FALSE(state->loading_path);
  EXPECT_TRUE(state->model);
  // One load in all: the preload made it, and the step reused the result.
  EXPECT_EQ(fakes->count("2.obj"), 1);
}

TEST_F(app_core_preloading, an_adopted_preload_installs) {
  const auto files = make_files({"a.stl", "slow.stl"});
  open_path(*state, files[0]);
  poll_until([&] { return !state->loading_path; });
  ASSERT_EQ(request_preloads(*state, false, gui, {}), 1u);
  folder_step(*state, 1, Clock::now());  // the preload is still waiting in the importer: adopt it
  EXPECT_EQ(state->loading_path, files[1]);
  // The adopted load shares its progress with the preload, whose entry stays in flight until the
  // result is in.
  EXPECT_EQ(state->load_progress, state->preloads_in_flight.at({state->open_generation, files[1]}));
  fakes->release_slow_loads();
  poll_until([&] { return !state->loading_path; });
  EXPECT_EQ(state->current_path, files[1]);
  EXPECT_TRUE(state->model);
  EXPECT_EQ(fakes->count("slow.stl"), 1);  // adopted, not loaded again
}

TEST_F(app_core_preloading, results_of_an_older_open_are_dropped) {
  const auto files = make_files({"a.stl", "slow.obj"});  // a format whose load has progress, as CAD
  open_path(*state, files[0]);
  ASSERT_EQ(request_preloads(*state, false, gui, {}), 1u);
  ASSERT_EQ(state->preloads_in_flight.size(), 1u);
  // Copied out first, because the next open empties the map.
  const document::SharedProgress preload = state->preloads_in_flight.begin()->second;
  ASSERT_TRUE(preload);
  // Opening the same path again still counts as a new open, so the running preload is out of date
  // even though its file is a neighbour as before.
  open_path(*state, files[0]);  // a new open generation while the preload runs
  EXPECT_TRUE(state->preloads_in_flight.empty());
  EXPECT_TRUE(preload->cancelled());  // a CAD read would stop now
  fakes->release_slow_loads();
  // The repaint is asked for after the result is sent, so a count of 1 means the stale result is
  // there to be polled. Without this wait the check below could pass merely because it ran too
  // early.
  poll_until([&] { return gui->repaints.load() == 1 && !state->loading_path; });
  poll_preloader_results(*state);
  EXPECT_FALSE(state->preload_cache.contains(files[1]));
}

TEST_F(app_core_preloading, preloader_survives_a_throwing_importer) {
  std::vector<std::string> panics;
  // The hook runs on the preloader's thread and writes to a local vector. The test reads that
  // vector only after both results are in and the old hook is back.
  base::PanicHook previous = base::replace_panic_hook(
      [&](const base::PanicReport& report) { panics.push_back(report.message); });
  const auto files = make_files({"a.dxf", "bad.stl", "good.stl"});
  open_path(*state, files[0]);
  ASSERT_EQ(request_preloads(*state, false, gui, {}), 2u);
  // A failed preload is cached too, as a document holding only its error text, so both files count
  // towards the two.
  poll_until([&] { return state->preload_cache.documents.size() == 2; });
  base::set_panic_hook(previous);
  EXPECT_EQ(panics, std::vector<std::string>{"korvaine-preloader worker panicked"});
  EXPECT_EQ(state->preload_cache.documents.at(files[1]).error_text,
            "bad.stl: the file loader stopped unexpectedly");
  // good.stl still loads, so the panic ended one job and not the preloading.
  EXPECT_TRUE(state->preload_cache.documents.at(files[2]).model);
}

}  // namespace
}  // namespace korvaine::app

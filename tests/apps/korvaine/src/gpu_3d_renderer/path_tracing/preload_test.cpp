/*
 * Checks the background preload that hands a model file to the path-tracing library ahead of its
 * display, and the text shown while a file is being prepared. Each test has three small scenes
 * that differ in position, and usually a state put straight into Ready. It then starts a preload,
 * or runs the thread's body directly, and reads the outcome from the preload state. That preload
 * state is shared between tests, so a running worker has to be waited for and joined before its
 * results are read. A key computed from the scene data links the driver, the library and the
 * finished preload.
 */
#include "apps/korvaine/src/gpu_3d_renderer/path_tracing/preload.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "tests/apps/korvaine/src/gpu_3d_renderer/path_tracing/client/test_renderers.h"

namespace korvaine::gpu_3d_renderer::path_tracing {
namespace {

using namespace std::chrono_literals;
namespace client = korvaine::path_tracing::testing;

const std::string kPreparing = "Preparing model for rendering\xE2\x80\xA6";

// One file of the folder: a textured quad at `x`, built the renderer's way.
PreloadDocument document_at(double x) {
  document::Scene3d scene;
  document::SceneTexture texture;
  texture.name = "tile.png";
  texture.width = texture.height = 16;
  texture.pixels = std::make_shared<const std::vector<std::uint8_t>>(16 * 16 * 4, 90);
  scene.textures = {texture};
  document::Mesh3d mesh;
  // Four corners with the texture's corners to match; the two triangles share the edge between
  // corners 1 and 2.
  mesh.positions = {x, 0, 0, x + 1, 0, 0, x, 1, 0, x + 1, 1, 0};
  mesh.texcoords = {0, 0, 1, 0, 0, 1, 1, 1};
  mesh.indices = {0, 1, 2, 2, 1, 3};
  mesh.material.diffuse_texture = "tile.png";
  scene.meshes = {mesh};
  scene.bounds = {{x, 0, 0}, {x + 1, 1, 0}};
  auto built = build_material_atlases(scene);
  // ASSERT_TRUE needs a function returning void, so a failure is recorded here and an empty
  // document is returned.
  EXPECT_TRUE(built) << (built ? "" : built.error());
  if (!built) return {};
  return {built->gpu_data, built->transforms};
}

// Builds the Ready status by hand, without the loader, so a test can choose the library and set
// the driver's fields before any preload runs.
std::shared_ptr<PathTracingState> ready_state(const std::filesystem::path& library) {
  auto state = std::make_shared<PathTracingState>();
  auto ready = std::make_unique<Ready>();
  ready->renderer = client::make_renderer(library);
  EXPECT_NE(ready->renderer, nullptr);
  state->lock().status() = std::move(ready);
  return state;
}

// The lock is released on return while the reference lives on, so the tests use it at points where
// no worker is running. std::get throws if the state is not Ready.
Ready& ready_of(PathTracingState& state) {
  return *std::get<std::unique_ptr<Ready>>(state.lock().status());
}

// Waits for the running preload (if any) and joins its thread.
void wait_for_preload() {
  auto preload = path_tracing_preload_state(true);
  // The limit turns a hanging worker into a test failure instead of an endless wait.
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (preload->running.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  // A fatal assertion leaves this helper alone, not the calling test. It also skips the join
  // below, which would block on a worker that is still busy.
  ASSERT_FALSE(preload->running.load()) << "the preload did not finish";
  std::lock_guard lock(preload->worker_mutex);
  // Joining a thread that was not started or is already joined would throw, hence the check.
  if (preload->worker.joinable()) preload->worker.join();
}

class PathTracingPreload : public ::testing::Test {
 protected:
  // A three-file folder.
  PreloadDocument files_[3] = {document_at(0), document_at(3), document_at(6)};
  std::uint64_t key(int i) const { return path_tracing_scene_key(*files_[i].scene); }
  PreloadRequest request(int current, int next, std::atomic<int>* repaints = nullptr) const {
    PreloadRequest r{files_[current], files_[next], {}, {}};
    // The counter is atomic because the callback may run on the worker thread. Without a counter
    // the callback stays empty, so those tests also cover a request with nothing to call.
    if (repaints) r.request_repaint = [repaints] { ++*repaints; };
    return r;
  }
};

TEST_F(PathTracingPreload, next_file_is_preloaded_with_the_budget_once_the_current_is_active) {
  auto state = ready_state(client::kRealLibrary);
  // Marks file 0 as the active scene, which is the condition for going on to file 1.
  ready_of(*state).driver.scene_key = key(0);
  std::atomic<int> repaints = 0;
  start_path_tracing_preload(state, request(0, 1, &repaints));
  wait_for_preload();
  auto preload = path_tracing_preload_state();
  EXPECT_EQ(preload->finished_key.load(), key(1));
  EXPECT_TRUE(preload->finished_with_budget.load());
  EXPECT_EQ(repaints.load(), 1);
  // Status 1 means the library holds the scene; a scene it was not given reports 0.
  EXPECT_EQ(ready_of(*state).renderer->cached_scene_status(key(1)), 1);
  // The library holds it now: the next frames start nothing.
  start_path_tracing_preload(state, request(0, 1, &repaints));
  EXPECT_FALSE(preload->running.load());
  // The preparation overlay of that file is quiet; the third file's is not.
  EXPECT_EQ(poll_path_tracing_preparation(state.get(), files_[1].scene.get()), std::nullopt);
  EXPECT_EQ(poll_path_tracing_preparation(state.get(), files_[2].scene.get()), kPreparing);
}

TEST_F(PathTracingPreload, skipped_preload_counts_as_finished_and_is_repeated_without_the_budget) {
  // This library skips the preload. The key must be recorded all the same, or each following frame
  // would start the same job again.
  auto state = ready_state(client::kFakeLibraries / "preload_skips");
  ready_of(*state).driver.scene_key = key(0);
  start_path_tracing_preload(state, request(0, 1));
  wait_for_preload();
  auto preload = path_tracing_preload_state();
  EXPECT_EQ(preload->finished_key.load(), key(1));
  EXPECT_TRUE(preload->finished_with_budget.load());
  // Asked again as the next file: it counts as finished.
  start_path_tracing_preload(state, request(0, 1));
  EXPECT_FALSE(preload->running.load());
  // File 1 became the current one: preloaded again, without the budget.
  start_path_tracing_preload(state, request(1, 2));
  wait_for_preload();
  // The driver's key is still that of file 0, so file 1 is not active yet and is loaded again
  // itself, ahead of file 2. Having finished with the budget is not enough for the current file.
  EXPECT_EQ(preload->finished_key.load(), key(1));
  EXPECT_FALSE(preload->finished_with_budget.load());
  start_path_tracing_preload(state, request(1, 2));
  // File 1 has now finished without the budget, so the same request has nothing left to start.
  EXPECT_FALSE(preload->running.load());
}

TEST_F(PathTracingPreload, release_during_a_running_preload_records_nothing) {
  auto state = ready_state(client::kRealLibrary);
  auto preload = path_tracing_preload_state(true);
  wait_for_preload();
  // Arbitrary values different from the reset ones, so that the reset by the release is visible
  // below.
  ready_of(*state).driver.scene_key = 77;
  ready_of(*state).driver.accumulated_frames = 12;
  // The job as the GUI thread started it; a release comes in before it finishes.
  PreloadJob job{files_[0], {}, {}, state, preload, preload->generation.load(), key(0), false};
  // Set by hand because no thread is started: the thread's body is called directly below, which
  // fixes the order of release and finish. The body has to clear the flag even when it records
  // nothing.
  preload->running.store(true);
  release_path_tracing_scene(state.get());
  path_tracing_preload_thread(job);
  // Zero stands for no finished key. The release moved the generation on, so the job's stored
  // number is out of date and its result is dropped.
  EXPECT_EQ(preload->finished_key.load(), 0u);
  EXPECT_FALSE(preload->running.load());
  EXPECT_EQ(ready_of(*state).renderer->cached_scene_status(key(0)), 0);  // the library was not asked
  // The release reset the driver's memory of the scene.
  EXPECT_FALSE(ready_of(*state).driver.scene_key.has_value());
  EXPECT_EQ(ready_of(*state).driver.accumulated_frames, 0u);
  // A job of the current generation does record its key.
  job.generation = preload->generation.load();
  preload->running.store(true);
  path_tracing_preload_thread(job);
  EXPECT_EQ(preload->finished_key.load(), key(0));
  EXPECT_EQ(ready_of(*state).renderer->cached_scene_status(key(0)), 1);
}

TEST_F(PathTracingPreload, preparation_text_for_each_state) {
  auto preload = path_tracing_preload_state(true);
  wait_for_preload();
  const Clock::time_point start{};
  const SceneGpuData* doc = files_[0].scene.get();

  EXPECT_EQ(poll_path_tracing_preparation(nullptr, doc), std::nullopt) << "missing";

  PathTracingState loading(start);
  store_path_tracing_progress(loading, 7);
  // The time is passed in, so the elapsed seconds are exactly 5 and do not depend on the test's
  // speed.
  EXPECT_EQ(poll_path_tracing_preparation(&loading, doc, start + 5s),
            "Running the path-tracing test render (5 s elapsed)\xE2\x80\xA6");

  PathTracingState failed;
  failed.lock().status() = Failed{"gone"};
  EXPECT_EQ(poll_path_tracing_preparation(&failed, doc), std::nullopt) << "failed";

  PathTracingState poisoned;
  try {
    auto lock = poisoned.lock();
    throw std::runtime_error("inside");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(poll_path_tracing_preparation(&poisoned, doc), kPreparing) << "poisoned";

  auto ready = ready_state(client::kRealLibrary);
  {
    // The first promise makes sure the other thread has the lock before the poll; the second keeps
    // it locked until the poll has returned. A poll that waited for the lock would hang here.
    std::promise<void> held, done;
    std::thread holder([&] {
      auto lock = ready->lock();
      held.set_value();
      done.get_future().wait();
    });
    held.get_future().wait();
    EXPECT_EQ(poll_path_tracing_preparation(ready.get(), doc), kPreparing) << "busy";
    // The holder has to be let go before the join, or both threads would wait for each other.
    done.set_value();
    holder.join();
  }

  // Ready: awaited while another key's preload is the last finished or one is running.
  preload->finished_key.store(key(2));
  EXPECT_EQ(poll_path_tracing_preparation(ready.get(), doc), kPreparing) << "another key finished";
  preload->finished_key.store(key(0));
  EXPECT_EQ(poll_path_tracing_preparation(ready.get(), doc), std::nullopt) << "this key finished";
  // The finished key still matches this document, so this shows that a running preload takes
  // precedence.
  preload->running.store(true);
  EXPECT_EQ(poll_path_tracing_preparation(ready.get(), doc), kPreparing) << "running";
  // The flag has to go back to false: the preload state is shared, and a later wait_for_preload
  // would run into its time limit.
  preload->running.store(false);
  // With no finished key left, the next answer can come from the driver's atlas identity alone.
  preload->finished_key.store(0);
  ready_of(*ready).driver.atlas_identity = files_[0].scene->atlases->identity;
  EXPECT_EQ(poll_path_tracing_preparation(ready.get(), doc), std::nullopt) << "active by its atlases";
  EXPECT_EQ(poll_path_tracing_preparation(ready.get(), nullptr), std::nullopt) << "no document";
}

}  // namespace
}  // namespace korvaine::gpu_3d_renderer::path_tracing

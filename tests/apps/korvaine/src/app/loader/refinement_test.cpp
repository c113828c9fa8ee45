/*
 * Drives the refinement worker through its request and result channels and checks what comes back,
 * in what order, and when nothing does. The fixture starts a fresh worker for each test, with a
 * shared generation counter at 1, and the requests carry a generation that the worker weighs
 * against that counter. Tests read results until one is final or the channel stays quiet. The fake
 * GUI's callbacks run during the worker's own work, so a test uses them to hold the worker, to
 * move the generation on in mid-pass, or to throw.
 */
#include "apps/korvaine/src/app/loader/refinement.h"

#include <gtest/gtest.h>

#include <thread>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "tests/apps/korvaine/src/app/loader/drawing_fixtures.h"
#include "tests/apps/korvaine/src/app/loader/fake_gui.h"

namespace korvaine::app::loader {
namespace {

using namespace std::chrono_literals;

class app_core_refinement : public ::testing::Test {
 protected:
  // The hook goes in before the worker starts, so a panic from its first moments is recorded too.
  // If the start fails, the assertion leaves channels_ empty and the test body is skipped, but
  // TearDown still runs and puts the old hook back.
  void SetUp() override {
    previous_hook_ = base::replace_panic_hook([this](const base::PanicReport& report) {
      // A panic is reported on the worker's thread while the test may be reading the list.
      std::lock_guard lock(mutex_);
      panics_.push_back(report.message);
    });
    auto started = start_refinement(generation_);
    ASSERT_TRUE(started) << started.error();
    channels_.emplace(std::move(*started));
  }
  void TearDown() override {
    // This must come before the hook is restored: the hook captures this fixture, and a panic
    // during the worker's last work should still reach it.
    channels_.reset();  // closes the requests and joins the worker
    base::set_panic_hook(previous_hook_);
  }

  // Builds a request that differs between tests just in its generation, its model and the two
  // passes asked for. A generation below the counter makes it stale. The model is moved into a
  // shared const pointer, so it can outlive this call while the worker reads it.
  RefinementRequest request(std::uint64_t generation, document::LoadedModel model, bool geometry, bool effects) {
    return {.drawing = std::make_shared<const document::LoadedModel>(std::move(model)),
            .path = "plan.svg",
            .gui = gui_,
            .generation = generation,
            .screen_centre = {500, 350},
            .drawing_centre = {50, 5},
            .scale = 4.0f,
            .effect_scale = 4.0f,
            .build_geometry = geometry,
            .effects = effects};
  }
  // Every result until one is final or nothing arrives for `quiet`.
  std::vector<RefinementResult> results_until_final(std::chrono::milliseconds quiet = 20s) {
    std::vector<RefinementResult> out;
    for (;;) {
      // The wait starts anew for each result, so `quiet` limits the gap between results and not
      // the whole run. A timeout and a closed channel end the loop alike, with whatever has
      // arrived by then.
      base::Received<RefinementResult> received = channels_->results.recv_timeout(quiet);
      if (received.status != base::RecvStatus::value) return out;
      out.push_back(std::move(*received.value));
      if (out.back().final) return out;
    }
  }
  std::vector<std::string> panics() {
    // The list is copied under the lock, so callers can compare it without holding the mutex.
    std::lock_guard lock(mutex_);
    return panics_;
  }

  SharedGeneration generation_ = std::make_shared<std::atomic<std::uint64_t>>(1);
  std::shared_ptr<test_support::FakeGui> gui_ = std::make_shared<test_support::FakeGui>();
  // Declared before mutex_ and panics_, so plain member destruction would reach those two first.
  // TearDown resets it explicitly to end the worker while they still exist.
  std::optional<RefinementChannels> channels_;
  base::PanicHook previous_hook_;
  std::mutex mutex_;  // guards panics_
  std::vector<std::string> panics_;
};

TEST_F(app_core_refinement, geometry_then_one_texture_per_effect_run_then_the_final_result) {
  ASSERT_TRUE(channels_->requests.send(request(1, test_support::glowing_squares(3), true, true)));
  const std::vector<RefinementResult> results = results_until_final();
  // Three squares give five results: geometry at 0, the textures of items 0 to 2 at 1 to 3, and
  // the final one at 4.
  ASSERT_EQ(results.size(), 5u);
  EXPECT_TRUE(results[0].geometry);
  EXPECT_FALSE(results[0].final);
  for (std::size_t i = 1; i < 4; ++i) {
    ASSERT_TRUE(results[i].item_texture);
    EXPECT_EQ(results[i].item_texture->first, i - 1);
    EXPECT_TRUE(results[i].item_texture->second.texture);
  }
  ASSERT_TRUE(results[4].final);
  ASSERT_TRUE(results[4].effect_scale);
  EXPECT_GT(*results[4].effect_scale, 0.0f);
  EXPECT_LE(*results[4].effect_scale, 4.0f);
  // The worker asks for the repaint after each send: the last may follow the final result.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (gui_->repaints.load() < 5 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  // One repaint for each of the five results, the final one included.
  EXPECT_EQ(gui_->repaints.load(), 5);
  for (const auto& result : results) EXPECT_EQ(result.generation, 1u);
}

TEST_F(app_core_refinement, only_the_newest_waiting_request_runs) {
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false, release = false;
  // Blocks the worker inside its first repaint, which follows the send of the first result. `held`
  // stays true afterwards, so later repaints return at once.
  gui_->on_repaint = [&] {
    std::unique_lock lock(mutex);
    if (held) return;
    held = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
  };
  ASSERT_TRUE(channels_->requests.send(request(1, test_support::glowing_squares(1), true, false)));
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return held; });
  }
  // The counter moves while the worker is held, so requests 2 and 3 are already stale and wait in
  // the queue together with 4. Once released, the worker passes over them, which leaves
  // generations 1 and 4. With effects off, each request that runs gives one result.
  generation_->store(4);
  for (std::uint64_t g : {2, 3, 4}) ASSERT_TRUE(channels_->requests.send(request(g, test_support::glowing_squares(1), true, false)));
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  std::vector<std::uint64_t> generations;
  for (int i = 0; i < 2; ++i) {
    base::Received<RefinementResult> received = channels_->results.recv_timeout(5s);
    ASSERT_EQ(received.status, base::RecvStatus::value);
    generations.push_back(received.value->generation);
  }
  EXPECT_EQ(generations, (std::vector<std::uint64_t>{1, 4}));
  EXPECT_NE(channels_->results.recv_timeout(200ms).status, base::RecvStatus::value);
}

TEST_F(app_core_refinement, a_stale_request_sends_nothing) {
  // Generation 0 is behind the counter's 1, so not even a final result is sent and the read ends
  // by its timeout.
  ASSERT_TRUE(channels_->requests.send(request(0, test_support::glowing_squares(2), true, true)));
  EXPECT_TRUE(results_until_final(1s).empty());
}

TEST_F(app_core_refinement, stepping_away_during_the_effects_pass_stops_its_results) {
  // The counter changes during the first upload. That run's texture still arrives, but the other
  // two runs and the final result do not, so the read below relies on its short timeout to end.
  gui_->on_upload = [&] { generation_->store(2); };  // the user leaves while the first run renders
  ASSERT_TRUE(channels_->requests.send(request(1, test_support::glowing_squares(3), false, true)));
  const std::vector<RefinementResult> results = results_until_final(1s);
  ASSERT_EQ(results.size(), 2u);  // the geometry result without geometry, then one texture
  EXPECT_FALSE(results[0].geometry);
  EXPECT_TRUE(results[1].item_texture);
  EXPECT_FALSE(results[1].final);
}

TEST_F(app_core_refinement, geometry_above_64_mib_is_dropped_as_too_large) {
  ASSERT_TRUE(channels_->requests.send(request(1, test_support::long_hairline(1'500'000), true, false)));
  const std::vector<RefinementResult> results = results_until_final();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].final);
  EXPECT_TRUE(results[0].too_large);
  EXPECT_FALSE(results[0].geometry);
}

TEST_F(app_core_refinement, a_throwing_request_ends_with_a_final_result_and_the_next_one_runs) {
  gui_->on_upload = [] { throw std::bad_alloc(); };
  ASSERT_TRUE(channels_->requests.send(request(1, test_support::glowing_squares(1), false, true)));
  std::vector<RefinementResult> results = results_until_final();
  ASSERT_FALSE(results.empty());
  EXPECT_TRUE(results.back().final);
  EXPECT_FALSE(results.back().geometry);
  // Reading the panics straight after the final result also requires that the hook has run before
  // that result is sent.
  EXPECT_EQ(panics(), std::vector<std::string>{"korvaine-refinement worker panicked"});
  gui_->on_upload = nullptr;
  ASSERT_TRUE(channels_->requests.send(request(1, test_support::glowing_squares(1), true, true)));
  results = results_until_final();
  // The same worker serves the second request: geometry, one texture for the single square, then
  // the final result.
  ASSERT_EQ(results.size(), 3u);
  EXPECT_TRUE(results[0].geometry);
}

}  // namespace
}  // namespace korvaine::app::loader

/*
 * Checks opening a file, stepping through its folder and handling load results that arrive late.
 * open_path lists the folder, sets current_path and loading_path at once and sends a job to the
 * loader; the model appears later, when its result is taken. Generation counters tell a current
 * result from a stale one. Leaving a shown document moves it to the preload cache, from which a
 * later step can show it without loading. Files whose names start with "slow" hold the importer
 * until release_slow_loads, which lets a test act while a load is in flight.
 */
#include "apps/korvaine/src/app/navigation/navigation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/apps/korvaine/src/app/navigation/state_fixture.h"

namespace korvaine::app {
namespace {

namespace fs = std::filesystem;

// Adds nothing to the shared fixture; it gives the tests below their own suite name.
class app_core_navigation : public test_support::StateFixture {
};

TEST_F(app_core_navigation, fresh_state_is_empty) {
  EXPECT_TRUE(state->folder_files.empty());
  EXPECT_EQ(state->step_direction, 1);
  EXPECT_EQ(state->open_generation, 0u);
  EXPECT_EQ(state->load_generation, 0u);
  EXPECT_EQ(state->document_generation, 0u);
  EXPECT_EQ(state->animation_generation, 0u);
  EXPECT_EQ(state->shared_document_generation->load(), 0u);
  EXPECT_FALSE(state->current_path);
  EXPECT_FALSE(state->model);
  // The starting orbit is -60 degrees of yaw (-pi/3) and 15 degrees of pitch (pi/12).
  EXPECT_FLOAT_EQ(state->view.orbit_yaw_rad, -1.0471976f);
  EXPECT_FLOAT_EQ(state->view.orbit_pitch_rad, 0.2617994f);
}

TEST_F(app_core_navigation, unsupported_file_keeps_the_folder_and_loads_nothing) {
  const auto files = make_files({"a.stl", "b.stl", "notes.txt"});
  open_path(*state, files[0]);
  wait_until_installed();
  // Taken after the install, so no load is running; the counter must still go up when the
  // unsupported file closes the document.
  const auto generation = state->load_generation;
  open_path(*state, files[2]);
  EXPECT_EQ(state->error_text, unsupported_file_message(files[2]));
  // The listing of the two supported files survives, although the file just opened is not among
  // them.
  EXPECT_EQ(state->folder_files.size(), 2u);
  EXPECT_FALSE(state->loading_path);
  EXPECT_FALSE(state->current_path);
  EXPECT_FALSE(state->model);
  EXPECT_GT(state->load_generation, generation);  // closing abandons whatever was in flight
}

TEST_F(app_core_navigation, opening_lists_the_folder_and_installs_the_file) {
  const auto files = make_files({"c.dxf", "B.stl", "a.obj", "notes.txt"});
  open_path(*state, files[1]);
  // make_files returns paths in the order given, while the listing is sorted without regard to
  // case: a.obj, B.stl, c.dxf. B.stl is therefore at index 1.
  EXPECT_EQ(state->folder_files, (std::vector<fs::path>{files[2], files[1], files[0]}));
  EXPECT_EQ(state->folder_index, 1u);
  EXPECT_EQ(state->current_path, files[1]);
  // Both paths are set before any result has arrived; only the model has to wait.
  EXPECT_EQ(state->loading_path, files[1]);
  EXPECT_EQ(state->open_generation, 1u);
  EXPECT_EQ(state->shared_document_generation->load(), state->document_generation);
  wait_until_installed();
  ASSERT_TRUE(state->model);
  EXPECT_TRUE(state->model->scene);
  EXPECT_FLOAT_EQ(state->view.zoom_factor, 1.5f);  // a 3D scene
  folder_step(*state, 1, Clock::now());
  wait_until_installed();
  ASSERT_TRUE(state->model);
  EXPECT_FALSE(state->model->scene);
  EXPECT_FLOAT_EQ(state->view.zoom_factor, 1.0f);  // a drawing
}

TEST_F(app_core_navigation, entry_missing_from_the_listing) {
  const auto files = make_files({"a.stl", "b.stl", "c.stl"});
  // Other components, same file: the folder's entry.
  open_path(*state, folder.path() / "." / "b.stl");
  EXPECT_EQ(state->folder_files.size(), 3u);
  EXPECT_EQ(state->folder_index, 1u);
  // The path is taken from the listing, not from the spelling with "." that was passed in.
  EXPECT_EQ(state->current_path, state->folder_files[1]);
  EXPECT_TRUE(same_file_path(*state->current_path, files[1]));
  // No entry is the file: it is loaded itself (its load reports the failure), not another file.
  const fs::path gone = folder.path() / "gone.stl";
  open_path(*state, gone);
  // The three real files are dropped from the list, so a step cannot start from a position the
  // missing file does not have.
  EXPECT_EQ(state->folder_files, std::vector<fs::path>{gone});
  EXPECT_EQ(state->folder_index, 0u);
  EXPECT_EQ(state->current_path, gone);
  EXPECT_EQ(state->loading_path, gone);
}

TEST_F(app_core_navigation, steps_wrap_at_both_ends) {
  const auto files = make_files({"a.stl", "b.stl", "c.stl"});
  struct Case {
    std::size_t from;
    std::int64_t delta;
    std::size_t to;
    WrapKind wrap;
    std::int64_t direction;
  };
  // Only the sign of delta counts. From 1, a delta of -5 lands on 0 with direction -1, not on (1 -
  // 5) mod 3 = 2. A delta of 0 moves one forward, but the recorded direction stays 0.
  const Case cases[] = {
      {2, 1, 0, WrapKind::to_first, 1}, {0, -1, 2, WrapKind::to_last, -1},
      {0, 1, 1, WrapKind::none, 1},     {1, -5, 0, WrapKind::none, -1},
      {1, 0, 2, WrapKind::none, 0},     {2, 0, 0, WrapKind::to_first, 0},
  };
  open_path(*state, files[0]);
  // The wrap is stamped with the frame's time, not the clock on the wall.
  const Clock::time_point frame_time = Clock::time_point() + std::chrono::seconds(42);
  for (const Case& c : cases) {
    state->folder_index = c.from;
    folder_step(*state, c.delta, frame_time);
    EXPECT_EQ(state->folder_index, c.to) << c.from << " " << c.delta;
    EXPECT_EQ(state->wrap_kind, c.wrap);
    // A step without a wrap clears the notice of an earlier one: the third row follows a wrap and
    // must leave no time behind.
    EXPECT_EQ(state->wrap_notice_time,
              c.wrap == WrapKind::none ? std::nullopt : std::optional<Clock::time_point>(frame_time));
    EXPECT_EQ(state->step_direction, c.direction);
    // The current path moves with each step, although the loads of the previous steps may not have
    // finished.
    EXPECT_EQ(state->current_path, files[c.to]);
  }
}

// The text file does not count, so there is no other file to go to. Wrapping onto the same file
// would reload it, which the unchanged generation rules out.
TEST_F(app_core_navigation, one_file_folder_does_not_step) {
  const auto files = make_files({"only.stl", "notes.txt"});
  open_path(*state, files[0]);
  wait_until_installed();
  const auto generation = state->document_generation;
  folder_step(*state, 1, Clock::now());
  folder_step(*state, -1, Clock::now());
  EXPECT_EQ(state->folder_index, 0u);
  EXPECT_EQ(state->wrap_kind, WrapKind::none);
  EXPECT_EQ(state->document_generation, generation);
  EXPECT_TRUE(state->model);
}

TEST_F(app_core_navigation, cache_keeps_the_five_most_recently_left) {
  const auto files = make_files({"1.stl", "2.stl", "3.stl", "4.stl", "5.stl", "6.stl", "7.stl"});
  open_path(*state, files[0]);
  wait_until_installed();
  // Six steps leave files 1 to 6 in turn and end on 7. The cache holds five, so 1.stl is evicted
  // and 2 to 6 remain, oldest first.
  for (int i = 1; i < 7; ++i) {
    folder_step(*state, 1, Clock::now());
    wait_until_installed();
  }
  EXPECT_EQ(state->preload_cache.order,
            (std::deque<fs::path>{files[1], files[2], files[3], files[4], files[5]}));
  EXPECT_EQ(state->preload_cache.documents.size(), 5u);

  // stepping back shows the cached document at once, with no load
  const auto load_generation = state->load_generation;
  // The pointer is copied before the step, because showing the document takes its entry out of the
  // cache.
  const loader::SharedModel cached = state->preload_cache.documents.at(files[5]).model;
  folder_step(*state, -1, Clock::now());
  EXPECT_FALSE(state->loading_path);
  EXPECT_EQ(state->model, cached);
  EXPECT_EQ(state->load_generation, load_generation);
  EXPECT_EQ(fakes->count("6.stl"), 1);
  EXPECT_FALSE(state->preload_cache.contains(files[5]));
  EXPECT_TRUE(state->preload_cache.contains(files[6]));  // the one just left, at the back
  EXPECT_EQ(state->preload_cache.order.back(), files[6]);
}

TEST_F(app_core_navigation, closing_the_viewer_cancels_the_load_in_flight) {
  const auto files = make_files({"slow.obj"});
  open_path(*state, files[0]);  // "slow" waits in the importer
  // A copy of the shared handle, so the cancel flag can still be read after the state has let go
  // of the load.
  const document::SharedProgress slow_progress = state->load_progress;
  ASSERT_TRUE(slow_progress);
  EXPECT_FALSE(slow_progress->cancelled());
  cancel_all_loads(*state);
  EXPECT_TRUE(slow_progress->cancelled());  // a CAD read would stop now
  // Lets the waiting importer return, so the loader thread is not left blocked when the test ends.
  fakes->release_slow_loads();
}

TEST_F(app_core_navigation, stale_and_abandoned_loads_are_dropped) {
  const auto files = make_files({"a.stl", "slow.obj", "z.stl"});
  open_path(*state, files[1]);  // "slow" waits in the importer
  const document::SharedProgress slow_progress = state->load_progress;
  ASSERT_TRUE(slow_progress);
  // slow.obj is at index 1, so this moves to z.stl. Its job queues behind the slow one, which must
  // be released before z.stl can load.
  folder_step(*state, 1, Clock::now());  // abandoned while loading
  EXPECT_EQ(state->loading_path, files[2]);
  EXPECT_TRUE(slow_progress->cancelled());  // a CAD read would stop now
  fakes->release_slow_loads();
  wait_until_installed();
  EXPECT_EQ(state->current_path, files[2]);
  EXPECT_FALSE(state->preload_cache.contains(files[1]));  // an abandoned load is not cached
  // the slow result has arrived by now (jobs run in order) and was dropped, not installed
  EXPECT_EQ(take_loader_results(*state), 0u);
  EXPECT_EQ(state->current_path, files[2]);
  EXPECT_EQ(fakes->count("slow.obj"), 1);
}

TEST_F(app_core_navigation, an_older_open_generation_is_dropped) {
  const auto files = make_files({"slow.stl", "b.stl"});
  open_path(*state, files[0]);
  const auto first_generation = state->load_generation;
  open_path(*state, files[1]);
  EXPECT_GT(state->load_generation, first_generation);
  // Both results can arrive now, the first file's before the second's. It carries the older load
  // generation, so it must not replace b.stl.
  fakes->release_slow_loads();
  wait_until_installed();
  EXPECT_EQ(state->current_path, files[1]);
  EXPECT_EQ(state->open_generation, 2u);
}

TEST_F(app_core_navigation, a_preload_under_way_is_adopted) {
  const auto files = make_files({"a.stl", "b.stl"});
  open_path(*state, files[0]);
  wait_until_installed();
  auto progress = document::LoadProgress::create();
  // Pretends a preload is running: the entry has a progress but no job behind it. The key holds
  // the open generation too, so a preload from an earlier open would not match.
  state->preloads_in_flight[{state->open_generation, files[1]}] = progress;
  folder_step(*state, 1, Clock::now());
  EXPECT_EQ(state->loading_path, files[1]);
  EXPECT_EQ(state->load_progress, progress);
  // Gives the loader time to deliver a result if a job had been sent by mistake.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(take_loader_results(*state), 0u);
  EXPECT_EQ(fakes->count("b.stl"), 0);  // no load job was sent
  // Leaving it again leaves the preload running: its result still goes to the cache.
  folder_step(*state, 1, Clock::now());
  EXPECT_FALSE(progress->cancelled());
}

TEST_F(app_core_navigation, a_failing_file_shows_its_error_and_the_next_one_loads) {
  const auto files = make_files({"bad.stl", "good.stl"});
  // Replaces the hook before the load starts, so the expected panic prints no report. It is put
  // back once both results are in.
  base::PanicHook previous = base::replace_panic_hook([](const base::PanicReport&) {});
  open_path(*state, files[0]);
  wait_until_installed();
  EXPECT_EQ(state->error_text, "bad.stl: the file loader stopped unexpectedly");
  EXPECT_FALSE(state->model);
  folder_step(*state, 1, Clock::now());
  wait_until_installed();
  base::set_panic_hook(previous);
  // The error belongs to bad.stl only and must be gone when the next file is shown.
  EXPECT_FALSE(state->error_text);
  EXPECT_TRUE(state->model);
}

TEST_F(app_core_navigation, a_loader_that_has_ended_is_reported) {
  const auto files = make_files({"a.stl"});
  // With no loader to take the job, open_path reports the failure itself, before any result is
  // polled for. The path stays current, but nothing counts as loading.
  state->loader.reset();
  open_path(*state, files[0]);
  EXPECT_EQ(state->error_text, "a.stl: the background file loader stopped unexpectedly");
  EXPECT_FALSE(state->loading_path);
  EXPECT_FALSE(state->load_progress);
  EXPECT_EQ(state->current_path, files[0]);
}

TEST(app_core_preload_cache, evicts_the_oldest_and_reinserts_at_the_back) {
  PreloadCache cache;
  for (const char* name : {"a", "b", "c", "d", "e"}) insert_preloaded(cache, name, {});
  // Inserting a name again replaces its document and moves it to the back. The count stays at
  // five, so nothing is evicted.
  insert_preloaded(cache, "b", loader::PreparedDocument::failure("again"));
  EXPECT_EQ(cache.order, (std::deque<fs::path>{"a", "c", "d", "e", "b"}));
  EXPECT_EQ(cache.documents.at("b").error_text, "again");
  // The sixth name pushes out "a", now at the front.
  insert_preloaded(cache, "f", {});
  EXPECT_EQ(cache.order, (std::deque<fs::path>{"c", "d", "e", "b", "f"}));
  EXPECT_FALSE(cache.contains("a"));
  // take removes the name from both the order and the map; the two must stay in step or a later
  // eviction would pick a missing entry.
  EXPECT_TRUE(cache.take("d"));
  EXPECT_EQ(cache.order, (std::deque<fs::path>{"c", "e", "b", "f"}));
  EXPECT_EQ(cache.documents.size(), 4u);
}

}  // namespace
}  // namespace korvaine::app

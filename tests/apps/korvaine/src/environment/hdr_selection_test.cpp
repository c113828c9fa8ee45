/*
 * Tests the HDR selection that callers and a background loader thread share: requests, clearing,
 * status texts, taking a result, and what remains after a failure. A scripted importer blocks the
 * loader inside an import until the test releases that path, so each interleaving is forced and
 * not left to timing. The usual order is to request, wait until the import has started, change the
 * selection, release, wait for the loader to publish, and then look at the state. The last test
 * runs the real import instead.
 */
#include "apps/korvaine/src/environment/hdr_selection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "libs/base/worker.h"
#include "tests/formats/images/image_fixtures.h"

namespace korvaine::environment {
namespace {

namespace fs = std::filesystem;

// An importer the test steers: each call records its path and waits until the test releases
// that path; "bad" paths fail, "panic" paths throw.
struct Importer {
  // Guards both collections below, which the test and the loader thread use.
  std::mutex mutex;
  // Serves both directions, the loader waiting for a release and the test waiting for a start, so
  // every change notifies all waiters.
  std::condition_variable changed;
  std::vector<std::string> started;
  // A release stays in force: a path released before its import begins passes straight through,
  // and so does every later import of it until hold() is called.
  std::set<std::string> released;

  base::Result<PreparedEnvironment> operator()(const fs::path& path) {
    std::unique_lock lock(mutex);
    started.push_back(path.string());
    changed.notify_all();
    // Waiting gives up the mutex, so the test can still call in. There is no timeout, so a path
    // that is never released keeps the loader thread here.
    changed.wait(lock, [&] { return released.count(path.string()) > 0; });
    if (path.string() == "panic") throw std::runtime_error("boom");
    if (path.string() == "bad")
      return base::make_error("could not open HDR: No such file or directory");
    PreparedEnvironment e;
    e.light_estimate.key = {1, {0, 0, 1}};
    // "a.exr" gives 5 and "bb.exr" gives 6.
    e.scale = float(path.string().size());  // tells results apart
    return e;
  }
  void release(const std::string& path) {
    std::lock_guard lock(mutex);
    released.insert(path);
    changed.notify_all();
  }
  // Takes back an earlier release. It has to come before the next request for that path, because
  // an import past its wait is not affected.
  void hold(const std::string& path) {
    std::lock_guard lock(mutex);
    released.erase(path);
  }
  // The count covers all imports since the start, so a second import is awaited with 2.
  void wait_started(std::size_t count) {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(
        changed.wait_for(lock, std::chrono::seconds(30), [&] { return started.size() >= count; }));
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex);
    return started;
  }
};

// A loader over an Importer that counts the loader thread's publishing sections, so the test
// knows when a finished import has been handled.
struct Harness {
  // The callbacks hold their own shared references to these three objects, so they stay valid for
  // as long as the loader keeps the callbacks.
  std::shared_ptr<Importer> importer = std::make_shared<Importer>();
  std::shared_ptr<std::atomic<int>> publishes = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> break_lock = std::make_shared<std::atomic<bool>>(false);
  // Declared last, so it is destroyed before the members above.
  HdrSelection selection;

  Harness() {
    const std::thread::id test_thread = std::this_thread::get_id();
    selection = spawn_hdr_loader(
        {.import = [importer = importer](const fs::path& p) { return (*importer)(p); },
         .while_locked =
             [publishes = publishes, break_lock = break_lock, test_thread] {
               // The exchange makes this fail just once, in whichever thread comes through first
               // after the flag is set.
               if (break_lock->exchange(false)) throw std::runtime_error("failure under the lock");
               // Calls made by the test pass through here as well and must not count as finished
               // imports.
               if (std::this_thread::get_id() != test_thread) ++*publishes;
             }});
  }
  void wait_publishes(int count) {
    // Gives up after at least 30 seconds. The count is cumulative, and a request skipped in the
    // queue must not add to it.
    for (int i = 0; i < 30000 && *publishes < count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GE(*publishes, count);
  }
};

TEST(HdrSelection, a_newer_request_drops_a_running_import_and_skips_a_queued_one) {
  {
    Harness h;
    request_custom_hdr(h.selection, "a.exr");
    h.importer->wait_started(1);
    request_custom_hdr(h.selection, "bb.exr");
    h.importer->release("a.exr");
    h.wait_publishes(1);
    EXPECT_TRUE(hdr_loading(h.selection));  // A's result was dropped; B is still wanted
    EXPECT_FALSE(take_loaded_environment(h.selection));
    h.importer->release("bb.exr");
    h.wait_publishes(2);
    auto loaded = take_loaded_environment(h.selection);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->environment.scale, 6.0f);
    // Generations count requests, so the second one carries 2.
    EXPECT_EQ(loaded->generation, 2u);
    EXPECT_EQ(h.importer->calls(), (std::vector<std::string>{"a.exr", "bb.exr"}));
  }
  {
    Harness h;
    request_custom_hdr(h.selection, "x.exr");
    h.importer->wait_started(1);
    request_custom_hdr(h.selection, "a.exr");
    request_custom_hdr(h.selection, "bb.exr");
    // "a.exr" is never released: if the loader wrongly started it, it would block there and the
    // second publish would not come.
    h.importer->release("x.exr");
    h.importer->release("bb.exr");
    h.wait_publishes(2);
    EXPECT_EQ(h.importer->calls(), (std::vector<std::string>{"x.exr", "bb.exr"}));
    EXPECT_EQ(custom_hdr_path(h.selection), fs::path("bb.exr"));
    // The skipped request used up a number too, so the third one has 3.
    EXPECT_EQ(hdr_selection_generation(h.selection), std::optional<std::uint64_t>(3));
    EXPECT_TRUE(take_loaded_environment(h.selection));
  }
}

TEST(HdrSelection, a_clear_while_loading_drops_the_result) {
  Harness h;
  request_custom_hdr(h.selection, "a.exr");
  h.importer->wait_started(1);
  clear_custom_hdr(h.selection);
  // Loading ends with the clear itself, although the import is still blocked. Its result must then
  // change nothing when it arrives.
  EXPECT_FALSE(hdr_loading(h.selection));
  h.importer->release("a.exr");
  h.wait_publishes(1);
  EXPECT_FALSE(hdr_loading(h.selection));
  EXPECT_FALSE(take_loaded_environment(h.selection));
  EXPECT_FALSE(custom_hdr_path(h.selection));
  EXPECT_FALSE(hdr_selection_generation(h.selection));
  EXPECT_FALSE(hdr_status_text(h.selection));
  EXPECT_EQ(custom_hdr_light_estimate(h.selection).key.present, 0u);
}

TEST(HdrSelection, status_reads_loading_and_then_the_failure) {
  Harness h;
  EXPECT_FALSE(hdr_status_text(h.selection));
  request_custom_hdr(h.selection, "bad");
  // The importer is still held, so the loading text can't be overtaken by the failure.
  EXPECT_EQ(hdr_status_text(h.selection), std::optional<std::string>("Loading HDRI…"));
  h.importer->release("bad");
  h.wait_publishes(1);
  EXPECT_FALSE(hdr_loading(h.selection));
  EXPECT_EQ(hdr_status_text(h.selection),
            std::optional<std::string>("could not open HDR: No such file or directory"));
  EXPECT_EQ(custom_hdr_path(h.selection), fs::path("bad"));  // the choice stays
  // A new request clears the error.
  request_custom_hdr(h.selection, "a.exr");
  EXPECT_EQ(hdr_status_text(h.selection), std::optional<std::string>("Loading HDRI…"));
  h.importer->release("a.exr");
  h.wait_publishes(2);
  EXPECT_FALSE(hdr_status_text(h.selection));
}

TEST(HdrSelection, the_estimate_outlives_the_take_and_the_renderer_side_keeps_its_rules) {
  Harness h;
  request_custom_hdr(h.selection, "a.exr");
  h.importer->release("a.exr");
  h.wait_publishes(1);
  auto loaded = take_loaded_environment(h.selection);
  ASSERT_TRUE(loaded);
  // A result can be taken once, while the light estimate stays with the selection.
  EXPECT_FALSE(take_loaded_environment(h.selection));
  EXPECT_EQ(custom_hdr_light_estimate(h.selection).key.present, 1u);
  // The notice of the current generation is kept, an older one is not.
  publish_hdr_selection_notice(h.selection, loaded->generation - 1, "old");
  EXPECT_FALSE(hdr_selection_notice(h.selection));
  publish_hdr_selection_notice(h.selection, loaded->generation, "reduced");
  EXPECT_EQ(hdr_selection_notice(h.selection), std::optional<std::string>("reduced"));
  // Nothing loading, loaded or failed: the current path is requested again (and held in the
  // importer until released).
  h.importer->hold("a.exr");
  resend_idle_custom_hdr(h.selection);
  EXPECT_TRUE(hdr_loading(h.selection));
  h.importer->wait_started(2);
  resend_idle_custom_hdr(h.selection);  // loading: nothing more is sent
  h.importer->release("a.exr");
  h.wait_publishes(2);
  // Resending keeps the generation, as the choice itself hasn't changed.
  EXPECT_EQ(take_loaded_environment(h.selection)->generation, loaded->generation);
  EXPECT_EQ(h.importer->calls().size(), 2u);
  request_custom_hdr(h.selection, "bb.exr");
  // "bb.exr" is still held, so the empty estimate and notice come from the request and not from a
  // result.
  EXPECT_EQ(custom_hdr_light_estimate(h.selection).key.present, 0u);
  EXPECT_FALSE(hdr_selection_notice(h.selection));
  // Lets the loader out of the importer's wait, since a thread blocked there could not be joined
  // when the harness goes away.
  h.importer->release("bb.exr");
}

TEST(HdrSelection, a_gone_loader_fails_requests_at_once) {
  std::vector<base::PanicReport> panics;
  std::mutex panics_mutex;
  // The hook refers to the two locals above, so the earlier hook is put back before they go out of
  // scope.
  base::PanicHook previous = base::replace_panic_hook([&](const base::PanicReport& r) {
    std::lock_guard lock(panics_mutex);
    panics.push_back(r);
  });
  {
    Harness h;
    request_custom_hdr(h.selection, "panic");
    h.importer->release("panic");
    // Polls the loading state, because an import that throws may never reach the counted section.
    for (int i = 0; i < 30000 && hdr_loading(h.selection); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(hdr_status_text(h.selection),
              std::optional<std::string>("korvaine-hdr-loader worker panicked"));
    request_custom_hdr(h.selection, "a.exr");
    EXPECT_FALSE(hdr_loading(h.selection));
    EXPECT_EQ(hdr_status_text(h.selection),
              std::optional<std::string>("HDR loader is unavailable"));
    EXPECT_EQ(custom_hdr_path(h.selection), fs::path("a.exr"));
  }
  base::set_panic_hook(previous);
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(panics[0].message, "korvaine-hdr-loader worker panicked");
}

TEST(HdrSelection, a_broken_lock_reports_its_text_and_the_caller_lives) {
  Harness h;
  request_custom_hdr(h.selection, "a.exr");
  // With the loader parked in the importer, the test's own next call is the one that meets the
  // failure.
  h.importer->wait_started(1);
  *h.break_lock = true;
  EXPECT_FALSE(custom_hdr_path(h.selection));  // the failing call returns
  EXPECT_EQ(hdr_status_text(h.selection), std::optional<std::string>("HDR selection lock"));
  EXPECT_FALSE(hdr_selection_generation(h.selection));
  EXPECT_FALSE(hdr_loading(h.selection));
  // Neither a new request nor a clear repairs the broken state; its text stays.
  request_custom_hdr(h.selection, "bb.exr");
  clear_custom_hdr(h.selection);
  EXPECT_EQ(hdr_status_text(h.selection), std::optional<std::string>("HDR selection lock"));
  // The loader finds the state broken after its import and ends; the handle joins it.
  h.importer->release("a.exr");
  h.importer->release("bb.exr");
  EXPECT_FALSE(take_loaded_environment(h.selection));
}

TEST(HdrSelection, the_real_import_runs_on_the_loader) {
  test_images::TempFolder folder;
  std::vector<float> red(64 * 32, 0.1f);
  // One bright pixel in row 5, column 40 of a dim image. All three channels use the same data, so
  // the lamp is white.
  red[5 * 64 + 40] = 5000;
  test_images::write_bytes(folder.path() / "lamp.exr",
                           test_images::exr_bytes(64, 32, {{"B", red}, {"G", red}, {"R", red}}));
  HdrSelection selection = spawn_hdr_loader();
  request_custom_hdr(selection, folder.path() / "missing.exr");
  // The first request is either skipped or fails as outdated, so its missing file must leave no
  // error behind.
  request_custom_hdr(selection, folder.path() / "lamp.exr");
  for (int i = 0; i < 30000 && hdr_loading(selection); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The dereference runs only if the expectation fails, when there is a text to show.
  EXPECT_FALSE(hdr_status_text(selection)) << *hdr_status_text(selection);
  auto loaded = take_loaded_environment(selection);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->environment.source_mips.front().width, 64u);
  const LightEstimate estimate = custom_hdr_light_estimate(selection);
  EXPECT_EQ(estimate.key.present, 1u);
  // The middle of row 5 is at 5.5 / 32 of the way from top to bottom, which gives a height of
  // cos(0.54), about 0.86.
  EXPECT_GT(estimate.key.direction[2], 0.5f);  // row 5 of 32 looks up
  // Handles are copies of one selection; a default handle answers as the built-in environment.
  HdrSelection copy = selection;
  clear_custom_hdr(copy);
  EXPECT_FALSE(custom_hdr_path(selection));
  EXPECT_FALSE(hdr_status_text(HdrSelection()));
  EXPECT_FALSE(hdr_selection_generation(HdrSelection()));
}

}  // namespace
}  // namespace korvaine::environment

/*
 * Exercises the load that begins before the viewer state exists: start_initial_loaders produces a
 * StartupLoad, and adopt_startup_load moves it into the state. From then on the fixture's polling
 * takes the file's result and the folder scan separately, in whichever order they arrive. The
 * tests cover a refused file, a scan that completes the file list, a load abandoned for another
 * file and an importer that throws. A last test checks the slot that holds the GUI context.
 */
#include "apps/korvaine/src/app/loader/startup_load.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "tests/apps/korvaine/src/app/loader/fake_gui.h"
#include "tests/apps/korvaine/src/app/navigation/state_fixture.h"

namespace korvaine::app {
namespace {

namespace fs = std::filesystem;

class app_core_startup : public test_support::StateFixture {
 protected:
  // Starts the load over the fixture's fake importer table, so it counts in `fakes` like a load
  // begun by the state itself.
  loader::StartupLoad start(const fs::path& path) {
    auto load = loader::start_initial_loaders(path, rows);
    EXPECT_TRUE(load) << load.error();
    return std::move(*load);
  }
};

TEST_F(app_core_startup, unsupported_file_gives_the_text_and_no_load) {
  const auto files = make_files({"notes.txt", "a.stl"});
  adopt_startup_load(*state, start(files[0]));
  EXPECT_EQ(state->error_text, unsupported_file_message(files[0]));
  EXPECT_FALSE(state->loading_path);
  EXPECT_FALSE(state->current_path);
  // Neither a load nor a folder scan is left behind for an unsupported file, even though a.stl
  // beside it could be listed.
  EXPECT_FALSE(state->startup_load);
  EXPECT_FALSE(state->startup_folder_scan);
  EXPECT_TRUE(state->folder_files.empty());
}

TEST_F(app_core_startup, file_loads_alone_until_the_scan_delivers) {
  const auto files = make_files({"c.stl", "b.obj", "a.stl"});
  loader::StartupLoad load = start(files[1]);
  // Keeps a second reference to the progress, because `load` is moved into the state two lines
  // down.
  const document::SharedProgress progress = load.progress;
  ASSERT_TRUE(progress);  // OBJ shows stage progress from the first frame
  adopt_startup_load(*state, std::move(load));
  // Until the scan delivers, the list holds just the opened file at index 0.
  EXPECT_EQ(state->folder_files, std::vector<fs::path>{files[1]});
  EXPECT_EQ(state->folder_index, 0u);
  EXPECT_EQ(state->loading_path, files[1]);
  EXPECT_EQ(state->load_progress, progress);
  poll_until([&] { return !state->loading_path && !state->startup_folder_scan; });
  // The files were created as c, b, a but are listed sorted, so b.obj moves from index 0 to index
  // 1.
  EXPECT_EQ(state->folder_files, (std::vector<fs::path>{files[2], files[1], files[0]}));
  EXPECT_EQ(state->folder_index, 1u);
  EXPECT_TRUE(state->model);
  EXPECT_GT(progress->value(), 3500u);  // into the atlas stage
  EXPECT_LE(progress->value(), 3999u);
  // The importer ran once: adopting the load and merging the scan start no second import.
  EXPECT_EQ(fakes->count("b.obj"), 1);
}

TEST_F(app_core_startup, a_scan_that_misses_the_file_still_lists_it) {
  const auto files = make_files({"a.stl", "c.stl"});
  // b.stl is never written to disk, so the scan finds a.stl and c.stl alone. The opened path is
  // then put in at its sorted place, index 1.
  const fs::path missing = folder.path() / "b.stl";
  adopt_startup_load(*state, start(missing));
  poll_until([&] { return !state->loading_path && !state->startup_folder_scan; });
  EXPECT_EQ(state->folder_files, (std::vector<fs::path>{files[0], missing, files[1]}));
  EXPECT_EQ(state->folder_index, 1u);
  EXPECT_EQ(state->current_path, missing);
}

TEST_F(app_core_startup, opening_another_file_abandons_the_startup_load) {
  const auto files = make_files({"slow.stl", "z.stl"});
  adopt_startup_load(*state, start(files[0]));
  // The abandoned thread is detached: the test waits for its end, so that it never runs on
  // while the process exits.
  const std::shared_ptr<std::atomic<bool>> abandoned_finished = state->startup_load->finished;
  // Opening z.stl drops the startup load and its scan at once, which is why the finished flag was
  // copied beforehand.
  open_path(*state, files[1]);
  EXPECT_FALSE(state->startup_load);
  EXPECT_FALSE(state->startup_folder_scan);
  wait_until_installed();
  // slow.stl is let go only after z.stl is installed, which shows that the new load does not wait
  // for the abandoned one.
  fakes->release_slow_loads();
  poll_until([&] { return abandoned_finished->load(std::memory_order_acquire); });
  EXPECT_EQ(fakes->count("slow.stl"), 1);
  // The late end of slow.stl does not replace the file that was opened after it.
  EXPECT_EQ(state->current_path, files[1]);
}

TEST_F(app_core_startup, a_throwing_importer_gives_the_stopped_text) {
  std::vector<std::string> panics;
  // The hook writes into a local vector, so the previous hook must be back before this test
  // returns, and not before the load has ended.
  base::PanicHook previous = base::replace_panic_hook(
      [&](const base::PanicReport& report) { panics.push_back(report.message); });
  const auto files = make_files({"bad.stl"});
  adopt_startup_load(*state, start(files[0]));
  wait_until_installed();
  base::set_panic_hook(previous);
  EXPECT_EQ(state->error_text, "bad.stl: the file loader stopped unexpectedly");
  EXPECT_EQ(panics, std::vector<std::string>{"korvaine-initial-image worker panicked"});
}

using CountingGui = test_support::FakeGui;

TEST(app_core_gui_slot, is_set_once) {
  loader::GuiContextSlot slot;
  EXPECT_EQ(slot.get(), nullptr);
  auto first = std::make_shared<CountingGui>();
  slot.set(first);
  // The second set is ignored: the slot still returns the first context.
  slot.set(std::make_shared<CountingGui>());
  EXPECT_EQ(slot.get(), first);
}

}  // namespace
}  // namespace korvaine::app

/*
 * Builds the viewer application from hand-made inputs and checks the state it sets up for a
 * supported file, an unsupported file and a path whose loading has not begun. Loaders work in the
 * background and leave their results to be collected, so with no window the test itself calls the
 * functions that take them. The format table, the fake GUI and the temporary folder belong to the
 * fixture and are shared by the inputs it makes.
 */
#include "apps/korvaine/src/app/state/viewer_app.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <thread>

#include "apps/korvaine/src/app/navigation/navigation.h"
#include "apps/korvaine/src/app/navigation/folder_files.h"
#include "tests/apps/korvaine/src/app/loader/fake_gui.h"
#include "tests/apps/korvaine/src/app/loader/fake_importers.h"
#include "tests/support/temp_folder.h"

namespace korvaine::app {
namespace {

namespace fs = std::filesystem;

// The window's inputs without a window: fake importers, a fake GUI context and no request
// producers.
class app_core_viewer_app : public ::testing::Test {
 protected:
  // Installing a file saves the recent files: into the test's folder, never the user's.
  void SetUp() override { ::setenv("XDG_CONFIG_HOME", (folder.path() / "config").c_str(), 1); }
  void TearDown() override { ::unsetenv("XDG_CONFIG_HOME"); }

  // With a path, the loaders start here, before the application exists, as they do in a real
  // launch. Without one, startup_load stays empty.
  AppStateInputs inputs(std::optional<fs::path> path) {
    AppStateInputs made;
    made.startup_path = path;
    made.rows = rows;
    made.gui = gui;
    // A white canvas makes the drawing adapt its colours, which the first test looks for.
    made.preferences.white_background_cad = true;
    // The sending ends of both channels are destroyed on return, so the application never receives
    // a request or a graphics message.
    auto [request_sender, request_receiver] = base::make_channel<instance::HandoffRequest>();
    made.requests = std::move(request_receiver);
    auto [ready_sender, ready_receiver] = base::make_channel<Preferences>();
    made.graphics_ready = std::move(ready_receiver);
    if (path) {
      auto load = loader::start_initial_loaders(*path, rows);
      EXPECT_TRUE(load) << load.error();
      if (load) made.startup_load.emplace(std::move(*load));
    }
    return made;
  }
  // The cast is unchecked; it relies on new_viewer_app creating a ViewerApp.
  ViewerState& state_of(shell::App& app) { return static_cast<ViewerApp&>(app).state(); }

  // Must be declared before rows, whose initialiser uses it.
  std::shared_ptr<test_support::FakeImports> fakes = std::make_shared<test_support::FakeImports>();
  loader::SharedFormatTable rows = test_support::fake_rows(fakes);
  std::shared_ptr<test_support::FakeGui> gui = std::make_shared<test_support::FakeGui>();
  test_support::TempFolder folder;
};

TEST_F(app_core_viewer_app, the_start_up_file_loads_into_the_state) {
  const fs::path path = folder.text_file("plan.dxf", "");
  // A second supported file lets the folder scan change both the list and the index.
  folder.text_file("other.dxf", "");
  auto app = new_viewer_app(inputs(path));
  ASSERT_TRUE(app) << app.error();
  ViewerState& state = state_of(**app);
  // Until the scan is collected, the list holds just the start-up file.
  EXPECT_EQ(state.folder_files, std::vector<fs::path>{path});
  EXPECT_EQ(state.loading_path, path);
  EXPECT_TRUE(state.preferences.white_background_cad.value_or(false));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The document and the folder scan finish independently, so both are polled until neither is
  // pending. The deadline turns a stuck loader into a failed check.
  while ((state.loading_path || state.startup_folder_scan) && std::chrono::steady_clock::now() < deadline) {
    take_startup_folder_scan(state);
    take_startup_load(state);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(state.model);
  EXPECT_EQ(state.current_path, path);
  EXPECT_EQ(state.folder_files.size(), 2u);
  EXPECT_EQ(state.folder_index, 1u);  // other.dxf, plan.dxf
  ASSERT_TRUE(state.shown_drawing);   // adapted to the white canvas
  EXPECT_EQ(state.shown_drawing->adapted_background, document::white_background);
  // Showing the file saved the recent files, which landed in the test's own folder.
  EXPECT_TRUE(fs::exists(folder.path() / "config/Korvaine/preferences.json"));
  EXPECT_FALSE(state.status_error);
}

TEST_F(app_core_viewer_app, an_unsupported_start_up_file_loads_nothing) {
  // The inputs still carry a started load for this file; the application must drop it and show the
  // message instead.
  const fs::path path = folder.text_file("notes.txt", "");
  auto app = new_viewer_app(inputs(path));
  ASSERT_TRUE(app) << app.error();
  ViewerState& state = state_of(**app);
  EXPECT_EQ(state.error_text, unsupported_file_message(path));
  EXPECT_FALSE(state.loading_path);
  EXPECT_FALSE(state.startup_load);
  EXPECT_TRUE(state.folder_files.empty());
}

TEST_F(app_core_viewer_app, a_pending_path_without_a_start_up_load_is_opened) {
  const fs::path path = folder.text_file("part.stl", "");
  AppStateInputs given = inputs(std::nullopt);
  // Sets the path alone, so the application has to begin loading by itself.
  given.startup_path = path;
  auto app = new_viewer_app(std::move(given));
  ASSERT_TRUE(app) << app.error();
  ViewerState& state = state_of(**app);
  EXPECT_EQ(state.loading_path, path);
  // The first open counts as generation 1. Both checks hold right after construction, before a
  // result is collected.
  EXPECT_EQ(state.open_generation, 1u);
}

}  // namespace
}  // namespace korvaine::app

// A ViewerState over the fake importers with real worker threads, in a private folder, for the
// navigation, preloading and start-up tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "apps/korvaine/src/app/navigation/navigation.h"
#include "apps/korvaine/src/app/navigation/preloading.h"
#include "tests/apps/korvaine/src/app/loader/fake_importers.h"
#include "tests/support/temp_folder.h"

namespace korvaine::test_support {

class StateFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes = std::make_shared<FakeImports>();
    rows = fake_rows(fakes);
    auto made = app::new_viewer_state(
        {.rows = rows, .preferences = preferences, .save_preferences = [this](const app::Preferences& saved) {
           saved_preferences.push_back(saved);
           return save_result;
         }});
    ASSERT_TRUE(made) << made.error();
    state = std::move(*made);
  }
  // Stuck imports are let go before the state joins its workers.
  void TearDown() override { fakes->release_slow_loads(); }

  // Creates the files in the test's folder and returns their paths.
  std::vector<std::filesystem::path> make_files(const std::vector<std::string>& names) {
    std::vector<std::filesystem::path> paths;
    for (const std::string& name : names) paths.push_back(folder.text_file(name, ""));
    return paths;
  }

  // Takes the workers' results each millisecond until `done` holds (30 s at most).
  void poll_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      app::take_loader_results(*state);
      app::poll_preloader_results(*state);
      app::take_startup_load(*state);
      app::take_startup_folder_scan(*state);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(done());
  }
  void wait_until_installed() {
    poll_until([&] { return !state->loading_path; });
  }

  app::Preferences preferences;  // what SetUp builds the state with
  std::vector<app::Preferences> saved_preferences;
  base::Result<void> save_result = base::Result<void>();
  std::shared_ptr<FakeImports> fakes;
  app::loader::SharedFormatTable rows;
  TempFolder folder;
  std::unique_ptr<app::ViewerState> state;
};

}  // namespace korvaine::test_support

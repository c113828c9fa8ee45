// A file whose importer throws never stops a worker for good: its document says so, crash.log
// gets one entry for it, and the next job installs.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>

#include "apps/korvaine/src/app/crash/crash_report.h"
#include "apps/korvaine/src/app/navigation/navigation.h"
#include "apps/korvaine/src/app/navigation/preloading.h"
#include "tests/apps/korvaine/src/app/loader/fake_gui.h"
#include "tests/apps/korvaine/src/app/navigation/state_fixture.h"

namespace korvaine::app {
namespace {

namespace fs = std::filesystem;

// Runs each test with its state folder inside the temporary folder and with panics sent to the
// crash reporter, so that crash.log can be read back.
class app_core_recovery : public test_support::StateFixture {
 protected:
  // The environment variable and the hook are set before the base SetUp builds the state, so a
  // panic in one of its workers already finds both in place.
  void SetUp() override {
    ::setenv("XDG_STATE_HOME", (folder.path() / "state").c_str(), 1);
    previous_ = base::replace_panic_hook([](const base::PanicReport& report) { crash_panic_hook(report, {}); });
    StateFixture::SetUp();
  }
  void TearDown() override {
    StateFixture::TearDown();
    base::set_panic_hook(previous_);
    ::unsetenv("XDG_STATE_HOME");
  }
  // How often `text` occurs in crash.log.
  int crash_log_count(const std::string& text) {
    // If no crash.log was written, the stream yields nothing and the count is 0.
    std::ifstream in(folder.path() / "state/Korvaine/logs/crash.log");
    std::stringstream content;
    content << in.rdbuf();
    const std::string log = content.str();
    int count = 0;
    // The search resumes one character after each hit, so overlapping hits count too: "aa" occurs
    // twice in "aaa".
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
  }
  base::PanicHook previous_;
};

TEST_F(app_core_recovery, a_throwing_load_is_reported_once_and_the_next_file_installs) {
  // The names sort as bad, good, so one step forward from the failing file reaches the good one.
  const auto files = make_files({"bad.stl", "good.stl"});
  open_path(*state, files[0]);
  wait_until_installed();
  EXPECT_FALSE(state->model);
  EXPECT_EQ(state->error_text, "bad.stl: the file loader stopped unexpectedly");
  folder_step(*state, 1, Clock::now());
  wait_until_installed();
  EXPECT_TRUE(state->model);
  EXPECT_EQ(state->current_path, files[1]);
  EXPECT_EQ(crash_log_count("korvaine-loader worker panicked"), 1);
}

TEST_F(app_core_recovery, a_throwing_preload_is_cached_as_its_error_and_the_preloader_goes_on) {
  const auto files = make_files({"a.stl", "bad.stl", "c.stl"});
  open_path(*state, files[0]);
  wait_until_installed();
  auto gui = std::make_shared<test_support::FakeGui>();
  // The two files beside the open one are requested, bad.stl among them.
  ASSERT_EQ(request_preloads(*state, false, gui, {0, 0, 1100, 760}), 2u);
  poll_until([&] { return state->preloads_in_flight.empty(); });
  EXPECT_EQ(crash_log_count("korvaine-preloader worker panicked"), 1);
  folder_step(*state, 1, Clock::now());  // bad.stl, from the cache
  // There is no polling between the step and this check: an empty loading_path straight after
  // folder_step shows that the cached result was used and no new load began.
  EXPECT_FALSE(state->loading_path);
  EXPECT_EQ(state->error_text, "bad.stl: the file loader stopped unexpectedly");
  folder_step(*state, 1, Clock::now());  // c.stl, prepared after the throwing job
  EXPECT_FALSE(state->loading_path);
  EXPECT_TRUE(state->model);
}

}  // namespace
}  // namespace korvaine::app

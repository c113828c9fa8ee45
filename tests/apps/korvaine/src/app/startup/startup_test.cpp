/*
 * Runs the start-up sequence inside the test process and checks which way each launch ends: with
 * an exit status, or with a state from which the window can be built. prepare_startup reads its
 * folders from the environment, so the fixture points those variables at a temporary folder before
 * a run and records dialogs and error lines instead of showing them. A second launch is imitated
 * by another call with a different process number and the port of the first, while the outcome of
 * the first is kept alive to hold the lock. The remaining tests check argument parsing, the
 * safe-mode overrides and the decision to run or hand over, without the fixture.
 */
#include "apps/korvaine/src/app/startup/startup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "apps/korvaine/src/app/crash/error_dialog.h"
#include "libs/base/version.h"
#include "libs/base/worker.h"
#include "tests/apps/korvaine/src/app/loader/fake_importers.h"

namespace korvaine::app {
namespace {
using namespace instance;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Args = std::vector<std::string_view>;

// Private user folders, recorded dialogs and standard-error lines.
class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array.
    char pattern[] = "/tmp/kvs-XXXXXX";
    root_ = ::mkdtemp(pattern);
    // Each variable's own name serves as its folder name, which lets the tests find the folders
    // again under root_.
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
      ::setenv(name, (root_ / name).c_str(), 1);
    }
    // The hook lives outside the fixture and captures this, so TearDown has to remove it before
    // the fixture is gone.
    replace_error_dialog_hook([this](const std::string& text) { dialogs_.push_back(text); });
    // Port 0 lets the system pick a free port, so tests do not collide with each other or with a
    // running program. A test that needs the real number asks bound_port.
    options_.handoff.port = 0;
    // Few attempts keep the test of a failed hand-off short.
    options_.handoff.connect_attempts = 2;
    // The line is copied into a string, since the view need not outlive the call.
    options_.print_error = [this](std::string_view line) { printed_.emplace_back(line); };
  }
  void TearDown() override {
    replace_error_dialog_hook({});
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
      ::unsetenv(name);
    }
    fs::remove_all(root_);
  }
  // The folders do not exist yet and must be made first. The temporary stream closes at the end of
  // its statement, so the text is on disk before the next run reads it.
  void write_preferences(std::string_view text) {
    fs::path path = root_ / "XDG_CONFIG_HOME/Korvaine/preferences.json";
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  fs::path cache() const { return root_ / "XDG_CACHE_HOME/Korvaine"; }
  // The options are passed by value, so a test can alter a copy for one launch and leave options_
  // as the base for the next.
  StartupOutcome run(Args arguments, StartupOptions options) {
    return prepare_startup(arguments, options);
  }

  fs::path root_;
  StartupOptions options_;
  std::vector<std::string> dialogs_;
  std::vector<std::string> printed_;
};

TEST_F(Startup, registration_prints_its_text_and_ends_with_status_one) {
  // The path after the option is not opened; registration ends the launch by itself.
  auto outcome = run({"--register", "a.stl"}, options_);
  EXPECT_EQ(outcome.exit_status, 1);
  EXPECT_EQ(printed_, (std::vector<std::string>{"Failed to register Korvaine: file-type "
                                                "registration is only available on Windows"}));
  // The missing folder shows that the launch ended before preferences or the lock were reached.
  EXPECT_FALSE(fs::exists(root_ / "XDG_CONFIG_HOME")) << "nothing else happens";
}

// "--help" and "--version" print on standard output and end with status 0 before anything else
// (no preferences, no lock, no window).
TEST_F(Startup, help_and_version_print_and_end_with_status_zero) {
  struct Case {
    const char* argument;
    std::string printed;
  };
  for (const Case& c : {Case{"--help", std::string(usage_text)},
                        Case{"--version", "Korvaine " + std::string(base::application_version())}}) {
    SCOPED_TRACE(c.argument);
    std::vector<std::string> output;
    StartupOptions options = options_;
    // The callback refers to the local list, so it is put into a copy of the options that lasts
    // for one pass of the loop.
    options.print_output = [&](std::string_view line) { output.emplace_back(line); };
    const auto outcome = run({c.argument}, options);
    EXPECT_EQ(outcome.exit_status, 0);
    // The text must arrive in exactly one call, and the next check shows that the error output
    // stays empty.
    EXPECT_EQ(output, std::vector<std::string>{c.printed});
    EXPECT_TRUE(printed_.empty());
    EXPECT_FALSE(fs::exists(root_ / "XDG_CONFIG_HOME")) << "nothing else happens";
  }
  EXPECT_NE(std::string(usage_text).find("Usage: korvaine"), std::string::npos);
  // Two dots mean a version of three parts. The begin and end come from separate calls, so both
  // calls must refer to the same characters.
  EXPECT_EQ(std::count(base::application_version().begin(), base::application_version().end(), '.'), 2);
}

TEST_F(Startup, the_first_instance_holds_the_lock_listens_and_binds_its_socket) {
  auto outcome = run({"part.stl"}, options_);
  // An outcome carries either an exit status or a state; a launch that goes on has no status.
  ASSERT_FALSE(outcome.exit_status.has_value());
  ASSERT_TRUE(outcome.state);
  EXPECT_TRUE(outcome.lock.held());
  EXPECT_TRUE(outcome.state->listener.valid());
  EXPECT_EQ(outcome.state->startup_path, fs::path("part.stl"));
  EXPECT_TRUE(outcome.state->start_fullscreen);
  // Without a preferences file the fresh record is used, with profile version 1, unlike an empty
  // JSON object, which reads as version 0.
  EXPECT_EQ(outcome.state->preferences, Preferences{});
  // The process number is part of the name, so several instances can each have a socket in the
  // same cache folder.
  fs::path socket = cache() / ("open-" + std::to_string(options_.pid) + ".sock");
  ASSERT_EQ(outcome.state->open_socket->path, socket);
  struct stat info {};
  ASSERT_EQ(::stat(socket.c_str(), &info), 0);
  // The mask drops the file-type bits. The socket admits its owner alone, and the folder around it
  // is closed to other users too.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(cache().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // The first outcome is still alive here, yet this launch gets a state because several instances
  // are allowed by default. With no file to show, the full-screen preference has no effect.
  auto without_path = run({}, options_);
  ASSERT_TRUE(without_path.state);
  EXPECT_FALSE(without_path.state->start_fullscreen);
  EXPECT_FALSE(without_path.state->startup_path.has_value());
  EXPECT_TRUE(dialogs_.empty());
}

TEST_F(Startup, a_start_up_path_starts_its_loaders_before_the_window) {
  auto fakes = std::make_shared<test_support::FakeImports>();
  // The fake formats must be in the options before the run, because loading begins inside
  // prepare_startup.
  options_.rows = test_support::fake_rows(fakes);
  fs::create_directories(root_ / "models");
  const fs::path path = root_ / "models/part.stl";
  std::ofstream(path) << "solid";
  auto outcome = run({path.native()}, options_);
  ASSERT_TRUE(outcome.state);
  ASSERT_TRUE(outcome.state->startup_load);
  EXPECT_EQ(outcome.state->startup_load->path, path);
  // The same format table is passed on to the state, so later loads use the formats that the
  // start-up load used.
  EXPECT_EQ(outcome.state->rows, options_.rows);
  // The document is taken straight from the outcome, with no window involved.
  const loader::PreparedDocument document = outcome.state->startup_load->take_document();
  ASSERT_TRUE(document.model);
  EXPECT_TRUE(document.model->scene);
  // The folder scan reports through a channel. The ten seconds are an upper limit, so a scan that
  // never answers fails the test instead of hanging it.
  EXPECT_EQ(outcome.state->startup_load->folder_scan.recv_timeout(10s).value,
            std::vector<fs::path>{path});

  auto without_path = run({}, options_);
  ASSERT_TRUE(without_path.state);
  EXPECT_FALSE(without_path.state->startup_load);
}

TEST_F(Startup, a_second_launch_hands_its_file_over_and_safe_mode_starts_anyway) {
  write_preferences(R"({"allow_multiple_instances": false})");
  auto first = run({}, options_);
  ASSERT_TRUE(first.state);
  // This is a borrowed descriptor: the first state still owns it and must outlive the worker
  // below.
  int listener = first.state->listener.get();
  auto [sender, receiver] = base::make_channel<HandoffRequest>();
  // Start-up opens the listener but does not serve it. A worker does so here, because the second
  // launch occupies the test's own thread.
  auto server = base::Worker::spawn("instance-listener", [listener, sender = std::move(sender)] {
    serve_handoff_requests(listener, sender, {});
  });
  ASSERT_TRUE(server.ok());

  StartupOptions second_options = options_;
  second_options.handoff.port = bound_port(listener);
  // A different process number gives the second launch its own socket name, so the check below can
  // show that no such socket was left behind.
  second_options.pid = options_.pid + 100000;
  auto second = run({"rel/x.stl"}, second_options);
  EXPECT_EQ(second.exit_status, 0);
  // The relative path arrives joined to the current folder of the sender, since the running
  // instance may have been started in another one.
  EXPECT_EQ(receiver.recv_timeout(2s).value,
            HandoffRequest(OpenRequest{fs::current_path() / "rel/x.stl"}));
  EXPECT_FALSE(fs::exists(cache() / open_socket_name(second_options.pid)));

  // Safe mode starts under the same single-instance setting, but takes neither the lock nor the
  // listener, so it leaves the running instance alone.
  auto safe = run({"--safe-mode", "y.dxf"}, second_options);
  ASSERT_TRUE(safe.state);
  EXPECT_FALSE(safe.lock.held());
  EXPECT_FALSE(safe.state->listener.valid());
  EXPECT_EQ(safe.state->startup_path, fs::path("y.dxf"));
  EXPECT_EQ(safe.state->preferences.msaa_samples_3d, MsaaSamples3d::off);
  EXPECT_TRUE(safe.state->preferences.manual_quality_3d);
  EXPECT_TRUE(dialogs_.empty());

  ::shutdown(listener, SHUT_RDWR);
  // The join can return because shutting the socket down ends the serving loop; the descriptor
  // stays open until the first state is destroyed.
  server->join();
}

TEST_F(Startup, a_failed_hand_off_is_shown_and_ends_with_status_one) {
  write_preferences(R"({"allow_multiple_instances": false})");
  auto first = run({}, options_);
  ASSERT_TRUE(first.state);
  StartupOptions second_options = options_;
  // The port has to be read before the next line closes the listener.
  second_options.handoff.port = bound_port(first.state->listener.get());
  first.state->listener = base::UniqueFd();  // the lock is held but nobody listens
  auto second = run({}, second_options);
  EXPECT_EQ(second.exit_status, 1);
  ASSERT_EQ(dialogs_.size(), 1u);
  // A search from the end limited to position 0 tests for a prefix; the system's own error text
  // after it is left open.
  EXPECT_EQ(dialogs_[0].rfind("could not contact the running instance: ", 0), 0u) << dialogs_[0];
}

TEST_F(Startup, a_listener_that_cannot_bind_is_reported_by_the_instance_setting) {
  // Occupies a port chosen by the system, which the launches below are then told to use.
  auto taken = bind_handoff_listener(0);
  ASSERT_TRUE(taken.ok());
  options_.handoff.port = bound_port(taken->get());
  std::string error = "could not open the instance handoff channel: Address already in use";
  {
    // When several instances are allowed, hand-off is a convenience: the failure is one printed
    // line and the launch goes on without a listener. The block destroys this outcome before the
    // next launch.
    auto multiple = run({}, options_);
    ASSERT_TRUE(multiple.state);
    EXPECT_FALSE(multiple.state->listener.valid());
    EXPECT_EQ(printed_, (std::vector<std::string>{"Could not start instance handoff: " + error}));
  }
  // With a single instance the listener is essential, so the same error ends the launch and
  // appears in a dialog, without the printed prefix.
  write_preferences(R"({"allow_multiple_instances": false})");
  auto single = run({}, options_);
  EXPECT_EQ(single.exit_status, 1);
  EXPECT_EQ(dialogs_, (std::vector<std::string>{error}));
  *taken = base::UniqueFd();
}

// A plain file in the place of a folder makes creating the folder fail whatever rights the user
// has, even for root.
TEST_F(Startup, folder_failures_have_their_reports) {
  fs::create_directories(root_ / "XDG_CONFIG_HOME");
  std::ofstream(root_ / "XDG_CONFIG_HOME/Korvaine") << "a file where the folder belongs";
  // The settings folder comes first: its failure is reported as a failed instance check, before
  // the cache folder matters.
  auto no_settings = run({}, options_);
  EXPECT_EQ(no_settings.exit_status, 1);
  ASSERT_EQ(dialogs_.size(), 1u);
  EXPECT_EQ(dialogs_[0].rfind("Could not check for another running instance: could not create ", 0),
            0u)
      << dialogs_[0];

  // The settings folder can now be created, so this launch gets past the instance check and fails
  // at the cache folder instead.
  fs::remove(root_ / "XDG_CONFIG_HOME/Korvaine");
  fs::create_directories(root_ / "XDG_CACHE_HOME");
  std::ofstream(cache()) << "a file where the cache folder belongs";
  auto no_cache = run({}, options_);
  EXPECT_EQ(no_cache.exit_status, 1);
  // One line in total shows that the earlier failure went to a dialog and printed nothing.
  ASSERT_EQ(printed_.size(), 1u);
  EXPECT_EQ(printed_[0].rfind("Error: app creation error: could not create ", 0), 0u)
      << printed_[0];
  // The user can mend the folder: a plain dialog with the error, the backtrace only in the log.
  ASSERT_EQ(dialogs_.size(), 2u);
  EXPECT_EQ(dialogs_[1].rfind("Korvaine could not start.\n\napp creation error: could not create ", 0), 0u)
      << dialogs_[1];
  EXPECT_EQ(dialogs_[1].find("Backtrace"), std::string::npos);
  // The state folder was left usable, so the crash log can still be written although start-up
  // failed.
  std::ifstream log(root_ / "XDG_STATE_HOME/Korvaine/logs/crash.log");
  std::stringstream text;
  text << log.rdbuf();
  EXPECT_NE(text.str().find("Korvaine exited with an application error: app creation error: "),
            std::string::npos);
  EXPECT_NE(text.str().find("Backtrace:"), std::string::npos);
}

TEST(StartupArguments, follow_the_position_rules) {
  using Args = std::vector<std::string_view>;
  struct Case {
    Args arguments;
    StartupArguments expected;
  };
  // An option counts only in first place. After --safe-mode the next argument is the path, even
  // when it reads "--register", and further ones are ignored. Unknown options and other letter
  // case are taken as paths, so "--Safe-Mode" names a file.
  const Case cases[] = {
      {{}, {}},
      {{"--register"}, {.register_file_types = true, .startup_path = {}}},
      {{"--register", "a.stl"}, {.register_file_types = true, .startup_path = {}}},
      {{"a.stl", "--register"}, {.startup_path = "a.stl"}},
      {{"--safe-mode"}, {.safe_mode = true, .startup_path = {}}},
      {{"--safe-mode", "--register"}, {.safe_mode = true, .startup_path = "--register"}},
      {{"--safe-mode", "b.dxf", "c.dxf"}, {.safe_mode = true, .startup_path = "b.dxf"}},
      {{"--verbose"}, {.startup_path = "--verbose"}},
      {{"--Safe-Mode"}, {.startup_path = "--Safe-Mode"}},
      {{"x.step", "--safe-mode"}, {.startup_path = "x.step"}},
      {{"--help", "a.stl"}, {.help = true}},
      {{"--version"}, {.version = true}},
      {{"a.stl", "--help"}, {.startup_path = "a.stl"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_startup_arguments(c.arguments), c.expected)
        << (c.arguments.empty() ? "" : c.arguments[0]);
  }
}

// The record starts with settings that safe mode must reset and one, the exposure, that it must
// keep.
TEST(StartupArguments, safe_mode_overrides_only_the_renderer_settings) {
  Preferences p;
  // The expected record keeps the fresh version 1, so the overrides must also raise the stored 0
  // to 1.
  p.quality_profile_version = 0;
  p.bloom_3d = true;
  p.ssao_depth_diagnostic_3d = true;
  p.exposure_ev_3d = 2.0f;
  apply_safe_mode_overrides(p);
  Preferences expected;
  expected.msaa_samples_3d = MsaaSamples3d::off;
  expected.shadow_quality_3d = ShadowQuality3d::off;
  expected.shading_mode_3d = ShadingMode3d::simple;
  expected.still_view_aa_3d = false;
  expected.manual_quality_3d = true;
  expected.exposure_ev_3d = 2.0f;
  EXPECT_EQ(p, expected);
}

// Under the single-instance setting either flag alone is enough to run; with both false the
// process must hand over, unless several instances are allowed.
TEST(StartupArguments, the_process_runs_as_the_application_unless_it_must_hand_over) {
  Preferences single;
  single.allow_multiple_instances = false;
  Preferences multiple;
  EXPECT_TRUE(runs_as_application(true, single, false));
  EXPECT_FALSE(runs_as_application(false, single, false));
  EXPECT_TRUE(runs_as_application(false, single, true));
  EXPECT_TRUE(runs_as_application(false, multiple, false));
}

}  // namespace
}  // namespace korvaine::app

// The application in its window, driven frame by frame through the window harness: the
// start-up card before the placeholder, the failure label of a graphics start-up without result,
// Escape with nothing open, a dropped file, the wrap notices of the folder steps with the clock
// moved on instead of waited for, the loading cards of a slow CAD file and of a slow glTF file
// (fake importers that wait for the test), the menu state a receiver at menu-<pid>.sock gets, and
// the window title as the X server holds it.
#include <SDL2/SDL_scancode.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <stdexcept>

#include "apps/korvaine/src/app/graphics_startup/graphics_startup.h"
#include "apps/korvaine/src/instance/handoff_request.h"
#include "apps/korvaine/src/instance/native_bridge.h"
#include "tests/apps/korvaine/src/app/update/x_pointer.h"
#include "tests/apps/korvaine/src/app/window_harness.h"
#include "tests/support/request_datagram.h"

namespace korvaine::test_support {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path reference_folder() { return KORVAINE_WINDOW_REFERENCES; }

bool shows_background(const Pixels& p) { return p.count(24, 26, 29, 0) > p.width * p.height / 2; }
int placeholder_pixels(const Pixels& p) { return p.count(160, 160, 160, 12); }

// Frames counted from the first one after graphics are ready.
struct ReadyFrames {
  std::optional<std::uint64_t> first;
  std::uint64_t since(const HarnessFrame& f) {
    if (!f.app.graphics_ready()) return 0;
    if (!first) first = f.index;
    return f.index - *first;
  }
};

TEST(WindowCases, the_start_up_card_comes_before_the_placeholder) {
  WindowHarness harness;
  const fs::path card = test_artifacts() / "case_startup_card.png";
  const fs::path placeholder = test_artifacts() / "case_placeholder.png";
  ReadyFrames ready;
  const auto error = harness.run([&](HarnessFrame& f) {
    // ImGui lays auto-sized windows out over their first frames; graphics take seconds here.
    if (f.index == 3) {
      ASSERT_FALSE(f.app.graphics_ready());
      f.capture(card);
    }
    const std::uint64_t n = ready.since(f);
    if (n == 5) f.capture(placeholder);
    if (n > 5 && harness.written_captures.size() >= 2) f.close();
  });
  ASSERT_FALSE(error) << *error;
  ASSERT_EQ(harness.written_captures.size(), 2u);
  const Pixels before = read_png(card);
  const Pixels after = read_png(placeholder);
  ASSERT_GT(before.width, 0);
  // The card's grey texts stay inside its 380-point column; the placeholder's line is wider.
  const auto outside_card = [](const Pixels& p) {
    return p.count(160, 160, 160, 12, 0, 0, p.width / 2 - 200) + p.count(160, 160, 160, 12, p.width / 2 + 200);
  };
  EXPECT_GT(placeholder_pixels(before), 50) << "no card before graphics are ready";
  EXPECT_EQ(outside_card(before), 0) << "the placeholder shows under the start-up card";
  EXPECT_TRUE(shows_background(after));
  EXPECT_GT(outside_card(after), 100) << "no placeholder once graphics are ready";
  EXPECT_TRUE(harness.messages().empty()) << harness.messages().front();
}

TEST(WindowCases, escape_with_nothing_open_closes_the_window) {
  WindowHarness harness;
  ReadyFrames ready;
  const auto error = harness.run([&](HarnessFrame& f) {
    const std::uint64_t n = ready.since(f);
    if (n == 3) f.key(SDL_SCANCODE_ESCAPE);
    if (n > 200) f.close();  // Escape did nothing
  });
  ASSERT_FALSE(error) << *error;
  EXPECT_FALSE(harness.closed_by_script()) << "Escape left the window open";
}

TEST(WindowCases, a_dropped_file_opens) {
  WindowHarness harness;
  const fs::path plan = harness.work() / "plan.dxf";
  std::ofstream(plan) << red_axes_dxf();
  ReadyFrames ready;
  bool shown = false;
  const auto error = harness.run([&](HarnessFrame& f) {
    const std::uint64_t n = ready.since(f);
    if (n == 3) f.drop(plan);
    const app::ViewerState& state = f.app.state();
    if (state.model && state.current_path == plan && !state.model->scene) {
      shown = true;
      f.close();
    }
  });
  ASSERT_FALSE(error) << *error;
  EXPECT_TRUE(shown) << "the dropped drawing never showed";
}

TEST(WindowCases, folder_steps_wrap_with_a_notice_that_ends_at_one_and_a_half_seconds) {
  WindowHarness w;
  for (const char* name : {"a.dxf", "b.dxf", "c.dxf"}) std::ofstream(w.work() / name) << red_axes_dxf();
  // The start-up file is the last of the three.
  w.arguments() = {(w.work() / "c.dxf").string()};
  const fs::path shown = test_artifacts() / "case_wrap_shown.png";
  const fs::path gone = test_artifacts() / "case_wrap_gone.png";
  enum class Step { wait_for_c, right, left, menu_next, capture_shown, almost, expire, capture_gone, done } step = Step::wait_for_c;
  std::vector<std::string> names;
  std::vector<app::WrapKind> kinds;
  std::uint64_t step_frame = 0;
  bool sent = false;
  const auto error = w.run([&](HarnessFrame& f) {
    const app::ViewerState& state = f.app.state();
    const bool settled = state.model && !state.loading_path && state.folder_files.size() == 3;
    auto record = [&] {
      names.push_back(state.current_path ? state.current_path->filename().string() : "");
      kinds.push_back(state.wrap_kind);
    };
    switch (step) {
      case Step::wait_for_c:
        if (settled) step = Step::right;
        break;
      case Step::right:
        f.key(SDL_SCANCODE_RIGHT);
        step_frame = f.index;
        step = Step::left;
        break;
      case Step::left:
        if (f.index < step_frame + 2 || !settled) break;
        record();
        f.key(SDL_SCANCODE_LEFT);
        step_frame = f.index;
        step = Step::menu_next;
        break;
      case Step::menu_next:
        if (f.index < step_frame + 2 || !settled) break;
        if (!sent) {
          record();
          // From the menu's step on only advance_clock moves the application's clock: however
          // long the load and the frames take, the notice is judged by it alone.
          w.hold_clock();
          EXPECT_EQ(send_request_datagram(w.open_socket(), instance::MenuRequest{instance::MenuCommand::next}), "");
          sent = true;
        }
        if (state.current_path && state.current_path->filename() == "a.dxf" && settled) {
          record();
          step = Step::capture_shown;
        }
        break;
      case Step::capture_shown:
        f.capture(shown);
        step = Step::almost;
        break;
      case Step::almost:
        w.advance_clock(1499ms);
        step_frame = f.index;
        step = Step::expire;
        break;
      case Step::expire:
        if (f.index < step_frame + 2) break;
        EXPECT_TRUE(state.wrap_notice_time) << "the notice ended before its 1.5 s";
        // 1.5 s after the last step, with no input in between, the notice is gone.
        w.advance_clock(1ms);
        step_frame = f.index;
        step = Step::capture_gone;
        break;
      case Step::capture_gone:
        if (f.index < step_frame + 2) break;
        EXPECT_FALSE(state.wrap_notice_time) << "the notice outlived its 1.5 s";
        f.capture(gone);
        step = Step::done;
        break;
      case Step::done:
        if (w.written_captures.size() >= 2) f.close();
        break;
    }
  });
  ASSERT_FALSE(error) << *error;
  ASSERT_TRUE(w.closed_by_script()) << "the steps did not finish";
  // c → Right wraps to a, ← wraps back to c, the menu's Next wraps to a again.
  EXPECT_EQ(names, (std::vector<std::string>{"a.dxf", "c.dxf", "a.dxf"}));
  EXPECT_EQ(kinds, (std::vector<app::WrapKind>{app::WrapKind::to_first, app::WrapKind::to_last,
                                              app::WrapKind::to_first}));
  const Pixels with = read_png(shown);
  const Pixels without = read_png(gone);
  ASSERT_GT(with.width, 0);
  // White notice text centred 28 points above the bottom (the harness window is at scale 1).
  const auto notice = [](const Pixels& p) {
    return p.count(255, 255, 255, 20, p.width / 2 - 150, p.height - 28 - 30, p.width / 2 + 150, p.height - 28 + 12);
  };
  EXPECT_GT(notice(with), 30);
  EXPECT_EQ(notice(without), 0);
}

TEST(WindowCases, a_graphics_start_up_that_ends_without_result_shows_only_its_failure) {
  HarnessOptions options;
  options.graphics_work = [](const shell::RenderState&, app::Preferences&,
                             const app::PreferencesReady&, const app::WaitForFirstView&) {
    throw std::runtime_error("no graphics for this test");
  };
  WindowHarness harness(options);
  const fs::path failed = test_artifacts() / "case_graphics_failed.png";
  std::optional<std::uint64_t> failed_at;
  const auto error = harness.run([&](HarnessFrame& f) {
    if (!f.app.graphics_failure()) return;
    if (!failed_at) failed_at = f.index;
    if (f.index == *failed_at + 3) f.capture(failed);
    if (harness.written_captures.size() == 1) f.close();
  });
  ASSERT_FALSE(error) << *error;
  ASSERT_TRUE(failed_at) << "the failure never showed";
  const Pixels p = read_png(failed);
  ASSERT_GT(p.width, 0);
  // One short label on the empty panel: no card frame, no placeholder line.
  int min_x = p.width, max_x = -1;
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) {
      const std::uint8_t* c = &p.rgb[(std::size_t(y) * p.width + x) * 3];
      if (std::abs(c[0] - 24) + std::abs(c[1] - 26) + std::abs(c[2] - 29) > 30) {
        min_x = std::min(min_x, x);
        max_x = std::max(max_x, x);
      }
    }
  }
  ASSERT_GE(max_x, min_x) << "nothing shows";
  EXPECT_LT(max_x - min_x, 300) << "more than the failure label shows";
}

// A window closed before its first view: the graphics start-up leaves out the probe's
// measurements that would only fill its report (every timed run here lasts a second, so the
// compute run settles the choice and the raster runs are the report's only), writes the report
// with them not measured, and still saves its pipeline cache.
TEST(WindowCases, a_window_closed_before_its_first_view_leaves_out_the_measurements_that_only_fill_the_report) {
  auto submissions = std::make_shared<std::atomic<int>>(0);
  HarnessOptions options;
  options.graphics_work = [submissions](const shell::RenderState& state, app::Preferences& preferences,
                                        const app::PreferencesReady& ready,
                                        const app::WaitForFirstView& wait_for_first_view) {
    app::GraphicsStartupOptions startup{.ready_early = ready, .wait_for_first_view = wait_for_first_view};
    // Enough memory for the 4x MSAA run to be asked for.
    startup.report.memory_bytes = 8ull << 30;
    auto ticks = std::make_shared<std::atomic<std::int64_t>>(0);
    startup.report.probe.clock = [ticks] { return app::ProbeDuration(std::chrono::seconds(++*ticks)); };
    startup.report.probe.wait = [submissions](const gpu::Device& device, gpu::SubmissionIndex index) {
      ++*submissions;
      device.wait_for(index);
      return !device.is_lost();
    };
    app::run_graphics_startup(state, preferences, startup);
  };
  WindowHarness harness(options);
  const auto error = harness.run([&](HarnessFrame& f) {
    EXPECT_FALSE(f.app.graphics_ready()) << "the graphics start-up ended before the first frame";
    f.close();
  });
  ASSERT_FALSE(error) << *error;
  EXPECT_TRUE(harness.closed_by_script());
  EXPECT_TRUE(harness.messages().empty()) << harness.messages().front();
  // The compute warm-up and its two timed runs; none of the raster runs.
  EXPECT_EQ(submissions->load(), 3);
  std::ifstream log(harness.home() / "state" / "Korvaine" / "logs" / "quality.log");
  std::vector<std::string> lines;
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 29u);
  EXPECT_EQ(lines[12], "  Compute: 1000.000 ms (maximum 2.000 ms) [FAIL]");
  EXPECT_EQ(lines[13], "  1080p textured shading: not measured");
  EXPECT_EQ(lines[14], "  1080p textured shading with 4x MSAA: not measured");
  EXPECT_EQ(lines[23], "  Lighting: Faster lighting");
  const fs::path cache = harness.home() / "cache" / "Korvaine" / "pipeline-cache";
  std::error_code none;
  EXPECT_FALSE(fs::is_empty(cache, none) || none) << "the pipeline cache was not saved in " << cache;
}

// The bar's fill: the longest run of its blue in a row of the card.
int bar_fill_points(const Pixels& p) {
  int longest = 0;
  for (int y = 0; y < p.height; ++y) {
    int run = 0;
    for (int x = 0; x < p.width; ++x) {
      const std::uint8_t* c = &p.rgb[(std::size_t(y) * p.width + x) * 3];
      run = std::abs(c[0] - 83) <= 6 && std::abs(c[1] - 165) <= 6 && std::abs(c[2] - 244) <= 6 ? run + 1 : 0;
      longest = std::max(longest, run);
    }
  }
  return longest;
}

struct LoadingCase {
  const char* name;
  const char* format;  // the format row held
  const char* file;
  std::uint32_t counter;  // the progress the importer raises
  int fill_pt;            // the bar's blue run (the harness window is at scale 1); 0 for no bar
};

class LoadingCards : public ::testing::TestWithParam<LoadingCase> {};

// A slow CAD file shows "OPENING MODEL", its file name, "Reading CAD file", "50%" and a bar
// filled half way; a slow glTF file (a row without progress) "OPENING FILE" and its name only.
// The texts are compared with the reviewed reference image.
TEST_P(LoadingCards, show_the_heading_the_stage_and_the_bar) {
  const LoadingCase& c = GetParam();
  auto held = std::make_shared<HeldImport>(c.counter);
  HarnessOptions options;
  options.rows = rows_holding(c.format, held);
  WindowHarness harness(options);
  const fs::path file = harness.work() / c.file;
  std::ofstream(file) << "held";
  harness.arguments() = {file.string()};
  const fs::path card = test_artifacts() / (std::string("case_loading_") + c.name + ".png");
  ReadyFrames ready;
  const auto error = harness.run([&](HarnessFrame& f) {
    const std::uint64_t n = ready.since(f);
    if (n == 10) {
      EXPECT_TRUE(f.app.state().loading_path);
      EXPECT_EQ(bool(f.app.state().load_progress), c.fill_pt > 0);
      f.capture(card);
    }
    if (n > 10 && !harness.written_captures.empty()) {
      held->release();
      f.close();
    }
  });
  held->release();
  ASSERT_FALSE(error) << *error;
  const Pixels p = read_png(card);
  ASSERT_GT(p.width, 0);
  EXPECT_NEAR(bar_fill_points(p), c.fill_pt, 3);
  // The spinner turns between runs; it covers well under a thousandth of the window.
  EXPECT_EQ(compare_with_reference(card, reference_folder() / (std::string("loading_") + c.name + ".png"),
                                   capture_tolerance(0.001)),
            "");
}

INSTANTIATE_TEST_SUITE_P(Cases, LoadingCards,
                         ::testing::Values(LoadingCase{"step", "STEP/STP", "bracket.step", 500'000, 190},
                                           LoadingCase{"gltf", "glTF/GLB", "scene.gltf", 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WindowCases, a_receiver_at_the_menu_socket_gets_the_files_and_the_document) {
  WindowHarness w;
  for (const char* name : {"a.dxf", "b.dxf", "c.dxf"}) std::ofstream(w.work() / name) << red_axes_dxf();
  w.arguments() = {(w.work() / "b.dxf").string()};
  const fs::path cache = w.home() / "cache" / "Korvaine";
  fs::create_directories(cache);
  fs::permissions(cache, fs::perms::owner_all);
  auto receiver = instance::MenuStateReceiver::bind(cache, ::getpid());
  ASSERT_TRUE(receiver) << receiver.error();
  std::vector<instance::MenuState> received;
  const auto error = w.run([&](HarnessFrame& f) {
    if (receiver->read_pending() > 0) received.push_back(receiver->state());
    const instance::MenuState& s = receiver->state();
    if (s.document && s.files == 3) f.close();
  });
  ASSERT_FALSE(error) << *error;
  ASSERT_TRUE(w.closed_by_script()) << "no menu state with the document and three files arrived";
  EXPECT_TRUE(received.back().available);
  EXPECT_FALSE(received.back().fullscreen);
  // A state goes out only when it changes.
  for (std::size_t i = 1; i < received.size(); ++i) EXPECT_FALSE(received[i] == received[i - 1]) << i;
}

// A file that no longer exists, handed to the running window (as a second launch would), shows
// its open failure instead of another file of its folder.
TEST(WindowCases, a_missing_file_handed_over_shows_its_open_failure) {
  WindowHarness w;
  for (const char* name : {"a.dxf", "b.dxf"}) std::ofstream(w.work() / name) << red_axes_dxf();
  w.arguments() = {(w.work() / "b.dxf").string()};
  const fs::path gone = w.work() / "gone.dxf";
  std::vector<HarnessStep> steps{
      [](HarnessFrame& f) {
        const app::ViewerState& s = f.app.state();
        return s.model && !s.loading_path && s.folder_files.size() == 2;
      },
      check([&](HarnessFrame&) {
        EXPECT_EQ(send_request_datagram(w.open_socket(), instance::OpenRequest{gone.string()}), "");
      }),
      [&](HarnessFrame& f) {
        const app::ViewerState& s = f.app.state();
        return s.current_path == gone && !s.loading_path;
      },
      check([&](HarnessFrame& f) {
        const app::ViewerState& s = f.app.state();
        EXPECT_FALSE(s.model) << "a document is shown for a missing file";
        ASSERT_TRUE(s.error_text) << "no message for the missing file";
        EXPECT_NE(s.error_text->find("gone.dxf"), std::string::npos) << *s.error_text;
      }),
  };
  run_harness_steps(w, std::move(steps));
}

// The points of the prepared drawing's polylines.
std::size_t polyline_points(const app::ViewerState& s) {
  std::size_t n = 0;
  const auto& prepared = s.vector_view.prepared;
  for (const auto& item : prepared.item_geometry) n += view_2d::outline_point_count(prepared.stroke_outlines, item.stroke_outlines);
  return n;
}

// A drawing of circles zoomed in twice: after each zoom the view settles with geometry refined
// for the new scale, finer than before (the second time with the drawing already refined for a
// view once).
TEST(WindowCases, a_drawing_of_circles_zoomed_in_twice_is_refined_each_time) {
  WindowHarness w;
  const fs::path circles = w.work() / "circles.dxf";
  {
    std::ofstream out(circles);
    out << "0\nSECTION\n2\nENTITIES\n";
    for (int i = 0; i < 4; ++i) out << "0\nCIRCLE\n8\n0\n62\n1\n10\n" << i * 30 << "\n20\n0\n30\n0\n40\n12\n";
    out << "0\nENDSEC\n0\nEOF\n";
  }
  w.arguments() = {circles.string()};
  const auto settled = [](const app::ViewerState& s) {
    return s.model && !s.loading_path && !s.view_change_time && !s.pending_refinement &&
           s.vector_view.prepared.detail_scale;
  };
  std::vector<float> details;
  std::vector<std::size_t> points;
  std::vector<HarnessStep> steps{[&, frames = 0](HarnessFrame& f) mutable {
    if (!settled(f.app.state())) return false;
    const auto& view = *f.app.window().central_view;
    f.move_pointer((view.min_x + view.max_x) / 2, (view.min_y + view.max_y) / 2);
    return ++frames > 3;
  }};
  const auto record = [&](HarnessFrame& f) {
    details.push_back(*f.app.state().vector_view.prepared.detail_scale);
    points.push_back(polyline_points(f.app.state()));
  };
  steps.push_back(check(record));
  for (int zoom = 0; zoom < 2; ++zoom) {
    for (int notch = 0; notch < 10; ++notch) {
      steps.push_back([](HarnessFrame& f) {
        f.wheel(1);
        return true;
      });
    }
    // Settled at a detail at least twice the last one.
    steps.push_back([&](HarnessFrame& f) {
      const app::ViewerState& s = f.app.state();
      return settled(s) && *s.vector_view.prepared.detail_scale >= details.back() * 2;
    });
    steps.push_back(check(record));
  }
  std::string last;
  run_harness_steps(w, std::move(steps), [&](HarnessFrame& f) {
    const app::ViewerState& s = f.app.state();
    last = "prepared " + std::to_string(s.view_prepared) + " pending " + std::to_string(s.pending_refinement) +
           " detail " + std::to_string(s.vector_view.prepared.detail_scale.value_or(-1)) + " zoom " +
           std::to_string(s.view.zoom_factor) + " points " + std::to_string(polyline_points(s));
  });
  if (HasFailure()) {
    ADD_FAILURE() << "the last frame: " << last;
    return;
  }
  ASSERT_EQ(points.size(), 3u);
  EXPECT_GT(points[1], points[0]) << "the first zoom left the circles as coarse as before";
  EXPECT_GT(points[2], points[1]) << "the second zoom left the circles as coarse as before";
}

// The title names the start-up file from the first frames, before graphics are ready and while
// the file loads, and again after leaving full screen (the start-up file opens full screen):
// _NET_WM_NAME in UTF-8 with its em dash, WM_NAME in Latin-1 with a plain dash.
TEST(WindowCases, the_title_names_the_file_while_it_loads_and_after_full_screen) {
  WindowHarness harness(HarnessOptions{.open_files_fullscreen = true});
  XPointer x;
  ASSERT_TRUE(x.ready()) << "no X display";
  const fs::path plan = harness.work() / "pl\xC3\xA4n.dxf";
  std::ofstream(plan) << red_axes_dxf();
  harness.arguments() = {plan.string()};
  const std::string utf8_title = "pl\xC3\xA4n.dxf \xE2\x80\x94 Korvaine";
  const std::string latin1_title = "pl\xE4n.dxf - Korvaine";
  std::string seen;  // the last titles read, for the failure message
  const auto titled = [&] {
    const auto utf8 = x.window_property("_NET_WM_NAME"), latin1 = x.window_property("WM_NAME");
    seen = utf8.value_or("(none)") + " | " + latin1.value_or("(none)");
    return utf8 == utf8_title && latin1 == latin1_title;
  };
  bool named_before_graphics = false;
  std::vector<HarnessStep> steps{
      [&](HarnessFrame& f) {
        if (!titled()) return false;
        named_before_graphics = !f.app.graphics_ready() && f.app.state().loading_path.has_value();
        return true;
      },
      [&](HarnessFrame& f) {
        const app::ViewerState& s = f.app.state();
        return s.model && s.current_path == plan && !s.loading_path && s.fullscreen;
      },
      check([&](HarnessFrame& f) {
        EXPECT_TRUE(titled()) << "full screen";
        const auto& view = *f.app.window().central_view;
        f.click((view.min_x + view.max_x) / 2, (view.min_y + view.max_y) / 2, true);
      }),
      [](HarnessFrame& f) { return !f.app.state().fullscreen; },
      [frames = 0](HarnessFrame&) mutable { return ++frames > 10; },
      check([&](HarnessFrame&) {
        EXPECT_EQ(x.window_property("_NET_WM_NAME").value_or("(none)"), utf8_title);
        EXPECT_EQ(x.window_property("WM_NAME").value_or("(none)"), latin1_title);
      }),
  };
  run_harness_steps(harness, std::move(steps));
  EXPECT_TRUE(named_before_graphics) << "the title waited for the graphics start-up; last seen: " << seen;
}

}  // namespace
}  // namespace korvaine::test_support

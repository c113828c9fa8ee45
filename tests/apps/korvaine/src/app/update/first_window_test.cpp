// The korvaine executable in its window under Xvfb on lavapipe, with its user folders in a
// temporary home: what the screen shows is read back with ImageMagick's `import -window root`.
// Without a file the view is the placeholder on (24, 26, 29); a DXF drawing is drawn as
// korvaine-render2d draws it at the view's size (compared with `compare -fuzz 2% -metric AE`,
// the view's crop and a difference image are written to KORVAINE_TEST_ARTIFACTS on failure); an
// unsupported start-up file shows its error text in (235, 110, 100); a 3D model is drawn and the
// window sleeps once it is; the wrap notice of the menu's steps through a two-file folder vanishes
// by itself; an idle or hidden (unmapped with xdotool) window uses next to no CPU and a hand-off
// Activate shows it again. Without a window manager SDL centres the window on the 1280 × 1024
// screen.
#include <gtest/gtest.h>
#include <stb/stb_image.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <functional>
#include <optional>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include "apps/korvaine/src/app/preferences/preferences_store.h"
#include "apps/korvaine/src/instance/handoff_request.h"
#include "libs/base/worker.h"
#include "tests/support/child_process.h"
#include "tests/support/request_datagram.h"
#include "tests/support/temp_folder.h"
#include "tools/korvaine_render2d/render2d.h"

namespace korvaine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int screen_w = 1280, screen_h = 1024;
constexpr int window_w = 1100, window_h = 760;
constexpr int window_x = (screen_w - window_w) / 2, window_y = (screen_h - window_h) / 2;
// Start-up on lavapipe, with the scene shaders of a first model compiled, takes a few seconds
// on a quiet machine and minutes on a busy one; each case has ten minutes in all.
constexpr auto start_limit = 240s;

fs::path executable() { return std::getenv("KORVAINE_EXECUTABLE"); }
fs::path artifacts() {
  const char* folder = std::getenv("KORVAINE_TEST_ARTIFACTS");
  return folder ? fs::path(folder) : fs::current_path();
}

struct Rgb {
  int r = 0, g = 0, b = 0;
};

struct Screen {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
  Rgb at(int x, int y) const {
    const std::size_t i = (std::size_t(y) * width + x) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
  }
  // Pixels of the window within `tolerance` of the colour.
  int count(Rgb c, int tolerance, int x0 = window_x, int y0 = window_y, int x1 = window_x + window_w,
            int y1 = window_y + window_h) const {
    int n = 0;
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) {
        const Rgb p = at(x, y);
        if (std::abs(p.r - c.r) <= tolerance && std::abs(p.g - c.g) <= tolerance && std::abs(p.b - c.b) <= tolerance) ++n;
      }
    }
    return n;
  }
};

// Runs a command line through the shell; its exit status.
int run(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::optional<Screen> grab(const fs::path& file) {
  if (run("import -window root '" + file.string() + "' 2>/dev/null") != 0) return std::nullopt;
  Screen s;
  int channels = 0;
  unsigned char* data = stbi_load(file.c_str(), &s.width, &s.height, &channels, 3);
  if (!data) return std::nullopt;
  s.rgb.assign(data, data + std::size_t(s.width) * s.height * 3);
  stbi_image_free(data);
  if (s.width != screen_w || s.height != screen_h) return std::nullopt;
  return s;
}

using test_support::wait_for;

// A temporary home with the window kept out of full screen: Xvfb has no window manager, so a
// full-screen window would claim the whole screen while its X window keeps its size.
struct Home {
  test_support::TempFolder folder;
  fs::path work = folder.path() / "work";
  std::vector<std::string> environment;
  explicit Home(const std::function<void(app::Preferences&)>& adjust = {}) {
    fs::create_directories(work);
    fs::create_directories(folder.path() / "runtime");
    fs::permissions(folder.path() / "runtime", fs::perms::owner_all);
    app::Preferences preferences;
    preferences.open_files_fullscreen = false;
    if (adjust) adjust(preferences);
    EXPECT_TRUE(app::save_preferences(preferences, folder.path() / "config" / "Korvaine" / "preferences.json"));
    environment = {"XDG_RUNTIME_DIR=" + (folder.path() / "runtime").string(),
                   "HOME=" + folder.path().string(),
                   "XDG_CONFIG_HOME=" + (folder.path() / "config").string(),
                   "XDG_CACHE_HOME=" + (folder.path() / "cache").string(),
                   "XDG_STATE_HOME=" + (folder.path() / "state").string(),
                   "GSETTINGS_BACKEND=memory",
                   "SDL_AUDIODRIVER=dummy",
                   // The program's exit status is under test: in sanitizer builds the exit-time
                   // leak check would turn allocations the X11 stack and an unloaded driver
                   // module keep until exit into status 1. Leaks of ours are checked by the
                   // unit tests.
                   "ASAN_OPTIONS=detect_leaks=0"};
    for (const char* name : {"DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "PATH", "LSAN_OPTIONS",
                             "VK_ICD_FILENAMES"}) {
      if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
    }
  }
  fs::path open_socket(pid_t pid) const {
    return folder.path() / "cache" / "Korvaine" / ("open-" + std::to_string(pid) + ".sock");
  }
};

// The program with its arguments in the home's work folder.
class Korvaine : public test_support::ChildProcess {
 public:
  Korvaine(const Home& home, const std::vector<std::string>& arguments)
      : ChildProcess(with_executable(arguments), home.environment, home.work) {}

 private:
  static std::vector<std::string> with_executable(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), executable().string());
    return arguments;
  }
};

// Screens are taken until `shown` holds for one; that screen, or none after the limit.
std::optional<Screen> screen_when(Korvaine& app, const std::string& name,
                                  const std::function<bool(const Screen&)>& shown,
                                  std::chrono::milliseconds limit = start_limit) {
  std::optional<Screen> found;
  const fs::path file = artifacts() / (name + ".png");
  wait_for(
      [&] {
        if (!app.running()) return true;
        std::optional<Screen> s = grab(file);
        if (s && shown(*s)) found = std::move(s);
        return found.has_value();
      },
      limit);
  return found;
}

using test_support::send_request_datagram;

std::string dxf_line(double x1, double y1, double x2, double y2, int color) {
  return "0\nLINE\n8\n0\n62\n" + std::to_string(color) + "\n10\n" + std::to_string(x1) + "\n20\n" +
         std::to_string(y1) + "\n30\n0\n11\n" + std::to_string(x2) + "\n21\n" + std::to_string(y2) + "\n31\n0\n";
}

// A plan of two axes (green, red) and a red solid.
std::string plan_dxf() {
  std::string solid = "0\nSOLID\n8\n0\n62\n1\n10\n10\n20\n10\n30\n0\n11\n60\n21\n10\n31\n0\n12\n10\n22\n50\n32\n0\n"
                      "13\n60\n23\n50\n33\n0\n";
  return "0\nSECTION\n2\nENTITIES\n" + dxf_line(0, 0, 100, 0, 1) + dxf_line(0, 0, 0, 60, 3) + solid +
         "0\nENDSEC\n0\nEOF\n";
}

constexpr Rgb background{24, 26, 29};
constexpr Rgb red{255, 0, 0};

// The height of the menu bar: the first row below the window's top whose right end shows the
// view's background.
int menu_bar_height(const Screen& s) {
  for (int y = window_y; y < window_y + 80; ++y) {
    const Rgb p = s.at(window_x + window_w - 5, y);
    if (p.r == background.r && p.g == background.g && p.b == background.b) return y - window_y;
  }
  return -1;
}

TEST(FirstWindow, shows_the_placeholder_without_a_file) {
  Home home;
  Korvaine app(home, {});
  ASSERT_GT(app.pid(), 0);
  // The placeholder's grey text on the dark background, after the start-up card has gone.
  auto s = screen_when(app, "placeholder", [](const Screen& s) {
    return s.count({160, 160, 160}, 12) > 200 && s.count({25, 28, 34}, 0) == 0;
  });
  ASSERT_TRUE(s) << "the placeholder never showed";
  EXPECT_GT(s->count(background, 0), window_w * window_h / 2);
}

// The pixels of the view that differ (beyond a 2% fuzz) between a screen and the reference: the
// view's crop of the screen below the bars is written to `crop` and the difference image to
// `diff`; none when compare gives no metric.
std::optional<double> differing_pixels(const fs::path& screen, const fs::path& reference, std::uint32_t view_w,
                                       std::uint32_t view_h, int menu_h, const fs::path& crop, const fs::path& diff) {
  if (run("convert '" + screen.string() + "' -crop " + std::to_string(view_w) + "x" + std::to_string(view_h) + "+" +
          std::to_string(window_x) + "+" + std::to_string(window_y + menu_h) + " +repage -alpha off '" +
          crop.string() + "'") != 0) {
    return std::nullopt;
  }
  const fs::path metric = artifacts() / "plan_metric.txt";
  run("compare -fuzz 2% -metric AE '" + crop.string() + "' '" + reference.string() + "' -alpha off '" + diff.string() +
      "' 2> '" + metric.string() + "'");
  std::ifstream in(metric);
  double differing = -1;
  in >> differing;
  if (differing < 0) return std::nullopt;
  return differing;
}

TEST(FirstWindow, draws_a_dxf_drawing_as_the_2d_renderer_does) {
  Home home;
  const fs::path plan = home.work / "plan.dxf";
  std::ofstream(plan) << plan_dxf();
  Korvaine app(home, {plan.string()});
  ASSERT_GT(app.pid(), 0);
  // The reference for a view below bars `menu_h` high: the same file through korvaine-render2d's
  // GPU path at the view's size.
  std::string reference_errors;
  const auto reference_for = [&](int menu_h) -> std::optional<fs::path> {
    render2d::Options options;
    options.file = plan;
    options.output = artifacts() / ("plan_reference_" + std::to_string(menu_h) + ".png");
    options.width = window_w;
    options.height = std::uint32_t(window_h - menu_h);
    std::ostringstream errors;
    if (render2d::run(options, errors) != 0) {
      reference_errors = errors.str();
      return std::nullopt;
    }
    return options.output;
  };
  // The bars are laid out before the view takes its size, so the first screen that shows the
  // drawing shows it fitted to the view below them: that screen is judged.
  const fs::path screen = artifacts() / "plan_screen.png";
  const fs::path crop = artifacts() / "plan_view.png";
  const fs::path diff = artifacts() / "plan_difference.png";
  int menu_h = -1;
  std::optional<double> differing;
  std::uint32_t view_pixels = 0;
  auto s = screen_when(app, "plan_screen", [&](const Screen& s) {
    menu_h = menu_bar_height(s);
    if (menu_h <= 5 || s.count(red, 0) <= 10000) return false;
    const std::optional<fs::path> reference = reference_for(menu_h);
    if (!reference) return true;
    view_pixels = std::uint32_t(window_w) * std::uint32_t(window_h - menu_h);
    differing = differing_pixels(screen, *reference, window_w, window_h - menu_h, menu_h, crop, diff);
    return true;
  });
  ASSERT_TRUE(reference_errors.empty()) << reference_errors;
  ASSERT_TRUE(s) << "the drawing never showed";
  ASSERT_TRUE(differing) << "compare gave no metric for the view below bars " << menu_h << " high";
  // Edges may differ by a pixel where the window and the offscreen target resolve differently.
  EXPECT_LT(*differing / view_pixels, 0.005) << *differing << " pixels differ; see " << diff;
  if (*differing / view_pixels < 0.005) fs::remove(diff);
}

TEST(FirstWindow, shows_the_error_of_an_unsupported_file) {
  Home home;
  const fs::path notes = home.work / "notes.txt";
  std::ofstream(notes) << "not a drawing";
  Korvaine app(home, {notes.string()});
  ASSERT_GT(app.pid(), 0);
  auto s = screen_when(app, "unsupported", [](const Screen& s) { return s.count({235, 110, 100}, 8) > 200; });
  ASSERT_TRUE(s) << "the error text never showed";
  // The view starts below the menu bar and the navigation bar, whose texts are grey too.
  const int top = window_y + menu_bar_height(*s);
  EXPECT_EQ(s->count({160, 160, 160}, 12, window_x, top, window_x + window_w, window_y + window_h), 0)
      << "the placeholder shows beside the error";
}

TEST(FirstWindow, wraps_through_the_menu_and_the_notice_goes_by_itself) {
  Home home;
  for (const char* name : {"a.dxf", "b.dxf"}) std::ofstream(home.work / name) << plan_dxf();
  Korvaine app(home, {(home.work / "a.dxf").string()});
  ASSERT_GT(app.pid(), 0);
  ASSERT_TRUE(screen_when(app, "wrap_before", [](const Screen& s) { return s.count(red, 0) > 10000; }));
  // White notice text centred near the bottom of the window (its antialiased pixels blend on
  // sRGB-encoded values, so few are within a few levels of white).
  const auto notice_pixels = [](const Screen& s) {
    return s.count({255, 255, 255}, 30, window_x + 350, window_y + window_h - 80, window_x + window_w - 350,
                   window_y + window_h);
  };
  // In a two-file folder every step wraps: Previous from the first file, Next from the last.
  // The steps keep coming while the screen is read, so a slow read still finds a notice.
  std::atomic<bool> stepping{true};
  std::thread stepper([&] {
    for (int i = 0; stepping && i < 40; ++i) {
      const auto command = i % 2 == 0 ? instance::MenuCommand::previous : instance::MenuCommand::next;
      EXPECT_EQ(send_request_datagram(home.open_socket(app.pid()), instance::MenuRequest{command}), "");
      std::this_thread::sleep_for(400ms);
    }
  });
  auto shown = screen_when(app, "wrap_notice", [&](const Screen& s) { return notice_pixels(s) > 50; }, 15s);
  stepping = false;
  stepper.join();
  ASSERT_TRUE(shown) << "no wrap notice";
  // No input arrives from here on: the frame requested for the notice's end removes it.
  auto gone = screen_when(app, "wrap_gone", [&](const Screen& s) { return notice_pixels(s) == 0; }, 10s);
  EXPECT_TRUE(gone) << "the wrap notice stayed";

  // The menu's Quit ends the process normally; ImGui's memory is kept in the settings folder.
  ASSERT_EQ(send_request_datagram(home.open_socket(app.pid()), instance::MenuRequest{instance::MenuCommand::quit}), "");
  EXPECT_EQ(app.wait_exit(30s), std::optional<int>(0));
  EXPECT_TRUE(fs::exists(home.folder.path() / "config" / "Korvaine" / "imgui.ini"));
}

// The CPU time the process has used, user and system together.
std::chrono::duration<double> cpu_time(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the parenthesised command name: state is the 3rd, utime the 14th, stime the 15th.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return std::chrono::duration<double>(ticks / double(::sysconf(_SC_CLK_TCK)));
}

// Whether a thread of the process has the name `name` (as the kernel keeps it, 15 bytes).
bool has_thread(pid_t pid, const std::string& name) {
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream in(task.path() / "comm");
    std::string comm;
    if (std::getline(in, comm) && comm == name) return true;
  }
  return false;
}

// The share of one core the process uses over `span`.
double core_share(pid_t pid, std::chrono::milliseconds span) {
  const auto before = cpu_time(pid);
  std::this_thread::sleep_for(span);
  return (cpu_time(pid) - before) / std::chrono::duration<double>(span);
}

// The ids of the process's X windows (all, or only the mapped ones), by xdotool.
std::vector<std::string> x_windows(pid_t pid, bool visible_only) {
  const std::string command = std::string("xdotool search ") + (visible_only ? "--onlyvisible " : "") + "--pid " +
                              std::to_string(pid) + " 2>/dev/null";
  std::vector<std::string> ids;
  if (FILE* out = ::popen(command.c_str(), "r")) {
    char line[64];
    while (std::fgets(line, sizeof line, out)) {
      std::string id(line);
      while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
      if (!id.empty()) ids.push_back(id);
    }
    ::pclose(out);
  }
  return ids;
}

// An ASCII STL cube of side 2 about the origin, two facets a side.
std::string cube_stl() {
  std::string text = "solid cube\n";
  const int quads[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
  auto vertex = [](int i) {
    return "vertex " + std::to_string(i & 1 ? 1 : -1) + " " + std::to_string(i & 2 ? 1 : -1) + " " +
           std::to_string(i & 4 ? 1 : -1) + "\n";
  };
  for (const auto& q : quads) {
    for (const auto& t : {std::array{q[0], q[1], q[2]}, std::array{q[0], q[2], q[3]}}) {
      text += "facet normal 0 0 0\nouter loop\n" + vertex(t[0]) + vertex(t[1]) + vertex(t[2]) + "endloop\nendfacet\n";
    }
  }
  return text + "endsolid cube\n";
}

struct QualityCase {
  const char* name;
  std::function<void(app::Preferences&)> adjust;
};

class FirstWindow3d : public ::testing::TestWithParam<QualityCase> {};

// The quality probe chooses the fast settings on lavapipe; the chosen ones (PBR, 4x MSAA, soft
// shadows, anti-aliasing accumulated while the view is still) draw 32 frames before they settle.
TEST_P(FirstWindow3d, draws_a_3d_model_and_sleeps_once_it_is_drawn) {
  Home home(GetParam().adjust);
  const fs::path part = home.work / "part.stl";
  std::ofstream(part) << cube_stl();
  Korvaine app(home, {part.string()});
  ASSERT_GT(app.pid(), 0);
  // The model covers the middle of the view, and neither the start-up card nor the model
  // preparation card (both on (25, 28, 34)) is left over it.
  const int cx = window_x + window_w / 2, cy = window_y + window_h / 2;
  const auto drawn = [&](const Screen& s) {
    // The left edge halfway down: below the bars over the view, beside the model.
    return s.count(background, 0, window_x, cy - 20, window_x + 40, cy + 20) == 1600 &&
           s.count(background, 3, cx - 50, cy - 50, cx + 50, cy + 50) == 0 && s.count({25, 28, 34}, 0) == 0;
  };
  auto s = screen_when(app, std::string("scene_") + GetParam().name, drawn);
  ASSERT_TRUE(s) << "the model never showed";
  // Once drawn (and accumulated), nothing asks for a frame, and the picture stays as it is. The
  // 32 accumulation frames take a second each on lavapipe when the machine is busy.
  wait_for([&] { return core_share(app.pid(), 1s) < 0.02; }, 180s);
  const double idle = core_share(app.pid(), 2s);
  EXPECT_LT(idle, 0.02) << "an idle 3D view keeps drawing";
  auto later = grab(artifacts() / (std::string("scene_later_") + GetParam().name + ".png"));
  ASSERT_TRUE(later);
  EXPECT_TRUE(drawn(*later));
  // The probe's measurements that only fill the report wait for the first drawn view; by the
  // time the window idles they have run, and the report holds every one of them.
  std::ifstream log(home.folder.path() / "state" / "Korvaine" / "logs" / "quality.log");
  const std::string report((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(report.find("  1080p textured shading with 4x MSAA: "), std::string::npos) << report;
  EXPECT_EQ(report.find("not measured"), std::string::npos) << report;
  ASSERT_EQ(send_request_datagram(home.open_socket(app.pid()), instance::MenuRequest{instance::MenuCommand::quit}), "");
  EXPECT_EQ(app.wait_exit(30s), std::optional<int>(0));
}

INSTANTIATE_TEST_SUITE_P(Quality, FirstWindow3d,
                         ::testing::Values(QualityCase{"probed", {}},
                                           QualityCase{"chosen",
                                                       [](app::Preferences& p) {
                                                         p.manual_quality_3d = true;
                                                         p.shading_mode_3d = app::ShadingMode3d::pbr;
                                                         p.msaa_samples_3d = app::MsaaSamples3d::x4;
                                                         p.shadow_quality_3d = app::ShadowQuality3d::soft_low;
                                                         p.still_view_aa_3d = true;
                                                       }}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FirstWindow, sleeps_while_idle_and_while_hidden_and_activate_shows_it_again) {
  Home home;
  const fs::path plan = home.work / "plan.dxf";
  std::ofstream(plan) << plan_dxf();
  Korvaine app(home, {plan.string()});
  ASSERT_GT(app.pid(), 0);
  ASSERT_TRUE(screen_when(app, "idle_plan", [](const Screen& s) { return s.count(red, 0) > 10000; }));
  // The drawing shows as soon as its renderer is built, while the graphics start-up thread still
  // runs the quality probe's last measurements, builds pipelines and saves the pipeline cache:
  // on a busy machine for seconds more. The idle window is measured once that thread has ended
  // and the frames after it (the refinement of the drawing, the settling frames) have stopped.
  const std::string startup_thread = base::os_thread_name("graphics-startup");
  ASSERT_TRUE(wait_for([&] { return !has_thread(app.pid(), startup_thread); }, start_limit))
      << "the graphics start-up never ended";
  wait_for([&] { return core_share(app.pid(), 1s) < 0.02; }, 60s);
  const double idle = core_share(app.pid(), 2s);
  EXPECT_LT(idle, 0.02) << "an idle window keeps drawing";

  // Without a window manager an unmapped window stands in for a minimised one: SDL reports it
  // hidden and the loop sleeps on events.
  std::vector<std::string> windows;
  wait_for([&] { return !(windows = x_windows(app.pid(), true)).empty(); }, 10s);
  ASSERT_FALSE(windows.empty()) << "xdotool finds no window of the process";
  for (const std::string& id : windows) ASSERT_EQ(run("xdotool windowunmap " + id), 0);
  ASSERT_TRUE(wait_for([&] { return x_windows(app.pid(), true).empty(); }, 10s));
  std::this_thread::sleep_for(500ms);
  const double hidden = core_share(app.pid(), 5s);
  EXPECT_LT(hidden, 0.02) << "a hidden window spins";

  // A hand-off Activate is taken without a frame and shows the window again.
  ASSERT_EQ(send_request_datagram(home.open_socket(app.pid()), instance::ActivateRequest{}), "");
  EXPECT_TRUE(wait_for([&] { return !x_windows(app.pid(), true).empty(); }, 10s)) << "Activate left it hidden";
  EXPECT_TRUE(screen_when(app, "idle_restored", [](const Screen& s) { return s.count(red, 0) > 10000; }, 20s));
  ASSERT_EQ(send_request_datagram(home.open_socket(app.pid()), instance::MenuRequest{instance::MenuCommand::quit}), "");
  EXPECT_EQ(app.wait_exit(30s), std::optional<int>(0));
}

}  // namespace
}  // namespace korvaine

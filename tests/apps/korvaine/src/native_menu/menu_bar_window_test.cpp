// The menu bar in a real window under Xvfb: it is driven with the pointer (moved through SDL,
// button presses pushed as SDL events), it draws its items enabled or dimmed by the menu state
// that arrives on its socket, and a chosen item reaches the application's open-request socket
// as the right request datagram. The user folders point at a temporary folder.
#include <SDL2/SDL.h>
#include <gtest/gtest.h>
#include <stb/stb_image_write.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>

#include "apps/korvaine/src/native_menu/menu_bar.h"
#include "libs/base/user_folders.h"
#include "tests/platform/gpu/gpu_test_support.h"
#include "tests/support/temp_folder.h"

namespace korvaine::native_menu {
namespace {

using instance::MenuState;

// Runs the script each frame before the bar draws; the script returns false when done.
class ScriptApp : public shell::App {
 public:
  using Script = std::function<bool(shell::Frame&)>;
  explicit ScriptApp(Script script) : script_(std::move(script)) {}
  void update(shell::Frame& frame) override {
    if (script_(frame)) {
      frame.context.request_repaint_after(5);
    } else {
      frame.context.close();
    }
  }

 private:
  Script script_;
};

struct Fixture {
  test_support::TempFolder home;
  std::shared_ptr<instance::OpenRequestSocket> requests;  // the application's side
  std::vector<std::string> log;
  std::shared_ptr<gpu::testing::Messages> messages = std::make_shared<gpu::testing::Messages>();

  Fixture() {
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);
    auto folder = base::ensure_user_folder(base::UserFolder::caches);
    if (folder) {
      auto bound = instance::bind_open_request_socket(*folder, ::getpid());
      if (bound) requests = std::move(*bound);
    }
  }

  // The next request datagram, if one is waiting.
  std::optional<std::string> take_request() const {
    char buffer[65536];
    ssize_t got = ::recv(requests->fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0) return std::nullopt;
    return std::string(buffer, std::size_t(got));
  }

  base::Result<void> run(MenuBar*& bar_out, ScriptApp::Script script) {
    gpu::testing::keep_driver_modules_loaded();
    shell::WindowOptions options;
    options.title = "Korvaine menu bar test";
    options.gpu.validation = true;
    options.gpu.error_callback = [m = messages](gpu::MessageSeverity s, const std::string& t) {
      m->add(s, t);
    };
    std::unique_ptr<MenuBar> bar =
        MenuBar::open([this](const std::string& line) { log.push_back(line); });
    bar_out = bar.get();
    return shell::run(options,
                      [&](shell::CreationContext&) -> base::Result<std::unique_ptr<shell::App>> {
                        return with_menu_bar(std::make_unique<ScriptApp>(std::move(script)), *bar);
                      });
  }
};

SDL_Window* test_window() {
  for (Uint32 id = 1; id < 16; ++id) {
    if (SDL_Window* window = SDL_GetWindowFromID(id)) return window;
  }
  return nullptr;
}

// Moves the pointer (the X server's, as a user would) and presses the left button once.
// Returns false until ImGui sees the pointer there, then pushes the press. Presses are at
// least four frames apart, so a press has been seen and answered before the next.
bool press_at(ImVec2 point, uint64_t frame_index) {
  static uint64_t last_press = 0;
  SDL_Window* window = test_window();
  if (!window || frame_index < last_press + 4) return false;
  const ImVec2 seen = ImGui::GetIO().MousePos;
  if (std::abs(seen.x - point.x) > 0.5f || std::abs(seen.y - point.y) > 0.5f) {
    SDL_WarpMouseInWindow(window, int(point.x), int(point.y));
    return false;
  }
  SDL_Event event{};
  event.type = SDL_MOUSEBUTTONDOWN;
  event.button.windowID = SDL_GetWindowID(window);
  event.button.button = SDL_BUTTON_LEFT;
  event.button.state = SDL_PRESSED;
  event.button.clicks = 1;
  event.button.x = int(point.x);
  event.button.y = int(point.y);
  SDL_PushEvent(&event);
  last_press = frame_index;
  return true;
}

const MenuBar::DrawnItem* find_item(const MenuBar& bar, std::string_view menu,
                                    std::string_view title) {
  for (const auto& item : bar.drawn_items()) {
    if (item.menu == menu && item.title == title) return &item;
  }
  return nullptr;
}

ImVec2 centre(const MenuBar::DrawnItem& item) {
  return {std::floor((item.min.x + item.max.x) / 2), std::floor((item.min.y + item.max.y) / 2)};
}

// Calls `visit` with the brightest channel of every pixel inside the item's rectangle.
template <typename Visit>
void for_each_pixel(const shell::Frame::Image& image, const MenuBar::DrawnItem& item, float scale,
                    Visit visit) {
  for (int y = int(item.min.y * scale); y < int(item.max.y * scale); ++y) {
    for (int x = int(item.min.x * scale); x < int(item.max.x * scale); ++x) {
      if (x < 0 || y < 0 || x >= int(image.width) || y >= int(image.height)) continue;
      const uint8_t* p = &image.rgba[(std::size_t(y) * image.width + std::size_t(x)) * 4];
      visit(std::max({int(p[0]), int(p[1]), int(p[2])}));
    }
  }
}

// The brightest value inside the item: text drawn enabled is brighter than the same text
// dimmed.
int brightest(const shell::Frame::Image& image, const MenuBar::DrawnItem& item, float scale) {
  int best = 0;
  for_each_pixel(image, item, scale, [&](int value) { best = std::max(best, value); });
  return best;
}

// How many pixels inside the item are drawn in full white (enabled text and check marks).
int white_pixels(const shell::Frame::Image& image, const MenuBar::DrawnItem& item, float scale) {
  int count = 0;
  for_each_pixel(image, item, scale, [&](int value) { count += value >= 250; });
  return count;
}

constexpr std::string_view file_items[] = {"Open\xE2\x80\xA6", "Export Current View\xE2\x80\xA6",
                                           "Move Current File to Trash\xE2\x80\xA6",
                                           "Previous File", "Next File"};

// One look at the open File menu: the brightness of each item, in file_items order.
struct Look {
  std::vector<int> brightness;
  shell::Frame::Image image;
};

TEST(MenuBarWindow, draws_items_by_menu_state_and_sends_the_chosen_command) {
  Fixture fixture;
  ASSERT_TRUE(fixture.requests) << "the open-request socket could not be bound";
  MenuBar* bar = nullptr;
  std::vector<Look> looks;
  std::vector<std::string> errors;
  std::vector<std::string> received;
  int step = 0;
  int frames = 0;
  int menu_open_frames = 0;  // consecutive frames with the File menu's items laid out
  bool capture_pending = false;
  float scale = 1.0f;
  // Each step waits for its condition; the whole script gives up after this many frames.
  constexpr int frame_limit = 600;

  // Captures the window with the File menu open (once it has been laid out for two frames, so
  // the popup is visible); false while it is not time yet.
  auto capture_file_menu = [&](shell::Frame& frame) {
    if (capture_pending || menu_open_frames < 3) return false;
    std::vector<MenuBar::DrawnItem> items;
    for (auto title : file_items) items.push_back(*find_item(*bar, "File", title));
    capture_pending = true;
    frame.capture_window([&, items](base::Result<shell::Frame::Image> image) {
      capture_pending = false;
      if (!image) return errors.push_back(image.error());
      Look l;
      for (const auto& item : items) l.brightness.push_back(brightest(*image, item, scale));
      l.image = std::move(*image);
      looks.push_back(std::move(l));
    });
    return true;
  };

  auto ran = fixture.run(bar, [&](shell::Frame& frame) -> bool {
    scale = frame.pixels_per_point;
    if (++frames > frame_limit || !errors.empty()) return false;
    while (auto request = fixture.take_request()) received.push_back(*request);
    menu_open_frames = find_item(*bar, "File", file_items[0]) ? menu_open_frames + 1 : 0;
    if (frame.index < 2) return true;
    const MenuBar::DrawnItem* file = find_item(*bar, "File", "File");
    auto item = [&](std::size_t i) { return find_item(*bar, "File", file_items[i]); };
    switch (step) {
      case 0:  // Before any menu state: open the File menu and look at it.
        if (file && press_at(centre(*file), frame.index)) step = 1;
        return true;
      case 1:
        if (capture_file_menu(frame)) step = 2;
        return true;
      case 2:  // The application's state: commands available, no document, one file.
        if (looks.size() == 1) {
          auto sent = instance::send_menu_state(
              {.available = true, .document = false, .files = 1, .fullscreen = false});
          if (!sent) return errors.push_back(sent.error()), false;
          step = 3;
        }
        return true;
      case 3:  // Once the bar has read it, look again with the menu still open.
        if (bar->state().available && capture_file_menu(frame)) step = 4;
        return true;
      case 4:  // Choose the dimmed "Previous File": nothing may be sent.
        if (looks.size() == 2 && item(3) && press_at(centre(*item(3)), frame.index)) step = 5;
        return true;
      case 5:  // Then "Move Current File to Trash…" (opening the menu again if it closed).
        if (item(2)) {
          if (press_at(centre(*item(2)), frame.index)) step = 6;
        } else if (file) {
          press_at(centre(*file), frame.index);
        }
        return true;
      case 6:  // Once that arrived, open the menu again and choose "Open…".
        if (received.empty()) return true;
        if (item(0)) {
          if (press_at(centre(*item(0)), frame.index)) step = 7;
        } else if (file) {
          press_at(centre(*file), frame.index);
        }
        return true;
      default:
        return received.size() < 2;
    }
  });
  ASSERT_TRUE(ran) << ran.error();
  ASSERT_TRUE(errors.empty()) << errors.front();
  ASSERT_EQ(looks.size(), 2u) << "stopped at step " << step;
  const char* folder = std::getenv("KORVAINE_TEST_ARTIFACTS");
  for (std::size_t i = 0; i < looks.size(); ++i) {
    const auto& image = looks[i].image;
    const std::string png =
        std::string(folder ? folder : ".") + "/menu_bar_" + std::to_string(i) + ".png";
    stbi_write_png(png.c_str(), int(image.width), int(image.height), 4, image.rgba.data(),
                   int(image.width * 4));
  }
  // Before any state every File item is dimmed; after it Open and Delete are drawn enabled,
  // Export (no document), Previous and Next (one file) stay dimmed.
  const std::vector<int>& before = looks[0].brightness;
  const std::vector<int>& after = looks[1].brightness;
  const int enabled_floor = *std::max_element(before.begin(), before.end()) + 40;
  SCOPED_TRACE("brightness before " + testing::PrintToString(before) + ", after " +
               testing::PrintToString(after));
  EXPECT_GE(after[0], enabled_floor);
  EXPECT_LT(after[1], enabled_floor);
  EXPECT_GE(after[2], enabled_floor);
  EXPECT_LT(after[3], enabled_floor);
  EXPECT_LT(after[4], enabled_floor);
  EXPECT_EQ(received, (std::vector<std::string>{R"({"Menu":"Delete"})", R"({"Menu":"Open"})"}));
  EXPECT_TRUE(fixture.log.empty()) << fixture.log.front();
  const auto texts = fixture.messages->take();
  EXPECT_TRUE(texts.empty()) << gpu::testing::joined(texts);
}

// The File menu's Recent Files lists the state's files newest first; choosing one sends the
// open request a second launch would send for that path.
TEST(MenuBarWindow, recent_files_list_newest_first_and_open_the_chosen_file) {
  Fixture fixture;
  ASSERT_TRUE(fixture.requests) << "the open-request socket could not be bound";
  MenuBar* bar = nullptr;
  const std::vector<std::string> recent{"/srv/plans/b.dxf", "/srv/plans/a \"quoted\".dxf"};
  std::vector<std::string> received;
  std::vector<std::string> listed;
  std::vector<std::string> errors;
  int step = 0;
  int frames = 0;
  auto ran = fixture.run(bar, [&](shell::Frame& frame) -> bool {
    if (++frames > 600 || !errors.empty()) return false;
    while (auto request = fixture.take_request()) received.push_back(*request);
    if (frame.index < 2) return true;
    const MenuBar::DrawnItem* file = find_item(*bar, "File", "File");
    const MenuBar::DrawnItem* submenu = find_item(*bar, "File", "Recent Files");
    switch (step) {
      case 0: {
        auto sent = instance::send_menu_state({.available = true, .recent_files = recent});
        if (!sent) return errors.push_back(sent.error()), false;
        step = 1;
        return true;
      }
      case 1:
        if (bar->state().recent_files == recent && file && press_at(centre(*file), frame.index)) step = 2;
        return true;
      case 2:  // Hovering opens the submenu.
        if (submenu) {
          SDL_WarpMouseInWindow(test_window(), int(centre(*submenu).x), int(centre(*submenu).y));
          step = 3;
        }
        return true;
      case 3: {
        listed.clear();
        for (const auto& item : bar->drawn_items()) {
          if (item.menu == "Recent Files") listed.emplace_back(item.title);
        }
        const MenuBar::DrawnItem* second = find_item(*bar, "Recent Files", recent[1]);
        if (listed.size() == 2 && second && press_at(centre(*second), frame.index)) step = 4;
        return true;
      }
      default:
        return received.empty();
    }
  });
  ASSERT_TRUE(ran) << ran.error();
  ASSERT_TRUE(errors.empty()) << errors.front();
  EXPECT_EQ(listed, recent);
  EXPECT_EQ(received, (std::vector<std::string>{R"({"Open":"/srv/plans/a \"quoted\".dxf"})"})) << "step " << step;
  EXPECT_TRUE(fixture.log.empty()) << fixture.log.front();
}

// The Fullscreen item carries a check mark exactly while the state says full screen.
TEST(MenuBarWindow, fullscreen_item_is_checked_by_the_state) {
  Fixture fixture;
  MenuBar* bar = nullptr;
  std::vector<int> white;  // the Fullscreen item's white pixels: state true, then false
  std::string error;
  int frames = 0;
  int menu_open_frames = 0;
  bool capture_pending = false;
  bool state_sent = false;
  float scale = 1.0f;
  auto ran = fixture.run(bar, [&](shell::Frame& frame) -> bool {
    scale = frame.pixels_per_point;
    if (++frames > 600 || !error.empty()) return false;
    const MenuBar::DrawnItem* view = find_item(*bar, "View", "View");
    const MenuBar::DrawnItem* item = find_item(*bar, "View", "Fullscreen");
    menu_open_frames = item ? menu_open_frames + 1 : 0;
    if (frame.index < 2 || capture_pending) return true;
    if (white.size() == 2) return false;
    const bool wanted = white.empty();
    if (!state_sent) {
      auto sent = instance::send_menu_state({.available = true, .fullscreen = wanted});
      if (!sent) return error = sent.error(), false;
      state_sent = true;
      return true;
    }
    if (bar->state().fullscreen != wanted) return true;
    if (!item) {
      if (view) press_at(centre(*view), frame.index);
      return true;
    }
    if (menu_open_frames < 3) return true;
    capture_pending = true;
    frame.capture_window([&, drawn = *item](base::Result<shell::Frame::Image> image) {
      capture_pending = false;
      if (!image) return error = image.error(), void();
      white.push_back(white_pixels(*image, drawn, scale));
      state_sent = false;
    });
    return true;
  });
  ASSERT_TRUE(ran) << ran.error();
  ASSERT_TRUE(error.empty()) << error;
  ASSERT_EQ(white.size(), 2u);
  // The title is white in both looks; the check mark adds its own pixels.
  EXPECT_GT(white[0], white[1] + 10) << "checked " << white[0] << ", unchecked " << white[1];
  EXPECT_GT(white[1], 0);
}

// Key equivalents act like choosing their item, and only when the item is enabled.
TEST(MenuBarWindow, key_equivalents_send_commands_of_enabled_items) {
  struct Case {
    const char* name;
    SDL_Keycode key;
    Uint16 mods;
  };
  // With commands available, no document and no files: Export is disabled.
  const Case cases[] = {
      {"Ctrl+O", SDLK_o, KMOD_LCTRL},
      {"Ctrl+Shift+S without a document", SDLK_s, KMOD_LCTRL | KMOD_LSHIFT},
      {"Ctrl+S is no shortcut", SDLK_s, KMOD_LCTRL},
      {"O alone", SDLK_o, KMOD_NONE},
      {"Ctrl+Alt+Q", SDLK_q, KMOD_LCTRL | KMOD_LALT},
      {"Ctrl+,", SDLK_COMMA, KMOD_LCTRL},
      {"Ctrl+F", SDLK_f, KMOD_LCTRL},
      {"Ctrl+?", SDLK_SLASH, KMOD_LCTRL | KMOD_LSHIFT},
      {"Ctrl+Q", SDLK_q, KMOD_LCTRL},
  };
  const std::vector<std::string> expected = {R"({"Menu":"Open"})", R"({"Menu":"Preferences"})",
                                             R"({"Menu":"Fullscreen"})", R"({"Menu":"Help"})",
                                             R"({"Menu":"Quit"})"};
  Fixture fixture;
  ASSERT_TRUE(fixture.requests) << "the open-request socket could not be bound";
  MenuBar* bar = nullptr;
  std::vector<std::string> received;
  std::string error;
  std::size_t next_case = 0;
  uint64_t pressed_at = 0;
  bool key_down = false;
  int frames = 0;
  auto push_key = [](const Case& c, bool down) {
    SDL_SetModState(SDL_Keymod(c.mods));
    SDL_Event event{};
    event.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    event.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    event.key.keysym.sym = c.key;
    event.key.keysym.scancode = SDL_GetScancodeFromKey(c.key);
    event.key.keysym.mod = c.mods;
    if (SDL_Window* window = test_window()) event.key.windowID = SDL_GetWindowID(window);
    SDL_PushEvent(&event);
  };
  auto ran = fixture.run(bar, [&](shell::Frame& frame) -> bool {
    if (++frames > 600) return false;
    while (auto request = fixture.take_request()) received.push_back(*request);
    if (frame.index < 2) return true;
    if (frame.index == 2) {
      auto sent = instance::send_menu_state({.available = true});
      if (!sent) return error = sent.error(), false;
    }
    if (!bar->state().available) return true;
    if (key_down && frame.index >= pressed_at + 2) {
      push_key(cases[next_case - 1], false);
      key_down = false;
      pressed_at = frame.index;
    } else if (!key_down && frame.index >= pressed_at + 2) {
      if (next_case == std::size(cases)) return received.size() < expected.size();
      push_key(cases[next_case++], true);
      key_down = true;
      pressed_at = frame.index;
    }
    return true;
  });
  SDL_SetModState(KMOD_NONE);
  ASSERT_TRUE(ran) << ran.error();
  ASSERT_TRUE(error.empty()) << error;
  EXPECT_EQ(next_case, std::size(cases));
  EXPECT_EQ(received, expected);
  EXPECT_TRUE(fixture.log.empty()) << fixture.log.front();
}

}  // namespace
}  // namespace korvaine::native_menu

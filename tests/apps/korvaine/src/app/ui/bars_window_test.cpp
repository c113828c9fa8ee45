// The navigation bar, the 2D tools bar, the 3D display bar, the Rendering window and the export
// dialog in the real window under Xvfb on lavapipe, driven by the window harness. Controls are
// found by moving the pointer along their bar, one point a frame, until ImGui reports the
// control hovered, then clicked. Captures are compared with the reviewed references beside this
// test (KORVAINE_UPDATE_REFERENCES=1 rewrites them; review each new image).
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <stb/stb_image_write.h>

#include <fstream>
#include <functional>
#include <sstream>

#include <SDL2/SDL.h>

#include "apps/korvaine/src/app/preferences/preferences.h"
#include "apps/korvaine/src/native_menu/menu_bar.h"
#include "tests/apps/korvaine/src/app/update/x_pointer.h"
#include "tests/apps/korvaine/src/app/window_harness.h"

namespace korvaine::test_support {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path reference_folder() { return KORVAINE_WINDOW_REFERENCES; }

// An ASCII STL tetrahedron: surfaces, no texture.
std::string tetrahedron_stl() {
  const char* faces[][3] = {{"0 0 0", "1 0 0", "0 1 0"}, {"0 0 0", "0 0 1", "1 0 0"},
                            {"0 0 0", "0 1 0", "0 0 1"}, {"1 0 0", "0 0 1", "0 1 0"}};
  std::string s = "solid t\n";
  for (const auto& f : faces) {
    s += "facet normal 0 0 0\nouter loop\n";
    for (const char* v : f) s += std::string("vertex ") + v + "\n";
    s += "endloop\nendfacet\n";
  }
  return s + "endsolid t\n";
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The top `height_px` rows of a capture, written beside it as `<name>_top.png`; the path, or
// empty when the capture cannot be read.
fs::path crop_top(const fs::path& png, int height_px) {
  const Pixels pixels = read_png(png);
  if (pixels.width == 0 || pixels.height < height_px) return {};
  fs::path top = png;
  top.replace_filename(png.stem().string() + "_top.png");
  if (stbi_write_png(top.c_str(), pixels.width, height_px, 3, pixels.rgb.data(), pixels.width * 3) == 0) return {};
  return top;
}

using Step = std::function<bool(HarnessFrame&)>;

// The X pointer at a point of the window (points; the harness window is at one pixel per point).
void move_to(XPointer& pointer, ImVec2 at) { pointer.move_in_window(int(at.x), int(at.y)); }

// Finds the control `label` of the ImGui window `window` by moving the pointer over `points`
// (from the window's rectangle), one a frame, until ImGui reports the control hovered; then
// clicks it when asked. Done when clicked (or found, without a click); a control never hovered
// fails the test.
struct FindControl {
  XPointer* pointer;
  std::string window;
  std::string label;
  bool click = true;
  // The points to try, in order, for the window's rectangle.
  std::function<std::vector<ImVec2>(const ImRect&)> points;
  std::optional<ImVec2>* found_at = nullptr;

  Step step() {
    return [*this, tried = std::vector<ImVec2>(), next = std::size_t(0), pressed = false](HarnessFrame&) mutable {
      if (pressed) {
        pointer->button(1, false);
        return true;
      }
      ImGuiWindow* w = ImGui::FindWindowByName(window.c_str());
      if (!w || !w->WasActive) return false;
      if (tried.empty()) tried = points(w->Rect());
      if (next > 0 && GImGui->HoveredId == w->GetID(label.c_str())) {
        if (found_at) *found_at = tried[next - 1];
        if (!click) return true;
        pointer->button(1, true);
        pressed = true;
        return false;
      }
      if (next >= tried.size()) {
        ADD_FAILURE() << "\"" << label << "\" was never hovered in " << window;
        return true;
      }
      move_to(*pointer, tried[next]);
      ++next;
      return false;
    };
  }
};

// Points along the rows of a tool bar (its frame pads 7 points at the top, rows are 28 points
// tall, 4 apart), left to right, or from the last row back and right to left.
std::vector<ImVec2> bar_points(const ImRect& r, bool from_the_end) {
  std::vector<ImVec2> rows;
  // 12 points apart: every control of a bar is wider than that.
  for (float y = r.Min.y + 7 + 14; y < r.Max.y - 7; y += 32) {
    for (float x = r.Min.x + 12; x < r.Max.x - 10; x += 12) rows.push_back({x, y});
  }
  if (from_the_end) std::reverse(rows.begin(), rows.end());
  return rows;
}

std::vector<ImVec2> top_row_points(const ImRect& r) {
  std::vector<ImVec2> row;
  for (float x = r.Min.x + 4; x < r.Max.x; x += 8) row.push_back({x, (r.Min.y + r.Max.y) / 2});
  return row;
}

// Points of a window's lower part, row by row from its bottom, left to right (the export
// dialog's buttons end it).
std::vector<ImVec2> bottom_up_points(const ImRect& r) {
  std::vector<ImVec2> points;
  for (float y = r.Max.y - 8; y > r.Max.y - 120 && y > r.Min.y; y -= 8) {
    for (float x = r.Min.x + 10; x < r.Max.x - 10; x += 10) points.push_back({x, y});
  }
  return points;
}

constexpr const char* export_dialog_window = "Export current view###korvaine_image_export_dialog";

class BarsWindow : public ::testing::Test {
 protected:
  explicit BarsWindow(bool menu_bar = false)
      : harness(HarnessOptions{.limit = std::chrono::seconds(600), .menu_bar = menu_bar}) {}

  void run(std::vector<Step> steps, StepsEnd end = StepsEnd::script_closes) {
    ASSERT_TRUE(pointer.ready()) << "no X display";
    run_harness_steps(harness, std::move(steps), {}, end);
  }

  Step shown(const fs::path& file, bool scene) {
    return [file, scene, frames = 0](HarnessFrame& f) mutable {
      const app::ViewerState& s = f.app.state();
      // A scene is shown once its preparation card (shader compilation) has gone too.
      ImGuiWindow* card = ImGui::FindWindowByName("gpu_scene_preparing_status");
      const bool preparing = card && (card->Active || card->WasActive);
      const bool ok = f.app.graphics_ready() && s.model && bool(s.model->scene) == scene && !s.loading_path &&
                      s.current_path == file && (!scene || (s.atlases && !preparing));
      frames = ok ? frames + 1 : 0;
      return frames > 10;
    };
  }
  Step capture(const fs::path& png) {
    return [png, asked = false](HarnessFrame& f) mutable {
      if (!asked) {
        fs::remove(png);
        f.capture(png);
        asked = true;
        return false;
      }
      return fs::exists(png);
    };
  }
  Step wait_frames(int n) {
    return [n, left = n](HarnessFrame&) mutable { return --left <= 0; };
  }
  fs::path preferences_json() const { return harness.home() / "config" / "Korvaine" / "preferences.json"; }
  // The open export dialog switched to `format`, then captured to `png`.
  std::vector<Step> export_dialog_in(image_export::ExportFormat format, const fs::path& png) {
    return {check([format](HarnessFrame& f) {
              ASSERT_TRUE(f.app.window().export_options);
              f.app.window().export_options->format = format;
            }),
            wait_frames(3), capture(png)};
  }

  WindowHarness harness;
  XPointer pointer;
};

TEST_F(BarsWindow, navigation_and_the_2d_tools_bar_over_a_drawing) {
  for (const char* name : {"a.dxf", "b.dxf", "c.dxf", "d.dxf", "e.dxf"}) std::ofstream(harness.work() / name) << red_axes_dxf();
  const fs::path c = harness.work() / "c.dxf", e = harness.work() / "e.dxf", a = harness.work() / "a.dxf";
  harness.arguments() = {c.string()};
  const fs::path dark = test_artifacts() / "bars_2d_dark.png", white = test_artifacts() / "bars_2d_white.png",
                 export_png = test_artifacts() / "export_dialog_png.png",
                 export_jpeg = test_artifacts() / "export_dialog_jpeg.png";
  const auto nav_next = [this] {
    return FindControl{&pointer, "toolbar", "Next \xE2\x96\xB6", true, top_row_points}.step();
  };
  std::vector<Step> steps{
      [](HarnessFrame& f) { return f.app.state().folder_files.size() == 5; },
      shown(c, false),
      // The tools bar shows while the pointer is near the top of the drawing.
      [this](HarnessFrame&) {
        move_to(pointer, {300, 70});
        return true;
      },
      wait_frames(3),
      capture(dark),
      FindControl{&pointer, "tools_2d", "White background", true, [](const ImRect& r) { return bar_points(r, false); }}.step(),
      wait_frames(3),
      check([&](HarnessFrame& f) {
        EXPECT_EQ(f.app.state().preferences.white_background_cad, true);
        EXPECT_NE(read_text(preferences_json()).find("\"white_background_cad\": true"), std::string::npos);
      }),
      capture(white),
      // "3 / 5" → d → e, then Next on the fifth wraps to the first with its notice.
      nav_next(),
      shown(harness.work() / "d.dxf", false),
      nav_next(),
      shown(e, false),
      nav_next(),
      // The notice shows at once, while the first file opens, and goes by itself in 1.5 s: it
      // is looked for on every frame until it shows or its time is gone.
      [](HarnessFrame& f) {
        ImGuiWindow* notice = ImGui::FindWindowByName("folder_wrap_notice");
        if (notice && notice->Active) {
          EXPECT_EQ(f.app.state().wrap_kind, app::WrapKind::to_first);
          return true;
        }
        if (f.app.state().wrap_notice_time) return false;
        ADD_FAILURE() << "the wrap notice never showed";
        return true;
      },
      shown(a, false),
      // The captures of the export dialog wait for the notice to go.
      [](HarnessFrame& f) { return !f.app.state().wrap_notice_time; },
      // The export dialog from the tools bar, in PNG and in JPEG (no transparency box, no
      // ground plane for a drawing).
      FindControl{&pointer, "tools_2d", "Export current view", true, [](const ImRect& r) { return bar_points(r, false); }}
          .step(),
  };
  for (Step& step : export_dialog_in(image_export::ExportFormat::jpeg, export_jpeg)) steps.push_back(std::move(step));
  for (Step& step : export_dialog_in(image_export::ExportFormat::png, export_png)) steps.push_back(std::move(step));
  // "Choose file…" asks the save dialog (the seam) for a PNG named after the drawing and exports
  // the view to the chosen path.
  std::optional<desktop::SaveDialogOptions> asked;
  const fs::path exported = harness.work() / "exported.png";
  steps.push_back(check([&](HarnessFrame& f) {
    f.app.export_flow().hooks.save_dialog =
        [&](const desktop::SaveDialogOptions& dialog) -> base::Result<std::optional<fs::path>> {
      asked = dialog;
      return std::optional<fs::path>(exported);
    };
  }));
  steps.push_back(FindControl{&pointer, export_dialog_window, "Choose file\xE2\x80\xA6", true, bottom_up_points}.step());
  steps.push_back([&](HarnessFrame& f) { return fs::exists(exported) && !f.app.window().pending_export; });
  run(std::move(steps));
  ASSERT_TRUE(asked) << "the save dialog was never asked";
  EXPECT_EQ(asked->suggested_name, "a.png");
  EXPECT_EQ(asked->filter.label, "PNG image");
  EXPECT_GT(read_png(exported).width, 0) << "no image at the chosen path";
  for (const auto& [capture, name] : {std::pair{dark, "bars_2d_dark.png"},
                                      std::pair{white, "bars_2d_white.png"},
                                      std::pair{export_png, "export_dialog_png.png"},
                                      std::pair{export_jpeg, "export_dialog_jpeg.png"}}) {
    EXPECT_EQ(compare_with_reference(capture, reference_folder() / name, capture_tolerance(0.002)), "")
        << name;
  }
  // The navigation bar alone, tightly: it reads "3 / 5", "c.dxf" and "Zoom: 100%" in the first
  // capture.
  const fs::path navigation = crop_top(dark, 25);
  ASSERT_FALSE(navigation.empty());
  EXPECT_EQ(compare_with_reference(navigation, reference_folder() / "bars_navigation_3_of_5.png",
                                   capture_tolerance(0.0005)),
            "");
}

TEST_F(BarsWindow, the_3d_bar_and_the_rendering_window_over_a_scene) {
  const fs::path stl = harness.work() / "tetra.stl";
  std::ofstream(stl) << tetrahedron_stl();
  harness.arguments() = {stl.string()};
  const fs::path bar = test_artifacts() / "bars_3d.png", hover = test_artifacts() / "bars_3d_path_tracing_hover.png",
                 textured_hover = test_artifacts() / "bars_3d_textured_hover.png",
                 export_exr = test_artifacts() / "export_dialog_exr.png",
                 export_ultra_hdr = test_artifacts() / "export_dialog_ultra_hdr.png";
  std::optional<ImVec2> path_tracing_at;
  const auto bar_controls = [](const ImRect& r) { return bar_points(r, false); };
  std::vector<Step> steps{
      shown(stl, true),
      [this](HarnessFrame&) {
        move_to(pointer, {550, 600});
        return true;
      },
      wait_frames(10),
      capture(bar),
      // Disabled display modes: a click changes nothing.
      check([](HarnessFrame& f) { f.app.state().display_mode = app::DisplayMode3d::shaded_fill; }),
      FindControl{&pointer, "display_mode_3d", "Textured Fill", true, bar_controls}.step(),
      // The disabled Textured Fill button shows its hover text with the missing-texture line.
      wait_frames(5),
      capture(textured_hover),
      FindControl{&pointer, "display_mode_3d", "Path Tracing", true, bar_controls, &path_tracing_at}.step(),
      wait_frames(3),
      check([](HarnessFrame& f) { EXPECT_EQ(f.app.state().display_mode, app::DisplayMode3d::shaded_fill); }),
      // The disabled Path Tracing button still shows its hover text.
      wait_frames(5),
      capture(hover),
      // The only file of its folder: "◀ Previous" is disabled and its click opens nothing.
      FindControl{&pointer, "toolbar", "\xE2\x97\x80 Previous", true, top_row_points}.step(),
      wait_frames(3),
      check([&](HarnessFrame& f) {
        EXPECT_EQ(f.app.state().current_path, stl);
        EXPECT_FALSE(f.app.state().loading_path);
        EXPECT_FALSE(f.app.state().wrap_notice_time);
      }),
      // The export dialog from the 3D bar, in OpenEXR and Ultra HDR JPEG (with the ground plane
      // box of a 3D scene); Cancel closes it.
      FindControl{&pointer, "display_mode_3d", "Export current view", true, bar_controls}.step(),
  };
  for (Step& step : export_dialog_in(image_export::ExportFormat::open_exr, export_exr)) steps.push_back(std::move(step));
  for (Step& step : export_dialog_in(image_export::ExportFormat::ultra_hdr_jpeg, export_ultra_hdr)) {
    steps.push_back(std::move(step));
  }
  std::vector<Step> rest{
      FindControl{&pointer, export_dialog_window, "Cancel", true, bottom_up_points}.step(),
      wait_frames(3),
      check([](HarnessFrame& f) {
        EXPECT_FALSE(f.app.window().export_options);
        EXPECT_FALSE(f.app.window().pending_export);
      }),
      FindControl{&pointer, "display_mode_3d", "Rendering\xE2\x80\xA6", true, [](const ImRect& r) { return bar_points(r, true); }}
          .step(),
      wait_frames(5),
      check([this](HarnessFrame& f) {
        ASSERT_TRUE(f.app.window().rendering_panel_open);
        ImGuiWindow* panel = ImGui::FindWindowByName("Rendering###korvaine_rendering_panel");
        ASSERT_NE(panel, nullptr);
        const auto& view = *f.app.window().central_view;
        EXPECT_NEAR(panel->Pos.x, view.max_x - 420, 0.5);
        EXPECT_NEAR(panel->Pos.y, view.min_y + 70, 0.5);
        EXPECT_NEAR(panel->Size.x, 390, 0.5);
        f.app.state().preferences.msaa_samples_3d = app::MsaaSamples3d::off;
        f.app.state().preferences.shadow_quality_3d = app::ShadowQuality3d::hard;
        move_to(pointer, {panel->Pos.x + 195, panel->Pos.y + 200});
      }),
      // Scrolled to its end, Reset appearance writes the reset values to preferences.json.
      [this, turns = 0](HarnessFrame&) mutable {
        pointer.button(5, true);
        pointer.button(5, false);
        return ++turns >= 20;
      },
      wait_frames(5),
      FindControl{&pointer, "Rendering###korvaine_rendering_panel", "Reset appearance", true,
                  [](const ImRect& r) {
                    std::vector<ImVec2> column;
                    for (float y = r.Max.y - 6; y > r.Min.y + 30; y -= 8) column.push_back({(r.Min.x + r.Max.x) / 2, y});
                    return column;
                  }}
          .step(),
      wait_frames(3),
      check([&](HarnessFrame& f) {
        EXPECT_EQ(f.app.state().preferences.msaa_samples_3d, app::MsaaSamples3d::x4);
        const std::string json = read_text(preferences_json());
        EXPECT_NE(json.find("\"msaa_samples_3d\": \"x4\""), std::string::npos) << json;
        EXPECT_NE(json.find("\"shadow_quality_3d\": \"soft_high\""), std::string::npos) << json;
      }),
  };
  for (Step& step : rest) steps.push_back(std::move(step));
  run(std::move(steps));
  for (const auto& [capture, name] : {std::pair{bar, "bars_3d.png"},
                                      std::pair{hover, "bars_3d_path_tracing_hover.png"},
                                      std::pair{textured_hover, "bars_3d_textured_hover.png"},
                                      std::pair{export_exr, "export_dialog_exr.png"},
                                      std::pair{export_ultra_hdr, "export_dialog_ultra_hdr.png"}}) {
    EXPECT_EQ(compare_with_reference(capture, reference_folder() / name, capture_tolerance(0.002)), "")
        << name;
  }
}

// A Rendering window position saved in a larger (full-screen) window is brought into view when
// the window is shown.
TEST_F(BarsWindow, the_rendering_window_saved_off_screen_opens_on_screen) {
  const fs::path stl = harness.work() / "tetra.stl";
  std::ofstream(stl) << tetrahedron_stl();
  harness.arguments() = {stl.string()};
  fs::create_directories(harness.home() / "config" / "Korvaine");
  std::ofstream(harness.home() / "config" / "Korvaine" / "imgui.ini")
      << "[Window][Rendering###korvaine_rendering_panel]\nPos=3400,2000\nSize=390,600\nCollapsed=0\n\n";
  std::vector<Step> steps{
      shown(stl, true),
      FindControl{&pointer, "display_mode_3d", "Rendering\xE2\x80\xA6", true, [](const ImRect& r) { return bar_points(r, true); }}
          .step(),
      wait_frames(5),
      check([](HarnessFrame& f) {
        ASSERT_TRUE(f.app.window().rendering_panel_open);
        ImGuiWindow* panel = ImGui::FindWindowByName("Rendering###korvaine_rendering_panel");
        ASSERT_NE(panel, nullptr);
        const ImGuiViewport* viewport = ImGui::GetMainViewport();
        EXPECT_GE(panel->Pos.x, viewport->WorkPos.x);
        EXPECT_GE(panel->Pos.y, viewport->WorkPos.y);
        EXPECT_LE(panel->Pos.x + panel->Size.x, viewport->WorkPos.x + viewport->WorkSize.x + 0.5f);
        EXPECT_LE(panel->Pos.y + panel->Size.y, viewport->WorkPos.y + viewport->WorkSize.y + 0.5f);
      }),
  };
  run(std::move(steps));
}

// The window with the menu bar at its top, as the viewer draws it.
class BarsWindowWithMenuBar : public BarsWindow {
 protected:
  BarsWindowWithMenuBar() : BarsWindow(true) {}

  // A press and release on the menu bar's item `title` of `menu` (the menu's own title when
  // both are equal), as last drawn.
  Step click_menu_item(std::string menu, std::string title) {
    return [this, menu, title, pressed = false](HarnessFrame&) mutable {
      if (pressed) {
        pointer.button(1, false);
        return true;
      }
      for (const native_menu::MenuBar::DrawnItem& item : harness.menu_bar()->drawn_items()) {
        if (item.menu != menu || item.title != title) continue;
        move_to(pointer, {(item.min.x + item.max.x) / 2, (item.min.y + item.max.y) / 2});
        pointer.button(1, true);
        pressed = true;
      }
      return false;
    };
  }
  static bool popup_open() { return GImGui->OpenPopupStack.Size > 0; }
  static Step escape() {
    return [](HarnessFrame& f) {
      f.key(SDL_SCANCODE_ESCAPE);
      return true;
    };
  }
};

// Escape closes what is open, one thing a press, and the viewer goes on: the menu bar's open
// menu, a drop-down of the 3D bar, the Rendering window, the Settings window opened from the
// menu; with nothing open it quits.
TEST_F(BarsWindowWithMenuBar, escape_closes_the_open_menu_drop_down_and_windows_before_it_quits) {
  const fs::path stl = harness.work() / "tetra.stl";
  std::ofstream(stl) << tetrahedron_stl();
  harness.arguments() = {stl.string()};
  app::LightingScene3d lighting{};
  std::vector<Step> steps{
      shown(stl, true),
      click_menu_item("File", "File"),
      [](HarnessFrame&) { return popup_open(); },
      escape(),
      check([](HarnessFrame&) { EXPECT_FALSE(popup_open()) << "Escape left the menu open"; }),
      FindControl{&pointer, "display_mode_3d", "##lighting_scene_3d", true, [](const ImRect& r) { return bar_points(r, false); }}
          .step(),
      [&](HarnessFrame& f) {
        lighting = f.app.state().lighting_scene;
        return popup_open();
      },
      escape(),
      check([&](HarnessFrame& f) {
        EXPECT_FALSE(popup_open()) << "Escape left the drop-down open";
        EXPECT_EQ(f.app.state().lighting_scene, lighting);
      }),
      FindControl{&pointer, "display_mode_3d", "Rendering\xE2\x80\xA6", true, [](const ImRect& r) { return bar_points(r, true); }}
          .step(),
      [](HarnessFrame& f) { return f.app.window().rendering_panel_open; },
      escape(),
      check([](HarnessFrame& f) { EXPECT_FALSE(f.app.window().rendering_panel_open); }),
      click_menu_item("Korvaine", "Korvaine"),
      [](HarnessFrame&) { return popup_open(); },
      click_menu_item("Korvaine", "Settings\xE2\x80\xA6"),
      [](HarnessFrame& f) { return f.app.window().open_window.is(app::OpenWindow::Kind::preferences); },
      wait_frames(5),
      escape(),
      check([](HarnessFrame& f) { EXPECT_TRUE(f.app.window().open_window.none()) << "Escape left Settings open"; }),
      // Nothing is open: Escape quits.
      escape(),
  };
  run(std::move(steps), StepsEnd::application_closes);
}

}  // namespace
}  // namespace korvaine::test_support

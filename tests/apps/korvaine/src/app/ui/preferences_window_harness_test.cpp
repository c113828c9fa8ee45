// The Preferences window in the application's window through the harness: each page compared
// with its reviewed reference (regenerated with KORVAINE_UPDATE_REFERENCES=1), a backdrop
// click and Escape close it, ticking "Unlimited cache size" writes null to preferences.json, and the CAD
// file cache page measures a cache folder of known content and clears it. Controls are found by
// moving the pointer down the page until ImGui hovers the control's id.
#include <SDL2/SDL_scancode.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <fstream>
#include <sstream>

#include "tests/apps/korvaine/src/app/ui/window_steps.h"

namespace korvaine::test_support {
namespace {

namespace fs = std::filesystem;
using Kind = app::OpenWindow::Kind;

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

using Step = HarnessStep;

void run_steps(WindowHarness& harness, std::vector<Step> steps) { run_harness_steps(harness, std::move(steps)); }

Step open_preferences(std::size_t page) {
  return [page](HarnessFrame& f) {
    if (!f.app.graphics_ready()) return false;
    f.app.windows().preferences.page = page;
    f.app.window().open_window = {Kind::preferences};
    return true;
  };
}

Step expect_closed() {
  return [](HarnessFrame& f) {
    EXPECT_TRUE(f.app.window().open_window.none());
    return true;
  };
}

// Clicks the control labelled `label` (in the grid `table`, whose id seeds the control's), found
// by moving the pointer down the window at `x` points from its left.
Step click_control(std::string label, std::string table = {}, float x = 12,
                   std::string window = "korvaine_preferences_content") {
  return click_when_hovered(window, labelled_control(label, table), [x] { return x; }, label);
}

fs::path reference_folder() { return KORVAINE_WINDOW_REFERENCES; }

// Each page as drawn, captured with the pointer away from the dialog; the CAD file cache page
// once its first measurement (of a cache that does not exist yet) has arrived.
TEST(PreferencesWindow, each_page_as_drawn_then_a_backdrop_click_and_escape_close_it) {
  WindowHarness harness;
  const std::vector<std::string> pages{"preferences_general", "preferences_view_defaults", "preferences_cad_cache",
                                       "preferences_file_associations"};
  std::vector<Step> steps{open_preferences(0), [](HarnessFrame& f) {
                            f.move_pointer(1095, 755);
                            return true;
                          }};
  for (std::size_t page = 0; page < pages.size(); ++page) {
    steps.push_back([page](HarnessFrame& f) {
      f.app.windows().preferences.page = page;
      const app::windows::CacheUsage::Kind usage = f.app.windows().preferences.usage.kind;
      return page != 2 || (usage != app::windows::CacheUsage::Kind::unknown &&
                           usage != app::windows::CacheUsage::Kind::measuring);
    });
    steps.push_back(capture_into(test_artifacts() / (pages[page] + ".png")));
  }
  steps.push_back(captures_written(harness, pages.size()));
  steps.push_back([](HarnessFrame& f) {
    EXPECT_TRUE(f.app.window().open_window.is(Kind::preferences));
    f.click(4, 120);
    return true;
  });
  steps.push_back(expect_closed());
  steps.push_back(open_preferences(3));
  steps.push_back([](HarnessFrame& f) {
    f.key(SDL_SCANCODE_ESCAPE);
    return true;
  });
  steps.push_back(expect_closed());
  run_steps(harness, std::move(steps));
  for (const std::string& page : pages) {
    EXPECT_EQ(compare_with_reference(test_artifacts() / (page + ".png"), reference_folder() / (page + ".png"),
                                     capture_tolerance(0.002)),
              "");
  }
}

TEST(PreferencesWindow, configure_closes_it_for_the_editor_and_closing_the_editor_leaves_it_closed) {
  WindowHarness harness;
  run_steps(harness, {open_preferences(1), click_control("Configure\xE2\x80\xA6", "3d_view_preferences", 160),
                      [](HarnessFrame& f) {
                        EXPECT_TRUE(f.app.window().open_window.none());
                        EXPECT_TRUE(f.app.window().default_material_window_open);
                        f.key(SDL_SCANCODE_ESCAPE);
                        return true;
                      },
                      [](HarnessFrame& f) {
                        EXPECT_FALSE(f.app.window().default_material_window_open);
                        EXPECT_TRUE(f.app.window().open_window.none());
                        return true;
                      }});
}

TEST(PreferencesWindow, ticking_unlimited_writes_null_and_clearing_empties_the_cache) {
  WindowHarness harness;
  const fs::path cache = harness.home() / "cache" / "Korvaine" / "step-mesh-v4";
  fs::create_directories(cache);
  std::ofstream(cache / std::string(64, 'c'), std::ios::binary) << std::string(2048, 'x');
  std::ofstream(cache / std::string(64, 'd'), std::ios::binary) << std::string(1024, 'x');
  const fs::path saved = harness.home() / "config" / "Korvaine" / "preferences.json";
  run_steps(harness,
            {open_preferences(2),
             [](HarnessFrame& f) {
               const app::windows::CacheUsage& usage = f.app.windows().preferences.usage;
               if (usage.kind != app::windows::CacheUsage::Kind::bytes) return false;
               EXPECT_EQ(usage.bytes, 3072u);
               return true;
             },
             click_control("Unlimited cache size"),
             [&](HarnessFrame& f) {
               EXPECT_FALSE(f.app.state().preferences.step_cache_limit_gib);
               EXPECT_NE(read_text(saved).find("\"step_cache_limit_gib\": null"), std::string::npos) << read_text(saved);
               return true;
             },
             click_control("Clear CAD file cache"),
             [&](HarnessFrame& f) {
               const app::windows::PreferencesWindowState& p = f.app.windows().preferences;
               if (p.clearing || !p.cache_status) return false;
               EXPECT_EQ(*p.cache_status, "CAD file cache cleared.");
               EXPECT_TRUE(fs::is_empty(cache));
               return true;
             },
             [](HarnessFrame& f) {
               const app::windows::CacheUsage& usage = f.app.windows().preferences.usage;
               return usage.kind == app::windows::CacheUsage::Kind::bytes && usage.bytes == 0;
             }});
}

// The default-material editor when preferences.json cannot be replaced (a folder holding a
// file stands in its place once the application has read it): the edit holds and the save
// error shows until a later save succeeds.
TEST(DefaultMaterialWindow, a_failed_save_keeps_the_edit_and_its_error) {
  WindowHarness harness;
  const fs::path saved = harness.home() / "config" / "Korvaine" / "preferences.json";
  run_steps(harness, {[&](HarnessFrame& f) {
                        if (!f.app.graphics_ready()) return false;
                        fs::remove(saved);
                        fs::create_directories(saved);
                        std::ofstream(saved / "keep") << "a folder where the file belongs";
                        // An unsaved value for Reset to change.
                        f.app.state().preferences.default_material_3d.roughness = 0.2f;
                        f.app.window().default_material_window_open = true;
                        return true;
                      },
                      click_control("Reset to default", {}, 40, "korvaine_default_material"),
                      [](HarnessFrame& f) {
                        const app::ViewerState& s = f.app.state();
                        EXPECT_EQ(s.preferences.default_material_3d.roughness, 0.65f) << "the edit holds";
                        EXPECT_TRUE(s.status_error) << "the save error is kept for display";
                        EXPECT_TRUE(f.app.window().default_material_window_open);
                        return true;
                      }});
  EXPECT_TRUE(fs::is_directory(saved)) << "the save replaced what stood in the file's place";
}

}  // namespace
}  // namespace korvaine::test_support

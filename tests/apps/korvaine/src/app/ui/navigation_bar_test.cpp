// The navigation bar's texts as tables, and the bar itself in headless ImGui frames: the texts
// it draws (read through ImGui's text log) and its disabled buttons.
#include "apps/korvaine/src/app/ui/navigation_bar.h"

#include <gtest/gtest.h>

#include "tests/apps/korvaine/src/app/ui/ui_frames.h"

namespace korvaine::app::ui {
namespace {

// The index is zero-based and the text is not: index 2 of 12 files reads "3 / 12".
TEST(NavigationBarTexts, position_counts_from_one) {
  EXPECT_EQ(folder_position_text(2, 12), "3 / 12");
  EXPECT_EQ(folder_position_text(0, 1), "1 / 1");
}

// The factor is multiplied by 100 and shown without decimals, so 0.333 gives 33.3 and reads 33%.
// Nothing caps the figure at 100 or at three digits.
TEST(NavigationBarTexts, zoom_is_a_whole_percentage) {
  EXPECT_EQ(zoom_text(1.0f), "Zoom: 100%");
  EXPECT_EQ(zoom_text(1.25f), "Zoom: 125%");
  EXPECT_EQ(zoom_text(0.333f), "Zoom: 33%");
  EXPECT_EQ(zoom_text(12.0f), "Zoom: 1200%");
}

TEST(NavigationBarTexts, the_3d_hint_names_the_projection) {
  EXPECT_EQ(projection_hint_text(false), "3D perspective \xC2\xB7 Left-drag to orbit \xC2\xB7 Right-drag to pan");
  EXPECT_EQ(projection_hint_text(true), "3D orthographic \xC2\xB7 Left-drag to orbit \xC2\xB7 Right-drag to pan");
}

// The cases below fill these fields by position, so their order matters. Texts in shown must
// appear in the bar's log, and those in absent must not.
struct BarCase {
  const char* name;
  std::size_t file_count;
  std::size_t index;
  float zoom;
  std::vector<std::string> shown;
  std::vector<std::string> absent;
};

class NavigationBarFrames : public ::testing::TestWithParam<BarCase> {};

// The texts the bar draws in one frame, as ImGui logs them.
std::string drawn_text(UiFrames& ui) {
  // The body writes into this local by reference, which is why it is replaced before the function
  // returns.
  std::string logged;
  ui.body = [&](UpdateContext& u) {
    // Logging starts before the bar is drawn, or its texts would be missed. The buffer is read
    // before LogFinish, which empties it.
    ImGui::LogToBuffer();
    navigation_bar_contents(u);
    logged = GImGui->LogBuffer.c_str();
    ImGui::LogFinish();
  };
  ui.frame();
  // Later frames, such as those of a click, draw the bar without logging and without touching the
  // local above.
  ui.body = [](UpdateContext& u) { navigation_bar_contents(u); };
  return logged;
}

TEST_P(NavigationBarFrames, draws_the_position_and_zoom_and_steps_only_through_several_files) {
  const BarCase& c = GetParam();
  UiFrames ui;
  ASSERT_TRUE(ui.fonts_loaded());
  for (std::size_t i = 0; i < c.file_count; ++i) ui.state.folder_files.push_back("/d/" + std::to_string(i) + ".dxf");
  ui.state.folder_index = c.index;
  ui.state.view.zoom_factor = c.zoom;
  const std::string text = drawn_text(ui);
  for (const std::string& t : c.shown) EXPECT_NE(text.find(t), std::string::npos) << t << " in " << text;
  for (const std::string& t : c.absent) EXPECT_EQ(text.find(t), std::string::npos) << t << " in " << text;
  // Covers one file and none. The click must find its button, so a missing label fails the test
  // instead of passing as a click without effect.
  if (c.file_count < 2) {
    // Disabled: a click neither steps nor arms the wrap notice.
    for (const char* label : {"\xE2\x97\x80 Previous", "Next \xE2\x96\xB6"}) {
      ASSERT_TRUE(ui.click("frame", label));
      EXPECT_EQ(ui.state.folder_index, c.index) << label;
      EXPECT_FALSE(ui.state.wrap_notice_time) << label;
    }
  }
}

// With no file, neither the position nor a divider may be left over, hence the absent " / " and
// "|".
INSTANTIATE_TEST_SUITE_P(
    Table, NavigationBarFrames,
    ::testing::Values(BarCase{"third_of_five", 5, 2, 1.0f, {"3 / 5", "Zoom: 100%"}, {"Layers"}},
                      BarCase{"single_file", 1, 0, 1.25f, {"1 / 1", "Zoom: 125%"}, {}},
                      BarCase{"no_file", 0, 0, 1.0f, {"Zoom: 100%"}, {" / ", "|"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The name of the file shown (or loading) stands beside its place in the folder; a 3D view has
// no zoom factor to show.
TEST(NavigationBarContents, name_the_file_and_show_the_zoom_of_drawings_only) {
  struct Case {
    const char* name;
    bool loading;  // else displayed
    bool scene;
    std::vector<std::string> shown, absent;
  };
  // A file still loading is named like one on display, and with no scene known yet it gets the
  // zoom of a drawing.
  const Case cases[] = {
      {"a drawing loading", true, false, {"1 / 1", "part.x", "Zoom: 100%"}, {}},
      {"a drawing", false, false, {"1 / 1", "part.x", "Zoom: 100%"}, {"3D perspective"}},
      {"a 3D scene", false, true, {"1 / 1", "part.x", "3D perspective"}, {"Zoom"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new set of frames for each case, so no path or model carries over from the one before.
    UiFrames ui;
    ASSERT_TRUE(ui.fonts_loaded());
    const std::filesystem::path file = "/d/part.x";
    ui.state.folder_files = {file};
    if (c.loading) {
      ui.state.loading_path = file;
    } else {
      document::LoadedModel model;
      // An empty scene is enough to make the model count as 3D. It is added before the model moves
      // into the shared pointer, which gives only const access.
      if (c.scene) model.scene.emplace();
      ui.state.model = std::make_shared<const document::LoadedModel>(std::move(model));
      ui.state.current_path = file;
    }
    const std::string text = drawn_text(ui);
    for (const std::string& t : c.shown) EXPECT_NE(text.find(t), std::string::npos) << t << " in " << text;
    for (const std::string& t : c.absent) EXPECT_EQ(text.find(t), std::string::npos) << t << " in " << text;
  }
}

}  // namespace
}  // namespace korvaine::app::ui

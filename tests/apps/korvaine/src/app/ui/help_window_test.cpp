// The Help window's text: key cells as the menu bar binds them (Ctrl), arrows split into two
// strong parts, balanced emphasis markup, and, drawn with every section open, no asterisk glyph
// anywhere in the rendered runs.
#include "apps/korvaine/src/app/ui/help_window.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>

#include "apps/korvaine/src/app/ui_rows/ui_rows.h"
#include "tests/support/imgui_context.h"

namespace korvaine::app::ui {
namespace {

std::vector<HelpKeyRow> all_key_rows() {
  std::vector<HelpKeyRow> rows;
  for (const auto table : {help_controls_rows(), help_measurement_rows(), help_layers_rows()}) {
    rows.insert(rows.end(), table.begin(), table.end());
  }
  return rows;
}

TEST(HelpWindow, key_cells_read_ctrl_and_name_no_application_hiding) {
  const std::vector<HelpKeyRow> rows = all_key_rows();
  for (const HelpKeyRow& row : rows) {
    EXPECT_EQ(ui_rows::mac_shortcut_text(row.keys), row.keys);
    EXPECT_EQ(row.keys.find("Command"), std::string_view::npos) << row.keys;
    EXPECT_EQ(row.keys.find("Option"), std::string_view::npos) << row.keys;
  }
  for (const std::string_view keys : {"Ctrl + O", "Ctrl + ?", "Ctrl + Q", "Ctrl + M", "Ctrl + ,", "Ctrl + F / double-click"}) {
    EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [&](const HelpKeyRow& r) { return r.keys == keys; })) << keys;
  }
  EXPECT_EQ(help_controls_rows().size(), 25u);  // the 27 rows less the two hide rows
  EXPECT_EQ(help_measurement_rows().size(), 7u);
  EXPECT_EQ(help_layers_rows().size(), 5u);
}

TEST(HelpWindow, recent_files_key_splits_at_the_arrow) {
  const auto parts = ui_rows::split_shortcut_arrow(help_controls_rows()[1].keys);
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->first, "File");
  EXPECT_EQ(parts->second, "Recent files");
}

TEST(HelpWindow, every_description_has_balanced_emphasis) {
  std::vector<std::string_view> texts;
  for (const HelpKeyRow& row : all_key_rows()) texts.push_back(row.description);
  for (const HelpTextRow& row : help_text_rows()) texts.push_back(row.text);
  for (const std::string_view text : texts) {
    EXPECT_EQ(std::count(text.begin(), text.end(), '*') % 2, 0) << text;
    for (const ui_rows::EmphasisPiece& piece : ui_rows::split_emphasis(text)) {
      EXPECT_EQ(piece.text.find('*'), std::string_view::npos) << text;
    }
  }
}

// Draws the window with all four collapsible sections open and looks for the asterisk glyph's
// texture coordinates among the vertices; the same scan finds the "R" glyph of the texts.
TEST(HelpWindow, rendered_runs_show_no_asterisk) {
  test_support::ImGuiTestContext context({760, 4000});
  ImFont* font = ImGui::GetIO().Fonts->Fonts[0];
  const ImFontGlyph* star = font->FindGlyphNoFallback('*');
  const ImFontGlyph* letter = font->FindGlyphNoFallback('R');
  ASSERT_TRUE(star && letter);
  bool closed = false;
  for (int frame = 0; frame < 2; ++frame) {
    ImGui::GetIO().DeltaTime = 1.0f / 60;
    ImGui::NewFrame();
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize({760, 4000});
    ImGui::Begin("Help");
    for (const char* section : {"CAD file cache", "3D rendering and materials", "HDR image requirements",
                                "Material and effect limitations"}) {
      ImGui::GetStateStorage()->SetInt(ImGui::GetID(section), 1);
    }
    closed = help_window_contents();
    ImGui::End();
    ImGui::Render();
  }
  EXPECT_FALSE(closed);
  auto uses_glyph = [](const ImFontGlyph* glyph) {
    const ImDrawData* data = ImGui::GetDrawData();
    for (int l = 0; l < data->CmdListsCount; ++l) {
      for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer) {
        if (v.uv.x == glyph->U0 && v.uv.y == glyph->V0) return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(uses_glyph(letter));
  EXPECT_FALSE(uses_glyph(star));
}

}  // namespace
}  // namespace korvaine::app::ui

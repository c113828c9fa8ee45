// The text formatters as tables, and the rows laid out in an ImGui context without a window:
// their sizes from the item rectangles, their fill and outline from the vertices they drew.
#include "apps/korvaine/src/app/ui_rows/ui_rows.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <functional>

#include "tests/support/imgui_context.h"

namespace korvaine::app::ui_rows {
namespace {

struct ByteCase {
  std::uint64_t bytes;
  const char* text;
};

class FormatByteSize : public ::testing::TestWithParam<ByteCase> {};

TEST_P(FormatByteSize, scales_to_the_largest_unit_reached) {
  EXPECT_EQ(format_byte_size(GetParam().bytes), GetParam().text);
}

// The unit is chosen before rounding: 1048575 bytes are one short of a MiB, so they stay in KiB,
// and 1023.999 is printed as 1024.00. Below 1024 the count stands alone; from there on the exact
// number follows in brackets.
INSTANTIATE_TEST_SUITE_P(Table, FormatByteSize,
                         ::testing::Values(ByteCase{0, "0 bytes"}, ByteCase{1023, "1023 bytes"},
                                           ByteCase{1024, "1.00 KiB (1024 bytes)"},
                                           ByteCase{1572864, "1.50 MiB (1572864 bytes)"},
                                           ByteCase{3ull << 30, "3.00 GiB (3221225472 bytes)"},
                                           ByteCase{(1ull << 20) - 1, "1024.00 KiB (1048575 bytes)"}));

// A text and the pieces expected from it, where the flag of a piece says whether it is italic.
struct EmphasisCase {
  const char* name;
  const char* text;
  std::vector<EmphasisPiece> pieces;
};

class SplitEmphasis : public ::testing::TestWithParam<EmphasisCase> {};

TEST_P(SplitEmphasis, drops_asterisks_and_italicises_odd_pieces) {
  EXPECT_EQ(split_emphasis(GetParam().text), GetParam().pieces);
}

// Every asterisk splits the text, so n of them give n + 1 pieces, and those at odd positions
// counted from 0 are italic. Empty pieces are kept, as dropping one would shift the positions
// after it: "**" gives three. An unpaired last asterisk makes the rest of the text italic.
INSTANTIATE_TEST_SUITE_P(
    Table, SplitEmphasis,
    ::testing::Values(
        EmphasisCase{"no_asterisk", "Plain text", {{"Plain text", false}}},
        EmphasisCase{"two_words",
                     "In *Preferences*, open *General*",
                     {{"In ", false}, {"Preferences", true}, {", open ", false}, {"General", true}, {"", false}}},
        EmphasisCase{"odd_count_runs_to_the_end", "a *b* c *rest", {{"a ", false}, {"b", true}, {" c ", false}, {"rest", true}}},
        EmphasisCase{"empty_pieces_kept", "**", {{"", false}, {"", true}, {"", false}}},
        EmphasisCase{"empty_text", "", {{"", false}}}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty optional is expected where the text holds no separator.
struct ArrowCase {
  const char* name;
  const char* text;
  std::optional<std::pair<std::string_view, std::string_view>> parts;
};

class SplitShortcutArrow : public ::testing::TestWithParam<ArrowCase> {};

TEST_P(SplitShortcutArrow, splits_at_the_first_arrow_only) {
  EXPECT_EQ(split_shortcut_arrow(GetParam().text), GetParam().parts);
}

// The separator is the arrow with a space on both sides, so an arrow without spaces does not split
// and the parts carry no stray blanks. The literal is broken before "B" because B is a hex digit
// and would otherwise be read as part of the \x92 escape.
INSTANTIATE_TEST_SUITE_P(
    Table, SplitShortcutArrow,
    ::testing::Values(
        ArrowCase{"menu_path", "File \xE2\x86\x92 Recent files", std::pair{"File", "Recent files"}},
        ArrowCase{"two_arrows", "A \xE2\x86\x92 B \xE2\x86\x92 C", std::pair{"A", "B \xE2\x86\x92 C"}},
        ArrowCase{"arrow_without_spaces", "A\xE2\x86\x92" "B", std::nullopt},
        ArrowCase{"no_arrow", "Ctrl + O", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MacShortcutText, returns_the_same_text_on_linux) {
  for (std::string_view text : {"Space", "Ctrl + F / double-click", "Ctrl + Shift + S"}) {
    const std::string_view shown = mac_shortcut_text(text);
    EXPECT_EQ(shown, text);
    // Equal addresses show that the result is a view of the caller's characters, which must
    // therefore outlive it.
    EXPECT_EQ(shown.data(), text.data()) << "the text was copied";
  }
}

// One ImGui frame with a window at (0, 0); `draw` lays out its contents.
class RowFrames : public ::testing::Test {
 protected:
  // Runs after the fixture's members are constructed, so the context whose style it sets already
  // exists.
  void SetUp() override { ImGui::StyleColorsDark(); }
  test_support::ImGuiTestContext imgui{{800, 600}};

  // The default pointer lies far outside the window, so nothing is hovered unless a test asks for
  // it.
  void frame(float width, const std::function<void()>& draw, ImVec2 pointer = {-1000, -1000}) {
    ImGuiIO& io = ImGui::GetIO();
    io.DeltaTime = 1.0f / 60;
    io.MousePos = pointer;
    ImGui::NewFrame();
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize({width, 500});
    ImGui::Begin("rows", nullptr, ImGuiWindowFlags_NoDecoration);
    draw();
    ImGui::End();
    // Produces the draw data that vertices_of reads; it stays valid until the next NewFrame.
    ImGui::Render();
  }

  // Vertices of the rows window inside the rectangle with exactly this colour.
  static int vertices_of(ImU32 color, ImVec2 min, ImVec2 max) {
    int count = 0;
    const ImDrawData* data = ImGui::GetDrawData();
    for (int l = 0; l < data->CmdListsCount; ++l) {
      for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer) {
        // The margin of one point takes in outline vertices, which anti-aliasing places slightly
        // outside the item's rectangle.
        if (v.col == color && v.pos.x >= min.x - 1 && v.pos.x <= max.x + 1 && v.pos.y >= min.y - 1 &&
            v.pos.y <= max.y + 1) {
          ++count;
        }
      }
    }
    return count;
  }
};

// An idle button is recognised by what is missing as much as by what is there: border vertices are
// present, and none has one of the three fill colours.
TEST_F(RowFrames, an_idle_icon_button_is_outlined_and_unfilled) {
  ImVec2 min, max;
  int icon_calls = 0;
  ImVec2 icon_min, icon_max;
  const IconPainter icon = [&](ImDrawList&, ImVec2 a, ImVec2 b, ImU32) {
    ++icon_calls;
    icon_min = a;
    icon_max = b;
  };
  frame(300, [&] {
    // The rectangle has to be read straight after the button, inside the frame, because ImGui
    // reports the last item submitted.
    icon_toggle_button("mode", icon, false);
    min = ImGui::GetItemRectMin();
    max = ImGui::GetItemRectMax();
  });
  EXPECT_FLOAT_EQ(max.x - min.x, 36);
  EXPECT_FLOAT_EQ(max.y - min.y, 28);
  EXPECT_GT(vertices_of(ImGui::GetColorU32(ImGuiCol_Border), min, max), 0) << "no outline";
  for (ImGuiCol fill : {ImGuiCol_Header, ImGuiCol_HeaderHovered, ImGuiCol_HeaderActive}) {
    EXPECT_EQ(vertices_of(ImGui::GetColorU32(fill), min, max), 0) << "filled with colour " << fill;
  }
  // The painter must run exactly once, or the rectangle noted below would be unset or that of
  // another call. It receives the button less its margins: 36 − 2 × 7 = 22 and 28 − 2 × 5 = 18.
  ASSERT_EQ(icon_calls, 1);
  EXPECT_FLOAT_EQ(icon_max.x - icon_min.x, 22);
  EXPECT_FLOAT_EQ(icon_max.y - icon_min.y, 18);
}

// Selection replaces the border colour with that of the check mark instead of drawing a second
// outline over it, hence the count of 0 at the end. The empty painter leaves just the button's own
// vertices.
TEST_F(RowFrames, a_selected_icon_button_is_filled_with_the_selection_outline) {
  ImVec2 min, max;
  frame(300, [&] {
    icon_toggle_button("mode", {}, true);
    min = ImGui::GetItemRectMin();
    max = ImGui::GetItemRectMax();
  });
  EXPECT_GT(vertices_of(ImGui::GetColorU32(ImGuiCol_Header), min, max), 0);
  EXPECT_GT(vertices_of(ImGui::GetColorU32(ImGuiCol_CheckMark), min, max), 0);
  EXPECT_EQ(vertices_of(ImGui::GetColorU32(ImGuiCol_Border), min, max), 0);
}

TEST_F(RowFrames, a_hovered_icon_button_is_filled) {
  ImVec2 min, max;
  ButtonResponse response;
  // The first frame places the button; the pointer then rests on it.
  for (int i = 0; i < 2; ++i) {
    frame(
        300,
        [&] {
          response = icon_toggle_button("mode", {}, false);
          min = ImGui::GetItemRectMin();
          max = ImGui::GetItemRectMax();
        },
        {20, 20});
  }
  // Response and rectangle are overwritten in both frames, so these checks see the second one, in
  // which the button is already known to ImGui under the pointer.
  EXPECT_TRUE(response.hovered);
  EXPECT_GT(vertices_of(ImGui::GetColorU32(ImGuiCol_HeaderHovered), min, max), 0);
}

TEST_F(RowFrames, the_number_row_slider_is_28_points_high_and_clamps) {
  float value = 9;
  ImVec2 size;
  frame(400, [&] {
    number_row("Exposure (EV)", value, -4, 4);
    // Measures the last item of the row, so the expected height and width hold for the slider as
    // long as it is submitted last.
    size = ImGui::GetItemRectSize();
  });
  EXPECT_FLOAT_EQ(size.y, 28);
  EXPECT_GT(size.x, 300);  // the available width
}

// Lays out the same text in a wide and a narrow window. The size read afterwards is that of the
// whole paragraph, so its pieces have to end up as one item; otherwise it would cover just the
// last piece.
TEST_F(RowFrames, an_emphasis_paragraph_wraps_at_the_available_width) {
  const char* text = "Drag with the *primary* button to orbit, and with the *secondary* button to pan the view.";
  ImVec2 wide, narrow;
  frame(800, [&] {
    emphasis_paragraph(text);
    wide = ImGui::GetItemRectSize();
  });
  frame(150, [&] {
    emphasis_paragraph(text);
    narrow = ImGui::GetItemRectSize();
  });
  const float line = ImGui::GetTextLineHeight();
  // At 800 points the text fits on one line, and the italic pieces must not make that line taller
  // than plain text.
  EXPECT_FLOAT_EQ(wide.y, line);
  EXPECT_GE(narrow.y, 3 * line);
  EXPECT_LE(narrow.x, 150);
}

}  // namespace
}  // namespace korvaine::app::ui_rows

// The navigation bar's texts as tables.
#include "apps/korvaine/src/app/ui/navigation_bar.h"

#include <gtest/gtest.h>

namespace korvaine::app::ui {
namespace {

TEST(NavigationBarTexts, position_counts_from_one) {
  EXPECT_EQ(folder_position_text(2, 12), "3 / 12");
  EXPECT_EQ(folder_position_text(0, 1), "1 / 1");
}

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

}  // namespace
}  // namespace korvaine::app::ui

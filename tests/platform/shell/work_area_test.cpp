// The work area of a frame against the viewport side bars begun in that same frame, in an ImGui
// context without a window: a top bar appearing or going changes the area of the frame it
// appears or goes in.
#include "platform/shell/work_area.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <vector>

namespace korvaine::shell {
namespace {

constexpr float display_w = 800, display_h = 600, bar_h = 25;

class WorkAreaFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = {display_w, display_h};
    io.DeltaTime = 1.0f / 60;
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  }
  void TearDown() override { ImGui::DestroyContext(context_); }

  // One frame: the menu bar, then a top bar `bar_h` high when `with_bar`; the work area after them.
  WorkArea frame(bool with_bar) {
    ImGui::NewFrame();
    if (ImGui::BeginMainMenuBar()) ImGui::EndMainMenuBar();
    if (with_bar) {
      if (ImGui::BeginViewportSideBar("toolbar", ImGui::GetMainViewport(), ImGuiDir_Up, bar_h,
                                      ImGuiWindowFlags_NoDecoration)) {
        ImGui::TextUnformatted("bar");
      }
      ImGui::End();
    }
    const WorkArea area = current_work_area();
    ImGui::Render();
    return area;
  }

  ImGuiContext* context_ = nullptr;
};

TEST_F(WorkAreaFrames,
       bars_take_their_share_in_the_frame_they_appear_and_give_it_back_in_the_frame_they_go) {
  struct Step {
    bool with_bar;
    bool bar_below_menu;  // the area starts below the top bar, else right below the menu bar
  };
  // The menu bar's first frame, the bar's first and a later frame, the frame it goes, and one
  // that brings it back.
  const std::vector<Step> steps = {
      {false, false}, {true, true}, {true, true}, {false, false}, {true, true}};
  float menu_h = -1;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    const WorkArea area = frame(steps[i].with_bar);
    if (menu_h < 0) menu_h = area.pos.y;
    EXPECT_GT(menu_h, 0) << "the menu bar took no share";
    const float top = menu_h + (steps[i].bar_below_menu ? bar_h : 0);
    EXPECT_EQ(area.pos.x, 0);
    EXPECT_EQ(area.pos.y, top);
    EXPECT_EQ(area.size.x, display_w);
    EXPECT_EQ(area.size.y, display_h - top);
  }
}

}  // namespace
}  // namespace korvaine::shell

// An ImGui context for tests that lay out widgets without a window: a display of the given
// size, no settings file, the default font built into the atlas. Destroyed with the object.
// Test code only; one at a time per thread.
#pragma once

#include <imgui.h>

namespace korvaine::test_support {

class ImGuiTestContext {
 public:
  explicit ImGuiTestContext(ImVec2 display_size) {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = display_size;
    io.IniFilename = nullptr;
    io.Fonts->AddFontDefault();
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  }
  ~ImGuiTestContext() { ImGui::DestroyContext(); }
  ImGuiTestContext(const ImGuiTestContext&) = delete;
  ImGuiTestContext& operator=(const ImGuiTestContext&) = delete;
};

}  // namespace korvaine::test_support

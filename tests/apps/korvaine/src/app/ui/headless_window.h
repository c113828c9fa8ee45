// A window laid out in a headless ImGui context for the window-body tests: each frame() runs
// the body inside one window at a fixed place and size, with an optional primary click at a
// point (pressed in that frame, released in the next). The body may record item rectangles for
// later clicks. Test code only; one at a time.
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <functional>
#include <optional>
#include <string>

#include "tests/support/imgui_context.h"

namespace korvaine::test_support {

class HeadlessWindow {
 public:
  explicit HeadlessWindow(ImVec2 size, ImVec2 display = {1000, 800}) : context_(display), size_(size) {}

  void frame(const std::function<void()>& body, std::optional<ImVec2> click = std::nullopt) {
    ImGuiIO& io = ImGui::GetIO();
    io.DeltaTime = 1.0f / 60;
    if (click) io.MousePos = *click;
    io.MouseDown[0] = click.has_value();
    ImGui::NewFrame();
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize(size_);
    ImGui::Begin("headless", nullptr, ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoDecoration);
    body();
    ImGui::End();
    ImGui::Render();
    io.MouseDown[0] = false;
  }

  // A click at the point followed by a frame for the release.
  void click(const std::function<void()>& body, ImVec2 at) {
    frame(body, at);
    frame(body);
  }

  // The vertical scroll of the child window whose name contains `part`; -1 when none.
  static float child_scroll_y(const std::string& part) {
    for (ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
      if (std::string(window->Name).find(part) != std::string::npos) return window->Scroll.y;
    }
    return -1;
  }

 private:
  ImGuiTestContext context_;
  ImVec2 size_;
};

}  // namespace korvaine::test_support

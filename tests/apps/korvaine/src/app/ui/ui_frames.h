// ImGui frames without a window for the bar and panel tests: an ImGui context with the UI fonts
// at one pixel per point, the application's window-free state and an UpdateContext over them.
// Each frame sets the pointer and the primary button in ImGuiIO and runs the test's body; items
// are found by moving the pointer over a window's rectangle and noting which ImGui id each point
// hovers (disabled items are hovered too), then clicked by a press and a release.
#pragma once

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "apps/korvaine/src/app/update/update_context.h"
#include "platform/shell/fonts.h"

namespace korvaine::app::ui {

class UiFrames {
 public:
  UiFrames() {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = {1100, 760};
    io.DeltaTime = 1.0f / 60.0f;
    loaded_ = bool(shell::load_ui_font(*io.Fonts, 1.0f));
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    ImGui::StyleColorsDark();
  }
  ~UiFrames() {
    shell::release_ui_fonts();
    ImGui::DestroyContext();
  }
  UiFrames(const UiFrames&) = delete;
  UiFrames& operator=(const UiFrames&) = delete;

  bool fonts_loaded() const { return loaded_; }

  ViewerState state;
  WindowState window;
  shell::Context context;
  UpdateHooks hooks;

  // The body drawn every frame; `in_window` puts it inside a full-size window named "frame".
  std::function<void(UpdateContext&)> body;
  bool in_window = true;

  void frame(ImVec2 pointer = {-1, -1}, bool primary_down = false) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = pointer.x < 0 ? ImVec2(-FLT_MAX, -FLT_MAX) : pointer;
    io.MouseDown[0] = primary_down;
    ImGui::NewFrame();
    UpdateContext u{state, window, context, hooks, std::chrono::steady_clock::now(), nullptr};
    if (in_window) {
      ImGui::SetNextWindowPos({0, 0});
      ImGui::SetNextWindowSize(io.DisplaySize);
      ImGui::Begin("frame", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    }
    if (body) body(u);
    if (in_window) ImGui::End();
    ImGui::Render();
  }

  // Points of the window's used area by the ids they hover, scanned every `step` points.
  const std::map<ImGuiID, ImRect>& scan(const char* window_name, float step = 4.0f) {
    found_.clear();
    frame();
    ImGuiWindow* w = ImGui::FindWindowByName(window_name);
    if (!w) return found_;
    const ImVec2 end{std::min(w->Pos.x + w->ContentSize.x + 2 * w->WindowPadding.x, w->Pos.x + w->Size.x),
                     std::min(w->Pos.y + w->ContentSize.y + 2 * w->WindowPadding.y, w->Pos.y + w->Size.y)};
    for (float y = w->Pos.y + 1; y < end.y; y += step) {
      for (float x = w->Pos.x + 1; x < end.x; x += step) {
        frame({x, y});
        const ImGuiID id = GImGui->HoveredId;
        if (id == 0) continue;
        auto [it, added] = found_.try_emplace(id, ImRect{{x, y}, {x, y}});
        if (!added) it->second.Add(ImVec2{x, y});
      }
    }
    frame();
    return found_;
  }

  // The centre of the item `label` of the window, from a fresh scan (a click may have moved the
  // layout); none when no point hovers it. "a//b" names the item b under the ID
  // pushed as a (ImGui::PushID("a")).
  std::optional<ImVec2> locate(const char* window_name, std::string_view label) {
    if (!ImGui::FindWindowByName(window_name)) frame();
    ImGuiWindow* w = ImGui::FindWindowByName(window_name);
    if (!w) return std::nullopt;
    ImGuiID id = w->ID;
    for (std::size_t start = 0;;) {
      const std::size_t end = label.find("//", start);
      const std::string part(label.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
      id = ImHashStr(part.c_str(), 0, id);
      if (end == std::string_view::npos) break;
      start = end + 2;
    }
    scan(window_name);
    auto it = found_.find(id);
    if (it == found_.end()) return std::nullopt;
    return it->second.GetCenter();
  }

  // A press and a release at the point, then a frame without the pointer.
  void click(ImVec2 at) {
    frame(at, false);
    frame(at, true);
    frame(at, false);
    frame();
  }

  // Locates and clicks; a failure is a test failure.
  bool click(const char* window_name, std::string_view label) {
    const auto at = locate(window_name, label);
    EXPECT_TRUE(at) << "no item \"" << label << "\" in " << window_name;
    if (!at) return false;
    click(*at);
    return true;
  }

 private:
  bool loaded_ = false;
  std::map<ImGuiID, ImRect> found_;
};

}  // namespace korvaine::app::ui

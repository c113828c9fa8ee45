/*
 * Builds the steps of a window test as closures that look at the current ImGui state, act on the
 * frame they are given and return true once they are done. A step that returns false is waiting
 * for a later frame, as when the pointer has just moved or a backdrop is still fading. Window and
 * control ids are looked up again on each call, so a step may be built before its window exists.
 */
#include "tests/apps/korvaine/src/app/ui/window_steps.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <cstdlib>
#include <memory>

namespace korvaine::test_support {

ImGuiWindow* shown_window(std::string_view part) {
  for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
    if (w->Active && std::string_view(w->Name).find(part) != std::string_view::npos) return w;
  }
  return nullptr;
}

ControlId labelled_control(std::string label, std::string table) {
  return [label = std::move(label), table = std::move(table)](ImGuiWindow& window) {
    return table.empty() ? window.GetID(label.c_str()) : ImHashStr(label.c_str(), 0, window.GetID(table.c_str()));
  };
}

HarnessStep click_when_hovered(std::string window, ControlId id, std::function<float()> x_pt, std::string what,
                               float step_pt) {
  struct Scan {
    float x = 0, y = -1;
  };
  // Shared because the returned closure is const and may be copied; the copies then continue one
  // scan. A negative y means that the scan has not started.
  auto scan = std::make_shared<Scan>();
  return [=](HarnessFrame& f) {
    ImGuiWindow* shown = shown_window(window);
    if (!shown) return false;
    // Checked before the pointer moves on, because HoveredId belongs to the position set by an
    // earlier call.
    if (scan->y >= 0 && ImGui::GetCurrentContext()->HoveredId == id(*shown)) {
      f.click(scan->x, scan->y);
      return true;
    }
    if (scan->y < 0) {
      scan->x = shown->Pos.x + x_pt();
      scan->y = shown->Pos.y + 3;
    } else {
      scan->y += step_pt;
    }
    if (scan->y >= shown->Pos.y + shown->Size.y) {
      ADD_FAILURE() << what << " was not found in " << window;
      return true;
    }
    f.move_pointer(scan->x, scan->y);
    return false;
  };
}

HarnessStep press_key(int scancode) {
  return [scancode](HarnessFrame& f) {
    f.key(scancode);
    return true;
  };
}

HarnessStep capture_into(std::filesystem::path png) {
  return [png = std::move(png)](HarnessFrame& f) {
    // A modal's backdrop darkens (or clears) over frames by their measured durations: capture
    // only once it is settled, whatever the machine's load.
    const float dim = ImGui::GetCurrentContext()->DimBgRatio;
    if (dim > 0.0f && dim < 1.0f) return false;
    f.capture(png);
    return true;
  };
}

HarnessStep captures_written(WindowHarness& harness, std::size_t count) {
  // Holds the harness by reference, so the harness must outlive the step.
  return [&harness, count](HarnessFrame&) { return harness.written_captures.size() >= count; };
}

}  // namespace korvaine::test_support

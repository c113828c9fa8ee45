#include "platform/shell/work_area.h"

#include <imgui_internal.h>

namespace korvaine::shell {

WorkArea current_work_area() {
  // The side bars begun in this frame have added their size to the build offsets already.
  const ImRect free = static_cast<ImGuiViewportP*>(ImGui::GetMainViewport())->GetBuildWorkRect();
  return {free.Min, free.GetSize()};
}

}  // namespace korvaine::shell

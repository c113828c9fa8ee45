// The part of the main window that the bars laid out so far in the current ImGui frame (the
// menu bar, the top toolbar: ImGui's viewport side bars) leave free. ImGui's own work area,
// the main viewport's WorkPos and WorkSize, is the one the bars of the previous frame left:
// a panel sized by it in the frame a bar first appears, or goes, lies under or beside that bar
// for one frame. GUI thread, between ImGui::NewFrame and ImGui::Render; the bars that take
// their share must be begun before the call.
#pragma once

#include <imgui.h>

namespace korvaine::shell {

struct WorkArea {
  ImVec2 pos;   // top-left corner, points
  ImVec2 size;  // points
};

WorkArea current_work_area();

}  // namespace korvaine::shell

/*
 * Lays out the caller's controls in a group, takes the row's height from the group's bottom edge,
 * and paints the selection fill behind them by way of two draw-list channels.
 */
#include "apps/korvaine/src/app/ui/selectable_row.h"

namespace korvaine::app::ui {

RowResponse selectable_row(bool selected, const std::function<void()>& controls) {
  RowResponse row;
  ImDrawList& draw = *ImGui::GetWindowDrawList();
  const float width = ImGui::GetContentRegionAvail().x;
  row.min = ImGui::GetCursorScreenPos();
  // The fill is known only once the controls have their height: draw them in front of it.
  draw.ChannelsSplit(2);
  draw.ChannelsSetCurrent(1);
  ImGui::BeginGroup();
  controls();
  ImGui::EndGroup();
  row.max = {row.min.x + width, ImGui::GetItemRectMax().y};
  draw.ChannelsSetCurrent(0);
  if (selected) draw.AddRectFilled(row.min, row.max, ImGui::GetColorU32(ImGuiCol_Header));
  draw.ChannelsMerge();
  // The hover flag keeps the press counting when it lands on a control inside the row and makes
  // that control active.
  row.pressed = ImGui::IsMouseClicked(ImGuiMouseButton_Left) && ImGui::IsMouseHoveringRect(row.min, row.max) &&
                ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
  return row;
}

void scroll_row_into_view(const RowResponse& row) {
  // ImGui wants a window-local y here, so the window's screen position is subtracted.
  ImGui::SetScrollFromPosY((row.min.y + row.max.y) / 2 - ImGui::GetWindowPos().y, 0.5f);
}

}  // namespace korvaine::app::ui

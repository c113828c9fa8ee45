#include "apps/korvaine/src/app/ui/cad_tree_window.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

#include "apps/korvaine/src/app/cad_visibility/cad_visibility.h"
#include "apps/korvaine/src/app/ui/selectable_row.h"

namespace korvaine::app::ui {

namespace {

using Kind = CadItem::Kind;

constexpr float expander_width_pt = 20;
constexpr float expander_arrow_pt = 12;

void set_shown(std::set<std::size_t>& hidden, std::size_t index, bool shown) {
  if (shown) {
    hidden.erase(index);
  } else {
    hidden.insert(index);
  }
}

// The expander: the collapsing-header triangle in a 12-point square at its centre, pointing
// down while open. True when clicked.
bool expander(bool open) {
  const float height = ImGui::GetFrameHeight();
  const bool clicked = ImGui::InvisibleButton("##expander", {expander_width_pt, height});
  const ImVec2 min = ImGui::GetItemRectMin();
  const ImVec2 corner{min.x + (expander_width_pt - expander_arrow_pt) / 2, min.y + (height - expander_arrow_pt) / 2};
  ImGui::RenderArrow(ImGui::GetWindowDrawList(), corner, ImGui::GetColorU32(ImGuiCol_Text),
                     open ? ImGuiDir_Down : ImGuiDir_Right, expander_arrow_pt / ImGui::GetFontSize());
  return clicked;
}

// One row: the row frame, the controls drawn by `controls` (which reports a click that selects
// the row), the scroll request and the press that selects it.
template <class Controls>
void cad_row(CadVisibility& v, CadItem item, Controls&& controls) {
  const bool selected = v.selected == item;
  bool clicked = false;
  const RowResponse row = selectable_row(selected, [&] { clicked = controls(); });
  if (selected && v.scroll_to_selection) {
    scroll_row_into_view(row);
    v.scroll_to_selection = false;
  }
  if (clicked || row.pressed) v.selected = item;
}

// The check box without text, ticked while `index` is not hidden; true when it changed.
bool shown_check_box(std::set<std::size_t>& hidden, std::size_t index, bool& clicked) {
  bool shown = !hidden.contains(index);
  const bool changed = ImGui::Checkbox("##shown", &shown);
  clicked |= changed || ImGui::IsItemClicked(ImGuiMouseButton_Left);
  if (changed) set_shown(hidden, index, shown);
  return changed;
}

}  // namespace

float cad_row_indent_pt(std::size_t depth) {
  return cad_indent_step_pt * float(std::min(depth, cad_indent_max_levels));
}

CadTreeFrame cad_tree_window_contents(const document::Scene3d& scene, CadVisibility& v) {
  CadTreeFrame out;
  if (!scene.layers.empty() && ImGui::CollapsingHeader("Layers", ImGuiTreeNodeFlags_DefaultOpen)) {
    ImGui::PushID("layers");
    for (std::size_t i = 0; i < scene.layers.size(); ++i) {
      out.rows.push_back({Kind::layer, i});
      ImGui::PushID(int(i));
      cad_row(v, {Kind::layer, i}, [&] {
        bool clicked = false;
        out.changed |= shown_check_box(v.hidden_layers, i, clicked);
        ImGui::SameLine();
        ImGui::TextUnformatted(scene.layers[i].name.c_str());
        return clicked;
      });
      ImGui::PopID();
    }
    ImGui::PopID();
  } else {
    // A closed section lists no rows, but the keys still walk them in the drawn order.
    for (std::size_t i = 0; i < scene.layers.size(); ++i) out.rows.push_back({Kind::layer, i});
  }
  const std::vector<cad_visibility::CadPartRow> parts = cad_visibility::cad_part_rows(scene, v.expanded_nodes);
  const bool parts_open = ImGui::CollapsingHeader("Parts", ImGuiTreeNodeFlags_DefaultOpen);
  ImGui::PushID("parts");
  for (const cad_visibility::CadPartRow& part : parts) {
    out.rows.push_back({Kind::node, part.node});
    if (!parts_open) continue;
    ImGui::PushID(int(part.node));
    cad_row(v, {Kind::node, part.node}, [&] {
      bool clicked = false;
      const float indent = cad_row_indent_pt(part.depth);
      if (indent > 0) {
        ImGui::Dummy({indent, ImGui::GetFrameHeight()});
        ImGui::SameLine(0, 0);
      }
      if (part.has_children) {
        const bool open = v.expanded_nodes.contains(part.node);
        if (expander(open)) {
          clicked = true;
          if (open) {
            v.expanded_nodes.erase(part.node);
          } else {
            v.expanded_nodes.insert(part.node);
          }
        }
      } else {
        ImGui::Dummy({expander_width_pt, ImGui::GetFrameHeight()});
      }
      ImGui::SameLine(0, 0);
      out.changed |= shown_check_box(v.hidden_nodes, part.node, clicked);
      ImGui::SameLine();
      ImGui::TextUnformatted(scene.nodes[part.node].name.c_str());
      return clicked;
    });
    ImGui::PopID();
  }
  ImGui::PopID();
  return out;
}

bool cad_tree_window(UpdateContext& u, const document::Scene3d& scene) {
  return cad_tree_window_contents(scene, u.state.cad_visibility).changed;
}

}  // namespace korvaine::app::ui

// The content of the "CAD layers and parts" window: a "Layers" section (when the scene has
// layers) and a "Parts" section, both open at first. Each row is a check box (ticked while shown)
// and a name; part rows are indented by their depth and carry an expander when the part has
// children. Ticking and clearing edit the hidden sets, the expander edits the expanded set; a
// click on a row, its check box or its expander selects it, and a keyboard move scrolls the
// selection into view once. Collapsing a part only hides its subtree's rows: their hidden and
// expanded states stay. GUI thread only.
#pragma once

#include <cstddef>
#include <vector>

#include "apps/korvaine/src/app/state/viewer_state.h"
#include "apps/korvaine/src/app/update/update_context.h"

namespace korvaine::app::ui {

inline constexpr float cad_indent_step_pt = 22;
inline constexpr std::size_t cad_indent_max_levels = 12;

// The indent of a part row: 22 points per level, at most 12 levels (264 points).
float cad_row_indent_pt(std::size_t depth);

struct CadTreeFrame {
  std::vector<CadItem> rows;  // in display order: the layers, then the listed parts
  bool changed = false;       // a check box changed a hidden set
};

// Draws the two sections into the current window.
CadTreeFrame cad_tree_window_contents(const document::Scene3d& scene, CadVisibility& visibility);

// The panel content for the window host: true when a hidden set changed.
bool cad_tree_window(UpdateContext& update, const document::Scene3d& scene);

}  // namespace korvaine::app::ui

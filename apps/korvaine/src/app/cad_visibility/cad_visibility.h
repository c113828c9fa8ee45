// The visibility of CAD parts and layers: the "CAD layers and parts" side panel's keyboard
// selection (Up, Down, Left, Right, Space), the hidden solids that follow from the hidden parts
// and layers, and the displayed scene with those solids left out (a new renderer handle over the
// unfiltered scene slot, so showing a part again needs no rebuild). GUI thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <span>
#include <unordered_set>
#include <vector>

#include "apps/korvaine/src/app/state/viewer_state.h"
#include "apps/korvaine/src/app/update/update_context.h"

namespace korvaine::app::cad_visibility {

// The solids (mesh indices) of the scene that are hidden: those of every hidden node, a node
// being hidden when it is in `hidden_nodes` or its parent is hidden (a parent index not below
// the node's own counts as no parent), and those of every layer in `hidden_layers`. Indices
// outside the scene's nodes, layers or meshes are ignored.
std::unordered_set<std::uint32_t> collect_hidden_solids(const document::Scene3d& scene,
                                                        const std::set<std::size_t>& hidden_nodes,
                                                        const std::set<std::size_t>& hidden_layers);

// The valid parent of a node: one whose index is below the node's.
std::optional<std::size_t> node_parent(const document::Scene3d& scene, std::size_t node);

// One listed row of the part tree: the node, its depth below its root, and whether some node
// names it as its parent.
struct CadPartRow {
  std::size_t node = 0;
  std::size_t depth = 0;
  bool has_children = false;
  bool operator==(const CadPartRow&) const = default;
};

// The listed rows of the part tree, depth first: the roots by increasing index, after each node
// its children by increasing index before its next sibling; a child is listed only under a
// listed parent that is in `expanded`. Iterative, so any depth of chain lists.
std::vector<CadPartRow> cad_part_rows(const document::Scene3d& scene, const std::set<std::size_t>& expanded);

// The panel's rows in display order: the layers, then the listed part rows.
std::vector<CadItem> visible_cad_items(const document::Scene3d& scene, const std::set<std::size_t>& expanded);

enum class CadKey : std::uint8_t { up, down, left, right, space };

// One key on the selection within the visible rows. Down selects the next row (the last stays;
// the first when the selection is not shown), Up the previous (the first stays; the last when
// not shown); Left collapses an expanded node, else selects its parent; Right expands a node
// that has children; Space toggles the selected node or layer in its hidden set. A move asks
// for the selection to be scrolled into view. True when a hidden set changed.
bool apply_cad_key(CadVisibility& visibility, const document::Scene3d& scene, std::span<const CadItem> visible,
                   CadKey key);

// After a hidden set changed: with a displayed scene and a filled scene slot, the displayed
// renderer handle becomes the slot's with the hidden solids left out, and the view counts as
// changed at `now`. Nothing otherwise.
void apply_hidden_solids(ViewerState& state, Clock::time_point now);

// The panel's own content over the displayed scene (may be empty); true when a check box
// changed a hidden set.
using CadPanelContents = std::function<bool(UpdateContext&, const document::Scene3d&)>;

// The panel step of the frame: the side panel with its rows (the panel's own content when one
// is installed), then the frame's plain arrow keys and Space on the selection while no prompt
// or window is open, and the hidden solids applied when a set changed.
void show_cad_panel(UpdateContext& update, const CadPanelContents& contents = {});

// Fills the update's CAD panel hook.
void install_cad_panel_hook(UpdateHooks& hooks, CadPanelContents contents = {});

}  // namespace korvaine::app::cad_visibility

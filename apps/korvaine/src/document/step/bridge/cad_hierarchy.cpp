/*
 * Converts a flat hierarchy, whose relations are index pairs, into nodes and layers that each list
 * their own solids, replacing whatever the two output vectors held.
 */
#include <set>

#include "apps/korvaine/src/document/step/bridge/cad_bridge.h"

namespace korvaine::document::step {

void assemble_hierarchy(const FlatHierarchy& flat, std::vector<CachedNode>& nodes,
                        std::vector<CachedLayer>& layers) {
  nodes.clear();
  layers.clear();
  nodes.reserve(flat.nodes.size());
  for (const FlatHierarchy::Node& node : flat.nodes) {
    CachedNode out;
    if (node.parent >= 0) out.parent = static_cast<std::size_t>(node.parent);
    out.name = node.name;
    nodes.push_back(std::move(out));
  }
  for (std::size_t solid = 0; solid < flat.solid_nodes.size(); ++solid) {
    const std::int64_t owner = flat.solid_nodes[solid];
    // A solid whose owner is negative or past the last node is attached to no node.
    if (owner < 0 || static_cast<std::uint64_t>(owner) >= nodes.size()) continue;
    nodes[static_cast<std::size_t>(owner)].solids.push_back(solid);
  }
  layers.reserve(flat.layers.size());
  for (const std::string& name : flat.layers) layers.push_back({name, {}});
  std::set<std::pair<std::uint32_t, std::uint32_t>> seen;
  for (const auto& [layer, solid] : flat.layer_solids) {
    if (layer >= layers.size() || solid >= flat.solid_nodes.size()) continue;
    // A repeated pair is dropped: (0, 4) met twice puts solid 4 on layer 0 once.
    if (!seen.insert({layer, solid}).second) continue;
    layers[layer].solids.push_back(solid);
  }
}

}  // namespace korvaine::document::step

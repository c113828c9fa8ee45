// The part hierarchy and layers of a cached CAD mesh, and their JSON text in a mesh-cache
// entry: {"nodes":[{"parent":null|N,"name":"…","solids":[…]}…],"layers":[{"name":"…",
// "solids":[…]}…]}. Reading is strict: any missing member, wrong type or negative or
// fractional index rejects the whole text (the entry is then treated as a miss).
// Invalid UTF-8 in a name is written as U+FFFD so the text always parses back.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvaine::mesh_cache {

// One node of the CAD part hierarchy. `parent` indexes the same node list; a node read from
// a valid cache entry always has its parent before itself.
struct CachedNode {
  std::optional<std::size_t> parent;
  std::string name;
  std::vector<std::size_t> solids;  // indices into the CAD bridge's solid order
  bool operator==(const CachedNode&) const = default;
};

struct CachedLayer {
  std::string name;
  std::vector<std::size_t> solids;
  bool operator==(const CachedLayer&) const = default;
};

struct CachedHierarchy {
  std::vector<CachedNode> nodes;
  std::vector<CachedLayer> layers;
  bool operator==(const CachedHierarchy&) const = default;
};

std::string write_hierarchy_json(const std::vector<CachedNode>& nodes,
                                 const std::vector<CachedLayer>& layers);

// The hierarchy of `text`, or nothing when it is not exactly the shape above.
std::optional<CachedHierarchy> read_hierarchy_json(std::string_view text);

}  // namespace korvaine::mesh_cache

/*
 * Turns a part hierarchy and its layers into one compact JSON text and back. The writer builds two
 * arrays and dumps them under a single root object. The reader parses the text and checks the type
 * of what it takes before taking it, giving up at the first mismatch. Nodes and layers go through
 * the same check for their name and solids, and nothing is kept between calls.
 */
#include "formats/mesh_cache/hierarchy_json.h"

#include <nlohmann/json.hpp>

namespace korvaine::mesh_cache {

namespace {

bool read_solids(const nlohmann::json& value, std::vector<std::size_t>& out) {
  if (!value.is_array()) return false;
  out.reserve(value.size());
  for (const auto& item : value) {
    // The parser stores 3 as unsigned, -3 as signed and 3.0 as floating point, so this one test
    // turns away the last two.
    if (!item.is_number_unsigned()) return false;
    out.push_back(item.get<std::size_t>());
  }
  return true;
}

// The name and solids members every node and layer has.
bool read_named_solids(const nlohmann::json& item, std::string& name,
                       std::vector<std::size_t>& solids) {
  if (!item.is_object()) return false;
  auto name_at = item.find("name");
  auto solids_at = item.find("solids");
  if (name_at == item.end() || !name_at->is_string() || solids_at == item.end()) return false;
  name = name_at->get<std::string>();
  return read_solids(*solids_at, solids);
}

}  // namespace

std::string write_hierarchy_json(const std::vector<CachedNode>& nodes,
                                 const std::vector<CachedLayer>& layers) {
  using Json = nlohmann::ordered_json;
  Json node_list = Json::array();
  for (const CachedNode& node : nodes) {
    Json entry = Json::object();
    // Both branches must be Json for the conditional to compile.
    entry["parent"] = node.parent ? Json(*node.parent) : Json(nullptr);
    entry["name"] = node.name;
    entry["solids"] = node.solids;
    node_list.push_back(std::move(entry));
  }
  Json layer_list = Json::array();
  for (const CachedLayer& layer : layers) {
    Json entry = Json::object();
    entry["name"] = layer.name;
    entry["solids"] = layer.solids;
    layer_list.push_back(std::move(entry));
  }
  Json root = Json::object();
  root["nodes"] = std::move(node_list);
  root["layers"] = std::move(layer_list);
  // Without the replace handler, dump throws on a name that is not valid UTF-8.
  return root.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<CachedHierarchy> read_hierarchy_json(std::string_view text) {
  // With exceptions off, malformed text comes back as a discarded value.
  nlohmann::json root = nlohmann::json::parse(text, nullptr, false);
  if (root.is_discarded() || !root.is_object()) return std::nullopt;
  auto nodes = root.find("nodes");
  auto layers = root.find("layers");
  if (nodes == root.end() || layers == root.end() || !nodes->is_array() || !layers->is_array()) {
    return std::nullopt;
  }
  CachedHierarchy out;
  for (const auto& item : *nodes) {
    CachedNode node;
    if (!read_named_solids(item, node.name, node.solids)) return std::nullopt;
    // An absent parent reads the same as null: the node becomes a root.
    if (auto parent = item.find("parent"); parent != item.end() && !parent->is_null()) {
      if (!parent->is_number_unsigned()) return std::nullopt;
      node.parent = parent->get<std::size_t>();
    }
    out.nodes.push_back(std::move(node));
  }
  for (const auto& item : *layers) {
    CachedLayer layer;
    if (!read_named_solids(item, layer.name, layer.solids)) return std::nullopt;
    out.layers.push_back(std::move(layer));
  }
  return out;
}

}  // namespace korvaine::mesh_cache

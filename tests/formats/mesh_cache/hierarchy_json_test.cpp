/*
 * Checks the JSON form of the node tree and layers by writing and rereading it, then by feeding
 * the reader malformed texts that must yield no result.
 */
#include "formats/mesh_cache/hierarchy_json.h"

#include <gtest/gtest.h>

namespace korvaine::mesh_cache {
namespace {

TEST(HierarchyJson, round_trips_nodes_and_layers_and_replaces_invalid_utf8) {
  // The root has no parent, and the second node names its parent by index 0 in this vector.
  std::vector<CachedNode> nodes = {{std::nullopt, "Assembly", {}},
                                   {0, "Box \xff", {0, 3}}};
  std::vector<CachedLayer> layers = {{"Layer 1", {3}}};
  const std::string text = write_hierarchy_json(nodes, layers);
  auto back = read_hierarchy_json(text);
  ASSERT_TRUE(back);
  // Changed only after writing, so the text still comes from the raw byte and the expectation
  // holds its replacement.
  nodes[1].name = "Box \xef\xbf\xbd";  // U+FFFD in place of the stray byte
  EXPECT_EQ(back->nodes, nodes);
  EXPECT_EQ(back->layers, layers);
}

TEST(HierarchyJson, rejects_any_text_of_another_shape) {
  const char* cases[] = {
      "",
      "[]",
      R"({"nodes":[]})",
      R"({"nodes":[],"layers":{}})",
      R"({"nodes":[{"parent":-1,"name":"A","solids":[]}],"layers":[]})",
      R"({"nodes":[{"parent":0.5,"name":"A","solids":[]}],"layers":[]})",
      R"({"nodes":[{"name":7,"solids":[]}],"layers":[]})",
      R"({"nodes":[{"name":"A"}],"layers":[]})",
      R"({"nodes":[{"name":"A","solids":[1,-2]}],"layers":[]})",
      R"({"nodes":[],"layers":[{"name":"L","solids":"0"}]})",
      R"({"nodes":[],"layers":[3]})",
      R"({"nodes":[],"layers":[])",
  };
  for (const char* text : cases) EXPECT_FALSE(read_hierarchy_json(text)) << text;
  // The control case: a well-formed node may leave out its parent, so the node cases above fail
  // for their own defects.
  EXPECT_TRUE(read_hierarchy_json(R"({"nodes":[{"name":"A","solids":[]}],"layers":[]})"));
}

}  // namespace
}  // namespace korvaine::mesh_cache

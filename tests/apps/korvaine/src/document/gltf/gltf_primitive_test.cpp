// Primitive conversion of meshes large enough that their vertex and index loops are split into
// ranges: every vertex, normal, UV, tangent and triangle must land where the small-mesh rules
// put it, whether the attributes are read in place or copied (strided data, short indices).
#include <gtest/gtest.h>

#include <cmath>

#include "apps/korvaine/src/document/gltf/gltf_import.h"
#include "apps/korvaine/src/document/gltf/gltf_placement.h"
#include "tests/formats/gltf/gltf_writer.h"

namespace korvaine::document {
namespace {

using gltf::testing::GltfWriter;
using json = nlohmann::json;

constexpr std::uint32_t vertex_count = 62500;

float grid_x(std::uint32_t v) { return float(v % 250); }
float grid_y(std::uint32_t v) { return float(v / 250) * 0.5f; }
float grid_z(std::uint32_t v) { return float(v % 7) - 3; }

// Unit normals cycling through four axes, so a vertex that lands in the wrong place shows.
std::array<float, 3> grid_normal(std::uint32_t v) {
  static const std::array<float, 3> axes[] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, -1}};
  return axes[v % 4];
}

// The same normals after the node's scale (2, 2, −2), in document axes.
std::array<double, 3> expected_normal(std::uint32_t v) {
  static const std::array<double, 3> axes[] = {{1, 0, 0}, {0, 0, 1}, {0, 1, 0}, {0, -1, 0}};
  return axes[v % 4];
}

// Triangles over consecutive vertices with a degenerate one after every sixth.
std::vector<std::uint32_t> grid_triangles(std::vector<std::uint32_t>* kept) {
  std::vector<std::uint32_t> all;
  for (std::uint32_t a = 0, k = 0; a + 2 < vertex_count; a += 1, ++k) {
    if (k % 7 == 6) {
      all.insert(all.end(), {a, a, a + 1});
      continue;
    }
    all.insert(all.end(), {a, a + 1, a + 2});
    // The node mirrors, so stored triangles are (a, c, b).
    kept->insert(kept->end(), {a, a + 2, a + 1});
  }
  return all;
}

struct Layout {
  const char* name;
  bool interleaved;    // positions and normals in one strided view: read as copies
  bool short_indices;  // u16 indices: widened copies; u32 ones are read in place
};

GltfWriter grid_writer(const Layout& layout, const std::vector<std::uint32_t>& triangles) {
  GltfWriter w;
  std::vector<float> positions, normals, uvs, tangents;
  for (std::uint32_t v = 0; v < vertex_count; ++v) {
    positions.insert(positions.end(), {grid_x(v), grid_y(v), grid_z(v)});
    auto n = grid_normal(v);
    normals.insert(normals.end(), n.begin(), n.end());
    uvs.insert(uvs.end(), {float(v) * 0.5f, float(v) + 0.25f});
    tangents.insert(tangents.end(), {1, 0, 0, v % 2 ? -1.0f : 1.0f});
  }
  json primitive;
  if (layout.interleaved) {
    std::vector<float> both;
    for (std::uint32_t v = 0; v < vertex_count; ++v) {
      both.insert(both.end(), positions.begin() + 3 * v, positions.begin() + 3 * v + 3);
      both.insert(both.end(), normals.begin() + 3 * v, normals.begin() + 3 * v + 3);
    }
    std::uint32_t view = w.add_view(both.data(), both.size() * 4, 24);
    primitive["attributes"]["POSITION"] = w.add_accessor(view, vertex_count, 5126, "VEC3");
    primitive["attributes"]["NORMAL"] = w.add_accessor(view, vertex_count, 5126, "VEC3", 12);
  } else {
    primitive["attributes"]["POSITION"] = w.add_data(positions, 5126, "VEC3", 3);
    primitive["attributes"]["NORMAL"] = w.add_data(normals, 5126, "VEC3", 3);
  }
  primitive["attributes"]["TEXCOORD_0"] = w.add_data(uvs, 5126, "VEC2", 2);
  primitive["attributes"]["TANGENT"] = w.add_data(tangents, 5126, "VEC4", 4);
  if (layout.short_indices) {
    std::vector<std::uint16_t> shorts(triangles.begin(), triangles.end());
    primitive["indices"] = w.add_data(shorts, 5123, "SCALAR", 1);
  } else {
    primitive["indices"] = w.add_data(triangles, 5125, "SCALAR", 1);
  }
  w.add_primitive_scene(std::move(primitive));
  w.root["nodes"][0]["translation"] = {1, 2, 3};
  w.root["nodes"][0]["scale"] = {2, 2, -2};
  return w;
}

TEST(GltfPrimitive, large_meshes_convert_every_vertex_in_place) {
  const Layout layouts[] = {
      {"packed attributes, u32 indices", false, false},
      {"interleaved attributes, u16 indices", true, true},
  };
  std::vector<std::uint32_t> kept;
  const std::vector<std::uint32_t> triangles = grid_triangles(&kept);
  for (const Layout& layout : layouts) {
    GltfWriter w = grid_writer(layout, triangles);
    auto bytes = w.glb();
    ImportedContent content = load_gltf_from_slice(bytes);
    ASSERT_FALSE(content.failed()) << layout.name << ": " << content.error;
    ASSERT_EQ(content.scene->meshes.size(), 1u) << layout.name;
    const Mesh3d& mesh = content.scene->meshes[0];
    ASSERT_EQ(mesh.positions.size(), 3u * vertex_count) << layout.name;
    ASSERT_EQ(mesh.normals.size(), 3u * vertex_count) << layout.name;
    ASSERT_EQ(mesh.texcoords.size(), 2u * vertex_count) << layout.name;
    ASSERT_EQ(mesh.tangents.size(), std::size_t(vertex_count)) << layout.name;
    const std::array<float, 16> world{2, 0, 0, 0, 0, 2, 0, 0, 0, 0, -2, 0, 1, 2, 3, 1};
    std::size_t wrong = 0;
    for (std::uint32_t v = 0; v < vertex_count; ++v) {
      // glTF (x, y, z) placed by the node is (2x + 1, 2y + 2, −2z + 3); stored as (x, −z, y).
      float x = 2 * grid_x(v) + 1, y = 2 * grid_y(v) + 2, z = -2 * grid_z(v) + 3;
      std::array<double, 3> position{x, -z, y};
      auto normal = expected_normal(v);
      bool ok = std::equal(position.begin(), position.end(), mesh.positions.begin() + 3 * v) &&
                std::equal(normal.begin(), normal.end(), mesh.normals.begin() + 3 * v) &&
                mesh.texcoords[2 * v] == double(float(v) * 0.5f) &&
                mesh.texcoords[2 * v + 1] == double(float(v) + 0.25f) &&
                mesh.tangents[v] == pack_tangent({1, 0, 0, v % 2 ? -1.0f : 1.0f}, world, true);
      if (!ok && wrong++ < 3) ADD_FAILURE() << layout.name << ": vertex " << v;
    }
    EXPECT_EQ(wrong, 0u) << layout.name;
    EXPECT_EQ(mesh.indices, kept) << layout.name;
  }
}

// A fault in the last range of a large list is found like one in the first.
TEST(GltfPrimitive, large_meshes_refuse_a_fault_at_the_end) {
  std::vector<std::uint32_t> kept;
  std::vector<std::uint32_t> triangles = grid_triangles(&kept);
  {
    std::vector<std::uint32_t> out_of_range = triangles;
    out_of_range.back() = vertex_count;
    GltfWriter w = grid_writer({"", false, false}, out_of_range);
    auto bytes = w.glb();
    EXPECT_EQ(load_gltf_from_slice(bytes).error, "glTF primitive contains an out-of-range vertex index");
  }
  {
    GltfWriter w = grid_writer({"", false, false}, triangles);
    // The last position's z, at the end of the first view.
    float nan = NAN;
    std::memcpy(w.bin.data() + 12 * std::size_t(vertex_count) - 4, &nan, 4);
    auto bytes = w.glb();
    EXPECT_EQ(load_gltf_from_slice(bytes).error, "glTF primitive contains non-finite vertex positions");
  }
}

}  // namespace
}  // namespace korvaine::document

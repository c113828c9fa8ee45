/*
 * Checks the glTF import from asset bytes or file to finished scene: geometry, axes, instancing,
 * lights, materials, safety limits and the texts of refusals. The tests start from a small valid
 * asset, change its JSON or add data, import it, and compare the scene or the error with values
 * worked out by hand. Tables of cases use an empty message for an asset that must import, and each
 * case builds a fresh writer so that edits do not add up. Expected coordinates follow one rule
 * throughout: glTF (x, y, z) becomes document (x, −z, y).
 */
#include "apps/korvaine/src/document/gltf/gltf_import_internal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>

#include "apps/korvaine/src/document/gltf/gltf_convert.h"
#include "tests/formats/gltf/gltf_writer.h"

#include "tests/support/scene_invariants.h"
#include "tests/support/temp_folder.h"

namespace korvaine::document {
namespace {

using gltf::testing::GltfWriter;
using json = nlohmann::json;
namespace fs = std::filesystem;

// Serves where an object must be present but needs no fields, such as the spot part of a light or
// a bare node.
json obj() { return json::object(); }

// Imports from memory, so the asset has no base folder and must carry all its data itself.
ImportedContent import_writer(const GltfWriter& w) {
  auto bytes = w.glb();
  return load_gltf_from_slice(bytes);
}

// Gives an empty string on success, which lets the tables compare one value for both outcomes. The
// scene is dropped; tests that look at it call import_writer.
std::string import_error(const GltfWriter& w) {
  ImportedContent content = import_writer(w);
  return content.failed() ? content.error : std::string();
}

// The shared scene invariants, and one list of instance transforms per mesh (glTF's own).
void expect_scene_invariants(const Scene3d& scene) {
  // The lists are matched to the meshes by index, so the sizes must agree. A failed ASSERT leaves
  // only this helper, and the calling test goes on.
  ASSERT_EQ(scene.instance_transforms.size(), scene.meshes.size());
  test_support::expect_valid_scene(scene);
}

// A writer with one mesh of the given mode over `count` positions on the unit square corners,
// in a node of scene 0.
GltfWriter mode_writer(int mode, std::vector<std::uint32_t> indices, int count = 4) {
  return gltf::testing::unit_square_writer(mode, indices, count);
}

TEST(GltfImport, primitive_modes) {
  struct Case {
    const char* name;
    int mode;
    std::vector<std::uint32_t> indices;
    int vertices;
    std::vector<std::uint32_t> triangles;  // of the one mesh, none when empty
    std::size_t segments;
  };
  // Seven triangle indices make two triangles and the odd one is dropped; likewise five line
  // indices make two segments. The strip 0 1 2 3 gives 0 1 2 and then 2 1 3: every second triangle
  // swaps two corners to keep the same facing. A triangle that repeats a vertex vanishes, so only
  // 0 1 2 is left of three. A loop of three points closes with a third segment, while a loop of
  // two stays at one, since closing it would draw the same line twice.
  const Case cases[] = {
      {"triangles", 4, {0, 1, 2, 0, 2, 3, 1}, 4, {0, 1, 2, 0, 2, 3}, 0},
      {"strip", 5, {0, 1, 2, 3}, 4, {0, 1, 2, 2, 1, 3}, 0},
      {"fan", 6, {0, 1, 2, 3}, 4, {0, 1, 2, 0, 2, 3}, 0},
      {"degenerate removed", 4, {0, 0, 1, 2, 3, 3, 0, 1, 2}, 4, {0, 1, 2}, 0},
      {"three vertices without indices", 4, {}, 3, {0, 1, 2}, 0},
      {"lines", 1, {0, 1, 2, 3, 0}, 4, {}, 2},
      {"line strip", 3, {0, 1, 2}, 4, {}, 2},
      {"line loop of 2", 2, {0, 1}, 4, {}, 1},
      {"line loop of 3", 2, {0, 1, 2}, 4, {}, 3},
  };
  for (const Case& c : cases) {
    ImportedContent content = import_writer(mode_writer(c.mode, c.indices, c.vertices));
    ASSERT_FALSE(content.failed()) << c.name << ": " << content.error;
    const Scene3d& scene = *content.scene;
    expect_scene_invariants(scene);
    // Line primitives go to the scene's segment list and must not leave an empty mesh behind.
    if (c.triangles.empty()) {
      EXPECT_TRUE(scene.meshes.empty()) << c.name;
    } else {
      ASSERT_EQ(scene.meshes.size(), 1u) << c.name;
      EXPECT_EQ(scene.meshes[0].indices, c.triangles) << c.name;
    }
    EXPECT_EQ(scene.segments.size(), c.segments) << c.name;
  }
  // Nothing drawable: points, two vertices without indices, only degenerate triangles.
  for (const GltfWriter& w : {mode_writer(0, {0, 1, 2}), mode_writer(4, {}, 2),
                              mode_writer(4, {0, 0, 1, 2, 3, 3})}) {
    // An asset with nothing to draw is an error, not an empty scene. In the last writer both
    // triangles, 0 0 1 and 2 3 3, repeat a vertex, so removing them leaves nothing.
    EXPECT_EQ(import_error(w), "glTF contains no supported triangle or line geometry");
  }
}

TEST(GltfImport, axes_bounds_and_mirrored_winding) {
  GltfWriter w = mode_writer(4, {0, 1, 2});
  // The corners have z = 0, so this scale moves no vertex but still makes the node's determinant
  // negative. The transform then turns the triangle's facing over, and the import makes up for it
  // by swapping two indices: 0 1 2 becomes 0 2 1.
  w.root["nodes"][0]["scale"] = {1, 1, -1};
  w.root["nodes"][0]["translation"] = {0, 2, 0};
  ImportedContent content = import_writer(w);
  ASSERT_FALSE(content.failed()) << content.error;
  const Mesh3d& mesh = content.scene->meshes[0];
  EXPECT_EQ(mesh.indices, (std::vector<std::uint32_t>{0, 2, 1}));
  // glTF (1, 1, 0) moved up 2 is document (1, 0, 3).
  EXPECT_EQ(std::vector<double>(mesh.positions.begin() + 6, mesh.positions.begin() + 9),
            (std::vector<double>{1, 0, 3}));
  // Corner (0, 0, 0) rises to glTF (0, 2, 0), document (0, 0, 2), which is the minimum. The bounds
  // are those of the placed vertices, not of the mesh before the node's transform.
  EXPECT_EQ(content.scene->bounds.min, (Vec3d{0, 0, 2}));
  EXPECT_EQ(content.scene->bounds.max, (Vec3d{1, 0, 3}));
}

TEST(GltfImport, normals_uvs_and_tangents) {
  GltfWriter w;
  json primitive;
  primitive["attributes"]["POSITION"] = w.add_data(std::vector<float>{0, 0, 0, 1, 0, 0, 0, 1, 0}, 5126, "VEC3", 3);
  // The first normal has length 2 and must come out with length 1.
  primitive["attributes"]["NORMAL"] = w.add_data(std::vector<float>{0, 0, 2, 0, 0, 1, 0, 0, 1}, 5126, "VEC3", 3);
  // Normalized bytes: 255 stands for 1, so the pairs read (0, 1), (1, 0) and (0, 0).
  primitive["attributes"]["TEXCOORD_0"] = w.add_data(std::vector<std::uint8_t>{0, 255, 255, 0, 0, 0}, 5121, "VEC2", 2, true);
  primitive["attributes"]["TEXCOORD_1"] = w.add_data(std::vector<float>{0, 0, 1, 1}, 5126, "VEC2", 2);
  // Each tangent is packed into 32 bits as signed bytes, x lowest and w highest. For the first two
  // x is 127 or 0x7F, and w is 0x7F or, for −1, 0x81, which is −127 as a signed byte. The third
  // has no direction, so its w of 1 is dropped as well.
  primitive["attributes"]["TANGENT"] = w.add_data(std::vector<float>{1, 0, 0, 1, 1, 0, 0, -1, 0, 0, 0, 1}, 5126, "VEC4", 4);
  w.push("meshes", {{"primitives", {primitive}}});
  w.push("nodes", {{"mesh", 0}});
  w.push("scenes", {{"nodes", {0}}});
  ImportedContent content = import_writer(w);
  ASSERT_FALSE(content.failed()) << content.error;
  const Mesh3d& mesh = content.scene->meshes[0];
  expect_scene_invariants(*content.scene);
  // glTF +Z is document −Y; normalised.
  EXPECT_EQ(std::vector<double>(mesh.normals.begin(), mesh.normals.begin() + 3),
            (std::vector<double>{0, -1, 0}));
  EXPECT_EQ(mesh.texcoords, (std::vector<double>{0, 1, 1, 0, 0, 0}));
  EXPECT_TRUE(mesh.texcoords_1.empty());  // two coordinates for three vertices: dropped
  // x = 127, w = ±127; the zero tangent is unusable and packs to 0.
  EXPECT_EQ(mesh.tangents, (std::vector<std::uint32_t>{0x7F00007Fu, 0x8100007Fu, 0u}));
}

// An instanced node over a material of the given alpha mode, with one mirrored instance.
GltfWriter instanced_writer(const char* alpha_mode) {
  GltfWriter w = mode_writer(4, {0, 1, 2});
  w.root["meshes"][0]["primitives"][0]["material"] = 0;
  w.root["materials"] = {{{"alphaMode", alpha_mode}}};
  // Three instances: unchanged at x = 0, mirrored in x at 5, and doubled at 9. The scales below
  // pair with these by position.
  std::uint32_t t = w.add_data(std::vector<float>{0, 0, 0, 5, 0, 0, 9, 0, 0}, 5126, "VEC3", 3);
  std::uint32_t s = w.add_data(std::vector<float>{1, 1, 1, -1, 1, 1, 2, 2, 2}, 5126, "VEC3", 3);
  w.root["nodes"][0]["extensions"]["EXT_mesh_gpu_instancing"]["attributes"] = {{"TRANSLATION", t}, {"SCALE", s}};
  w.root["extensionsUsed"] = {"EXT_mesh_gpu_instancing"};
  w.root["extensionsRequired"] = {"EXT_mesh_gpu_instancing"};
  return w;
}

// One index list can serve only one winding, so opaque instances are divided into two meshes:
// first the unmirrored ones, instances 0 and 2, then the mirrored one with its triangles reversed.
// Both keep instance lists, and the vertices are not multiplied.
TEST(GltfImport, gpu_instancing_splits_mirrored_instances) {
  ImportedContent content = import_writer(instanced_writer("OPAQUE"));
  ASSERT_FALSE(content.failed()) << content.error;
  const Scene3d& scene = *content.scene;
  expect_scene_invariants(scene);
  ASSERT_EQ(scene.meshes.size(), 2u);
  ASSERT_TRUE(scene.instance_transforms[0] && scene.instance_transforms[1]);
  EXPECT_EQ(scene.instance_transforms[0]->size(), 2u);
  EXPECT_EQ(scene.instance_transforms[1]->size(), 1u);
  EXPECT_EQ(scene.meshes[0].indices, (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(scene.meshes[1].indices, (std::vector<std::uint32_t>{0, 2, 1}));
  // Second instance: scale 2, then glTF x + 9; document axes keep x.
  const MeshTransform& big = (*scene.instance_transforms[0])[1];
  // The matrices are stored by columns: element 0 is the x scale and element 12 the x translation.
  // Normals use the inverse scale, so a scale of 2 gives 0.5.
  EXPECT_EQ(big.model[0], 2);
  EXPECT_EQ(big.model[12], 9);
  EXPECT_FLOAT_EQ(big.normal[0], 0.5f);
  EXPECT_EQ(big.normal[15], 1);
  // The bounds cover every instance.
  EXPECT_EQ(scene.bounds.max[0], 11);
  // The largest x comes from the doubled instance, 1 × 2 + 9 = 11. The mirrored one covers 4 to 5
  // and the plain one starts at 0.
  EXPECT_EQ(scene.bounds.min[0], 0);
  EXPECT_EQ(scene.bounds.min[2], 0);
}

// With blending each instance becomes a mesh of its own, in the order of the asset, with its
// transform already in the vertices and no instance list. The mirrored instance is therefore mesh
// 1 here, while the opaque split puts it last.
TEST(GltfImport, blended_instances_are_baked) {
  ImportedContent content = import_writer(instanced_writer("BLEND"));
  ASSERT_FALSE(content.failed()) << content.error;
  const Scene3d& scene = *content.scene;
  ASSERT_EQ(scene.meshes.size(), 3u);
  for (const auto& list : scene.instance_transforms) EXPECT_FALSE(list.has_value());
  EXPECT_EQ(scene.meshes[1].indices, (std::vector<std::uint32_t>{0, 2, 1}));  // mirrored bake
  // The x of vertex 1 in the doubled instance: 1 × 2 + 9.
  EXPECT_EQ(scene.meshes[2].positions[3], 11);
}

TEST(GltfImport, instancing_errors_and_limits) {
  struct Case {
    const char* name;
    std::function<void(GltfWriter&)> edit;
    const char* message;  // empty: imports
  };
  // Returns a reference into the writer's JSON, so assigning to the result edits the asset;
  // without the explicit return type the lambda would hand back a copy.
  auto attributes = [](GltfWriter& w) -> json& {
    return w.root["nodes"][0]["extensions"]["EXT_mesh_gpu_instancing"]["attributes"];
  };
  // The view holds 3 × 4 shorts, 24 bytes. That is room enough for either component type the cases
  // ask for, so the bytes case is refused for its type and not for its length.
  auto rotation = [&](GltfWriter& w, int component, bool normalized) {
    std::vector<std::uint16_t> q{0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
    std::uint32_t view = w.add_view(q.data(), q.size() * 2);
    attributes(w)["ROTATION"] = w.add_accessor(view, 3, component, "VEC4", 0, normalized);
  };
  // The asset has three instances. The custom attribute has only two values, and it must be
  // refused although it plays no part in the transform: all attributes of a node must agree on the
  // count.
  const Case cases[] = {
      {"no attributes object", [&](auto& w) { attributes(w) = 3; }, "glTF instancing has no attributes object"},
      {"empty attributes", [&](auto& w) { attributes(w) = obj(); }, "glTF instancing has no attributes"},
      {"string index", [&](auto& w) { attributes(w)["TRANSLATION"] = "0"; }, "glTF instancing has an invalid accessor index"},
      {"index out of range", [&](auto& w) { attributes(w)["TRANSLATION"] = 99; }, "glTF instancing accessor is out of range"},
      {"counts differ",
       [&](auto& w) { attributes(w)["_CUSTOM"] = w.add_data(std::vector<float>{1, 2}, 5126, "SCALAR", 1); },
       "glTF instancing attribute counts do not match"},
      {"translation not vec3", [&](auto& w) { attributes(w)["TRANSLATION"] = 1; }, "glTF instancing TRANSLATION must be a float VEC3"},
      {"rotation unsigned int", [&](auto& w) {
         // 3 × 4 values of four bytes are the 48 bytes of the view.
         std::vector<std::uint32_t> q(12, 0);
         attributes(w)["ROTATION"] = w.add_accessor(w.add_view(q.data(), 48), 3, 5125, "VEC4");
       }, "glTF instancing ROTATION has an unsupported component type"},
      {"rotation plain bytes", [&](auto& w) { rotation(w, 5121, false); }, "glTF instancing ROTATION has an unsupported component type"},
      {"rotation normalized shorts", [&](auto& w) { rotation(w, 5122, true); }, ""},
      {"skinned", [&](auto& w) {
         w.root["skins"] = {{{"joints", {0}}}};
         w.root["nodes"][0]["skin"] = 0;
       }, "glTF instancing requires a mesh without a skin"},
      {"non-finite", [&](auto& w) {
         // A single infinite component, in the second instance, is enough to refuse the whole
         // asset.
         attributes(w)["SCALE"] = w.add_data(std::vector<float>{1, 1, 1, INFINITY, 1, 1, 1, 1, 1}, 5126, "VEC3", 3);
       }, "glTF instancing contains a non-finite transform"},
  };
  for (const Case& c : cases) {
    GltfWriter w = instanced_writer("OPAQUE");
    c.edit(w);
    EXPECT_EQ(import_error(w), c.message) << c.name;
  }
}

// Nodes sharing one instanced mesh, each with `per_node` instances at the origin.
GltfWriter many_instances(int nodes, int per_node) {
  GltfWriter w = mode_writer(4, {0, 1, 2});
  // Widened to size_t before the multiplication. The nodes share this one accessor, so the total
  // number of instances grows with the node count while the data stays the same.
  std::vector<float> t(std::size_t(per_node) * 3, 0.0f);
  std::uint32_t accessor = w.add_data(t, 5126, "VEC3", 3);
  // Drops the node that mode_writer made, so that only the instanced nodes count towards the
  // limit.
  w.root["nodes"] = json::array();
  w.root["scenes"][0]["nodes"] = json::array();
  for (int i = 0; i < nodes; ++i) {
    w.push("nodes", {{"mesh", 0}, {"extensions", {{"EXT_mesh_gpu_instancing", {{"attributes", {{"TRANSLATION", accessor}}}}}}}});
    w.root["scenes"][0]["nodes"].push_back(i);
  }
  return w;
}

// Two limits with the same number. 262144 instances in one node are still allowed. Two nodes of
// 131073 are each well below it but make 262146 together, which the scene total refuses. One
// accessor of 262145 fails its own check, with a different message.
TEST(GltfImport, instance_budget) {
  ImportedContent one = import_writer(many_instances(1, 262144));
  ASSERT_FALSE(one.failed()) << one.error;
  EXPECT_EQ(one.scene->instance_transforms[0]->size(), 262144u);
  EXPECT_EQ(import_error(many_instances(2, 131073)), "glTF scene exceeds 262144 instances");
  EXPECT_EQ(import_error(many_instances(1, 262145)), "glTF instancing count exceeds the safety limit");
}

GltfWriter light_writer(int count, json light) {
  GltfWriter w = mode_writer(4, {0, 1, 2});
  // A single light definition, used by every node added below.
  w.root["extensions"]["KHR_lights_punctual"]["lights"] = {light};
  for (int i = 0; i < count; ++i) {
    w.push("nodes", {{"extensions", {{"KHR_lights_punctual", {{"light", 0}}}}}});
    // Node 0 is the triangle, so the light nodes start at 1.
    w.root["scenes"][0]["nodes"].push_back(i + 1);
  }
  return w;
}

TEST(GltfImport, punctual_lights) {
  struct Case {
    const char* name;
    json light;
    const char* message;
  };
  // A range must be greater than zero, while an intensity of zero is fine. Negative zero passes as
  // a colour because it is not less than zero, so a check on the sign bit would be wrong here.
  const Case cases[] = {
      {"point", {{"type", "point"}}, ""},
      {"range 0", {{"type", "point"}, {"range", 0}}, "glTF punctual light contains invalid parameters"},
      {"negative zero colour", {{"type", "point"}, {"color", {0.0, -0.0, 1.0}}}, ""},
      {"negative colour", {{"type", "point"}, {"color", {0.0, -0.5, 1.0}}}, "glTF punctual light contains invalid parameters"},
      {"intensity 0", {{"type", "spot"}, {"spot", obj()}, {"intensity", 0}}, ""},
      {"negative intensity", {{"type", "directional"}, {"intensity", -1}}, "glTF punctual light contains invalid parameters"},
  };
  for (const Case& c : cases) EXPECT_EQ(import_error(light_writer(1, c.light)), c.message) << c.name;

  // The limit counts nodes that carry a light, not definitions: all 256 share one, and that many
  // are still allowed.
  ImportedContent full = import_writer(light_writer(256, {{"type", "directional"}}));
  ASSERT_FALSE(full.failed()) << full.error;
  ASSERT_EQ(full.scene->lights.size(), 256u);
  // A directional light along glTF −Z points along document +Y.
  EXPECT_EQ(full.scene->lights[0].direction, (Vec3f{0, 1, 0}));
  EXPECT_EQ(import_error(light_writer(257, {{"type", "directional"}})),
            "glTF scene exceeds 256 punctual lights");

  // A zero scale turns the light's direction into a zero vector that cannot be normalised. The
  // import must fall back to a fixed direction, document +Z, and not pass on NaN.
  GltfWriter zero_scale = light_writer(1, {{"type", "spot"}, {"spot", obj()}});
  zero_scale.root["nodes"][1]["scale"] = {0, 0, 0};
  ImportedContent content = import_writer(zero_scale);
  ASSERT_FALSE(content.failed()) << content.error;
  EXPECT_EQ(content.scene->lights[0].direction, (Vec3f{0, 0, 1}));
  EXPECT_EQ(content.scene->lights[0].kind.type, LightType3d::Spot);
  // The spot object is empty, so this is the default outer angle of glTF, π / 4.
  EXPECT_FLOAT_EQ(content.scene->lights[0].kind.outer_cone_angle, 0.785398163f);
}

TEST(GltfImport, vertex_limit) {
  // One mesh of a million zero positions (no buffer view), drawn by 16 nodes, plus a triangle.
  auto writer = [](int extra_points) {
    GltfWriter w = mode_writer(4, {0, 1, 2}, 3);
    // An accessor without a buffer view reads as zeros, so a million positions cost a few bytes of
    // JSON.
    std::uint32_t zeros = w.push("accessors", {{"componentType", 5126}, {"count", 1000000}, {"type", "VEC3"}});
    // Mode 0 draws points, which the scene does not keep, yet their vertices still count towards
    // the limit. The triangle is there so that the asset has something to draw.
    w.push("meshes", {{"primitives", {{{"attributes", {{"POSITION", zeros}}}, {"mode", 0}}}}});
    // The triangle has 3 vertices; 15 nodes of the million and one of 999,997 (+ extra) follow.
    for (int i = 0; i < 15; ++i) {
      // Each node that uses the mesh counts its vertices again, so fifteen nodes make fifteen
      // million out of one accessor.
      w.root["scenes"][0]["nodes"].push_back(w.push("nodes", {{"mesh", 1}}));
    }
    std::uint32_t rest = w.push("accessors", {{"componentType", 5126}, {"count", 999997 + extra_points}, {"type", "VEC3"}});
    w.push("meshes", {{"primitives", {{{"attributes", {{"POSITION", rest}}}, {"mode", 0}}}}});
    w.root["scenes"][0]["nodes"].push_back(w.push("nodes", {{"mesh", 2}}));
    return w;
  };
  // 3 + 15 × 1,000,000 + 999,997 is exactly 16,000,000 and still imports; one more point is
  // refused.
  EXPECT_EQ(import_error(writer(0)), "");
  EXPECT_EQ(import_error(writer(1)), "glTF vertex count exceeds the safety limit of 16000000");

  // Declared counts are checked before an accessor is expanded: these few bytes of JSON would
  // otherwise ask for 48 GB of positions, 12 GB of normals or 16 GB of indices.
  auto declared = [](const char* slot, std::uint64_t count) {
    GltfWriter w = mode_writer(4, {0, 1, 2}, 3);
    // For normals and indices the positions stay at three, so the large count in the other slot is
    // the only thing that can trip a limit.
    const std::uint64_t vertices = std::string(slot) == "POSITION" ? count : 3;
    std::uint32_t positions = w.push("accessors", {{"componentType", 5126}, {"count", vertices}, {"type", "VEC3"}});
    std::uint32_t other = w.push("accessors", {{"componentType", std::string(slot) == "indices" ? 5125 : 5126},
                                               {"count", count},
                                               {"type", std::string(slot) == "indices" ? "SCALAR" : "VEC3"}});
    nlohmann::json primitive = {{"attributes", {{"POSITION", positions}}}};
    if (std::string(slot) == "indices") primitive["indices"] = other;
    if (std::string(slot) == "NORMAL") primitive["attributes"]["NORMAL"] = other;
    w.push("meshes", {{"primitives", {primitive}}});
    w.root["scenes"][0]["nodes"].push_back(w.push("nodes", {{"mesh", 1}}));
    return w;
  };
  EXPECT_EQ(import_error(declared("POSITION", 4'000'000'000)),
            "glTF vertex count exceeds the safety limit of 16000000");
  // Normals are held to the vertex limit by their own declared count, although the primitive has
  // only three positions.
  EXPECT_EQ(import_error(declared("NORMAL", 1'000'000'000)),
            "glTF vertex count exceeds the safety limit of 16000000");
  // Indices have a separate, higher limit, since several may refer to one vertex.
  EXPECT_EQ(import_error(declared("indices", 4'000'000'000)),
            "glTF index count exceeds the safety limit of 60000000");
}

TEST(GltfImport, entry_errors) {
  struct Case {
    const char* name;
    std::function<void(GltfWriter&)> edit;
    const char* message;
  };
  const Case cases[] = {
      {"unknown required extension", [](auto& w) { w.root["extensionsRequired"] = {"EXT_unknown"}; },
       "could not validate glTF 2.0 file: required extension \"EXT_unknown\" is not supported"},
      {"two parents", [](auto& w) {
         // Nodes 0 and 1 both claim node 4, which breaks the rule that the nodes form a tree.
         w.root["nodes"] = {{{"children", {4}}}, {{"children", {4}}}, obj(), obj(), obj()};
       }, "could not validate glTF 2.0 file: node 4 has more than one parent"},
      {"no scene", [](auto& w) { w.root.erase("scenes"); }, "glTF contains no scene"},
      {"external buffer in memory", [](auto& w) { w.root["buffers"] = {{{"uri", "a.bin"}, {"byteLength", 1000}}}; },
       "could not import glTF buffers: buffer 0: the content has no base folder for the file \"a.bin\""},
      {"buffers over the budget", [](auto& w) {
         // Never read: the files do not exist, and the budget is checked first.
         w.root["buffers"] = {{{"uri", "a.bin"}, {"byteLength", 1ull << 31}}, {{"uri", "b.bin"}, {"byteLength", (1ull << 31) + 1}}};
         // The views, accessors and meshes of the original asset refer to its own buffer, which
         // the edit has replaced. They are emptied so that the budget is the only thing left to
         // complain about: 2^31 + 2^31 + 1 is one byte over 4 GiB.
         w.root["bufferViews"] = json::array();
         w.root["accessors"] = json::array();
         w.root["meshes"] = json::array();
         w.root["nodes"] = {obj()};
       }, "glTF exceeds the 4 GiB buffer budget"},
      {"non-finite matrix", [](auto& w) {
         // 1e39 is a finite number in JSON and as a double, but it is beyond the largest float,
         // about 3.4e38, and becomes infinite once stored as one.
         w.root["nodes"][0]["matrix"] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 1e39, 0, 1};
       }, "glTF node contains a non-finite transform"},
  };
  for (const Case& c : cases) {
    GltfWriter w = mode_writer(4, {0, 1, 2});
    c.edit(w);
    // Buffers declared by the edit replace the BIN chunk.
    std::vector<std::uint8_t> bytes;
    // These assets are written as plain JSON text, so that the buffers declared by the edit are
    // what the import sees.
    if (w.root.contains("buffers")) {
      std::string text = w.root.dump();
      bytes.assign(text.begin(), text.end());
    } else {
      bytes = w.glb();
    }
    ImportedContent content = load_gltf_from_slice(bytes);
    EXPECT_EQ(content.failed() ? content.error : "", c.message) << c.name;
  }
  // Extensions the importer handles itself may be required.
  GltfWriter w = mode_writer(4, {0, 1, 2});
  w.root["extensionsRequired"] = {"KHR_materials_clearcoat", "KHR_lights_punctual"};
  // The triangle uses neither extension; being required only means that the importer must know
  // them.
  EXPECT_EQ(import_error(w), "");
  // Extension names are compared with their case: the lower-case spelling is a different, unknown
  // extension and is refused when required.
  EXPECT_TRUE(is_unhandled_gltf_extension("khr_materials_clearcoat"));
  EXPECT_FALSE(is_unhandled_gltf_extension("EXT_mesh_gpu_instancing"));
  w.root["extensionsRequired"] = {"khr_materials_clearcoat"};
  EXPECT_EQ(import_error(w), "could not validate glTF 2.0 file: required extension \"khr_materials_clearcoat\" is not supported");
}

using test_support::TempFolder;

TEST(GltfImport, file_entry) {
  TempFolder folder;
  GltfWriter w = mode_writer(4, {0, 1, 2});
  auto glb = w.glb();
  std::vector<std::uint8_t> v1_header = glb;
  // Byte 4 is the lowest byte of the version field in the GLB header. The rest of the file is
  // still a 2.0 asset, and the refusal has to speak of glTF 1.0.
  v1_header[4] = 1;
  // A buffer file beside the JSON document.
  GltfWriter external = mode_writer(4, {0, 1, 2});
  folder.file("model.bin", external.bin);
  std::string text = external.root_with_buffer("model.bin").dump();
  fs::path big = folder.file("big.glb", {});
  // One byte over 1 GiB. The file has no GLB header either, so the expected message shows that the
  // size is checked before the contents.
  fs::resize_file(big, (1ull << 30) + 1);  // sparse: no disk space used
  // Named pipes are refused without blocking the loader.
  const fs::path fifo_glb = folder.path() / "pipe.glb";
  const fs::path fifo_gltf = folder.path() / "pipe.gltf";
  ASSERT_EQ(::mkfifo(fifo_glb.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(fifo_gltf.c_str(), 0600), 0);
  struct Case {
    fs::path path;
    const char* message;  // empty: imports
  };
  // The upper-case extension must be accepted like the lower-case one. The five-byte file starts
  // with the right signature but is too short for the header. The file called missing exists only
  // to give the folder's path, in which absent.glb was never created. The two pipes fail with
  // different messages because .glb and .gltf files are opened in different places.
  const Case cases[] = {
      {folder.file("model.GLB", glb), ""},
      {folder.file("five.glb", {'g', 'l', 'T', 'F', 2}), "could not read glTF header: the file ends before the 8-byte header"},
      {folder.file("old.glb", v1_header), "not a glTF 1.0 asset"},
      {folder.file("old.gltf", {'{', '}', '!'}),
       "could not parse glTF 2.0 file: "},
      {folder.file("model.gltf", std::vector<std::uint8_t>(text.begin(), text.end())), ""},
      {big, "glTF file is too large (maximum size is 1024 MiB)"},
      {folder.file("missing", {}).parent_path() / "absent.glb", "could not inspect glTF file: No such file or directory"},
      {fifo_glb, "could not read glTF header: not a regular file"},
      {fifo_gltf, "could not open glTF 2.0 file: "},
  };
  for (const Case& c : cases) {
    ImportedContent content = load_gltf_file(c.path);
    std::string error = content.failed() ? content.error : "";
    if (std::string(c.message).empty()) {
      EXPECT_EQ(error, "") << c.path;
      if (!content.failed()) expect_scene_invariants(*content.scene);
    } else {
      EXPECT_EQ(error.rfind(c.message, 0), 0u) << c.path << ": " << error;
    }
  }
  // A .gltf that neither reader takes names both errors, the 2.0 reader's first.
  ImportedContent both = load_gltf_file(folder.file("bad.gltf", {'x'}));
  EXPECT_EQ(both.error.rfind("could not parse glTF 2.0 file: ", 0), 0u) << both.error;
  EXPECT_NE(both.error.find("; could not parse glTF 1.0 JSON: "), std::string::npos) << both.error;
}

TEST(GltfImport, pixel_formats) {
  // Lays the floats out as raw bytes in the machine's order, the form in which decoded image data
  // is held.
  auto f32 = [](std::initializer_list<float> values) {
    std::vector<std::uint8_t> out(values.size() * 4);
    std::memcpy(out.data(), values.begin(), out.size());
    return out;
  };
  struct Case {
    GltfPixelFormat format;
    std::vector<std::uint8_t> pixels;
    std::uint32_t width;
    std::vector<std::uint8_t> rgba;
  };
  // One channel fills red, green and blue; a second one becomes alpha. For 16 bits the low byte
  // comes first, so 0x34 0x12 gives 0x12. Floats are clamped to 0 to 1 and rounded: 0.5 gives
  // 127.5 and so 128, 0.25 gives 63.75 and so 64, and NaN gives 0. The spare byte 99 does not make
  // a whole RGB pixel and is ignored.
  const Case cases[] = {
      {GltfPixelFormat::R8, {7}, 1, {7, 7, 7, 255}},
      {GltfPixelFormat::R8G8, {7, 9}, 1, {7, 7, 7, 9}},
      {GltfPixelFormat::R8G8B8, {1, 2, 3, 99}, 1, {1, 2, 3, 255}},
      {GltfPixelFormat::R16, {0x34, 0x12}, 1, {0x12, 0x12, 0x12, 255}},
      {GltfPixelFormat::R16G16, {0, 0xAB, 0, 0xCD}, 1, {0xAB, 0xAB, 0xAB, 0xCD}},
      {GltfPixelFormat::R16G16B16A16, {0, 1, 0, 2, 0, 3, 0, 4}, 1, {1, 2, 3, 4}},
      {GltfPixelFormat::R32G32B32A32Float, f32({-0.5f, 0.5f, 1.5f, NAN}), 1, {0, 128, 255, 0}},
      {GltfPixelFormat::R32G32B32Float, f32({0.0f, 1.0f, 0.25f}), 1, {0, 255, 64, 255}},
      // Short R8G8B8 data gives fewer bytes than 2 × 1 × 4: the caller reports it.
      {GltfPixelFormat::R8G8B8, {1, 2, 3, 4, 5}, 2, {1, 2, 3, 255}},
  };
  for (const Case& c : cases) {
    GltfImageData image{c.pixels, c.format, c.width, 1};
    EXPECT_EQ(gltf_image_to_rgba8(image), c.rgba) << int(c.format);
  }
}

TEST(GltfImport, surface_material_core_fields) {
  GltfWriter w = mode_writer(4, {0, 1, 2});
  Scene3d none;
  auto parsed = gltf::parse_gltf(w.glb());
  ASSERT_TRUE(parsed.ok());
  // Several values lie outside the allowed range on purpose: roughness 0, metallic 2 and an index
  // of refraction of 20 are to be limited, not refused.
  w.root["materials"] = {
      {{"pbrMetallicRoughness", {{"baseColorFactor", {0.5, 1.0, 0.0, 0.25}}, {"roughnessFactor", 0.0}, {"metallicFactor", 2.0}}},
       {"alphaMode", "BLEND"}, {"doubleSided", true},
       {"extensions", {{"KHR_materials_ior", {{"ior", 20}}}, {"KHR_materials_transmission", {{"transmissionFactor", 0.5}}}}}}};
  auto document = gltf::validate_gltf(std::move(*gltf::parse_gltf(w.glb())));
  ASSERT_TRUE(document.ok()) << document.error();
  // A primitive without a material gets the defaults of glTF: white, fully rough and fully
  // metallic, and marked as not authored.
  SurfaceMaterial3d plain = convert_gltf_material(std::nullopt, *document, {});
  EXPECT_TRUE(plain.is_default);
  EXPECT_EQ(plain.base_color, (Rgba8{255, 255, 255, 255}));
  EXPECT_EQ(plain.roughness, 1);
  EXPECT_EQ(plain.metallic, 1);
  EXPECT_FALSE(plain.authored);
  SurfaceMaterial3d m = convert_gltf_material(0, *document, {});
  EXPECT_FALSE(m.is_default);
  EXPECT_EQ(m.base_color, (Rgba8{188, 255, 0, 255}));  // sRGB of linear 0.5 is 187.5
  // Roughness is raised to a lower bound of 0.04, so a perfectly smooth surface does not occur.
  EXPECT_FLOAT_EQ(m.roughness, 0.04f);
  EXPECT_EQ(m.metallic, 1);
  // The alpha of the base colour factor goes here, which is why the base colour above keeps an
  // alpha of 255.
  EXPECT_FLOAT_EQ(m.opacity, 0.25f);
  EXPECT_TRUE(m.transmissive);
  // The factor 0.5 is scaled straight to 127.5 and rounded to 128, without the sRGB curve that
  // turns the same 0.5 into 188 in the base colour.
  EXPECT_EQ(m.transmission_color, (Rgba8{128, 128, 128, 128}));
  EXPECT_EQ(m.index_of_refraction, 10);
  EXPECT_EQ(m.texture_mode, TextureMode3d::Modulate);
}

}  // namespace
}  // namespace korvaine::document

/*
 * Builds small FBX files in memory with SceneWriter, encodes them as binary or ASCII, reads them
 * back through read_fbx and compares the resulting scene with values worked out by hand. Objects
 * are added first, and the ids the writer returns are then used to connect child to parent. Cases
 * where the encoding matters are read in both forms against one set of expectations. The result is
 * checked with ok() before it is dereferenced, and list sizes are usually asserted before
 * indexing. Two parameterized suites cover file encodings and material mapping; the other tests
 * build their own scenes.
 */
#include "formats/fbx/fbx_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "tests/formats/fbx/fbx_test_writer.h"

namespace korvaine::fbx {
namespace {

using namespace test_support::fbx_writer;

// The span only points into the vector, so the vector must outlive its use. Passing a temporary
// such as w.binary() straight into a read_fbx call works because it lives until the end of that
// full expression.
std::span<const std::byte> as_bytes(const std::vector<std::uint8_t>& v) {
  return {reinterpret_cast<const std::byte*>(v.data()), v.size()};
}
// ASCII files take the same byte-level entry as binary ones; no argument tells the reader which
// encoding it is given.
std::span<const std::byte> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

// The six entries in mesh.materials pick one material per face by its position in the model's
// material list, so Red must be added before Blue for 0 to mean Red and 1 to mean Blue. Only Blue
// has a DiffuseFactor, which lets a test see the factor applied.
SceneWriter cube_scene() {
  SceneWriter w;
  std::int64_t model = w.add_model("Cube", 0, {vector_property("Lcl Translation", 1, 2, 3)});
  MeshData mesh = cube_mesh();
  mesh.materials = {0, 0, 1, 1, 0, 1};
  w.add_mesh(model, mesh);
  w.add_material(model, "Red", {color_property("DiffuseColor", 0.8, 0.2, 0.2)});
  w.add_material(model, "Blue", {color_property("DiffuseColor", 0.1, 0.2, 0.9), number_property("DiffuseFactor", 0.5)});
  return w;
}

// One way to write the same scene. The name becomes part of the test's name, so it must be unique
// and hold only letters, digits and underscores. compress matters only for binary output.
struct EncodingCase {
  std::string name;
  std::uint32_t version;
  bool ascii;
  bool compress;
};

class FbxEncodings : public ::testing::TestWithParam<EncodingCase> {};

// The expectations do not depend on the encoding, apart from the version and the ascii flag. A new
// case therefore needs no new checks, but changing cube_scene or cube_mesh means revisiting the
// numbers here.
TEST_P(FbxEncodings, read_the_same_cube) {
  SceneWriter w = cube_scene();
  w.version = GetParam().version;
  // Only one of bytes and text is filled; the other stays empty. Both are named locals so that the
  // span handed to read_fbx points at live storage.
  auto bytes = GetParam().ascii ? std::vector<std::uint8_t>() : w.binary(GetParam().compress);
  std::string text = GetParam().ascii ? w.ascii() : std::string();
  auto scene = GetParam().ascii ? read_fbx(as_bytes(text), {}) : read_fbx(as_bytes(bytes), {});
  ASSERT_TRUE(scene.ok()) << scene.error();
  EXPECT_EQ(scene->version, GetParam().version);
  EXPECT_EQ(scene->ascii, GetParam().ascii);
  // The reader puts a root node of its own at index 0, so the single model in the file lands at
  // index 1.
  ASSERT_EQ(scene->nodes.size(), 2u);
  EXPECT_TRUE(scene->nodes[0].is_root);
  EXPECT_EQ(scene->nodes[1].name, "Cube");
  ASSERT_TRUE(scene->nodes[1].mesh);
  const FbxMesh& mesh = scene->meshes[*scene->nodes[1].mesh];
  EXPECT_EQ(mesh.faces.size(), 6u);
  // Six faces of four corners give 24 indices, while the corners share just 8 stored positions.
  EXPECT_EQ(mesh.num_indices, 24u);
  EXPECT_EQ(mesh.vertex_position.values.size(), 8u);
  // Mesh positions stay in the file's axes. The change of axes shows up in node_to_world, checked
  // at the end, so converting the vertices as well would apply it twice.
  EXPECT_EQ(mesh.vertex_position.values[6], (Vec3{1, 1, 1}));
  EXPECT_EQ(mesh.vertex_position.indices[3], 1u);  // ~1 closes the first face
  ASSERT_TRUE(mesh.vertex_normal.exists());
  EXPECT_FALSE(mesh.generated_normals);
  // Corners are counted across the whole mesh: 0 to 3 belong to the first face, so corner 4 is the
  // first one of the second face.
  EXPECT_EQ(mesh.vertex_normal.at_corner(4), (Vec3{0, 0, 1}));
  ASSERT_TRUE(mesh.vertex_uv.exists());
  EXPECT_EQ(mesh.face_material, (std::vector<std::int32_t>{0, 0, 1, 1, 0, 1}));
  ASSERT_EQ(scene->nodes[1].materials.size(), 2u);
  // Two lookups are needed: a face's material number indexes the node's own list, and the entry
  // found there indexes scene->materials. A face marked 1 leads to Blue this way.
  const FbxMaterial& blue = scene->materials[scene->nodes[1].materials[1]];
  EXPECT_EQ(blue.name, "Blue");
  EXPECT_TRUE(blue.pbr.base_color.has_value);
  // The blue channel 0.9 times the DiffuseFactor 0.5 gives 0.45.
  EXPECT_DOUBLE_EQ(blue.pbr.base_color.value[2], 0.45);
  EXPECT_FALSE(blue.features.pbr.enabled);
  // Y-up file: (x, y, z) becomes (x, -z, y), translation included.
  Vec3 origin{scene->nodes[1].node_to_world.at(0, 3), scene->nodes[1].node_to_world.at(1, 3),
              scene->nodes[1].node_to_world.at(2, 3)};
  EXPECT_EQ(origin, (Vec3{1, -3, 2}));
}

// Versions 7400 and 7500 lie on either side of the switch from 32-bit to 64-bit record offsets, so
// both binary header layouts are read, with raw and with compressed arrays among the cases.
INSTANTIATE_TEST_SUITE_P(All, FbxEncodings,
                         ::testing::Values(EncodingCase{"binary_7400_raw", 7400, false, false},
                                           EncodingCase{"binary_7400_zlib", 7400, false, true},
                                           EncodingCase{"binary_7500_zlib", 7500, false, true},
                                           EncodingCase{"binary_7700_raw", 7700, false, false},
                                           EncodingCase{"ascii_7400", 7400, true, false}),
                         [](const auto& info) { return info.param.name; });

// The message must carry the exact version number. In the big-endian pass this also shows that the
// header was decoded in the right byte order, since swapped bytes would print another number.
TEST(FbxReader, refuses_versions_2000_and_8000_in_both_encodings) {
  for (std::uint32_t version : {2000u, 8000u}) {
    SceneWriter w = cube_scene();
    w.version = version;
    const std::string expected = "FBX version " + std::to_string(version) + " is not supported";
    for (bool big_endian : {false, true}) {
      auto binary = read_fbx(as_bytes(w.binary(false, big_endian)), {});
      ASSERT_FALSE(binary.ok());
      EXPECT_EQ(binary.error(), expected);
    }
    auto ascii = read_fbx(as_bytes(w.ascii()), {});
    ASSERT_FALSE(ascii.ok());
    EXPECT_EQ(ascii.error(), expected);
  }
}

// Models are added as A, B, A1, B1, A2, A21, so file order and tree order differ. The result must
// finish A's whole subtree before B, with siblings kept in the order they were connected.
TEST(FbxReader, orders_nodes_depth_first_in_connection_order) {
  SceneWriter w;
  std::int64_t a = w.add_model("A", 0, {}, "Null");
  std::int64_t b = w.add_model("B", 0, {}, "Null");
  w.add_model("A1", a, {}, "Null");
  w.add_model("B1", b, {}, "Null");
  std::int64_t a2 = w.add_model("A2", a, {}, "Null");
  w.add_model("A21", a2, {}, "Null");
  auto scene = read_fbx(as_bytes(w.binary()), {});
  ASSERT_TRUE(scene.ok()) << scene.error();
  std::vector<std::string> names;
  for (const FbxNode& node : scene->nodes) names.push_back(node.name);
  EXPECT_EQ(names, (std::vector<std::string>{"", "A", "A1", "A2", "A21", "B", "B1"}));
  // A parent has a smaller index than its children, which lets code compute world transforms in
  // one forward pass. The loop starts at 1 to skip the root.
  for (std::size_t k = 1; k < scene->nodes.size(); ++k) {
    ASSERT_TRUE(scene->nodes[k].parent);
    EXPECT_LT(*scene->nodes[k].parent, k);
  }
}

TEST(FbxReader, keeps_the_first_parent_and_refuses_cycles) {
  SceneWriter w;
  std::int64_t a = w.add_model("A", 0, {}, "Null");
  std::int64_t b = w.add_model("B", 0, {}, "Null");
  std::int64_t c = w.add_model("C", a, {}, "Null");
  w.connect(c, b);  // a second parent is ignored
  auto scene = read_fbx(as_bytes(w.binary()), {});
  ASSERT_TRUE(scene.ok()) << scene.error();
  ASSERT_EQ(scene->nodes.size(), 4u);
  // C sits at index 2, right after A. Had the later connection to B won, the order would be root,
  // A, B, C and index 2 would hold B.
  EXPECT_EQ(scene->nodes[2].name, "C");
  EXPECT_EQ(scene->nodes[*scene->nodes[2].parent].name, "A");

  SceneWriter loop;
  // The two records are written with fixed ids and no link to the root. X and Y are each other's
  // parent, so a walk down from the root would not meet them; the cycle must be reported as an
  // error rather than the nodes silently left out.
  Node& objects = loop.objects();
  objects.add("Model", {std::int64_t{1}, ObjectName{"Model", "X"}, std::string("Null")});
  objects.add("Model", {std::int64_t{2}, ObjectName{"Model", "Y"}, std::string("Null")});
  loop.connect(1, 2);
  loop.connect(2, 1);
  auto cyclic = read_fbx(as_bytes(loop.binary()), {});
  ASSERT_FALSE(cyclic.ok());
  EXPECT_EQ(cyclic.error(), "node hierarchy contains a cycle");
}

// Out-of-range indices are pulled to the nearest valid one instead of failing the read, so the
// geometry still loads and no index points outside its array.
TEST(FbxReader, clamps_indices_and_replaces_invalid_utf8) {
  SceneWriter w;
  // A hex escape takes in as many hex digits as follow it, so the space after \xff is what ends
  // it. The lone 0xFF byte is not valid UTF-8 and comes back as U+FFFD, the bytes EF BF BD.
  std::int64_t model = w.add_model(std::string("bad\xff name"), 0);
  MeshData mesh;
  mesh.vertices = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  // ~-5 equals 4, so the stored values are 0, 7 and 4. With three vertices the highest valid index
  // is 2, and both 7 and 4 end up there.
  mesh.polygon = {0, 7, ~-5};
  mesh.uvs = {0, 0, 1, 1};
  // Two UV pairs leave 0 and 1 as valid indices: 9 drops to 1 and -3 rises to 0, covering both
  // ends of the range.
  mesh.uv_index = {0, 9, -3};
  w.add_mesh(model, mesh);
  auto scene = read_fbx(as_bytes(w.binary()), {});
  ASSERT_TRUE(scene.ok()) << scene.error();
  EXPECT_EQ(scene->nodes[1].name, "bad\xEF\xBF\xBD name");
  const FbxMesh& m = scene->meshes[0];
  EXPECT_EQ(m.vertex_position.indices, (std::vector<std::uint32_t>{0, 2, 2}));
  EXPECT_EQ(m.vertex_uv.indices, (std::vector<std::uint32_t>{0, 1, 0}));
  // The mesh carries no normals, so the reader makes them and sets this flag, which stays false
  // for the cube that brings its own.
  EXPECT_TRUE(m.generated_normals);
}

TEST(FbxReader, reads_lights_textures_and_animation_stacks) {
  SceneWriter w;
  std::int64_t lamp = w.add_model("Lamp", 0, {}, "Light");
  w.add_light(lamp, {int_property("LightType", 2), color_property("Color", 1, 0.5, 0.25),
                     number_property("Intensity", 250), number_property("InnerAngle", 10),
                     number_property("OuterAngle", 30)});
  std::int64_t model = w.add_model("Box", 0);
  w.add_mesh(model, cube_mesh());
  std::int64_t material = w.add_material(model, "Skin", {});
  w.add_texture(material, "DiffuseColor", "C:/maps/skin.png", {1, 2, 3}, "maps/skin.png");
  // This node leaves out the id that a stored object record starts with; add_object supplies it
  // and returns it. The stack needs no connection, so the returned id is dropped.
  Node stack{"AnimationStack", {ObjectName{"AnimStack", "Take 001"}, std::string()}, {}};
  Node& p70 = stack.add("Properties70");
  p70.children.push_back(property("LocalStart", "KTime", {std::int64_t{0}}));
  // FBX counts time in ticks of 1/46186158000 second, so twice that number is a stop time of 2.0
  // seconds.
  p70.children.push_back(property("LocalStop", "KTime", {std::int64_t{46186158000} * 2}));
  w.add_object(stack);
  for (bool ascii : {false, true}) {
    std::vector<std::uint8_t> binary = w.binary(true);
    std::string text = w.ascii();
    auto scene = ascii ? read_fbx(as_bytes(text), {}) : read_fbx(as_bytes(binary), {});
    ASSERT_TRUE(scene.ok()) << scene.error();
    ASSERT_EQ(scene->lights.size(), 1u);
    const FbxLight& light = scene->lights[0];
    EXPECT_EQ(light.type, FbxLightType::Spot);
    // The file stores intensity as a percentage: 250 is read as 2.5.
    EXPECT_DOUBLE_EQ(light.intensity, 2.5);
    EXPECT_EQ(light.color, (Vec3{1, 0.5, 0.25}));
    EXPECT_EQ(light.inner_angle, 10);
    EXPECT_EQ(light.outer_angle, 30);
    ASSERT_EQ(scene->textures.size(), 1u);
    EXPECT_EQ(scene->textures[0].filename, "C:/maps/skin.png");
    EXPECT_EQ(scene->textures[0].relative_filename, "maps/skin.png");
    EXPECT_EQ(scene->textures[0].content, (std::vector<std::uint8_t>{1, 2, 3}));
    // The material refers to its texture by index into scene->textures, and 0 is the only texture
    // here.
    EXPECT_EQ(scene->materials[0].fbx.diffuse_color.texture, 0u);
    ASSERT_EQ(scene->anim_stacks.size(), 1u);
    EXPECT_EQ(scene->anim_stacks[0].name, "Take 001");
    EXPECT_DOUBLE_EQ(scene->anim_stacks[0].time_end, 2.0);
  }
}

TEST(FbxReader, applies_a_skin_at_the_files_pose) {
  // One bone, bound at the origin, now moved by (0, 0, 5) in file axes: every vertex follows.
  SceneWriter w;
  w.up_axis = 2, w.front_axis = 1, w.front_sign = -1;  // Z-up file: no axis change
  std::int64_t bone = w.add_model("Bone", 0, {vector_property("Lcl Translation", 0, 0, 5)}, "LimbNode");
  std::int64_t model = w.add_model("Body", 0);
  std::int64_t geometry = w.add_mesh(model, cube_mesh());
  std::int64_t skin = w.add_object({"Deformer", {ObjectName{"Deformer", "skin"}, std::string("Skin")}, {}});
  // The cluster ties one bone to the vertices it moves. Indexes and Weights run in parallel, so
  // they must have the same length; here all 8 cube vertices follow the bone with full weight 1.0.
  Node cluster{"Deformer", {ObjectName{"SubDeformer", "c"}, std::string("Cluster")}, {}};
  cluster.add("Indexes", {std::vector<std::int32_t>{0, 1, 2, 3, 4, 5, 6, 7}});
  cluster.add("Weights", {std::vector<double>(8, 1.0)});
  std::vector<double> identity{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  // Identity in both matrices means mesh and bone sat at the origin when bound, so the bone's
  // present translation is the whole movement.
  cluster.add("Transform", {identity});
  cluster.add("TransformLink", {identity});
  std::int64_t c = w.add_object(cluster);
  // connect takes the child first, then the parent. The chain runs bone, cluster, skin, geometry,
  // and a missing link would leave the mesh without this deformation.
  w.connect(skin, geometry);
  w.connect(c, skin);
  w.connect(bone, c);
  auto scene = read_fbx(as_bytes(w.binary()), {});
  ASSERT_TRUE(scene.ok()) << scene.error();
  const FbxMesh& mesh = scene->meshes[0];
  ASSERT_TRUE(mesh.skinned_position.exists());
  EXPECT_FALSE(mesh.skinned_is_local);
  // Vertex 6 rests at (1, 1, 1) and moves with the bone by (0, 0, 5) to (1, 1, 6). The skinned
  // result is in world space, hence the false flag above.
  EXPECT_EQ(mesh.skinned_position.values[6], (Vec3{1, 1, 6}));
  ASSERT_EQ(mesh.skin_deformers.size(), 1u);
  EXPECT_EQ(scene->skins[0].clusters.size(), 1u);
}

}  // namespace
}  // namespace korvaine::fbx

namespace korvaine::fbx {
namespace {

// check holds the expectations for one material and runs inside the test body. An ASSERT used in
// it would leave only the lambda, not the test.
struct PbrViewCase {
  std::string name;
  std::vector<Node> props;
  std::function<void(const FbxMaterial&)> check;
};

class FbxPbrView : public ::testing::TestWithParam<PbrViewCase> {};

TEST_P(FbxPbrView, maps_material_properties) {
  SceneWriter w;
  std::int64_t model = w.add_model("Cube", 0);
  w.add_mesh(model, cube_mesh());
  w.add_material(model, "M", GetParam().props);
  auto bytes = w.binary();
  auto scene = read_fbx(as_bytes(bytes), {});
  ASSERT_TRUE(scene.ok()) << scene.error();
  ASSERT_EQ(scene->materials.size(), 1u);
  GetParam().check(scene->materials[0]);
}

INSTANTIATE_TEST_SUITE_P(
    All, FbxPbrView,
    ::testing::Values(
        PbrViewCase{"classic_products",
                    {color_property("DiffuseColor", 0.5, 1, 0.25), number_property("DiffuseFactor", 0.5),
                     color_property("SpecularColor", 1, 1, 1), number_property("SpecularFactor", 0.2),
                     number_property("TransparencyFactor", 0.3), color_property("TransparentColor", 1, 0.5, 0),
                     color_property("EmissiveColor", 0, 1, 0), number_property("EmissiveFactor", 2)},
                    [](const FbxMaterial& m) {
                      EXPECT_FALSE(m.features.pbr.enabled);
                      // In classic materials the color is multiplied by its factor: 0.5, 1 and
                      // 0.25 times 0.5 give 0.25, 0.5 and 0.125. Alpha is not scaled and stays 1.
                      EXPECT_EQ(m.pbr.base_color.value, (Vec4{0.25, 0.5, 0.125, 1}));
                      EXPECT_EQ(m.pbr.specular_color.value, (Vec4{0.2, 0.2, 0.2, 1}));
                      EXPECT_TRUE(m.pbr.transmission_factor.has_value);
                      // Unlike diffuse and specular, transparency and emission keep factor and
                      // color apart, so a consumer has to multiply them itself.
                      EXPECT_DOUBLE_EQ(m.pbr.transmission_factor.value[0], 0.3);
                      EXPECT_EQ(m.pbr.transmission_color.value, (Vec4{1, 0.5, 0, 1}));
                      EXPECT_EQ(m.pbr.emission_color.value, (Vec4{0, 1, 0, 1}));
                      EXPECT_DOUBLE_EQ(m.pbr.emission_factor.value[0], 2);
                      // has_value stays false for what the file does not give, so callers can tell
                      // a missing value from a stored zero.
                      EXPECT_FALSE(m.pbr.roughness.has_value);
                      EXPECT_FALSE(m.pbr.metalness.has_value);
                      EXPECT_FALSE(m.pbr.opacity.has_value);
                    }},
        PbrViewCase{"classic_unset_has_no_value",
                    {number_property("ShininessExponent", 20)},
                    [](const FbxMaterial& m) {
                      // Only the shininess is set, and it appears in the fbx view alone; the unset
                      // colors must not look as if the file had defined them.
                      EXPECT_FALSE(m.pbr.base_color.has_value);
                      EXPECT_FALSE(m.pbr.specular_color.has_value);
                      EXPECT_FALSE(m.pbr.transmission_factor.has_value);
                      EXPECT_TRUE(m.fbx.specular_exponent.has_value);
                      EXPECT_FALSE(m.features.opacity.enabled);
                    }},
        PbrViewCase{"physical_material",
                    {color_property("3dsMax|Parameters|base_color", 0.1, 0.2, 0.3),
                     number_property("3dsMax|Parameters|roughness", 0.4),
                     number_property("3dsMax|Parameters|metalness", 1),
                     number_property("3dsMax|Parameters|trans_ior", 1.33),
                     color_property("DiffuseColor", 0.9, 0.9, 0.9)},
                    [](const FbxMaterial& m) {
                      EXPECT_TRUE(m.features.pbr.enabled);
                      // The physical parameter wins over DiffuseColor here, while the fbx view
                      // below still reports the 0.9 gray.
                      EXPECT_EQ(m.pbr.base_color.value, (Vec4{0.1, 0.2, 0.3, 1}));
                      EXPECT_DOUBLE_EQ(m.pbr.roughness.value[0], 0.4);
                      EXPECT_DOUBLE_EQ(m.pbr.metalness.value[0], 1);
                      EXPECT_DOUBLE_EQ(m.pbr.specular_ior.value[0], 1.33);
                      EXPECT_EQ(m.fbx.diffuse_color.value, (Vec4{0.9, 0.9, 0.9, 1}));
                    }},
        PbrViewCase{"standard_surface",
                    {color_property("Maya|baseColor", 0.7, 0.6, 0.5), number_property("Maya|base", 0.8),
                     number_property("Maya|specular", 0.9), number_property("Maya|specularRoughness", 0.2),
                     number_property("Maya|opacity", 0.5), property("DoubleSided", "bool", {std::int32_t{1}})},
                    [](const FbxMaterial& m) {
                      EXPECT_TRUE(m.features.pbr.enabled);
                      // Color and factor stay separate for this material type: 0.7 is not reduced
                      // to 0.56 by the base of 0.8, in contrast to the classic case.
                      EXPECT_EQ(m.pbr.base_color.value, (Vec4{0.7, 0.6, 0.5, 1}));
                      EXPECT_DOUBLE_EQ(m.pbr.base_factor.value[0], 0.8);
                      EXPECT_DOUBLE_EQ(m.pbr.specular_factor.value[0], 0.9);
                      EXPECT_DOUBLE_EQ(m.pbr.roughness.value[0], 0.2);
                      EXPECT_TRUE(m.features.opacity.enabled);
                      EXPECT_TRUE(m.features.double_sided.enabled);
                      EXPECT_TRUE(m.features.double_sided.is_explicit);
                    }}),
    [](const auto& info) { return info.param.name; });

TEST(FbxReader, applies_a_blend_shape_at_its_deform_percent) {
  SceneWriter w;
  w.up_axis = 2, w.front_axis = 1, w.front_sign = -1;
  std::int64_t model = w.add_model("Face", 0);
  std::int64_t geometry = w.add_mesh(model, cube_mesh());
  std::int64_t blend = w.add_object({"Deformer", {ObjectName{"Deformer", "blend"}, std::string("BlendShape")}, {}});
  Node channel{"Deformer", {ObjectName{"SubDeformer", "smile"}, std::string("BlendShapeChannel")}, {}};
  // DeformPercent is measured against the shape's full weight: 50 of 100 applies half of the
  // offsets.
  channel.add("DeformPercent", {50.0});
  channel.add("FullWeights", {std::vector<double>{100.0}});
  std::int64_t c = w.add_object(channel);
  Node shape{"Geometry", {ObjectName{"Geometry", "smile"}, std::string("Shape")}, {}};
  // Shape vertices are offsets from the base mesh, not positions, and the list covers only the
  // vertices named in Indexes. Here vertex 6 alone gets (0, 0, 4).
  shape.add("Indexes", {std::vector<std::int32_t>{6}});
  shape.add("Vertices", {std::vector<double>{0, 0, 4}});
  std::int64_t s = w.add_object(shape);
  w.connect(blend, geometry);
  w.connect(c, blend);
  w.connect(s, c);
  auto bytes = w.binary();
  auto scene = read_fbx(as_bytes(bytes), {});
  ASSERT_TRUE(scene.ok()) << scene.error();
  const FbxMesh& mesh = scene->meshes[0];
  ASSERT_EQ(mesh.blend_deformers.size(), 1u);
  ASSERT_TRUE(mesh.skinned_position.exists());
  EXPECT_TRUE(mesh.skinned_is_local);  // no skin: still in the mesh's own space
  // Half of the offset 4 is 2, so z goes from 1 to 3. Vertex 5 is not in the shape and keeps its
  // place, and vertex_position still holds the undeformed mesh.
  EXPECT_EQ(mesh.skinned_position.values[6], (Vec3{1, 1, 3}));
  EXPECT_EQ(mesh.skinned_position.values[5], (Vec3{1, -1, 1}));
  EXPECT_EQ(mesh.vertex_position.values[6], (Vec3{1, 1, 1}));
}

}  // namespace
}  // namespace korvaine::fbx

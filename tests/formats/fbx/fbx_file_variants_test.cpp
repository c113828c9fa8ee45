// One scene written the ways real files differ (FBX 6.1 in both encodings, big-endian binary,
// byte arrays, ASCII lists broken before or after commas) reads into the same scene as the plain
// 7.4 binary file.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>

#include "formats/fbx/fbx_reader.h"
#include "tests/formats/fbx/fbx_test_writer.h"

namespace korvaine::fbx {
namespace {

using namespace test_support::fbx_writer;

// The span does not own the bytes, so the vector has to outlive the call that reads them. A
// temporary passed straight into read_fbx lasts until that full expression ends.
std::span<const std::byte> as_bytes(const std::vector<std::uint8_t>& v) {
  return {reinterpret_cast<const std::byte*>(v.data()), v.size()};
}

// A textured cube under a moved parent, a second mesh skinned to a bone, and a spot light.
SceneWriter variant_scene(std::uint32_t version) {
  // The version is the only input, so scenes built for different versions hold the same content
  // and a difference in their summaries comes from how the file is written or read.
  SceneWriter w;
  w.version = version;
  const std::int64_t parent =
      w.add_model("Parent", 0, {vector_property("Lcl Translation", 1, 2, 3)}, "Null");
  const std::int64_t cube =
      w.add_model("Cube", parent, {vector_property("Lcl Rotation", 0, 30, 0)});
  MeshData mesh = cube_mesh();
  // The faces alternate between the two material slots. Slot numbers follow the order of
  // connection, so Red must be added before Blue to be slot 0.
  mesh.materials = {0, 1, 0, 1, 0, 1};
  w.add_mesh(cube, mesh);
  const std::int64_t red =
      w.add_material(cube, "Red", {color_property("DiffuseColor", 0.8, 0.2, 0.2)});
  w.add_material(cube, "Blue", {color_property("DiffuseColor", 0.1, 0.2, 0.9)});
  // The content is nine bytes long, which the test below looks for as "bytes 9". Its first byte
  // lies outside ASCII, so the text variants have to carry true binary data.
  w.add_texture(red, "DiffuseColor", "red.png", {0x89, 'P', 'N', 'G', 1, 2, 3, 4, 5});
  const std::int64_t bone =
      w.add_model("Bone", 0, {vector_property("Lcl Translation", 0, 4, 0)}, "LimbNode");
  const std::int64_t body = w.add_model("Body", 0);
  const std::int64_t body_geometry = w.add_mesh(body, cube_mesh());
  // Skins vertices 0 to 3 to the one bone, two of them with weights below 1.
  add_skin(w, body_geometry, {bone}, {{0, 1, 2, 3}}, {{1, 1, 0.5, 0.25}});
  w.add_light(w.add_model("Lamp", 0, {vector_property("Lcl Translation", 0, 5, 0)}, "Light"),
              {int_property("LightType", 2), number_property("OuterAngle", 50),
               color_property("Color", 1, 0.5, 0.25), number_property("Intensity", 200)});
  return w;
}

// What a reader makes of the scene, as text, so that two reads compare in one assertion and a
// difference shows where it is.
std::string summary(const FbxScene& scene) {
  std::ostringstream out;
  // Nine significant digits hide the tiny rounding differences between encodings while still
  // showing real changes.
  out.precision(9);
  for (const FbxNode& node : scene.nodes) {
    out << "node " << node.name << " parent " << (node.parent ? static_cast<int>(*node.parent) : -1)
        << " world";
    for (double v : node.node_to_world.m) out << ' ' << v;
    out << '\n';
    if (node.light) {
      const FbxLight& l = scene.lights[*node.light];
      out << "  light " << static_cast<int>(l.type) << ' ' << l.color[0] << ' ' << l.color[1] << ' '
          << l.color[2] << ' ' << l.intensity << ' ' << l.outer_angle << '\n';
    }
    // Materials print in slot order, so the face material numbers further down can be matched to
    // them.
    for (std::uint32_t m : node.materials) {
      const FbxMaterial& material = scene.materials[m];
      out << "  material " << material.name;
      for (double v : material.pbr.base_color.value) out << ' ' << v;
      if (material.fbx.diffuse_color.has_texture()) {
        const FbxTexture& t = scene.textures[material.fbx.diffuse_color.texture];
        out << " texture " << t.filename << " bytes " << t.content.size();
      }
      out << '\n';
    }
    if (!node.mesh) continue;
    const FbxMesh& mesh = scene.meshes[*node.mesh];
    out << "  mesh faces " << mesh.faces.size() << " corners " << mesh.num_indices << '\n';
    // Prints the resolved values at each corner and not the index lists, so two reads that share
    // points or normals differently still give the same text.
    for (std::size_t c = 0; c < mesh.num_indices; ++c) {
      // Prefers the skinned position where there is one, which brings the effect of the bone into
      // the comparison.
      const FbxCornerAttribute<3>& p =
          mesh.skinned_position.exists() ? mesh.skinned_position : mesh.vertex_position;
      const Vec3 v = p.at_corner(c), n = mesh.vertex_normal.at_corner(c);
      out << "   " << v[0] << ' ' << v[1] << ' ' << v[2] << " n " << n[0] << ' ' << n[1] << ' '
          << n[2];
      // Missing UVs print nothing, so a read that loses them gives different text.
      if (mesh.vertex_uv.exists())
        out << " uv " << mesh.vertex_uv.at_corner(c)[0] << ' ' << mesh.vertex_uv.at_corner(c)[1];
      out << '\n';
    }
    for (std::int32_t m : mesh.face_material) out << "  face material " << m << '\n';
  }
  for (const FbxSkinDeformer& skin : scene.skins) {
    for (const FbxSkinCluster& cluster : skin.clusters) {
      // Names the bone instead of giving its index. Just the number of points is printed here, not
      // their weights.
      out << "cluster bone " << scene.nodes[cluster.bone_node].name << " points "
          << cluster.vertices.size() << '\n';
    }
  }
  return out.str();
}

std::string read_summary(const std::vector<std::uint8_t>& bytes) {
  auto scene = read_fbx(as_bytes(bytes), {});
  // A failed read becomes text too, so a variant that can't be read shows its error in the failed
  // comparison.
  if (!scene.ok()) return "error: " + scene.error();
  return summary(*scene);
}

std::vector<std::uint8_t> text_bytes(const std::string& text) {
  return {text.begin(), text.end()};
}

// ASCII writers that open a value list with a comma and put the values on the next line.
std::string with_comma_first_lists(std::string text) {
  // Every match is changed where it stands and the search resumes at the same position. The new
  // text has a comma where the quote was, so it no longer matches and the loop moves on. The 10 is
  // the length of the search text, quote included.
  for (std::size_t at = 0; (at = text.find("Content: \"", at)) != std::string::npos;) {
    text.replace(at, 10, "Content: ,\n\t\t\t\"");
  }
  const std::string header = "FBXHeaderExtension:  {\n";
  // Also puts a leading comma before a value on the same line, as the first entry of the header.
  // The text must contain the header line exactly as spelled above, since the result of find is
  // used unchecked.
  text.insert(text.find(header) + header.size(), "\tCreator: , \"a modeller\"\n");
  return text;
}

struct VariantCase {
  std::string name;
  // A function and not the bytes themselves, so a file is built when its case runs and not while
  // the tests are being registered.
  std::function<std::vector<std::uint8_t>()> bytes;
};

class FbxFileVariants : public ::testing::TestWithParam<VariantCase> {};

TEST_P(FbxFileVariants, read_as_the_7400_binary_file) {
  const std::string expected = read_summary(variant_scene(7400).binary());
  // These three checks keep the comparison meaningful. If both reads failed with the same message,
  // or both dropped the texture or the skin, the summaries would be equal and the case would pass.
  ASSERT_EQ(expected.find("error"), std::string::npos) << expected;
  ASSERT_NE(expected.find("texture red.png bytes 9"), std::string::npos) << expected;
  ASSERT_NE(expected.find("cluster bone Bone points 4"), std::string::npos) << expected;
  EXPECT_EQ(read_summary(GetParam().bytes()), expected);
}

// The first argument of binary() turns on compression, the second big-endian order.
INSTANTIATE_TEST_SUITE_P(
    All, FbxFileVariants,
    ::testing::Values(
        VariantCase{"binary_6100", [] { return variant_scene(6100).binary(); }},
        VariantCase{"binary_6000_zlib", [] { return variant_scene(6000).binary(true); }},
        VariantCase{"ascii_6100", [] { return text_bytes(variant_scene(6100).ascii()); }},
        VariantCase{"big_endian_6100", [] { return variant_scene(6100).binary(false, true); }},
        VariantCase{"big_endian_7400", [] { return variant_scene(7400).binary(false, true); }},
        VariantCase{"big_endian_7500_zlib", [] { return variant_scene(7500).binary(true, true); }},
        VariantCase{"ascii_7400_comma_first_lists",
                    [] { return text_bytes(with_comma_first_lists(variant_scene(7400).ascii())); }},
        VariantCase{
            "ascii_6100_comma_first_lists",
            [] { return text_bytes(with_comma_first_lists(variant_scene(6100).ascii())); }}),
    [](const auto& info) { return info.param.name; });

// Byte arrays (type code 'c') carry per-face flags in some writers: raw and compressed, they mark
// the same faces as an int array does.
TEST(FbxByteArrays, mark_the_same_hole_faces_as_int_arrays) {
  for (bool compress : {false, true}) {
    SceneWriter w;
    const std::int64_t model = w.add_model("Cube", 0);
    const std::int64_t geometry = w.add_mesh(model, cube_mesh());
    Node* g = nullptr;
    for (Node& n : w.objects().children) {
      // An object's first value is its id, held as a 64-bit integer; std::get throws if it holds
      // another type.
      if (std::get<std::int64_t>(n.values[0]) == geometry) g = &n;
    }
    ASSERT_NE(g, nullptr);
    // The new node goes among the geometry's own children and not into the list that g points
    // into, so g stays valid.
    Node& holes = g->add("LayerElementHole", {std::int32_t{0}});
    holes.add("MappingInformationType", {std::string("ByPolygon")});
    holes.add("ReferenceInformationType", {std::string("Direct")});
    // One byte per face of the cube, in face order: faces 1 and 4 are holes.
    holes.add("Hole", {Bytes{{0, 1, 0, 0, 1, 0}}});
    auto scene = read_fbx(as_bytes(w.binary(compress)), {});
    ASSERT_TRUE(scene.ok()) << scene.error();
    EXPECT_EQ(scene->meshes.at(0).face_hole,
              (std::vector<bool>{false, true, false, false, true, false}));
  }
}

}  // namespace
}  // namespace korvaine::fbx

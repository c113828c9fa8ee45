// assimp reads the same small COLLADA files as a peer (test only): the cube polylist, a textured
// phong triangle pair and a skinned, animated node. Both agree on vertex and triangle counts
// (assimp triangulated and with identical vertices joined, since it keeps one vertex per corner).
#include <assimp/Importer.hpp>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include "tests/apps/korvaine/src/document/dae/dae_test_support.h"

namespace korvaine::document {
namespace {

using test_support::DaeWriter;
using test_support::TempFolder;

// Totals of one import. The zero defaults matter when assimp cannot read a file: the zeros then
// differ from every expected count, so the comparison fails as well.
struct Counts {
  std::uint64_t vertices = 0;
  std::uint64_t triangles = 0;
  bool operator==(const Counts&) const = default;
};

// Reads the file with assimp and adds up its meshes. The importer owns the scene and frees it on
// return, so nothing but the plain totals may leave this function. A failed read is reported with
// EXPECT, because ASSERT cannot be used in a function that returns a value.
Counts assimp_counts(const std::filesystem::path& path) {
  Assimp::Importer importer;
  // Triangulating lets mNumFaces below stand for the triangle count. Joining merges corners that
  // agree in all their data; without it the cube would count a vertex per corner instead of 8.
  const aiScene* scene = importer.ReadFile(path.string(), aiProcess_Triangulate | aiProcess_JoinIdenticalVertices);
  EXPECT_NE(scene, nullptr) << importer.GetErrorString();
  Counts counts;
  if (!scene) return counts;
  // Meshes are counted once per node that instances them, as the importer places them.
  std::vector<const aiNode*> stack{scene->mRootNode};
  // Visits the node tree with an explicit stack. The order of visits does not matter because the
  // results are sums.
  while (!stack.empty()) {
    const aiNode* node = stack.back();
    stack.pop_back();
    for (unsigned i = 0; i < node->mNumMeshes; ++i) {
      // A node holds indices into the scene's mesh list, so a mesh named by two nodes is added
      // twice.
      const aiMesh* mesh = scene->mMeshes[node->mMeshes[i]];
      counts.vertices += mesh->mNumVertices;
      counts.triangles += mesh->mNumFaces;
    }
    for (unsigned i = 0; i < node->mNumChildren; ++i) stack.push_back(node->mChildren[i]);
  }
  return counts;
}

// Positions are flat x, y, z values and indices come three to a triangle, hence both divisions:
// the cube's 24 position values make 8 vertices and its 36 indices 12 triangles. The caller must
// have ruled out a failed import, since the scene is read without a test.
Counts korvaine_counts(const ImportedContent& content) {
  Counts counts;
  for (const Mesh3d& mesh : content.scene->meshes) {
    counts.vertices += mesh.positions.size() / 3;
    counts.triangles += mesh.indices.size() / 3;
  }
  return counts;
}

// A square of two triangles with a texture seam. The position and texture index pairs are 0/0,
// 1/1, 2/2 and then 0/4, 2/2, 3/3. Pair 2/2 is shared, but position 0 occurs with two coordinates,
// so four positions become five vertices.
DaeWriter textured_phong() {
  DaeWriter writer;
  writer.images.push_back("<image id=\"img\"><init_from>t.png</init_from></image>");
  writer.add_effect("fx", "<phong><diffuse><texture texture=\"smp\" texcoord=\"UV\"/></diffuse></phong>",
                    "<newparam sid=\"srf\"><surface type=\"2D\"><init_from>img</init_from></surface></newparam>"
                    "<newparam sid=\"smp\"><sampler2D><source>srf</source></sampler2D></newparam>");
  writer.geometries.push_back(test_support::mesh_geometry(
      "g", {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0},
      test_support::float_source("uv", {0, 0, 1, 0, 1, 1, 0, 1, 0.5, 0.5}, 2, {"S", "T"}) +
          "<triangles count=\"2\" material=\"m\">" + test_support::vertex_input("g") +
          "<input semantic=\"TEXCOORD\" source=\"#uv\" offset=\"1\" set=\"0\"/><p>0 0 1 1 2 2 0 4 2 2 3 3</p></triangles>"));
  writer.nodes.push_back("<node id=\"n\">" +
                         test_support::instance_geometry("g", test_support::instance_material("m", "fx-material")) + "</node>");
  return writer;
}

// The cube bound to a single joint "j": all eight vertices take joint 0 with weight 1, and the
// inverse bind matrix is the identity. Skinning and animation must not change the counts, so the
// cube's numbers are expected again.
DaeWriter skinned_animated() {
  DaeWriter writer;
  writer.geometries.push_back(test_support::cube_geometry("cube"));
  writer.controllers.push_back(
      "<controller id=\"k\"><skin source=\"#cube\">" + test_support::name_source("k-j", {"j"}, "JOINT") +
      test_support::float_source("k-i", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, 16, {"TRANSFORM"}) +
      test_support::float_source("k-w", {1}, 1, {"WEIGHT"}) +
      "<joints><input semantic=\"JOINT\" source=\"#k-j\"/><input semantic=\"INV_BIND_MATRIX\" source=\"#k-i\"/></joints>"
      "<vertex_weights count=\"8\"><input semantic=\"JOINT\" source=\"#k-j\" offset=\"0\"/><input semantic=\"WEIGHT\" "
      "source=\"#k-w\" offset=\"1\"/><vcount>1 1 1 1 1 1 1 1</vcount><v>0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0</v>"
      "</vertex_weights></skin></controller>");
  writer.nodes.push_back("<node id=\"j\" sid=\"j\"><matrix>" + test_support::translation_matrix(0, 0, 0) + "</matrix></node>");
  writer.nodes.push_back("<node id=\"n\"><instance_controller url=\"#k\"><skeleton>#j</skeleton></instance_controller></node>");
  // Two keys at times 0 and 1, each a full 16-value matrix written row by row. The second differs
  // from the first in the 3 that ends its first row, a move along x.
  writer.animations.push_back(
      "<animation id=\"a\">" + test_support::float_source("a-in", {0, 1}, 1, {"TIME"}) +
      test_support::float_source("a-out", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1,
                                           1, 0, 0, 3, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, 16, {"TRANSFORM"}) +
      test_support::name_source("a-ip", {"LINEAR", "LINEAR"}, "INTERPOLATION") +
      "<sampler id=\"a-s\"><input semantic=\"INPUT\" source=\"#a-in\"/><input semantic=\"OUTPUT\" source=\"#a-out\"/>"
      "<input semantic=\"INTERPOLATION\" source=\"#a-ip\"/></sampler><channel source=\"#a-s\" target=\"j/transform\"/></animation>");
  return writer;
}

TEST(DaePeer, assimp_agrees_on_vertex_and_triangle_counts) {
  struct Case {
    const char* name;
    DaeWriter writer;
    Counts expected;
  };
  DaeWriter cube;
  cube.geometries.push_back(test_support::cube_geometry("cube"));
  cube.nodes.push_back("<node id=\"n\">" + test_support::instance_geometry("cube") + "</node>");
  // The cube's six quads split into 12 triangles over 8 shared corners. The seam in the textured
  // square explains its 5 vertices.
  const Case cases[] = {
      {"cube polylist", cube, {8, 12}},
      {"textured phong", textured_phong(), {5, 2}},
      {"skinned and animated node", skinned_animated(), {8, 12}},
  };
  TempFolder folder;
  for (const Case& c : cases) {
    const auto path = folder.text_file(std::string(c.name) + ".dae", c.writer.text());
    const ImportedContent content = load_dae_file(path);
    ASSERT_FALSE(content.failed()) << c.name << ": " << content.error;
    test_support::expect_valid_scene(*content.scene);
    // Both importers are held against numbers worked out by hand and not against each other, so an
    // error they shared would still show.
    EXPECT_EQ(korvaine_counts(content), c.expected) << c.name;
    EXPECT_EQ(assimp_counts(path), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace korvaine::document

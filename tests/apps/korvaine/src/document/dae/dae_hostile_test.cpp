// Hostile COLLADA input: every truncation and a few corruptions of a small textured, skinned
// and animated file, fan-out node graphs, deep nesting, DTD entities and image paths naming
// things that are not regular files. Each ends in an error text or a note, never a crash or a
// hang. Run under the asan preset.
#include <sys/stat.h>

#include "apps/korvaine/src/document/dae/dae_animation.h"
#include "formats/collada/collada_reader.h"
#include "libs/base/files.h"
#include "tests/apps/korvaine/src/document/dae/dae_test_support.h"
#include "tests/support/hostile_bytes.h"
#include "tests/support/refused_or_valid.h"

namespace korvaine::document {
namespace {

using test_support::DaeWriter;
using test_support::TempFolder;

// Links as many parts of the format as possible, so that a cut or a changed byte can break a
// reference between any two of them. No test here writes t.png, so the file has to import without
// its image.
std::string small_file() {
  DaeWriter writer;
  writer.asset = "<asset><unit meter=\"0.5\"/><up_axis>Y_UP</up_axis></asset>";
  writer.images.push_back("<image id=\"img\"><init_from>t.png</init_from></image>");
  // The texture is found through a chain of names: the diffuse texture names the sampler smp,
  // which names the surface srf, which names the image img.
  writer.add_effect("fx", "<phong><diffuse><texture texture=\"smp\" texcoord=\"UV\"/></diffuse></phong>",
                    "<newparam sid=\"srf\"><surface type=\"2D\"><init_from>img</init_from></surface></newparam>"
                    "<newparam sid=\"smp\"><sampler2D><source>srf</source></sampler2D></newparam>");
  // Both inputs have offset 0, so a single index in p picks the position and the texture
  // coordinate together.
  writer.geometries.push_back(test_support::mesh_geometry(
      "g", {0, 0, 0, 1, 0, 0, 0, 1, 0},
      test_support::float_source("uv", {0, 0, 1, 0, 0, 1}, 2, {"S", "T"}) + "<triangles count=\"1\" material=\"m\">" +
          test_support::vertex_input("g") + "<input semantic=\"TEXCOORD\" source=\"#uv\" offset=\"0\"/><p>0 1 2</p></triangles>"));
  // Three vertices, each with one influence: joint 0 with weight 0, which is 1.
  writer.controllers.push_back(
      "<controller id=\"k\"><skin source=\"#g\">" + test_support::name_source("k-j", {"j"}, "JOINT") +
      test_support::float_source("k-i", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, 16, {"TRANSFORM"}) +
      test_support::float_source("k-w", {1}, 1, {"WEIGHT"}) +
      "<joints><input semantic=\"JOINT\" source=\"#k-j\"/><input semantic=\"INV_BIND_MATRIX\" source=\"#k-i\"/></joints>"
      "<vertex_weights count=\"3\"><input semantic=\"JOINT\" source=\"#k-j\" offset=\"0\"/><input semantic=\"WEIGHT\" "
      "source=\"#k-w\" offset=\"1\"/><vcount>1 1 1</vcount><v>0 0 0 0 0 0</v></vertex_weights></skin></controller>");
  writer.nodes.push_back("<node id=\"j\"><matrix>" + test_support::translation_matrix(1, 0, 0) + "</matrix></node>");
  // The triangle is placed twice, once directly and once through the skin, so each import takes
  // both routes.
  writer.nodes.push_back("<node id=\"n\">" +
                         test_support::instance_geometry("g", test_support::instance_material("m", "fx-material")) +
                         "<instance_controller url=\"#k\"/></node>");
  // The channel drives the joint rather than the mesh node, so a frame has to go through the skin.
  // Its x runs from 0 to 2 over one second.
  writer.animations.push_back(
      "<animation id=\"a\">" + test_support::float_source("a-in", {0, 1}, 1, {"TIME"}) +
      test_support::float_source("a-out", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1,
                                           1, 0, 0, 2, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, 16, {"TRANSFORM"}) +
      "<sampler id=\"a-s\"><input semantic=\"INPUT\" source=\"#a-in\"/><input semantic=\"OUTPUT\" source=\"#a-out\"/>"
      "</sampler><channel source=\"#a-s\" target=\"j/transform\"/></animation>");
  return writer.text();
}

TEST(DaeHostile, every_truncation_and_corruption_ends_in_a_scene_or_an_error) {
  TempFolder folder;
  const std::string valid = small_file();
  {
    // The unchanged file must import with an animation first. Otherwise the variants would be
    // refused for some other reason and would prove nothing.
    const ImportedContent content = test_support::import_dae_text(folder, valid);
    ASSERT_FALSE(content.failed()) << content.error;
    ASSERT_TRUE(content.animation.has_value());
  }
  const std::vector<std::uint8_t> bytes(valid.begin(), valid.end());
  std::size_t loaded = 0;
  test_support::for_each_hostile_variant(bytes, [&](const test_support::HostileVariant& v) {
    const ImportedContent content = test_support::import_dae_text(folder, std::string(v.text()));
    // A refused variant ends here; only an accepted one goes on to have a frame built.
    if (!test_support::expect_refused_or_valid(content, v.label, test_support::Accepted::any)) return;
    ++loaded;
    if (!content.animation) return;
    // A quarter of a second lies between the two keys, so the matrices have to be blended.
    const AnimatedFrame frame = evaluate_dae_animation(*content.animation, 0.25f);
    if (const auto* scene = std::get_if<Scene3d>(&frame)) {
      test_support::expect_valid_scene(*scene);
    } else {
      // An accepted file may still fail as a frame, but it has to say why.
      EXPECT_FALSE(std::get<AnimationError>(frame).text.empty()) << v.label;
    }
  });
  // If every variant were refused, the frame checks above would never run and the test would still
  // pass.
  EXPECT_GT(loaded, 0u);
}

// Every library node instances the next one twice: 2^200 paths without any geometry, all
// within the depth limit.
DaeWriter fan_out_graph() {
  DaeWriter writer;
  // The names run from l0 to l199, and the empty l200 added below ends the chain. Every reference
  // resolves and no node leads back to itself, so neither a lookup failure nor a cycle check can
  // end the walk. The paths double at each level and pass a million after 20 of them.
  for (int i = 0; i < 200; ++i) {
    const std::string next = "#l" + std::to_string(i + 1);
    writer.library_nodes.push_back("<node id=\"l" + std::to_string(i) + "\"><instance_node url=\"" + next +
                                   "\"/><instance_node url=\"" + next + "\"/></node>");
  }
  writer.library_nodes.push_back("<node id=\"l200\"/>");
  writer.nodes.push_back("<node id=\"root\"><instance_node url=\"#l0\"/></node>");
  return writer;
}

TEST(DaeHostile, fan_out_node_graph_ends_with_the_visit_limit_at_import_and_as_a_frame) {
  TempFolder folder;
  const std::string limit_text = "COLLADA scene graph exceeds the safety limit of 1000000 node visits";
  EXPECT_EQ(test_support::import_dae(folder, fan_out_graph()).error, limit_text);
  // A refused import leaves no animation to evaluate, so the graph is parsed and boxed directly.
  // The frame walks the nodes again and needs the same limit.
  auto document = collada::read_collada(fan_out_graph().text());
  ASSERT_TRUE(document) << document.error();
  const auto animation = box_dae_animation(std::move(*document), {}, 1.0f);
  const AnimatedFrame frame = evaluate_dae_animation(*animation, 0.5f);
  ASSERT_TRUE(std::holds_alternative<AnimationError>(frame));
  EXPECT_EQ(std::get<AnimationError>(frame).text, limit_text);
}

TEST(DaeHostile, deep_nesting_dtd_entities_and_huge_counts_give_clear_texts) {
  TempFolder folder;
  std::string deep = "<?xml version=\"1.0\"?>\n<COLLADA>";
  for (int i = 0; i < 100000; ++i) deep += "<extra>";
  for (int i = 0; i < 100000; ++i) deep += "</extra>";
  deep += "</COLLADA>";
  EXPECT_EQ(test_support::import_dae_text(folder, deep).error,
            "could not parse COLLADA file: line 2: element nesting exceeds the limit of 1024 levels");

  // Entities declared in the DTD are never expanded: a reference stays as written.
  std::string text = DaeWriter{}.text();
  // Expanded, b would become eight copies of a, which are valid numbers. The error quoting &b;
  // itself shows that no expansion took place.
  std::string entities = "<!DOCTYPE COLLADA [<!ENTITY a \"1 2 3\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">]>\n";
  DaeWriter writer;
  writer.geometries.push_back(test_support::mesh_geometry("g", {0, 0, 0}, ""));
  text = writer.text();
  // A document type has to stand before the root element. It takes up a line of its own, which
  // counts towards the line number in the error.
  text.insert(text.find("<COLLADA"), entities);
  // The seven characters replaced are the position's three zeros with the tag brackets around
  // them.
  text.replace(text.find(">0 0 0<"), 7, ">&b;<");
  EXPECT_EQ(test_support::import_dae_text(folder, text).error,
            "could not parse COLLADA file: line 6: invalid number \"&b;\" in float_array \"g-pos-array\"");

  // Searching backwards from position 0 can only match at the start, so this checks the prefix and
  // leaves the parser's own wording open.
  EXPECT_EQ(test_support::import_dae_text(folder, "<COLLADA><asset>").error.rfind("could not parse COLLADA file: line 1: ", 0), 0u);
  EXPECT_EQ(test_support::import_dae_text(folder, "<scene/>").error,
            "could not parse COLLADA file: line 1: the root element is <scene>, not <COLLADA>");
}

TEST(DaeHostile, image_paths_that_are_not_regular_files_give_notes_and_no_texture) {
  TempFolder folder;
  // Opening a pipe for reading normally waits for a writer, and none ever comes here, so a loader
  // that simply opened the path would hang.
  const auto fifo = folder.path() / "pipe.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directory(folder.path() / "folder.png");
  // /dev/zero can be read without end, and a folder has no bytes to read as an image. The device
  // path is absolute, while the other two are looked up beside the file.
  for (const std::string& uri : {std::string("pipe.png"), std::string("/dev/zero"), std::string("folder.png")}) {
    DaeWriter writer;
    writer.images.push_back("<image id=\"img\"><init_from>" + uri + "</init_from></image>");
    writer.add_effect("fx", "<lambert><diffuse><texture texture=\"smp\" texcoord=\"UV\"/></diffuse></lambert>",
                      "<newparam sid=\"srf\"><surface type=\"2D\"><init_from>img</init_from></surface></newparam>"
                      "<newparam sid=\"smp\"><sampler2D><source>srf</source></sampler2D></newparam>");
    writer.geometries.push_back(test_support::mesh_geometry(
        "g", {0, 0, 0, 1, 0, 0, 0, 1, 0},
        test_support::float_source("uv", {0, 0, 1, 0, 0, 1}, 2, {"S", "T"}) + "<triangles count=\"1\" material=\"m\">" +
            test_support::vertex_input("g") + "<input semantic=\"TEXCOORD\" source=\"#uv\" offset=\"0\"/><p>0 1 2</p></triangles>"));
    writer.nodes.push_back("<node id=\"n\">" +
                           test_support::instance_geometry("g", test_support::instance_material("m", "fx-material")) + "</node>");
    const ImportedContent content = test_support::import_dae(folder, writer);
    // An image that cannot be loaded costs the model its texture, not the import.
    ASSERT_FALSE(content.failed()) << uri << ": " << content.error;
    EXPECT_TRUE(content.scene->textures.empty()) << uri;
    // The reason is kept with the material that wanted the image, and it quotes the path as the
    // file wrote it.
    const auto& notes = content.scene->meshes.at(0).material.authored->unsupported_properties;
    EXPECT_EQ(notes, (std::vector<std::string>{"COLLADA diffuse image " + uri + " could not be loaded relative to " +
                                               base::path_text(folder.path())}))
        << uri;
  }
}

}  // namespace
}  // namespace korvaine::document

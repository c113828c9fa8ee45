/*
 * Checks how STEP text and a tessellation become a scene. The appearance scan is tested alone
 * first, on record texts keyed by the RGB colour they describe. The later tests pass hand-made
 * triangles and a file on disk to the document builder, which takes geometry, solids and colours
 * from the tessellation and material names from the file's text, the two meeting at equal colours.
 * The last test covers the node tree and layers, including parent and solid indices that point
 * nowhere.
 */
#include "apps/korvaine/src/document/step/step_document.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "tests/support/temp_folder.h"

namespace korvaine::document {
namespace {
namespace fs = std::filesystem;

using test_support::TempFolder;

constexpr std::uint32_t grey = 0xffccccccu;  // 204, 204, 204
// Packed with red in the lowest byte and alpha in the highest; a colour of 0 stands for none.
constexpr std::uint32_t red = 0xff0000ffu;

// One triangle per entry of `solids` and `colors`, each with its own three vertices.
CadTessellation triangles(const std::vector<std::uint32_t>& solids,
                          const std::vector<std::uint32_t>& colors) {
  CadTessellation mesh;
  for (std::size_t t = 0; t < solids.size(); ++t) {
    // Triangle t spans x from t to t + 1, so a mesh's positions tell which input triangle it came
    // from, and n triangles reach x = n.
    const double x = static_cast<double>(t);
    mesh.positions.insert(mesh.positions.end(), {x, 0, 0, x + 1, 0, 0, x, 1, 0});
    mesh.normals.insert(mesh.normals.end(), {0, 0, 1, 0, 0, 1, 0, 0, 1});
    const auto first = static_cast<std::uint32_t>(3 * t);
    mesh.indices.insert(mesh.indices.end(), {first, first + 1, first + 2});
  }
  // Both lists run parallel to the triangles, so they must have the same length; the loop counts
  // by the solids alone.
  mesh.triangle_solids = solids;
  mesh.triangle_colors = colors;
  return mesh;
}

CadAppearances scan(const std::string& text) {
  std::istringstream stream(text);
  return scan_step_appearances(stream);
}

TEST(StepDocument, appearance_records_set_names_opacity_and_roughness) {
  struct Case {
    const char* name;
    std::string text;
    Rgb8 rgb;
    CadAppearance expected;
  };
  // Opacity is one minus the transparency, held at 0 or above: 0.25 gives 0.75 and 1.5 gives 0.
  // The roughness values fit sqrt(2 / (exponent + 2)): 48 gives sqrt(0.04) = 0.2, 0 gives 1, and
  // 5000 would give about 0.02 but is raised to 0.04. Colour parts scale by 255, so 0.8 becomes
  // 204.
  const Case cases[] = {
      {"named colour", "#12=COLOUR_RGB('Polished Chrome',0.8,0.8,0.8);", {204, 204, 204},
       {"Polished Chrome", {}, {}}},
      {"transparency through a rendering record",
       "#5=COLOUR_RGB('',1.,0.,0.);\n#7=SURFACE_STYLE_TRANSPARENT(0.25);\n"
       "#9=SURFACE_STYLE_RENDERING_WITH_PROPERTIES(.NORMAL_SHADING.,#5,(#7));",
       {255, 0, 0}, {"", 0.75f, {}}},
      {"transparency above one", "#5=COLOUR_RGB('',1.,0.,0.);#7=SURFACE_STYLE_TRANSPARENT(1.5);"
       "#9=SURFACE_STYLE_RENDERING(#5,(#7));",
       {255, 0, 0}, {"", 0.0f, {}}},
      {"specular exponent 48",
       "#5=COLOUR_RGB('',1.,0.,0.);#9=SURFACE_STYLE_RENDERING(#5) SPECULAR_EXPONENT(48.);",
       {255, 0, 0}, {"", {}, 0.2f}},
      {"specular exponent 0",
       "#5=COLOUR_RGB('',1.,0.,0.);#9=SURFACE_STYLE_RENDERING(#5) SPECULAR_EXPONENT(0.);",
       {255, 0, 0}, {"", {}, 1.0f}},
      {"specular exponent 5000",
       "#5=COLOUR_RGB('',1.,0.,0.);#9=SURFACE_STYLE_RENDERING(#5) SPECULAR_EXPONENT(5000.);",
       {255, 0, 0}, {"", {}, 0.04f}},
      {"lone word names the colours",
       "#1=DESCRIPTIVE_REPRESENTATION_ITEM('aluminium','');#5=COLOUR_RGB('',1.,0.,0.);",
       {255, 0, 0}, {"aluminium", {}, {}}},
      {"lone word without colours lands on black",
       "#1=DESCRIPTIVE_REPRESENTATION_ITEM('aluminium','x');", {0, 0, 0}, {"aluminium", {}, {}}},
  };
  for (const Case& c : cases) {
    CadAppearances found = scan(c.text);
    // A missing colour must end the test here, since the checks below dereference the iterator.
    auto it = found.find(c.rgb);
    ASSERT_NE(it, found.end()) << c.name;
    EXPECT_EQ(it->second.name, c.expected.name) << c.name;
    EXPECT_EQ(it->second.opacity.has_value(), c.expected.opacity.has_value()) << c.name;
    if (c.expected.opacity) {
      EXPECT_NEAR(*it->second.opacity, *c.expected.opacity, 1e-6) << c.name;
    }
    EXPECT_EQ(it->second.roughness.has_value(), c.expected.roughness.has_value()) << c.name;
    if (c.expected.roughness) {
      EXPECT_NEAR(*it->second.roughness, *c.expected.roughness, 1e-6) << c.name;
    }
  }

  // Records that must add nothing.
  const char* ignored[] = {
      "#5=COLOUR_RGB('Two',0.5,0.5);",
      "#5=COLOUR_RGB('',1.,0.,0.);#9=SURFACE_STYLE_RENDERING(#5) SPECULAR_EXPONENT(-1.);",
      "SURFACE_STYLE_TRANSPARENT(0.5);#5=COLOUR_RGB('',1.,0.,0.);#9=SURFACE_STYLE_RENDERING(#5,(#0));",
      "#1=DESCRIPTIVE_REPRESENTATION_ITEM('steel','');#2=DESCRIPTIVE_REPRESENTATION_ITEM('brass','');",
      "#5=COLOUR_RGB('UNDEFINED',1.,0.,0.);",
  };
  // In order: a colour with two components, a negative exponent, a transparency record without a
  // number reached through #0, two competing material words, and the name UNDEFINED. The scan may
  // still return entries for the valid colours, but they must carry no name, opacity or roughness.
  for (const char* text : ignored) {
    CadAppearances found = scan(text);
    for (const auto& [rgb, appearance] : found) {
      EXPECT_TRUE(appearance.name.empty()) << text;
      EXPECT_FALSE(appearance.opacity) << text;
      EXPECT_FALSE(appearance.roughness) << text;
    }
  }
  // A bad record leaves the rest of the file in effect.
  EXPECT_EQ(scan("#4=COLOUR_RGB('Bad',0.5,0.5);\n#5=COLOUR_RGB('Good',1.,0.,0.);")
                .at(Rgb8{255, 0, 0})
                .name,
            "Good");
}

TEST(StepDocument, material_words_colours_and_mesh_order) {
  TempFolder temp;
  const fs::path step = temp.text_file(
      "a.step",
      "#1=COLOUR_RGB('Polished Chrome',0.8,0.8,0.8);\n#2=COLOUR_RGB('Black Rubber',1.,0.,0.);\n");
  // Solid 0 carries two colours, listed red first: the meshes come out ordered by colour bytes.
  CadTessellation mesh = triangles({1, 0, 0, 0}, {grey, red, grey, 0});
  // The names join by colour: 0.8 * 255 = 204 ties 'Polished Chrome' to the grey triangles, and
  // 1,0,0 ties 'Black Rubber' to the red one. The name sets the finish only; the rubber mesh below
  // stays red.
  ImportedContent content = build_step_document(mesh, step);
  ASSERT_TRUE(content.scene);
  const auto& meshes = content.scene->meshes;
  // Four pairs of solid and colour give four meshes, sorted by solid first. Within solid 0 the red
  // byte decides, 204 before 255; comparing the packed integers would put red (0xff0000ff) ahead
  // of grey (0xffcccccc).
  ASSERT_EQ(meshes.size(), 4u);
  // (0, none), (0, grey 204), (0, red 255), (1, grey)
  EXPECT_TRUE(meshes[0].material.is_default);
  // A triangle without a colour gets this default grey, not the black that its value of 0 would
  // spell.
  EXPECT_EQ(meshes[0].material.base_color, (Rgba8{190, 190, 190, 255}));
  EXPECT_EQ(meshes[1].material.base_color, (Rgba8{204, 204, 204, 255}));
  EXPECT_FALSE(meshes[1].material.is_default);
  EXPECT_FLOAT_EQ(meshes[1].material.roughness, 0.14f);
  EXPECT_FLOAT_EQ(meshes[1].material.metallic, 0.9f);
  EXPECT_EQ(meshes[2].material.base_color, (Rgba8{255, 0, 0, 255}));
  EXPECT_FLOAT_EQ(meshes[2].material.roughness, 0.9f);
  EXPECT_FLOAT_EQ(meshes[2].material.metallic, 0.0f);
  // Solid 1 was the first input triangle but sorts last, so its x still starts at 0.
  EXPECT_EQ(meshes[3].positions, (std::vector<double>{0, 0, 0, 1, 0, 0, 0, 1, 0}));
  EXPECT_EQ(meshes[1].positions.size(), 9u);  // one triangle, renumbered from 0
  // This mesh was input triangle 2 with indices 6, 7, 8; each mesh counts its own vertices from 0.
  EXPECT_EQ(meshes[1].indices, (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_FALSE(meshes[0].double_sided);
  EXPECT_TRUE(meshes[0].material.authored);

  const fs::path word = temp.text_file("w.stp", "#1=DESCRIPTIVE_REPRESENTATION_ITEM('aluminium','');");
  // With no colours in the file the word is filed under black, and the uncoloured triangle still
  // picks up its metal finish.
  ImportedContent metal = build_step_document(triangles({0}, {0}), word);
  EXPECT_FLOAT_EQ(metal.scene->meshes[0].material.roughness, 0.3f);
  EXPECT_FLOAT_EQ(metal.scene->meshes[0].material.metallic, 0.9f);
}

TEST(StepDocument, part_nodes_and_layers) {
  TempFolder temp;
  const fs::path step = temp.text_file("a.stp", "");
  const fs::path iges = temp.text_file("a.igs", "");

  CadTessellation loose = triangles({0, 1, 2, 3}, {0, 0, 0, 0});
  // The same tessellation goes in twice, so the differences below come from the path's extension
  // alone: the node name prefix and whether meshes are double-sided. Names count from 1, solids
  // from 0.
  ImportedContent from_iges = build_step_document(loose, iges);
  ImportedContent from_step = build_step_document(loose, step);
  ASSERT_EQ(from_iges.scene->nodes.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(from_iges.scene->nodes[i].name, "Part " + std::to_string(i + 1));
    EXPECT_EQ(from_step.scene->nodes[i].name, "Solid " + std::to_string(i + 1));
    EXPECT_FALSE(from_iges.scene->nodes[i].parent);
    EXPECT_TRUE(from_iges.scene->meshes[i].double_sided);
    EXPECT_FALSE(from_step.scene->meshes[i].double_sided);
  }

  CadTessellation tree = triangles({0, 1, 2, 3}, {0, 0, 0, 0});
  // The first field is the parent's index in this list and the last holds solid indices. A node
  // with one solid holds its mesh directly, while one with several gets a child node for each.
  tree.nodes = {
      {0, "self parent", {}},        // becomes a root
      {5, "later parent", {0}},      // becomes a root, holds solid 0
      {0, "two solids", {1, 2}},     // gets children Solid 2 and Solid 3
      {1, "missing solid", {9}},     // no meshes
  };
  // Solid 9 does not exist and is dropped; the order and the repeated 3 stay as given.
  tree.layers = {{"L", {3, 0, 3, 9}}};
  ImportedContent content = build_step_document(tree, step);
  const auto& nodes = content.scene->nodes;
  // Four given nodes, two children for solids 1 and 2, and one root for the unplaced solid 3 make
  // seven. Added nodes come after the given ones, so the given indices stay valid as parents.
  ASSERT_EQ(nodes.size(), 7u);
  EXPECT_FALSE(nodes[0].parent);
  EXPECT_FALSE(nodes[1].parent);
  // Each solid has a single colour here and so a single mesh, which makes mesh and solid indices
  // equal.
  EXPECT_EQ(nodes[1].meshes, (std::vector<std::uint32_t>{0}));
  EXPECT_TRUE(nodes[2].meshes.empty());
  EXPECT_EQ(nodes[3].parent, 1u);
  EXPECT_TRUE(nodes[3].meshes.empty());
  EXPECT_EQ(nodes[4].name, "Solid 2");
  EXPECT_EQ(nodes[4].parent, 2u);
  EXPECT_EQ(nodes[4].meshes, (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(nodes[5].name, "Solid 3");
  EXPECT_EQ(nodes[6].name, "Solid 4");  // never placed: a root of its own
  EXPECT_FALSE(nodes[6].parent);
  ASSERT_EQ(content.scene->layers.size(), 1u);
  EXPECT_EQ(content.scene->layers[0].meshes, (std::vector<std::uint32_t>{3, 0, 3}));
  // The fourth triangle runs from x = 3 to 4, so the bounds also take in the solid that no given
  // node placed.
  EXPECT_EQ(content.scene->bounds.max[0], 4.0);
}

}  // namespace
}  // namespace korvaine::document

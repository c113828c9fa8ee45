// The COLLADA importer entry and scene graph: size limit, scene choice, node walk and its
// limits, transforms, placement with unit and up axis, skinned bind pose, texture check.
#include <fcntl.h>
#include <unistd.h>

#include <cmath>

#include "libs/base/files.h"
#include "tests/apps/korvaine/src/document/dae/dae_test_support.h"

namespace korvaine::document {
namespace {

using test_support::DaeWriter;
using test_support::TempFolder;

// Wraps the body in a node element. The body is inserted as it stands, so it may hold transforms,
// instances or further nodes, and transforms take effect in the order written.
std::string node(const std::string& id, const std::string& body) { return "<node id=\"" + id + "\">" + body + "</node>"; }

// Checks the size limit from both sides with one file: 1 GiB must still import, and a single byte
// more must be refused.
TEST(DaeImport, file_of_exactly_one_gib_is_read_and_one_byte_more_is_refused) {
  TempFolder folder;
  DaeWriter writer;
  writer.geometries.push_back(test_support::cube_geometry("cube"));
  writer.nodes.push_back(node("n", test_support::instance_geometry("cube")));
  const auto path = folder.text_file("big.dae", writer.text());
  // The rest of the file is a hole: zero bytes after the document end the XML text.
  ASSERT_EQ(::truncate(path.c_str(), off_t{1} << 30), 0);
  // The document at the front must survive the long run of zero bytes after it, so the mesh is
  // counted and not just the lack of an error.
  ImportedContent exact = load_dae_file(path);
  ASSERT_FALSE(exact.failed()) << exact.error;
  EXPECT_EQ(exact.scene->meshes.size(), 1u);
  // Only the length changes between the two loads, so the refusal can come from nothing but the
  // size check.
  ASSERT_EQ(::truncate(path.c_str(), (off_t{1} << 30) + 1), 0);
  EXPECT_EQ(load_dae_file(path).error, "COLLADA file is too large (maximum size is 1024 MiB)");
}

// The error comes from inspecting the file, before any parsing, and ends with the system's own
// message for a missing file.
TEST(DaeImport, missing_file_cannot_be_inspected) {
  TempFolder folder;
  EXPECT_EQ(load_dae_file(folder.path() / "none.dae").error,
            "could not inspect COLLADA file: No such file or directory");
}

TEST(DaeImport, reader_errors_carry_the_parse_prefix_and_line) {
  TempFolder folder;
  DaeWriter writer;
  writer.geometries.push_back(test_support::mesh_geometry("g", {0, 0, 0}, ""));
  std::string text = writer.text();
  text.replace(text.find(">0 0 0<"), 7, ">0 1.2.3 0<");
  const ImportedContent content = test_support::import_dae_text(folder, text);
  // The message also names the array, whose id the test helper derives from the geometry id "g".
  EXPECT_EQ(content.error, "could not parse COLLADA file: line 5: invalid number \"1.2.3\" in float_array \"g-pos-array\"");
}

// When the document selects no scene, the geometries are imported directly and its nodes are
// ignored, along with the placement and the material bindings they hold.
TEST(DaeImport, without_scene_every_geometry_sits_at_the_origin_with_default_materials) {
  TempFolder folder;
  DaeWriter writer;
  writer.add_effect("red", "<phong><diffuse><color>1 0 0 1</color></diffuse></phong>");
  writer.geometries.push_back(test_support::cube_geometry("a", "m"));
  writer.geometries.push_back(test_support::cube_geometry("b"));
  // This node would move the cube by 5 and bind the red effect to "m". Neither may show up in the
  // result.
  writer.nodes.push_back(node("n", "<translate>5 5 5</translate>" +
                                       test_support::instance_geometry("a", test_support::instance_material("m", "red-material"))));
  writer.scene = false;
  const ImportedContent content = test_support::import_dae(folder, writer);
  ASSERT_FALSE(content.failed()) << content.error;
  ASSERT_EQ(content.scene->meshes.size(), 2u);
  // Geometry "a" does name the symbol "m", but the binding for it sits in the unused node, so both
  // cubes get the default material.
  for (const Mesh3d& mesh : content.scene->meshes) EXPECT_TRUE(mesh.material.is_default);
  // Both cubes lie on the unit cube at the origin. Had the translation been applied to one, the
  // maximum would be (6, 6, 6).
  EXPECT_EQ(content.scene->bounds.min, (Vec3d{0, 0, 0}));
  EXPECT_EQ(content.scene->bounds.max, (Vec3d{1, 1, 1}));
  EXPECT_FALSE(content.animation.has_value());
}

// Nests the given number of nodes and puts the leaf in the innermost one, so the leaf is reached
// only after a walk through all levels.
std::string chain(int levels, const std::string& leaf) {
  std::string open, close;
  for (int i = 0; i < levels; ++i) {
    open += "<node id=\"n" + std::to_string(i) + "\">";
    close += "</node>";
  }
  return open + leaf + close;
}

// The outermost node counts as depth 0, so 257 nested nodes end at depth 256, which is still
// allowed, and one more reaches 257.
TEST(DaeImport, node_chain_of_257_levels_imports_and_258_fail) {
  TempFolder folder;
  for (const int levels : {257, 258}) {
    DaeWriter writer;
    writer.geometries.push_back(test_support::cube_geometry("cube"));
    writer.nodes.push_back(chain(levels, test_support::instance_geometry("cube")));
    const ImportedContent content = test_support::import_dae(folder, writer);
    if (levels == 257) {
      EXPECT_FALSE(content.failed()) << content.error;
    } else {
      EXPECT_EQ(content.error, "COLLADA scene graph exceeds the depth limit of 256");
    }
  }
}

// Each case has one defect and must fail with exactly this text. The cube geometry is in every
// document, so an error about missing geometry points to the reference and not to an empty
// library.
TEST(DaeImport, failing_scene_graphs_give_their_texts) {
  struct Case {
    const char* name;
    std::string scene_node;
    std::string library_node;
    std::string expected;
  };
  const std::string cube = test_support::instance_geometry("cube");
  // A url with a file part before the "#" is external and gets a different text from a local id
  // that does not exist. The look-at and skew nodes hold no geometry, so transforms are checked
  // even where nothing would be drawn. The self-instancing node never ends on its own; the depth
  // limit is what stops it.
  const Case cases[] = {
      {"self-instancing node", node("root", "<instance_node url=\"#loop\"/>"),
       node("loop", "<instance_node url=\"#loop\"/>"), "COLLADA scene graph exceeds the depth limit of 256"},
      {"zero rotation axis", node("n", "<rotate>0 0 0 45</rotate>" + cube), "",
       "COLLADA rotation has an invalid axis"},
      {"look-at", node("n", "<node id=\"deep\"><lookat>0 0 1 0 0 0 0 1 0</lookat></node>"), "",
       "COLLADA look-at and skew transforms are not supported"},
      {"skew", node("n", "<skew>45 0 1 0 1 0 0</skew>"), "", "COLLADA look-at and skew transforms are not supported"},
      {"external geometry", node("n", "<instance_geometry url=\"other.dae#cube\"/>"), "",
       "external COLLADA geometry is not supported"},
      {"missing geometry", node("n", "<instance_geometry url=\"#nothing\"/>"), "", "COLLADA geometry #nothing was not found"},
      {"external controller", node("n", "<instance_controller url=\"x.dae#c\"/>"), "",
       "external COLLADA controllers are not supported"},
      {"missing controller", node("n", "<instance_controller url=\"#c\"/>"), "", "COLLADA controller #c was not found"},
      {"external node", node("n", "<instance_node url=\"x.dae#n\"/>"), "", "external COLLADA nodes are not supported"},
      {"missing node", node("n", "<instance_node url=\"#gone\"/>"), "", "COLLADA node #gone was not found"},
      {"cameras and lights only", node("n", "<instance_camera url=\"#cam\"/><instance_light url=\"#light\"/>"), "",
       "COLLADA contains no supported polygon or line geometry"},
  };
  TempFolder folder;
  for (const Case& c : cases) {
    DaeWriter writer;
    writer.geometries.push_back(test_support::cube_geometry("cube"));
    writer.nodes.push_back(c.scene_node);
    if (!c.library_node.empty()) writer.library_nodes.push_back(c.library_node);
    // EXPECT and not ASSERT, so one wrong text does not hide the cases after it.
    EXPECT_EQ(test_support::import_dae(folder, writer).error, c.expected) << c.name;
  }
}

TEST(DaeImport, one_geometry_under_two_nodes_gives_two_placed_meshes) {
  TempFolder folder;
  DaeWriter writer;
  writer.geometries.push_back(test_support::cube_geometry("cube"));
  writer.nodes.push_back(node("a", test_support::instance_geometry("cube")));
  // The transform written last acts on the points first: corner (1, 1, 1) is scaled to (2, 2, 2)
  // and then moved to (12, 2, 2). In the opposite order its x would be (1 + 10) * 2 = 22.
  writer.nodes.push_back(node("b", "<translate>10 0 0</translate><scale>2 2 2</scale>" + test_support::instance_geometry("cube")));
  const ImportedContent content = test_support::import_dae(folder, writer);
  ASSERT_FALSE(content.failed()) << content.error;
  ASSERT_EQ(content.scene->meshes.size(), 2u);
  const Mesh3d& second = content.scene->meshes[1];
  // Corner 6 of the cube is (1, 1, 1): scaled by 2, then moved by 10 in x.
  EXPECT_EQ(content.scene->meshes[0].positions[0], 0.0);
  EXPECT_EQ(content.scene->bounds.max, (Vec3d{12, 2, 2}));
  // Eight vertices of three values, the same as for an unscaled cube: the second instance is a
  // full copy with its own positions.
  EXPECT_EQ(second.positions.size(), 24u);
}

// Scene space is Z up and in metres. Each case sends one point through the conversion and looks at
// where it lands.
TEST(DaeImport, up_axis_and_unit_place_positions_in_scene_space) {
  struct Case {
    const char* up_axis;
    const char* unit;
    Vec3d point;
    Vec3d expected;
  };
  // Whatever axis the file calls up must end on z, so (0, 1, 0) under Y_UP and (1, 0, 0) under
  // X_UP both become (0, 0, 1). The unit scales all axes: 100 at 0.01 metres each gives 1.
  const Case cases[] = {
      {"Z_UP", "1", {1, 2, 3}, {1, 2, 3}},
      {"Y_UP", "1", {0, 1, 0}, {0, 0, 1}},
      {"X_UP", "1", {1, 0, 0}, {0, 0, 1}},
      {nullptr, "1", {0, 1, 0}, {0, 0, 1}},  // Y_UP when the file gives none
      {"Z_UP", "0.01", {100, 200, 300}, {1, 2, 3}},
  };
  TempFolder folder;
  for (const Case& c : cases) {
    DaeWriter writer;
    // A null up_axis leaves the element out altogether, which is how the default is tested.
    writer.asset = std::string("<asset><unit meter=\"") + c.unit + "\"/>" +
                   (c.up_axis ? std::string("<up_axis>") + c.up_axis + "</up_axis>" : "") + "</asset>";
    // The segment starts and ends in the same point, so its start alone carries the result. It
    // also means that a segment of zero length must not be dropped.
    writer.geometries.push_back(
        test_support::segment_geometry("s", {c.point[0], c.point[1], c.point[2], c.point[0], c.point[1], c.point[2]}));
    writer.nodes.push_back(node("n", test_support::instance_geometry("s")));
    const ImportedContent content = test_support::import_dae(folder, writer);
    ASSERT_FALSE(content.failed()) << content.error;
    ASSERT_EQ(content.scene->segments.size(), 1u);
    const auto& start = content.scene->segments[0].start;
    // Compares with a tolerance because the unit 0.01 has no exact binary form.
    for (int axis = 0; axis < 3; ++axis) EXPECT_NEAR(start[axis], c.expected[axis], 1e-6) << c.up_axis << " " << c.unit;
  }
}

TEST(DaeImport, lines_only_import_as_segments_with_the_material_colour) {
  TempFolder folder;
  DaeWriter writer;
  writer.add_effect("blue", "<lambert><diffuse><color>0 0 1 1</color></diffuse></lambert>");
  // The strip joins points 0-1 and 1-2, which makes two segments. The lines element announces one
  // line but lists three indices: 0-2 becomes a segment and the leftover 1 has no partner. It also
  // names no material, unlike the strip.
  writer.geometries.push_back(test_support::mesh_geometry(
      "l", {0, 0, 0, 1, 0, 0, 1, 1, 0},
      "<linestrips count=\"1\" material=\"m\">" + test_support::vertex_input("l") + "<p>0 1 2</p></linestrips>"
      "<lines count=\"1\">" + test_support::vertex_input("l") + "<p>0 2 1</p></lines>"));
  writer.nodes.push_back(node("n", test_support::instance_geometry("l", test_support::instance_material("m", "blue-material"))));
  const ImportedContent content = test_support::import_dae(folder, writer);
  ASSERT_FALSE(content.failed()) << content.error;
  EXPECT_TRUE(content.scene->meshes.empty());
  ASSERT_EQ(content.scene->segments.size(), 3u);  // two strip segments, one line (last odd corner ignored)
  // The colour is packed with alpha in the top byte, then blue, green and red, so opaque blue
  // reads 0xFFFF0000.
  EXPECT_EQ(content.scene->segments[0].color, 0xFFFF0000u);
  // The lines element has no material, so it takes the default grey: 190 is 0xBE in each channel.
  EXPECT_EQ(content.scene->segments[2].color, 0xFFBEBEBEu);
}

// A skin over the cube whose bind shape moves it up by 5; joints and weights are not read at
// import, so even a joint that names nothing is fine.
std::string cube_skin(const std::string& joint_names) {
  // The v list holds eight pairs, one per cube vertex, each naming joint 0 and weight 0. The id is
  // fixed as "skin", so a second skin in the same document needs its id replaced.
  return "<controller id=\"skin\"><skin source=\"#cube\"><bind_shape_matrix>" + test_support::translation_matrix(0, 0, 5) +
         "</bind_shape_matrix>" + test_support::name_source("skin-joints", {joint_names}, "JOINT") +
         test_support::float_source("skin-inv", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, 16, {"TRANSFORM"}) +
         test_support::float_source("skin-w", {1}, 1, {"WEIGHT"}) +
         "<joints><input semantic=\"JOINT\" source=\"#skin-joints\"/><input semantic=\"INV_BIND_MATRIX\" "
         "source=\"#skin-inv\"/></joints><vertex_weights count=\"8\"><input semantic=\"JOINT\" source=\"#skin-joints\" "
         "offset=\"0\"/><input semantic=\"WEIGHT\" source=\"#skin-w\" offset=\"1\"/><vcount>1 1 1 1 1 1 1 1</vcount>"
         "<v>0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0</v></vertex_weights></skin></controller>";
}

TEST(DaeImport, skinned_instances_import_in_their_bind_pose_and_morphs_at_their_base_shape) {
  // The bounds stand in the order of the instances, and their number is also the number of meshes
  // expected.
  struct Case {
    const char* name;
    std::string instances;
    std::vector<std::pair<Vec3d, Vec3d>> mesh_bounds;
  };
  // The morph's base is the cube; its target (a cube twice as large) is not read.
  const std::string morph = "<controller id=\"morph\"><morph source=\"#cube\" method=\"NORMALIZED\">" +
                            test_support::name_source("morph-targets", {"big"}, "IDREF", "IDREF_array") +
                            test_support::float_source("morph-weights", {1}, 1, {"MORPH_WEIGHT"}) +
                            "<targets><input semantic=\"MORPH_TARGET\" source=\"#morph-targets\"/>"
                            "<input semantic=\"MORPH_WEIGHT\" source=\"#morph-weights\"/></targets></morph></controller>";
  // Makes the third controller by editing the skin text. The lengths 9 and 14 are those of the
  // exact patterns searched for, quotes included, and must change with them. The closing quote in
  // id="skin" keeps the search from matching ids such as "skin-joints".
  std::string skin_over_morph = cube_skin("nowhere");
  skin_over_morph.replace(skin_over_morph.find("id=\"skin\""), 9, "id=\"skin-of-morph\"");
  skin_over_morph.replace(skin_over_morph.find("source=\"#cube\""), 14, "source=\"#morph\"");
  // The unit cube is moved by 1 in x by its node, and by 5 in z by the bind shape if a skin is
  // involved: (0, 0, 0) becomes (1, 0, 5). A morph has no bind shape, so z stays at 0 to 1. The
  // skin over a morph must pass through the morph to the cube and so gives the same bounds as the
  // plain skin.
  const Case cases[] = {
      {"skin", "<instance_controller url=\"#skin\"/>", {{{1, 0, 5}, {2, 1, 6}}}},
      {"morph", "<instance_controller url=\"#morph\"/>", {{{1, 0, 0}, {2, 1, 1}}}},
      {"skin over a morph", "<instance_controller url=\"#skin-of-morph\"/>", {{{1, 0, 5}, {2, 1, 6}}}},
      {"skin and morph", "<instance_controller url=\"#skin\"/><instance_controller url=\"#morph\"/>",
       {{{1, 0, 5}, {2, 1, 6}}, {{1, 0, 0}, {2, 1, 1}}}},
  };
  TempFolder folder;
  for (const Case& c : cases) {
    DaeWriter writer;
    writer.geometries.push_back(test_support::cube_geometry("cube"));
    // The morph target is a single triangle with sides of 2 along x and y. If its shape were used,
    // the index count or the bounds checked below would no longer fit.
    writer.geometries.push_back(test_support::mesh_geometry(
        "big", {0, 0, 0, 2, 0, 0, 0, 2, 0}, "<triangles count=\"1\">" + test_support::vertex_input("big") + "<p>0 1 2</p></triangles>"));
    // All three controllers are in every document, so a mesh may come only from those the node
    // instances.
    writer.controllers.push_back(cube_skin("nowhere"));
    writer.controllers.push_back(morph);
    writer.controllers.push_back(skin_over_morph);
    writer.nodes.push_back(node("n", "<translate>1 0 0</translate>" + c.instances));
    const ImportedContent content = test_support::import_dae(folder, writer);
    ASSERT_FALSE(content.failed()) << c.name << ": " << content.error;
    ASSERT_EQ(content.scene->meshes.size(), c.mesh_bounds.size()) << c.name;
    for (std::size_t i = 0; i < c.mesh_bounds.size(); ++i) {
      const Mesh3d& mesh = content.scene->meshes[i];
      EXPECT_EQ(mesh.indices.size(), 36u) << c.name;
      // Starts the box inside out, so the first vertex replaces both ends on each axis.
      Vec3d low{1e9, 1e9, 1e9}, high{-1e9, -1e9, -1e9};
      for (std::size_t v = 0; v < mesh.positions.size(); ++v) {
        // Positions are flat, so v % 3 is the axis: entries 0, 3, 6 are x values.
        low[v % 3] = std::min(low[v % 3], mesh.positions[v]);
        high[v % 3] = std::max(high[v % 3], mesh.positions[v]);
      }
      // Exact comparison works because the coordinates are small whole numbers that add without
      // rounding.
      EXPECT_EQ(low, c.mesh_bounds[i].first) << c.name << " mesh " << i;
      EXPECT_EQ(high, c.mesh_bounds[i].second) << c.name << " mesh " << i;
    }
  }
}

TEST(DaeImport, instance_nodes_reach_nested_library_nodes) {
  TempFolder folder;
  DaeWriter writer;
  // The inner nodes have to be found by id although they are not at the top level of the library.
  writer.geometries.push_back(test_support::cube_geometry("cube"));
  // "outer" holds "inner", which holds "leaf"; the scene instances the two nested ones.
  writer.library_nodes.push_back(node("outer", node("inner", "<translate>0 0 10</translate>" +
                                                                   node("leaf", "<translate>5 0 0</translate>" +
                                                                                    test_support::instance_geometry("cube")))));
  // Instancing a node brings in its own transforms and those below it, not those of its parents in
  // the library. The leaf therefore moves by 5 in x, and the 10 in z from "inner" does not apply.
  writer.nodes.push_back(node("a", "<instance_node url=\"#leaf\"/>"));
  writer.nodes.push_back(node("b", "<translate>0 20 0</translate><instance_node url=\"#inner\"/>"));
  const ImportedContent content = test_support::import_dae(folder, writer);
  ASSERT_FALSE(content.failed()) << content.error;
  ASSERT_EQ(content.scene->meshes.size(), 2u);
  EXPECT_EQ(content.scene->meshes[0].positions[0], 5.0);  // leaf alone: moved by 5 in x
  // The first cube spans (5, 0, 0) to (6, 1, 1) and the second (5, 20, 10) to (6, 21, 11). The
  // scene bounds cover both.
  EXPECT_EQ(content.scene->bounds.min, (Vec3d{5, 0, 0}));
  EXPECT_EQ(content.scene->bounds.max, (Vec3d{6, 21, 11}));  // through inner: 20 in y, 10 in z
}

// A camera with both an xfov and a yfov must not make the import fail or add anything to the
// result.
TEST(DaeImport, scene_with_a_camera_of_both_fields_of_view_keeps_its_geometry) {
  TempFolder folder;
  std::string text;
  {
    DaeWriter writer;
    writer.geometries.push_back(test_support::cube_geometry("cube"));
    writer.nodes.push_back(node("camera-node", "<translate>0 -10 2</translate><rotate>1 0 0 80</rotate>"
                                               "<instance_camera url=\"#camera\"/>"));
    writer.nodes.push_back(node("box", test_support::instance_geometry("cube")));
    text = writer.text();
  }
  // A replace of length 0 inserts, so the camera library goes in just ahead of the geometries and
  // no existing text is lost.
  text.replace(text.find("<library_geometries>"), 0,
               "<library_cameras><camera id=\"camera\"><optics><technique_common><perspective>"
               "<xfov sid=\"xfov\">60</xfov><yfov sid=\"yfov\">45</yfov><znear>0.1</znear><zfar>100</zfar>"
               "</perspective></technique_common></optics></camera></library_cameras>\n");
  const ImportedContent content = test_support::import_dae_text(folder, text);
  ASSERT_FALSE(content.failed()) << content.error;
  ASSERT_EQ(content.scene->meshes.size(), 1u);
  // The bounds are those of the cube alone. The camera node at (0, -10, 2) would widen them if it
  // were counted.
  EXPECT_EQ(content.scene->bounds.min, (Vec3d{0, 0, 0}));
  EXPECT_EQ(content.scene->bounds.max, (Vec3d{1, 1, 1}));
}

// The effect, bindings and coordinates are all in order, so the absent files are the only reason
// left for a note.
TEST(DaeImport, images_that_cannot_be_loaded_get_their_notes) {
  TempFolder folder;
  const std::string textured =
      "<newparam sid=\"d-surface\"><surface type=\"2D\"><init_from>d-image</init_from></surface></newparam>"
      "<newparam sid=\"d-sampler\"><sampler2D><source>d-surface</source></sampler2D></newparam>"
      "<newparam sid=\"s-surface\"><surface type=\"2D\"><init_from>s-image</init_from></surface></newparam>"
      "<newparam sid=\"s-sampler\"><sampler2D><source>s-surface</source></sampler2D></newparam>";
  DaeWriter writer;
  writer.images.push_back("<image id=\"d-image\"><init_from>missing-diffuse.png</init_from></image>");
  writer.images.push_back("<image id=\"s-image\"><init_from>missing-specular.png</init_from></image>");
  writer.add_effect("fx",
                    "<phong><diffuse><texture texture=\"d-sampler\" texcoord=\"UV\"/></diffuse>"
                    "<specular><texture texture=\"s-sampler\" texcoord=\"UV\"/></specular></phong>",
                    textured);
  writer.geometries.push_back(test_support::mesh_geometry(
      "tri", {0, 0, 0, 1, 0, 0, 0, 1, 0},
      test_support::float_source("uv", {0, 0, 1, 0, 0, 1}, 2, {"S", "T"}) + "<triangles count=\"1\" material=\"m\">" +
          test_support::vertex_input("tri") + "<input semantic=\"TEXCOORD\" source=\"#uv\" offset=\"0\" set=\"0\"/><p>0 1 2</p></triangles>"));
  writer.nodes.push_back(node("n", test_support::instance_geometry("tri", test_support::instance_material("m", "fx-material"))));
  const ImportedContent content = test_support::import_dae(folder, writer);
  ASSERT_FALSE(content.failed()) << content.error;
  const SurfaceMaterial3d& material = content.scene->meshes.at(0).material;
  // The two slots differ when the file is missing: the diffuse name is kept, while the specular
  // name is dropped and the dark grey takes its place.
  EXPECT_EQ(material.diffuse_texture, "missing-diffuse.png");
  EXPECT_FALSE(material.specular_texture.has_value());
  EXPECT_EQ(material.specular_color, (Rgba8{10, 10, 10, 255}));
  ASSERT_TRUE(material.authored);
  // The notes quote the document's folder, so the expected text has to be built from the temporary
  // path at run time.
  const std::string where = base::path_text(folder.path());
  const std::vector<std::string> notes{
      "COLLADA diffuse image missing-diffuse.png could not be loaded relative to " + where,
      "COLLADA specular image missing-specular.png could not be loaded relative to " + where};
  // The whole list is compared, so order counts too: diffuse comes before specular, and no further
  // notes may follow.
  EXPECT_EQ(material.authored->unsupported_properties, notes);
  // The authored material receives the same fallback grey as a fraction, 10 / 255, so both views
  // of the material agree.
  EXPECT_FLOAT_EQ(material.authored->base.specular_color[0], 10.0f / 255.0f);
}

}  // namespace
}  // namespace korvaine::document

/*
 * Feeds short OBJ and MTL texts to the readers and checks the models, materials and error messages
 * that come back. The cases cover splitting into models with local vertex numbering, chunked
 * parsing, defaults for absent data and line numbers in errors. Material libraries arrive through
 * a callback in the options, so no test touches the disk.
 */
#include "formats/obj/obj_reader.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace korvaine::obj {
namespace {

using Indices = std::vector<std::uint32_t>;

// Each model renumbers its vertices from 0 in order of first use and copies only those it needs. A
// change of group or of material starts a new model, which gives left/red, right/red and
// right/blue.
TEST(ObjReader, models_split_by_group_and_material_with_their_own_vertices) {
  const std::string text =
      "# two groups sharing a vertex\n"
      "mtllib parts.mtl\n"
      "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nv 5 5 5\n"
      "vt 0 0\nvt 1 0\nvt 1 1\n"
      "vn 0 0 1\n"
      "g left\nusemtl red\n"
      "f 1/1/1 2/2/1 3/3/1 4/1/1\n"
      "g right\n"
      "f -2 -3 -4\n"  // relative: 4 3 2
      "usemtl blue\n"
      "l 1 2 3\n"
      "p 5\n";
  ObjReadOptions options;
  options.load_material_library = [](std::string_view name) -> base::Result<std::string> {
    EXPECT_EQ(name, "parts.mtl");
    return std::string("newmtl red\nKd 1 0 0\nnewmtl blue\nKd 0 0 1\n");
  };
  auto doc = read_obj(text, options);
  ASSERT_TRUE(doc.ok()) << doc.error();
  ASSERT_EQ(doc->models.size(), 3u);

  const ObjModel& left = doc->models[0];
  EXPECT_EQ(left.name, "left");
  EXPECT_EQ(left.material_index, 0u);
  EXPECT_EQ(left.face_arities, Indices{4});
  EXPECT_EQ(left.indices, (Indices{0, 1, 2, 3}));
  // The fourth corner reuses texture coordinate 1, so it maps back to local index 0 and only three
  // pairs are stored.
  EXPECT_EQ(left.texcoord_indices, (Indices{0, 1, 2, 0}));
  EXPECT_EQ(left.normal_indices, (Indices{0, 0, 0, 0}));
  EXPECT_EQ(left.positions.size(), 12u);
  EXPECT_EQ(left.texcoords.size(), 6u);

  const ObjModel& right = doc->models[1];
  EXPECT_EQ(right.name, "right");
  EXPECT_EQ(right.material_index, 0u);  // still "red"
  EXPECT_EQ(right.indices, (Indices{0, 1, 2}));
  // Vertices 4, 3 and 2 in the order the face names them, not in file order.
  EXPECT_EQ(right.positions, (std::vector<double>{0, 1, 0, 1, 1, 0, 1, 0, 0}));
  EXPECT_TRUE(right.normal_indices.empty());
  EXPECT_TRUE(right.normals.empty());

  const ObjModel& lines = doc->models[2];
  EXPECT_EQ(lines.material_index, 1u);
  // A polyline of three points becomes two segments of two indices each; the point statement adds
  // no entry.
  EXPECT_EQ(lines.face_arities, (Indices{2, 2}));
  EXPECT_EQ(lines.indices, (Indices{0, 1, 1, 2}));
  EXPECT_FALSE(doc->material_error.has_value());
}

TEST(ObjReader, chunked_parallel_parse_equals_serial_parse) {
  // Large enough that the chunks are parsed on the pool.
  std::string text;
  for (int i = 0; i < 30000; ++i) {
    text += "v " + std::to_string(i) + " " + std::to_string(i % 7) + " 0.5\n";
    if (i % 10000 == 0) text += "g part" + std::to_string(i) + "\n";
    // Relative indices count back from the latest vertex, so a chunk needs the number of vertices
    // in the chunks before it to resolve them.
    if (i >= 2) text += "f -1 -2 -3\n";
  }
  ObjReadOptions serial;
  serial.parallel = false;
  serial.chunk_bytes = 10000;
  std::uint64_t last_progress = 0;
  // Progress may repeat a value but not go back, and it must end at the full text size.
  serial.progress = [&](std::uint64_t bytes) {
    EXPECT_GE(bytes, last_progress);
    last_progress = bytes;
  };
  auto a = read_obj(text, serial);
  ObjReadOptions parallel;
  parallel.chunk_bytes = 7777;  // cuts fall elsewhere than in the serial run
  auto b = read_obj(text, parallel);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(last_progress, text.size());
  ASSERT_EQ(a->models.size(), b->models.size());
  // The group line is written at i = 0, 10000 and 20000, hence three models.
  ASSERT_EQ(a->models.size(), 3u);
  for (std::size_t i = 0; i < a->models.size(); ++i) {
    EXPECT_EQ(a->models[i].name, b->models[i].name);
    EXPECT_EQ(a->models[i].indices, b->models[i].indices);
    EXPECT_EQ(a->models[i].positions, b->models[i].positions);
  }
}

TEST(ObjReader, missing_vertices_pass_as_the_missing_index_and_colours_fill_in) {
  // Only two vertices exist, so index 9 becomes the missing marker instead of an error. The second
  // vertex has no colour and is given white because the first has one.
  auto doc = read_obj("v 0 0 0 1 0 0\nv 1 0 0\nf 1 2 9\n");
  ASSERT_TRUE(doc.ok()) << doc.error();
  const ObjModel& m = doc->models.at(0);
  EXPECT_EQ(m.indices, (Indices{0, 1, obj_missing_index}));
  EXPECT_EQ(m.vertex_colors, (std::vector<double>{1, 0, 0, 1, 1, 1}));
  EXPECT_EQ(m.name, "default");
}

TEST(ObjReader, syntax_errors_name_the_line) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"v 0 0 0\nv 1 x 0\n", "line 2: invalid number \"x\" in v statement"},
      {"v 0 0\n", "line 1: v statement needs 3 numbers"},
      {"v 0 0 0\nf 1 0 1\n", "line 2: invalid vertex index \"0\""},
      {"v 0 0 \\\n 0\nvn 1\n", "line 3: vn statement needs 3 numbers"},
      {"f /1 2 3\n", "line 1: missing vertex index in f statement"},
  };
  for (const Case& c : cases) {
    auto doc = read_obj(c.text);
    ASSERT_FALSE(doc.ok()) << c.text;
    EXPECT_EQ(doc.error(), c.error);
  }
}

TEST(ObjReader, mtl_values_and_extra_statements) {
  auto materials = read_mtl(
      "newmtl glass\n"
      "Kd 0.5 0.25 1\nKs 1\nNs 10\nd 0.5\nNi 1.5\nillum 4\n"
      "map_Kd textures/glass color.png\n"
      "map_bump -bm 0.3 wall_normal.png\n"
      "map_NS gloss.png\n"
      "Tf 0.9 0.9 0.9\nPr 0.2\ntwo_sided off\n"
      "newmtl plain\n");
  ASSERT_TRUE(materials.ok());
  ASSERT_EQ(materials->size(), 2u);
  const MtlMaterial& glass = (*materials)[0];
  EXPECT_EQ(glass.kd, (Rgb{0.5, 0.25, 1}));
  // A single number stands for all three components.
  EXPECT_EQ(glass.ks, (Rgb{1, 1, 1}));
  EXPECT_EQ(glass.ns, 10.0);
  EXPECT_EQ(glass.illum, 4);
  // The file name runs to the end of the line, so its space survives; the bump entry likewise
  // keeps its options as text.
  EXPECT_EQ(glass.map_kd, "textures/glass color.png");
  EXPECT_EQ(glass.bump, "-bm 0.3 wall_normal.png");
  // Written as map_NS above, so the keyword matches whatever its case.
  EXPECT_EQ(glass.map_ns, "gloss.png");
  // Statements without a field of their own are kept as unparsed text under their keyword.
  EXPECT_EQ(glass.extra, (std::map<std::string, std::string>{
                             {"Pr", "0.2"}, {"Tf", "0.9 0.9 0.9"}, {"two_sided", "off"}}));
  const MtlMaterial& plain = (*materials)[1];
  // Values do not carry over from the previous material; what is not stated stays unset.
  EXPECT_FALSE(plain.kd.has_value());
  EXPECT_FALSE(plain.d.has_value());
}

}  // namespace
}  // namespace korvaine::obj

// The COLLADA reader: the typed document it builds, its limits and texts, and the chunked
// parse of large arrays.
#include "formats/collada/collada_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace korvaine::collada {
namespace {

std::string wrap(const std::string& body) { return "<COLLADA>\n" + body + "\n</COLLADA>"; }

TEST(ColladaReader, reads_libraries_and_keeps_references_as_written) {
  const auto document = read_collada(wrap(
      "<asset><unit meter=\"0.01\"/><up_axis> X_UP </up_axis></asset>"
      "<library_images><image id=\"a\"><init_from>a.png</init_from></image>"
      "<image id=\"b\"><init_from><ref>maps/b.png</ref></init_from></image></library_images>"
      "<library_geometries><geometry id=\"g\" name=\"G\"><mesh><source id=\"s\"><Name_array>x y</Name_array>"
      "<technique_common><accessor count=\"2\" stride=\"1\"><param name=\"N\" type=\"name\"/></accessor>"
      "</technique_common></source><polylist material=\"sym\" count=\"1\"><input semantic=\"VERTEX\" source=\"#v\" "
      "offset=\"0\" set=\"2\"/><vcount>3</vcount><p>0 1 2</p></polylist></mesh></geometry>"
      "<geometry id=\"c\"><convex_mesh/></geometry></library_geometries>"
      "<library_visual_scenes><visual_scene id=\"vs\"><node sid=\"s1\"><rotate>0 0 1 90</rotate><node name=\"child\"/>"
      "<instance_node url=\"#lib\"/></node></visual_scene></library_visual_scenes>"
      "<scene><instance_visual_scene url=\"#vs\"/></scene>"));
  ASSERT_TRUE(document) << document.error();
  EXPECT_EQ(document->asset.unit_meter, 0.01f);
  EXPECT_EQ(document->asset.up_axis, UpAxis::X);
  ASSERT_EQ(document->images.size(), 2u);
  EXPECT_EQ(document->images[0].file, "a.png");
  EXPECT_EQ(document->images[1].file, "maps/b.png");
  ASSERT_EQ(document->geometries.size(), 2u);
  EXPECT_FALSE(document->geometries[1].mesh.has_value());
  const Mesh& mesh = *document->geometries[0].mesh;
  EXPECT_EQ(mesh.sources.at(0).kind, ArrayKind::Name);
  EXPECT_EQ(mesh.sources[0].names, (std::vector<std::string>{"x", "y"}));
  const Primitive& polylist = mesh.primitives.at(0);
  EXPECT_EQ(polylist.kind, PrimitiveKind::Polylist);
  EXPECT_EQ(polylist.material, "sym");
  EXPECT_EQ(polylist.inputs.at(0).source, "#v");
  EXPECT_EQ(polylist.inputs[0].set, 2u);
  EXPECT_EQ(polylist.vcount, (std::vector<std::uint32_t>{3}));
  EXPECT_EQ(polylist.p.at(0), (std::vector<std::uint32_t>{0, 1, 2}));
  const Node& node = document->visual_scenes.at(0).nodes.at(0);
  EXPECT_FALSE(node.id.has_value());
  EXPECT_EQ(node.sid, "s1");
  EXPECT_EQ(node.transforms.at(0).kind, TransformKind::Rotate);
  EXPECT_EQ(node.children.at(0).name, "child");
  EXPECT_EQ(node.instance_nodes, (std::vector<std::string>{"#lib"}));
  EXPECT_EQ(document->instance_visual_scene, "#vs");
}

TEST(ColladaReader, refusals_name_the_line_and_the_limit) {
  struct Case {
    const char* name;
    std::string text;
    ReadOptions options;
    std::string error;
  };
  const std::string source = "<library_geometries><geometry><mesh><source id=\"s\">\n<float_array id=\"f\">";
  const std::string end = "</float_array></source></mesh></geometry></library_geometries>";
  const Case cases[] = {
      {"invalid float", wrap(source + "1 1.2.3" + end), {}, "line 3: invalid number \"1.2.3\" in float_array \"f\""},
      {"items limit", wrap(source + "1 2 3" + end), {.max_array_items = 2}, "line 3: float_array \"f\" holds more than 2 items"},
      {"negative index", wrap("<library_geometries><geometry><mesh><triangles><p>0 -1</p></triangles></mesh></geometry>"
                              "</library_geometries>"),
       {}, "line 2: invalid number \"-1\" in p"},
      {"nesting limit", wrap("<a><b><c/></b></a>"), {.max_nesting_depth = 3}, "line 2: element nesting exceeds the limit of 3 levels"},
      {"wrong transform size", wrap("<library_nodes><node><translate>1 2</translate></node></library_nodes>"), {},
       "line 2: translate holds 2 numbers instead of 3"},
      {"malformed XML", "<COLLADA>\n<asset>\n</COLLADA>", {}, "line 3: Start-end tags mismatch"},
  };
  for (const Case& c : cases) {
    const auto document = read_collada(c.text, c.options);
    ASSERT_FALSE(document) << c.name;
    EXPECT_EQ(document.error(), c.error) << c.name;
  }
}

TEST(ColladaReader, float_forms_and_chunked_parse_agree_with_the_serial_one) {
  std::string numbers = "+1 -2.5e3 INF -INF 1e39 ";
  for (int i = 0; i < 400000; ++i) numbers += std::to_string(i % 977) + ".25 ";
  const std::string text = wrap("<library_geometries><geometry><mesh><source id=\"s\"><float_array>" + numbers +
                                "</float_array></source></mesh></geometry></library_geometries>");
  const auto serial = read_collada(text);
  ASSERT_TRUE(serial) << serial.error();
  std::size_t chunks_seen = 0;
  ReadOptions options;
  options.parallel = [&chunks_seen](std::size_t count, const std::function<void(std::size_t)>& run) {
    chunks_seen = count;
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < count; ++i) threads.emplace_back(run, i);
    for (auto& t : threads) t.join();
  };
  const auto chunked = read_collada(text, options);
  ASSERT_TRUE(chunked) << chunked.error();
  EXPECT_GT(chunks_seen, 1u);
  const auto& a = serial->geometries[0].mesh->sources[0].floats;
  EXPECT_EQ(a, chunked->geometries[0].mesh->sources[0].floats);
  ASSERT_EQ(a.size(), 400005u);
  EXPECT_EQ(a[0], 1.0f);
  EXPECT_EQ(a[1], -2500.0f);
  EXPECT_TRUE(std::isinf(a[2]) && a[2] > 0);
  EXPECT_TRUE(std::isinf(a[3]) && a[3] < 0);
  EXPECT_TRUE(std::isinf(a[4]));
  EXPECT_EQ(a.back(), static_cast<float>(399999 % 977) + 0.25f);

  // A bad number in a later chunk is reported as the serial parse reports it.
  std::string bad = text;
  bad.replace(bad.rfind("5.25"), 4, "5.2x");
  const auto serial_error = read_collada(bad);
  const auto chunked_error = read_collada(bad, options);
  ASSERT_FALSE(serial_error);
  ASSERT_FALSE(chunked_error);
  EXPECT_EQ(serial_error.error(), chunked_error.error());
}

}  // namespace
}  // namespace korvaine::collada

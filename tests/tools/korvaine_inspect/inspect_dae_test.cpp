// COLLADA files through the production importers: --animate samples, wraps and reports frame
// errors, --materials shows the material notes.
#include <gtest/gtest.h>

#include <sstream>

#include "tests/apps/korvaine/src/document/dae/dae_writer.h"
#include "tests/support/temp_folder.h"
#include "tools/korvaine_inspect/inspect.h"

namespace korvaine::inspect {
namespace {

using test_support::DaeWriter;

// A segment at the origin on node "n", animated by translations 0 and 10 in x at keys 1 and 3.
std::string animated_file(const std::string& joint_node = "") {
  // The optional joint_node is markup for one more node, placed after the animated one; the
  // failing-skin test uses it to instance its controller.
  DaeWriter writer;
  writer.geometries.push_back(test_support::mesh_geometry(
      "s", {0, 0, 0, 0, 0, 1}, "<lines count=\"1\">" + test_support::vertex_input("s") + "<p>0 1</p></lines>"));
  writer.nodes.push_back("<node id=\"n\">" + test_support::instance_geometry("s") + "</node>");
  if (!joint_node.empty()) writer.nodes.push_back(joint_node);
  // The output source holds two matrices of 16 values, written row by row, so the fourth value of
  // each is the x translation: 0 at key 1 and 10 at key 3. At time 2 that gives 5.
  writer.animations.push_back(
      "<animation id=\"a\">" + test_support::float_source("a-in", {1, 3}, 1, {"TIME"}) +
      test_support::float_source("a-out", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1,
                                           1, 0, 0, 10, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, 16, {"TRANSFORM"}) +
      "<sampler id=\"a-s\"><input semantic=\"INPUT\" source=\"#a-in\"/><input semantic=\"OUTPUT\" source=\"#a-out\"/>"
      "</sampler><channel source=\"#a-s\" target=\"n/transform\"/></animation>");
  return writer.text();
}

// A leading minus must be read as part of the time and not as an option. The value is also
// consumed, so "2" does not count as a second file.
TEST(InspectDae, animate_takes_a_time) {
  EXPECT_EQ(parse_arguments({"--animate", "-0.5", "a.dae"})->animate_s, std::vector<float>{-0.5f});
  EXPECT_EQ(parse_arguments({"--animate", "2", "a.dae"})->files.size(), 1u);
  // Here the option takes the file name as its time, which is not a number; in the next line it
  // has no value at all.
  EXPECT_FALSE(parse_arguments({"--animate", "a.dae"}).ok());
  EXPECT_FALSE(parse_arguments({"a.dae", "--animate"}).ok());
}

TEST(InspectDae, animate_prints_the_sampled_frame) {
  test_support::TempFolder folder;
  const auto path = folder.text_file("walk.dae", animated_file());
  struct Case {
    const char* time;
    const char* bounds;
  };
  // Time wraps over 0 to 3, the last key, and not over the span between the keys. So 3.5 becomes
  // 0.5, which lies before the first key and holds x = 0, while -0.5 becomes 2.5 and gives (2.5 -
  // 1) / 2 * 10 = 7.5.
  const Case cases[] = {
      {"0.5", "  bounds: 0.000000 0.000000 0.000000 to 0.000000 0.000000 1.000000\n"},
      {"2.0", "  bounds: 5.000000 0.000000 0.000000 to 5.000000 0.000000 1.000000\n"},
      {"3.5", "  bounds: 0.000000 0.000000 0.000000 to 0.000000 0.000000 1.000000\n"},
      {"-0.5", "  bounds: 7.500000 0.000000 0.000000 to 7.500000 0.000000 1.000000\n"},
  };
  for (const Case& c : cases) {
    // Each case parses and runs afresh with its own streams, so no output carries over from the
    // case before.
    auto options = parse_arguments({"--animate", c.time, path.string()});
    ASSERT_TRUE(options.ok()) << options.error();
    std::ostringstream out, err;
    EXPECT_EQ(run(*options, out, err), 0) << err.str();
    const std::string text = out.str();
    EXPECT_NE(text.find("walk.dae:\n  frame: scene\n"), std::string::npos) << text;
    // The segment stands along z and moves only in x, so both corners of the box share the sampled
    // x while z stays 0 to 1.
    EXPECT_NE(text.find(c.bounds), std::string::npos) << c.time << "\n" << text;
  }
}

TEST(InspectDae, animate_reports_a_failing_frame_and_a_file_without_animation) {
  test_support::TempFolder folder;
  // The skin names a joint no node has: the import is in the bind pose, the frame fails.
  std::string text = animated_file(
      "<node id=\"k-node\"><instance_controller url=\"#k\"/></node>");
  // Replacing zero characters inserts the controller in front of the animations. The tag has to be
  // in the writer's text, as a failed find would make replace throw. Both vertices of the segment
  // are bound with weight 1 to the joint ghost, which no node provides.
  text.replace(text.find("<library_animations>"), 0,
               "<library_controllers><controller id=\"k\"><skin source=\"#s\">" +
                   test_support::name_source("k-j", {"ghost"}, "JOINT") +
                   test_support::float_source("k-i", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, 16, {"TRANSFORM"}) +
                   test_support::float_source("k-w", {1}, 1, {"WEIGHT"}) +
                   "<joints><input semantic=\"JOINT\" source=\"#k-j\"/><input semantic=\"INV_BIND_MATRIX\" "
                   "source=\"#k-i\"/></joints><vertex_weights count=\"2\"><input semantic=\"JOINT\" source=\"#k-j\" "
                   "offset=\"0\"/><input semantic=\"WEIGHT\" source=\"#k-w\" offset=\"1\"/><vcount>1 1</vcount>"
                   "<v>0 0 0 0</v></vertex_weights></skin></controller></library_controllers>\n");
  const auto failing = folder.text_file("ghost.dae", text);
  auto options = parse_arguments({"--animate", "1.5", failing.string()});
  ASSERT_TRUE(options.ok());
  std::ostringstream out, err;
  EXPECT_EQ(run(*options, out, err), 1);
  // The whole error text is compared, so an extra warning on this stream would fail the test as
  // well.
  EXPECT_EQ(err.str(), "COLLADA skin joint ghost was not found in the scene\n") << out.str();

  DaeWriter still;
  still.geometries.push_back(test_support::cube_geometry("cube"));
  still.nodes.push_back("<node id=\"n\">" + test_support::instance_geometry("cube") + "</node>");
  const auto plain = folder.text_file("still.dae", still.text());
  options = parse_arguments({"--animate", "1", plain.string()});
  // New streams keep the first run's error out of the second comparison.
  std::ostringstream out2, err2;
  EXPECT_EQ(run(*options, out2, err2), 1);
  EXPECT_EQ(err2.str(), "the file has no animation\n") << out2.str();
}

TEST(InspectDae, materials_show_the_notes) {
  test_support::TempFolder folder;
  DaeWriter writer;
  // The transparent element has no opaque attribute, which leads to the note checked at the end.
  // The blue of 1.2 lies above the valid range on purpose, to show the clamping.
  writer.add_effect("fx", "<phong><diffuse><color>0.5 0.25 1.2 0.5</color></diffuse><transparent><color>1 1 1 1</color>"
                          "</transparent><transparency><float>0.5</float></transparency></phong>");
  // The symbol "m" on the geometry must equal the one in instance_material below; it is what ties
  // the cube to the material.
  writer.geometries.push_back(test_support::cube_geometry("cube", "m"));
  writer.nodes.push_back("<node id=\"n\">" +
                         test_support::instance_geometry("cube", test_support::instance_material("m", "fx-material")) +
                         "</node>");
  const auto path = folder.text_file("glass.dae", writer.text());
  auto options = parse_arguments({"--materials", path.string()});
  std::ostringstream out, err;
  EXPECT_EQ(run(*options, out, err), 0) << err.str();
  const std::string text = out.str();
  // 0.5 * 255 = 127.5 rounds to 128, 0.25 * 255 = 63.75 rounds to 64, and 1.2 is cut to 255. The
  // diffuse alpha of 0.5 does not appear here; the last value stays 255.
  EXPECT_NE(text.find("    base_color: [128, 64, 255, 255]\n"), std::string::npos) << text;
  // The diffuse alpha of 0.5 times the transparency of 0.5, with a transparent alpha of 1, makes
  // 0.25.
  EXPECT_NE(text.find("    opacity: 0.25\n"), std::string::npos) << text;
  EXPECT_NE(text.find("COLLADA transparent opaque mode is not retained by the parser; default A_ONE interpretation used"),
            std::string::npos)
      << text;
}

TEST(InspectDae, faces_left_out_are_listed_in_text_and_json) {
  test_support::TempFolder folder;
  DaeWriter writer;
  // A self-intersecting pentagon beside a triangle.
  writer.geometries.push_back(test_support::mesh_geometry(
      "g", {0, 2, 0, 3, 2, 0, 3, 1, 0, 2, 0, 0, 2, 4, 0},
      "<polylist count=\"2\">" + test_support::vertex_input("g") + "<vcount>3 5</vcount><p>0 1 2 0 1 2 3 4</p></polylist>",
      "Crossed"));
  writer.nodes.push_back("<node id=\"n\">" + test_support::instance_geometry("g") + "</node>");
  const auto path = folder.text_file("crossed.dae", writer.text());
  // The pentagon's edge from (2, 0) to (2, 4) crosses its edge from (0, 2) to (3, 2) at (2, 2), so
  // this face is dropped. The triangle remains, which leaves the file something to show.
  const std::string note = "COLLADA mesh Crossed: 1 face could not be triangulated and was left out";
  struct Case {
    std::vector<std::string> arguments;
    std::string expected;
  };
  // The note holds no character that JSON escapes, so the same string can be looked for in both
  // outputs.
  const Case cases[] = {
      {{path.string()}, "  left out: " + note + "\n"},
      {{"--json", path.string()}, "\"diagnostics\":[\"" + note + "\"]"},
  };
  for (const Case& c : cases) {
    auto options = parse_arguments(c.arguments);
    ASSERT_TRUE(options) << options.error();
    std::ostringstream out, err;
    // A face left out is a note and not an error, so the status stays 0.
    EXPECT_EQ(run(*options, out, err), 0) << err.str();
    EXPECT_NE(out.str().find(c.expected), std::string::npos) << out.str();
  }
}

}  // namespace
}  // namespace korvaine::inspect

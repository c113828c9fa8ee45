// 3MF model parsing (the repairs and the three own passes) and the scene build.
#include <gtest/gtest.h>

#include "apps/korvaine/src/document/threemf/threemf_internal.h"
#include "tests/apps/korvaine/src/document/threemf/threemf_test_package.h"
#include "tests/support/scene_invariants.h"

namespace korvaine::document::threemf_import {
namespace {

using test_support::load_model;
using test_support::model_xml;
using test_support::triangle_object;

// Of several metadata elements with one name the first is kept, even when another name stands
// between them or the repeat is an empty element. The full parse gets the same unrepaired text and
// must cope with the duplicates itself.
TEST(ThreemfParse, repeated_metadata_names_are_removed_before_parsing_again) {
  const std::string text = model_xml("", "<item objectid='1'/>");
  // Cutting at the resources tag places the metadata as direct children of the model, and the same
  // two halves then rebuild the expected text.
  const std::size_t at = text.find("<resources>");
  const std::string with_metadata =
      text.substr(0, at) + "<metadata name='A'>1</metadata><metadata name='A'>2</metadata>" +
      "<metadata name='B'/><metadata name='A'/>" + text.substr(at);
  auto repaired = read_3mf_metadata(with_metadata);
  ASSERT_TRUE(repaired.ok()) << repaired.error();
  // The comparison covers the whole document, so the repair may remove the repeated elements but
  // must leave every other byte as it was.
  EXPECT_EQ(*repaired, text.substr(0, at) + "<metadata name='A'>1</metadata><metadata name='B'/>" +
                           text.substr(at));
  EXPECT_TRUE(parse_3mf_model(with_metadata, false).ok());
  EXPECT_EQ(read_3mf_metadata("<model><metadata>x</metadata></model>").error(),
            "3MF metadata is missing its name");
}

// The second argument selects the repair: with false a model without a build is an error, with
// true it is parsed as if it had an empty build and its objects are kept.
TEST(ThreemfParse, a_part_other_than_the_root_without_a_build_gets_an_empty_one) {
  const std::string text = model_xml(triangle_object(1), "");
  EXPECT_TRUE(parse_3mf_model(text, false)
                  .error()
                  .starts_with("Validation failed: Missing required <build> element"));
  auto repaired = parse_3mf_model(text, true);
  ASSERT_TRUE(repaired.ok()) << repaired.error();
  EXPECT_TRUE(repaired->build.empty());
  EXPECT_EQ(repaired->objects.size(), 1u);
  // The build goes before the last "</model>", here inside a comment after the element.
  auto second = parse_3mf_model(text + "<!-- </model> -->", true);
  // The inserted element is only comment text there, so the part still has no build and parsing
  // fails even with the repair on.
  EXPECT_FALSE(second.ok());
}

// Each row becomes the attributes of one texture resource. The rows show that a missing tile style
// means Repeat, that none and clamp both give ClampToEdge, and that an ID may carry a plus sign.
// 4294967296 is 2^32, one more than a 32-bit unsigned ID can hold.
TEST(ThreemfParse, texture_sampling_table) {
  struct Case {
    const char* attributes;
    std::string expected;  // diagnostic text of the sampler, or the error
  };
  const Case cases[] = {
      {"id='3' filter='auto' tilestyleu='none'",
       "Sampler3d { wrap_s: ClampToEdge, wrap_t: Repeat, mag_filter: Linear, min_filter: Linear, "
       "mipmapped: true, mip_filter: Linear }"},
      {"id='+3' filter='nearest' tilestylev='mirror'",
       "Sampler3d { wrap_s: Repeat, wrap_t: MirroredRepeat, mag_filter: Nearest, min_filter: "
       "Nearest, mipmapped: true, mip_filter: Nearest }"},
      {"id='3' tilestyleu='clamp' tilestylev='wrap' filter='linear'",
       "Sampler3d { wrap_s: ClampToEdge, wrap_t: Repeat, mag_filter: Linear, min_filter: Linear, "
       "mipmapped: true, mip_filter: Linear }"},
      {"id='3' filter='cubic'", "invalid 3MF texture filter cubic"},
      {"id='3' tilestyleu='repeat'", "invalid 3MF texture tile style repeat"},
      {"filter='auto'", "3MF texture is missing its resource ID"},
      {"id='x3'", "invalid digit found in string"},
      {"id='4294967296'", "number too large to fit in target type"},
  };
  for (const Case& c : cases) {
    auto samplers = read_3mf_textures("<model><resources><m:texture2d " +
                                      std::string(c.attributes) + "/></resources></model>");
    // The lookup uses ID 3, so the row with '+3' also proves that the ID is stored as the number
    // and not as its text. Failures go through the same comparison, which lets one column hold
    // both kinds of result.
    const std::string got = samplers.ok() ? diagnostic_text(samplers->at(3)) : samplers.error();
    EXPECT_EQ(got, c.expected) << c.attributes;
  }
}

// The more specific attribute wins: cap1 or cap2 on the beam, then cap on the beam, then cap on
// the lattice. Beam 0 takes hemisphere from the lattice for its first end and its own butt for the
// second. Beam 1 has its own sphere for both ends, but its cap1 turns the first into butt.
TEST(ThreemfParse, beam_styles_take_caps_and_properties_from_the_lattice_and_the_beam) {
  auto styles = read_3mf_beam_lattice(
      "<model><resources><object id='5'><mesh><b:beamlattice cap='hemisphere' pid='2' pindex='1' "
      "clippingmesh='9' ballmode='none'>"
      "<b:beams><b:beam v1='0' v2='1' cap2='butt'/><b:beam v1='1' v2='2' cap='sphere' cap1='butt' "
      "pid='+4'/></b:beams>"
      "</b:beamlattice></mesh></object></resources></model>");
  ASSERT_TRUE(styles.ok()) << styles.error();
  const auto& beams = styles->at(5);
  ASSERT_EQ(beams.size(), 2u);
  EXPECT_EQ(beams[0].cap1, CapMode3mf::hemisphere);
  EXPECT_EQ(beams[0].cap2, CapMode3mf::butt);
  // Beam 0 names no property of its own, so pid, pindex and the clipping mesh all come down from
  // the lattice.
  EXPECT_EQ(beams[0].pid, 2u);
  EXPECT_EQ(beams[0].pindex, 1u);
  EXPECT_EQ(beams[0].clipping_mesh, 9u);
  EXPECT_EQ(beams[1].cap1, CapMode3mf::butt);
  EXPECT_EQ(beams[1].cap2, CapMode3mf::sphere);
  // The beam's own pid replaces the lattice's 2, and the leading plus sign is accepted.
  EXPECT_EQ(beams[1].pid, 4u);
}

// The bodies put lattice elements in wrong places or give them bad values. A lattice needs an
// enclosing object and a beam needs an enclosing lattice; ballmode 'none' passes in the test
// above, while 'mixed' is refused here.
TEST(ThreemfParse, beam_lattice_pass_failures) {
  struct Case {
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"<object id='1'><b:beamlattice ballmode='mixed'/></object>",
       "3MF beam lattice ball extensions are not supported"},
      {"<b:beamlattice/>", "3MF beam lattice has no object"},
      {"<object id='1'><b:beam v1='0' v2='1'/></object>", "3MF beam has no lattice"},
      {"<object id='1'><b:beamlattice><b:beam cap='round'/></b:beamlattice></object>",
       "invalid 3MF beam cap round"},
      {"<object id='1'><b:beamlattice pid='-1'/></object>",
       "invalid 3MF beam attribute: invalid digit found in string"},
      {"<object id='1'><b:beamlattice>",
       "XML error at line 1, column 38: end tag </model> does not match <b:beamlattice>"},
  };
  for (const Case& c : cases) {
    // The wrapper shifts the columns in XML errors. In the last case the model tag has 7
    // characters, the object tag 15 and the lattice tag 15, so the closing model tag starts at
    // column 38. Changing the wrapper means changing that expected text.
    auto styles = read_3mf_beam_lattice("<model>" + c.body + "</model>");
    ASSERT_FALSE(styles.ok()) << c.body;
    EXPECT_EQ(styles.error(), c.error) << c.body;
  }
}

// --- Scene build ---

std::string component_chain(int levels) {
  // Object 1 is the triangle; object k + 1 holds object k.
  std::string resources = triangle_object(1);
  // The loop adds objects 2 to levels, so the chain has exactly that many objects counting the
  // triangle. With levels 3, object 2 holds 1 and object 3 holds 2; with levels 1 only the
  // triangle remains.
  for (int k = 1; k < levels; ++k) {
    resources += "<object id='" + std::to_string(k + 1) + "'><components><component objectid='" +
                 std::to_string(k) + "'/></components></object>";
  }
  // The item names the outermost object, so the build has to walk the entire chain to reach the
  // mesh.
  return model_xml(resources, "<item objectid='" + std::to_string(levels) + "'/>");
}

// The limit counts objects, the mesh object included: 64 objects joined by 63 component links
// load, and one more object is refused.
TEST(ThreemfBuild, components_nest_64_levels_deep_and_no_further) {
  test_support::expect_valid_content(load_model(component_chain(64)));
  EXPECT_EQ(load_model(component_chain(65)).error,
            "3MF component hierarchy exceeds the safety limit");
}

// An object number is unique only within its part, so a repeated number is a cycle only when the
// part is the same too.
TEST(ThreemfBuild, cycles_are_pairs_of_part_and_object) {
  // The shortest cycle is an object that holds itself. It has no mesh, yet the error must name the
  // cycle and not missing geometry.
  const std::string self =
      "<object id='2'><components><component objectid='2'/></components></object>";
  EXPECT_EQ(load_model(model_xml(self, "<item objectid='2'/>")).error,
            "3MF component hierarchy contains a cycle");
  // Object 2 of the root holds object 2 of another part: no cycle.
  const std::string across =
      "<object id='2'><components><component objectid='2' "
      "p:path='/3D/o.model'/></components></object>";
  // The second part has no build of its own, which is allowed because it is not the root.
  test_support::expect_valid_content(
      load_model(model_xml(across, "<item objectid='2'/>"),
                 {{"3D/o.model", model_xml(triangle_object(2), ""), true}}));
  // A cycle through two parts ends with the cycle text.
  const std::string back =
      "<object id='3'><components><component objectid='2' "
      "p:path='/3D/3dmodel.model'/></components></object>";
  // The walk goes from object 2 of the root to object 3 of the other part and back to object 2 of
  // the root. The item gives no path while the way back spells the root's path out, so both must
  // lead to the same pair for the cycle to be seen.
  const std::string to_other =
      "<object id='2'><components><component objectid='3' "
      "p:path='/3D/o.model'/></components></object>";
  EXPECT_EQ(load_model(model_xml(to_other, "<item objectid='2'/>"),
                       {{"3D/o.model", model_xml(back, ""), true}})
                .error,
            "3MF component hierarchy contains a cycle");
}

// Expected bounds are in millimetres. In inches, x is vertex 1 plus translation 1, so 2 × 25.4 =
// 50.8. In the second case the translation of 3 is in the parent's centimetres and gives 30, while
// the child's vertices stay at 1 mm. A micron is 0.001 mm.
TEST(ThreemfBuild, units_scale_vertices_and_translations) {
  struct Case {
    const char* name;
    std::string model;
    std::vector<test_support::ZipTestEntry> extra;
    Vec3d max;
  };
  const Case cases[] = {
      {"inch item translation",
       model_xml(triangle_object(1), "<item objectid='1' transform='1 0 0 0 1 0 0 0 1 1 0 0'/>",
                 "unit='inch'"),
       {},
       {50.8, 25.4, 0}},
      {"centimetre component over a millimetre child",
       model_xml("<object id='2'><components><component objectid='1' p:path='/3D/mm.model' "
                 "transform='1 0 0 0 1 0 0 0 1 0 0 3'/></components></object>",
                 "<item objectid='2'/>", "unit='centimeter'"),
       {{"3D/mm.model", model_xml(triangle_object(1), ""), true}},
       {1, 1, 30}},
      {"micron",
       model_xml(triangle_object(1), "<item objectid='1'/>", "unit='micron'"),
       {},
       {1e-3, 1e-3, 0}},
  };
  for (const Case& c : cases) {
    auto content = load_model(c.model, c.extra);
    test_support::expect_valid_content(content);
    // The check above has already reported the failure, and there is no scene to read bounds from.
    if (content.failed()) continue;
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(content.scene->bounds.max[i], c.max[i], 1e-9) << c.name;
  }
}

// Two of the three triangles repeat a corner and have no area, so one is left. Two items draw it,
// which gives 2 × 3 = 6 indices.
TEST(ThreemfBuild, instances_count_twice_and_degenerate_triangles_are_dropped) {
  const std::string object =
      "<object id='1'>" +
      test_support::mesh_xml({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {"0 1 2", "0 0 1", "0 1 1"}) +
      "</object>";
  auto content = load_model(model_xml(
      object, "<item objectid='1'/><item objectid='1' transform='1 0 0 0 1 0 0 0 1 0 0 1'/>"));
  test_support::expect_valid_content(content);
  ASSERT_EQ(content.scene->meshes.size(), 1u);
  EXPECT_EQ(content.scene->meshes[0].indices.size(), 6u);
}

// Object 1 gets its colour from the object's attributes and object 2 gets the same one from its
// triangle. Where the colour was named must not matter: both go into one mesh, and only object 3
// with the other colour needs a second.
TEST(ThreemfBuild, one_colour_in_two_objects_gives_one_mesh) {
  const std::string resources =
      "<m:basematerials id='9'><m:base displaycolor='#102030'/><m:base "
      "displaycolor='#40506080'/></m:basematerials>" +
      triangle_object(1, "pid='9' pindex='0'") + triangle_object(2, "", "pid='9' p1='0'") +
      triangle_object(3, "pid='9' pindex='1'");
  auto content = load_model(
      model_xml(resources, "<item objectid='1'/><item objectid='2'/><item objectid='3'/>"));
  test_support::expect_valid_content(content);
  ASSERT_EQ(content.scene->meshes.size(), 2u);
  const SurfaceMaterial3d& first = content.scene->meshes[0].material;
  EXPECT_EQ(content.scene->meshes[0].indices.size(), 6u);
  EXPECT_FALSE(first.is_default);
  EXPECT_EQ(first.base_color, (Rgba8{0x10, 0x20, 0x30, 255}));
  const SurfaceMaterial3d& second = content.scene->meshes[1].material;
  // The alpha byte 0x80 does not stay in the base colour, whose alpha reads 255. It becomes the
  // opacity 128/255 and switches the authored material to blending.
  EXPECT_EQ(second.base_color, (Rgba8{0x40, 0x50, 0x60, 255}));
  EXPECT_FLOAT_EQ(second.opacity, 128.0f / 255.0f);
  ASSERT_TRUE(second.authored);
  EXPECT_EQ(second.authored->alpha, AlphaMode3d::Blend);
}

// Each model breaks one rule of the scene build, and the whole message is compared.
TEST(ThreemfBuild, failures_of_the_build) {
  struct Case {
    const char* name;
    std::string model;
    std::string error;
  };
  // The triangle '0 0 3' also repeats a corner, so the vertex check must come before degenerate
  // triangles are dropped. A factor of 3e38 in metres is 3e41 in millimetres, still finite as a
  // double but beyond the largest float of about 3.4e38. The last case asks for index 1 in a group
  // whose only colour has index 0.
  const Case cases[] = {
      {"missing object", model_xml(triangle_object(1), "<item objectid='4'/>"),
       "missing 3MF object 4 in 3D/3dmodel.model"},
      {"missing vertex",
       model_xml("<object id='1'>" + test_support::mesh_xml({{0, 0, 0}}, {"0 0 3"}) + "</object>",
                 "<item objectid='1'/>"),
       "3MF triangle references a missing vertex"},
      {"out of range",
       model_xml(triangle_object(1), "<item objectid='1' transform='3e38 0 0 0 1 0 0 0 1 0 0 0'/>",
                 "unit='meter'"),
       "3MF contains non-finite or out-of-range coordinates"},
      {"non-finite transform",
       model_xml(triangle_object(1), "<item objectid='1' transform='inf 0 0 0 1 0 0 0 1 0 0 0'/>"),
       "3MF contains a non-finite transform"},
      {"non-mesh geometry", model_xml("<object id='1'/>", "<item objectid='1'/>"),
       "3MF contains unsupported non-mesh geometry"},
      {"missing material", model_xml(triangle_object(1, "pid='8'"), "<item objectid='1'/>"),
       "3MF references missing material 8"},
      {"missing property",
       model_xml("<m:colorgroup id='8'><m:color color='#ffffff'/></m:colorgroup>" +
                     triangle_object(1, "pid='8' pindex='1'"),
                 "<item objectid='1'/>"),
       "3MF references a missing material property"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(load_model(c.model).error, c.error) << c.name;
  }
}

}  // namespace
}  // namespace korvaine::document::threemf_import

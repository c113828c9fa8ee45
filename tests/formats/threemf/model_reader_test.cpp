// The 3MF model reader: the parsed model of core, material, production and beam-lattice
// elements under any namespace prefixes, and its error categories.
#include "formats/threemf/model_reader.h"

#include <gtest/gtest.h>

#include "formats/threemf/package_reader.h"

namespace korvaine::threemf {
namespace {

// The prefixes are free choices bound to the namespace URIs. The pieces join into one string, so
// each except the last ends with a space to keep the attributes apart. Single quotes inside the
// XML avoid escaping in C++.
constexpr const char* namespaces =
    "xmlns='http://schemas.microsoft.com/3dmanufacturing/core/2015/02' "
    "xmlns:mat='http://schemas.microsoft.com/3dmanufacturing/material/2015/02' "
    "xmlns:prod='http://schemas.microsoft.com/3dmanufacturing/production/2015/06' "
    "xmlns:bl='http://schemas.microsoft.com/3dmanufacturing/beamlattice/2017/02'";

// Wraps the body in a root element that declares the prefixes above. The second argument lands on
// that root element, which lets a test set the unit or declare one more namespace.
std::string model(const std::string& body, const std::string& attributes = "") {
  return std::string("<?xml version='1.0' encoding='UTF-8'?><model ") + namespaces + " " +
         attributes + ">" + body + "</model>";
}

TEST(ModelReader, reads_objects_properties_lattices_and_build_items) {
  // One document covers the resource kinds, a mesh object, a component object and the build, so
  // that references between them can be checked together. Ids must differ across all kinds of
  // resource, as the duplicate id case further down shows.
  const std::string text = model(
      "<metadata name='Title'>x</metadata><resources>"
      "<basematerials id='1'><base name='red' displaycolor='#FF0000'/><base "
      "displaycolor='#00FF0080'/></basematerials>"
      "<mat:colorgroup id='2'><mat:color color='#0000ff'/></mat:colorgroup>"
      "<mat:texture2d id='3' path='/3D/Textures/a%20b.png' contenttype='image/png'/>"
      "<mat:texture2dgroup id='4' texid='3'><mat:tex2coord u='0.25' v='1'/></mat:texture2dgroup>"
      "<mat:compositematerials id='5' matid='1' matindices='0 1'/>"
      "<object id='10' type='support' pid='1' pindex='1'><mesh><vertices>"
      "<vertex x='0' y='0' z='0'/><vertex x='1.5' y='0' z='0'/><vertex x='0' y='+2' "
      "z='-1e2'/></vertices>"
      "<triangles><triangle v1='0' v2='1' v3='2' pid='2' p1='0'/></triangles>"
      "<bl:beamlattice minlength='0.1' radius='0.5' clippingmode='inside' "
      "clippingmesh='10'><bl:beams>"
      "<bl:beam v1='0' v2='1'/><bl:beam v1='1' v2='2' r1='0.25' "
      "p1='3'/></bl:beams></bl:beamlattice></mesh></object>"
      "<object id='11'><components><component objectid='10' transform='1 0 0 0 1 0 0 0 1 5 6 7' "
      "prod:path='/3D/o.model'/>"
      "</components></object></resources>"
      "<build><item objectid='11' transform='2 0 0 0 2 0 0 0 2 1 2 3'/><item objectid='10' "
      "prod:path='/x.model'/></build>",
      "unit='inch' xml:lang='en-US'");
  auto parsed = read_model(text);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  const Model& m = *parsed;
  EXPECT_EQ(m.unit, ModelUnit::inch);
  ASSERT_EQ(m.base_materials.at(1).size(), 2u);
  // Eight hex digits carry alpha in the last pair, 0x80 = 128. Six digits, as in the colour group
  // below, give an alpha of 255. This base also has no name, which is no error.
  EXPECT_EQ(m.base_materials.at(1)[1], (Rgba8{0, 255, 0, 128}));
  EXPECT_EQ(m.color_groups.at(2)[0], (Rgba8{0, 0, 255, 255}));
  // The path is kept as written, with %20 still escaped; whoever looks the part up in the package
  // has to decode it.
  EXPECT_EQ(m.textures.at(3).path, "/3D/Textures/a%20b.png");
  EXPECT_EQ(m.texture_groups.at(4).texid, 3u);
  EXPECT_FLOAT_EQ(m.texture_groups.at(4).coordinates[0][0], 0.25f);
  // For composite materials the test finds just the local element name stored under the id,
  // without the prefix.
  EXPECT_EQ(m.other_resources.at(5), "compositematerials");

  const Object& mesh = m.objects.at(10);
  EXPECT_EQ(mesh.kind, ObjectKind::mesh);
  EXPECT_EQ(mesh.type, ObjectType::support);
  EXPECT_EQ(mesh.pid, 1u);
  EXPECT_EQ(mesh.pindex, 1u);
  ASSERT_EQ(mesh.mesh.vertices.size(), 3u);
  // Checks the z of the third vertex, written as -1e2. Its y is written +2, so the number format
  // has to accept a leading plus as well as exponents.
  EXPECT_FLOAT_EQ(mesh.mesh.vertices[2][2], -100.0f);
  ASSERT_EQ(mesh.mesh.triangles.size(), 1u);
  const Triangle& t = mesh.mesh.triangles[0];
  // Separate flags are needed because 0 is a valid property index: p1='0' is present, whereas p2
  // is absent, and the value alone could not tell the two apart.
  EXPECT_TRUE(t.has_pid && t.pid == 2 && t.has_p[0] && !t.has_p[1]);
  ASSERT_TRUE(mesh.mesh.beam_lattice);
  const BeamLattice& lattice = *mesh.mesh.beam_lattice;
  EXPECT_EQ(lattice.clipping, ClippingMode::inside);
  ASSERT_EQ(lattice.beams.size(), 2u);
  // The first beam gives no radii, so both ends take the lattice radius of 0.5.
  EXPECT_FLOAT_EQ(lattice.beams[0].r1, 0.5f);
  EXPECT_FLOAT_EQ(lattice.beams[0].r2, 0.5f);
  // The second beam sets r1 alone. Its r2 follows that 0.25 and does not fall back to the
  // lattice's 0.5.
  EXPECT_FLOAT_EQ(lattice.beams[1].r2, 0.25f);
  EXPECT_EQ(lattice.beams[1].p1, 3u);

  const Object& group = m.objects.at(11);
  ASSERT_EQ(group.components.size(), 1u);
  EXPECT_EQ(group.components[0].path, "/3D/o.model");
  // The attribute holds 12 numbers, four rows of three, while the stored matrix has 16 entries
  // with a fourth column added. The last row 5 6 7 therefore sits at indexes 12 to 14.
  EXPECT_FLOAT_EQ(group.components[0].transform[12], 5.0f);
  ASSERT_EQ(m.build.size(), 2u);
  EXPECT_FLOAT_EQ(m.build[0].transform[0], 2.0f);
  EXPECT_FLOAT_EQ(m.build[0].transform[14], 3.0f);
  // This entry is not in the text. The reader has to fill it with 1 for the matrix to be a proper
  // affine transform.
  EXPECT_EQ(m.build[0].transform[15], 1.0f);
  EXPECT_EQ(m.build[1].path, "/x.model");
}

TEST(ModelReader, errors_carry_their_category) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected_start;
  };
  // The start of the message tells the category: "Validation failed" for a 3MF model with wrong
  // content, "Invalid 3MF structure" for input that is not a 3MF model at all. An object and a
  // colour group with the same id collide, since resources share one id space. The required
  // extension is named by its prefix, so s has to be declared on the root for that case.
  const Case cases[] = {
      {"no build", model("<resources/>"), "Validation failed: Missing required <build> element"},
      {"duplicate metadata", model("<metadata name='a'/><metadata name='a'/><build/>"),
       "Validation failed: Duplicate metadata name 'a'"},
      {"duplicate id",
       model("<resources><object id='1'/><mat:colorgroup id='1'/></resources><build/>"),
       "Validation failed: Duplicate resource id 1"},
      {"bad number",
       model("<resources><object id='1'><mesh><vertices><vertex x='a' y='0' "
             "z='0'/></vertices></mesh></object></resources><build/>"),
       "Validation failed: <vertex> attribute x 'a' is not a number"},
      {"bad colour",
       model("<resources><mat:colorgroup id='1'><mat:color "
             "color='red'/></mat:colorgroup></resources><build/>"),
       "Validation failed: <mat:color> colour 'red' is not #RRGGBB or #RRGGBBAA"},
      {"bad unit", model("<build/>", "unit='league'"),
       "Validation failed: Unknown model unit 'league'"},
      {"required slice",
       model("<build/>",
             "xmlns:s='http://schemas.microsoft.com/3dmanufacturing/slice/2015/07' "
             "requiredextensions='s'"),
       "Validation failed: Required extension 's' is not supported"},
      {"no namespace", "<model><build/></model>",
       "Invalid 3MF structure: the document element is not a 3MF <model>"},
      {"not xml", "model", "Invalid 3MF structure: XML error at line 1, column 1: text outside"},
  };
  for (const Case& c : cases) {
    auto parsed = read_model(c.text);
    ASSERT_FALSE(parsed.ok()) << c.name;
    // Comparing the start alone leaves the rest of the wording free, such as the end of the XML
    // parser's message, while still fixing the category and the offending name or value.
    EXPECT_TRUE(parsed.error().starts_with(c.expected_start)) << c.name << ": " << parsed.error();
  }
}

// Looks up the root model part through a package faked with two callbacks, so no real archive is
// needed. Each case supplies the relationships text and expects either a part name or an error,
// plus the list of warnings.
TEST(PackageReader, finds_the_root_model_part_by_its_relationship) {
  auto rels = [](const std::string& body) {
    return "<Relationships xmlns='http://schemas.openxmlformats.org/package/2006/relationships'>" +
           body + "</Relationships>";
  };
  const std::string model_type =
      "Type='http://schemas.microsoft.com/3dmanufacturing/2013/01/3dmodel'";
  struct Case {
    const char* name;
    std::string rels;      // empty: no relationships part
    std::string expected;  // the root part, or the error
  };
  // The target loses its leading slash and its percent escapes, so '/3D/3d%20model.model' names
  // the part "3D/3d model.model". With two model relationships the first one wins, and the
  // external target of the second is then no error. The byte in the escape message counts from 0:
  // in /3D/%zz the percent sign is byte 4.
  const Case cases[] = {
      {"plain", rels("<Relationship Id='r' Target='/3D/3d%20model.model' " + model_type + "/>"),
       "3D/3d model.model"},
      {"no part", "", "Invalid 3MF structure: the package has no _rels/.rels relationships part"},
      {"none", rels("<Relationship Id='r' Target='/x' Type='other'/>"),
       "Invalid 3MF structure: the package has no 3D model relationship"},
      {"two: the first is read",
       rels("<Relationship Target='/3D/3d%20model.model' " + model_type +
            "/><Relationship Target='http://x/y' TargetMode='External' " + model_type + "/>"),
       "3D/3d model.model"},
      {"external",
       rels("<Relationship Target='http://x/y' TargetMode='External' " + model_type + "/>"),
       "Invalid 3MF structure: the 3D model relationship points outside the package"},
      {"missing target", rels("<Relationship Target='/3D/other.model' " + model_type + "/>"),
       "Invalid 3MF structure: the 3D model part 3D/other.model is missing"},
      {"bad escape", rels("<Relationship Target='/3D/%zz' " + model_type + "/>"),
       "Invalid 3MF structure: the 3D model relationship target /3D/%zz: invalid percent escape at "
       "byte 4"},
  };
  for (const Case& c : cases) {
    // The first callback answers whether a part exists. The fake package always holds the model
    // part, and holds the relationships part unless the case leaves its text empty.
    PackageAccess access{[&](std::string_view part) {
                           return (part == "_rels/.rels" && !c.rels.empty()) ||
                                  part == "3D/3d model.model";
                         },
                         [&](std::string_view) -> base::Result<std::vector<std::uint8_t>> {
                           // The requested name is ignored and the relationships text is returned
                           // for any part, which is enough because the test expects a name back
                           // and not the content of the model.
                           return std::vector<std::uint8_t>(c.rels.begin(), c.rels.end());
                         }};
    std::vector<std::string> warnings;
    auto root = find_root_model_part(access, &warnings);
    // Success and failure are folded into one string, so a case needs a single expected field for
    // both outcomes.
    EXPECT_EQ(root.ok() ? *root : root.error(), c.expected) << c.name;
    // The case name takes part in the logic here: a name starting with "two" expects the warning,
    // and every other case expects an empty list. Renaming that case would change what is checked.
    const bool two = std::string_view(c.name).starts_with("two");
    EXPECT_EQ(warnings, two ? std::vector<std::string>{"the package has more than one 3D model relationship; the first "
                                                       "(3D/3d model.model) is read"}
                            : std::vector<std::string>{})
        << c.name;
  }
}

}  // namespace
}  // namespace korvaine::threemf

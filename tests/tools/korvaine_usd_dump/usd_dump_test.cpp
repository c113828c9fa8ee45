// korvaine-usd-dump over the USD fixtures, compared with checked-in texts. After a reviewed
// change of the output, regenerate an expected text from the fixtures folder with
//   tools/korvaine-usd-dump <fixture> [arguments] > tests/tools/korvaine_usd_dump/expected/<name>.txt
#include "tools/korvaine_usd_dump/usd_dump.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "libs/base/files.h"
#include "tests/formats/usd/layer_invariants.h"
#include "tests/support/temp_folder.h"

namespace korvaine::usd_dump {
namespace {

struct DumpCase {
  const char* expected;
  std::vector<std::string> arguments;  // the fixture first
};

// Carries only the parameter. The instantiated suite is named Fixtures/UsdDump, so the plain TEST
// cases below can use the name UsdDump without clashing with this fixture class.
class UsdDump : public testing::TestWithParam<DumpCase> {};

TEST_P(UsdDump, matches_the_checked_in_text) {
  const DumpCase& c = GetParam();
  auto options = parse_arguments(c.arguments);
  ASSERT_TRUE(options.ok()) << options.error();
  // The bare name is kept aside because options->file serves two purposes: the full path while the
  // stage opens, then the short name that the dump prints. Without putting it back, the checked-in
  // texts would depend on where the fixtures lie.
  const std::filesystem::path name = options->file;
  options->file = std::filesystem::path(KORVAINE_USD_FIXTURES) / name;
  auto stage = usd::Stage::open(options->file);
  ASSERT_TRUE(stage.ok()) << stage.error();
  // Checks the layers before anything is printed. A failure here does not end the test, so the
  // text comparison below still runs and both results show up together.
  EXPECT_EQ(test_support::check_stage(**stage), "");
  options->file = name;  // the dump names the file, not the folder
  // Any one of the three query options switches to the query dump. --at and --layers do not:
  // "stack_root.usda --at 2" still goes through dump_stage, while "RiggedSimple.usdz --skeletons
  // --at 10" goes through dump_queries.
  const bool queries = options->world || options->materials || options->skeletons;
  std::string actual = queries ? dump_queries(**stage, *options) : dump_stage(**stage, *options);
  // Composition errors name the files they could not open by full path: drop this machine's folder.
  const std::string folder = std::string(KORVAINE_USD_FIXTURES) + "/";
  // After an erase the rest of the text moves down to the same index, so the search resumes at
  // `at` and not after it; two paths in a row are both shortened. The folder includes its trailing
  // slash, which leaves just the file name.
  for (std::size_t at = actual.find(folder); at != std::string::npos; at = actual.find(folder, at)) actual.erase(at, folder.size());
  auto expected = base::read_text_file(std::filesystem::path(KORVAINE_USD_DUMP_EXPECTED) / c.expected);
  ASSERT_TRUE(expected.ok()) << expected.error();
  // Written only on a mismatch, under the expected file's name, so that the two texts can be
  // compared with a diff tool. The expectation below then reports the failure.
  if (actual != *expected) {
    std::ofstream(std::filesystem::path(KORVAINE_TEST_ARTIFACTS) / c.expected) << actual;
  }
  EXPECT_EQ(actual, *expected) << "the actual dump is in the test's build folder";
}

// The lambda at the end names each case after its expected text, so those file names must stay
// unique up to the first dot and use only letters, digits and underscores there, as GoogleTest
// requires of parameter names.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, UsdDump,
    testing::Values(DumpCase{"stack_layers.txt", {"stack_root.usda", "--layers"}},
                    DumpCase{"stack_at_2.txt", {"stack_root.usda", "--at", "2"}},
                    DumpCase{"values.txt", {"values.usda", "--layers"}},
                    DumpCase{"list_ops.txt", {"list_ops.usda", "--layers"}},
                    DumpCase{"variants.txt", {"variants.usda", "--layers"}},
                    DumpCase{"strings.txt", {"strings.usda", "--layers"}},
                    // The public samples: crate layers inside packages.
                    DumpCase{"AnimatedTriangle.txt", {"AnimatedTriangle.usdz"}},
                    DumpCase{"BoxAnimated.txt", {"BoxAnimated.usdz"}},
                    DumpCase{"InterpolationTest.txt", {"InterpolationTest.usdz"}},
                    DumpCase{"RiggedFigure.txt", {"RiggedFigure.usdz"}},
                    DumpCase{"RiggedSimple.txt", {"RiggedSimple.usdz"}},
                    DumpCase{"RiggedSimple_skeletons_at_10.txt", {"RiggedSimple.usdz", "--skeletons", "--at", "10"}},
                    DumpCase{"BoxAnimated_world_at_1.txt", {"BoxAnimated.usdz", "--world", "--materials", "--at", "1"}}),
    [](const auto& info) {
      // "stack_at_2.txt" becomes "stack_at_2"; the dot has to go because it is not allowed in a
      // test name.
      std::string name = info.param.expected;
      return name.substr(0, name.find('.'));
    });

TEST(UsdDump, layers_list_the_package_entries) {
  auto stage = usd::Stage::open(std::filesystem::path(KORVAINE_USD_FIXTURES) / "InterpolationTest.usdz");
  ASSERT_TRUE(stage.ok()) << stage.error();
  DumpOptions options;
  options.file = "InterpolationTest.usdz";
  options.layers = true;
  const std::string dump = dump_stage(**stage, options);
  // Matching from the start of the dump fixes the order as well as the content: the package line
  // comes first, then its entries, with the USD layer ahead of the image.
  EXPECT_TRUE(dump.starts_with("package InterpolationTest.usdz\n  entry InterpolationTest.imported.usdc\n  entry 0/l.jpg\n"))
      << dump.substr(0, 200);
  // A layer inside a package is identified as package[entry], built here from the short name given
  // in options.file.
  EXPECT_NE(dump.find("layer InterpolationTest.usdz[InterpolationTest.imported.usdc]"), std::string::npos);
}

// Two prims reference one chair, and the queries must answer separately for each. /A authors its
// own translation, which is stronger than the referenced one, so it sits at (5, 0, 0) and not (5,
// 0, 1). /B authors none and takes the chair's (0, 0, 1). /B is also instanceable, yet its Seat
// must still be listed under /B.
TEST(UsdDump, queries_follow_references_into_each_referencing_prim) {
  test_support::TempFolder folder;
  folder.text_file("chair.usda", R"(#usda 1.0
(
  defaultPrim = "Chair"
)
def Xform "Chair" {
  double3 xformOp:translate = (0, 0, 1)
  uniform token[] xformOpOrder = ["xformOp:translate"]
  def Mesh "Seat" (prepend apiSchemas = ["MaterialBindingAPI"]) { rel material:binding = </Chair/Looks/Wood> }
  def Scope "Looks" {
    def Material "Wood" {
      token outputs:surface.connect = </Chair/Looks/Wood/S.outputs:surface>
      def Shader "S" {
        uniform token info:id = "UsdPreviewSurface"
        color3f inputs:diffuseColor.connect = </Chair/Looks/Wood/T.outputs:rgb>
        float inputs:roughness = 0.5
        token outputs:surface
      }
      def Shader "T" {
        uniform token info:id = "UsdUVTexture"
        asset inputs:file = @wood.png@
        float3 outputs:rgb
      }
    }
  }
}
)");
  const auto root = folder.text_file("root.usda", R"(#usda 1.0
def Xform "A" (references = @chair.usda@) {
  double3 xformOp:translate = (5, 0, 0)
  uniform token[] xformOpOrder = ["xformOp:translate"]
}
def Xform "B" (instanceable = true
  references = @chair.usda@) {}
)");
  auto stage = usd::Stage::open(root);
  ASSERT_TRUE(stage.ok()) << stage.error();
  DumpOptions options;
  options.file = "root.usda";
  options.world = options.materials = true;
  std::string records;
  // The same twelve lines are expected under both shaders, in this order. Only diffuseColor and
  // roughness are authored in the chair; the others must be reported as not authored instead of
  // with a fallback value.
  for (const char* name : {"diffuseColor texture @wood.png@", "emissiveColor not authored", "specularColor not authored",
                           "metallic not authored", "roughness constant 0.5", "clearcoat not authored",
                           "clearcoatRoughness not authored", "opacity not authored", "opacityThreshold not authored",
                           "ior not authored", "normal not authored", "occlusion not authored"}) {
    records += std::string("    ") + name + "\n";
  }
  // USD matrices act on row vectors, so the translation stands in the last row. Each Seat has no
  // transform of its own and repeats its parent's matrix. Paths written as /Chair/Looks/Wood in
  // the referenced file must come back under /A or /B. The time reads 0 because options.at is left
  // unset.
  const std::string expected =
      "stage root.usda at 0\n"
      "world\n"
      "  /A ((1, 0, 0, 0), (0, 1, 0, 0), (0, 0, 1, 0), (5, 0, 0, 1))\n"
      "  /A/Seat ((1, 0, 0, 0), (0, 1, 0, 0), (0, 0, 1, 0), (5, 0, 0, 1))\n"
      "  /B ((1, 0, 0, 0), (0, 1, 0, 0), (0, 0, 1, 0), (0, 0, 1, 1))\n"
      "  /B/Seat ((1, 0, 0, 0), (0, 1, 0, 0), (0, 0, 1, 0), (0, 0, 1, 1))\n"
      "materials\n"
      "  /A/Seat → </A/Looks/Wood>\n"
      "    shader </A/Looks/Wood/S>\n" + records +
      "  /B/Seat → </B/Looks/Wood>\n"
      "    shader </B/Looks/Wood/S>\n" + records;
  EXPECT_EQ(dump_queries(**stage, options), expected);
}

// The word nan is a readable number but no usable time, so it gets its own message instead of the
// usage line. A second file name is refused, not silently taken in place of the first.
TEST(UsdDump, arguments_need_a_file_and_a_finite_time) {
  EXPECT_EQ(parse_arguments({}).error(), "usage: korvaine-usd-dump FILE [--layers] [--at TIME] [--world] [--materials] [--skeletons]");
  EXPECT_EQ(parse_arguments({"a.usda", "--at", "nan"}).error(), "--at needs a finite time code, not nan");
  EXPECT_EQ(parse_arguments({"a.usda", "b.usda"}).error(), "usage: korvaine-usd-dump FILE [--layers] [--at TIME] [--world] [--materials] [--skeletons]");
  // The arrow reaches into the parse result and the star then reads the optional time inside it.
  EXPECT_EQ(*parse_arguments({"a.usda", "--at", "1.5"})->at, 1.5);
}

// The option holds a full path, but the message must begin with the file name alone. A failed open
// gives status 1 and leaves the output stream untouched, so no partial dump is printed.
TEST(UsdDump, run_reports_a_failed_open_with_the_file_name) {
  std::ostringstream out, err;
  DumpOptions options;
  options.file = std::filesystem::path(KORVAINE_USD_FIXTURES) / "absent.usda";
  EXPECT_EQ(run(options, out, err), 1);
  EXPECT_TRUE(err.str().starts_with("absent.usda: could not open")) << err.str();
  EXPECT_TRUE(out.str().empty());
}

}  // namespace
}  // namespace korvaine::usd_dump

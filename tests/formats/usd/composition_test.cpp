// Composition arcs over multi-file USDA fixtures written into a temporary folder: each arc
// alone and in strength order, defaultPrim and internal references, namespace mapping of
// targets and connections, instancing, and the cycle, limit and unresolved-arc texts.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>

#include "formats/usd/stage.h"
#include "tests/formats/usd/layer_invariants.h"
#include "tests/support/temp_folder.h"
#include "tests/support/zip_writer.h"
#include "tools/korvaine_usd_dump/usd_dump.h"

namespace korvaine::usd {
namespace {

using test_support::TempFolder;

// Writes every file (name → text after "#usda 1.0") and opens root.usda.
base::Result<std::shared_ptr<Stage>> open_files(const TempFolder& folder, const std::map<std::string, std::string>& files,
                                                const StageOptions& options = {}) {
  // Names may hold a folder, such as "sub/b.usda", and a file cannot be written into a folder that
  // does not exist. For a plain name the parent is the temporary folder itself, where
  // create_directories has nothing to do. Every file is written before the open below, so the
  // map's alphabetical order does not matter.
  for (const auto& [name, text] : files) {
    std::filesystem::create_directories((folder.path() / name).parent_path());
    // The line break closes the header, so a fixture's text can start straight with its metadata
    // block in parentheses or with its first prim.
    folder.text_file(name, "#usda 1.0\n" + text);
  }
  // The map must hold a "root.usda" for the open to succeed. Other layers count only if an arc or
  // sublayer reachable from it names them.
  return Stage::open(folder.path() / "root.usda", options);
}

std::string dump(const Stage& stage) {
  usd_dump::DumpOptions options;
  // The name printed on the dump's first line. It is fixed so that the expected text does not
  // depend on the temporary folder's path.
  options.file = "root.usda";
  return usd_dump::dump_stage(stage, options);
}

// The value of /P.v, or "none".
std::string value_of_p(const Stage& stage) {
  auto prim = stage.prim_at(*Path::parse("/P"));
  // A missing prim gets a text of its own, so a failing case tells it apart from a prim that is
  // there but has no v. An attribute without a value and an absent attribute both give "none".
  if (!prim) return "no prim";
  auto attribute = prim->attribute("v");
  if (!attribute) return "none";
  auto value = attribute->value();
  return value ? usd_dump::value_text(*value) : "none";
}

// One stage and the value it must give. The name becomes the suffix of the test's name, so it may
// hold only letters, digits and underscores and must be unique in the suite. The expected text is
// compared as value_text prints it: a float 9 is "9".
struct ArcCase {
  const char* name;
  std::map<std::string, std::string> files;
  const char* expected;  // /P.v
};

// The two prims carry different values, so the result shows which one an arc reached: 1 means the
// default prim A, 9 means Other.
const char* const asset_v1 = "(\n defaultPrim = \"A\"\n)\ndef \"A\" { float v = 1 }\ndef \"Other\" { float v = 9 }\n";

class CompositionArcs : public testing::TestWithParam<ArcCase> {};

// Unresolved arcs do not fail the open, they are only listed. The list must therefore be empty
// before the value means anything: a weaker opinion could otherwise win just because the stronger
// arc was dropped.
TEST_P(CompositionArcs, give_the_strongest_opinion) {
  const ArcCase& c = GetParam();
  TempFolder folder;
  auto stage = open_files(folder, c.files);
  ASSERT_TRUE(stage.ok()) << stage.error();
  EXPECT_EQ(test_support::check_stage(**stage), "");
  EXPECT_EQ((*stage)->composition_errors(), std::vector<std::string>{});
  EXPECT_EQ(value_of_p(**stage), c.expected);
}

// Each case gives the losing opinion another value, so a wrong order shows as a wrong number. In
// the delete case the sublayer lists A before Other, which alone would give 1; the root layer
// deletes A and 9 remains. In the specializes case S is written first, yet its 5 loses to the
// reference's 1. In the last case @b.usda@ is written in sub/a.usda and must lead to sub/b.usda;
// looked up beside root.usda it would not be found.
INSTANTIATE_TEST_SUITE_P(
    Cases, CompositionArcs,
    testing::Values(
        ArcCase{"reference_with_prim_path", {{"a.usda", asset_v1}, {"root.usda", "def \"P\" (references = @a.usda@</Other>) {}\n"}}, "9"},
        ArcCase{"reference_to_default_prim", {{"a.usda", asset_v1}, {"root.usda", "def \"P\" (references = @./a.usda@) {}\n"}}, "1"},
        ArcCase{"internal_reference", {{"root.usda", "def \"P\" (references = </I>) {}\nclass \"I\" { float v = 7 }\n"}}, "7"},
        ArcCase{"payload", {{"a.usda", asset_v1}, {"root.usda", "def \"P\" (payload = @a.usda@) {}\n"}}, "1"},
        ArcCase{"reference_over_payload",
                {{"a.usda", asset_v1}, {"root.usda", "def \"P\" (references = @a.usda@</Other>\n payload = @a.usda@) {}\n"}}, "9"},
        ArcCase{"first_reference_is_strongest",
                {{"a.usda", asset_v1}, {"root.usda", "def \"P\" (references = [@a.usda@</A>, @a.usda@</Other>]) {}\n"}}, "1"},
        ArcCase{"prepended_reference_is_stronger",
                {{"a.usda", asset_v1},
                 {"root.usda", "(\n subLayers = [@sub.usda@]\n)\nover \"P\" (prepend references = @a.usda@</Other>) {}\n"},
                 {"sub.usda", "def \"P\" (references = @a.usda@</A>) {}\n"}}, "9"},
        ArcCase{"deleted_reference_is_gone",
                {{"a.usda", asset_v1},
                 {"root.usda", "(\n subLayers = [@sub.usda@]\n)\nover \"P\" (delete references = @a.usda@</A>) {}\n"},
                 {"sub.usda", "def \"P\" (references = [@a.usda@</A>, @a.usda@</Other>]) {}\n"}}, "9"},
        ArcCase{"local_over_variant_over_reference",
                {{"a.usda", asset_v1},
                 {"root.usda", "def \"P\" (references = @a.usda@\n variants = { string s = \"x\" }\n prepend variantSets = \"s\") {\n"
                               " float v = 3\n variantSet \"s\" = { \"x\" { float v = 2 } }\n}\n"}}, "3"},
        ArcCase{"variant_over_reference",
                {{"a.usda", asset_v1},
                 {"root.usda", "def \"P\" (references = @a.usda@\n variants = { string s = \"x\" }\n prepend variantSets = \"s\") {\n"
                               " variantSet \"s\" = { \"x\" { float v = 2 } }\n}\n"}}, "2"},
        ArcCase{"no_selection_no_variant",
                {{"a.usda", asset_v1},
                 {"root.usda", "def \"P\" (references = @a.usda@\n prepend variantSets = \"s\") {\n"
                               " variantSet \"s\" = { \"x\" { float v = 2 } }\n}\n"}}, "1"},
        ArcCase{"selection_on_the_referencing_prim_picks_the_asset_variant",
                {{"a.usda", "def \"A\" (prepend variantSets = \"s\"\n variants = { string s = \"x\" }) {\n"
                            " variantSet \"s\" = { \"x\" { float v = 2 } \"y\" { float v = 5 } }\n}\n"},
                 {"root.usda", "def \"P\" (references = @a.usda@</A>\n variants = { string s = \"y\" }) {}\n"}}, "5"},
        ArcCase{"inherits_over_references",
                {{"a.usda", asset_v1}, {"root.usda", "def \"P\" (references = @a.usda@\n inherits = </C>) {}\nclass \"C\" { float v = 4 }\n"}}, "4"},
        ArcCase{"specializes_are_weakest",
                {{"a.usda", "def \"A\" { float v = 1 }\n"},
                 {"root.usda", "def \"P\" (specializes = </S>\n references = @a.usda@</A>) {}\nclass \"S\" { float v = 5 }\n"}}, "1"},
        ArcCase{"specializes_alone", {{"root.usda", "def \"P\" (specializes = </S>) {}\nclass \"S\" { float v = 5 }\n"}}, "5"},
        ArcCase{"arcs_inside_a_referenced_layer",
                {{"b.usda", "def \"B\" { float v = 6 }\n"},
                 {"a.usda", "(\n subLayers = [@a_sub.usda@]\n)\n"},
                 {"a_sub.usda", "def \"A\" (references = @b.usda@</B>) {}\n"},
                 {"root.usda", "def \"P\" (references = @a.usda@</A>) {}\n"}}, "6"},
        ArcCase{"asset_paths_are_relative_to_the_authoring_layer",
                {{"sub/b.usda", "def \"B\" { float v = 8 }\n"},
                 {"sub/a.usda", "def \"A\" (references = @b.usda@</B>) {}\n"},
                 {"root.usda", "def \"P\" (references = @sub/a.usda@</A>) {}\n"}}, "8"}),
    [](const auto& info) { return std::string(info.param.name); });

// One asset is referenced twice, so each path written under /Chair must come out once under
// /World/A and once under /World/B. The relationship "outside" points at </Elsewhere>, which is
// not below the referenced prim and so has no counterpart on the stage: the target is dropped,
// while the relationship stays with an empty list.
TEST(Composition, children_of_referenced_prims_map_their_targets_under_each_referencing_prim) {
  TempFolder folder;
  const std::string chair =
      "(\n defaultPrim = \"Chair\"\n)\n"
      "def Xform \"Chair\" {\n"
      " def Mesh \"Seat\" (prepend apiSchemas = [\"MaterialBindingAPI\"]) {\n  rel material:binding = </Chair/Looks/Wood>\n"
      "  rel outside = </Elsewhere>\n }\n"
      " def Scope \"Looks\" {\n  def Material \"Wood\" {\n   token outputs:surface.connect = </Chair/Looks/Wood/Surface.outputs:surface>\n"
      "   def Shader \"Surface\" { token outputs:surface }\n  }\n }\n}\n";
  std::filesystem::create_directories(folder.path() / "assets");
  auto stage = open_files(folder, {{"assets/chair.usda", chair},
                                   {"root.usda", "def \"World\" {\n def \"A\" (references = @assets/chair.usda@) {}\n"
                                                 " def \"B\" (references = @assets/chair.usda@) {}\n}\n"}});
  ASSERT_TRUE(stage.ok()) << stage.error();
  EXPECT_EQ(test_support::check_stage(**stage), "");
  // A and B are written in the root layer without a type, so their Xform comes from the chair. No
  // layer sets time codes, so the first line shows the defaults 0, 0 and 24.
  const std::string expected =
      "stage root.usda (startTimeCode = 0; endTimeCode = 0; timeCodesPerSecond = 24)\n"
      "/World def - defined\n"
      "/World/A def Xform defined\n"
      "/World/A/Seat def Mesh defined api [MaterialBindingAPI]\n"
      "  rel material:binding = [</World/A/Looks/Wood>]\n"
      "  rel outside = []\n"
      "/World/A/Looks def Scope defined\n"
      "/World/A/Looks/Wood def Material defined\n"
      "  token outputs:surface connect [</World/A/Looks/Wood/Surface.outputs:surface>]\n"
      "/World/A/Looks/Wood/Surface def Shader defined\n"
      "  token outputs:surface\n"
      "/World/B def Xform defined\n"
      "/World/B/Seat def Mesh defined api [MaterialBindingAPI]\n"
      "  rel material:binding = [</World/B/Looks/Wood>]\n"
      "  rel outside = []\n"
      "/World/B/Looks def Scope defined\n"
      "/World/B/Looks/Wood def Material defined\n"
      "  token outputs:surface connect [</World/B/Looks/Wood/Surface.outputs:surface>]\n"
      "/World/B/Looks/Wood/Surface def Shader defined\n"
      "  token outputs:surface\n";
  // The whole text is compared, so an extra prim or property fails the test just as a missing one
  // does.
  EXPECT_EQ(dump(**stage), expected);
}

// Leg has no v of its own, so the value read from /P/Leg can only have come through the inherit
// arc. That arc is written as </A/Base> in the asset's namespace, although the stage has no prim
// /A.
TEST(Composition, inherit_paths_inside_a_reference_map_onto_the_referencing_prim) {
  TempFolder folder;
  auto stage = open_files(folder, {{"a.usda", "def \"A\" {\n class \"Base\" { float v = 2 }\n def \"Leg\" (inherits = </A/Base>) {}\n}\n"},
                                   {"root.usda", "def \"P\" (references = @a.usda@</A>) {\n over \"Base\" { float v = 3 }\n}\n"}});
  ASSERT_TRUE(stage.ok()) << stage.error();
  auto leg = (*stage)->prim_at(*Path::parse("/P/Leg"));
  ASSERT_TRUE(leg);
  // The referenced layer's class gives the value; the root layer's override of /P/Base is an
  // opinion on /P/Base itself.
  EXPECT_EQ(usd_dump::value_text(*leg->attribute("v")->value()), "2");
  // On /P/Base itself the usual order holds: the local 3 is stronger than the 2 that arrives
  // through the reference.
  EXPECT_EQ(usd_dump::value_text(*(*stage)->prim_at(*Path::parse("/P/Base"))->attribute("v")->value()), "3");
}

// Three instances with the same arcs must share one prototype, yet each must still look like a
// prim tree of its own, with its own paths and targets.
TEST(Composition, an_instanceable_asset_used_three_times_shares_one_prototype) {
  TempFolder folder;
  const std::string asset =
      "def \"Asset\" {\n def Mesh \"Geom\" { rel material:binding = </Asset/Mat>\n float v = 1 }\n def Material \"Mat\" {}\n}\n";
  // The root layer is built in a loop so that the three instances differ in name only. Each also
  // overrides v on its Geom with 5, an opinion that must have no effect on the result.
  std::string root = "def \"World\" {\n";
  for (const char* name : {"I1", "I2", "I3"}) {
    root += std::string(" def \"") + name + "\" (instanceable = true\n references = @asset.usda@</Asset>) {\n"
            "  over \"Geom\" { float v = 5 }\n }\n";
  }
  // Plain references the same asset without being instanceable. It is the control: its Geom must
  // be an ordinary prim and must add no prototype.
  root += " def \"Plain\" (references = @asset.usda@</Asset>) {}\n}\n";
  auto stage = open_files(folder, {{"asset.usda", asset}, {"root.usda", root}});
  ASSERT_TRUE(stage.ok()) << stage.error();
  EXPECT_EQ(test_support::check_stage(**stage), "");
  EXPECT_EQ((*stage)->prototype_count(), 1u);
  // Holds the prototype of the instance before, and is empty on the first pass. Comparing each
  // instance with its predecessor is enough, since equality carries along the chain.
  std::optional<Prim> prototype;
  for (const char* name : {"I1", "I2", "I3"}) {
    SCOPED_TRACE(name);
    const std::string base = std::string("/World/") + name;
    auto instance = (*stage)->prim_at(*Path::parse(base));
    ASSERT_TRUE(instance);
    EXPECT_TRUE(instance->is_instance());
    // Must hold before the prototype is dereferenced below. A failing ASSERT leaves the whole test
    // and not just this pass of the loop, and the trace names the instance.
    ASSERT_TRUE(instance->prototype());
    if (prototype) {
      EXPECT_TRUE(*instance->prototype() == *prototype);
    }
    prototype = instance->prototype();
    auto geom = (*stage)->prim_at(*Path::parse(base + "/Geom"));
    ASSERT_TRUE(geom);
    EXPECT_TRUE(geom->is_instance_proxy());
    // A proxy reports the path below its instance, never the place of the shared prim behind it.
    EXPECT_EQ(geom->path().text(), base + "/Geom");
    // Local opinions below an instance do not count.
    EXPECT_EQ(usd_dump::value_text(*geom->attribute("v")->value()), "1");
    ASSERT_TRUE(geom->relationship("material:binding"));
    // The prototype is shared but the targets are not: </Asset/Mat> must be mapped anew for each
    // instance, giving /World/I1/Mat, /World/I2/Mat and /World/I3/Mat.
    EXPECT_EQ(geom->relationship("material:binding")->targets(), std::vector<Path>{*Path::parse(base + "/Mat")});
  }
  auto plain = (*stage)->prim_at(*Path::parse("/World/Plain/Geom"));
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->is_instance_proxy());
  // Traversal must go into the instances and give their proxies in stage order. The shared Geom
  // must not turn up under a path of its own, which would put a fifth entry in the list.
  std::vector<std::string> listed;
  for (const Prim& prim : (*stage)->traverse()) {
    if (prim.name() == "Geom") listed.push_back(prim.path().text());
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"/World/I1/Geom", "/World/I2/Geom", "/World/I3/Geom", "/World/Plain/Geom"}));
}

// Geom targets itself, so after mapping each target must equal the path that was asked for. That
// takes two steps: </Leg/Geom> becomes </Chair/L1/Geom> through the leg's reference, and then
// </A/L1/Geom> through the chair's. Skipping the outer step would leave a path that the stage does
// not have.
TEST(Composition, instances_inside_prototypes_map_through_both_instances) {
  TempFolder folder;
  auto stage = open_files(folder, {{"leg.usda", "def \"Leg\" {\n def \"Geom\" { rel target = </Leg/Geom> }\n}\n"},
                                   {"chair.usda", "def \"Chair\" {\n def \"L1\" (instanceable = true\n references = @leg.usda@</Leg>) {}\n"
                                                  " def \"L2\" (instanceable = true\n references = @leg.usda@</Leg>) {}\n}\n"},
                                   {"root.usda", "def \"A\" (instanceable = true\n references = @chair.usda@</Chair>) {}\n"
                                                 "def \"B\" (instanceable = true\n references = @chair.usda@</Chair>) {}\n"}});
  ASSERT_TRUE(stage.ok()) << stage.error();
  EXPECT_EQ(test_support::check_stage(**stage), "");
  // The chair's, and one leg prototype per leg site (/Chair/L1 and /Chair/L2 are arcs of their own).
  EXPECT_EQ((*stage)->prototype_count(), 3u);
  // A and B share the chair's prototype, and so also the legs inside it. These four paths are thus
  // served by only two leg prototypes.
  for (const char* path : {"/A/L1/Geom", "/A/L2/Geom", "/B/L1/Geom", "/B/L2/Geom"}) {
    SCOPED_TRACE(path);
    auto geom = (*stage)->prim_at(*Path::parse(path));
    ASSERT_TRUE(geom);
    EXPECT_TRUE(geom->is_instance_proxy());
    EXPECT_EQ(geom->relationship("target")->targets(), std::vector<Path>{*Path::parse(path)});
  }
}

// Sharing depends on the arcs and not on the instanceable flag alone. X and Z reference </A> and
// share a prototype, while Y references </B> and needs its own, which makes two for three
// instances.
TEST(Composition, instances_with_other_arcs_get_their_own_prototype) {
  TempFolder folder;
  auto stage = open_files(folder, {{"asset.usda", "def \"A\" { def \"G\" {} }\ndef \"B\" { def \"H\" {} }\n"},
                                   {"root.usda", "def \"X\" (instanceable = true\n references = @asset.usda@</A>) {}\n"
                                                 "def \"Y\" (instanceable = true\n references = @asset.usda@</B>) {}\n"
                                                 "def \"Z\" (instanceable = true\n references = @asset.usda@</A>) {}\n"}});
  ASSERT_TRUE(stage.ok()) << stage.error();
  EXPECT_EQ((*stage)->prototype_count(), 2u);
  // Children show which prototype an instance got: H exists only in B, and G only in A.
  EXPECT_TRUE((*stage)->prim_at(*Path::parse("/Y/H")));
  EXPECT_TRUE((*stage)->prim_at(*Path::parse("/Z/G")));
}

// One stage that must not open, with the complete error text, arrow characters and file names
// included.
struct FailureCase {
  const char* name;
  std::map<std::string, std::string> files;
  const char* error;
};

class CompositionFailures : public testing::TestWithParam<FailureCase> {};

// Here the open itself must fail, unlike with unresolved arcs, which leave a usable stage and an
// entry in its error list.
TEST_P(CompositionFailures, refuse_the_stage_with_their_text) {
  const FailureCase& c = GetParam();
  TempFolder folder;
  auto stage = open_files(folder, c.files);
  ASSERT_FALSE(stage.ok());
  EXPECT_EQ(stage.error(), c.error);
}

// The text lists the sites in the order they were reached. It starts where the loop starts and not
// at the stage prim, so /World is absent from the first case. Inherits and payloads are reported
// as a "reference cycle" too. A reference to an ancestor never returns to the same site, but /A
// inside /A/Child would bring another Child with it, and so on without end; its chain therefore
// stops at the ancestor.
INSTANTIATE_TEST_SUITE_P(
    Cases, CompositionFailures,
    testing::Values(
        FailureCase{"reference_cycle",
                    {{"chair.usda", "def \"Chair\" (references = @seat.usda@</Seat>) {}\n"},
                     {"seat.usda", "def \"Seat\" (references = @chair.usda@</Chair>) {}\n"},
                     {"root.usda", "def \"World\" (references = @chair.usda@</Chair>) {}\n"}},
                    "USD reference cycle: </Chair> in chair.usda → </Seat> in seat.usda → </Chair> in chair.usda"},
        FailureCase{"inherits_loop",
                    {{"root.usda", "def \"A\" (inherits = </B>) {}\nclass \"B\" (inherits = </A>) {}\n"}},
                    "USD reference cycle: </A> in root.usda → </B> in root.usda → </A> in root.usda"},
        FailureCase{"reference_to_an_ancestor",
                    {{"root.usda", "def \"A\" {\n def \"Child\" (references = </A>) {}\n}\n"}},
                    "USD reference cycle: </A/Child> in root.usda → </A> in root.usda"},
        FailureCase{"payload_cycle",
                    {{"root.usda", "def \"A\" (payload = @root.usda@</A>) {}\n"}},
                    "USD reference cycle: </A> in root.usda → </A> in root.usda"}),
    [](const auto& info) { return std::string(info.param.name); });

// A chain of `count` files, each referencing the next one's prim.
std::map<std::string, std::string> reference_chain(int count) {
  // File i holds /P with v = i and references file i + 1; the last one has no reference. So
  // `count` files make count - 1 nested arcs: for 3 files, root.usda leads to l1.usda and that to
  // l2.usda, two arcs.
  std::map<std::string, std::string> files;
  for (int i = 0; i < count; ++i) {
    const std::string next = i + 1 < count ? " (references = @l" + std::to_string(i + 1) + ".usda@</P>)" : "";
    // The first file must be called root.usda, because open_files opens that name. The others are
    // l1.usda, l2.usda and so on, matching the names built for `next`.
    files[i == 0 ? "root.usda" : "l" + std::to_string(i) + ".usda"] = "def \"P\"" + next + " { float v = " + std::to_string(i) + " }\n";
  }
  return files;
}

// Tests both sides of the limit. Since a chain has one arc fewer than files, 65 files give the 64
// arcs that still fit and 66 files give the 65 that do not.
TEST(CompositionLimits, sixty_four_nested_arcs_compose_and_sixty_five_do_not) {
  TempFolder folder;
  auto fits = open_files(folder, reference_chain(65));
  ASSERT_TRUE(fits.ok()) << fits.error();
  // Each layer in the chain has an opinion on v, and the root layer's 0 is the strongest.
  EXPECT_EQ(value_of_p(**fits), "0");
  TempFolder other;
  auto deep = open_files(other, reference_chain(66));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error(), "USD composition exceeds the limit of 64 nested arcs");
}

// 999 arcs must end in the same error as 65 do, so the outcome does not depend on how far a chain
// goes past the limit.
TEST(CompositionLimits, a_thousand_nested_references_fail_at_the_arc_limit) {
  TempFolder folder;
  auto stage = open_files(folder, reference_chain(1000));
  ASSERT_FALSE(stage.ok());
  EXPECT_EQ(stage.error(), "USD composition exceeds the limit of 64 nested arcs");
}

// The first stage has the pseudo-root, /A and /A/G, three prims, and fits. The second adds only /B
// to the file, which would make four if written prims were counted. The reference also brings
// /B/G, so the composed stage has five and goes over.
TEST(CompositionLimits, the_prim_limit_counts_composed_prims) {
  TempFolder folder;
  StageOptions options;
  options.max_prims = 4;  // the pseudo-root, /A, /B and /B/G (a reference of /A)
  auto fits = open_files(folder, {{"root.usda", "def \"A\" { def \"G\" {} }\n"}}, options);
  ASSERT_TRUE(fits.ok()) << fits.error();
  TempFolder other;
  auto over = open_files(other, {{"root.usda", "def \"A\" { def \"G\" {} }\ndef \"B\" (references = </A>) {}\n"}}, options);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "USD stage exceeds the limit of 4 prims");
}

// The chain is only 20 arcs deep, far below the nesting limit, and has no cycle, so only a limit
// on the total can stop it. Each level doubles the sites: levels 1 to 15 add up to 65534 arcs, and
// level 16 brings the sum to 131070, past 100000.
TEST(CompositionLimits, arcs_that_fan_out_stop_at_the_per_prim_limit) {
  TempFolder folder;
  std::map<std::string, std::string> files;
  // Each level references the next twice: 2^20 sites without a limit.
  for (int i = 0; i < 20; ++i) {
    const std::string next = "@l" + std::to_string(i + 1) + ".usda@";
    const std::string arcs = " (references = [" + next + "</P>, " + next + "</Q>]) {}\n";
    files[i == 0 ? "root.usda" : "l" + std::to_string(i) + ".usda"] = "def \"P\"" + arcs + "def \"Q\"" + arcs;
  }
  // The loop's last file, l19.usda, references this one. Its prims have no arcs, so each path
  // through the files ends here.
  files["l20.usda"] = "def \"P\" {}\ndef \"Q\" {}\n";
  auto stage = open_files(folder, files);
  ASSERT_FALSE(stage.ok());
  EXPECT_EQ(stage.error(), "USD composition of </P> exceeds the limit of 100000 arcs");
}

// Covers a missing file, a layer without defaultPrim, a prim path that does not exist, a file that
// is not a regular one, and a path leading out of a package. In each case the stage must still
// open and report the arc.
TEST(CompositionErrors, unresolved_arcs_are_listed_and_contribute_nothing) {
  TempFolder folder;
  // Opening a pipe for reading normally blocks until a writer comes, and none ever does here. The
  // pipe must be turned down by its file type, or the test would hang instead of failing.
  ASSERT_EQ(::mkfifo((folder.path() / "pipe.usda").c_str(), 0600), 0);
  // The inner layer's own reference climbs out of the package with "..". The outer reference to
  // </In> is fine, so the error must come from composing the layer inside.
  ASSERT_TRUE(test_support::write_zip(folder.path() / "pack.usdz",
                                      {{"inner.usda", "#usda 1.0\ndef \"In\" (references = @../root.usda@</P>) {}\n", false}}));
  auto stage = open_files(folder, {{"a.usda", "def \"A\" {}\n"},
                                   {"root.usda", "def \"P\" (references = [@missing.usda@, @a.usda@, @a.usda@</Nope>, @pipe.usda@]) {}\n"
                                                 "def \"Q\" (references = @pack.usdz@</In>) { float v = 1 }\n"}});
  ASSERT_TRUE(stage.ok()) << stage.error();
  const std::vector<std::string>& errors = (*stage)->composition_errors();
  // Checked with ASSERT because the lines below index the list. The entries follow the order of
  // the arcs: the four on /P as written, then the one reached through /Q.
  ASSERT_EQ(errors.size(), 5u);
  // Only the start is compared, since the rest of the text may depend on the system. The pipe's
  // entry is matched in two pieces for the same reason.
  EXPECT_TRUE(errors[0].starts_with("USD reference @missing.usda@ in root.usda: could not open")) << errors[0];
  EXPECT_EQ(errors[1], "USD reference @a.usda@ in root.usda: a.usda has no defaultPrim");
  EXPECT_EQ(errors[2], "USD reference @a.usda@</Nope> in root.usda: a.usda has no prim </Nope>");
  EXPECT_TRUE(errors[3].starts_with("USD reference @pipe.usda@ in root.usda: ")) << errors[3];
  EXPECT_NE(errors[3].find("not a regular file"), std::string::npos) << errors[3];
  // The layer named is inner.usda, where the failing path is written, and not root.usda, which
  // merely led there.
  EXPECT_EQ(errors[4], "USD reference @../root.usda@</P> in inner.usda: USDZ asset path ../root.usda leaves the package");
  EXPECT_TRUE((*stage)->prim_at(*Path::parse("/Q")));
}

}  // namespace
}  // namespace korvaine::usd

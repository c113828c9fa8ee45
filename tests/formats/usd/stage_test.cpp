// Composition over a sublayer stack: prim status, children, attribute resolution at time
// codes, list edits across layers and schema fallbacks.
#include "formats/usd/stage.h"

#include <gtest/gtest.h>

#include <cmath>

#include "formats/usd/schema.h"
#include "tests/formats/usd/layer_invariants.h"
#include "tests/support/temp_folder.h"

namespace korvaine::usd {
namespace {

using test_support::TempFolder;

// Opens root.usda (which sublayers sub.usda when `weak` is given) from a fresh folder.
std::shared_ptr<Stage> open_pair(const TempFolder& folder, const std::string& strong, const std::string& weak = "") {
  std::string root = "#usda 1.0\n";
  if (!weak.empty()) {
    root += "(\n subLayers = [@sub.usda@]\n)\n";
    folder.text_file("sub.usda", "#usda 1.0\n" + weak);
  }
  const auto path = folder.text_file("root.usda", root + strong);
  auto stage = Stage::open(path);
  EXPECT_TRUE(stage.ok()) << stage.error();
  if (!stage.ok()) return nullptr;
  EXPECT_EQ(test_support::check_stage(**stage), "");
  return *stage;
}

struct SpecifierCase {
  const char* name;
  const char* strong;  // specifier of /P in the root layer, or "" for no opinion
  const char* weak;    // in the sublayer
  bool defined;
  bool abstract;
  Specifier specifier;
};

class StageSpecifiers : public testing::TestWithParam<SpecifierCase> {};

TEST_P(StageSpecifiers, the_strongest_def_or_class_decides) {
  const SpecifierCase& c = GetParam();
  TempFolder folder;
  auto prim_text = [](const char* specifier) {
    return *specifier ? std::string(specifier) + " \"P\" {}\n" : std::string();
  };
  auto stage = open_pair(folder, prim_text(c.strong), prim_text(c.weak) + "def \"Other\" {}\n");
  ASSERT_TRUE(stage);
  auto prim = stage->prim_at(*Path::parse("/P"));
  ASSERT_TRUE(prim);
  EXPECT_EQ(prim->is_defined(), c.defined);
  EXPECT_EQ(prim->is_abstract(), c.abstract);
  EXPECT_EQ(prim->specifier(), c.specifier);
  const auto listed = stage->traverse();
  const bool in_traversal = std::find(listed.begin(), listed.end(), *prim) != listed.end();
  EXPECT_EQ(in_traversal, c.defined && !c.abstract);
}

INSTANTIATE_TEST_SUITE_P(
    Stack, StageSpecifiers,
    testing::Values(SpecifierCase{"over_over_def", "over", "def", true, false, Specifier::def},
                    SpecifierCase{"over_alone", "over", "", false, false, Specifier::over},
                    SpecifierCase{"weak_over_alone", "", "over", false, false, Specifier::over},
                    SpecifierCase{"class_over_def", "class", "def", true, true, Specifier::class_},
                    SpecifierCase{"def_over_class", "def", "class", true, false, Specifier::def},
                    SpecifierCase{"weak_def_only", "", "def", true, false, Specifier::def}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Stage, inactive_in_the_stronger_layer_hides_the_subtree) {
  TempFolder folder;
  auto stage = open_pair(folder, "over \"A\" (active = false) {}\n",
                         "def \"A\" {\n def \"Child\" {}\n}\ndef \"B\" (active = false) {}\n");
  ASSERT_TRUE(stage);
  std::vector<std::string> listed;
  for (const Prim& p : stage->traverse()) listed.push_back(p.path().text());
  EXPECT_TRUE(listed.empty());
  EXPECT_FALSE(stage->prim_at(*Path::parse("/A/Child"))->is_active());
}

TEST(Stage, children_are_the_union_in_strength_order_then_reordered) {
  TempFolder folder;
  auto stage = open_pair(folder, "def \"R\" {\n def \"B\" {}\n def \"A\" {}\n}\n",
                         "over \"R\" {\n def \"C\" {}\n def \"A\" {}\n}\n");
  ASSERT_TRUE(stage);
  std::vector<std::string> names;
  for (const Prim& p : stage->prim_at(*Path::parse("/R"))->children()) names.emplace_back(p.name());
  EXPECT_EQ(names, (std::vector<std::string>{"B", "A", "C"}));
  EXPECT_EQ(stage->prim_at(*Path::parse("/R/A"))->opinions().size(), 2u);

  TempFolder reordered;
  auto stage2 = open_pair(reordered, "over \"R\" {\n reorder nameChildren = [\"C\", \"A\"]\n}\n",
                          "def \"R\" {\n def \"A\" {}\n def \"B\" {}\n def \"C\" {}\n}\n");
  ASSERT_TRUE(stage2);
  std::vector<std::string> order;
  for (const Prim& p : stage2->traverse()) order.push_back(p.path().text());
  EXPECT_EQ(order, (std::vector<std::string>{"/R", "/R/C", "/R/A", "/R/B"}));  // depth first, pre-order
}

TEST(Stage, weaker_default_and_stronger_samples_give_the_samples) {
  TempFolder folder;
  auto stage = open_pair(folder, "over \"P\" {\n float f.timeSamples = { 0: 1, 10: 11 }\n float g = None\n}\n",
                         "def \"P\" {\n float f = 100\n float g = 5\n}\n");
  ASSERT_TRUE(stage);
  const Prim p = *stage->prim_at(*Path::parse("/P"));
  EXPECT_EQ(*p.attribute("f")->value_at(5)->as_float(), 6.0f);
  EXPECT_EQ(*p.attribute("f")->value()->as_float(), 100.0f);  // the default ignores samples
  EXPECT_EQ(p.attribute("f")->time_samples().size(), 2u);
  EXPECT_FALSE(p.attribute("g")->value().has_value());  // a blocked default gives none
  EXPECT_FALSE(p.attribute("g")->value_at(3).has_value());
  EXPECT_FALSE(p.attribute("g")->has_authored_value());
  EXPECT_FALSE(p.attribute("missing").has_value());
}

TEST(Stage, samples_win_over_the_default_within_one_opinion) {
  TempFolder folder;
  auto stage = open_pair(folder, "def \"P\" {\n float f = 7\n float f.timeSamples = { 1: 1 }\n}\n");
  ASSERT_TRUE(stage);
  EXPECT_EQ(*stage->prim_at(*Path::parse("/P"))->attribute("f")->value_at(0)->as_float(), 1.0f);
}

struct SampleCase {
  const char* name;
  const char* declaration;  // type and name
  const char* samples;      // two samples at times 1 and 2
  double time;
  std::vector<double> expected;  // components of the result
};

class StageSamples : public testing::TestWithParam<SampleCase> {};

TEST_P(StageSamples, interpolate_by_type_and_hold_at_the_ends) {
  const SampleCase& c = GetParam();
  TempFolder folder;
  auto stage = open_pair(folder, std::string("def \"P\" {\n ") + c.declaration + ".timeSamples = {" + c.samples + "}\n}\n");
  ASSERT_TRUE(stage);
  const Attribute a = *stage->prim_at(*Path::parse("/P"))->authored_attributes().begin();
  auto v = a.value_at(c.time);
  ASSERT_TRUE(v);
  if (v->type()->is_text()) {
    EXPECT_EQ(*v->as_text(), c.expected[0] == 0 ? "a" : "b");
    return;
  }
  ASSERT_EQ(v->type()->component_count, c.expected.size());
  for (std::size_t i = 0; i < c.expected.size(); ++i) EXPECT_NEAR(v->component(0, i), c.expected[i], 1e-6) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Types, StageSamples,
    testing::Values(
        SampleCase{"float3_linear", "float3 v", "1: (0, 0, 0), 2: (2, 4, 8)", 1.5, {1, 2, 4}},
        SampleCase{"double_linear", "double d", "1: 10, 2: 20", 1.25, {12.5}},
        SampleCase{"half_linear", "half h", "1: 0, 2: 1", 1.5, {0.5}},
        SampleCase{"matrix_linear", "matrix2d m", "1: ((0, 0), (0, 0)), 2: ((2, 2), (2, 2))", 1.5, {1, 1, 1, 1}},
        SampleCase{"quatf_spherical", "quatf q", "1: (1, 0, 0, 0), 2: (0, 0, 0, 1)", 1.5,
                   {std::sqrt(0.5), 0, 0, std::sqrt(0.5)}},
        SampleCase{"int_held", "int i", "1: 1, 2: 5", 1.5, {1}},
        SampleCase{"token_held", "token t", "1: \"a\", 2: \"b\"", 1.99, {0}},
        SampleCase{"clamped_before", "float f", "1: 3, 2: 5", -10, {3}},
        SampleCase{"clamped_after", "float f", "1: 3, 2: 5", 99, {5}},
        SampleCase{"exact_sample", "float f", "1: 3, 2: 5", 2, {5}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Stage, one_sample_does_not_vary_and_two_do) {
  TempFolder folder;
  auto stage = open_pair(folder, "def \"P\" {\n float one.timeSamples = { 1: 1 }\n float two.timeSamples = { 1: 1, 2: 2 }\n"
                                 " float none = 3\n}\n");
  ASSERT_TRUE(stage);
  const Prim p = *stage->prim_at(*Path::parse("/P"));
  EXPECT_FALSE(p.attribute("one")->might_vary());
  EXPECT_TRUE(p.attribute("two")->might_vary());
  EXPECT_FALSE(p.attribute("none")->might_vary());
}

struct RateCase {
  const char* metadata;
  double time_codes_per_second;
  double frames_per_second;
};

class StageRates : public testing::TestWithParam<RateCase> {};

TEST_P(StageRates, time_codes_per_second_fall_back_to_frames_per_second_then_24) {
  TempFolder folder;
  const auto path = folder.text_file("root.usda", std::string("#usda 1.0\n(\n") + GetParam().metadata + "\n)\n");
  auto stage = Stage::open(path);
  ASSERT_TRUE(stage.ok()) << stage.error();
  EXPECT_EQ((*stage)->time_codes_per_second(), GetParam().time_codes_per_second);
  EXPECT_EQ((*stage)->frames_per_second(), GetParam().frames_per_second);
}

INSTANTIATE_TEST_SUITE_P(Metadata, StageRates,
                         testing::Values(RateCase{"timeCodesPerSecond = 60\nframesPerSecond = 30", 60, 30},
                                         RateCase{"framesPerSecond = 30", 30, 30}, RateCase{"", 24, 24}));

TEST(Stage, api_schemas_prepended_weakly_and_deleted_strongly) {
  TempFolder folder;
  auto stage = open_pair(folder, "over \"P\" (\n delete apiSchemas = [\"SkelBindingAPI\"]\n append apiSchemas = [\"Strong\"]\n) {}\n",
                         "def Mesh \"P\" (\n prepend apiSchemas = [\"MaterialBindingAPI\", \"SkelBindingAPI\"]\n) {}\n");
  ASSERT_TRUE(stage);
  const Prim p = *stage->prim_at(*Path::parse("/P"));
  EXPECT_EQ(p.api_schemas(), (std::vector<std::string>{"MaterialBindingAPI", "Strong"}));
  EXPECT_TRUE(p.has_api("MaterialBindingAPI"));
  EXPECT_FALSE(p.has_api("SkelBindingAPI"));
  EXPECT_FALSE(p.has_api("MaterialBinding"));
}

TEST(Stage, targets_and_connections_compose_as_list_edits) {
  TempFolder folder;
  auto stage = open_pair(folder,
                         "over \"P\" {\n prepend rel r = </First>\n delete rel r = </B>\n"
                         " append float c.connect = </S.outputs:y>\n}\n",
                         "def \"P\" {\n rel r = [</A>, </B>]\n float c.connect = </S.outputs:x>\n}\n");
  ASSERT_TRUE(stage);
  const Prim p = *stage->prim_at(*Path::parse("/P"));
  std::vector<std::string> targets;
  for (const Path& t : p.relationship("r")->targets()) targets.push_back(t.text());
  EXPECT_EQ(targets, (std::vector<std::string>{"/First", "/A"}));
  std::vector<std::string> connections;
  for (const Path& t : p.attribute("c")->connections()) connections.push_back(t.text());
  EXPECT_EQ(connections, (std::vector<std::string>{"/S.outputs:x", "/S.outputs:y"}));
}

TEST(Stage, sublayer_offsets_map_sample_times) {
  TempFolder folder;
  folder.text_file("sub.usda", "#usda 1.0\ndef \"P\" {\n float f.timeSamples = { 0: 0, 10: 10 }\n}\n");
  const auto path = folder.text_file("root.usda", "#usda 1.0\n(\n subLayers = [@sub.usda@ (offset = 100; scale = 2)]\n)\n");
  auto stage = Stage::open(path);
  ASSERT_TRUE(stage.ok()) << stage.error();
  const Attribute f = *(*stage)->prim_at(*Path::parse("/P"))->attribute("f");
  EXPECT_EQ(*f.value_at(110)->as_float(), 5.0f);
  const auto samples = f.time_samples();
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[1].time, 120.0);
}

TEST(Stage, metadata_type_name_and_schema_fallbacks) {
  TempFolder folder;
  auto stage = open_pair(folder,
                         "(\n upAxis = \"Y\"\n startTimeCode = 1\n endTimeCode = 48\n)\n"
                         "def Mesh \"M\" (kind = \"component\") {\n uniform token orientation = \"leftHanded\"\n"
                         " float3[] extent = [(0, 0, 0), (1, 1, 1)] (\n interpolation = \"constant\"\n elementSize = 2\n)\n"
                         " def GeomSubset \"S\" {}\n}\ndef Xform \"X\" (instanceable = true) {}\ndef Custom \"C\" {}\n");
  ASSERT_TRUE(stage);
  EXPECT_EQ(*stage->metadata("upAxis")->as_text(), "Y");
  EXPECT_FALSE(stage->metadata("defaultPrim").has_value());
  EXPECT_EQ(stage->start_time_code(), 1.0);
  EXPECT_EQ(stage->end_time_code(), 48.0);
  const Prim mesh = *stage->prim_at(*Path::parse("/M"));
  EXPECT_EQ(*mesh.metadata("kind")->as_text(), "component");
  EXPECT_EQ(*mesh.attribute("orientation")->value()->as_text(), "leftHanded");
  EXPECT_FALSE(*mesh.attribute("doubleSided")->value()->as_bool());
  EXPECT_EQ(*mesh.attribute("visibility")->value_at(3)->as_text(), "inherited");
  EXPECT_EQ(mesh.attribute("doubleSided")->type_name(), "bool");
  EXPECT_EQ(*mesh.attribute("extent")->metadata("interpolation")->as_text(), "constant");
  EXPECT_EQ(*mesh.attribute("extent")->metadata("elementSize")->as_integer(), 2);
  EXPECT_EQ(mesh.authored_attributes().size(), 2u);  // fallbacks are not authored
  EXPECT_EQ(*stage->prim_at(*Path::parse("/M/S"))->attribute("elementType")->value()->as_text(), "face");
  EXPECT_TRUE(stage->prim_at(*Path::parse("/X"))->is_instanceable());
  EXPECT_FALSE(stage->prim_at(*Path::parse("/X"))->attribute("orientation").has_value());  // not a Gprim
  EXPECT_TRUE(stage->prim_at(*Path::parse("/C"))->is_a("Custom"));
  EXPECT_FALSE(stage->prim_at(*Path::parse("/C"))->is_a("Typed"));
}

struct IsACase {
  const char* type;
  const char* schema;
  bool expected;
};

class SchemaIsA : public testing::TestWithParam<IsACase> {};

TEST_P(SchemaIsA, derived_types_pass) {
  EXPECT_EQ(schema_is_a(GetParam().type, GetParam().schema), GetParam().expected)
      << GetParam().type << " is a " << GetParam().schema;
}

INSTANTIATE_TEST_SUITE_P(Rows, SchemaIsA,
                         testing::Values(IsACase{"Mesh", "Mesh", true}, IsACase{"Mesh", "PointBased", true},
                                         IsACase{"Mesh", "Gprim", true}, IsACase{"Mesh", "Xformable", true},
                                         IsACase{"Mesh", "Imageable", true}, IsACase{"Mesh", "Xform", false},
                                         IsACase{"Xform", "Xformable", true}, IsACase{"Scope", "Xformable", false},
                                         IsACase{"Material", "NodeGraph", true}, IsACase{"Shader", "NodeGraph", false},
                                         IsACase{"SkelRoot", "Boundable", true}, IsACase{"Skeleton", "Boundable", true},
                                         IsACase{"SkelAnimation", "Typed", true}, IsACase{"GeomSubset", "Typed", true},
                                         IsACase{"DistantLight", "Xformable", true},
                                         IsACase{"DistantLight", "Boundable", false},
                                         IsACase{"SphereLight", "Boundable", true}, IsACase{"", "Typed", false},
                                         IsACase{"mesh", "Mesh", false}));

}  // namespace
}  // namespace korvaine::usd

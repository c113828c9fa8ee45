// The USDA text reader over the checked-in fixtures and a table of malformed inputs.
#include "formats/usd/usda_reader.h"

#include <gtest/gtest.h>

#include <cmath>

#include "libs/base/files.h"
#include "tests/formats/usd/layer_invariants.h"

namespace korvaine::usd {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Layer read_fixture(const std::string& name) {
  auto bytes = base::read_file(std::string(KORVAINE_USD_FIXTURES) + "/" + name);
  EXPECT_TRUE(bytes.ok()) << name;
  auto layer = read_usda(*bytes, {.identifier = name});
  EXPECT_TRUE(layer.ok()) << name << ": " << layer.error();
  if (!layer.ok()) return {};
  EXPECT_EQ(test_support::check_layer(*layer), "") << name;
  return std::move(layer).value();
}

const AttributeSpec& attribute(const Layer& layer, const char* prim, const char* name) {
  const PrimSpec* spec = layer.find_prim(*Path::parse(prim));
  EXPECT_NE(spec, nullptr) << prim;
  const AttributeSpec* a = spec->find_attribute(name);
  EXPECT_NE(a, nullptr) << name;
  return *a;
}

TEST(UsdaReader, reads_every_value_type_the_importers_use) {
  const Layer layer = read_fixture("values.usda");
  EXPECT_EQ(layer.metadata.default_prim, "Values");
  EXPECT_EQ(layer.metadata.up_axis, "Z");
  EXPECT_EQ(layer.metadata.meters_per_unit, 0.01);
  const PrimSpec& prim = *layer.find_prim(*Path::parse("/Values"));
  EXPECT_EQ(prim.type_name, "Xform");
  EXPECT_EQ(prim.specifier, Specifier::def);
  EXPECT_EQ(prim.attributes.size(), 66u);
  for (const AttributeSpec& a : prim.attributes) {
    if (a.default_value && !a.default_value->is_block()) {
      EXPECT_EQ(a.default_value->type(), a.type) << a.name;
    }
  }
  auto value = [&](const char* name) { return *attribute(layer, "/Values", name).default_value; };
  EXPECT_EQ(*value("count").as_integer(), -42);
  EXPECT_EQ(*value("big").as_integer(), INT64_MIN);
  EXPECT_EQ(value("huge").component(0, 0), 18446744073709551615.0);
  EXPECT_EQ(*value("h").as_float(), 0.5f);
  EXPECT_EQ(*value("f").as_float(), 1.5e-3f);
  EXPECT_EQ(*value("d").as_double(), -2.5e10);
  EXPECT_TRUE(std::isinf(*value("pos_inf").as_float()));
  EXPECT_TRUE(std::isnan(*value("not_a_number").as_double()));
  EXPECT_EQ(*value("plus").as_float(), 3.0f);
  EXPECT_EQ(*value("diffuse").as_color3(), (std::array<float, 3>{0.5f, 0.25f, 1.0f}));
  EXPECT_EQ(*value("color_half").as_color3(), (std::array<float, 3>{1.0f, 0.5f, 0.0f}));
  EXPECT_EQ(*value("uv").as_float_pair(), (std::array<float, 2>{0.5f, 0.75f}));
  EXPECT_EQ(value("qf").component(0, 0), 0.7071068f);  // real part first
  EXPECT_EQ(value("m4").as_matrix4d()->at(12), 10.0);  // row by row: translation in the last row
  EXPECT_EQ(*value("mode").as_text(), "rightHanded");
  EXPECT_EQ(*value("file").as_text(), "textures/wood.png");
  EXPECT_EQ(value("indices").as_int_array()->size(), 4u);  // trailing comma
  EXPECT_EQ(value("empty_indices").as_int_array()->size(), 0u);
  EXPECT_EQ(value("primvars:st").as_float2_array()->size(), 3u);
  EXPECT_EQ(value("primvars:uv2").as_float2_array()->size(), 2u);
  EXPECT_EQ(value("points").as_float3_array()->size(), 3u);
  EXPECT_EQ(value("joints").as_text_array()->operator[](1), "root/arm");
  EXPECT_EQ(value("files").as_text_array()->operator[](0), "a.png");
  EXPECT_TRUE(value("blocked").is_block());
  EXPECT_EQ(attribute(layer, "/Values", "primvars:st").interpolation, "faceVarying");
  EXPECT_EQ(attribute(layer, "/Values", "normals").element_size, 1);
  EXPECT_TRUE(attribute(layer, "/Values", "custom_value").custom);
  EXPECT_EQ(attribute(layer, "/Values", "subdivisionScheme").variability, Variability::uniform);
  EXPECT_FALSE(attribute(layer, "/Values", "declared_only").default_value.has_value());
  const AttributeSpec& meta = attribute(layer, "/Values", "with_meta");
  EXPECT_EQ(meta.doc, "no value, only metadata");
  ASSERT_EQ(meta.other.size(), 3u);
  EXPECT_EQ(meta.other[0].key, "customData");
  const Dictionary& data = *meta.other[0].value.as_dictionary();
  ASSERT_EQ(data.size(), 3u);
  EXPECT_EQ(*data[0].second.as_integer(), 2);
  EXPECT_EQ(data[2].second.as_dictionary()->size(), 1u);
}

TEST(UsdaReader, reads_list_edits_relationships_and_reorders) {
  const Layer layer = read_fixture("list_ops.usda");
  const PrimSpec& explicit_prim = *layer.find_prim(*Path::parse("/Explicit"));
  EXPECT_TRUE(explicit_prim.api_schemas.is_explicit);
  EXPECT_EQ(explicit_prim.api_schemas.items(ListOpKind::explicit_items), (std::vector<std::string>{"A", "B"}));
  const auto refs = explicit_prim.references.items(ListOpKind::explicit_items);
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0].asset_path, "other.usda");
  EXPECT_EQ(refs[0].prim_path.text(), "/Thing");
  EXPECT_EQ(refs[0].offset, (LayerOffset{10, 2}));
  EXPECT_EQ(refs[1].asset_path, "");
  EXPECT_EQ(refs[1].prim_path.text(), "/Internal");
  EXPECT_EQ(explicit_prim.payload.items(ListOpKind::explicit_items).at(0).asset_path, "payload.usda");
  EXPECT_EQ(explicit_prim.specializes.items(ListOpKind::explicit_items).size(), 2u);
  EXPECT_TRUE(explicit_prim.find_relationship("none_targets")->targets.is_explicit);
  EXPECT_FALSE(explicit_prim.find_relationship("declared")->targets.has_opinion());
  EXPECT_TRUE(explicit_prim.find_relationship("custom_rel")->custom);
  EXPECT_EQ(explicit_prim.find_attribute("input")->connections.items(ListOpKind::explicit_items).at(0).text(),
            "/Explicit/Shader.outputs:out");

  const PrimSpec& edits = *layer.find_prim(*Path::parse("/Edits"));
  EXPECT_EQ(edits.specifier, Specifier::over);
  EXPECT_EQ(edits.api_schemas.items(ListOpKind::prepended), (std::vector<std::string>{"Front"}));
  EXPECT_EQ(edits.api_schemas.items(ListOpKind::appended), (std::vector<std::string>{"Back"}));
  EXPECT_EQ(edits.api_schemas.items(ListOpKind::deleted), (std::vector<std::string>{"Gone"}));
  EXPECT_EQ(edits.api_schemas.items(ListOpKind::added), (std::vector<std::string>{"Added"}));
  EXPECT_EQ(edits.api_schemas.items(ListOpKind::ordered), (std::vector<std::string>{"Back", "Front"}));
  EXPECT_EQ(edits.variant_set_names.items(ListOpKind::appended), (std::vector<std::string>{"look", "lod"}));
  const RelationshipSpec& targets = *edits.find_relationship("targets");
  EXPECT_EQ(targets.targets.items(ListOpKind::prepended).at(0).text(), "/Edits/first");
  EXPECT_EQ(targets.targets.items(ListOpKind::appended).at(0).text(), "/Edits/last");
  EXPECT_EQ(targets.targets.items(ListOpKind::deleted).at(0).text(), "/Edits/gone");
  EXPECT_EQ(edits.find_relationship("relative")->targets.items(ListOpKind::explicit_items).at(0).text(), "/Explicit");
  EXPECT_EQ(edits.find_attribute("input")->connections.items(ListOpKind::deleted).size(), 1u);
  EXPECT_EQ(edits.child_order, (std::vector<std::string>{"B", "A"}));
  EXPECT_EQ(edits.property_order, (std::vector<std::string>{"targets", "input"}));
  ASSERT_EQ(edits.other.size(), 1u);
  EXPECT_EQ(edits.other[0].key, "customList");
  EXPECT_EQ(edits.other[0].op, ListOpKind::prepended);
  EXPECT_EQ(layer.root_order, (std::vector<std::string>{"Edits", "Explicit"}));

  // Metadata nothing composes yet is kept as read.
  const PrimSpec& kept = *layer.find_prim(*Path::parse("/Kept"));
  ASSERT_EQ(kept.other.size(), 2u);
  EXPECT_EQ(kept.other[0].key, "clips");
  EXPECT_EQ(kept.other[0].value.as_dictionary()->at(0).second.as_dictionary()->size(), 3u);
  EXPECT_EQ(kept.other[1].key, "relocates");
  ASSERT_EQ(kept.other[1].value.list_items().size(), 1u);
  EXPECT_EQ(kept.other[1].value.list_items()[0].list_items()[1].text_at(0), "/Kept/New");
}

TEST(UsdaReader, reads_variant_sets_into_their_own_specs) {
  const Layer layer = read_fixture("variants.usda");
  const PrimSpec& asset = *layer.find_prim(*Path::parse("/Asset"));
  EXPECT_EQ(asset.variant_selections,
            (std::vector<std::pair<std::string, std::string>>{{"look", "red"}, {"lod", "high"}}));
  ASSERT_EQ(asset.variant_sets.size(), 2u);
  EXPECT_EQ(asset.variant_sets[1].variants.at(1).name, "low-res");
  const PrimSpec* red = layer.find_prim(*Path::parse("/Asset{look=red}"));
  ASSERT_NE(red, nullptr);
  EXPECT_NE(red->find_attribute("color"), nullptr);
  EXPECT_NE(layer.find_prim(*Path::parse("/Asset{look=red}Body")), nullptr);
  EXPECT_EQ(layer.find_prim(*Path::parse("/Asset{look=blue}"))->doc, "the blue look");
  EXPECT_NE(layer.find_prim(*Path::parse("/Asset{look=blue}{shade=dark}")), nullptr);
  EXPECT_NE(layer.find_prim(*Path::parse("/Asset{lod=low-res}Proxy")), nullptr);
  EXPECT_TRUE(asset.children.empty());  // variant contents are not children of the prim
}

TEST(UsdaReader, reads_every_string_and_asset_form) {
  const Layer layer = read_fixture("strings.usda");
  EXPECT_EQ(layer.metadata.doc, "Every string and asset form, with escapes and comments.");
  auto text = [&](const char* name) {
    return std::string(*attribute(layer, "/Strings", name).default_value->as_text());
  };
  EXPECT_EQ(text("single"), "single \"quoted\"");
  EXPECT_EQ(text("double"), "double 'quoted'");
  EXPECT_EQ(text("escapes"), "tab\tnewline\nquote\"backslash\\hexAoctalA");
  EXPECT_EQ(text("triple"), "first line\nsecond \"line\" ");
  EXPECT_EQ(text("triple_single"), "it's\nhere");
  EXPECT_EQ(text("unicode"), "Grüße, 日本");
  EXPECT_EQ(text("empty"), "");
  EXPECT_EQ(text("token_value"), "a:token");
  EXPECT_EQ(text("plain"), "textures/a b.png");
  EXPECT_EQ(text("triple_at"), "odd@name.png");
  EXPECT_EQ(text("escaped"), "with@@@inside");
  EXPECT_EQ(text("absolute"), "/abs/path.usda");
  EXPECT_EQ(attribute(layer, "/Strings", "list").default_value->as_text_array()->operator[](1), "two@.png");
  const auto forms = layer.find_prim(*Path::parse("/Strings"))->find_relationship("path_forms")->targets.items(
      ListOpKind::explicit_items);
  ASSERT_EQ(forms.size(), 3u);
  EXPECT_EQ(forms[2].text(), "/Strings{v=x}Child");
}

struct ErrorCase {
  const char* name;
  const char* text;
  const char* error;
};

class UsdaErrors : public testing::TestWithParam<ErrorCase> {};

TEST_P(UsdaErrors, name_the_place_and_the_problem) {
  const ErrorCase& c = GetParam();
  auto layer = read_usda(bytes_of(c.text));
  ASSERT_FALSE(layer.ok()) << c.name;
  EXPECT_EQ(layer.error(), c.error) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Syntax, UsdaErrors,
    testing::Values(
        ErrorCase{"no_header", "def \"A\" {}", "USDA line 1, column 1: expected the header #usda 1.0"},
        ErrorCase{"missing_equals", "#usda 1.0\ndef Mesh \"M\" {\n    point3f[] points [(0, 0, 0)]\n}\n",
                  "USDA line 3, column 22: expected '=' or '(' after attribute points"},
        ErrorCase{"unknown_type", "#usda 1.0\ndef \"A\" {\n    floaty x = 1\n}\n",
                  "USDA line 3, column 5: unknown value type floaty"},
        ErrorCase{"unclosed_prim", "#usda 1.0\ndef \"A\" {\n", "USDA line 3, column 1: expected '}' to close prim /A"},
        ErrorCase{"bad_prim_name", "#usda 1.0\ndef \"1A\" {}\n", "USDA line 2, column 5: invalid prim name \"1A\""},
        ErrorCase{"duplicate_prim", "#usda 1.0\ndef \"A\" {}\ndef \"A\" {}\n", "USDA line 3, column 5: duplicate prim /A"},
        ErrorCase{"integer_expected", "#usda 1.0\ndef \"A\" { int i = 1.5 }\n",
                  "USDA line 2, column 19: expected an integer for int"},
        ErrorCase{"integer_range", "#usda 1.0\ndef \"A\" { int i = 3000000000 }\n",
                  "USDA line 2, column 19: integer out of range for int"},
        ErrorCase{"tuple_arity", "#usda 1.0\ndef \"A\" { float3 v = (1, 2) }\n",
                  "USDA line 2, column 27: expected ',' in a float3 value"},
        ErrorCase{"invalid_utf8", "#usda 1.0\ndef \"A\" { string s = \"\xff\xfe\" }\n",
                  "USDA line 2, column 22: invalid UTF-8 in a string"},
        ErrorCase{"unterminated_string", "#usda 1.0\ndef \"A\" { string s = \"abc\n }\n",
                  "USDA line 2, column 22: unterminated string"},
        ErrorCase{"non_finite_time", "#usda 1.0\ndef \"A\" { float f.timeSamples = { nan: 1 } }\n",
                  "USDA line 2, column 35: time sample at a non-finite time"},
        ErrorCase{"two_defaults", "#usda 1.0\ndef \"A\" {\n float f = 1\n float f = 2\n}\n",
                  "USDA line 4, column 12: attribute f has two default values"},
        ErrorCase{"type_conflict", "#usda 1.0\ndef \"A\" {\n float f = 1\n double f.timeSamples = {}\n}\n",
                  "USDA line 4, column 9: attribute f is declared as float and as double"},
        ErrorCase{"list_edit_on_value", "#usda 1.0\ndef \"A\" { prepend float f = 1 }\n",
                  "USDA line 2, column 11: list edits apply only to connections and relationships"},
        ErrorCase{"bad_path", "#usda 1.0\ndef \"A\" { rel r = </A//B> }\n",
                  "USDA line 2, column 19: invalid USD path /A//B: empty element"},
        ErrorCase{"connection_to_prim", "#usda 1.0\ndef \"A\" { float f.connect = </B> }\n",
                  "USDA line 2, column 17: connection target /B is not a property path"},
        ErrorCase{"metadata_not_a_list", "#usda 1.0\ndef \"A\" (prepend active = false) {}\n",
                  "USDA line 2, column 10: metadata active is not a list"},
        ErrorCase{"unterminated_comment", "#usda 1.0\n/* open", "USDA line 2, column 1: unterminated comment"},
        ErrorCase{"spline", "#usda 1.0\ndef \"A\" { double d.spline = {} }\n",
                  "USDA line 2, column 18: attribute splines are not supported"},
        ErrorCase{"stray_token", "#usda 1.0\n42\n", "USDA line 2, column 1: expected def, over or class"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UsdaReader, nesting_deeper_than_the_limit_is_refused) {
  std::string prims = "#usda 1.0\n";
  for (int i = 0; i < 600; ++i) prims += "def \"P\" {\n";
  auto deep = read_usda(bytes_of(prims));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error(), "USDA nesting exceeds the limit of 512 levels");

  std::string ok = "#usda 1.0\n";
  for (int i = 0; i < 8; ++i) ok += "def \"P\" {\n";
  for (int i = 0; i < 8; ++i) ok += "}\n";
  EXPECT_TRUE(read_usda(bytes_of(ok)).ok());
  auto limited = read_usda(bytes_of(ok), {.max_nesting_levels = 4});
  ASSERT_FALSE(limited.ok());
  EXPECT_EQ(limited.error(), "USDA nesting exceeds the limit of 4 levels");
}

TEST(UsdaReader, later_time_samples_replace_earlier_ones_and_come_out_sorted) {
  auto layer = read_usda(bytes_of("#usda 1.0\ndef \"A\" {\n float f.timeSamples = { 2: 20, 1: 10, 2: 22, 0.5: None, }\n}\n"));
  ASSERT_TRUE(layer.ok()) << layer.error();
  EXPECT_EQ(test_support::check_layer(*layer), "");
  const auto& samples = layer->prims[0].attributes[0].time_samples;
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_EQ(samples[0].time, 0.5);
  EXPECT_TRUE(samples[0].value.is_block());
  EXPECT_EQ(*samples[2].value.as_float(), 22.0f);
}

}  // namespace
}  // namespace korvaine::usd

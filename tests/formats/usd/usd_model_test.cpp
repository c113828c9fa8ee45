// Values, paths and list edits: the plain types every USD reader fills.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "formats/usd/list_op.h"
#include "formats/usd/usd_path.h"
#include "formats/usd/usd_value.h"

namespace korvaine::usd {
namespace {

struct PathCase {
  const char* text;
  bool valid;
  const char* parent;  // for valid paths
};

class PathParse : public testing::TestWithParam<PathCase> {};

TEST_P(PathParse, accepts_well_formed_paths_only) {
  const PathCase& c = GetParam();
  auto path = Path::parse(c.text);
  ASSERT_EQ(path.ok(), c.valid) << c.text;
  if (!c.valid) {
    EXPECT_TRUE(path.error().starts_with(std::string("invalid USD path ") + c.text)) << path.error();
    return;
  }
  EXPECT_EQ(path->text(), c.text);
  EXPECT_EQ(path->parent().text(), c.parent) << c.text;
}

INSTANTIATE_TEST_SUITE_P(Paths, PathParse,
                         testing::Values(PathCase{"/", true, ""}, PathCase{"/World", true, "/"},
                                         PathCase{"/World/Mesh", true, "/World"},
                                         PathCase{"/World/Mesh.points", true, "/World/Mesh"},
                                         PathCase{"/World.primvars:st:indices", true, "/World"},
                                         PathCase{"/A{look=red}", true, "/A"},
                                         PathCase{"/A{look=red}Body", true, "/A{look=red}"},
                                         PathCase{"/A{look=}", true, "/A"}, PathCase{"Child", true, "."},
                                         PathCase{"../Other", true, ".."}, PathCase{".attr", true, "."},
                                         PathCase{"/Grüße", true, "/"}, PathCase{"", false, ""},
                                         PathCase{"//A", false, ""}, PathCase{"/A/", false, ""},
                                         PathCase{"/1A", false, ""}, PathCase{"/A.", false, ""},
                                         PathCase{"/A.b:", false, ""}, PathCase{"/A{look}", false, ""},
                                         PathCase{"/A{look=red", false, ""}, PathCase{"/A/../B", false, ""},
                                         PathCase{"/A B", false, ""}));

TEST(Path, ancestors_prefixes_and_anchoring) {
  const Path mesh = *Path::parse("/World/Geo/Mesh");
  std::vector<std::string> ancestors;
  for (const Path& p : mesh.ancestors()) ancestors.push_back(p.text());
  EXPECT_EQ(ancestors, (std::vector<std::string>{"/World/Geo/Mesh", "/World/Geo", "/World"}));
  EXPECT_TRUE(mesh.has_prefix(*Path::parse("/World")));
  EXPECT_TRUE(mesh.has_prefix(Path::absolute_root()));
  EXPECT_TRUE(mesh.has_prefix(mesh));
  EXPECT_FALSE(mesh.has_prefix(*Path::parse("/Wor")));
  EXPECT_TRUE(Path::parse("/World.points")->has_prefix(*Path::parse("/World")));
  EXPECT_TRUE(Path::parse("/A{v=x}B")->has_prefix(*Path::parse("/A")));
  EXPECT_EQ(Path::parse("/World/Mesh.points")->prim_path().text(), "/World/Mesh");
  EXPECT_EQ(Path::parse("/World/Mesh.points")->name(), "points");
  EXPECT_TRUE(Path::parse("/World/Mesh.points")->is_property());
  EXPECT_FALSE(Path::parse("/World/Mesh")->is_property());

  const Path anchor = *Path::parse("/World/Geo");
  EXPECT_EQ(Path::parse("../Mat")->make_absolute(anchor)->text(), "/World/Mat");
  EXPECT_EQ(Path::parse("Child.attr")->make_absolute(anchor)->text(), "/World/Geo/Child.attr");
  EXPECT_EQ(Path::parse(".attr")->make_absolute(anchor)->text(), "/World/Geo.attr");
  EXPECT_EQ(Path::parse("/Abs")->make_absolute(anchor)->text(), "/Abs");
  EXPECT_FALSE(Path::parse("../../../X")->make_absolute(anchor).ok());
}

struct ListOpCase {
  const char* name;
  ListOp<std::string> op;
  std::vector<std::string> weaker;
  std::vector<std::string> expected;
};

ListOp<std::string> edits(std::vector<std::pair<ListOpKind, std::vector<std::string>>> parts) {
  ListOp<std::string> op;
  for (auto& [kind, items] : parts) op.set(kind, items);
  return op;
}

class ListOpApply : public testing::TestWithParam<ListOpCase> {};

TEST_P(ListOpApply, edits_the_weaker_result) {
  const ListOpCase& c = GetParam();
  std::vector<std::string> list = c.weaker;
  c.op.apply(list);
  EXPECT_EQ(list, c.expected) << c.name;
}

using K = ListOpKind;
INSTANTIATE_TEST_SUITE_P(
    ListOps, ListOpApply,
    testing::Values(
        ListOpCase{"explicit replaces", edits({{K::explicit_items, {"a", "b", "a"}}}), {"x"}, {"a", "b"}},
        ListOpCase{"explicit empty clears", edits({{K::explicit_items, {}}}), {"x"}, {}},
        ListOpCase{"prepend moves to the front", edits({{K::prepended, {"c", "a"}}}), {"a", "b"}, {"c", "a", "b"}},
        ListOpCase{"append moves to the back", edits({{K::appended, {"a"}}}), {"a", "b"}, {"b", "a"}},
        ListOpCase{"add keeps existing places", edits({{K::added, {"a", "c"}}}), {"a", "b"}, {"a", "b", "c"}},
        ListOpCase{"delete removes", edits({{K::deleted, {"b", "z"}}}), {"a", "b"}, {"a"}},
        ListOpCase{"reorder", edits({{K::ordered, {"c", "a"}}}), {"a", "b", "c"}, {"c", "a", "b"}},
        ListOpCase{"delete then prepend", edits({{K::deleted, {"a"}}, {K::prepended, {"a"}}}), {"b", "a"}, {"a", "b"}},
        ListOpCase{"no opinion", ListOp<std::string>{}, {"a"}, {"a"}}),
    [](const auto& info) {
      std::string name = info.param.name;
      for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

TEST(ListOp, an_edit_after_an_explicit_list_drops_it) {
  ListOp<std::string> op;
  op.set(K::explicit_items, {"a"});
  op.set(K::appended, {"b"});
  EXPECT_FALSE(op.is_explicit);
  std::vector<std::string> list{"x"};
  op.apply(list);
  EXPECT_EQ(list, (std::vector<std::string>{"x", "b"}));
}

TEST(Value, typed_reads_accept_their_types_and_name_the_rest) {
  const Value d3 = Value::numeric(*find_value_type("double3"), std::array<double, 3>{1, 2, 3}.data());
  EXPECT_EQ(d3.as_int_array().error(), "value of type double3 is not an integer array");
  EXPECT_EQ(d3.as_integer().error(), "value of type double3 is not an integer");
  EXPECT_EQ(d3.as_color3()->at(2), 3.0f);
  EXPECT_EQ(Value::of_token("x").as_float().error(), "value of type token is not a float");
  EXPECT_EQ(Value::of_float(1.5f).as_text().error(), "value of type float is not text");
  EXPECT_EQ(*Value::of_int(7).as_integer(), 7);
  EXPECT_EQ(*Value::of_bool(true).as_integer(), 1);
  EXPECT_EQ(*Value::of_double(0.25).as_float(), 0.25f);
  EXPECT_EQ(*Value::of_token("tok").as_text(), "tok");
  EXPECT_EQ(Value().as_integer().error(), "value of type none is not an integer");

  const std::uint16_t half_bits[2] = {float_to_half(0.5f), float_to_half(2.0f)};
  const Value h2 = Value::numeric(*find_value_type("texCoord2h"), half_bits);
  EXPECT_EQ(*h2.as_float_pair(), (std::array<float, 2>{0.5f, 2.0f}));
  EXPECT_EQ(h2.type_name(), "texCoord2h");

  std::vector<unsigned char> bytes(2 * sizeof(float) * 2);
  const float uv[4] = {0, 1, 0.5f, 0.25f};
  std::memcpy(bytes.data(), uv, sizeof(uv));
  const Value st = Value::numeric_array(*find_value_type("texCoord2f"), bytes);
  ASSERT_TRUE(st.as_float2_array().ok());
  EXPECT_EQ(st.as_float2_array()->size(), 2u);
  EXPECT_EQ((*st.as_float2_array())[1][1], 0.25f);
  EXPECT_EQ(st.type_name(), "texCoord2f[]");
  EXPECT_EQ(st.as_int_array().error(), "value of type texCoord2f[] is not an integer array");
  EXPECT_EQ(Value::numeric_array(*find_value_type("float2"), bytes).as_float2_array()->size(), 2u);
  EXPECT_FALSE(Value::numeric_array(*find_value_type("double2"), bytes).as_float2_array().ok());
  EXPECT_EQ(Value::block().type_name(), "None");
}

TEST(Value, half_conversion_round_trips_and_rounds_to_nearest) {
  for (float f : {0.0f, 1.0f, -2.5f, 65504.0f, 6.1035156e-05f, 5.9604645e-08f}) {
    EXPECT_EQ(half_to_float(float_to_half(f)), f) << f;
  }
  EXPECT_TRUE(std::isinf(half_to_float(float_to_half(70000.0f))));
  EXPECT_TRUE(std::isnan(half_to_float(float_to_half(NAN))));
  EXPECT_EQ(half_to_float(float_to_half(1.0f + 1.0f / 2048.0f)), 1.0f);  // halfway: ties to even
}

TEST(Value, interpolation_is_linear_spherical_or_held_by_type) {
  const float a3[3] = {0, 0, 0}, b3[3] = {2, 4, 6};
  const Value mid = interpolate_values(Value::numeric(*find_value_type("float3"), a3),
                                       Value::numeric(*find_value_type("float3"), b3), 0.5);
  EXPECT_EQ(*mid.as_color3(), (std::array<float, 3>{1, 2, 3}));

  const float qa[4] = {1, 0, 0, 0}, qb[4] = {0, 0, 0, 1};  // identity and 180° about z
  const Value q = interpolate_values(Value::numeric(*find_value_type("quatf"), qa),
                                     Value::numeric(*find_value_type("quatf"), qb), 0.5);
  EXPECT_NEAR(q.component(0, 0), std::sqrt(0.5), 1e-6);  // 90° about z, unit length
  EXPECT_NEAR(q.component(0, 3), std::sqrt(0.5), 1e-6);

  EXPECT_EQ(*interpolate_values(Value::of_int(1), Value::of_int(3), 0.5).as_integer(), 1);
  EXPECT_EQ(*interpolate_values(Value::of_token("a"), Value::of_token("b"), 0.9).as_text(), "a");
  EXPECT_EQ(*interpolate_values(Value::of_double(1), Value::of_double(3), 0.25).as_double(), 1.5);
}

}  // namespace
}  // namespace korvaine::usd

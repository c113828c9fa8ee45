// Shading queries: value-producing attributes through NodeGraphs (loops included), shader ids,
// bound materials with strongerThanDescendants, and the preview-surface records.
#include "formats/usd/shade.h"

#include <gtest/gtest.h>

#include "tests/support/temp_folder.h"

namespace korvaine::usd {
namespace {

using test_support::TempFolder;

const char* const looks = R"(#usda 1.0
def Scope "Looks" {
  def Material "Wood" {
    token outputs:surface.connect = </Looks/Wood/Surface.outputs:surface>
    def Shader "Surface" {
      uniform token info:id = "UsdPreviewSurface"
      color3f inputs:diffuseColor.connect = </Looks/Wood/Tex.outputs:rgb>
      float inputs:roughness = 0.25
      float inputs:metallic.connect = </Looks/Wood/Graph.outputs:m>
      half inputs:ior = 1.5
      float inputs:opacity = 0.5
      float inputs:opacity.connect = </Looks/Wood/Noise.outputs:out>
      color3f inputs:emissiveColor.connect = </Looks/Wood/Graph.outputs:e>
      normal3f inputs:normal.connect = </Looks/Wood/Graph.outputs:n>
      token outputs:surface
    }
    def Shader "Tex" {
      uniform token info:id = "UsdUVTexture"
      asset inputs:file = @tex/wood.png@
      float3 outputs:rgb
    }
    def Shader "Noise" {
      uniform token info:id = "NoiseGenerator"
      float outputs:out
    }
    def NodeGraph "Graph" {
      float inputs:m = 0.75
      float outputs:m.connect = </Looks/Wood/Graph.inputs:m>
      color3f outputs:e.connect = </Looks/Wood/Graph/Inner.outputs:e>
      normal3f outputs:n.connect = </Looks/Wood/Graph.outputs:loop>
      normal3f outputs:loop.connect = </Looks/Wood/Graph.outputs:n>
      def NodeGraph "Inner" {
        color3f outputs:e.connect = </Looks/Wood/Tex2.outputs:rgb>
      }
    }
    def Shader "Tex2" {
      uniform token info:id = "UsdUVTexture"
      asset inputs:file.connect = </Looks/Wood.inputs:glowFile>
      float3 outputs:rgb
    }
    asset inputs:glowFile = @glow.png@
  }
  def Material "Other" {
    token outputs:surface.connect = </Looks/Other/S.outputs:surface>
    def Shader "S" { uniform token info:id = "UsdPreviewSurface"
      token outputs:surface }
  }
  def Material "Mx" {
    token outputs:surface.connect = </Looks/Mx/S.outputs:surface>
    def Shader "S" { uniform token info:id = "ND_standard_surface_surfaceshader"
      token outputs:surface }
  }
}
def Xform "World" (prepend apiSchemas = ["MaterialBindingAPI"]) {
  rel material:binding = </Looks/Other>
  def Mesh "Near" (prepend apiSchemas = ["MaterialBindingAPI"]) { rel material:binding = </Looks/Wood> }
  def Mesh "Inherits" {}
  def Xform "Strong" {
    rel material:binding = </Looks/Mx> (bindMaterialAs = "strongerThanDescendants")
    def Mesh "Below" { rel material:binding = </Looks/Wood> }
  }
}
def Mesh "Unbound" {}
)";

struct Fixture {
  TempFolder folder;
  std::shared_ptr<Stage> stage;
  Fixture() {
    auto opened = Stage::open(folder.text_file("looks.usda", looks));
    EXPECT_TRUE(opened.ok()) << opened.error();
    if (opened.ok()) stage = *opened;
  }
  Prim prim(const char* path) const { return *stage->prim_at(*Path::parse(path)); }
};

TEST(ShadeQueries, value_producing_attributes_pass_node_graphs_and_end_loops) {
  Fixture f;
  ASSERT_TRUE(f.stage);
  const Prim surface = f.prim("/Looks/Wood/Surface");
  auto producers = [&](const char* input) {
    std::vector<std::string> out;
    auto list = value_producing_attributes(*surface.attribute(input));
    EXPECT_TRUE(list.ok()) << list.error();
    for (const Attribute& a : *list) out.push_back(a.path().text());
    return out;
  };
  EXPECT_EQ(producers("inputs:diffuseColor"), std::vector<std::string>{"/Looks/Wood/Tex.outputs:rgb"});
  EXPECT_EQ(producers("inputs:metallic"), std::vector<std::string>{"/Looks/Wood/Graph.inputs:m"});
  EXPECT_EQ(producers("inputs:emissiveColor"), std::vector<std::string>{"/Looks/Wood/Tex2.outputs:rgb"});
  EXPECT_EQ(producers("inputs:roughness"), std::vector<std::string>{"/Looks/Wood/Surface.inputs:roughness"});
  EXPECT_EQ(producers("inputs:normal"), std::vector<std::string>{});  // a loop of outputs
  EXPECT_EQ(**shader_id(surface), "UsdPreviewSurface");
  EXPECT_FALSE(*shader_id(f.prim("/Looks/Wood/Graph")));
}

TEST(ShadeQueries, bound_material_takes_the_nearest_binding_unless_an_ancestor_is_stronger) {
  Fixture f;
  ASSERT_TRUE(f.stage);
  struct Case {
    const char* prim;
    const char* material;  // "" for none
  };
  for (const Case& c : {Case{"/World/Near", "/Looks/Wood"}, Case{"/World/Inherits", "/Looks/Other"},
                        Case{"/World/Strong/Below", "/Looks/Mx"}, Case{"/Unbound", ""}}) {
    SCOPED_TRACE(c.prim);
    auto bound = bound_material(f.prim(c.prim));
    EXPECT_EQ(bound ? bound->text() : std::string(), c.material);
  }
}

TEST(ShadeQueries, preview_surface_records_are_not_authored_constant_or_texture) {
  Fixture f;
  ASSERT_TRUE(f.stage);
  auto surface = read_preview_surface(*f.stage, *Path::parse("/Looks/Wood"));
  ASSERT_TRUE(surface.ok()) << surface.error();
  ASSERT_TRUE(*surface);
  EXPECT_EQ((*surface)->shader.text(), "/Looks/Wood/Surface");
  using Kind = PreviewInput::Kind;
  struct Expected {
    const char* name;
    Kind kind;
    float value;
    const char* file;
  };
  const Expected expected[preview_input_count] = {
      {"diffuseColor", Kind::texture, 0, "tex/wood.png"},
      {"emissiveColor", Kind::texture, 0, "glow.png"},  // through two NodeGraphs and a material input
      {"specularColor", Kind::not_authored, 0, ""},
      {"metallic", Kind::constant, 0.75f, ""},  // a NodeGraph input's value
      {"roughness", Kind::constant, 0.25f, ""},
      {"clearcoat", Kind::not_authored, 0, ""},
      {"clearcoatRoughness", Kind::not_authored, 0, ""},
      {"opacity", Kind::constant, 0.5f, ""},  // a non-texture source: the input's own value
      {"opacityThreshold", Kind::not_authored, 0, ""},
      {"ior", Kind::constant, 1.5f, ""},
      {"normal", Kind::not_authored, 0, ""},  // connected into a loop, no value of its own
      {"occlusion", Kind::not_authored, 0, ""},
  };
  for (std::size_t i = 0; i < preview_input_count; ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(std::string(preview_input_names[i]), expected[i].name);
    const PreviewInput& input = (*surface)->inputs[i];
    EXPECT_EQ(input.kind, expected[i].kind);
    EXPECT_EQ(input.texture_file, expected[i].file);
    if (input.kind == Kind::constant) {
      EXPECT_FLOAT_EQ(input.value[0], expected[i].value);
    }
  }
  auto mx = read_preview_surface(*f.stage, *Path::parse("/Looks/Mx"));
  ASSERT_TRUE(mx.ok()) << mx.error();
  EXPECT_FALSE(*mx);
  auto not_material = read_preview_surface(*f.stage, *Path::parse("/World"));
  ASSERT_TRUE(not_material.ok());
  EXPECT_FALSE(*not_material);
}

}  // namespace
}  // namespace korvaine::usd

// COLLADA materials: material lookup, profile_COMMON shading, texture resolution and the notes
// of what cannot be shown.
#include <cmath>
#include <functional>

#include "tests/apps/korvaine/src/document/dae/dae_test_support.h"

namespace korvaine::document {
namespace {

using test_support::DaeWriter;
using test_support::TempFolder;

const std::string texture_params =
    "<newparam sid=\"d-surface\"><surface type=\"2D\"><init_from>d-image</init_from></surface></newparam>"
    "<newparam sid=\"d-sampler\"><sampler2D><source>d-surface</source></sampler2D></newparam>"
    "<newparam sid=\"s-surface\"><surface type=\"2D\"><init_from>s-image</init_from></surface></newparam>"
    "<newparam sid=\"s-sampler\"><sampler2D><source>s-surface</source></sampler2D></newparam>"
    "<newparam sid=\"tint\"><float4>0.2 0.4 0.6 1</float4></newparam>"
    "<newparam sid=\"shine\"><float>2</float></newparam>";

struct Case {
  const char* name;
  std::string shading;
  std::string bindings = "";  // inside the instance_material
  std::string images = "";  // empty: d-image is d.png and s-image is s.png
  std::string primitive_material = "m";
  std::function<void(const Scene3d&)> check;
};

ImportedContent import_case(const TempFolder& folder, const Case& c, int primitives = 1) {
  DaeWriter writer;
  writer.images.push_back(c.images.empty() ? "<image id=\"d-image\"><init_from>d.png</init_from></image>"
                                             "<image id=\"s-image\"><init_from>s.png</init_from></image>"
                                           : c.images);
  writer.add_effect("fx", c.shading, texture_params);
  std::string body = test_support::float_source("uv0", {0, 0, 1, 0, 0, 1}, 2, {"S", "T"});
  for (int i = 0; i < primitives; ++i) {
    body += "<triangles count=\"1\" material=\"" + c.primitive_material + "\">" + test_support::vertex_input("g") +
            "<input semantic=\"TEXCOORD\" source=\"#uv0\" offset=\"0\" set=\"0\"/><p>0 1 2</p></triangles>";
  }
  writer.geometries.push_back(test_support::mesh_geometry("g", {0, 0, 0, 1, 0, 0, 0, 1, 0}, body));
  writer.nodes.push_back("<node id=\"n\">" +
                         test_support::instance_geometry("g", test_support::instance_material("m", "fx-material", c.bindings)) +
                         "</node>");
  return test_support::import_dae(folder, writer);
}

const Material3d& authored(const Scene3d& scene) { return *scene.meshes.at(0).material.authored; }
const SurfaceMaterial3d& surface(const Scene3d& scene) { return scene.meshes.at(0).material; }

std::string note_text(const std::vector<std::string>& notes) {
  std::string out;
  for (const std::string& n : notes) out += n + "\n";
  return out;
}

bool has_note(const Scene3d& scene, const std::string& note) {
  const auto& notes = authored(scene).unsupported_properties;
  return std::find(notes.begin(), notes.end(), note) != notes.end();
}

TEST(DaeMaterials, common_profile_cases) {
  const Case cases[] = {
      {"phong diffuse colour", "<phong><diffuse><color>0.5 0.25 1.2 0.5</color></diffuse></phong>", "", "", "m",
       [](const Scene3d& s) {
         EXPECT_EQ(surface(s).base_color, (Rgba8{128, 64, 255, 255}));
         EXPECT_FLOAT_EQ(surface(s).opacity, 0.5f);
         EXPECT_FALSE(surface(s).is_default);
         EXPECT_EQ(authored(s).base.color, (std::array<float, 4>{0.5f, 0.25f, 1.2f, 0.5f}));
         EXPECT_EQ(authored(s).sides, MaterialSides3d::Both);
         EXPECT_TRUE(authored(s).unsupported_properties.empty());
       }},
      {"transparency and transparent", "<phong><diffuse><color>0.5 0.25 1.2 0.5</color></diffuse>"
       "<transparent><color>1 1 1 1</color></transparent><transparency><float>0.5</float></transparency></phong>",
       "", "", "m",
       [](const Scene3d& s) {
         EXPECT_FLOAT_EQ(surface(s).opacity, 0.25f);
         EXPECT_EQ(authored(s).unsupported_properties,
                   (std::vector<std::string>{"COLLADA transparent opaque mode is not retained by the parser; default "
                                             "A_ONE interpretation used"}));
       }},
      {"shininess 0", "<blinn><shininess><float>0</float></shininess></blinn>", "", "", "m",
       [](const Scene3d& s) { EXPECT_FLOAT_EQ(surface(s).roughness, 1.0f); }},
      {"shininess 2 through a param", "<phong><shininess><param ref=\"shine\"/></shininess></phong>", "", "", "m",
       [](const Scene3d& s) { EXPECT_FLOAT_EQ(surface(s).roughness, 0.70710677f); }},
      {"shininess 10000", "<phong><shininess><float>10000</float></shininess></phong>", "", "", "m",
       [](const Scene3d& s) { EXPECT_FLOAT_EQ(surface(s).roughness, 0.04f); }},
      {"diffuse param colour and specular colour",
       "<phong><diffuse><param ref=\"tint\"/></diffuse><specular><color>1 0 0 1</color></specular></phong>", "", "", "m",
       [](const Scene3d& s) {
         EXPECT_EQ(surface(s).base_color, (Rgba8{51, 102, 153, 255}));
         EXPECT_EQ(surface(s).specular_color, (Rgba8{255, 0, 0, 255}));
         EXPECT_EQ(authored(s).base.specular_color, (std::array<float, 3>{1.0f, 0.0f, 0.0f}));
       }},
      {"lambert texture without its sampler",
       "<lambert><diffuse><texture texture=\"nope\" texcoord=\"UV\"/></diffuse></lambert>", "", "", "m",
       [](const Scene3d& s) {
         EXPECT_EQ(surface(s).base_color, (Rgba8{255, 255, 255, 255}));
         EXPECT_FALSE(surface(s).diffuse_texture.has_value());
         EXPECT_TRUE(has_note(s, "COLLADA diffuse texture sampler nope (texcoord UV) is not loaded: sampler nope was not found"))
             << note_text(authored(s).unsupported_properties);
       }},
      {"diffuse on set 0, specular on set 1",
       "<phong><diffuse><texture texture=\"d-sampler\" texcoord=\"UV0\"/></diffuse>"
       "<specular><texture texture=\"s-sampler\" texcoord=\"UV1\"/></specular></phong>",
       "<bind_vertex_input semantic=\"UV0\" input_semantic=\"TEXCOORD\" input_set=\"0\"/>"
       "<bind_vertex_input semantic=\"UV1\" input_semantic=\"TEXCOORD\" input_set=\"1\"/>",
       "", "m",
       [](const Scene3d& s) {
         EXPECT_EQ(surface(s).diffuse_texture, "d.png");
         EXPECT_FALSE(surface(s).specular_texture.has_value());
         EXPECT_EQ(surface(s).texture_mode, TextureMode3d::Modulate);
         EXPECT_FALSE(s.meshes[0].texcoords.empty());
         EXPECT_TRUE(has_note(s, "COLLADA specular texture uses TEXCOORD set 1, but the diffuse texture uses set 0; "
                                 "separate per-channel UV sets are not supported"))
             << note_text(authored(s).unsupported_properties);
       }},
      {"set 1 requested, only set 0 present",
       "<phong><diffuse><texture texture=\"d-sampler\" texcoord=\"UV1\"/></diffuse></phong>",
       "<bind_vertex_input semantic=\"UV1\" input_semantic=\"TEXCOORD\" input_set=\"1\"/>", "", "m",
       [](const Scene3d& s) {
         EXPECT_FALSE(surface(s).diffuse_texture.has_value());
         EXPECT_EQ(surface(s).texture_mode, TextureMode3d::Replace);
         EXPECT_EQ(surface(s).texture_blend, 0.0f);
         EXPECT_TRUE(s.meshes[0].texcoords.empty());
         EXPECT_TRUE(has_note(s, "COLLADA diffuse texture was skipped: primitive has no complete TEXCOORD set 1"))
             << note_text(authored(s).unsupported_properties);
       }},
      {"texcoord bound to a non-TEXCOORD input",
       "<phong><diffuse><texture texture=\"d-sampler\" texcoord=\"UV\"/></diffuse></phong>",
       "<bind_vertex_input semantic=\"UV\" input_semantic=\"NORMAL\"/>", "", "m",
       [](const Scene3d& s) {
         EXPECT_TRUE(has_note(s, "COLLADA diffuse texture sampler d-sampler (texcoord UV) is not loaded: texcoord UV "
                                 "binds unsupported NORMAL input"))
             << note_text(authored(s).unsupported_properties);
       }},
      {"constant with emission colour", "<constant><emission><color>0 1 0 1</color></emission></constant>", "", "", "m",
       [](const Scene3d& s) {
         EXPECT_EQ(authored(s).workflow, MaterialWorkflow3d::Unlit);
         EXPECT_EQ(surface(s).base_color, (Rgba8{0, 255, 0, 255}));
         EXPECT_EQ(authored(s).emission.color, (std::array<float, 3>{0.0f, 1.0f, 0.0f}));
         EXPECT_EQ(authored(s).emission.strength, 1.0f);
       }},
      {"emission and transparent textures are noted",
       "<phong><emission><texture texture=\"d-sampler\" texcoord=\"UV\"/></emission>"
       "<transparent><texture texture=\"d-sampler\" texcoord=\"UV\"/></transparent></phong>",
       "", "", "m",
       [](const Scene3d& s) {
         EXPECT_EQ(authored(s).unsupported_properties,
                   (std::vector<std::string>{
                       "COLLADA emission texture sampler d-sampler (texcoord UV) is not loaded",
                       "COLLADA transparent texture sampler d-sampler (texcoord UV) is not loaded",
                       "COLLADA transparent opaque mode is not retained by the parser; default A_ONE interpretation used"}));
       }},
      {"web address image", "<phong><diffuse><texture texture=\"d-sampler\" texcoord=\"UV\"/></diffuse></phong>", "",
       "<image id=\"d-image\"><init_from>http://example.com/d.png</init_from></image>", "m",
       [](const Scene3d& s) {
         EXPECT_FALSE(surface(s).diffuse_texture.has_value());
         EXPECT_TRUE(has_note(s, "COLLADA diffuse texture sampler d-sampler (texcoord UV) is not loaded: image d-image has "
                                 "an unsupported URI http://example.com/d.png"))
             << note_text(authored(s).unsupported_properties);
       }},
      {"1.5 image reference stays as written", "<phong><diffuse><texture texture=\"d-sampler\" texcoord=\"UV\"/></diffuse></phong>",
       "", "<image id=\"d-image\"><init_from><ref>maps/d.png</ref></init_from></image>", "m",
       [](const Scene3d& s) { EXPECT_EQ(surface(s).diffuse_texture, "maps/d.png"); }},
      {"symbol without instance_material", "<phong><diffuse><color>1 0 0 1</color></diffuse></phong>", "", "", "other",
       [](const Scene3d& s) {
         EXPECT_TRUE(surface(s).is_default);
         EXPECT_EQ(surface(s).base_color, (Rgba8{190, 190, 190, 255}));
       }},
  };
  TempFolder folder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ImportedContent content = import_case(folder, c);
    ASSERT_FALSE(content.failed()) << content.error;
    ASSERT_EQ(content.scene->meshes.size(), 1u);
    ASSERT_TRUE(content.scene->meshes[0].material.authored);
    c.check(*content.scene);
  }
}

TEST(DaeMaterials, two_primitives_of_one_material_get_equal_but_distinct_authored_materials) {
  TempFolder folder;
  const Case c{"two", "<phong><diffuse><color>1 0 0 1</color></diffuse></phong>"};
  const ImportedContent content = import_case(folder, c, 2);
  ASSERT_FALSE(content.failed()) << content.error;
  ASSERT_EQ(content.scene->meshes.size(), 2u);
  const auto& a = content.scene->meshes[0].material.authored;
  const auto& b = content.scene->meshes[1].material.authored;
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(*a, *b);
}

}  // namespace
}  // namespace korvaine::document

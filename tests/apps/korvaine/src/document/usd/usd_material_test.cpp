// Material groups, display colours, preview-surface and MaterialX materials of the USD
// importer, through whole imports of hand-written stages.
#include "apps/korvaine/src/document/usd/usd_material.h"

#include <gtest/gtest.h>

#include <cmath>

#include "apps/korvaine/src/document/usd/usd_import.h"
#include "tests/apps/korvaine/src/document/usd/usd_stage_text.h"
#include "tests/support/scene_invariants.h"
#include "tests/support/temp_folder.h"

namespace korvaine::document {
namespace {

using test_support::mesh_prim;
using test_support::usda;

// Stages are assembled from text pieces, imported, and judged by the SurfaceMaterial3d of the
// first mesh or by the error. import_text turns the outcome into a Result and checks the scene
// invariants on the way, so tests see either a valid scene or the error string. The builders fit
// together by path: preview_material and materialx_material define /Mat, bound_mesh binds a mesh M
// to it, and helper shaders are placed below /Mat so that connections can name them. strip_mesh
// and subset do the same for face groups. Renaming a prim in one piece breaks the paths written in
// the others.
base::Result<Scene3d> import_text(const std::string& body) {
  test_support::TempFolder folder;
  ImportedContent content = load_usd_file(folder.text_file("scene.usda", usda("", body)));
  if (content.failed()) return base::make_error(content.error);
  test_support::expect_valid_scene(*content.scene);
  return std::move(*content.scene);
}

// A Material at /Mat whose preview surface has the given input lines (and extra shaders).
std::string preview_material(const std::string& inputs, const std::string& shaders = "") {
  // The inputs land inside the PS shader, while the extra shaders become its siblings, so a
  // connection reaches them as /Mat/ followed by their name.
  return "def Material \"Mat\" {\n token outputs:surface.connect = </Mat/PS.outputs:surface>\n"
         " def Shader \"PS\" {\n  uniform token info:id = \"UsdPreviewSurface\"\n" +
         inputs + "\n  token outputs:surface\n }\n" + shaders + "}\n";
}

std::string texture_shader(const std::string& name, const std::string& file,
                           const std::string& extra = "") {
  // The @ signs are the usda syntax for an asset path. The declared outputs are those the tests
  // connect to: rgb for colours, r and a for single values.
  return " def Shader \"" + name +
         "\" {\n  uniform token info:id = \"UsdUVTexture\"\n  asset inputs:file = @" + file +
         "@\n" + extra + "\n  float3 outputs:rgb\n  float outputs:r\n  float outputs:a\n }\n";
}

std::string bound_mesh(const std::string& extra = "") {
  // The path is absolute, so the material has to be added to the same stage as a root prim named
  // Mat, before or after the mesh.
  return mesh_prim("M", " rel material:binding = </Mat>\n" + extra);
}

// The six-quad strip of faces 0..11 (for subsets) with the extra lines and child prims.
std::string strip_mesh(const std::string& children) {
  // Thirteen columns of two points enclose twelve quads. Column i holds vertex 2i at (i,0) and
  // vertex 2i + 1 at (i,1).
  std::string points = "[", counts = "[", indices = "[";
  for (int i = 0; i <= 12; ++i)
    points += (i ? ", (" : "(") + std::to_string(i) + ",0,0), (" + std::to_string(i) + ",1,0)";
  for (int f = 0; f < 12; ++f) {
    counts += f ? ", 4" : "4";
    // Face f runs 2f, 2f + 2, 2f + 3, 2f + 1, counter-clockwise around the quad. Face 0 is 0, 2,
    // 3, 1, that is (0,0), (1,0), (1,1), (0,1).
    indices += (f ? ", " : "") + std::to_string(2 * f) + ", " + std::to_string(2 * f + 2) + ", " +
               std::to_string(2 * f + 3) + ", " + std::to_string(2 * f + 1);
  }
  return "def Mesh \"M\" {\n point3f[] points = " + points +
         "]\n int[] faceVertexCounts = " + counts + "]\n int[] faceVertexIndices = " + indices +
         "]\n" + children + "}\n";
}

// The defaults describe a subset that counts as a material group; the cases override the family or
// the element type to get one that is ignored.
std::string subset(const std::string& name, const std::string& indices,
                   const std::string& family = "materialBind",
                   const std::string& element = "face") {
  return " def GeomSubset \"" + name + "\" {\n  uniform token elementType = \"" + element +
         "\"\n  uniform token familyName = \"" + family + "\"\n  int[] indices = " + indices +
         "\n }\n";
}

// A mesh without a material keeps a grey fallback of 190, which display colour and opacity can
// change.
TEST(UsdMaterial, display_values_tint_the_fallback_surface) {
  struct Case {
    const char* lines;
    Rgba8 base;
    float opacity;
    // False as soon as a display value was used, even if the colour is still the fallback grey, as
    // in the opacity rows.
    bool is_default;
  };
  // Display colours are linear and stored as sRGB bytes, so 0.5 becomes 188 and not 128. Two
  // colours without interpolation metadata do not give one colour for the mesh, so the fallback
  // stays. Opacities of 1.5 and -0.2 are clamped to 1 and 0.
  const Case cases[] = {
      {" color3f[] primvars:displayColor = [(1, 0, 0)]", {255, 0, 0, 255}, 1.0f, false},
      {" color3f[] primvars:displayColor = [(0.5, 0.5, 0.5)]", {188, 188, 188, 255}, 1.0f, false},
      {" color3f[] primvars:displayColor = [(1, 0, 0), (0, 1, 0)]",
       {190, 190, 190, 255},
       1.0f,
       true},
      {" float[] primvars:displayOpacity = [1.5]", {190, 190, 190, 255}, 1.0f, false},
      {" float[] primvars:displayOpacity = [-0.2]", {190, 190, 190, 255}, 0.0f, false},
  };
  for (const Case& c : cases) {
    auto scene = import_text(mesh_prim("M", c.lines));
    ASSERT_TRUE(scene.ok()) << scene.error();
    const SurfaceMaterial3d& m = scene->meshes.at(0).material;
    EXPECT_EQ(m.base_color, c.base) << c.lines;
    EXPECT_EQ(m.opacity, c.opacity) << c.lines;
    EXPECT_EQ(m.is_default, c.is_default) << c.lines;
  }
}

// Faces named by a material subset form their own mesh and the remaining faces form another, and
// no face may be claimed twice.
TEST(UsdMaterial, subset_cases) {
  struct Case {
    const char* name;
    std::string children;
    std::size_t meshes;
    std::string error;
  };
  // A takes faces 0 to 2 in the first case and the other nine stay together, which makes two
  // meshes. A subset of another family or of points is skipped, so all twelve faces remain in one
  // mesh. A face repeated within one subset is reported like an overlap between two. Faces run
  // from 0 to 11, so 12 is the first index out of range.
  const Case cases[] = {
      {"two_groups", subset("A", "[0, 1, 2]"), 2, ""},
      {"partition_and_points_ignored",
       subset("A", "[0]", "partition") + subset("B", "[1]", "materialBind", "point"), 1, ""},
      {"empty_subset_makes_no_mesh", subset("A", "[]"), 1, ""},
      {"overlap", subset("A", "[7]") + subset("B", "[3, 7]"), 0,
       "USD mesh /M: material geometry subsets overlap at face 7"},
      {"listed_twice", subset("A", "[7, 7]"), 0,
       "USD mesh /M: material geometry subsets overlap at face 7"},
      {"past_the_last_face", subset("A", "[12]"), 0,
       "USD mesh /M: geometry subset /M/A contains an out-of-range face index"},
      {"negative_face", subset("A", "[-1]"), 0,
       "USD mesh /M: geometry subset /M/A contains a negative face index"},
  };
  for (const Case& c : cases) {
    auto scene = import_text(strip_mesh(c.children));
    if (!c.error.empty()) {
      // If the import succeeds by mistake, an empty string is compared, so the test fails with a
      // readable message and does not ask a good result for its error.
      EXPECT_EQ(scene.ok() ? std::string() : scene.error(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(scene.ok()) << c.name << ": " << scene.error();
    EXPECT_EQ(scene->meshes.size(), c.meshes) << c.name;
  }
}

// Each row sets few inputs and checks one rule of the mapping, above all its clamps and fallbacks.
TEST(UsdMaterial, preview_values_map_onto_the_surface) {
  struct Case {
    const char* name;
    std::string inputs;
    std::string mesh_lines;
    std::function<void(const SurfaceMaterial3d&)> check;
  };
  // The index of refraction is held to 1..10 and metallic to at most 1. Material opacity and
  // display opacity multiply, so 0.5 * 0.5 gives 0.25.
  const Case cases[] = {
      {"specular_bytes_without_transfer", "  color3f inputs:specularColor = (0.5, 0.5, 0.5)", "",
       [](const SurfaceMaterial3d& m) {
         // Specular colour is scaled straight to bytes: 0.5 * 255 = 127.5, rounded to 128.
         EXPECT_EQ(m.specular_color, (Rgba8{128, 128, 128, 255}));
       }},
      {"diffuse_srgb_bytes", "  color3f inputs:diffuseColor = (0.5, 0.5, 0.5)", "",
       [](const SurfaceMaterial3d& m) {
         // The same 0.5 as a diffuse colour goes through the sRGB curve and ends at 188.
         EXPECT_EQ(m.base_color, (Rgba8{188, 188, 188, 255}));
       }},
      {"roughness_floor", "  float inputs:roughness = 0", "",
       [](const SurfaceMaterial3d& m) { EXPECT_EQ(m.roughness, 0.04f); }},
      {"glossiness_one", "  int inputs:useSpecularWorkflow = 1\n  float inputs:glossiness = 1", "",
       [](const SurfaceMaterial3d& m) {
         // Roughness is 1 - glossiness, which is 0 here and is then raised to the floor of 0.04.
         EXPECT_EQ(m.roughness, 0.04f);
         EXPECT_EQ(m.authored->workflow, MaterialWorkflow3d::SpecularGlossiness);
       }},
      {"glossiness_zero", "  int inputs:useSpecularWorkflow = 1\n  float inputs:glossiness = 0", "",
       [](const SurfaceMaterial3d& m) { EXPECT_EQ(m.roughness, 1.0f); }},
      {"workflow_zero_keeps_metallic",
       "  int inputs:useSpecularWorkflow = 0\n  float inputs:glossiness = 1", "",
       [](const SurfaceMaterial3d& m) {
         // With the specular workflow off, glossiness is ignored and roughness keeps its default
         // of 0.65. Using it would have given 0.04.
         EXPECT_EQ(m.roughness, 0.65f);
         EXPECT_EQ(m.authored->workflow, MaterialWorkflow3d::MetallicRoughness);
       }},
      {"ior_low", "  float inputs:ior = 0.5", "",
       [](const SurfaceMaterial3d& m) { EXPECT_EQ(m.index_of_refraction, 1.0f); }},
      {"ior_high", "  float inputs:ior = 20", "",
       [](const SurfaceMaterial3d& m) { EXPECT_EQ(m.index_of_refraction, 10.0f); }},
      {"opacity_multiplies_display_opacity", "  float inputs:opacity = 0.5",
       " float[] primvars:displayOpacity = [0.5]",
       [](const SurfaceMaterial3d& m) { EXPECT_EQ(m.opacity, 0.25f); }},
      {"metallic_clamped", "  float inputs:metallic = 2", "",
       [](const SurfaceMaterial3d& m) { EXPECT_EQ(m.metallic, 1.0f); }},
      {"authored_named_after_the_material", "", "",
       [](const SurfaceMaterial3d& m) {
         EXPECT_FALSE(m.is_default);
         // Both levels are tested before the name is dereferenced below, and a failure leaves the
         // lambda.
         ASSERT_TRUE(m.authored && m.authored->name);
         EXPECT_EQ(*m.authored->name, "/Mat");
       }},
  };
  for (const Case& c : cases) {
    auto scene = import_text(bound_mesh(c.mesh_lines) + preview_material(c.inputs));
    ASSERT_TRUE(scene.ok()) << c.name << ": " << scene.error();
    SCOPED_TRACE(c.name);
    c.check(scene->meshes.at(0).material);
  }
}

// Connected inputs have to end up as a file name in the matching slot, with the plain factor set
// so that it does not alter the texture.
TEST(UsdMaterial, texture_inputs_fill_the_slots) {
  struct Case {
    const char* name;
    std::string inputs;
    std::string shaders;
    std::function<void(const SurfaceMaterial3d&)> check;
  };
  const Case cases[] = {
      {"diffuse_and_opacity_from_one_file",
       "  color3f inputs:diffuseColor.connect = </Mat/T.outputs:rgb>\n  float "
       "inputs:opacity.connect = </Mat/T2.outputs:a>",
       texture_shader("T", "tex/wood.png") + texture_shader("T2", "tex/wood.png"),
       [](const SurfaceMaterial3d& m) {
         EXPECT_EQ(m.diffuse_texture, TextureName("tex/wood.png"));
         // Opacity reads the alpha of the file that already fills the diffuse slot, so no second
         // slot is filled.
         EXPECT_FALSE(m.opacity_texture);
         // White leaves the texture's colours as they are when the two are multiplied.
         EXPECT_EQ(m.base_color, (Rgba8{255, 255, 255, 255}));
         EXPECT_EQ(m.texture_blend, 1.0f);
       }},
      {"emissive_named_like_base_colour",
       "  color3f inputs:emissiveColor.connect = </Mat/T.outputs:rgb>",
       texture_shader("T", "Body_BaseColor.png"),
       [](const SurfaceMaterial3d& m) {
         // A file whose name looks like a base colour is taken as the diffuse texture even though
         // it is connected to emission, and the emission strength has to stay 0. Otherwise an
         // ordinary surface would glow.
         EXPECT_EQ(m.diffuse_texture, TextureName("Body_BaseColor.png"));
         EXPECT_EQ(m.texture_mode, TextureMode3d::Replace);
         EXPECT_EQ(m.authored->emission.strength, 0.0f);
       }},
      {"emissive_glow", "  color3f inputs:emissiveColor.connect = </Mat/T.outputs:rgb>",
       texture_shader("T", "lamp_glow.png"),
       [](const SurfaceMaterial3d& m) {
         EXPECT_EQ(m.diffuse_texture, TextureName("lamp_glow.png"));
         // A file name without such a hint stays emissive: it uses the same slot but is shown
         // unlit, with emission at full strength.
         EXPECT_EQ(m.texture_mode, TextureMode3d::Unlit);
         EXPECT_EQ(m.authored->emission.color, (std::array<float, 3>{1, 1, 1}));
         EXPECT_EQ(m.authored->emission.strength, 1.0f);
       }},
      {"roughness_and_metallic_textures",
       "  float inputs:roughness.connect = </Mat/T.outputs:r>\n  float inputs:metallic.connect = "
       "</Mat/T.outputs:r>",
       texture_shader("T", "rm.png"),
       [](const SurfaceMaterial3d& m) {
         // The factors become 1 so that the texture alone decides; the roughness default of 0.65
         // would scale it down.
         EXPECT_EQ(m.roughness, 1.0f);
         EXPECT_EQ(m.metallic, 1.0f);
         EXPECT_EQ(m.roughness_texture, TextureName("rm.png"));
       }},
      {"specular_workflow_textures",
       "  int inputs:useSpecularWorkflow = 1\n  color3f inputs:specularColor.connect = "
       "</Mat/S.outputs:rgb>\n"
       "  float inputs:glossiness.connect = </Mat/G.outputs:r>",
       texture_shader("S", "spec.png") + texture_shader("G", "gloss.png"),
       [](const SurfaceMaterial3d& m) {
         EXPECT_EQ(m.specular_texture, TextureName("spec.png"));
         EXPECT_EQ(m.glossiness_texture, TextureName("gloss.png"));
         EXPECT_EQ(m.specular_color, (Rgba8{255, 255, 255, 255}));
         // The glossiness factor is neutral as well, for the same reason as the white specular
         // colour above.
         EXPECT_EQ(m.authored->base.glossiness, 1.0f);
       }},
  };
  for (const Case& c : cases) {
    auto scene = import_text(bound_mesh() + preview_material(c.inputs, c.shaders));
    ASSERT_TRUE(scene.ok()) << c.name << ": " << scene.error();
    SCOPED_TRACE(c.name);
    c.check(scene->meshes.at(0).material);
  }
}

TEST(UsdMaterial, texture_coordinate_primvar_follows_the_reader) {
  // The texture's st input leads to the transform X, and X leads to the reader R, which names the
  // primvar st1. The importer has to follow both links to learn which coordinates to load. X has
  // no scale, rotation or translation that would change them.
  const std::string shaders =
      texture_shader("T", "a.png", "  float2 inputs:st.connect = </Mat/X.outputs:result>") +
      " def Shader \"X\" {\n  uniform token info:id = \"UsdTransform2d\"\n  float2 "
      "inputs:in.connect = </Mat/R.outputs:result>\n"
      "  float2 outputs:result\n }\n"
      " def Shader \"R\" {\n  uniform token info:id = \"UsdPrimvarReader_float2\"\n  token "
      "inputs:varname = \"st1\"\n"
      "  float2 outputs:result\n }\n";
  // The mesh has st1 and no st, so falling back to the usual name could not produce these
  // coordinates. The single value without interpolation metadata applies to all corners.
  const std::string mesh =
      mesh_prim("M", " rel material:binding = </Mat>\n texCoord2f[] primvars:st1 = [(0.25, 0.25)]");
  auto scene = import_text(
      mesh +
      preview_material("  color3f inputs:diffuseColor.connect = </Mat/T.outputs:rgb>", shaders));
  ASSERT_TRUE(scene.ok()) << scene.error();
  const Mesh3d& m = scene->meshes.at(0);
  ASSERT_FALSE(m.texcoords.empty());
  // Index 1 is v of the first vertex, flipped from 0.25 to 0.75.
  EXPECT_EQ(m.texcoords[1], 0.75);
}

// Without the binding API a mesh uses the nearest binding that has exactly one target, looking at
// its own prim first and then at its parents.
TEST(UsdMaterial, binding_walks_up_to_a_single_target) {
  struct Case {
    const char* name;
    std::string body;
    bool bound;
  };
  // Pure red marks the material: a mesh that did not get it has a different base colour.
  const std::string material = preview_material("  color3f inputs:diffuseColor = (1, 0, 0)");
  // In the second case two targets are ambiguous, so the mesh's own binding is passed over and the
  // parent's is used.
  const Case cases[] = {
      {"parent_binding",
       "def Xform \"P\" {\n rel material:binding = </Mat>\n" + mesh_prim("M") + "}\n", true},
      {"two_targets_pass_to_the_parent",
       "def Xform \"P\" {\n rel material:binding = </Mat>\n" +
           mesh_prim("M", " rel material:binding = [</Other>, </Other2>]") + "}\n",
       true},
      // With the API the stage's computation decides: the mesh's own first target, a material
      // that does not exist, so nothing is bound.
      {"api_never_walks",
       "def Xform \"P\" {\n rel material:binding = </Mat>\n" +
           mesh_prim("M", " rel material:binding = [</Other>, </Other2>]",
                     "[(0,0,0), (1,0,0), (1,1,0), (0,1,0)]", "[4]", "[0, 1, 2, 3]",
                     "prepend apiSchemas = [\"MaterialBindingAPI\"]") +
           "}\n",
       false},
  };
  for (const Case& c : cases) {
    auto scene = import_text(c.body + material);
    ASSERT_TRUE(scene.ok()) << c.name << ": " << scene.error();
    const SurfaceMaterial3d& m = scene->meshes.at(0).material;
    // Both sides are booleans, so a binding that appears where none is expected fails just like
    // one that is lost.
    EXPECT_EQ(m.base_color == (Rgba8{255, 0, 0, 255}), c.bound) << c.name;
  }
}

// The surface hangs on outputs:mtlx:surface, which separates it from a preview surface. As in
// preview_material, the extra nodes become children of /Mat.
std::string materialx_material(const std::string& surface_inputs, const std::string& nodes,
                               const std::string& id = "ND_UsdPreviewSurface_surfaceshader") {
  return "def Material \"Mat\" {\n token outputs:mtlx:surface.connect = </Mat/S.outputs:surface>\n"
         " def Shader \"S\" {\n  uniform token info:id = \"" +
         id + "\"\n" + surface_inputs + "\n  token outputs:surface\n }\n" + nodes + "}\n";
}

// The nodes have no info:id, so the image search cannot depend on the node type. All of them offer
// the same output, out, which keeps the connection paths uniform.
std::string mtlx_node(const std::string& name, const std::string& lines) {
  return " def Shader \"" + name + "\" {\n" + lines + "\n  color3f outputs:out\n }\n";
}

// Images are searched for by following connections backwards from a surface input, through
// whatever nodes lie between.
TEST(UsdMaterial, materialx_surfaces) {
  struct Case {
    const char* name;
    std::string material;
    std::function<void(const SurfaceMaterial3d&)> check;
  };
  // In loop_without_image A and B feed each other, so the search has to remember or bound its
  // steps to end at all, and it ends without a texture.
  const Case cases[] = {
      {"image_behind_a_multiply",
       materialx_material(
           "  color3f inputs:diffuseColor.connect = </Mat/Mul.outputs:out>",
           mtlx_node(
               "Mul",
               "  color3f inputs:in1.connect = </Mat/Img.outputs:out>\n  float inputs:in2 = 0.5") +
               mtlx_node("Img", "  asset inputs:file = @wood.png@")),
       [](const SurfaceMaterial3d& m) {
         EXPECT_EQ(m.diffuse_texture, TextureName("wood.png"));
         // The multiply by 0.5 is passed through but not applied, so the base stays white and not
         // a darker grey.
         EXPECT_EQ(m.base_color, (Rgba8{255, 255, 255, 255}));
         // The description follows the finished record, without a name.
         ASSERT_TRUE(m.authored);
         EXPECT_FALSE(m.authored->name);
         EXPECT_EQ(m.authored->workflow, MaterialWorkflow3d::MetallicRoughness);
       }},
      {"second_target_finds_the_image",
       materialx_material(
           "  float inputs:roughness.connect = [</Mat/Empty.outputs:out>, </Mat/Img.outputs:out>]",
           mtlx_node("Empty", "") + mtlx_node("Img", "  asset inputs:file = @rough.png@")),
       [](const SurfaceMaterial3d& m) {
         // The first target has no file behind it, and the search must go on to the second target
         // and not give up.
         EXPECT_EQ(m.roughness_texture, TextureName("rough.png"));
       }},
      {"loop_without_image",
       materialx_material("  color3f inputs:diffuseColor.connect = </Mat/A.outputs:out>",
                          mtlx_node("A", "  color3f inputs:in.connect = </Mat/B.outputs:out>") +
                              mtlx_node("B", "  color3f inputs:in.connect = </Mat/A.outputs:out>")),
       [](const SurfaceMaterial3d& m) { EXPECT_FALSE(m.diffuse_texture); }},
      {"values_clamped",
       materialx_material("  float inputs:roughness = 0.01\n  float inputs:metallic = 2\n  float "
                          "inputs:opacity = 0.5",
                          ""),
       [](const SurfaceMaterial3d& m) {
         // The limits match the preview surface: 0.01 rises to 0.04 and 2 falls to 1. Opacity is
         // 0.5 times the display opacity 0.8, which the loop adds for this row.
         EXPECT_EQ(m.roughness, 0.04f);
         EXPECT_EQ(m.metallic, 1.0f);
         EXPECT_EQ(m.opacity, 0.4f);
       }},
      {"standard_surface_left_alone",
       materialx_material("  float inputs:metallic = 1", "", "ND_standard_surface_surfaceshader"),
       [](const SurfaceMaterial3d& m) {
         // The material counts as bound, but its inputs are not read for this surface type, so the
         // authored metallic of 1 has no effect.
         EXPECT_FALSE(m.is_default);
         EXPECT_EQ(m.metallic, 0.0f);
       }},
  };
  for (const Case& c : cases) {
    // The row is found by its name, so renaming values_clamped without changing this line would
    // drop the display opacity and break its 0.4 check.
    const bool opacity_case = std::string(c.name) == "values_clamped";
    auto scene = import_text(
        bound_mesh(opacity_case ? " float[] primvars:displayOpacity = [0.8]" : "") + c.material);
    ASSERT_TRUE(scene.ok()) << c.name << ": " << scene.error();
    SCOPED_TRACE(c.name);
    c.check(scene->meshes.at(0).material);
  }
}

// The material offers both outputs with different metallic values, 0.25 and 1, so the result shows
// which surface was read.
TEST(UsdMaterial, preview_surface_wins_over_materialx) {
  const std::string material =
      "def Material \"Mat\" {\n token outputs:surface.connect = </Mat/PS.outputs:surface>\n"
      " token outputs:mtlx:surface.connect = </Mat/S.outputs:surface>\n"
      " def Shader \"PS\" {\n  uniform token info:id = \"UsdPreviewSurface\"\n  float "
      "inputs:metallic = 0.25\n"
      "  token outputs:surface\n }\n"
      " def Shader \"S\" {\n  uniform token info:id = \"ND_UsdPreviewSurface_surfaceshader\"\n  "
      "float inputs:metallic = 1\n"
      "  token outputs:surface\n }\n}\n";
  auto scene = import_text(bound_mesh() + material);
  ASSERT_TRUE(scene.ok()) << scene.error();
  EXPECT_EQ(scene->meshes.at(0).material.metallic, 0.25f);
}

// The match ignores letter case, accepts an underscore between the words and works with a folder
// in front of the file name.
TEST(UsdMaterial, base_color_names) {
  EXPECT_TRUE(looks_like_base_color_name("Body_BaseColor.png"));
  EXPECT_TRUE(looks_like_base_color_name("t/ALBEDO.jpg"));
  EXPECT_TRUE(looks_like_base_color_name("base_color.png"));
  EXPECT_FALSE(looks_like_base_color_name("lamp_glow.png"));
}

}  // namespace
}  // namespace korvaine::document

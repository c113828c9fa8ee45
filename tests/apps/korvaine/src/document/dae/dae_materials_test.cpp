// COLLADA materials: material lookup, profile_COMMON shading, texture resolution and the notes
// of what cannot be shown.
#include <cmath>
#include <functional>

#include "formats/images/image_codecs.h"
#include "tests/apps/korvaine/src/document/dae/dae_test_support.h"

namespace korvaine::document {
namespace {

using test_support::DaeWriter;
using test_support::TempFolder;

// A texture element names a sampler, the sampler names a surface and the surface names an image
// id, so "d-sampler" reaches "d-image" in three steps. Here "tint" and "shine" are plain values
// that a param element refers to. The same block goes into every effect import_case builds, so a
// shading string may use any of these names without declaring it.
const std::string texture_params =
    "<newparam sid=\"d-surface\"><surface type=\"2D\"><init_from>d-image</init_from></surface></newparam>"
    "<newparam sid=\"d-sampler\"><sampler2D><source>d-surface</source></sampler2D></newparam>"
    "<newparam sid=\"s-surface\"><surface type=\"2D\"><init_from>s-image</init_from></surface></newparam>"
    "<newparam sid=\"s-sampler\"><sampler2D><source>s-surface</source></sampler2D></newparam>"
    "<newparam sid=\"tint\"><float4>0.2 0.4 0.6 1</float4></newparam>"
    "<newparam sid=\"shine\"><float>2</float></newparam>";

// One effect and what the import must make of it. The default member values let a case stop after
// its shading, as the two-primitive test does; its check is then an empty function and must not be
// called.
struct Case {
  const char* name;
  std::string shading;
  std::string bindings = "";  // inside the instance_material
  std::string images = "";  // empty: d-image is d.png and s-image is s.png
  std::string primitive_material = "m";
  std::function<void(const Scene3d&)> check;
};

// Imports one triangle whose TEXCOORD input shares offset 0 with the positions, so the three
// indices "0 1 2" serve both. Raising primitives repeats the same triangles element, and each copy
// comes back as a mesh of its own: 2 gives two meshes over one geometry.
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
  // The binding is for symbol "m" whatever the case says, so a primitive_material other than "m"
  // leaves the primitive without a material.
  writer.nodes.push_back("<node id=\"n\">" +
                         test_support::instance_geometry("g", test_support::instance_material("m", "fx-material", c.bindings)) +
                         "</node>");
  return test_support::import_dae(folder, writer);
}

// Follows the authored pointer without a test. The case loop asserts that the pointer is set
// before it calls a check, and a new caller has to do the same.
const Material3d& authored(const Scene3d& scene) { return *scene.meshes.at(0).material.authored; }
const SurfaceMaterial3d& surface(const Scene3d& scene) { return scene.meshes.at(0).material; }

// Joins the notes one per line for a failure message, so a note that differs in one word can be
// compared by eye.
std::string note_text(const std::vector<std::string>& notes) {
  std::string out;
  for (const std::string& n : notes) out += n + "\n";
  return out;
}

// Compares whole notes, not parts of them, and lets other notes stand beside the one looked for.
// Checks that must rule out extra notes compare the full list instead.
bool has_note(const Scene3d& scene, const std::string& note) {
  const auto& notes = authored(scene).unsupported_properties;
  return std::find(notes.begin(), notes.end(), note) != notes.end();
}

// Runs each shading string through a full import and checks both views of the result: the surface
// material with its 8-bit colours, and the authored material with its float values and notes.
TEST(DaeMaterials, common_profile_cases) {
  // The three shininess cases fit roughness = sqrt(2 / (shininess + 2)). Shininess 0 gives
  // sqrt(2/2) = 1, shininess 2 gives sqrt(2/4) = 0.7071, and 10000 would give about 0.014, which
  // is raised to the floor of 0.04.
  const Case cases[] = {
      {"phong diffuse colour", "<phong><diffuse><color>0.5 0.25 1.2 0.5</color></diffuse></phong>", "", "", "m",
       [](const Scene3d& s) {
         // Channels are clamped and rounded to bytes: 0.5 * 255 = 127.5 becomes 128, 0.25 * 255 =
         // 63.75 becomes 64, and 1.2 stops at 255. The diffuse alpha of 0.5 goes into opacity, so
         // the alpha byte stays 255.
         EXPECT_EQ(surface(s).base_color, (Rgba8{128, 64, 255, 255}));
         EXPECT_FLOAT_EQ(surface(s).opacity, 0.5f);
         EXPECT_FALSE(surface(s).is_default);
         // The authored colour keeps what the file says, with 1.2 above the displayable range and
         // the alpha still in place.
         EXPECT_EQ(authored(s).base.color, (std::array<float, 4>{0.5f, 0.25f, 1.2f, 0.5f}));
         EXPECT_EQ(authored(s).sides, MaterialSides3d::Both);
         EXPECT_TRUE(authored(s).unsupported_properties.empty());
       }},
      {"transparency and transparent", "<phong><diffuse><color>0.5 0.25 1.2 0.5</color></diffuse>"
       "<transparent><color>1 1 1 1</color></transparent><transparency><float>0.5</float></transparency></phong>",
       "", "", "m",
       [](const Scene3d& s) {
         // Three factors multiply: diffuse alpha 0.5, transparent alpha 1 and transparency 0.5
         // give 0.25.
         EXPECT_FLOAT_EQ(surface(s).opacity, 0.25f);
         // Comparing the whole list shows that this is the one note. The case before it has no
         // transparent element and gets none.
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
         // The tint parameter in bytes: 0.2 * 255 = 51, 0.4 * 255 = 102 and 0.6 * 255 = 153.
         EXPECT_EQ(surface(s).base_color, (Rgba8{51, 102, 153, 255}));
         EXPECT_EQ(surface(s).specular_color, (Rgba8{255, 0, 0, 255}));
         EXPECT_EQ(authored(s).base.specular_color, (std::array<float, 3>{1.0f, 0.0f, 0.0f}));
       }},
      {"lambert texture without its sampler",
       "<lambert><diffuse><texture texture=\"nope\" texcoord=\"UV\"/></diffuse></lambert>", "", "", "m",
       [](const Scene3d& s) {
         // An unresolved sampler falls back to plain white and no texture, and the import itself
         // still succeeds.
         EXPECT_EQ(surface(s).base_color, (Rgba8{255, 255, 255, 255}));
         EXPECT_FALSE(surface(s).diffuse_texture.has_value());
         EXPECT_TRUE(has_note(s, "COLLADA diffuse texture sampler nope (texcoord UV) is not loaded: sampler nope was not found"))
             << note_text(authored(s).unsupported_properties);
       }},
      {"specular on set 1 of a primitive with set 0 only",
       "<phong><diffuse><texture texture=\"d-sampler\" texcoord=\"UV0\"/></diffuse>"
       "<specular><texture texture=\"s-sampler\" texcoord=\"UV1\"/></specular></phong>",
       "<bind_vertex_input semantic=\"UV0\" input_semantic=\"TEXCOORD\" input_set=\"0\"/>"
       "<bind_vertex_input semantic=\"UV1\" input_semantic=\"TEXCOORD\" input_set=\"1\"/>",
       "", "m",
       [](const Scene3d& s) {
         // No d.png exists in the folder, yet the diffuse name stays on the surface material. The
         // specular texture is dropped for another reason: its coordinates are not in the
         // primitive.
         EXPECT_EQ(surface(s).diffuse_texture, "d.png");
         EXPECT_FALSE(surface(s).specular_texture.has_value());
         // The dark grey is the specular colour left when a specular texture is dropped. The
         // missing-image test in the scene tests expects the same 10, 10, 10.
         EXPECT_EQ(surface(s).specular_color, (Rgba8{10, 10, 10, 255}));
         EXPECT_EQ(surface(s).texture_mode, TextureMode3d::Modulate);
         // Set 0 is kept for the diffuse texture, and the second array stays empty because the
         // texture that asked for set 1 is gone.
         EXPECT_FALSE(s.meshes[0].texcoords.empty());
         EXPECT_TRUE(s.meshes[0].texcoords_1.empty());
         EXPECT_TRUE(has_note(s, "COLLADA specular texture was skipped: primitive has no complete TEXCOORD set 1"))
             << note_text(authored(s).unsupported_properties);
       }},
      {"set 1 requested, only set 0 present",
       "<phong><diffuse><texture texture=\"d-sampler\" texcoord=\"UV1\"/></diffuse></phong>",
       "<bind_vertex_input semantic=\"UV1\" input_semantic=\"TEXCOORD\" input_set=\"1\"/>", "", "m",
       [](const Scene3d& s) {
         // Set 0 does not stand in for the missing set 1; the texture is dropped instead.
         EXPECT_FALSE(surface(s).diffuse_texture.has_value());
         EXPECT_EQ(surface(s).texture_mode, TextureMode3d::Replace);
         EXPECT_EQ(surface(s).texture_blend, 0.0f);
         // The file does carry set 0, but with no texture left to use it the mesh stores no
         // coordinates at all.
         EXPECT_TRUE(s.meshes[0].texcoords.empty());
         EXPECT_TRUE(has_note(s, "COLLADA diffuse texture was skipped: primitive has no complete TEXCOORD set 1"))
             << note_text(authored(s).unsupported_properties);
       }},
      {"texcoord bound to a non-TEXCOORD input",
       "<phong><diffuse><texture texture=\"d-sampler\" texcoord=\"UV\"/></diffuse></phong>",
       "<bind_vertex_input semantic=\"UV\" input_semantic=\"NORMAL\"/>", "", "m",
       [](const Scene3d& s) {
         // A binding resolves the texcoord symbol to an input semantic, and one other than
         // TEXCOORD cannot supply texture coordinates. The note names the symbol and the input it
         // was bound to.
         EXPECT_TRUE(has_note(s, "COLLADA diffuse texture sampler d-sampler (texcoord UV) is not loaded: texcoord UV "
                                 "binds unsupported NORMAL input"))
             << note_text(authored(s).unsupported_properties);
       }},
      {"constant with emission colour", "<constant><emission><color>0 1 0 1</color></emission></constant>", "", "", "m",
       [](const Scene3d& s) {
         // Under constant shading the emission colour doubles as the base colour, so the same
         // green is expected in the surface colour and in the authored emission.
         EXPECT_EQ(authored(s).workflow, MaterialWorkflow3d::Unlit);
         EXPECT_EQ(surface(s).base_color, (Rgba8{0, 255, 0, 255}));
         EXPECT_EQ(authored(s).emission.color, (std::array<float, 3>{0.0f, 1.0f, 0.0f}));
         EXPECT_EQ(authored(s).emission.strength, 1.0f);
       }},
      {"transparent texture is noted, an emission image that is missing too",
       "<phong><emission><texture texture=\"d-sampler\" texcoord=\"UV\"/></emission>"
       "<transparent><texture texture=\"d-sampler\" texcoord=\"UV\"/></transparent></phong>",
       "", "", "m",
       [](const Scene3d& s) {
         // The symbol UV has no binding here, and still the emission texture gets as far as its
         // image: the note is about the file d.png, not about coordinates.
         EXPECT_FALSE(authored(s).emission.texture.has_value());
         const auto& notes = authored(s).unsupported_properties;
         // Stops this check before notes[2] is read from a shorter list. An ASSERT inside a lambda
         // leaves only that lambda, so the loop goes on to the next case.
         ASSERT_EQ(notes.size(), 3u);
         EXPECT_EQ(notes[0], "COLLADA transparent texture sampler d-sampler (texcoord UV) is not loaded");
         EXPECT_EQ(notes[1], "COLLADA transparent opaque mode is not retained by the parser; default A_ONE interpretation used");
         // Only the beginning is compared because the text goes on with the location of the
         // temporary folder, which differs between runs.
         EXPECT_TRUE(notes[2].starts_with("COLLADA emission image d.png could not be loaded relative to ")) << notes[2];
       }},
      {"web address image", "<phong><diffuse><texture texture=\"d-sampler\" texcoord=\"UV\"/></diffuse></phong>", "",
       "<image id=\"d-image\"><init_from>http://example.com/d.png</init_from></image>", "m",
       [](const Scene3d& s) {
         // A web address is turned down as a URI, with a note that names both the image id and the
         // address, so it never counts as a missing local file.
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
         // The primitive asks for "other" while the node binds "m", so the red effect is not used
         // and the default grey 190 appears. The authored material must exist even here, since the
         // loop asserts it before the check.
         EXPECT_TRUE(surface(s).is_default);
         EXPECT_EQ(surface(s).base_color, (Rgba8{190, 190, 190, 255}));
       }},
  };
  // No image files are written to this folder, so texture names can be checked here but loaded
  // textures cannot. Cases that reach an image may carry a note about the missing file, which is
  // why several use has_note.
  TempFolder folder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ImportedContent content = import_case(folder, c);
    // An ASSERT in the loop ends the whole test, so a failed import hides the cases after it. The
    // two asserts that follow protect the accessors, which read mesh 0 and its authored pointer.
    ASSERT_FALSE(content.failed()) << content.error;
    ASSERT_EQ(content.scene->meshes.size(), 1u);
    ASSERT_TRUE(content.scene->meshes[0].material.authored);
    c.check(*content.scene);
  }
}

// Textures of a file in "scene/" next to "maps/": diffuse through an escaped "../" path on set
// 0, specular and emission on sets the bindings choose, the primitive carrying sets 0, 1 and 2.
TEST(DaeMaterials, textures_on_second_sets_emission_and_escaped_paths_are_applied) {
  // Hides the Case of the enclosing namespace inside this test. Its check also receives the mesh,
  // since most expectations here are about texture coordinate arrays.
  struct Case {
    const char* name;
    std::string shading;
    std::string bindings;
    std::function<void(const Mesh3d&, const Scene3d&)> check;
  };
  // Turns a slot into the name of its texture. An empty slot or an index past the texture list
  // gives "none", so a wrong slot shows up as a readable mismatch and not as a read outside the
  // list.
  auto slot_name = [](const Scene3d& s, const OptionalSlot& slot) {
    return slot && slot->image < s.textures.size() ? s.textures[slot->image].name : std::string("none");
  };
  const std::string diffuse = "<diffuse><texture texture=\"d-sampler\" texcoord=\"UV0\"/></diffuse>";
  // All three symbols are bound in every case. Which sets a mesh stores therefore depends on the
  // textures that use them, not on the bindings.
  const std::string uv_sets = "<bind_vertex_input semantic=\"UV0\" input_semantic=\"TEXCOORD\" input_set=\"0\"/>"
                              "<bind_vertex_input semantic=\"UV1\" input_semantic=\"TEXCOORD\" input_set=\"1\"/>"
                              "<bind_vertex_input semantic=\"UV2\" input_semantic=\"TEXCOORD\" input_set=\"2\"/>";
  const Case cases[] = {
      {"specular and emission on set 1",
       "<phong><emission><texture texture=\"e-sampler\" texcoord=\"UV1\"/></emission>" + diffuse +
           "<specular><texture texture=\"s-sampler\" texcoord=\"UV1\"/></specular></phong>",
       uv_sets,
       [&](const Mesh3d& mesh, const Scene3d& s) {
         // The %20 of the URI is decoded to a space, while the leading "../" stays as the file
         // wrote it.
         EXPECT_EQ(mesh.material.diffuse_texture, "../maps/a b.png");
         EXPECT_EQ(mesh.material.specular_texture, "../maps/s.png");
         // Corner 0 has (0, 0) in set 0 and (0.25, 0.25) in set 1, stored with t flipped.
         EXPECT_EQ(std::vector<double>(mesh.texcoords.begin(), mesh.texcoords.begin() + 2), (std::vector<double>{0, 1}));
         // Three corners with two values each. The second array is as long as the first because
         // both are stored per vertex.
         ASSERT_EQ(mesh.texcoords_1.size(), 6u);
         EXPECT_EQ(mesh.texcoords_1[0], 0.25f);
         EXPECT_EQ(mesh.texcoords_1[1], 0.75f);
         const Material3d& m = *mesh.material.authored;
         EXPECT_EQ(slot_name(s, m.base.color_map), "../maps/a b.png");
         EXPECT_EQ(m.base.color_map->uv_set, 0u);
         EXPECT_EQ(slot_name(s, m.base.specular_color_map), "../maps/s.png");
         // The slot records which of the mesh's coordinate arrays to read: 0 for the diffuse map
         // above, 1 for this one.
         EXPECT_EQ(m.base.specular_color_map->uv_set, 1u);
         EXPECT_EQ(slot_name(s, m.emission.texture), "e.png");
         EXPECT_EQ(m.emission.texture->uv_set, 1u);
         EXPECT_EQ(m.emission.texture->color_space, TextureColorSpace3d::Srgb);
         // The file gives a texture and no emission colour, so colour and strength are expected at
         // 1, which leaves the texture's values unscaled.
         EXPECT_EQ(m.emission.color, (std::array<float, 3>{1, 1, 1}));
         EXPECT_EQ(m.emission.strength, 1.0f);
         // An empty list is possible because all three images exist on disk, unlike in the table
         // test above.
         EXPECT_TRUE(m.unsupported_properties.empty()) << note_text(m.unsupported_properties);
       }},
      {"emission on the diffuse set reads the first set",
       "<lambert><emission><texture texture=\"e-sampler\" texcoord=\"UV0\"/></emission>" + diffuse + "</lambert>",
       uv_sets,
       [&](const Mesh3d& mesh, const Scene3d& s) {
         // Emission and diffuse both use set 0, so one array serves both and no second one is
         // stored.
         EXPECT_TRUE(mesh.texcoords_1.empty());
         EXPECT_EQ(slot_name(s, mesh.material.authored->emission.texture), "e.png");
         EXPECT_EQ(mesh.material.authored->emission.texture->uv_set, 0u);
       }},
      {"a third set is noted and not read",
       "<phong><emission><texture texture=\"e-sampler\" texcoord=\"UV2\"/></emission>" + diffuse +
           "<specular><texture texture=\"s-sampler\" texcoord=\"UV1\"/></specular></phong>",
       uv_sets,
       [&](const Mesh3d& mesh, const Scene3d&) {
         // Diffuse takes set 0 and specular takes set 1, which leaves no room for set 2. Emission
         // loses although it stands first in the effect, so places are not given out in document
         // order.
         EXPECT_FALSE(mesh.material.authored->emission.texture.has_value());
         EXPECT_EQ(mesh.material.authored->unsupported_properties,
                   (std::vector<std::string>{"COLLADA emission texture uses TEXCOORD set 2, but the mesh already reads "
                                             "sets 0 and 1; a third UV set is not supported"}));
       }},
      {"constant emission texture is the unlit colour",
       "<constant><emission><texture texture=\"e-sampler\" texcoord=\"UV1\"/></emission></constant>", uv_sets,
       [&](const Mesh3d& mesh, const Scene3d& s) {
         EXPECT_EQ(mesh.material.texture_mode, TextureMode3d::Unlit);
         // The emission image appears twice: here as the surface's diffuse texture, which the
         // unlit mode shows, and below as the authored emission texture.
         EXPECT_EQ(mesh.material.diffuse_texture, "e.png");
         // Its set is the mesh's first set.
         EXPECT_EQ(mesh.texcoords[0], 0.25);
         const Material3d& m = *mesh.material.authored;
         EXPECT_EQ(m.workflow, MaterialWorkflow3d::Unlit);
         EXPECT_EQ(slot_name(s, m.emission.texture), "e.png");
         EXPECT_TRUE(m.unsupported_properties.empty()) << note_text(m.unsupported_properties);
       }},
  };
  TempFolder folder;
  // The document goes into "scene" and two of the images into its sibling "maps", so "../maps/"
  // resolves only if paths start from the document's own folder.
  std::filesystem::create_directories(folder.path() / "scene");
  std::filesystem::create_directories(folder.path() / "maps");
  const std::vector<std::uint8_t> pixels(2 * 2 * 4, 200);
  // The images must be real files, or the slots would stay empty and the notes would report
  // missing images. The name on disk has the plain space that the URI writes as %20.
  for (const auto& image : {folder.path() / "maps" / "a b.png", folder.path() / "maps" / "s.png",
                            folder.path() / "scene" / "e.png"}) {
    ASSERT_TRUE(images::write_png_rgba8(pixels, 2, 2, image).ok());
  }
  // Builds the same sampler, surface and image chain as texture_params, with a third one for "e".
  std::string params;
  for (const char* slot : {"d", "s", "e"}) {
    const std::string k(slot);
    params += "<newparam sid=\"" + k + "-surface\"><surface type=\"2D\"><init_from>" + k +
              "-image</init_from></surface></newparam><newparam sid=\"" + k + "-sampler\"><sampler2D><source>" + k +
              "-surface</source></sampler2D></newparam>";
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DaeWriter writer;
    writer.images.push_back("<image id=\"d-image\"><init_from>../maps/a%20b.png</init_from></image>"
                            "<image id=\"s-image\"><init_from>../maps/s.png</init_from></image>"
                            "<image id=\"e-image\"><init_from>e.png</init_from></image>");
    writer.add_effect("fx", c.shading, params);
    std::string body;
    // Shifts the coordinates by 0.25 per set so that a value tells which set it came from: the
    // first pair is (0, 0) in set 0, (0.25, 0.25) in set 1 and (0.5, 0.5) in set 2.
    for (int set = 0; set < 3; ++set) {
      const double d = 0.25 * set;
      body += test_support::float_source("uv" + std::to_string(set), {d, d, 1, d, d, 1}, 2, {"S", "T"});
    }
    body += "<triangles count=\"1\" material=\"m\">" + test_support::vertex_input("g");
    // Each set has its own offset, so a corner takes three indices. Positions share offset 0 with
    // set 0.
    for (int set = 0; set < 3; ++set) {
      const std::string n = std::to_string(set);
      body += "<input semantic=\"TEXCOORD\" source=\"#uv" + n + "\" offset=\"" + n + "\" set=\"" + n + "\"/>";
    }
    // Nine indices in groups of three: corner 0 reads entry 0 of every input, corner 1 entry 1 and
    // corner 2 entry 2.
    body += "<p>0 0 0 1 1 1 2 2 2</p></triangles>";
    writer.geometries.push_back(test_support::mesh_geometry("g", {0, 0, 0, 1, 0, 0, 0, 1, 0}, body));
    writer.nodes.push_back("<node id=\"n\">" +
                           test_support::instance_geometry("g", test_support::instance_material("m", "fx-material", c.bindings)) +
                           "</node>");
    // The file is written by hand and not through import_case because it has to lie in the
    // subfolder for the relative image paths to work.
    const auto path = folder.text_file("scene/model.dae", writer.text());
    const ImportedContent content = load_dae_file(path);
    ASSERT_FALSE(content.failed()) << content.error;
    test_support::expect_valid_scene(*content.scene);
    ASSERT_EQ(content.scene->meshes.size(), 1u);
    ASSERT_TRUE(content.scene->meshes[0].material.authored);
    c.check(content.scene->meshes[0], *content.scene);
  }
}

// Each mesh owns its authored material, so a change made through one mesh cannot reach the other,
// even when both come from the same effect.
TEST(DaeMaterials, two_primitives_of_one_material_get_equal_but_distinct_authored_materials) {
  TempFolder folder;
  const Case c{"two", "<phong><diffuse><color>1 0 0 1</color></diffuse></phong>"};
  const ImportedContent content = import_case(folder, c, 2);
  ASSERT_FALSE(content.failed()) << content.error;
  ASSERT_EQ(content.scene->meshes.size(), 2u);
  const auto& a = content.scene->meshes[0].material.authored;
  const auto& b = content.scene->meshes[1].material.authored;
  // The first comparison is of addresses, the second of contents.
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(*a, *b);
}

}  // namespace
}  // namespace korvaine::document

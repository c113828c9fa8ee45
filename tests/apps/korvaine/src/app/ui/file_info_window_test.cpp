// The File Information window's formatters as tables, the inspector's authored lines and
// mapped rows, and the texture source probes in a temporary folder.
#include "apps/korvaine/src/app/ui/file_info_window.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/temp_folder.h"

namespace korvaine::app::ui {
namespace {

namespace fs = std::filesystem;

// Floats print with the fewest digits that read back to the same value, and whole numbers keep one
// decimal: 1.0f / 3.0f gives 0.33333334, while -2.0f gives -2.0.
TEST(FileInfoFormatters, lists_colours_decimals_ranges_and_titles) {
  const std::array<float, 2> pair{1.0f, 0.5f};
  EXPECT_EQ(float_list_text(pair), "[1.0, 0.5]");
  const std::array<float, 3> thirds{0.1f, 1.0f / 3.0f, -2.0f};
  EXPECT_EQ(float_list_text(thirds), "[0.1, 0.33333334, -2.0]");
  EXPECT_EQ(float_list_text(std::span<const float>{}), "[]");
  EXPECT_EQ(hex_color_text({190, 190, 190, 255}), "#BEBEBE");
  // Each channel takes two hex digits, so 15 becomes 0F, and the alpha of 0 leaves no trace in the
  // text.
  EXPECT_EQ(hex_color_text({0, 15, 255, 0}), "#000FFF");
  EXPECT_EQ(fixed_text(1.23456, 3), "1.235");
  EXPECT_EQ(fixed_text(2, 2), "2.00");
  document::SceneLight light;
  // has_range decides the text, not range itself: a default light reads None, and the value shows
  // only once the flag is set.
  EXPECT_EQ(optional_range_text(light), "None");
  light.has_range = 1;
  light.range = 5.0f;
  EXPECT_EQ(optional_range_text(light), "Some(5.0)");
  EXPECT_EQ(material_section_title(2, 3, 12), "Material 2 \xC2\xB7 3 mesh(es), 12 triangle(s)");
}

// The index is printed as passed, without adding one. Intensity has three fixed decimals, whereas
// the angles and vectors use the shortest float form; has_range stays unset, hence "range None".
TEST(FileInfoFormatters, a_light_in_the_document_models_notation) {
  document::SceneLight light;
  light.kind = {.type = document::LightType3d::Spot, .inner_cone_angle = 0.25f, .outer_cone_angle = 0.5f};
  light.color = {1.0f, 0.5f, 0.25f};
  light.intensity = 2.5f;
  light.position = {0.0f, 1.0f, 2.0f};
  light.direction = {0.0f, 0.0f, -1.0f};
  EXPECT_EQ(light_text(1, light),
            "1: Spot { inner_cone_angle: 0.25, outer_cone_angle: 0.5 } \xC2\xB7 color [1.0, 0.5, 0.25] \xC2\xB7 "
            "intensity 2.500 \xC2\xB7 range None \xC2\xB7 position [0.0, 1.0, 2.0] \xC2\xB7 direction [0.0, 0.0, -1.0]");
}

// Each extent is max minus min, rounded to three decimals: 1 - (-1) gives 2.000, and 2.0004 - 2
// gives 0.000 rather than a tiny remainder. The planar overload gives two extents, 110 - 10 and 55
// - (-5).
TEST(FileInfoFormatters, bounds_give_three_or_two_extents) {
  document::Bounds3d b;
  b.min = {-1, 0, 2};
  b.max = {1, 0.5, 2.0004};
  EXPECT_EQ(bounds_text(b), "2.000 \xC3\x97 0.500 \xC3\x97 0.000");
  const document::Extents2d e{.min_x = 10, .min_y = -5, .max_x = 110, .max_y = 55};
  EXPECT_EQ(bounds_text(e), "100.000 \xC3\x97 60.000");
}

struct AlphaCase {
  // Becomes the suffix of the generated test's name, so it must be unique in the table and hold
  // only letters, digits and underscores.
  std::string name;
  bool texture_alpha, coverage, transmissive;
  float opacity;
  std::string text;
};

class AlphaHandling : public ::testing::TestWithParam<AlphaCase> {};

TEST_P(AlphaHandling, follows_the_rule) {
  const AlphaCase& c = GetParam();
  document::SurfaceMaterial3d m;
  m.uses_texture_alpha = c.texture_alpha;
  m.alpha_coverage = c.coverage;
  m.transmissive = c.transmissive;
  m.opacity = c.opacity;
  EXPECT_EQ(alpha_handling_text(m), c.text);
}

// Transmission or an opacity below 1 gives Blend, and transmission wins even when coverage is set.
// Otherwise texture alpha decides: with coverage it gives Coverage, without it Blend. Coverage
// without texture alpha has nothing to act on and stays Opaque.
INSTANTIATE_TEST_SUITE_P(Table, AlphaHandling,
                         ::testing::Values(AlphaCase{"opaque", false, false, false, 1.0f, "Opaque"},
                                           AlphaCase{"coverage", true, true, false, 1.0f, "Coverage"},
                                           AlphaCase{"transmissive_with_coverage", true, true, true, 1.0f, "Blend"},
                                           AlphaCase{"texture_alpha", true, false, false, 1.0f, "Blend"},
                                           AlphaCase{"coverage_without_texture_alpha", false, true, false, 1.0f,
                                                     "Opaque"},
                                           AlphaCase{"translucent", false, false, false, 0.5f, "Blend"}),
                         [](const auto& info) { return info.param.name; });

TEST(MaterialInspector, authored_lines_name_slots_and_unresolved_images) {
  document::Material3d m;
  m.name = "Brass";
  m.workflow = document::MaterialWorkflow3d::SpecularGlossiness;
  m.alpha = document::AlphaMode3d::Mask;
  document::TextureSlot3d slot;
  slot.image = 0;
  slot.channels = {0, 1, 2};
  slot.color_space = document::TextureColorSpace3d::Srgb;
  m.base.color_map = slot;
  // The base colour slot already holds its own copy with image 0, so this changes only the normal
  // slot. Index 7 lies past the single entry in images, which produces the unresolved text.
  slot.image = 7;
  m.surface.normal = slot;
  m.unsupported_properties = {"KHR_materials_volume_scatter"};
  std::vector<document::SceneTexture> images(1);
  images[0].name = "brass.png";
  const std::vector<std::string> lines = authored_material_lines(m, images);
  // Six general lines, two for each of the two filled slots, and one for the unsupported property.
  // The assertion stops the test here on a mismatch, because the checks below index up to
  // lines[10].
  ASSERT_EQ(lines.size(), 6u + 4u + 1u);
  EXPECT_EQ(lines[0], "Brass");
  EXPECT_EQ(lines[1], "Workflow: SpecularGlossiness \xC2\xB7 alpha: Mask (cutoff 0.500) \xC2\xB7 sides: Front");
  EXPECT_EQ(lines[6],
            "Base color: brass.png \xC2\xB7 UV 0 \xC2\xB7 [0, 1, 2] Srgb \xC2\xB7 " +
                document::diagnostic_text(slot.sampler) + " \xC2\xB7 invert false");
  EXPECT_EQ(lines[7], "  offset [0.0, 0.0] \xC2\xB7 rotation 0.000 rad \xC2\xB7 scale [1.0, 1.0]");
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
  // rest of the line open.
  EXPECT_EQ(lines[8].rfind("Normal: [unresolved image]", 0), 0u) << lines[8];
  EXPECT_EQ(lines[10], "Unsupported: KHR_materials_volume_scatter");
  // An unnamed material gets a fallback heading instead of an empty first line.
  EXPECT_EQ(authored_material_lines(document::Material3d{}, {})[0], "Authored material");
}

TEST(MaterialInspector, mapped_rows_list_present_maps_with_their_space) {
  document::SurfaceMaterial3d m = document::default_surface_material();
  m.diffuse_texture = "wood.png";
  m.roughness_texture = "rough.png";
  const auto rows = mapped_value_rows(m);
  // Sixteen rows are there whatever maps exist; each map present adds one after them, so the two
  // set here land at 16 and 17. Base colour is labelled sRGB and roughness linear.
  ASSERT_EQ(rows.size(), 16u + 2u);
  EXPECT_EQ(rows[0], (std::pair<std::string, std::string>{"Workflow", "Replace"}));
  EXPECT_EQ(rows[1], (std::pair<std::string, std::string>{"Base color", "#BEBEBE"}));
  EXPECT_EQ(rows[15].second, "offset [0.000, 0.000], rotation 0.000 rad, scale [1.000, 1.000]");
  EXPECT_EQ(rows[16], (std::pair<std::string, std::string>{"Base color map", "wood.png (sRGB)"}));
  EXPECT_EQ(rows[17], (std::pair<std::string, std::string>{"Roughness map", "rough.png (linear)"}));
}

struct SourceCase {
  std::string name;
  std::string reference;  // "$ABS/" is replaced by the folder
  // Matters only when no file is found: a bare missing name is then embedded if loaded, and none
  // if not.
  bool loaded;
  TextureSource::Kind kind;
  std::string text;       // "$DIR/" is replaced by the folder
};

class TextureSourceResolution : public ::testing::TestWithParam<SourceCase> {};

TEST_P(TextureSourceResolution, probes_beside_the_model) {
  const SourceCase& c = GetParam();
  test_support::TempFolder folder;
  // The content is not a valid PNG, yet the cases expect found: the probe depends on the file
  // being there, not on decoding it. model.gltf is never written either; its path only supplies
  // the folder.
  std::ofstream(folder.path() / "wood.png") << "png";
  fs::create_directories(folder.path() / "maps");
  std::ofstream(folder.path() / "maps" / "stone.png") << "png";
  const auto expand = [&](std::string s) {
    for (const char* token : {"$ABS/", "$DIR/"}) {
      // The length 5 fits both tokens, so a new token of another length would need its own count.
      // Only the first occurrence of each is replaced.
      if (const auto at = s.find(token); at != std::string::npos) s.replace(at, 5, folder.path().string() + "/");
    }
    return s;
  };
  const TextureSource source = resolve_texture_source(folder.path() / "model.gltf", expand(c.reference), c.loaded);
  EXPECT_EQ(source.kind, c.kind);
  EXPECT_EQ(source.text, expand(c.text));
}

using K = TextureSource::Kind;
// A reference whose folder part is missing falls back to its file name beside the model, so
// textures/wood.png finds wood.png. When that fails too, a reference with a folder part is
// reported as written.
INSTANTIATE_TEST_SUITE_P(
    Table, TextureSourceResolution,
    ::testing::Values(SourceCase{"beside_the_model", "wood.png", false, K::found, "$DIR/wood.png"},
                      SourceCase{"in_a_sub_folder", "maps/stone.png", true, K::found, "$DIR/maps/stone.png"},
                      SourceCase{"missing_folder_part_but_name_beside_the_model", "textures/wood.png", false,
                                 K::found, "$DIR/wood.png"},
                      SourceCase{"absolute", "$ABS/maps/stone.png", false, K::found, "$DIR/maps/stone.png"},
                      SourceCase{"bare_missing_name_not_loaded", "missing.png", false, K::none, ""},
                      SourceCase{"bare_missing_name_loaded", "missing.png", true, K::embedded,
                                 "Embedded or generated texture"},
                      SourceCase{"two_part_missing_reference", "textures/missing.png", true, K::reference,
                                 "Source: textures/missing.png"}),
    [](const auto& info) { return info.param.name; });

TEST(FileInfoTextures, references_in_scene_order_then_unmatched_material_names) {
  document::Scene3d scene;
  scene.textures.resize(3);
  scene.textures[0].name = "a.png";
  scene.textures[0].width = 4;
  scene.textures[0].height = 2;
  // 4 × 2 pixels at four bytes each make 32 bytes. The other two textures keep no pixels, which is
  // why loaded_textures returns just this one.
  scene.textures[0].pixels = std::make_shared<const std::vector<std::uint8_t>>(32, 0);
  scene.textures[1].name = "b.png";  // referenced but not decoded
  scene.textures[2].name = "a.png";
  loader::MaterialUsage usage;
  usage.material.normal_texture = "n.png";
  usage.material.diffuse_texture = "b.png";
  const std::vector<loader::MaterialUsage> usages{usage};
  // The second a.png is dropped as a duplicate, and the material's b.png adds nothing because the
  // scene already lists it. Only n.png is new, so it comes last.
  EXPECT_EQ(referenced_texture_names(scene, usages), (std::vector<std::string>{"a.png", "b.png", "n.png"}));
  const std::vector<LoadedTexture> loaded = loaded_textures(scene);
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].name, "a.png");
  EXPECT_EQ(loaded[0].width, 4u);
}

}  // namespace
}  // namespace korvaine::app::ui

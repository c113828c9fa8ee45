/*
 * Pins down how the preferences record travels between memory and JSON text, and how the helpers
 * around it treat out-of-range material values, enumeration names and per-model axes. Text enters
 * through parse_preferences and leaves through serialize_preferences; each gives either a value or
 * an error, and two small wrappers turn an error into a recorded test failure. Several tests feed
 * one direction into the other, so a new key, default or number format has to change in the
 * reader, the writer and fresh_text together. The tests share no mutable state and can run in any
 * order.
 */
#include "apps/korvaine/src/app/preferences/preferences.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "apps/korvaine/src/app/preferences/preferences_internal.h"

namespace korvaine::app {
namespace {
namespace fs = std::filesystem;

// The exact text of a fresh record: two-space indentation, one array element per line, no
// final line break.
constexpr std::string_view fresh_text = R"json({
  "scroll_wheel_action": "zoom",
  "default_material_3d": {
    "color": [
      190,
      190,
      190
    ],
    "roughness": 0.65,
    "metallic": 0.0,
    "specular": 1.0,
    "specular_color": [
      255,
      255,
      255
    ],
    "opacity": 1.0,
    "transmission": 0.0,
    "ior": 1.5,
    "diffuse_transmission": 0.0,
    "diffuse_transmission_color": [
      255,
      255,
      255
    ],
    "thickness": 0.0,
    "attenuation_color": [
      255,
      255,
      255
    ],
    "attenuation_distance": 0.0,
    "dispersion": 0.0,
    "subsurface_color": [
      0,
      0,
      0
    ],
    "subsurface_distance": 0.0,
    "clearcoat": 0.0,
    "clearcoat_roughness": 0.0,
    "sheen_color": [
      0,
      0,
      0
    ],
    "sheen_roughness": 0.0,
    "emission_color": [
      255,
      255,
      255
    ],
    "emission_strength": 0.0,
    "anisotropy": 0.0,
    "anisotropy_rotation": 0.0,
    "iridescence": 0.0,
    "iridescence_ior": 1.3,
    "iridescence_thickness": 400.0
  },
  "step_cache_limit_gib": 3,
  "recent_files": [],
  "check_for_updates": true,
  "model_up_axes": {},
  "open_files_fullscreen": true,
  "allow_multiple_instances": true,
  "last_export_format": "png",
  "default_drag_mode_3d": "orbit_view",
  "white_background_cad": null,
  "white_background_svg": null,
  "default_lighting_scene_3d": "studio_softbox",
  "key_light_intensity_3d": 1.0,
  "fill_light_intensity_3d": 1.0,
  "key_light_tint_3d": [
    255,
    255,
    255
  ],
  "fill_light_tint_3d": [
    255,
    255,
    255
  ],
  "exposure_ev_3d": 0.0,
  "environment_intensity_3d": 1.0,
  "environment_rotation_degrees_3d": 0.0,
  "custom_environment_path_3d": null,
  "show_environment_background_3d": false,
  "atmospheric_background_3d": false,
  "environment_background_blur_3d": 0.0,
  "ssao_depth_diagnostic_3d": false,
  "bloom_3d": false,
  "msaa_samples_3d": "x4",
  "shadow_quality_3d": "soft_high",
  "shading_mode_3d": "pbr",
  "still_view_aa_3d": true,
  "manual_quality_3d": false,
  "quality_profile_version": 1,
  "ground_height_3d": 0.0,
  "show_ground_3d": true,
  "ground_size_3d": 1.0,
  "ground_opacity_3d": 1.0,
  "ground_fade_3d": 0.68,
  "ground_shadow_softness_3d": 1.0,
  "ground_roughness_3d": 0.5
})json";

// A rejected text is recorded as a failure, not a stop, and the caller goes on with a default
// record.
Preferences parsed(std::string_view text) {
  auto result = parse_preferences(text);
  EXPECT_TRUE(result.ok()) << text << "\n" << (result.ok() ? "" : result.error());
  return result.ok() ? *result : Preferences{};
}

// On failure the caller gets an empty string, so later searches for expected text fail as well.
std::string serialized(const Preferences& preferences) {
  auto text = serialize_preferences(preferences);
  EXPECT_TRUE(text.ok()) << (text.ok() ? "" : text.error());
  return text.ok() ? *text : std::string();
}

// Comparing the full text fixes key order, indentation and number spelling at once. Reading it
// back must restore version 1, because the key is present in the text.
TEST(Preferences, a_fresh_record_is_written_exactly_and_reads_back_equal) {
  std::string text = serialized(Preferences{});
  EXPECT_EQ(text, fresh_text);
  EXPECT_EQ(parsed(text), Preferences{});
}

// A file without quality_profile_version reads as 0, although a new record holds 1. That
// difference tells a file that never stored the version from a fresh record, so the reader must
// not simply start from Preferences{}.
TEST(Preferences, missing_keys_take_the_absent_values) {
  Preferences expected;
  expected.quality_profile_version = 0;
  EXPECT_EQ(parsed("{}"), expected);
  EXPECT_EQ(parsed(" \n\t{ }\r\n "), expected);
  // An empty nested object counts as present but changes nothing: its members keep their defaults
  // one by one.
  EXPECT_EQ(parsed(R"({"default_material_3d": {}})"), expected);
}

TEST(Preferences, accepted_shapes_read_as_the_field_values) {
  struct Case {
    std::string_view text;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*expect)(const Preferences&);
  };
  // Covers null for an optional number, the largest 32-bit value, three older key names that fill
  // current fields, and unknown keys. The contents of an unknown key are skipped, so even a
  // duplicate key inside one does no harm.
  const Case cases[] = {
      {R"({"step_cache_limit_gib": null})",
       [](const Preferences& p) { EXPECT_FALSE(p.step_cache_limit_gib.has_value()); }},
      {R"({"step_cache_limit_gib": 4294967295})",
       [](const Preferences& p) { EXPECT_EQ(p.step_cache_limit_gib, 4294967295u); }},
      {R"({"white_background_2d": true})",
       [](const Preferences& p) { EXPECT_EQ(p.white_background_cad, true); }},
      {R"({"start_fullscreen": false})",
       [](const Preferences& p) { EXPECT_FALSE(p.open_files_fullscreen); }},
      {R"({"step_up_axes": {"/m/part.step": "negative_z"}})",
       [](const Preferences& p) {
         // The entry was given under the older key step_up_axes and is found through the normal
         // lookup.
         EXPECT_EQ(model_up_axis(p, "/m/part.step"), UpAxis::negative_z);
       }},
      {R"({"future": {"nested": [1, {"a": null}], "dup": 1, "dup": 2}, "later": [[]]})",
       [](const Preferences& p) { EXPECT_EQ(p.scroll_wheel_action, ScrollWheelAction::zoom); }},
      {R"({"exposure_ev_3d": 1, "ground_fade_3d": -2.5e-3})",
       [](const Preferences& p) {
         // A whole number is accepted where a float is stored, so 1 reads as 1.0f. The reverse
         // does not hold: 3.0 for a whole-number field is rejected in the next test.
         EXPECT_EQ(p.exposure_ev_3d, 1.0f);
         EXPECT_EQ(p.ground_fade_3d, -2.5e-3f);
       }},
      {R"({"default_material_3d": {"ior": 0.2, "unknown": {}, "color": [0, 128, 255]}})",
       [](const Preferences& p) {
         // The reader takes floats unchanged; clamping is the loader's.
         EXPECT_EQ(p.default_material_3d.ior, 0.2f);
         EXPECT_EQ(p.default_material_3d.color, (Rgb8{0, 128, 255}));
         // A material that names some of its members keeps the default for the others, here 0.65.
         EXPECT_EQ(p.default_material_3d.roughness, 0.65f);
       }},
      {R"({"quality_profile_version": 255, "msaa_samples_3d": "x8", "recent_files": ["/a", "b"]})",
       [](const Preferences& p) {
         // 255 is the highest version accepted; 256 is among the rejected texts below.
         EXPECT_EQ(p.quality_profile_version, 255);
         EXPECT_EQ(p.msaa_samples_3d, MsaaSamples3d::x8);
         // The relative path "b" stays as written and is not resolved against a folder.
         EXPECT_EQ(p.recent_files, (std::vector<fs::path>{"/a", "b"}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    c.expect(parsed(c.text));
  }
}

// One bad member rejects the entire text; the good members beside it are not salvaged.
TEST(Preferences, malformed_content_is_rejected_as_a_whole) {
  // An older key and its current name count as the same key, so giving both is a duplicate, even
  // when the values agree. Null is refused where the field is not optional, and colours need
  // exactly three whole numbers from 0 to 255. 1e39 lies beyond the largest float, about 3.4e38.
  // Comments, trailing commas, text after the object, a root that is not an object, and the byte
  // 0xff, which never occurs in UTF-8, are refused too.
  const std::string_view cases[] = {
      R"({"bloom_3d": true, "bloom_3d": false})",
      R"({"start_fullscreen": true, "open_files_fullscreen": true})",
      R"({"model_up_axes": {}, "step_up_axes": {}})",
      R"({"white_background_cad": null, "white_background_2d": true})",
      R"({"default_material_3d": {"ior": 1.2, "ior": 1.3}})",
      R"({"msaa_samples_3d": "X4"})",
      R"({"up": 1, "model_up_axes": {"/a.obj": "Y"}})",
      R"({"key_light_tint_3d": [255, 255, 256]})",
      R"({"key_light_tint_3d": [255, 255]})",
      R"({"key_light_tint_3d": [255, 255, 255, 255]})",
      R"({"key_light_tint_3d": [255, 255, 254.0]})",
      R"({"default_material_3d": {"sheen_color": [-1, 0, 0]}})",
      R"({"exposure_ev_3d": null})",
      R"({"exposure_ev_3d": "1.0"})",
      R"({"exposure_ev_3d": 1e39})",
      R"({"bloom_3d": 1})",
      R"({"custom_environment_path_3d": 7})",
      R"({"step_cache_limit_gib": 4294967296})",
      R"({"step_cache_limit_gib": -1})",
      R"({"step_cache_limit_gib": 3.0})",
      R"({"quality_profile_version": 256})",
      R"({"recent_files": ["/a", null]})",
      R"({"recent_files": "/a"})",
      R"({"default_material_3d": [0.5]})",
      R"({"bloom_3d": true} {})",
      R"({"bloom_3d": true},)",
      R"({"bloom_3d": true /* comment */})",
      R"({"bloom_3d": true,})",
      R"([true])",
      R"("zoom")",
      "",
      "{\"recent_files\": [\"\xff\"]}",
  };
  for (std::string_view text : cases) {
    // The loop goes on after a failure, so one run lists each text that was wrongly accepted.
    EXPECT_FALSE(parse_preferences(text).ok()) << text;
  }
}

// Moves many fields off their defaults and picks values that are hard to write: empty optionals,
// paths that need escapes, and floats at the edges of the range.
Preferences unusual_record() {
  Preferences p;
  p.scroll_wheel_action = ScrollWheelAction::switch_files;
  p.default_material_3d.color = {1, 2, 3};
  p.default_material_3d.iridescence_thickness = 1199.5f;
  // Very small and very large floats force the exponent form, which must still be a valid JSON
  // number.
  p.default_material_3d.anisotropy_rotation = 1e-7f;
  p.step_cache_limit_gib = std::nullopt;
  // The second path holds real backslashes and one real tab before "here"; the third holds a line
  // break and the control character 1.
  p.recent_files = {"/home/ana/Zeichnungen/Grundriß \"alt\".dxf", "C:\\old\\tab\there.stl",
                    "line\nbreak\x01.obj"};
  p.check_for_updates = false;
  p.model_up_axes = {{"/m/a.step", UpAxis::z}, {"/m/b.obj", UpAxis::negative_x}};
  p.open_files_fullscreen = false;
  p.allow_multiple_instances = false;
  p.last_export_format = ExportFormat::ultra_hdr_jpeg;
  p.default_drag_mode_3d = DragMode3d::rotate_model;
  p.white_background_cad = false;
  p.white_background_svg = true;
  p.default_lighting_scene_3d = LightingScene3d::authored_lights;
  p.key_light_intensity_3d = 3.0e20f;
  p.fill_light_tint_3d = {0, 255, 7};
  // Negative zero compares equal to zero, so the record comparison alone would not notice a lost
  // sign; the round-trip test checks the sign bit separately.
  p.exposure_ev_3d = -0.0f;
  p.environment_rotation_degrees_3d = 359.99f;
  p.custom_environment_path_3d = "/hdr/studio é.exr";
  p.bloom_3d = true;
  p.msaa_samples_3d = MsaaSamples3d::off;
  p.shadow_quality_3d = ShadowQuality3d::soft_ultra;
  p.shading_mode_3d = ShadingMode3d::simple;
  p.manual_quality_3d = true;
  p.quality_profile_version = 0;
  // The smallest positive float, far below the normal range, must not be flushed to zero.
  p.ground_roughness_3d = std::numeric_limits<float>::denorm_min();
  return p;
}

TEST(Preferences, every_field_survives_a_round_trip) {
  Preferences p = unusual_record();
  std::string text = serialized(p);
  Preferences back = parsed(text);
  EXPECT_EQ(back, p);
  EXPECT_EQ(std::signbit(back.exposure_ev_3d), true);
  // Writing the record that was read must give the same bytes, so repeated loading and saving does
  // not alter the file.
  EXPECT_EQ(serialized(back), text);
  // Escapes are the standard ones; other characters stay as their UTF-8 bytes.
  EXPECT_NE(text.find(R"("/home/ana/Zeichnungen/Grundriß \"alt\".dxf")"), std::string::npos);
  // Each backslash is doubled and the tab becomes its two-character escape.
  EXPECT_NE(text.find(R"("C:\\old\\tab\there.stl")"), std::string::npos);
  // The control character 1 has no short escape, so it takes the four-digit form.
  EXPECT_NE(text.find(R"("line\nbreak\u0001.obj")"), std::string::npos);
  // The leading line break and two spaces tie the match to a key at the top level of the object.
  EXPECT_NE(text.find("\n  \"white_background_svg\": true,\n"), std::string::npos);
  EXPECT_NE(text.find("\n  \"step_cache_limit_gib\": null,\n"), std::string::npos);
  // Map entries sit one level deeper, at four spaces, and the last one has no comma.
  EXPECT_NE(text.find("\n  \"model_up_axes\": {\n    \"/m/a.step\": \"z\",\n"
                      "    \"/m/b.obj\": \"negative_x\"\n  },\n"),
            std::string::npos);
}

// The older name is understood on reading but never written, so a file moves to the current key
// the next time it is saved.
TEST(Preferences, an_older_key_is_written_back_under_its_current_name) {
  std::string text = serialized(parsed(R"({"white_background_2d": true})"));
  EXPECT_NE(text.find("\n  \"white_background_cad\": true,\n"), std::string::npos);
  EXPECT_EQ(text.find("white_background_2d"), std::string::npos);
}

TEST(Preferences, floats_use_the_shortest_text_that_reads_back) {
  using preferences_internal::format_float;
  // Whole values gain ".0" so that they still look like floats, and exponents carry a sign and at
  // least two digits. JSON has no spelling for non-finite numbers: NaN becomes 0.0 and infinity
  // becomes the largest finite float.
  const std::pair<float, std::string_view> fixed[] = {
      {1.0f, "1.0"},
      {400.0f, "400.0"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {0.68f, "0.68"},
      {0.65f, "0.65"},
      {1.3f, "1.3"},
      {-12.25f, "-12.25"},
      {1e20f, "1e+20"},
      {1.5e-9f, "1.5e-09"},
      {std::numeric_limits<float>::quiet_NaN(), "0.0"},
      {std::numeric_limits<float>::infinity(), "3.4028235e+38"},
  };
  for (auto [value, text] : fixed) EXPECT_EQ(format_float(value), text) << value;

  // Every written float reads back to the same 32 bits, across the whole exponent range.
  std::uint32_t bits = 0x00000001u;
  // The multiply-and-add step wraps modulo 2^32, which is well defined for unsigned numbers, and
  // yields the same bit patterns in each run. The first pattern, 1, is the smallest positive
  // float.
  for (int i = 0; i < 5000; ++i, bits = bits * 1664525u + 1013904223u) {
    float value = std::bit_cast<float>(bits);
    // NaN and infinity are written as other values, so they cannot come back unchanged.
    if (!std::isfinite(value)) continue;
    std::string text = format_float(value);
    // Going through the real reader also proves that the text is a valid JSON number.
    auto back = parse_preferences("{\"exposure_ev_3d\": " + text + "}");
    ASSERT_TRUE(back.ok()) << text;
    // Comparing bits tells -0.0 from 0.0, which comparing floats would not.
    ASSERT_EQ(std::bit_cast<std::uint32_t>(back->exposure_ev_3d), bits) << text;
  }
}

TEST(Preferences, a_path_that_is_not_utf8_fails_the_whole_serialisation) {
  // 0xe9 opens a three-byte sequence in UTF-8, but an ordinary letter follows it, so the name is
  // invalid.
  const fs::path bad("/films/\xe9t\xe9.obj");
  Preferences in_recent;
  // A valid path comes first, to show that one bad entry is neither skipped nor repaired.
  in_recent.recent_files = {"/ok.obj", bad};
  Preferences in_axes;
  in_axes.model_up_axes[bad] = UpAxis::z;
  Preferences in_environment;
  in_environment.custom_environment_path_3d = bad;
  // The bad path is tried as an array element, as an object key and as a single value, because the
  // writer meets a path in each of these places.
  for (const Preferences* p : {&in_recent, &in_axes, &in_environment}) {
    auto text = serialize_preferences(*p);
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error(), "path contains invalid UTF-8 characters");
  }
}

// Finite values move to the nearest bound, while non-finite ones return to the default.
TEST(Preferences, sanitising_clamps_scalars_and_repairs_non_finite_values) {
  DefaultMaterial3d m;
  m.roughness = 7.5f;
  m.ior = 0.2f;
  m.emission_strength = 25.0f;
  m.iridescence_thickness = 5000.0f;
  // An angle below zero is clamped to 0, not wrapped round to 350.
  m.anisotropy_rotation = -10.0f;
  m.metallic = std::numeric_limits<float>::quiet_NaN();
  m.thickness = -std::numeric_limits<float>::infinity();
  m.iridescence_ior = std::numeric_limits<float>::infinity();
  m.clearcoat = 0.25f;
  m.color = {7, 8, 9};
  sanitize_default_material(m);

  DefaultMaterial3d expected;
  expected.roughness = 1.0f;
  expected.ior = 1.0f;
  expected.emission_strength = 20.0f;
  expected.iridescence_thickness = 1200.0f;
  expected.anisotropy_rotation = 0.0f;
  expected.metallic = 0.0f;
  expected.thickness = 0.0f;
  // Positive infinity gives the default 1.3 and not the upper bound, which separates repair from
  // clamping.
  expected.iridescence_ior = 1.3f;
  expected.clearcoat = 0.25f;
  expected.color = {7, 8, 9};
  EXPECT_EQ(m, expected);
}

// Bounds and defaults are stated both in the table and in the material type. Each row points at
// its field through a member pointer, so a default changed in one place alone fails here.
TEST(Preferences, the_scalar_table_agrees_with_the_material_defaults) {
  const DefaultMaterial3d defaults;
  for (const MaterialScalarProperty& row : material_scalar_properties) {
    SCOPED_TRACE(row.label);
    EXPECT_LE(row.minimum, row.maximum);
    EXPECT_EQ(defaults.*row.field, row.default_value);
    EXPECT_GE(row.default_value, row.minimum);
    EXPECT_LE(row.default_value, row.maximum);
  }
  // Fixes the position of this row, counted from zero; inserting a row before it shifts the index.
  EXPECT_EQ(material_scalar_properties[16].label, "Anisotropy rotation (\u00b0)");
}

TEST(Preferences, enumeration_names_map_both_ways_and_case_matters) {
  EXPECT_EQ(enum_name(LightingScene3d::historic_cloister_passage), "historic_cloister_passage");
  // The numeric values are fixed as well as the names, so reordering or inserting enumerators
  // shows up here.
  EXPECT_EQ(static_cast<int>(*enum_from_name<LightingScene3d>("authored_lights")), 10);
  EXPECT_EQ(static_cast<int>(*enum_from_name<ShadowQuality3d>("soft_high")), 4);
  EXPECT_EQ(static_cast<int>(*enum_from_name<UpAxis>("negative_x")), 5);
  EXPECT_EQ(enum_name(ExportFormat::open_exr), "open_exr");
  EXPECT_FALSE(enum_from_name<MsaaSamples3d>("X4").has_value());
  // An empty name gives no value instead of falling back to a default.
  EXPECT_FALSE(enum_from_name<ScrollWheelAction>("").has_value());
}

// The setter reports whether the record changed. Y is the implied axis, so choosing it erases the
// entry, and choosing it for a path without an entry changes nothing.
TEST(Preferences, up_axis_choices_keep_entries_only_for_axes_other_than_y) {
  Preferences p;
  EXPECT_TRUE(set_model_up_axis(p, "/m/a.step", UpAxis::z));
  EXPECT_FALSE(set_model_up_axis(p, "/m/a.step", UpAxis::z));
  EXPECT_TRUE(set_model_up_axis(p, "/m/a.step", UpAxis::x));
  EXPECT_EQ(model_up_axis(p, "/m/a.step"), UpAxis::x);
  EXPECT_TRUE(set_model_up_axis(p, "/m/a.step", UpAxis::y));
  EXPECT_TRUE(p.model_up_axes.empty());
  EXPECT_FALSE(set_model_up_axis(p, "/m/a.step", UpAxis::y));
  // A path that is not UTF-8 is refused here, because one such key would make serialisation of the
  // whole record fail.
  EXPECT_FALSE(set_model_up_axis(p, "/m/\xff.step", UpAxis::z));
  EXPECT_TRUE(p.model_up_axes.empty());
  EXPECT_EQ(model_up_axis(p, "/m/other.obj"), UpAxis::y);
}

}  // namespace
}  // namespace korvaine::app

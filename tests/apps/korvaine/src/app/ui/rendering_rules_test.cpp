// The 3D display and rendering panel rules as tables.
#include "apps/korvaine/src/app/ui/rendering_rules.h"

#include <gtest/gtest.h>

#include <numbers>

namespace korvaine::app::ui {
namespace {

// A selection whose loader never reads a file: every import fails at once.
environment::HdrSelection test_selection() {
  // The tests using this check which path is selected, not what was loaded, so a failing import is
  // enough and the paths need not exist. Each call gives a separate selection.
  return environment::spawn_hdr_loader(
      {.import = [](const std::filesystem::path&) -> base::Result<environment::PreparedEnvironment> {
        return base::make_error("not read in this test");
      }});
}

struct HdriCase {
  const char* name;
  LightingScene3d before;
  LightingScene3d after;
};

class ChooseHdri : public ::testing::TestWithParam<HdriCase> {};

TEST_P(ChooseHdri, switches_only_a_preset_without_image_lighting) {
  LightingScene3d preset = GetParam().before;
  // The selection is const, yet the path it reports changes: the functions write through it to
  // state it refers to, so const does not mean the choice is fixed.
  const environment::HdrSelection environment = test_selection();
  Preferences preferences;
  choose_custom_hdri("/data/studio.exr", preset, environment, preferences);
  EXPECT_EQ(preset, GetParam().after);
  EXPECT_EQ(environment::custom_hdr_path(environment), std::filesystem::path("/data/studio.exr"));
  EXPECT_EQ(preferences.custom_environment_path_3d, std::filesystem::path("/data/studio.exr"));
  // The custom picture takes precedence in the text, whichever preset is in force beneath it.
  EXPECT_EQ(environment_choice_text(preset, environment), "Custom HDRI");
}

// The first two presets have no image lighting and move to Blue Photo Studio; the last two have it
// and keep their place, with the custom picture used instead of their own.
INSTANTIATE_TEST_SUITE_P(
    Table, ChooseHdri,
    ::testing::Values(HdriCase{"studio_softbox", LightingScene3d::studio_softbox, LightingScene3d::blue_photo_studio},
                      HdriCase{"authored_lights", LightingScene3d::authored_lights, LightingScene3d::blue_photo_studio},
                      HdriCase{"golden_bay_stays", LightingScene3d::golden_bay, LightingScene3d::golden_bay},
                      HdriCase{"cloister_stays", LightingScene3d::historic_cloister_passage,
                               LightingScene3d::historic_cloister_passage}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChooseLightingPreset, even_the_current_preset_drops_the_custom_hdri_and_its_saved_path) {
  LightingScene3d preset = LightingScene3d::golden_bay;
  const environment::HdrSelection environment = test_selection();
  Preferences preferences;
  choose_custom_hdri("/data/bay.exr", preset, environment, preferences);
  // The preset passed is the one already in force. Returning early because nothing changed would
  // leave the custom picture and its saved path in place.
  choose_lighting_preset(LightingScene3d::golden_bay, preset, environment, preferences);
  EXPECT_FALSE(environment::custom_hdr_path(environment));
  EXPECT_FALSE(preferences.custom_environment_path_3d);
  EXPECT_EQ(environment_choice_text(preset, environment), "Golden Bay (IBL)");
}

// The fields are first set away from their reset values, for example a ground fade of 0.1 against
// 0.68, so a field the reset forgets shows up as a failed check.
TEST(ResetAppearance, writes_the_listed_values_and_keeps_the_hand_chosen_quality_flag) {
  Preferences p;
  p.manual_quality_3d = true;
  p.msaa_samples_3d = MsaaSamples3d::off;
  p.shadow_quality_3d = ShadowQuality3d::hard;
  p.shading_mode_3d = ShadingMode3d::simple;
  p.still_view_aa_3d = false;
  p.bloom_3d = true;
  p.exposure_ev_3d = 2.5f;
  p.ground_fade_3d = 0.1f;
  p.key_light_tint_3d = {10, 20, 30};
  p.default_lighting_scene_3d = LightingScene3d::rim_light;
  LightingScene3d preset = LightingScene3d::flower_road;
  std::uint8_t channel = 4;
  const environment::HdrSelection environment = test_selection();
  // Puts the path into both the preferences and the selection. A reset that emptied only one would
  // leave the two in disagreement, so both are checked.
  choose_custom_hdri("/data/road.exr", preset, environment, p);
  reset_appearance(p, preset, channel, environment);
  EXPECT_EQ(preset, LightingScene3d::studio_softbox);
  EXPECT_EQ(p.default_lighting_scene_3d, LightingScene3d::studio_softbox);
  EXPECT_EQ(channel, 0);
  EXPECT_EQ(p.msaa_samples_3d, MsaaSamples3d::x4);
  EXPECT_EQ(p.shadow_quality_3d, ShadowQuality3d::soft_high);
  EXPECT_EQ(p.shading_mode_3d, ShadingMode3d::pbr);
  EXPECT_TRUE(p.still_view_aa_3d);
  EXPECT_FALSE(p.bloom_3d);
  EXPECT_FLOAT_EQ(p.exposure_ev_3d, 0.0f);
  EXPECT_FLOAT_EQ(p.ground_fade_3d, 0.68f);
  EXPECT_EQ(p.key_light_tint_3d, (Rgb8{255, 255, 255}));
  EXPECT_FALSE(p.custom_environment_path_3d);
  EXPECT_FALSE(environment::custom_hdr_path(environment));
  // The flag was set before the reset and must survive it, even though the reset rewrites the
  // quality values it refers to.
  EXPECT_TRUE(p.manual_quality_3d);
}

TEST(NoteControlChange, only_the_four_quality_controls_mark_the_quality_as_chosen) {
  for (const QualityControl control :
       {QualityControl::shading, QualityControl::shadows, QualityControl::msaa, QualityControl::still_view_aa}) {
    // New preferences for each control: the flag is not cleared by a later change, so a shared
    // object would hide a control that fails to set it.
    Preferences p;
    note_control_change(p, control);
    EXPECT_TRUE(p.manual_quality_3d) << int(control);
  }
  Preferences p;
  note_control_change(p, QualityControl::other);
  EXPECT_FALSE(p.manual_quality_3d);
}

TEST(BackFaceCulling, three_clicks_return_to_model_derived) {
  std::uint8_t mode = 0;
  // Traces the whole cycle, 0 to 1 to 2 and back to 0, feeding each result into the next call.
  for (const std::uint8_t expected : {1, 2, 0}) {
    mode = next_back_face_mode(mode);
    EXPECT_EQ(mode, expected);
  }
}

TEST(FlightOffset, starts_three_units_along_the_view_direction) {
  constexpr float degree = std::numbers::pi_v<float> / 180.0f;
  // The arguments after the flag are yaw and pitch in radians. The horizontal part is 3 × cos 15°
  // = 2.898, which gives x = 2.898 × cos(-60°) = 1.449 and y = 2.898 × sin(-60°) = -2.51; z is 3 ×
  // sin 15° = 0.776.
  const auto offset = flight_offset(true, -60.0f * degree, 15.0f * degree);
  EXPECT_NEAR(offset[0], 1.449f, 1e-3f);
  EXPECT_NEAR(offset[1], -2.509f, 1e-3f);
  EXPECT_NEAR(offset[2], 0.776f, 1e-3f);
  // With the flag off the offset is zero whatever the angles are.
  EXPECT_EQ(flight_offset(false, 1.0f, 0.5f), (std::array<float, 3>{0, 0, 0}));
}

TEST(PathTracingFallback, goes_to_the_richest_mode_the_scene_supports) {
  EXPECT_EQ(path_tracing_fallback(true, true), DisplayMode3d::textured_fill);
  EXPECT_EQ(path_tracing_fallback(true, false), DisplayMode3d::shaded_fill);
  // The first flag decides before the second is looked at: without it the answer is wireframe,
  // even if the second is true.
  EXPECT_EQ(path_tracing_fallback(false, true), DisplayMode3d::wireframe);
}

TEST(ModeAvailability, reads_one_bit_per_mode_eight_apart) {
  // A mode's bit is its number times eight: wireframe is 0 and uses bit 0, textured fill is 3 and
  // uses bit 24. The ull suffix keeps the shifts in 64 bits, the width of the mask.
  const std::uint64_t wire_and_textured = (1ull << 0) | (1ull << 24);
  EXPECT_TRUE(mode_available(wire_and_textured, DisplayMode3d::wireframe));
  EXPECT_FALSE(mode_available(wire_and_textured, DisplayMode3d::shaded_wire));
  EXPECT_TRUE(mode_available(wire_and_textured, DisplayMode3d::textured_fill));
  EXPECT_FALSE(mode_available(wire_and_textured, DisplayMode3d::path_tracing));
}

TEST(LightingPresets, are_in_table_order_with_the_image_based_ones_in_the_middle) {
  EXPECT_EQ(lighting_presets[0].name, "Studio Softbox");
  EXPECT_EQ(lighting_presets[5].name, "Blue Photo Studio (IBL)");
  EXPECT_EQ(lighting_presets[10].description, "Directional, point, and spot lights from the model");
  int image_based = 0;
  // Goes through the eleven presets by number, 0 to 10; each true adds 1 to the count. A preset
  // added to the enum needs this bound raised, or it goes uncounted.
  for (std::uint8_t v = 0; v < 11; ++v) image_based += is_image_based(LightingScene3d(v));
  EXPECT_EQ(image_based, 5);
}

}  // namespace
}  // namespace korvaine::app::ui

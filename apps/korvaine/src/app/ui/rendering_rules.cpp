/*
 * Holds the state rules behind the Rendering panel and some view-mode helpers, without drawing
 * anything. A built-in preset and a custom HDR file exclude each other: choosing a preset or
 * resetting goes through use_built_in_environment, which clears both the live selection and the
 * stored path, while choosing a file sets both. The remaining functions compute their results from
 * their arguments alone.
 */
#include "apps/korvaine/src/app/ui/rendering_rules.h"

#include <cmath>

namespace korvaine::app::ui {

// The position is the LightingScene3d value, so reordering or inserting entries changes which
// preset each name and the range in is_image_based refer to.
const std::array<LightingPreset, 11> lighting_presets = {{
    {"Studio Softbox", "Soft three-quarter key with a cool fill"},
    {"Light Tent", "Bright, even catalog lighting with gentle shadows"},
    {"Overhead Spotlight", "Focused top light in a nearly black room"},
    {"Warm / Cool", "Warm side key balanced by a cool blue fill"},
    {"Rim Light", "Low-key setup emphasizing silhouette and edges"},
    {"Blue Photo Studio (IBL)", "HDR studio environment with image-based lighting and reflections"},
    {"White Photo Studio (IBL)", "Bright holiday studio with cool umbrella and warm ceiling softboxes"},
    {"Flower Road (IBL)", "Sunny countryside with blue sky and warm ground reflections"},
    {"Golden Bay (IBL)", "Blue-hour waterfront with warm street lights"},
    {"Cloister Passage (IBL)", "Soft daylight through historic cloister windows"},
    {"Authored Lights", "Directional, point, and spot lights from the model"},
}};

bool is_image_based(LightingScene3d preset) {
  const auto v = static_cast<std::uint8_t>(preset);
  // From Blue Photo Studio (5) to Cloister Passage (9); Rim Light (4) and Authored Lights (10)
  // fall outside.
  return v >= 5 && v <= 9;
}

std::string_view environment_choice_text(LightingScene3d preset, const environment::HdrSelection& selection) {
  if (environment::custom_hdr_path(selection)) return "Custom HDRI";
  const auto v = static_cast<std::size_t>(preset);
  // A value past the table gives an empty text instead of reading beyond it.
  return v < lighting_presets.size() ? lighting_presets[v].name : std::string_view();
}

void use_built_in_environment(const environment::HdrSelection& selection, Preferences& preferences) {
  if (environment::custom_hdr_path(selection)) environment::clear_custom_hdr(selection);
  // Cleared even when no custom file is active in the selection, so no stored path is left behind.
  preferences.custom_environment_path_3d.reset();
}

void choose_lighting_preset(LightingScene3d chosen, LightingScene3d& preset, const environment::HdrSelection& selection,
                            Preferences& preferences) {
  preset = chosen;
  use_built_in_environment(selection, preferences);
}

void choose_custom_hdri(const std::filesystem::path& file, LightingScene3d& preset,
                        const environment::HdrSelection& selection, Preferences& preferences) {
  // An image-based preset is kept; with Rim Light, for example, the preset becomes Blue Photo
  // Studio.
  if (!is_image_based(preset)) preset = LightingScene3d::blue_photo_studio;
  environment::request_custom_hdr(selection, file);
  preferences.custom_environment_path_3d = file;
}

void reset_appearance(Preferences& p, LightingScene3d& preset, std::uint8_t& material_channel,
                      const environment::HdrSelection& selection) {
  preset = LightingScene3d::studio_softbox;
  // Resets the stored default as well as the current preset; choose_lighting_preset changes only
  // the latter.
  p.default_lighting_scene_3d = LightingScene3d::studio_softbox;
  material_channel = 0;
  p.environment_intensity_3d = 1.0f;
  p.key_light_intensity_3d = 1.0f;
  p.fill_light_intensity_3d = 1.0f;
  p.key_light_tint_3d = {255, 255, 255};
  p.fill_light_tint_3d = {255, 255, 255};
  p.environment_rotation_degrees_3d = 0.0f;
  p.exposure_ev_3d = 0.0f;
  p.show_environment_background_3d = false;
  p.atmospheric_background_3d = false;
  p.environment_background_blur_3d = 0.0f;
  p.ssao_depth_diagnostic_3d = false;
  p.bloom_3d = false;
  p.msaa_samples_3d = MsaaSamples3d::x4;
  p.shadow_quality_3d = ShadowQuality3d::soft_high;
  p.shading_mode_3d = ShadingMode3d::pbr;
  p.still_view_aa_3d = true;
  p.show_ground_3d = true;
  p.ground_height_3d = 0.0f;
  p.ground_size_3d = 1.0f;
  p.ground_opacity_3d = 1.0f;
  p.ground_fade_3d = 0.68f;
  p.ground_shadow_softness_3d = 1.0f;
  p.ground_roughness_3d = 0.5f;
  use_built_in_environment(selection, p);
}

void note_control_change(Preferences& preferences, QualityControl control) {
  // One way only: nothing here turns the flag off again.
  if (control != QualityControl::other) preferences.manual_quality_3d = true;
}

// Cycles 0, 1, 2, 0; a value above 2 also returns to 0.
std::uint8_t next_back_face_mode(std::uint8_t mode) { return mode >= 2 ? 0 : std::uint8_t(mode + 1); }

std::array<float, 3> flight_offset(bool flight, float yaw, float pitch) {
  if (!flight) return {0.0f, 0.0f, 0.0f};
  // A vector of length 3 from angles in radians, with z up: yaw 0 and pitch 0 give {3, 0, 0}, and
  // a pitch of π/2 gives about {0, 0, 3}.
  return {3.0f * std::cos(yaw) * std::cos(pitch), 3.0f * std::sin(yaw) * std::cos(pitch), 3.0f * std::sin(pitch)};
}

DisplayMode3d path_tracing_fallback(bool has_surfaces, bool has_texture) {
  // Tested first, so a texture does not matter without surfaces.
  if (!has_surfaces) return DisplayMode3d::wireframe;
  return has_texture ? DisplayMode3d::textured_fill : DisplayMode3d::shaded_fill;
}

bool mode_available(std::uint64_t availability, DisplayMode3d mode) {
  // Each mode has its own byte, whose lowest bit is tested: mode 2 reads bit 16. Modes must stay
  // below 8, as a shift by 64 is undefined.
  return (availability >> (8 * static_cast<unsigned>(mode))) & 1u;
}

}  // namespace korvaine::app::ui

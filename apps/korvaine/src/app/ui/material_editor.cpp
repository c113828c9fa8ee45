#include "apps/korvaine/src/app/ui/material_editor.h"

#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <utility>

#include "apps/korvaine/src/gpu_3d_renderer/scene_edits.h"
#include "apps/korvaine/src/document/surface_material.h"

namespace korvaine::app::ui {

namespace {

constexpr std::pair<std::string_view, std::string_view> help_texts[] = {
    {"Base color", "The main surface color. For metals, this also colors the reflections."},
    {"Specular color", "Tints reflections on non-metal surfaces. White keeps the reflected light's original color."},
    {"Diffuse transmission color",
     "Tints light passing diffusely through the surface. Visible when Diffuse transmission is above 0."},
    {"Attenuation color",
     "The color remaining after light travels the Attenuation distance inside the material. White leaves the light "
     "untinted; darker colors absorb more light."},
    {"Subsurface color",
     "Tints the subsurface backlighting effect, for appearances such as wax or skin. Black disables it. Both "
     "rendering modes use an approximation rather than full volumetric scattering."},
    {"Sheen color",
     "Adds colored reflections near the edges of the surface, like the soft sheen of fabric. Black disables sheen."},
    {"Emission color", "The color of light emitted by the surface. Used with Emission strength."},
    {"Roughness",
     "Controls how sharp reflections appear. 0 gives a smooth, polished surface; 1 gives a rough, matte surface."},
    {"Metallic",
     "Blends between a non-metal such as plastic (0) and a metal (1). Metals reflect the base color."},
    {"Specular strength",
     "Controls the strength of reflections on non-metal surfaces. 0 removes them; 1 uses the full reflection "
     "strength for the chosen index of refraction."},
    {"Opacity",
     "Controls surface visibility. 0 is invisible; 1 is fully visible. Use Transmission for a glass-like surface "
     "that refracts light."},
    {"Transmission",
     "Lets light pass through the surface with refraction, like glass. 0 blocks transmission; 1 allows full "
     "transmission. Roughness makes it look frosted."},
    {"Index of refraction",
     "Controls how much transmitted light bends and how strongly non-metals reflect. 1 gives no bending; about 1.5 "
     "is typical for glass."},
    {"Diffuse transmission",
     "Lets light pass through diffusely, giving a soft, translucent appearance rather than a clear view through the "
     "surface."},
    {"Thickness",
     "Sets the material's optical thickness in model units. 0 treats it as a thin surface. Greater thickness "
     "increases absorption when transmission and attenuation are enabled."},
    {"Attenuation distance",
     "The distance, in model units, at which transmitted light reaches the Attenuation color. Smaller values "
     "produce stronger absorption. 0 disables absorption."},
    {"Dispersion",
     "Separates refracted light into colors, like a prism. 0 disables the effect; higher values increase the color "
     "separation. Requires transmission and thickness."},
    {"Subsurface distance",
     "Sets the backlight falloff distance in model units. Larger values let more light through. Uses the configured "
     "Thickness. In Path Tracing, closed surfaces use their actual thickness from the model instead. 0 disables the "
     "effect."},
    {"Clearcoat",
     "Adds a transparent reflective coating over the base material, like varnish or car paint. 0 disables the "
     "coating; 1 gives its full strength."},
    {"Clearcoat roughness",
     "Controls the coating's reflection sharpness independently of the base Roughness. 0 is polished; 1 is rough. "
     "Requires Clearcoat above 0."},
    {"Sheen roughness",
     "Controls how broad and soft the fabric-like sheen appears. Higher values spread it out. Used with Sheen "
     "color."},
    {"Emission strength",
     "Controls how brightly the surface emits light. 0 disables emission. In path tracing, emitted light can "
     "illuminate nearby surfaces."},
    {"Anisotropy",
     "Stretches reflections in one direction, like brushed metal. 0 gives ordinary reflections; higher values "
     "stretch them more."},
    {"Anisotropy rotation (\xC2\xB0)",
     "Rotates the direction of stretched reflections in degrees. Visible when Anisotropy is above 0."},
    {"Iridescence",
     "Adds angle-dependent rainbow colors from a thin film, like a soap bubble or oil slick. 0 disables the effect; "
     "1 gives its full strength."},
    {"Film index of refraction",
     "Sets the refractive index of the thin film, affecting its interference colors. Used with Iridescence."},
    {"Film thickness (nm)",
     "Sets the thin film's thickness in nanometers. Changing it shifts the interference colors. Used with "
     "Iridescence."},
};

constexpr ImU32 save_error_color = IM_COL32(255, 128, 128, 255);

void help_tooltip(std::string_view label) {
  if (const auto help = material_property_help(label); help && ImGui::IsItemHovered()) {
    ImGui::BeginTooltip();
    ImGui::PushTextWrapPos(ImGui::GetFontSize() * 24);
    ImGui::TextUnformatted(help->data(), help->data() + help->size());
    ImGui::PopTextWrapPos();
    ImGui::EndTooltip();
  }
}

void color_row(const MaterialColorProperty& row, DefaultMaterial3d& material) {
  Rgb8& bytes = material.*row.field;
  float rgb[3] = {color_byte_to_float(bytes[0]), color_byte_to_float(bytes[1]), color_byte_to_float(bytes[2])};
  const std::string label(row.label);
  ImGui::TextUnformatted(label.c_str());
  help_tooltip(row.label);
  ImGui::SameLine();
  ImGui::PushID(label.c_str());
  if (ImGui::ColorEdit3("##color", rgb, ImGuiColorEditFlags_NoInputs | ImGuiColorEditFlags_NoLabel |
                                            ImGuiColorEditFlags_Uint8)) {
    for (int i = 0; i < 3; ++i) bytes[i] = color_float_to_byte(rgb[i]);
  }
  help_tooltip(row.label);
  ImGui::PopID();
}

void material_editor_properties(DefaultMaterial3d& material) {
  for (const MaterialColorProperty& row : material_color_properties) color_row(row, material);
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
  ImGui::TextWrapped("Thickness and distances use model units. Zero attenuation distance disables absorption.");
  ImGui::PopStyleColor();
  for (const MaterialScalarProperty& row : material_scalar_properties) {
    const std::string label(row.label);
    ImGui::SliderFloat(label.c_str(), &(material.*row.field), row.minimum, row.maximum);
    help_tooltip(row.label);
  }
}

}  // namespace

const std::array<MaterialColorProperty, 7> material_color_properties{{
    {"Base color", &DefaultMaterial3d::color},
    {"Specular color", &DefaultMaterial3d::specular_color},
    {"Diffuse transmission color", &DefaultMaterial3d::diffuse_transmission_color},
    {"Attenuation color", &DefaultMaterial3d::attenuation_color},
    {"Subsurface color", &DefaultMaterial3d::subsurface_color},
    {"Sheen color", &DefaultMaterial3d::sheen_color},
    {"Emission color", &DefaultMaterial3d::emission_color},
}};

std::optional<std::string_view> material_property_help(std::string_view label) {
  for (const auto& [name, text] : help_texts) {
    if (name == label) return text;
  }
  return std::nullopt;
}

float color_byte_to_float(std::uint8_t byte) { return float(byte) / 255.0f; }

std::uint8_t color_float_to_byte(float value) {
  if (!(value > 0.0f)) return 0;  // also NaN
  return std::uint8_t(std::lround(std::min(value, 1.0f) * 255.0f));
}

void save_preferences_into_status(ViewerState& state) {
  base::Result<void> saved = state.save_preferences ? state.save_preferences(state.preferences) : base::Result<void>();
  if (saved) {
    state.status_error.reset();
  } else {
    state.status_error = saved.error();
  }
}

bool apply_default_material_edit(ViewerState& state, const DefaultMaterial3d& before, Clock::time_point now) {
  const DefaultMaterial3d& material = state.preferences.default_material_3d;
  if (material == before) return false;
  if (state.atlases) {
    gpu_3d_renderer::refresh_edited_materials(*state.atlases, material);
    // The CAD filter's unfiltered slot shares the refreshed scene; only its transforms differ.
    if (state.cad_scene_slot) state.cad_scene_slot->gpu_data = state.atlases->gpu_data;
  }
  for (loader::MaterialUsage& usage : state.material_usage) {
    if (usage.material.is_default) usage.material = document::surface_material_from_default(material);
  }
  state.view_change_time = now;
  save_preferences_into_status(state);
  return true;
}

void default_material_window(DefaultMaterial3d& material, const std::optional<std::string>& save_error,
                             float screen_content_height_pt) {
  ImGui::TextWrapped(
      "Applies to surfaces without an assigned material or color. Changes preview live and are saved "
      "automatically.");
  const float available = ImGui::GetContentRegionAvail().y;
  const float scroll_height = std::max(std::min(available - 60, screen_content_height_pt - 220), 100.0f);
  ImGui::SetNextWindowSizeConstraints({0, 0}, {FLT_MAX, scroll_height});
  if (ImGui::BeginChild("material_editor_properties", {0, scroll_height}, false)) material_editor_properties(material);
  ImGui::EndChild();
  ImGui::Separator();
  if (ImGui::Button("Reset to default")) material = DefaultMaterial3d{};
  if (save_error) {
    ImGui::PushStyleColor(ImGuiCol_Text, save_error_color);
    ImGui::TextWrapped("%s", save_error->c_str());
    ImGui::PopStyleColor();
  }
}

void show_default_material_window(UpdateContext& u) {
  ViewerState& state = u.state;
  const DefaultMaterial3d before = state.preferences.default_material_3d;
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  const float content_height = viewport->WorkSize.y;
  ImGui::SetNextWindowPos(viewport->GetCenter(), ImGuiCond_Appearing, {0.5f, 0.5f});
  ImGui::SetNextWindowSize({380, 520}, ImGuiCond_Appearing);
  ImGui::SetNextWindowSizeConstraints({0, 0}, {FLT_MAX, std::max(content_height - 80, 240.0f)});
  bool open = true;
  if (ImGui::Begin("Default PBR material###korvaine_default_material", &open,
                   ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings)) {
    default_material_window(state.preferences.default_material_3d, state.status_error, content_height);
  }
  ImGui::End();
  if (!open) u.window.default_material_window_open = false;
  if (apply_default_material_edit(state, before, u.now)) u.context.request_repaint();
}

}  // namespace korvaine::app::ui

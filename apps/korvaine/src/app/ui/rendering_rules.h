// The state rules of the 3D display controls and the rendering panel, as plain functions over
// the preferences and the application's environment selection: the lighting presets' table,
// the custom HDRI choices, Reset appearance, the hand-chosen quality flag, the back-face cycle,
// the Flight offset and the Path Tracing fallback. The panels call these and draw; the rules
// themselves keep no state.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "apps/korvaine/src/app/preferences/preferences.h"
#include "apps/korvaine/src/environment/hdr_selection.h"
#include "apps/korvaine/src/gpu_3d_renderer/view_settings.h"

namespace korvaine::app::ui {

using gpu_3d_renderer::DisplayMode3d;

struct LightingPreset {
  std::string_view name;
  std::string_view description;
};

// By LightingScene3d value, 0 … 10.
extern const std::array<LightingPreset, 11> lighting_presets;

// The presets 5 to 9 light the scene from HDR panoramas.
bool is_image_based(LightingScene3d preset);

// The Environment combo's text: "Custom HDRI" while one is selected, else the preset's name.
std::string_view environment_choice_text(LightingScene3d preset, const environment::HdrSelection& selection);

// An option of the Environment combo was clicked (even the current one): the preset becomes
// current and the custom HDRI and its saved path are dropped.
void choose_lighting_preset(LightingScene3d chosen, LightingScene3d& preset, const environment::HdrSelection& selection,
                            Preferences& preferences);

// A file was chosen with "Choose HDRI…": a preset that is not image-based becomes Blue Photo
// Studio (IBL); the file becomes the custom HDRI and its saved path.
void choose_custom_hdri(const std::filesystem::path& file, LightingScene3d& preset,
                        const environment::HdrSelection& selection, Preferences& preferences);

// "Use built-in environment": the custom HDRI and its saved path are dropped.
void use_built_in_environment(const environment::HdrSelection& selection, Preferences& preferences);

// Reset appearance: Studio Softbox (current and default), the Rendered channel, the listed
// lighting, environment, effect and ground values, no custom HDRI; `manual_quality_3d` stays.
void reset_appearance(Preferences& preferences, LightingScene3d& preset, std::uint8_t& material_channel,
                      const environment::HdrSelection& selection);

// The four quality controls (shading, shadows, MSAA, still-view AA) mark the quality as chosen
// by hand when they change; other controls do not.
enum class QualityControl : std::uint8_t { shading, shadows, msaa, still_view_aa, other };
void note_control_change(Preferences& preferences, QualityControl control);

// Back-face culling: model-derived (0) → forced on (1) → forced off (2) → model-derived.
std::uint8_t next_back_face_mode(std::uint8_t mode);

// Switching the camera to Flight: 3 × (cos yaw · cos pitch, sin yaw · cos pitch, sin pitch);
// to Orbit: (0, 0, 0).
std::array<float, 3> flight_offset(bool flight, float yaw_rad, float pitch_rad);

// The display mode that Path Tracing falls back to when it cannot run: Textured Fill with
// surfaces and a loadable texture, Shaded Fill with surfaces only, else Wireframe.
DisplayMode3d path_tracing_fallback(bool has_surfaces, bool has_texture);

// Whether mode m is offered by the availability bits (bit 8·m).
bool mode_available(std::uint64_t availability, DisplayMode3d mode);

}  // namespace korvaine::app::ui

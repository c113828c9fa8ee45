// The "Rendering" window of a 3D scene: four framed sections (Material, Lighting, Ground,
// Effects) and "Reset appearance". Its controls edit the preferences, the material channel, the
// current lighting preset and the custom HDR environment in place; the window reports a change,
// and its caller saves the preferences in the same frame. Controls that Path Tracing cannot
// honour are disabled there with a hover text saying so; a change of the shadow quality keeps
// the previous quality drawn (and the shadow, MSAA, SSAO, still-view AA and bloom controls and
// Reset disabled) until the renderer reports the new shadow shaders ready. GUI thread only; the
// texts and state rules are pure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "apps/korvaine/src/app/update/update_context.h"
#include "libs/base/result.h"
#include "platform/desktop/file_dialog.h"

namespace korvaine::gpu_3d_renderer {
struct SceneStatusCells;
}

namespace korvaine::app::ui {

inline constexpr std::string_view material_channel_names[] = {
    "Rendered", "Base color", "Opacity", "Normals", "Roughness", "Metalness", "Specular F0", "Transmission", "Sheen"};
inline constexpr std::string_view shadow_quality_names[] = {"Off",         "Hard",      "Soft Low",
                                                            "Soft Medium", "Soft High", "Soft Ultra"};
inline constexpr std::string_view msaa_names[] = {"Off", "2\xC3\x97", "4\xC3\x97", "8\xC3\x97"};

// The renderer's SSAO and bloom states as the panel words them.
std::string_view ssao_state_text(std::uint8_t state);
std::string_view bloom_state_text(std::uint8_t state);

// "Choose HDRI…": the open dialog with the filters "OpenEXR" (exr) and "Ultra HDR JPEG" (jpg,
// jpeg), each extension in both letter cases.
desktop::OpenDialogOptions hdri_dialog_options();

// A shadow quality chosen in the panel: when it differs, the previous one becomes the pending
// change (while none is pending) and the chosen one is stored, marking the quality hand-chosen.
// True when the quality changed.
bool choose_shadow_quality(ViewerState& state, ShadowQuality3d chosen);

// Settles a pending shadow change: with no 3D scene shown, or one shown in Path Tracing (the
// rasteriser that warms the shaders up does not run then), there is nothing to warm up and it
// clears, so that no frame is asked for in vain; when the renderer's warm-up cell reports the
// new shaders ready (2) it clears and the cell is reset. True while it stays pending (the
// caller asks for a frame in 16 ms).
bool settle_pending_shadow_change(ViewerState& state, gpu_3d_renderer::SceneStatusCells* cells, bool scene_shown);

// The native open dialog for "Choose HDRI…": the chosen file, none on cancel, or the error.
using HdriChooser = std::function<base::Result<std::optional<std::filesystem::path>>()>;

struct RenderingPanelInputs {
  bool path_tracing = false;
  std::uint8_t ssao_state = 0;
  std::uint8_t bloom_state = 0;
  HdriChooser choose_hdri;  // empty: the button does nothing
};

struct RenderingPanelOutputs {
  bool changed = false;                     // save the preferences
  bool default_material_requested = false;  // open the default-material editor
  bool repaint = false;                     // a change wants another frame
  std::optional<std::string> error;         // the HDRI dialog could not open
};

// The window's content: the four sections and the reset button, as wide as the window.
RenderingPanelOutputs rendering_panel_tabs(ViewerState& state, const RenderingPanelInputs& inputs);

// The window "Rendering" (id korvaine_rendering_panel) while the panel is open: placed the first
// time 420 points left of the central view's right edge and 70 below its top, 390 points wide
// (at least 350, at most the larger of the window's height − 100 and 300 tall); its close
// control closes the panel. Saves the preferences after a change, opens the default-material
// editor when asked and settles a pending shadow change.
void rendering_panel_window(UpdateContext& update, const HdriChooser& choose_hdri);

}  // namespace korvaine::app::ui

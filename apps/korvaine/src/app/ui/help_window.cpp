#include "apps/korvaine/src/app/ui/help_window.h"

#include <imgui.h>

#include <algorithm>
#include <string>

#include "apps/korvaine/src/app/ui/widgets.h"
#include "apps/korvaine/src/app/ui_rows/ui_rows.h"
#include "platform/shell/fonts.h"

namespace korvaine::app::ui {
namespace {

// Linux has no application hiding, so the hide rows are left out; the command key reads Ctrl
// as the menu bar binds it.
constexpr HelpKeyRow controls_rows[] = {
    {"Open\xE2\x80\xA6 / drag and drop",
     "Open a drawing. Compatible files in its folder become available for browsing."},
    {"File \xE2\x86\x92 Recent files",
     "Reopen one of the last 10 successfully opened files, newest first. Hover over an entry to see its full path. "
     "The list is saved across launches."},
    {"File \xE2\x86\x92 Export current view / Ctrl + Shift + S",
     "Save only the current 2D or 3D viewport as PNG, JPEG, OpenEXR, or Ultra HDR JPEG. The dialog remembers the "
     "last successfully exported format. 3D export waits for *High-quality AA when still* when enabled."},
    {"Arrow keys / Previous / Next",
     "Left or Up: previous file. Right or Down: next file. Browsing wraps at either end of the folder. Layer and CAD "
     "part panels use arrow keys for their own selection instead."},
    {"Scroll wheel",
     "Over the drawing: scroll up to zoom in, down to zoom out, without a modifier key. In *Preferences*, open "
     "*General* and choose *Switch files* under *Mouse scroll wheel* to scroll down to the next file or up to the "
     "previous file. Over a scrollable panel, scroll its contents."},
    {"Left-drag",
     "In 3D, orbit the camera in *Orbit* mode or look around in *Flight* mode. With *Rotate Model* selected in "
     "*Orbit* mode, rotate the model horizontally and change camera elevation vertically. In 2D, pan while zoomed "
     "in, unless *Measure* is active."},
    {"Ctrl + left-drag",
     "In 3D, rotate the model horizontally and change camera elevation vertically, regardless of the selected drag "
     "mode. This also takes priority over Shift when both modifiers are held."},
    {"Shift + left-drag", "Drag horizontally to rotate the 3D environment and virtual lights around the fixed model."},
    {"W / A / S / D",
     "In 3D *Flight* mode, hold W/S to move forward/backward and A/D to move left/right. Keep the pointer over the "
     "view; left-drag changes the direction you look."},
    {"1\xE2\x80\x93" "5",
     "In 3D, select *Wireframe* (1), *Shaded + Wire* (2), *Shaded Fill* (3), *Textured Fill* (4), or *Path "
     "Tracing* (5), when supported. Press number shortcuts without modifiers."},
    {"6", "In 3D, toggle *Perspective* / *Orthographic* projection."},
    {"7", "In 3D, toggle *Orbit View* / *Rotate Model* drag mode."},
    {"Up (3D toolbar)",
     "Use the *Up* control to correct the model's up direction. The choice is saved for this file only."},
    {"9 / 0",
     "Select the previous / next built-in 3D lighting scene, wrapping at either end. Replaces a custom HDR "
     "environment with the selected preset."},
    {"Space",
     "Play or pause a supported 3D animation. In a layer or CAD part panel, toggle the selected item's visibility "
     "instead."},
    {"Right-drag", "Pan a 3D view or a zoomed 2D drawing."},
    {"Ctrl + F / double-click",
     "Toggle fullscreen mode. Use a left-button double-click; double-click is disabled while *Measure* is active."},
    {"Delete", "Move the current file to the system Trash after confirmation."},
    {"Ctrl + ,", "Open or close *Preferences*."},
    {"Enter in the trash confirmation", "Confirm moving the current file to the system Trash."},
    {"Escape",
     "Close an open dialog or the *CAD layers and parts* / *Rendering\xE2\x80\xA6* panel. In *Measure* mode, clear "
     "the current and completed rulers. Otherwise exit Korvaine. Escape cancels the trash confirmation."},
    {"Ctrl + O", "Open a file."},
    {"Ctrl + ?", "Open *Korvaine Help*."},
    {"Ctrl + Q", "Quit Korvaine."},
    {"Ctrl + M", "Minimize the window."},
};

constexpr HelpKeyRow measurement_rows[] = {
    {"Left-click twice",
     "Choose the start and end of a distance ruler. Start on an edge to enable a perpendicular angle lock."},
    {"Left-drag a ruler endpoint", "Move the endpoint of an existing ruler, with snapping and angle locks."},
    {"Shift while measuring",
     "Constrain the ruler to 15\xC2\xB0 angle steps when placing or dragging an endpoint. Takes priority over Alt."},
    {"Alt while measuring",
     "When the ruler starts on an edge, slide its start along that edge to keep the ruler perpendicular while "
     "positioning its other endpoint. Also works when editing a ruler."},
    {"Right-click", "Cancel the unfinished ruler, leaving completed rulers in place."},
    {"Right-drag / scroll wheel", "Pan a zoomed drawing or use the configured wheel action while *Measure* is active."},
    {"Escape", "Clear all rulers and the unfinished measurement; *Measure* stays enabled."},
};

constexpr HelpKeyRow layers_rows[] = {
    {"Up / Down", "Select the previous / next layer or visible CAD tree item while its panel is open."},
    {"Space", "Show or hide the selected layer or CAD part."},
    {"Right / Left in the CAD tree",
     "Right expands the selected part's children. Left collapses it, or selects its parent if already collapsed."},
    {"Click a row / checkbox",
     "Select a layer or part by clicking its row; use its checkbox to show or hide it. Click a CAD tree disclosure "
     "arrow to expand or collapse children."},
    {"Escape", "Close the layer or CAD parts panel."},
};

constexpr std::string_view hdr_group = "HDR image requirements";
constexpr std::string_view limitations_group = "Material and effect limitations";

constexpr HelpTextRow text_rows[] = {
    {"Material", "Default material",
     "Configure unassigned surfaces with color and PBR controls. Changes preview live, persist across launches, and "
     "can be reset."},
    {"Material", "Channel",
     "Inspect base color, opacity, normals, roughness, metalness, specular F0, or transmission. Choose *Rendered* "
     "for the normal view."},
    {"Material", "File information", "Inspect imported materials, textures, and UV settings."},
    {"Lighting", "Environment",
     "Choose a built-in lighting preset. *Authored Lights* uses directional, point, and spot lights from glTF files."},
    {"Lighting", "Choose HDRI\xE2\x80\xA6",
     "Load a custom 2:1 OpenEXR or Ultra HDR JPEG with a gain map. Ordinary JPEGs cannot provide HDR lighting. "
     "Select *Use built-in environment* to return to a preset."},
    {"Lighting", "Environment intensity", "Adjust the strength of the environment lighting."},
    {"Lighting", "Show HDR background / Background blur",
     "*Show HDR background* displays the environment panorama behind the model. *Background blur* softens the "
     "panorama."},
    {"Lighting", "Exposure (EV)",
     "Brighten or darken the rendered view. +1 EV doubles exposure. \xE2\x88\x92" "1 EV halves it."},
    {"Ground", "Show ground", "Show a ground surface beneath the model to help judge its position and shadows."},
    {"Ground", "Roughness",
     "In *Path Tracing*, lower ground roughness gives clearer reflections; higher roughness gives softer "
     "reflections."},
    {"Effects", "3D shading",
     "*Realistic lighting* provides full material effects and reflections. *Faster lighting* improves performance "
     "with simpler reflections and transparent materials."},
    {"Effects", "3D shadows",
     "*Off* disables shadows. *Hard* uses sharp edges. *Soft* levels smooth them. Higher levels use more GPU power."},
    {"Effects", "3D MSAA",
     "Smooth jagged model edges while moving. Higher sample counts use more GPU power and memory."},
    {"Effects", "Atmospheric background", "Add subtle haze to the dark background when *Show HDR background* is off."},
    {"Effects", "Screen-space ambient occlusion", "Add contact shading around opaque surfaces."},
    {"Effects", "HDR bloom", "Add a subtle glow around bright 3D surfaces."},
    {"Effects", "High-quality AA when still", "Refine edges and fine detail after the view stops moving."},
    {"", "Reset appearance",
     "Restore default lighting, material view, ground, and effects. Appearance settings are saved between launches."},
    {hdr_group, "Image limits",
     "Up to 8192 \xC3\x97 4096 pixels and 768 MiB per file. Custom HDR cannot be combined with *Authored Lights*."},
    {limitations_group, "Ambient occlusion and bloom",
     "Both are off by default. Ambient occlusion requires shaded opaque surfaces and is skipped for masked scenes or "
     "large viewports. Bloom requires an HDR render target and sufficient GPU memory. Emissive materials contribute "
     "brightness. Enable *HDR bloom* for glow."},
    {limitations_group, "Imported materials",
     "Supported glTF and USD specular/glossiness maps, AO maps, and clearcoat maps are used. Alpha masks use a "
     "cutoff. Blended surfaces can overlap."},
    {limitations_group, "Transmission",
     "Approximates transparency and reflection, without refraction, thickness, or subsurface scattering."},
    {limitations_group, "Texture coordinates",
     "Textures share one geometry UV stream and some sampling settings. Models with different per-texture UV "
     "settings may look different from the source."},
    {limitations_group, "Anisotropy and sheen",
     "glTF anisotropy affects direct light and approximates environment reflections. Sheen supports color and "
     "roughness textures, direct lights, and environment lighting."},
};

void heading(std::string_view text) {
  ImFont* font = shell::ui_font(shell::UiFontWeight::bold, 18);
  ImGui::PushFont(font ? font : ImGui::GetFont());
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopFont();
}

void space(float points) { ImGui::Dummy({0, points}); }

void key_table(const char* id, std::span<const HelpKeyRow> rows) {
  if (!ImGui::BeginTable(id, 2, ImGuiTableFlags_SizingStretchProp | ImGuiTableFlags_PadOuterX)) return;
  // The key column fits its longest key text; the descriptions wrap in the rest.
  ImGui::TableSetupColumn("keys", ImGuiTableColumnFlags_WidthFixed);
  ImGui::TableSetupColumn("description", ImGuiTableColumnFlags_WidthStretch);
  for (const HelpKeyRow& row : rows) ui_rows::shortcut_help_row(row.keys, row.description);
  ImGui::EndTable();
}

void text_rows_of(std::string_view group) {
  for (const HelpTextRow& row : text_rows) {
    if (row.group == group) ui_rows::help_text_row(row.title, row.text);
  }
}

bool help_close_button() {
  ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - 88));
  return text_button("Close", {88, 30});
}

}  // namespace

std::span<const HelpKeyRow> help_controls_rows() { return controls_rows; }
std::span<const HelpKeyRow> help_measurement_rows() { return measurement_rows; }
std::span<const HelpKeyRow> help_layers_rows() { return layers_rows; }
std::span<const HelpTextRow> help_text_rows() { return text_rows; }

bool help_window_contents() {
  heading("Using Korvaine");
  ImGui::TextWrapped(
      "Open and inspect 2D and 3D 3MF, COLLADA/DAE, DWG, DXF, FBX, glTF/GLB, IGES/IGS, OBJ, STEP/STP, STL, "
      "SVG/SVGZ, and USD/USDZ drawings.");
  space(10);
  key_table("korvaine_help_controls", controls_rows);
  space(14);

  heading("2D measurement");
  ui_rows::emphasis_paragraph(
      "Enable *Measure* in the 2D toolbar. Points snap to nearby drawing vertices, edges, and ruler endpoints; "
      "near-right angles can lock perpendicular to an edge.");
  key_table("korvaine_help_measurement", measurement_rows);
  space(14);

  heading("Layers and CAD parts");
  key_table("korvaine_help_layers", layers_rows);
  space(10);

  if (ImGui::CollapsingHeader("CAD file cache")) {
    ui_rows::emphasis_paragraph(
        "Korvaine caches converted STEP/STP and IGES/IGS models on disk to speed up reopening. Changed source files "
        "are converted again automatically. In *Preferences*, choose a maximum cache size in GiB (3 GiB by "
        "default), or enable *Unlimited cache size*. The limit is enforced when a model is cached, removing older "
        "entries as needed. Unlimited disables automatic eviction.");
    ui_rows::emphasis_paragraph(
        "In *Preferences*, open *CAD file cache* and click *Clear CAD file cache* to free disk space. This leaves "
        "source files and the current view intact. The next load from STEP or IGES may take longer while the cache "
        "is rebuilt. A CAD import already in progress may add a cache entry after clearing.");
  }
  space(10);

  if (ImGui::CollapsingHeader("3D rendering and materials")) {
    ui_rows::emphasis_paragraph("Open *Rendering\xE2\x80\xA6* above a 3D model to adjust its appearance.");
    space(8);
    const std::string_view groups[] = {"Material", "Lighting", "Ground", "Effects"};
    for (std::size_t g = 0; g < std::size(groups); ++g) {
      if (g > 0) space(10);
      Section section(groups[g]);
      text_rows_of(groups[g]);
    }
    text_rows_of("");
    for (const std::string_view group : {hdr_group, limitations_group}) {
      if (ImGui::CollapsingHeader(std::string(group).c_str())) text_rows_of(group);
    }
  }
  space(14);

  heading("Troubleshooting");
  space(4);
  ImGui::TextWrapped(
      "Screen flicker: Variable refresh rate can make dark content flicker when the frame rate changes. If this "
      "happens, disable NVIDIA G-SYNC (or another variable refresh rate feature) for Korvaine in your graphics "
      "settings.");
  space(6);
  space(14);
  return help_close_button();
}

}  // namespace korvaine::app::ui

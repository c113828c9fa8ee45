/*
 * Draws the Rendering window with Dear ImGui and carries out what its controls ask for. Panel
 * lives for one frame: its sections edit the viewer state in place and collect requests for a
 * save, a repaint, an error text or the material editor in one outputs value.
 * rendering_panel_window fills the inputs from the renderer's status cells, runs the content and
 * acts on the outputs once the window has ended. A changed shadow quality stays pending in the
 * viewer state across frames, and settle_pending_shadow_change, called after the content, decides
 * when that ends.
 */
#include "apps/korvaine/src/app/ui/rendering_panel.h"

#include <imgui.h>

#include <algorithm>
#include <cfloat>

#include "apps/korvaine/src/app/navigation/install.h"
#include "apps/korvaine/src/app/ui/rendering_rules.h"
#include "apps/korvaine/src/app/ui/widgets.h"
#include "apps/korvaine/src/app/ui_rows/ui_rows.h"
#include "apps/korvaine/src/gpu_3d_renderer/scene_callback.h"

namespace korvaine::app::ui {

namespace {

constexpr float tall_button_pt = 34.0f;

// Passes both ends of the view because a string_view need not end in a null; the text is also not
// read as a format string.
void text(std::string_view t) { ImGui::TextUnformatted(t.data(), t.data() + t.size()); }

// The controls of one frame, with the outputs they set.
struct Panel {
  // Both references must outlive the panel, which holds only for the call that builds it.
  ViewerState& state;
  const RenderingPanelInputs& in;
  RenderingPanelOutputs out;

  Preferences& p() { return state.preferences; }
  // Read afresh at each use, so a shadow quality chosen in this frame already disables the
  // controls drawn after it.
  bool pending() const { return state.pending_shadow_change.has_value(); }

  // Collects the result of a control that edits a preference directly. The early return matters:
  // without it, drawing an untouched quality control would mark the quality as chosen by hand.
  void mark(bool changed, QualityControl control = QualityControl::other) {
    if (!changed) return;
    out.changed = true;
    note_control_change(p(), control);
  }

  // A combo over an enum stored as one byte; true when another value was chosen.
  template <class Enum>
  bool enum_combo(const char* id, Enum& value, std::span<const std::string_view> names,
                  std::span<const std::string_view> hovers = {}) {
    // The combo works on an int copy, so the stored value changes only when a different entry was
    // picked. The names must stand in the order of the enum's values, since the index is cast
    // straight back.
    int selected = int(value);
    ImGui::SetNextItemWidth(ImGui::CalcItemWidth());
    if (!id_combo(id, selected, names, hovers) || Enum(selected) == value) return false;
    value = Enum(selected);
    return true;
  }

  void material_section() {
    Section section("Material");
    if (ImGui::Button("Default material\xE2\x80\xA6", {ImGui::CalcItemWidth(), 0})) out.default_material_requested = true;
    hover_text("Configure the PBR material for surfaces without an assigned material or color");
    text("Channel");
    ImGui::BeginDisabled(in.path_tracing);
    int channel = state.material_channel;
    ImGui::SetNextItemWidth(ImGui::CalcItemWidth());
    // Choosing the current channel again is no change and causes no save.
    if (id_combo("rendering_material_channel_3d", channel, material_channel_names) && channel != state.material_channel) {
      state.material_channel = std::uint8_t(channel);
      out.changed = true;
    }
    ImGui::EndDisabled();
    if (in.path_tracing) hover_text("Material channels are unavailable in Path Tracing.");
  }

  void lighting_section() {
    Section section("Lighting");
    const environment::HdrSelection& environment = state.environment;
    text("Environment");
    std::array<std::string_view, 11> names;
    // The index in this list is the enum value of the preset, so the names keep the order of
    // lighting_presets.
    for (std::size_t i = 0; i < names.size(); ++i) names[i] = lighting_presets[i].name;
    int preset = int(state.lighting_scene);
    ImGui::SetNextItemWidth(ImGui::CalcItemWidth());
    if (id_combo_with_preview("rendering_lighting_3d", environment_choice_text(state.lighting_scene, environment), preset,
                              names)) {
      // Not compared with the current preset, unlike the channel above: choosing a preset also
      // drops a custom HDR environment, which is a change even when the preset stays the same.
      choose_lighting_preset(LightingScene3d(preset), state.lighting_scene, environment, p());
      out.changed = true;
    }
    if (ImGui::Button("Choose HDRI\xE2\x80\xA6", {ImGui::CalcItemWidth(), tall_button_pt}) && in.choose_hdri) {
      // The event loop waits while the native dialog is open; cancelling changes nothing.
      auto chosen = in.choose_hdri();
      // Three outcomes: an error is passed on as text, an empty optional means the user cancelled,
      // and a path is taken as the new environment. Only the last asks for a save.
      if (!chosen) {
        out.error = "Could not open the file dialog: " + chosen.error();
      } else if (*chosen) {
        choose_custom_hdri(**chosen, state.lighting_scene, environment, p());
        out.changed = true;
      }
    }
    // Tested after the dialog has been handled, so the environment is looked up again rather than
    // remembered from the start of the section.
    if (environment::custom_hdr_path(environment)) {
      if (ImGui::Button("Use built-in environment", {ImGui::CalcItemWidth(), tall_button_pt})) {
        use_built_in_environment(environment, p());
        out.changed = true;
      }
    }
    if (const auto status = environment::hdr_status_text(environment)) {
      if (environment::hdr_loading(environment)) {
        spinner_row(*status);
        // Keeps frames coming while the file loads, so the spinner turns and the end of loading
        // shows without user input.
        out.repaint = true;
      } else {
        ImGui::PushStyleColor(ImGuiCol_Text, error_text_color);
        // The status goes in as an argument, since a percent sign in it would otherwise be read as
        // a format.
        ImGui::TextWrapped("%s", status->c_str());
        ImGui::PopStyleColor();
      }
    }
    if (const auto notice = environment::hdr_selection_notice(environment)) ImGui::TextWrapped("%s", notice->c_str());
    mark(ui_rows::number_row("Environment intensity", p().environment_intensity_3d, 0.0f, 4.0f));
    mark(ImGui::Checkbox("Show HDR background", &p().show_environment_background_3d));
    // Evaluated after the checkbox above, so ticking the background enables the blur in the same
    // frame.
    const bool blur_enabled = !in.path_tracing && p().show_environment_background_3d;
    ImGui::BeginDisabled(!blur_enabled);
    mark(ui_rows::number_row("Background blur", p().environment_background_blur_3d, 0.0f, 5.0f));
    ImGui::EndDisabled();
    if (!blur_enabled) {
      hover_text(in.path_tracing ? "Background blur is unavailable in Path Tracing."
                                 : "Enable Show HDR background to adjust its blur.");
    }
    mark(ui_rows::number_row("Exposure (EV)", p().exposure_ev_3d, -4.0f, 4.0f));
  }

  void ground_section() {
    Section section("Ground");
    mark(ImGui::Checkbox("Show ground", &p().show_ground_3d));
    // The roughness acts only in Path Tracing with the ground shown, whereas the checkbox itself
    // stays usable in both renderers.
    const bool enabled = in.path_tracing && p().show_ground_3d;
    ImGui::BeginDisabled(!enabled);
    mark(ui_rows::number_row("Roughness", p().ground_roughness_3d, 0.05f, 1.0f));
    ImGui::EndDisabled();
    hover_text(enabled ? "Lower values give clearer floor reflections; higher values give softer reflections."
                       : "Enable the ground in Path Tracing to adjust its roughness.");
  }

  void quality_group() {
    static constexpr std::string_view shading_names[] = {"Realistic lighting", "Faster lighting"};
    static constexpr std::string_view shading_hovers[] = {
        "Full material effects and reflections; uses more GPU power.",
        "Simpler shading for better performance; keeps textures, normal maps, and HDR lighting, but simplifies "
        "reflections and transparent materials."};
    // In Path Tracing the separate hover texts are left out, so that only the one for the whole
    // group, set after EndGroup, explains why it is disabled.
    const bool hovers = !in.path_tracing;
    ImGui::BeginGroup();
    ImGui::BeginDisabled(in.path_tracing);
    text("3D shading");
    if (hovers) {
      hover_text(
          "Realistic lighting shows the full material effects and reflections. Faster lighting uses simpler shading to "
          "improve performance on weaker computers while keeping textures, normal maps, and HDR environments.");
    }
    mark(enum_combo("rendering_shading_3d", p().shading_mode_3d, shading_names, shading_hovers), QualityControl::shading);
    if (hovers) hover_text("Choose between full material rendering and faster shading for weaker computers.");
    text("3D shadows");
    // Nested disabling only adds up: with no change pending this scope still stays disabled inside
    // the Path Tracing one. Each BeginDisabled needs its EndDisabled whatever the flag was.
    ImGui::BeginDisabled(pending());
    // Edits a copy because choose_shadow_quality compares the choice with the quality still stored
    // and keeps that one as pending. It also marks the quality as hand-chosen, so mark is not used
    // here.
    ShadowQuality3d shadows = p().shadow_quality_3d;
    if (enum_combo("rendering_shadows_3d", shadows, shadow_quality_names) && choose_shadow_quality(state, shadows)) {
      out.changed = true;
      out.repaint = true;
    }
    if (hovers) {
      hover_text(
          "Hard uses one shadow sample. Soft levels add blocker search and filtering; higher levels give smoother, more "
          "reliable penumbras at greater GPU cost. Off skips shadow-map rendering.");
    }
    ImGui::EndDisabled();
    // The choice above may have just set the pending change, so this row can appear in the same
    // frame.
    if (pending()) spinner_row("Preparing shadow shaders\xE2\x80\xA6");
    text("3D MSAA");
    ImGui::BeginDisabled(pending());
    mark(enum_combo("rendering_msaa_3d", p().msaa_samples_3d, msaa_names), QualityControl::msaa);
    ImGui::EndDisabled();
    ImGui::EndDisabled();
    ImGui::EndGroup();
    if (in.path_tracing) hover_text("Shading quality, shadow quality, and MSAA are unavailable in Path Tracing.");
  }

  void effects_section() {
    Section section("Effects");
    quality_group();
    mark(ImGui::Checkbox("Atmospheric background", &p().atmospheric_background_3d));
    hover_text(
        "Adds subtle light-colored haze to the dark background when Show HDR background is off. Bright HDR environment "
        "directions can contribute; model colors stay unchanged.");
    ImGui::BeginGroup();
    ImGui::BeginDisabled(in.path_tracing);
    ImGui::BeginDisabled(pending());
    mark(ImGui::Checkbox("Screen-space ambient occlusion", &p().ssao_depth_diagnostic_3d));
    ImGui::EndDisabled();
    // Uses the checkbox's new value, while the state was read before the content was drawn and may
    // lag behind by a frame or more.
    if (!in.path_tracing && p().ssao_depth_diagnostic_3d) text(ssao_state_text(in.ssao_state));
    ImGui::BeginDisabled(pending());
    mark(ImGui::Checkbox("High-quality AA when still", &p().still_view_aa_3d), QualityControl::still_view_aa);
    ImGui::EndDisabled();
    if (!in.path_tracing) {
      hover_text(
          "After the view settles, combines 32 subpixel-shifted frames with up to 2\xC3\x97 rendering in each "
          "dimension. Motion returns to the interactive renderer; the resolution adapts to the GPU memory limit.");
    }
    ImGui::EndDisabled();
    ImGui::EndGroup();
    if (in.path_tracing) hover_text("SSAO and still-view AA are unavailable in Path Tracing.");
    ImGui::BeginDisabled(pending());
    mark(ImGui::Checkbox("HDR bloom", &p().bloom_3d));
    ImGui::EndDisabled();
    // Shown in Path Tracing too, as bloom is not disabled there.
    if (p().bloom_3d) text(bloom_state_text(in.bloom_state));
  }
};

}  // namespace

// State 0 also stands for a window without status cells, so it reads as pending, like any value
// not listed.
std::string_view ssao_state_text(std::uint8_t state) {
  switch (state) {
    case 1: return "SSAO is active for opaque indirect lighting.";
    case 2: return "SSAO depth sampling is unsupported on this GPU.";
    case 4: return "SSAO skipped: viewport target budget exceeded.";
    case 5: return "SSAO needs shaded opaque surfaces.";
    default: return "SSAO is pending.";
  }
}

// The numbers differ from the SSAO ones: an exceeded budget is 3 here and 4 there, so the two
// states must not be swapped.
std::string_view bloom_state_text(std::uint8_t state) {
  switch (state) {
    case 1: return "Bloom is active for the 3D HDR scene.";
    case 2: return "Bloom requires an HDR render target on this GPU.";
    case 3: return "Bloom skipped: viewport target budget exceeded.";
    default: return "Bloom is pending.";
  }
}

desktop::OpenDialogOptions hdri_dialog_options() {
  desktop::OpenDialogOptions options;
  options.title = "Choose HDRI";
  options.filter = {"OpenEXR", {"exr"}};
  options.more_filters = {{"Ultra HDR JPEG", {"jpg", "jpeg"}}};
  return options;
}

bool choose_shadow_quality(ViewerState& state, ShadowQuality3d chosen) {
  const ShadowQuality3d previous = state.preferences.shadow_quality_3d;
  if (chosen == previous) return false;
  // Keeps the oldest quality when several changes follow each other: from Soft High to Hard and
  // then to Off, the pending value stays Soft High.
  if (!state.pending_shadow_change) state.pending_shadow_change = previous;
  state.preferences.shadow_quality_3d = chosen;
  note_control_change(state.preferences, QualityControl::shadows);
  return true;
}

bool settle_pending_shadow_change(ViewerState& state, gpu_3d_renderer::SceneStatusCells* cells, bool scene_shown) {
  if (!state.pending_shadow_change) return false;
  // Warm-up can only finish where the rasteriser draws a scene; waiting elsewhere would request
  // frames without end.
  const bool rasterised = scene_shown && state.display_mode != DisplayMode3d::path_tracing;
  if (!rasterised || (cells && cells->warmup.load() == 2)) {
    state.pending_shadow_change.reset();
    // Without this reset a leftover 2 would settle the next shadow change at once, before its
    // shaders are ready.
    if (cells) cells->warmup.store(0);
    return false;
  }
  return true;
}

RenderingPanelOutputs rendering_panel_tabs(ViewerState& state, const RenderingPanelInputs& inputs) {
  Panel panel{state, inputs, {}};
  // Vertical spacing of 10 for all sections; the pop at the end must match, so no early return may
  // come between.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {ImGui::GetStyle().ItemSpacing.x, 10});
  panel.material_section();
  panel.lighting_section();
  panel.ground_section();
  panel.effects_section();
  // Drawn after the effects, so a shadow change made in this frame already disables the reset.
  ImGui::BeginDisabled(panel.pending());
  // A width of -FLT_MIN stretches the button to the right edge of the content.
  if (ImGui::Button("Reset appearance", {-FLT_MIN, tall_button_pt})) {
    reset_appearance(state.preferences, state.lighting_scene, state.material_channel, state.environment);
    panel.out.changed = true;
  }
  ImGui::EndDisabled();
  ImGui::PopStyleVar();
  return panel.out;
}

namespace {

// Moves the current window into the main viewport's work area as far as it fits: a position
// saved in a larger (full-screen) window may lie outside a smaller one.
void keep_window_in_view() {
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  const ImVec2 pos = ImGui::GetWindowPos();
  const ImVec2 size = ImGui::GetWindowSize();
  const auto inside = [](float at, float length, float start, float extent) {
    // The upper bound is applied first and the start last. In a work area from 0 to 800, a window
    // 390 wide at 1000 moves to 410; one 900 wide gets the bound -100 and then 0, so its top left
    // corner stays visible.
    return std::max(start, std::min(at, start + extent - length));
  };
  const ImVec2 moved{inside(pos.x, size.x, viewport->WorkPos.x, viewport->WorkSize.x),
                     inside(pos.y, size.y, viewport->WorkPos.y, viewport->WorkSize.y)};
  if (moved.x != pos.x || moved.y != pos.y) ImGui::SetWindowPos(moved);
}

}  // namespace

void rendering_panel_window(UpdateContext& u, const HdriChooser& choose_hdri) {
  ViewerState& state = u.state;
  WindowState& w = u.window;
  gpu_3d_renderer::SceneStatusCells* cells = w.scene_cells.get();
  const bool scene_shown = state.model && state.model->scene;
  if (w.central_view) {
    // With a right edge at 1600 the window starts at 1180 and, at its first width of 390, ends 30
    // points short of the edge.
    ImGui::SetNextWindowPos({w.central_view->max_x - 420, w.central_view->min_y + 70}, ImGuiCond_FirstUseEver);
  }
  ImGui::SetNextWindowSize({390, 0}, ImGuiCond_FirstUseEver);
  // A work area 900 high allows 800; one 350 high gives 250, which is raised to 300.
  const float max_height = std::max(ImGui::GetMainViewport()->WorkSize.y - 100, 300.0f);
  ImGui::SetNextWindowSizeConstraints({350, 0}, {FLT_MAX, max_height});
  bool open = true;
  RenderingPanelOutputs out;
  if (ImGui::Begin("Rendering###korvaine_rendering_panel", &open, ImGuiWindowFlags_NoCollapse)) {
    // Only on appearing, so the user can still drag the window partly out of view afterwards.
    if (ImGui::IsWindowAppearing()) keep_window_in_view();
    RenderingPanelInputs inputs{.path_tracing = state.display_mode == DisplayMode3d::path_tracing,
                                .ssao_state = cells ? cells->ssao_status.load() : std::uint8_t(0),
                                .bloom_state = cells ? cells->bloom_status.load() : std::uint8_t(0),
                                .choose_hdri = choose_hdri};
    out = rendering_panel_tabs(state, inputs);
  }
  // Must run even when Begin returned false; the outputs then keep their defaults and nothing
  // below is triggered by them.
  ImGui::End();
  if (!open) w.rendering_panel_open = false;
  if (out.changed) save_preferences_into_status(state);
  if (out.error) state.status_error = out.error;
  if (out.default_material_requested) w.default_material_window_open = true;
  if (out.repaint) u.context.request_repaint_after(16);
  // Runs even when the content was skipped, so a pending change can still settle.
  if (settle_pending_shadow_change(state, cells, scene_shown)) u.context.request_repaint_after(16);
}

}  // namespace korvaine::app::ui

#include "apps/korvaine/src/app/ui/display_groups_3d.h"

#include <imgui.h>

#include <algorithm>
#include <cfloat>

#include "apps/korvaine/src/app/animation_clock/animation_clock.h"
#include "apps/korvaine/src/app/navigation/install.h"
#include "apps/korvaine/src/app/ui/rendering_rules.h"
#include "apps/korvaine/src/app/ui/toolbar_icons.h"
#include "apps/korvaine/src/app/ui/widgets.h"
#include "apps/korvaine/src/gpu_3d_renderer/path_tracing/path_tracing_state.h"
#include "apps/korvaine/src/gpu_3d_renderer/path_tracing/status.h"
#include "platform/shell/fonts.h"

namespace korvaine::app::ui {

namespace {

constexpr float label_size_pt = 12.0f;
constexpr ImU32 label_color = IM_COL32(165, 165, 165, 255);

constexpr float display_min_width = 188, projection_min_width = 74, up_min_width = 36, camera_min_width = 54,
                drag_min_width = 104, lighting_min_width = 142, animation_min_width = 36;

constexpr std::string_view camera_names[] = {"Orbit", "Flight"};
constexpr std::string_view drag_names[] = {"Orbit View", "Rotate Model"};
constexpr std::string_view drag_options[] = {"Orbit View (7 toggles drag mode)", "Rotate Model (7 toggles drag mode)"};
constexpr std::string_view drag_hovers[] = {
    "Left-drag orbits the camera. Ctrl + left-drag rotates the model. Shift + left-drag rotates the lighting and "
    "environment around the fixed model.",
    "Left-drag rotates the model horizontally and changes camera elevation vertically. Ctrl + left-drag also rotates "
    "the model. Shift + left-drag rotates the lighting and environment around the fixed model."};

float label_width(const char* label) {
  return shell::ui_font(shell::UiFontWeight::regular, label_size_pt)->CalcTextSizeA(label_size_pt, FLT_MAX, 0, label).x;
}

float text_width(std::string_view text) { return ImGui::CalcTextSize(text.data(), text.data() + text.size()).x; }

float combo_allowance() { return 2 * ImGui::GetStyle().FramePadding.x + ImGui::GetFrameHeight(); }

float combo_width(float minimum, std::string_view selected) {
  return combo_content_width(minimum, text_width(selected), combo_allowance());
}

// The group's box: the label centred in 28 points, then the content at its right, drawn by
// `content` from the content's top-left corner. The box is one ImGui item (a group), so the
// caller's hover text covers the whole group.
template <class Content>
void labelled_box(const char* label, float content_width, Content&& content) {
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  const float label_w = label_width(label);
  ImGui::BeginGroup();
  const ImVec2 start = ImGui::GetCursorScreenPos();
  ImFont* font = shell::ui_font(shell::UiFontWeight::regular, label_size_pt);
  ImGui::GetWindowDrawList()->AddText(font, label_size_pt, {start.x, start.y + (group_height_pt - label_size_pt) / 2},
                                      label_color, label);
  ImGui::SetCursorScreenPos({start.x + label_w + spacing, start.y});
  content(content_width);
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy({group_width(label_w, spacing, content_width), group_height_pt});
  ImGui::EndGroup();
}

// A combo box vertically centred in the group's height.
bool centred_combo(const char* id, std::string_view preview, float width, int& selected,
                   std::span<const std::string_view> options, std::span<const std::string_view> hovers = {}) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos({at.x, at.y + (group_height_pt - ImGui::GetFrameHeight()) / 2});
  ImGui::SetNextItemWidth(width);
  return id_combo_with_preview(id, preview, selected, options, hovers);
}

bool shows_up_group(const ViewerState& state) { return state.current_path.has_value(); }

std::string up_axis_text(const ViewerState& state) {
  if (!state.current_path) return {};
  return std::string(up_axis_names[std::size_t(stored_up_axis(state.preferences, *state.current_path))]);
}

bool animation_supported(const ViewerState& state) {
  return state.model && state.model->scene && state.model->animation.has_value();
}

}  // namespace

float group_width(float label_width, float item_spacing, float content_width) {
  return label_width + item_spacing + content_width;
}

float combo_content_width(float minimum_width, float selected_text_width, float frame_allowance) {
  return std::max(minimum_width, selected_text_width + frame_allowance);
}

const std::array<DisplayModeButton, 5> display_mode_buttons = {{
    {DisplayMode3d::wireframe, std::uint8_t(ToolbarIcon::wireframe), "Wireframe", "Wireframe (1)"},
    {DisplayMode3d::shaded_wire, std::uint8_t(ToolbarIcon::shaded_wire), "Shaded + Wire", "Shaded + Wire (2)"},
    {DisplayMode3d::shaded_fill, std::uint8_t(ToolbarIcon::shaded_fill), "Shaded Fill", "Shaded Fill (3)"},
    {DisplayMode3d::textured_fill, std::uint8_t(ToolbarIcon::textured_fill), "Textured Fill", "Textured Fill (4)"},
    {DisplayMode3d::path_tracing, std::uint8_t(ToolbarIcon::path_tracing), "Path Tracing", "Activate Path Tracing (5)"},
}};

std::string display_mode_hover_text(DisplayMode3d mode, bool enabled, bool has_loadable_texture,
                                    const std::optional<std::string>& path_tracing_status) {
  const DisplayModeButton& button = display_mode_buttons[std::size_t(mode)];
  std::string text(button.hover);
  if (mode == DisplayMode3d::path_tracing && path_tracing_status) text = *path_tracing_status + "\n" + text;
  if (mode == DisplayMode3d::textured_fill && !enabled && !has_loadable_texture) {
    text += "\nThis model has no loadable diffuse image texture";
  }
  return text;
}

void choose_display_mode(ViewerState& state, DisplayMode3d mode) {
  state.display_mode = mode;
  state.chosen_display_mode = mode;
}

UpAxis stored_up_axis(const Preferences& preferences, const std::filesystem::path& path) {
  const auto it = preferences.model_up_axes.find(path);
  return it == preferences.model_up_axes.end() ? UpAxis::y : it->second;
}

void set_camera_mode(DocumentView& view, CameraMode3d mode) {
  if (view.camera_mode == mode) return;
  view.camera_mode = mode;
  view.flight_position = flight_offset(mode == CameraMode3d::flight, view.orbit_yaw_rad, view.orbit_pitch_rad);
}

std::string_view camera_hover_text(CameraMode3d mode) {
  return mode == CameraMode3d::flight ? "WASD moves the camera; left-drag changes look direction."
                                      : "Orbit around the scene.";
}

std::string_view drag_option_hover_text(DragMode3d mode) { return drag_hovers[std::size_t(mode)]; }

std::string drag_hover_text(DragMode3d mode) {
  return std::string(drag_option_hover_text(mode)) + "\n7 toggles Orbit View / Rotate Model";
}

std::string lighting_hover_text(LightingScene3d preset) {
  const auto v = std::size_t(preset);
  const std::string_view description = v < lighting_presets.size() ? lighting_presets[v].description : "";
  return std::string(description) + "\nPrevious scene (9) \xC2\xB7 Next scene (0)";
}

void choose_lighting_group_preset(ViewerState& state, LightingScene3d chosen) {
  if (chosen == state.lighting_scene) return;
  state.lighting_scene = chosen;
  forget_custom_environment(state);
}

AnimationButtonLook animation_button_look(bool playing, bool supported) {
  AnimationButtonLook look;
  look.icon = std::uint8_t(playing ? ToolbarIcon::pause : ToolbarIcon::play);
  look.label = playing ? "Pause animation" : "Play animation";
  look.selected = playing;
  look.hover = supported ? std::string(look.label) + " (Space)" : "This model does not contain a supported animation";
  return look;
}

GroupWidths measure_display_groups(const ViewerState& state) {
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  const auto width = [&](const char* label, float content) { return group_width(label_width(label), spacing, content); };
  GroupWidths w;
  w.display = width("Display", display_min_width);
  w.projection = width("Projection", projection_min_width);
  if (shows_up_group(state)) w.up = width("Up", combo_width(up_min_width, up_axis_text(state)));
  w.camera = width("Camera", combo_width(camera_min_width, camera_names[std::size_t(state.view.camera_mode)]));
  w.drag = width("Drag", combo_width(drag_min_width, drag_names[std::size_t(state.drag_mode_3d)]));
  w.lighting =
      width("Lighting", combo_width(lighting_min_width, environment_choice_text(state.lighting_scene, state.environment)));
  w.animation = width("Animation", animation_min_width);
  return w;
}

void display_group(UpdateContext& u) {
  ViewerState& state = u.state;
  const gpu_3d_renderer::RendererScene* scene = state.atlases ? &*state.atlases : nullptr;
  namespace pt = gpu_3d_renderer::path_tracing;
  pt::PathTracingState* path_tracing = pt::published_path_tracing_state().get();
  const std::uint64_t availability = pt::render_mode_availability(
      {.has_surfaces = scene && scene->has_geometry, .has_diffuse_texture = scene && scene->has_textures},
      pt::path_tracing_possible(path_tracing));
  const bool has_texture = scene && scene->has_textures;
  const std::optional<std::string> status = pt::path_tracing_status_text(path_tracing, nullptr);
  labelled_box("Display", display_min_width, [&](float) {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {group_button_spacing_pt, ImGui::GetStyle().ItemSpacing.y});
    for (const DisplayModeButton& b : display_mode_buttons) {
      if (b.mode != DisplayMode3d::wireframe) ImGui::SameLine();
      const bool enabled = mode_available(availability, b.mode);
      ImGui::BeginDisabled(!enabled);
      const bool clicked = toolbar_button({b.label, b.icon, state.display_mode == b.mode}).clicked;
      ImGui::EndDisabled();
      hover_text(display_mode_hover_text(b.mode, enabled, has_texture, status));
      if (clicked && enabled) choose_display_mode(state, b.mode);
    }
    ImGui::PopStyleVar();
  });
}

void projection_group(UpdateContext& u) {
  using gpu_3d_renderer::Projection3d;
  ViewerState& state = u.state;
  labelled_box("Projection", projection_min_width, [&](float) {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {group_button_spacing_pt, ImGui::GetStyle().ItemSpacing.y});
    ImGui::PushStyleColor(ImGuiCol_Header, IM_COL32(54, 112, 148, 255));
    ImGui::PushStyleColor(ImGuiCol_CheckMark, IM_COL32(135, 202, 235, 255));
    if (toolbar_button({"Perspective", std::uint8_t(ToolbarIcon::perspective),
                        state.projection == Projection3d::perspective})
            .clicked) {
      state.projection = Projection3d::perspective;
    }
    hover_text("Perspective (6 toggles projection)");
    ImGui::SameLine();
    if (toolbar_button({"Orthographic", std::uint8_t(ToolbarIcon::orthographic),
                        state.projection == Projection3d::orthographic})
            .clicked) {
      state.projection = Projection3d::orthographic;
    }
    hover_text("Orthographic (6 toggles projection)");
    ImGui::PopStyleColor(2);
    ImGui::PopStyleVar();
  });
}

std::optional<std::pair<std::filesystem::path, UpAxis>> up_group(UpdateContext& u) {
  const ViewerState& state = u.state;
  if (!shows_up_group(state)) return std::nullopt;
  const UpAxis shown = stored_up_axis(state.preferences, *state.current_path);
  int selected = int(shown);
  bool chosen = false;
  labelled_box("Up", combo_width(up_min_width, up_axis_names[std::size_t(shown)]), [&](float width) {
    chosen = centred_combo("model_up_axis", up_axis_names[std::size_t(shown)], width, selected, up_axis_names);
  });
  hover_text("Model up direction. Saved for this file only.");
  if (!chosen || UpAxis(selected) == shown) return std::nullopt;
  return std::pair{*state.current_path, UpAxis(selected)};
}

void camera_group(UpdateContext& u) {
  DocumentView& view = u.state.view;
  const std::string_view shown = camera_names[std::size_t(view.camera_mode)];
  int selected = int(view.camera_mode);
  labelled_box("Camera", combo_width(camera_min_width, shown), [&](float width) {
    if (centred_combo("camera_mode_3d", shown, width, selected, camera_names)) {
      set_camera_mode(view, CameraMode3d(selected));
    }
  });
  hover_text(camera_hover_text(view.camera_mode));
}

void drag_group(UpdateContext& u) {
  ViewerState& state = u.state;
  const std::string_view shown = drag_names[std::size_t(state.drag_mode_3d)];
  int selected = int(state.drag_mode_3d);
  labelled_box("Drag", combo_width(drag_min_width, shown), [&](float width) {
    if (centred_combo("drag_mode_3d", shown, width, selected, drag_options, drag_hovers)) {
      state.drag_mode_3d = DragMode3d(selected);
    }
  });
  hover_text(ui_rows::mac_shortcut_text(drag_hover_text(state.drag_mode_3d)));
}

void lighting_group(UpdateContext& u) {
  ViewerState& state = u.state;
  const std::string_view shown = environment_choice_text(state.lighting_scene, state.environment);
  std::array<std::string_view, 11> names, descriptions;
  for (std::size_t i = 0; i < lighting_presets.size(); ++i) {
    names[i] = lighting_presets[i].name;
    descriptions[i] = lighting_presets[i].description;
  }
  int selected = int(state.lighting_scene);
  labelled_box("Lighting", combo_width(lighting_min_width, shown), [&](float width) {
    if (centred_combo("lighting_scene_3d", shown, width, selected, names, descriptions)) {
      choose_lighting_group_preset(state, LightingScene3d(selected));
    }
  });
  hover_text(lighting_hover_text(state.lighting_scene));
}

void animation_group(UpdateContext& u) {
  ViewerState& state = u.state;
  const bool supported = animation_supported(state);
  const AnimationButtonLook look = animation_button_look(state.animation_playing, supported);
  labelled_box("Animation", animation_min_width, [&](float) {
    ImGui::BeginDisabled(!supported);
    const bool clicked = toolbar_button({look.label, look.icon, look.selected}).clicked;
    ImGui::EndDisabled();
    hover_text(look.hover);
    if (clicked && supported) toggle_animation_playback(state, u.now);
  });
}

}  // namespace korvaine::app::ui

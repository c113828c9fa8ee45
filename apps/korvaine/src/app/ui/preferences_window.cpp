/*
 * Draws the preferences dialog as a page list beside one content page, and keeps the disk cache's
 * measuring and clearing on workers. Pages edit the preferences in place and return whether
 * something changed; the dialog body passes that on in a report together with the close request,
 * and saves nothing itself. Worker handles, receivers and the last result live in
 * PreferencesWindowState, so they outlast the frame. The cache page polls for a finished
 * measurement before it considers starting another, and both run only while that page is drawn.
 */
#include "apps/korvaine/src/app/ui/preferences_window.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "apps/korvaine/src/app/ui/rendering_rules.h"
#include "apps/korvaine/src/app/ui/widgets.h"
#include "apps/korvaine/src/app/ui/window_text.h"

namespace korvaine::app::ui {

namespace {

using windows::CacheUsage;
using windows::PreferencesWindowState;

// Bytes in one GiB (1024 cubed), kept as a double so that the usage divisions keep their fraction.
constexpr double gib = 1073741824.0;

// The position is the page number that preferences_dialog_body switches on, so a reordering here
// must be matched by its cases.
constexpr std::string_view page_names[] = {"General", "3D view defaults", "CAD file cache", "File associations"};

void space(float points) { ImGui::Dummy({0, points}); }

// A combo 250 points wide; true when an option was chosen.
bool wide_combo(const char* id, int& selected, std::span<const std::string_view> options,
                std::span<const std::string_view> hovers = {}) {
  ImGui::SetNextItemWidth(250);
  return id_combo(id, selected, options, hovers);
}

bool general_page(PreferencesContext& c) {
  Preferences& p = c.preferences;
  bool changed = false;
  strong_text("Mouse scroll wheel");
  space(8);
  static constexpr std::string_view wheel[] = {"Zoom", "Switch files"};
  // The enum value doubles as the combo's index and is cast back below, so the option list must
  // follow the enumerators' order.
  int wheel_choice = int(p.scroll_wheel_action);
  if (wide_combo("scroll_wheel_action", wheel_choice, wheel)) {
    p.scroll_wheel_action = ScrollWheelAction(wheel_choice);
    changed = true;
  }
  space(18);
  strong_text("Startup");
  space(8);
  static constexpr std::string_view startup[] = {"Fullscreen", "Windowed"};
  // The flag has to be mapped by hand because "Fullscreen", the true case, is option 0.
  int startup_choice = p.open_files_fullscreen ? 0 : 1;
  if (wide_combo("open_files_fullscreen", startup_choice, startup)) {
    p.open_files_fullscreen = startup_choice == 0;
    changed = true;
  }
  space(6);
  secondary_text("Used when opening a file. Launching without a file always starts windowed.");
  space(18);
  strong_text("Application instances");
  space(8);
  // The checkbox is drawn even when `changed` is already true, since |= does not short-circuit,
  // and an earlier change is not lost.
  changed |= ImGui::Checkbox("Allow multiple windows", &p.allow_multiple_instances);
  space(6);
  secondary_text("When disabled, opening a file reuses the existing window.");
  return changed;
}

// A chosen drag mode or lighting scene is stored in the preferences and also handed to its
// callback, if one is set, which carries it to the running view. `close` is only ever set to true
// here, so the caller must initialise it.
bool view_defaults_page(PreferencesContext& c, bool& close) {
  Preferences& p = c.preferences;
  bool changed = false;
  heading_text("3D view defaults");
  secondary_text("Choose the controls and lighting used when Korvaine starts.");
  space(10);
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, {8, 4});
  if (ImGui::BeginTable("3d_view_preferences", 2)) {
    ImGui::TableSetupColumn("label", ImGuiTableColumnFlags_WidthFixed, 120);
    ImGui::TableSetupColumn("control", ImGuiTableColumnFlags_WidthStretch);
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    plain_text("Drag mode");
    ImGui::TableNextColumn();
    static constexpr std::string_view modes[] = {"Orbit View", "Rotate Model"};
    static constexpr std::string_view mode_hovers[] = {
        "Left-drag orbits the camera. Ctrl + left-drag rotates the model. Shift + left-drag rotates the lighting and "
        "environment around the fixed model.",
        "Left-drag rotates the model horizontally and changes camera elevation vertically. Ctrl + left-drag also "
        "rotates the model. Shift + left-drag rotates the lighting and environment around the fixed model."};
    int mode = int(p.default_drag_mode_3d);
    if (wide_combo("default_drag_mode_3d", mode, modes, mode_hovers)) {
      p.default_drag_mode_3d = DragMode3d(mode);
      if (c.apply_drag_mode) c.apply_drag_mode(p.default_drag_mode_3d);
      changed = true;
    }
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    plain_text("Default material");
    ImGui::TableNextColumn();
    if (ImGui::Button("Configure\xE2\x80\xA6")) {
      // This row opens another editor and closes the dialog; it does not count as a change of the
      // preferences.
      if (c.open_default_material_editor) c.open_default_material_editor();
      close = true;
    }
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    plain_text("Lighting scene");
    ImGui::TableNextColumn();
    // The arrays take their length from the preset table, so a new preset needs no edit here. The
    // combo index is cast to LightingScene3d, so the table must keep the enumerators' order.
    std::array<std::string_view, std::tuple_size_v<std::remove_cvref_t<decltype(lighting_presets)>>> names, descriptions;
    for (std::size_t i = 0; i < lighting_presets.size(); ++i) {
      names[i] = lighting_presets[i].name;
      descriptions[i] = lighting_presets[i].description;
    }
    int scene = int(p.default_lighting_scene_3d);
    if (wide_combo("default_lighting_scene_3d", scene, names, descriptions)) {
      p.default_lighting_scene_3d = LightingScene3d(scene);
      if (c.apply_lighting_scene) c.apply_lighting_scene(p.default_lighting_scene_3d);
      changed = true;
    }
    ImGui::EndTable();
  }
  // The style is popped whether or not the table was begun, while EndTable belongs only to a table
  // that was.
  ImGui::PopStyleVar();
  space(4);
  secondary_text("Changes apply to the current view and future launches.");
  return changed;
}

// A small turning arc in a text-high square.
void spinner() {
  const float size = ImGui::GetTextLineHeight();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // The draw list does not move the layout cursor, so this item reserves the square the arc is
  // painted in.
  ImGui::Dummy({size, size});
  // Six radians per second is about one turn per second; the arc spans 4.4 radians, roughly 252
  // degrees, which leaves a visible gap.
  const float start = float(ImGui::GetTime() * 6.0);
  ImDrawList& draw = *ImGui::GetWindowDrawList();
  draw.PathArcTo({at.x + size / 2, at.y + size / 2}, size * 0.4f, start, start + 4.4f, 16);
  draw.PathStroke(ImGui::GetColorU32(ImGuiCol_Text), 0, 2.0f);
}

void usage_bar(const PreferencesWindowState& s, std::optional<std::uint32_t> limit) {
  switch (s.usage.kind) {
    case CacheUsage::Kind::unknown:
    case CacheUsage::Kind::measuring: {
      ImGui::ProgressBar(0.0f, {-1, 0}, "Measuring cache usage\xE2\x80\xA6");
      // The moving highlight tells that the measurement runs.
      const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
      // The highlight is a fifth of the bar wide and crosses it every 1.5 seconds, from fully
      // outside the left edge to fully outside the right. For a bar from 0 to 100, w is 20 and x
      // goes from -20 at t = 0 through 40 at t = 0.5 towards 100; the clamps below cut off what
      // lies outside the bar.
      const float t = float(std::fmod(ImGui::GetTime(), 1.5) / 1.5);
      const float w = (max.x - min.x) * 0.2f;
      const float x = min.x + (max.x - min.x + w) * t - w;
      ImGui::GetWindowDrawList()->AddRectFilled({std::max(x, min.x), min.y}, {std::min(x + w, max.x), max.y},
                                                ImGui::GetColorU32(ImGuiCol_PlotHistogram, 0.35f));
      break;
    }
    case CacheUsage::Kind::bytes: {
      const std::string label = cache_usage_text(s.usage.bytes, limit);
      ImGui::ProgressBar(cache_usage_fill(s.usage.bytes, limit), {-1, 0}, label.c_str());
      break;
    }
    case CacheUsage::Kind::message: error_line(s.usage.message); break;
  }
}

bool cache_page(PreferencesContext& c) {
  PreferencesWindowState& s = c.state;
  Preferences& p = c.preferences;
  bool changed = false;
  // Polling comes first because the start check reads what it writes: a result taken in this frame
  // empties `measuring` and stamps the time, so the next measurement waits for its interval.
  poll_cache_measurement(s, c.now);
  start_cache_measurement_when_due(s, c.now, c.workers, c.repaint);

  heading_text("CAD file cache");
  space(6);
  wrapped_text("Korvaine saves converted STEP/STP and IGES/IGS models on disk so they reopen faster.");
  space(16);
  // Having no limit is what "unlimited" means. The checkbox edits the optional before it is tested
  // below, so the limit row appears or disappears in the same frame.
  bool unlimited = !p.step_cache_limit_gib.has_value();
  if (ImGui::Checkbox("Unlimited cache size", &unlimited)) {
    set_cache_unlimited(p, unlimited);
    changed = true;
  }
  if (p.step_cache_limit_gib) {
    space(6);
    plain_text("Maximum cache size");
    ImGui::SameLine();
    // The drag edits a copy, which is stored only when it differs, so a drag that ends on the same
    // whole number reports no change.
    std::uint32_t limit = *p.step_cache_limit_gib;
    const std::uint32_t minimum = 1, maximum = 4294967295u;
    ImGui::SetNextItemWidth(160);
    if (ImGui::DragScalar("##step_cache_limit_gib", ImGuiDataType_U32, &limit, 0.25f, &minimum, &maximum, "%u GiB",
                          ImGuiSliderFlags_AlwaysClamp) &&
        limit != *p.step_cache_limit_gib) {
      p.step_cache_limit_gib = limit;
      changed = true;
    }
  }
  space(8);
  secondary_text(
      "The default is 3 GiB. Older entries are removed when a model is cached. Unlimited keeps entries until you "
      "clear them.");
  space(12);
  plain_text("Current cache usage");
  usage_bar(s, p.step_cache_limit_gib);
  space(18);
  ImGui::Separator();
  space(10);
  secondary_text(
      "Clear the cache to free disk space. Source files and the current view are unaffected. Models are cached again "
      "when loaded from STEP or IGES.");
  space(12);
  const bool clearing = s.clearing.has_value();
  ImGui::BeginDisabled(clearing);
  // The press may fill `clearing`, which is read afresh below, so the spinner can replace the old
  // status in the same frame.
  if (ImGui::Button("Clear CAD file cache")) start_cache_clear(s, c.workers, c.repaint);
  ImGui::EndDisabled();
  space(6);
  if (s.clearing) {
    spinner();
    ImGui::SameLine();
    plain_text("Clearing CAD file cache\xE2\x80\xA6");
  } else if (s.cache_status) {
    if (s.cache_status_is_error) {
      error_line(*s.cache_status);
    } else {
      plain_text(*s.cache_status);
    }
  }
  // A running measurement asks for a frame every 100 ms, which moves its highlight and picks up
  // the result; otherwise a frame every 2 seconds lets the due check run without user input.
  if (c.repaint_after) c.repaint_after(s.measuring ? 100 : 2000);
  return changed;
}

void file_associations_page() {
  heading_text("File associations");
  space(6);
  wrapped_text(file_associations_texts[0]);
  space(10);
  wrapped_text(file_associations_texts[1]);
}

void preferences_page_list(std::size_t& page) {
  // The group makes the whole list one item, so the caller's SameLine places the divider beside
  // all of it and not beside the last entry.
  ImGui::BeginGroup();
  ImGui::Dummy({155, 0});
  for (std::size_t i = 0; i < std::size(page_names); ++i) {
    const std::string label(page_names[i]);
    if (ImGui::Selectable(label.c_str(), page == i, 0, {155, 0})) page = i;
  }
  ImGui::EndGroup();
}

}  // namespace

// Takes at most one result and never waits. An empty channel leaves the state untouched; a byte
// count, an error from the worker and a channel closed without a message all end the measurement
// and stamp the time, so a failure is retried after the interval and not in the next frame.
void poll_cache_measurement(PreferencesWindowState& s, CacheClock::time_point now) {
  if (!s.measuring) return;
  base::Received<document::StepCacheUsage> received = s.measuring->try_recv();
  if (received.status == base::RecvStatus::empty) return;
  if (received.status == base::RecvStatus::disconnected) {
    s.usage = {.kind = CacheUsage::Kind::message, .message = "The CAD cache measurement stopped unexpectedly."};
  } else if (*received.value) {
    // The first dereference reaches the worker's result, the second its byte count.
    s.usage = {.kind = CacheUsage::Kind::bytes, .bytes = **received.value};
  } else {
    s.usage = {.kind = CacheUsage::Kind::message, .message = received.value->error()};
  }
  s.measured_at = now;
  s.measuring.reset();
}

// Starts a measurement unless one is running, a clearing is under way or the last one is too
// recent; with no earlier time it is due at once. Returns true only when a worker was started.
bool start_cache_measurement_when_due(PreferencesWindowState& s, CacheClock::time_point now,
                                      const CacheWorkers& workers, const document::RepaintRequest& repaint) {
  if (s.measuring || s.clearing) return false;
  if (s.measured_at && now - *s.measured_at < cache_measurement_interval) return false;
  auto [sender, receiver] = base::make_channel<document::StepCacheUsage>();
  base::Result<base::Worker> worker = workers.spawn_usage(std::move(sender), repaint);
  if (!worker) {
    s.usage = {.kind = CacheUsage::Kind::message, .message = "Could not start CAD cache measurement: " + worker.error()};
    // A failed start is stamped as well, otherwise it would be tried again every frame.
    s.measured_at = now;
    return false;
  }
  // Replacing the handle joins a measurement that a clearing made stale (a short walk of one folder).
  s.usage_worker = std::move(*worker);
  s.measuring = std::move(receiver);
  // Only a measurement without an earlier time shows the moving bar; later ones keep the previous
  // figure or message on screen until their result arrives.
  if (!s.measured_at) s.usage = {.kind = CacheUsage::Kind::measuring};
  return true;
}

// Does nothing while a clearing is under way. Once the receiver is stored, `clearing` blocks both
// a second clearing and new measurements; a failed start leaves it empty, so the button stays
// usable and the error is shown as the status.
void start_cache_clear(PreferencesWindowState& s, const CacheWorkers& workers, const document::RepaintRequest& repaint) {
  if (s.clearing) return;
  auto [sender, receiver] = base::make_channel<document::StepCacheCleared>();
  base::Result<base::Worker> worker = workers.spawn_clear(std::move(sender), repaint);
  if (!worker) {
    s.cache_status = "Could not start CAD cache cleanup: " + worker.error();
    s.cache_status_is_error = true;
    return;
  }
  s.clear_worker = std::move(*worker);
  s.clearing = std::move(receiver);
  s.cache_status.reset();
}

// Returns the filled share of the bar from 0 to 1: 1.5 GiB of a 3 GiB limit gives 0.5, and 4 GiB
// gives 1. A limit of 0 counts as 1, which avoids a division by zero, and without a limit the bar
// stays empty.
float cache_usage_fill(std::uint64_t bytes, std::optional<std::uint32_t> limit_gib) {
  if (!limit_gib) return 0.0f;
  const double limit = double(std::max<std::uint32_t>(*limit_gib, 1)) * gib;
  return float(std::min(double(bytes) / limit, 1.0));
}

// For 1610612736 bytes and a limit of 3 the text is "1.50 / 3 GiB used". The limit has the same
// floor of 1 as in cache_usage_fill, so text and bar agree; the usage itself is not capped and may
// exceed the limit shown.
std::string cache_usage_text(std::uint64_t bytes, std::optional<std::uint32_t> limit_gib) {
  char buffer[96];
  if (limit_gib) {
    std::snprintf(buffer, sizeof buffer, "%.2f / %u GiB used", double(bytes) / gib,
                  unsigned(std::max<std::uint32_t>(*limit_gib, 1)));
  } else {
    std::snprintf(buffer, sizeof buffer, "%.2f GiB used (unlimited)", double(bytes) / gib);
  }
  return buffer;
}

// Turning "unlimited" on discards the number, so turning it off again gives the default limit and
// not the one set before.
void set_cache_unlimited(Preferences& preferences, bool unlimited) {
  if (unlimited) {
    preferences.step_cache_limit_gib.reset();
  } else {
    preferences.step_cache_limit_gib = default_cache_limit_gib;
  }
}

// Draws the whole dialog and reports whether a page changed the preferences and whether the dialog
// stays open. The page list runs before the switch, so a click shows the new page in the same
// frame. A close request from a page or the button only clears `open` in the report, after
// everything has been drawn.
windows::WindowReport preferences_dialog_body(PreferencesContext& c, float page_height) {
  windows::WindowReport report;
  ImGui::Dummy({650, 0});
  heading_text("Preferences");
  space(10);
  preferences_page_list(c.state.page);
  ImGui::SameLine();
  {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::Dummy({1, page_height});
    ImGui::GetWindowDrawList()->AddLine({at.x + 0.5f, at.y}, {at.x + 0.5f, at.y + page_height},
                                        ImGui::GetColorU32(ImGuiCol_Separator), 1.0f);
  }
  ImGui::SameLine(0, 8);
  bool close = false;
  // The page number is part of the child's id, so each page keeps a scroll position of its own.
  ImGui::PushID(int(c.state.page));
  if (ImGui::BeginChild("korvaine_preferences_content", {470, page_height})) {
    switch (c.state.page) {
      case 0: report.changed = general_page(c); break;
      case 1: report.changed = view_defaults_page(c, close); break;
      case 2: report.changed = cache_page(c); break;
      default: file_associations_page(); break;
    }
  }
  // EndChild must follow BeginChild even when that returned false, so it stands outside the
  // condition.
  ImGui::EndChild();
  ImGui::PopID();
  space(14);
  ImGui::Separator();
  if (c.save_error) error_line(*c.save_error);
  const char* note = "Changes are saved automatically.";
  const ImGuiStyle& style = ImGui::GetStyle();
  const float button_width = ImGui::CalcTextSize("Close").x + 2 * style.FramePadding.x;
  const float note_width = ImGui::CalcTextSize(note).x;
  const float right = ImGui::GetWindowContentRegionMax().x;
  // Aligns the note and the button to the right edge: with an edge at 650, a button of 50, spacing
  // of 8 and a note of 200, the note starts at 392. The maximum keeps it from moving left of the
  // current cursor when space is short.
  ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), right - button_width - style.ItemSpacing.x - note_width));
  ImGui::AlignTextToFramePadding();
  secondary_text(note);
  ImGui::SameLine();
  if (ImGui::Button("Close")) close = true;
  report.open = !close;
  return report;
}

windows::WindowReport preferences_window(UpdateContext& u, windows::WindowsHost& host, float page_height) {
  // One set of workers, built on the first call and shared by later ones.
  static const CacheWorkers production;
  ViewerState& state = u.state;
  // The repaint callback is handed on to the workers, so it captures this pointer by value and not
  // a reference to a local of this call. The callbacks that capture `state` or `u` by reference
  // are called only while the body draws.
  shell::Context* context = &u.context;
  PreferencesContext c{
      .state = host.preferences,
      .preferences = state.preferences,
      .save_error = state.status_error,
      .now = u.now,
      .workers = production,
      .repaint = [context] { context->request_repaint(); },
      .repaint_after = [context](std::uint32_t ms) { context->request_repaint_after(ms); },
      .apply_drag_mode = [&state](DragMode3d mode) { state.drag_mode_3d = mode; },
      .apply_lighting_scene =
          [&state](LightingScene3d scene) {
            choose_lighting_preset(scene, state.lighting_scene, state.environment, state.preferences);
          },
      .open_default_material_editor = [&u] { u.window.default_material_window_open = true; },
  };
  return preferences_dialog_body(c, page_height);
}

}  // namespace korvaine::app::ui

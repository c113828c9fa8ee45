#include "apps/korvaine/src/app/windows/windows.h"

#include <SDL2/SDL_scancode.h>
#include <imgui.h>

#include <algorithm>
#include <cfloat>

#include "apps/korvaine/src/app/navigation/install.h"
#include "apps/korvaine/src/app/ui/modal_dialog.h"
#include "apps/korvaine/src/app/ui_rows/ui_rows.h"
#include "libs/base/text.h"
#include "libs/geometry2d/glyph_run.h"
#include "platform/desktop/trash.h"

namespace korvaine::app::windows {

namespace fs = std::filesystem;
using Kind = OpenWindow::Kind;

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

bool plain_press(const shell::Frame* frame, SDL_Scancode code) {
  if (!frame) return false;
  return std::any_of(frame->key_presses.begin(), frame->key_presses.end(), [&](const shell::KeyPress& p) {
    return p.scancode == code && !p.alt && !p.ctrl && !p.shift && !p.super;
  });
}

// One window frame with its close control; false when it was closed this frame.
struct FrameSpec {
  const char* title_and_id;  // "Title###id"
  ImVec2 default_size;
  ImVec2 minimum_size{0, 0};
  ImVec2 maximum_size{FLT_MAX, FLT_MAX};
};

template <class Body>
bool framed_window(const FrameSpec& spec, Body&& body, ImVec2* rect_min = nullptr, ImVec2* rect_max = nullptr) {
  bool open = true;
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->GetCenter(), ImGuiCond_Appearing, {0.5f, 0.5f});
  ImGui::SetNextWindowSize(spec.default_size, ImGuiCond_Appearing);
  if (spec.minimum_size.x > 0 || spec.maximum_size.x < FLT_MAX) {
    ImGui::SetNextWindowSizeConstraints(spec.minimum_size, spec.maximum_size);
  }
  if (ImGui::Begin(spec.title_and_id, &open, ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings)) {
    if (!body()) open = false;
  }
  if (rect_min) *rect_min = ImGui::GetWindowPos();
  if (rect_max) *rect_max = {ImGui::GetWindowPos().x + ImGui::GetWindowSize().x,
                             ImGui::GetWindowPos().y + ImGui::GetWindowSize().y};
  ImGui::End();
  return open;
}

void persist_into_status(ViewerState& state) {
  base::Result<void> saved = state.save_preferences ? state.save_preferences(state.preferences)
                                                    : base::Result<void>();
  if (saved) {
    state.status_error.reset();
  } else {
    state.status_error = saved.error();
  }
}

// The Preferences modal: its body, or until one is installed the heading and a Close button.
// Close, a click on the backdrop and Escape close it; a change is saved at once.
void show_preferences(UpdateContext& u, WindowsHost& host) {
  const float content_height = preferences_content_height(ImGui::GetMainViewport()->WorkSize.y);
  WindowReport report;
  const ui::ModalDialogOutcome outcome = ui::show_modal_dialog(
      {.id = "korvaine_preferences",
       .enter_pressed = plain_press(u.frame, SDL_SCANCODE_RETURN),
       .escape_pressed = plain_press(u.frame, SDL_SCANCODE_ESCAPE)},
      [&] {
        if (host.contents.preferences) {
          report = host.contents.preferences(u, host, content_height);
        } else {
          ImGui::TextUnformatted("Preferences");
          if (ImGui::Button("Close")) report.open = false;
        }
        return report.open;
      });
  if (report.changed) persist_into_status(u.state);
  // The body may have opened another window in place of this one ("Configure…").
  if (outcome.closed() && u.window.open_window.is(Kind::preferences)) u.window.open_window = {};
}

// The record as two grids, until the window's own contents (materials, lights, textures) land.
void file_information_rows(const FileInformation& info) {
  const auto row = [](const char* label, const std::string& value) {
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    ImGui::TextUnformatted(label);
    ImGui::TableNextColumn();
    ImGui::TextUnformatted(value.c_str());
  };
  if (ImGui::BeginTable("korvaine_file_info_general", 2)) {
    row("Path", base::utf8_lossy(info.path.native()));
    row("Format", info.format);
    if (info.file_size_bytes) row("File size", ui_rows::format_byte_size(*info.file_size_bytes));
    ImGui::EndTable();
  }
  ImGui::Dummy({0, 12});
  ImGui::TextUnformatted("Geometry");
  if (ImGui::BeginTable("korvaine_file_info_geometry", 2)) {
    row("Vertices / control points", std::to_string(info.vertex_count));
    row("Triangles", std::to_string(info.triangle_count));
    row("Line segments", std::to_string(info.segment_count));
    row("Meshes", std::to_string(info.mesh_count));
    row("Vector objects", std::to_string(info.vector_object_count));
    ImGui::EndTable();
  }
}

void show_file_information(UpdateContext& u, WindowsHost& host) {
  if (!u.state.model) {
    u.window.open_window = {};
    return;
  }
  const FileInformation info = file_information(*u.state.model, u.state.atlases ? &*u.state.atlases : nullptr);
  const bool open = framed_window({"File Information###korvaine_file_info_dialog", {560, 520}, {420, 300}}, [&] {
    if (host.contents.file_information) return host.contents.file_information(u, info).open;
    file_information_rows(info);
    return true;
  });
  if (!open) u.window.open_window = {};
}

// The drawing's layers with a check box each, until the Layers window's own rows replace them.
bool layer_rows(UpdateContext& u, WindowsHost& host) {
  const loader::SharedModel& model = u.state.model;
  bool changed = false;
  for (std::size_t i = 0; i < model->layer_names.size(); ++i) {
    const std::string& name = model->layer_names[i];
    bool visible = !u.state.hidden_layers.contains(name);
    ImGui::PushID(int(i));
    if (ImGui::Checkbox(name.c_str(), &visible)) {
      host.layers.selected = i;
      changed = true;
      if (visible) {
        u.state.hidden_layers.erase(name);
      } else {
        u.state.hidden_layers.insert(name);
      }
    }
    if (host.layers.selected == i && host.layers.scroll_to_selection) {
      ImGui::SetScrollHereY(0.5f);
      host.layers.scroll_to_selection = false;
    }
    ImGui::PopID();
  }
  return changed;
}

void show_layers(UpdateContext& u, WindowsHost& host) {
  if (!u.state.model) {
    u.window.open_window = {};
    return;
  }
  if (!u.window.trash_prompt) {
    const LayerKeys keys{.up = plain_press(u.frame, SDL_SCANCODE_UP),
                         .down = plain_press(u.frame, SDL_SCANCODE_DOWN),
                         .space = plain_press(u.frame, SDL_SCANCODE_SPACE)};
    apply_layer_keys(u.state, host.layers, keys);
  }
  bool changed = false;
  const bool open = framed_window({"Layers###korvaine_layers_window", {320, 400}}, [&] {
    if (host.contents.layers) {
      const WindowReport report = host.contents.layers(u, host);
      changed = report.changed;
      return report.open;
    }
    changed = layer_rows(u, host);
    return true;
  });
  if (changed) refresh_drawing_state(u.state);
  if (!open) u.window.open_window = {};
}

void show_simple_window(UpdateContext& u, const FrameSpec& spec, const std::function<WindowReport(UpdateContext&)>& body) {
  const bool open = framed_window(spec, [&] { return body ? body(u).open : true; });
  if (!open) u.window.open_window = {};
}

}  // namespace

std::string file_format_text(const fs::path& path) {
  const fs::path extension = path.extension();
  const std::string& native = extension.native();
  if (native.size() <= 1 || !base::is_valid_utf8(native)) return "Unknown";
  std::string text = native.substr(1);
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  }
  return text;
}

std::uint64_t geometry_point_count(const geometry2d::NativeGeometry& geometry) {
  using namespace geometry2d;
  auto path_points = [](const Path& p) -> std::uint64_t {
    std::uint64_t n = 1;
    for (const BezierSegment& segment : p.segments) {
      n += std::visit(Overloaded{[](const LineTo&) -> std::uint64_t { return 1; },
                                 [](const QuadraticTo&) -> std::uint64_t { return 2; },
                                 [](const CubicTo&) -> std::uint64_t { return 3; },
                                 [](const ArcTo&) -> std::uint64_t { return 1; }},
                      segment);
    }
    return n;
  };
  return std::visit(
      Overloaded{
          [](const Line&) -> std::uint64_t { return 2; },
          [](const Arc&) -> std::uint64_t { return 1; },
          [](const EllipticalArc&) -> std::uint64_t { return 1; },
          [](const Polyline& p) -> std::uint64_t { return p.points.size(); },
          [](const Spline& s) -> std::uint64_t { return s.control_points.size(); },
          path_points,
          [&](const GlyphRun& run) -> std::uint64_t {
            std::uint64_t n = 0;
            for (const PlacedGlyph& glyph : run.glyphs) {
              for (const Path& contour : glyph.outline->contours) n += path_points(contour);
            }
            return n;
          },
      },
      geometry);
}

FileInformation file_information(const document::LoadedModel& model, const gpu_3d_renderer::RendererScene* atlases) {
  FileInformation info;
  info.path = model.path;
  info.format = file_format_text(model.path);
  std::error_code error;
  const std::uintmax_t size = fs::file_size(model.path, error);
  if (!error) info.file_size_bytes = size;
  for (const document::DrawingItem& item : model.items) {
    info.vector_object_count += geometry2d::drawn_geometry_count(item.geometry);
    for (const geometry2d::NativeGeometry& g : item.geometry) info.vertex_count += geometry_point_count(g);
  }
  if (model.scene) {
    const gpu_3d_renderer::SceneStatistics s =
        atlases ? atlases->statistics : gpu_3d_renderer::statistics_of(*model.scene);
    info.vertex_count += s.vertex_count;
    info.triangle_count = s.triangle_count;
    info.segment_count = s.segment_count;
    info.mesh_count = s.mesh_count;
  }
  return info;
}

float preferences_content_height(float window_height_pt) {
  return std::clamp(window_height_pt - 180.0f, 180.0f, 360.0f);
}

void poll_cache_clearing(PreferencesWindowState& p) {
  if (!p.clearing) return;
  base::Received<document::StepCacheCleared> received = p.clearing->try_recv();
  if (received.status == base::RecvStatus::empty) return;
  if (received.status == base::RecvStatus::disconnected) {
    p.cache_status = "The CAD cache cleanup stopped unexpectedly.";
    p.cache_status_is_error = true;
    p.clearing.reset();
    return;
  }
  p.cache_status_is_error = !*received.value;
  p.cache_status = *received.value ? std::string("CAD file cache cleared.") : received.value->error();
  p.clearing.reset();
  p.measuring.reset();
  p.measured_at.reset();
}

bool apply_layer_keys(ViewerState& state, LayersWindowState& layers, const LayerKeys& keys) {
  const std::size_t count = state.model ? state.model->layer_names.size() : 0;
  if (count == 0) return false;
  if (layers.selected && *layers.selected >= count) layers.selected.reset();
  if (keys.down) {
    layers.selected = layers.selected ? std::min(*layers.selected + 1, count - 1) : 0;
    layers.scroll_to_selection = true;
  }
  if (keys.up) {
    layers.selected = layers.selected ? (*layers.selected == 0 ? 0 : *layers.selected - 1) : count - 1;
    layers.scroll_to_selection = true;
  }
  if (!keys.space || !layers.selected) return false;
  const std::string& name = state.model->layer_names[*layers.selected];
  if (!state.hidden_layers.erase(name)) state.hidden_layers.insert(name);
  refresh_drawing_state(state);
  return true;
}

void show_open_window(UpdateContext& u, WindowsHost& host) {
  poll_cache_clearing(host.preferences);
  switch (u.window.open_window.kind) {
    case Kind::none: break;
    case Kind::preferences: show_preferences(u, host); break;
    case Kind::file_information: show_file_information(u, host); break;
    case Kind::layers: show_layers(u, host); break;
    case Kind::help:
      // The contents keep 520 points of width inside the window's padding.
      show_simple_window(u, {"Help###korvaine_help_window", {760, 600}, {536, 200}, {760, FLT_MAX}},
                         host.contents.help);
      break;
    case Kind::licenses:
      show_simple_window(u, {"Third-Party Licenses###korvaine_third_party_licenses_dialog", {720, 600}, {480, 320}},
                         host.contents.licenses);
      break;
    case Kind::about:
      show_simple_window(u, {"About Korvaine###korvaine_about_window", {716, 740}}, host.contents.about);
      if (u.window.open_window.is(Kind::about)) u.context.request_repaint();
      break;
  }
  if (about_music::update_music_fade(host.music, u.window.open_window.is(Kind::about), u.now)) {
    u.context.request_repaint_after(16);
  }
}

void show_trash_confirmation(UpdateContext& u, WindowsHost& host) {
  show_move_to_trash_confirmation(u, host.move_to_trash ? host.move_to_trash : TrashMover(desktop::move_to_trash));
}

void install_window_hooks(UpdateHooks& hooks, std::shared_ptr<WindowsHost> host) {
  hooks.trash_confirmation = [host](UpdateContext& u) { show_trash_confirmation(u, *host); };
  hooks.windows = [host](UpdateContext& u) { show_open_window(u, *host); };
  hooks.start_about_music = [host](UpdateContext& u) { about_music::start_about_music(host->music, u.state.error_text); };
}

}  // namespace korvaine::app::windows

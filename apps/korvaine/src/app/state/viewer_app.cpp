#include "apps/korvaine/src/app/state/viewer_app.h"

#include <fcntl.h>
#include <imgui.h>
#include <unistd.h>


#include "apps/korvaine/src/app/cad_visibility/cad_visibility.h"
#include "apps/korvaine/src/app/navigation/navigation.h"
#include "apps/korvaine/src/app/navigation/preloading.h"
#include "apps/korvaine/src/app/third_party/third_party_licenses_window.h"
#include "apps/korvaine/src/app/ui/about_window.h"
#include "apps/korvaine/src/app/ui/cad_tree_window.h"
#include "apps/korvaine/src/app/ui/export_dialog.h"
#include "apps/korvaine/src/app/ui/panel_hooks.h"
#include "apps/korvaine/src/app/ui/file_info_window.h"
#include "apps/korvaine/src/app/ui/help_window.h"
#include "apps/korvaine/src/app/ui/layers_window.h"
#include "apps/korvaine/src/app/ui/material_editor.h"
#include "apps/korvaine/src/app/ui/preferences_window.h"
#include "apps/korvaine/src/gpu_3d_renderer/gpu_preload.h"
#include "apps/korvaine/src/gpu_3d_renderer/lighting_services.h"
#include "apps/korvaine/src/gpu_3d_renderer/path_tracing/preload.h"
#include "apps/korvaine/src/app/update/scene_paint.h"
#include "apps/korvaine/src/app/update/viewer_background.h"

namespace korvaine::app {

ViewerApp::ViewerApp(AppStateInputs inputs, std::unique_ptr<ViewerState> state)
    : inputs_(std::move(inputs)), state_(std::move(state)) {
  state_->fullscreen = inputs_.context && inputs_.context->is_fullscreen();
  channels_.graphics_ready = std::move(inputs_.graphics_ready);
  channels_.first_view_drawn = std::move(inputs_.first_view_drawn);
  channels_.requests = std::move(inputs_.requests);
  channels_.gui = inputs_.gui;
  // The scene preload of the current and next file; path tracing has its own.
  hooks_.start_gpu_preload = [](UpdateContext& u) {
    const ViewerState& s = u.state;
    if (!u.frame || s.display_mode == DisplayMode3d::path_tracing) return;
    gpu_3d_renderer::start_gpu_preload(u.frame->render_state, next_preloaded_scene(s),
                                       s.atlases ? &*s.atlases : nullptr,
                                       s.preferences.shading_mode_3d == ShadingMode3d::simple);
  };
  // Path tracing: its own preload of the current and next file and the release of its scene when
  // the mode or document goes; the panel hooks hold the display mode's fallback.
  hooks_.release_path_tracing_scene = [](UpdateContext&) { gpu_3d_renderer::release_path_tracing_scene(); };
  hooks_.start_path_tracing_preload = [context = inputs_.context](UpdateContext& u) {
    namespace pt = gpu_3d_renderer::path_tracing;
    const ViewerState& s = u.state;
    pt::PreloadRequest request;
    if (s.atlases && s.atlases->gpu_data && s.atlases->transforms) {
      request.current = pt::PreloadDocument{s.atlases->gpu_data, s.atlases->transforms};
    }
    if (const gpu_3d_renderer::RendererScene* next = next_preloaded_scene(s); next && next->gpu_data && next->transforms) {
      request.next = pt::PreloadDocument{next->gpu_data, next->transforms};
    }
    request.request_repaint = [context] {
      if (context) context->request_repaint();
    };
    pt::start_path_tracing_preload(pt::published_path_tracing_state(), request);
  };
  // The window's 3D paint; the bloom watch reads the renderer's bloom status cell.
  auto cells = std::make_shared<gpu_3d_renderer::SceneStatusCells>();
  window_.bloom.status = std::shared_ptr<std::atomic<std::uint8_t>>(cells, &cells->bloom_status);
  window_.scene_cells = cells;
  fill_3d_paint_hooks(hooks_, inputs_.context, std::move(cells), [this] { return export_flow_.capture_hdr; });
  hooks_.export_stages = [this](UpdateContext& u) { export_stages(u, export_flow_); };
  hooks_.export_dialog = [this](UpdateContext& u) { export_dialog_step(u, export_flow_); };
  export_flow_.request_repaint = [context = inputs_.context] {
    if (context) context->request_repaint();
  };
  ui::install_export_dialog(export_flow_);
  // The request flag is all the 3D frame needs: its prepare step serves the capture state the
  // paint hook hands it; the update then maps the recorded read-back.
  export_flow_.hooks.start_hdr_capture = [](UpdateContext&, gpu_2d_capture::CaptureState&) {};
  export_flow_.hooks.poll_hdr_capture = [this](UpdateContext& u,
                                               const std::shared_ptr<gpu_2d_capture::CaptureState>& capture) {
    gpu_3d_renderer::begin_hdr_capture_readback(capture, export_flow_.request_repaint);
    if (u.frame) u.frame->render_state.device.poll(false);
  };
  ui::install_panel_hooks(hooks_);
  windows::install_window_hooks(hooks_, windows_);
  windows_->contents.layers = ui::layers_window;
  windows_->contents.preferences = ui::preferences_window;
  windows_->contents.file_information = ui::file_information_window;
  hooks_.default_material_window = ui::show_default_material_window;
  cad_visibility::install_cad_panel_hook(hooks_, ui::cad_tree_window);
  third_party::install_licenses_window(windows_->contents);
  windows_->contents.help = [](UpdateContext&) { return windows::WindowReport{.open = !ui::help_window_contents()}; };
  install_about_window();
  if (inputs_.request_log) {
    request_log_ = base::UniqueFd(
        ::open(inputs_.request_log->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
    channels_.record_request = [this](const instance::HandoffRequest& request) { record_request(request); };
  }
}

void ViewerApp::install_about_window() {
  auto about = std::make_shared<ui::AboutSceneState>();
  windows_->contents.about = [about](UpdateContext& u) {
    const std::optional<ui::AboutSceneServices> services = ui::about_scene_services(u);
    const std::chrono::duration<float> elapsed = u.now - u.window.open_window.about_opened;
    const ui::AboutFrame frame{.input_time_s = ImGui::GetTime(),
                               .elapsed_s = elapsed.count(),
                               .services = services ? &*services : nullptr,
                               .renderer = u.frame ? &u.frame->renderer : nullptr};
    return windows::WindowReport{.open = !ui::show_about_window(*about, frame)};
  };
  // After the windows step of every frame without the About window: its lens clock restarts and
  // its large GPU targets go.
  hooks_.windows = [windows = hooks_.windows, about](UpdateContext& u) {
    if (windows) windows(u);
    if (u.window.open_window.is(OpenWindow::Kind::about)) return;
    ui::about_window_closed(*about, [&u] {
      if (u.frame) gpu_3d_renderer::release_about_gpu_targets(u.frame->render_state);
    });
  };
}

ViewerApp::~ViewerApp() {
  // The loader threads are joined with the state: a CAD read in its worker must not hold the
  // closing window until it finishes.
  if (state_) cancel_all_loads(*state_);
  // The start-up may wait for the first view, which no frame draws now, or still measure for
  // its report: the sender's end tells it the window is gone.
  channels_.first_view_drawn.reset();
  inputs_.graphics_startup.join();
}

void ViewerApp::record_request(const instance::HandoffRequest& request) {
  if (!request_log_.valid()) return;
  auto text = instance::encode_handoff_request(request);
  if (!text) return;
  // One write per line, so a reader never sees half a request.
  std::string line = *text + "\n";
  [[maybe_unused]] ssize_t written = ::write(request_log_.get(), line.data(), line.size());
}

UpdateContext ViewerApp::context_for(shell::Context& context, shell::Frame* frame) {
  const auto now = inputs_.clock ? inputs_.clock() : std::chrono::steady_clock::now();
  return UpdateContext{*state_, window_, context, hooks_, now, frame};
}

void ViewerApp::update(shell::Frame& frame) {
  UpdateContext u = context_for(frame.context, &frame);
  app_update(u, channels_);
}

void ViewerApp::idle(shell::Context& context) {
  UpdateContext u = context_for(context, nullptr);
  app_idle(u, channels_);
}

std::array<float, 4> ViewerApp::clear_color(const shell::RenderState& render_state) {
  UpdateContext u = context_for(*inputs_.context, nullptr);
  return app_clear_color(u, render_state.target_format == gpu::TextureFormat::rgba16f);
}

void ViewerApp::exit() { scene_cleanup_worker(*state_); }

base::Result<std::unique_ptr<shell::App>> new_viewer_app(AppStateInputs inputs) {
  auto state = new_viewer_state({.rows = inputs.rows, .preferences = inputs.preferences});
  if (!state) return std::move(state).take_error();
  open_startup_document(**state, std::move(inputs.startup_load), inputs.startup_path);
  return std::unique_ptr<shell::App>(new ViewerApp(std::move(inputs), std::move(*state)));
}

}  // namespace korvaine::app

#include "apps/korvaine/src/app/state/viewer_app.h"

#include <fcntl.h>
#include <imgui.h>
#include <unistd.h>

#include <variant>

namespace korvaine::app {

ViewerApp::ViewerApp(AppStateInputs inputs) : inputs_(std::move(inputs)) {
  fullscreen_ = inputs_.context && inputs_.context->is_fullscreen();
  if (inputs_.request_log) {
    request_log_ = base::UniqueFd(
        ::open(inputs_.request_log->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
  }
}

ViewerApp::~ViewerApp() {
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

void ViewerApp::take_graphics_result() {
  if (graphics_ready_ || graphics_failure_) return;
  auto received = inputs_.graphics_ready.try_recv();
  if (received.status == base::RecvStatus::value) {
    inputs_.preferences = std::move(*received.value);
    graphics_ready_ = true;
  } else if (received.status == base::RecvStatus::disconnected) {
    graphics_failure_ = "Graphics initialization failed.";
  }
}

void ViewerApp::drain_requests(shell::Context& context) {
  bool any = false;
  for (;;) {
    auto received = inputs_.requests.try_recv();
    if (received.status != base::RecvStatus::value) break;
    any = true;
    const instance::HandoffRequest& request = *received.value;
    record_request(request);
    if (const auto* menu = std::get_if<instance::MenuRequest>(&request)) {
      if (menu->command == instance::MenuCommand::quit) context.close();
      if (menu->command == instance::MenuCommand::fullscreen) {
        fullscreen_ = !fullscreen_;
        context.set_fullscreen(fullscreen_);
      }
    }
  }
  if (any) context.restore_and_focus();
}

void ViewerApp::show_startup_screen(shell::Frame& frame) {
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->WorkPos);
  ImGui::SetNextWindowSize(viewport->WorkSize);
  ImGui::Begin("startup_graphics_status", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus);
  auto centered = [&](const char* text, float y) {
    ImVec2 size = ImGui::CalcTextSize(text);
    ImGui::SetCursorPos({(viewport->WorkSize.x - size.x) * 0.5f, y});
    ImGui::TextUnformatted(text);
  };
  float middle = viewport->WorkSize.y * 0.5f;
  if (graphics_failure_) {
    centered(graphics_failure_->c_str(), middle);
  } else {
    centered("PREPARING GRAPHICS", middle - ImGui::GetTextLineHeightWithSpacing());
    centered("Compiling shaders\xE2\x80\xA6", middle);
  }
  ImGui::End();
  frame.context.request_repaint_after(16);
}

void ViewerApp::update(shell::Frame& frame) {
  take_graphics_result();
  if (!graphics_ready_) {
    // Requests wait in their channel until graphics are ready.
    show_startup_screen(frame);
    return;
  }
  drain_requests(frame.context);
  // A failed send (the bar's queue full or its socket missing) is tried again at a later
  // frame, which is asked for since nothing else may wake the loop.
  auto sent = menu_state_.send_if_changed(
      {.available = true, .document = false, .files = 0, .fullscreen = fullscreen_});
  if (!sent) frame.context.request_repaint_after(250);
}

std::unique_ptr<shell::App> new_viewer_app(AppStateInputs inputs) {
  return std::make_unique<ViewerApp>(std::move(inputs));
}

}  // namespace korvaine::app

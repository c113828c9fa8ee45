// The application state the window runs: built once by the application creator on the GUI
// thread and updated there once per frame by app_update (app/update/update.h). It owns the
// document state (ViewerState with its workers), the window state, the request channel, the
// graphics start-up worker and its result channel, and the threads that feed the requests.
// The start-up file's load is adopted (or a pending path opened) when the state is built.
//
// Test hook: when the inputs name a request log (main sets it from KORVAINE_TEST_REQUEST_LOG),
// every request taken from the request channel is appended to it as one line of its JSON text
// (the file is created mode 0600; a symbolic link there is refused).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "apps/korvaine/src/app/creator/app_creator.h"
#include "apps/korvaine/src/app/export_flow/export_flow.h"
#include "apps/korvaine/src/app/state/viewer_state.h"
#include "apps/korvaine/src/app/update/update.h"
#include "apps/korvaine/src/app/windows/windows.h"
#include "libs/base/files.h"
#include "platform/shell/shell.h"

namespace korvaine::app {

class ViewerApp : public shell::App {
 public:
  ViewerApp(AppStateInputs inputs, std::unique_ptr<ViewerState> state);
  ~ViewerApp() override;

  void update(shell::Frame& frame) override;
  void idle(shell::Context& context) override;
  std::array<float, 4> clear_color(const shell::RenderState& render_state) override;
  void exit() override;

  // The start-up screen's failure text, set when the graphics start-up ended without result.
  const std::optional<std::string>& graphics_failure() const { return window_.graphics_failure; }
  bool graphics_ready() const { return window_.graphics_ready; }
  ViewerState& state() { return *state_; }
  // The export of the current view; tests set its hooks (dialog, save dialog).
  ExportFlow& export_flow() { return export_flow_; }
  const WindowState& window() const { return window_; }
  WindowState& window() { return window_; }
  windows::WindowsHost& windows() { return *windows_; }

 private:
  void record_request(const instance::HandoffRequest& request);
  void install_about_window();
  UpdateContext context_for(shell::Context& context, shell::Frame* frame);

  AppStateInputs inputs_;
  std::unique_ptr<ViewerState> state_;
  WindowState window_;
  UpdateChannels channels_;
  UpdateHooks hooks_;
  ExportFlow export_flow_;
  std::shared_ptr<windows::WindowsHost> windows_ = std::make_shared<windows::WindowsHost>();
  base::UniqueFd request_log_;  // the test hook's file
};

// Builds the state (its workers started in order over the inputs' format table, then the
// start-up file adopted or the pending path opened) and the adapter around it. Fails with the
// start text of a worker that cannot start ("failed to start the foreground image loader: …").
base::Result<std::unique_ptr<shell::App>> new_viewer_app(AppStateInputs inputs);

}  // namespace korvaine::app

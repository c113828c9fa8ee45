// The application state the window runs: built once by the application creator on the GUI
// thread and updated there once per frame. It owns the request channel, the graphics start-up
// worker and its result channel.
//
// What it does so far: until the graphics start-up delivers, the start-up screen ("PREPARING
// GRAPHICS" / "Compiling shaders…", or "Graphics initialization failed."); then an empty view,
// with the requests of the hand-off listener and the menu drained in order ("Activate" and every
// non-empty batch restore and focus the window, the menu's Quit closes it and Fullscreen
// switches full screen) and the menu state sent to the menu bar each frame (no document, no
// folder list and no windows yet, so commands are always available). Documents, the renderers
// and the panels are not part of it yet.
//
// Test hook: when the inputs name a request log (main sets it from KORVAINE_TEST_REQUEST_LOG),
// every request taken from the request channel is appended to it as one line of its JSON text
// (the file is created mode 0600; a symbolic link there is refused).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "apps/korvaine/src/app/creator/app_creator.h"
#include "apps/korvaine/src/instance/native_bridge.h"
#include "libs/base/files.h"
#include "platform/shell/shell.h"

namespace korvaine::app {

class ViewerApp : public shell::App {
 public:
  explicit ViewerApp(AppStateInputs inputs);
  ~ViewerApp() override;

  void update(shell::Frame& frame) override;

  // The start-up screen's failure text, set when the graphics start-up ended without result.
  const std::optional<std::string>& graphics_failure() const { return graphics_failure_; }
  bool graphics_ready() const { return graphics_ready_; }

 private:
  void take_graphics_result();
  void drain_requests(shell::Context& context);
  void show_startup_screen(shell::Frame& frame);
  void record_request(const instance::HandoffRequest& request);

  AppStateInputs inputs_;
  bool graphics_ready_ = false;
  std::optional<std::string> graphics_failure_;
  bool fullscreen_ = false;
  instance::MenuStateSender menu_state_;
  base::UniqueFd request_log_;  // the test hook's file
};

std::unique_ptr<shell::App> new_viewer_app(AppStateInputs inputs);

}  // namespace korvaine::app

// What every step of the per-frame update works on: the document state, the window state, the
// window's command and repaint handle, the hooks and the frame's instant. GUI thread only.
#pragma once

#include <chrono>

#include "apps/korvaine/src/app/state/viewer_state.h"
#include "apps/korvaine/src/app/update/update_hooks.h"
#include "apps/korvaine/src/app/update/window_state.h"
#include "platform/shell/shell.h"

namespace korvaine::app {

struct UpdateContext {
  ViewerState& state;
  WindowState& window;
  shell::Context& context;
  const UpdateHooks& hooks;
  std::chrono::steady_clock::time_point now;
  shell::Frame* frame = nullptr;  // null where a step runs without a frame (minimised window)
};

}  // namespace korvaine::app

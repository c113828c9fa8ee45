// The per-frame update of the application window: once per frame on the GUI thread it takes
// the graphics start-up's result (showing only the start-up card until then, or for good the
// failure label), then the workers' results, the requests, the keys, the title and the menu
// state, and lays out the frame: the toolbar, the central view, the status overlays, the bars
// over the view, the panels, the notices, the windows and the cursor. Steps other parts fill in
// run through UpdateHooks. Repaints are asked for only as the steps need them, so an idle
// window draws no frames.
#pragma once

#include <functional>
#include <optional>

#include "apps/korvaine/src/app/update/central_view.h"
#include "apps/korvaine/src/app/update/update_context.h"
#include "apps/korvaine/src/instance/handoff_request.h"
#include "apps/korvaine/src/instance/native_bridge.h"
#include "libs/base/channel.h"

namespace korvaine::app {

// The channels and senders the update reads and writes besides the states.
struct UpdateChannels {
  // Delivers the preferences once when the graphics start-up has finished; reset then.
  std::optional<base::Receiver<Preferences>> graphics_ready;
  // Told once by the first frame with graphics ready that shows no loading and no preparation
  // status (the view is drawn; `first_view_told` records it), then kept while the state lives:
  // its end tells the graphics start-up that the window is gone.
  std::optional<base::Sender<bool>> first_view_drawn;
  bool first_view_told = false;
  std::optional<base::Receiver<instance::HandoffRequest>> requests;
  std::function<void(const instance::HandoffRequest&)> record_request;  // test hook; may be empty
  instance::MenuStateSender menu_state;
  loader::SharedGuiContext gui;  // handed to the preload jobs; none: no preloads
};

// The bloom watch of one frame; true when a repaint after 16 ms is wanted. Bloom found
// unavailable ends the watch and resets the shared status.
bool watch_bloom(BloomWatch& bloom);

// Drops a pending export confirmed for a file other than `current_path`.
void drop_stale_export(const ViewerState& state, WindowState& window);

// One frame. `update.frame` must be set.
void app_update(UpdateContext& update, UpdateChannels& channels);

// Whether a frame that shows `view` has the view drawn: nothing is loading, no 3D model or path
// tracing is being prepared.
bool view_settled(const ViewerState& state, const CentralViewFrame& view);

// A wake while the window draws no frames: once graphics are ready, the requests are drained and
// carried out (an Activate restores the window).
void app_idle(UpdateContext& update, UpdateChannels& channels);

// The clear colour of the window for the displayed document.
std::array<float, 4> app_clear_color(const UpdateContext& update, bool half_float_target);

// The menu bar's state: commands are available while no prompt or window is open; the recent
// files whose paths are UTF-8, newest first.
instance::MenuState menu_state_for(const ViewerState& state, const WindowState& window);

}  // namespace korvaine::app

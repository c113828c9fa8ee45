// The requests of the hand-off listener and the menu bar (Activate, Open with a path, and the
// eleven menu commands), drained once per frame once graphics are ready, or on a wake while the
// window is minimised, and carried out in the order received. While the trash prompt is open
// only Quit acts; with a window open only the commands that replace it act; Open, Export,
// Delete, Previous and Next also wait for the default-material window to close. Every batch
// that held a request restores and focuses the window (all that Activate does). GUI thread
// only.
#pragma once

#include <vector>

#include "apps/korvaine/src/app/update/update_context.h"
#include "apps/korvaine/src/instance/handoff_request.h"
#include "libs/base/channel.h"

namespace korvaine::app {

// Carries out one batch in order.
void handle_requests(const std::vector<instance::HandoffRequest>& batch, UpdateContext& update);

// Takes every waiting request without blocking and handles them as one batch; `record` (may be
// empty) sees each request first. Returns how many were taken.
std::size_t drain_requests(base::Receiver<instance::HandoffRequest>& requests, UpdateContext& update,
                           const std::function<void(const instance::HandoffRequest&)>& record = {});

// The Open dialog with the one filter of the supported formats; a chosen file is opened with
// open_path. When the dialog cannot start, "Could not open the file dialog: <reason>" becomes the
// status error.
void show_open_dialog(UpdateContext& update);

// Opens the move-to-trash confirmation for the entry at `folder_index` (dropping an earlier
// prompt and its error); nothing when the index is outside the folder list.
void open_trash_prompt(const ViewerState& state, WindowState& window);

}  // namespace korvaine::app

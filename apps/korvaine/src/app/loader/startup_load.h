// The load of the file given on the command line, started before the window exists:
// `korvaine-initial-image` prepares the file and `korvaine-folder-scan` lists its folder, both
// while the window and the graphics come up. The GUI thread takes the document when the
// initial-image thread has finished and the folder list when the scan delivers it.
//
// The GUI-context slot is set once, by whoever creates the window's context; the folder scan
// reads it after delivering and asks for a repaint only when it is filled.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "apps/korvaine/src/app/loader/document_loader.h"

namespace korvaine::app::loader {

// A shared slot for the GUI context, empty at creation and set at most once.
class GuiContextSlot {
 public:
  // Fills the slot; later calls are ignored. Any thread.
  void set(SharedGuiContext gui);
  // The context once the slot is filled (read with acquire ordering), else null. Any thread.
  SharedGuiContext get() const;

 private:
  mutable std::mutex mutex_;  // guards gui_ while it is written
  SharedGuiContext gui_;
  std::atomic<bool> filled_{false};
};

// What start_initial_loaders hands to the application state. Dropping it abandons the load:
// the initial-image thread is detached, runs to its end and its document is discarded.
struct StartupLoad {
  StartupLoad() = default;
  StartupLoad(StartupLoad&&) noexcept = default;
  StartupLoad& operator=(StartupLoad&&) noexcept = default;
  ~StartupLoad();

  std::filesystem::path path;
  document::SharedProgress progress;
  // The initial-image thread and the document it leaves in `document` before it ends.
  base::Worker initial_image;
  std::shared_ptr<std::optional<PreparedDocument>> document;
  std::shared_ptr<std::atomic<bool>> finished;  // set (release) after `document` is written
  base::Receiver<std::vector<std::filesystem::path>> folder_scan;
  std::shared_ptr<GuiContextSlot> gui_slot;

  // The initial-image thread has ended and its document can be taken without waiting.
  bool ready() const { return finished->load(std::memory_order_acquire); }
  // Joins the thread and takes its document; a thread that left none gives the
  // loader_stopped_text document.
  PreparedDocument take_document();
};

// Starts `korvaine-initial-image` (the path prepared with new_load_progress's progress and no
// view) and `korvaine-folder-scan` (list_folder_files of the path). Fails with "failed to start
// the initial file loader: …" or "failed to start the initial folder scanner: …".
base::Result<StartupLoad> start_initial_loaders(const std::filesystem::path& path,
                                                SharedFormatTable rows);

}  // namespace korvaine::app::loader

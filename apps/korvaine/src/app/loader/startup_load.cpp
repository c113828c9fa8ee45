#include "apps/korvaine/src/app/loader/startup_load.h"

#include <utility>

#include "apps/korvaine/src/app/navigation/folder_files.h"

namespace korvaine::app::loader {

namespace fs = std::filesystem;

void GuiContextSlot::set(SharedGuiContext gui) {
  std::lock_guard lock(mutex_);
  if (filled_.load(std::memory_order_relaxed)) return;
  gui_ = std::move(gui);
  filled_.store(true, std::memory_order_release);
}

SharedGuiContext GuiContextSlot::get() const {
  if (!filled_.load(std::memory_order_acquire)) return nullptr;
  return gui_;  // never written again once filled
}

StartupLoad::~StartupLoad() {
  if (initial_image.joinable()) initial_image.detach();
}

PreparedDocument StartupLoad::take_document() {
  if (initial_image.joinable()) initial_image.join();
  if (document && *document) return std::move(**document);
  return PreparedDocument::failure(loader_stopped_text(path));
}

base::Result<StartupLoad> start_initial_loaders(const fs::path& path, SharedFormatTable rows) {
  StartupLoad load;
  load.path = path;
  load.progress = new_load_progress(path);
  load.document = std::make_shared<std::optional<PreparedDocument>>();
  load.finished = std::make_shared<std::atomic<bool>>(false);
  auto image = base::Worker::spawn(
      "initial-image",
      [path, progress = load.progress, rows, document = load.document, finished = load.finished] {
        // the catch-all per job: a throwing importer still leaves a document behind
        PreparedDocument prepared;
        const bool ok = base::run_guarded(base::current_thread_name(), [&] {
          prepared = load_and_prepare_document(path, std::nullopt, progress, *rows);
        });
        if (!ok) prepared = PreparedDocument::failure(loader_stopped_text(path));
        *document = std::move(prepared);
        finished->store(true, std::memory_order_release);
      });
  if (!image) return base::make_error("failed to start the initial file loader: " + image.error());
  load.initial_image = std::move(*image);

  load.gui_slot = std::make_shared<GuiContextSlot>();
  auto [sender, receiver] = base::make_channel<std::vector<fs::path>>();
  load.folder_scan = std::move(receiver);
  auto scan = base::Worker::spawn("folder-scan", [path, sender = std::move(sender),
                                                  slot = load.gui_slot] {
    if (!sender.send(list_folder_files(path))) return;
    if (SharedGuiContext gui = slot->get()) gui->request_repaint();
  });
  if (!scan) return base::make_error("failed to start the initial folder scanner: " + scan.error());
  scan->detach();  // it owns nothing but its sender; the list it sends carries its result
  return load;
}

}  // namespace korvaine::app::loader

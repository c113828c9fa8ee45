// Opening files and stepping through their folder. Every way of opening a file ends in
// open_path; Previous and Next step with folder_step. Opening an entry shows a cached document
// at once, or sends a LoadJob to `korvaine-loader`; results are accepted with
// take_loader_results only while they are the load the user is waiting for.
// GUI thread only; all functions work on the window-free ViewerState.
#pragma once

#include <cstdint>
#include <filesystem>

#include "apps/korvaine/src/app/navigation/folder_files.h"
#include "apps/korvaine/src/app/navigation/install.h"
#include "apps/korvaine/src/app/state/viewer_state.h"

namespace korvaine::app {

// Opens a file chosen by path: a new open generation (earlier preloads are thrown away), the
// document closed, then the supported files of its folder become the list and the file's entry
// (or the folder's first file when the listing does not hold it) is opened. An unsupported file
// sets the error text of unsupported_file_message and keeps the folder list.
void open_path(ViewerState& state, const std::filesystem::path& path);

// Opens the entry at `folder_index`: resets the view, moves the displayed document into the
// preload cache (or abandons its load), then installs a cached document or sends a load job.
void open_folder_entry(ViewerState& state);

// Steps one entry in the direction of the sign of `delta` (0 counts as forward), wrapping at
// both ends and recording the wrap with `now`, the frame's clock that ends its notice; does
// nothing with fewer than two files.
void folder_step(ViewerState& state, std::int64_t delta, Clock::time_point now);

// Drops everything of the displayed and the pending document (the stashed 3D document and the
// drawing loader too); the folder list stays.
void close_document(ViewerState& state);

// Cancels the current load and every preload in flight, so that a CAD read in its worker ends
// at once: the viewer does this as its window closes, before the loader threads are joined.
void cancel_all_loads(ViewerState& state);

// "Return to the original 3D view": when a 3D document is stashed, it becomes the displayed
// document again with its pan and zoom; the drawing, its measurement, textures and hidden
// layers are dropped. Does nothing otherwise.
void return_to_3d_view(ViewerState& state);

// Shows the 2D drawing of the displayed 3D file: the 3D document (model, renderer handle, pan
// and zoom) is stashed for return_to_3d_view and the drawing becomes the displayed model,
// fitted, with nothing prepared yet.
void stash_3d_document(ViewerState& state, document::LoadedModel drawing);

// What the state opens first: the start-up file's load when there is one (adopt_startup_load),
// else the pending path (open_path), else nothing.
void open_startup_document(ViewerState& state, std::optional<loader::StartupLoad> load,
                           const std::optional<std::filesystem::path>& pending_path);

// Takes every waiting LoadResult without blocking: installs one whose generation is
// `load_generation` and whose path is both `loading_path` and `current_path` (same components);
// drops every other. Returns how many were installed.
std::size_t take_loader_results(ViewerState& state);

// Takes the start-up file's load into a fresh state: a supported file becomes the one-entry
// folder list, current and loading, with the load's progress, until the scan delivers its
// folder; an unsupported one sets the unsupported_file_message text and the load is dropped.
void adopt_startup_load(ViewerState& state, loader::StartupLoad load);

// Installs the start-up document once its thread has finished, when the start-up file is still
// the one loading and current (same_file_path); drops it otherwise. True when it was taken.
bool take_startup_load(ViewerState& state);

// Takes the start-up folder scan's list when it has arrived: while the start-up file is
// current, the list (with the file appended and sorted again when the scan missed it) becomes
// the folder list and the index the file's position; otherwise the list is dropped.
void take_startup_folder_scan(ViewerState& state);

// "<file name>: the background file loader stopped unexpectedly".
std::string background_loader_stopped_text(const std::filesystem::path& path);

}  // namespace korvaine::app

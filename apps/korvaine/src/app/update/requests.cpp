/*
 * Carries out what the hand-off listener and the menu bar ask for. drain_requests empties the
 * channel into a batch, handle_requests walks it in order, and each menu command passes through
 * handle_menu, which tests the blocking dialogs before handing it to the window or document
 * commands. Requests act on the live state, so an earlier one in a batch can change what a later
 * one is allowed to do.
 */
#include "apps/korvaine/src/app/update/requests.h"

#include <variant>

#include "apps/korvaine/src/app/loader/model_importers.h"
#include "apps/korvaine/src/app/navigation/navigation.h"
#include "platform/desktop/file_dialog.h"

namespace korvaine::app {

namespace {

using instance::MenuCommand;
using Kind = OpenWindow::Kind;

// Keeps the stored flag and the window in step; the fullscreen command toggles from that flag, so
// changing only one of them would make the next toggle go wrong.
void set_fullscreen(UpdateContext& u, bool on) {
  u.state.fullscreen = on;
  u.context.set_fullscreen(on);
}

// Fullscreen and the four windows act whenever no trash prompt is open.
bool handle_window_command(MenuCommand command, UpdateContext& u) {
  // The result tells handle_menu whether the command was taken; false passes it on to the document
  // commands.
  switch (command) {
    case MenuCommand::fullscreen: set_fullscreen(u, !u.state.fullscreen); return true;
    case MenuCommand::preferences: u.window.open_window = {Kind::preferences}; return true;
    case MenuCommand::help: u.window.open_window = {Kind::help}; return true;
    case MenuCommand::licenses: u.window.open_window = {Kind::licenses}; return true;
    case MenuCommand::about:
      run_hook(u.hooks.start_about_music, u);
      u.window.open_window = {Kind::about, u.now};
      return true;
    default: return false;
  }
}

void handle_document_command(MenuCommand command, UpdateContext& u) {
  if (u.window.default_material_window_open) return;
  ViewerState& state = u.state;
  switch (command) {
    case MenuCommand::open:
      // An installed hook replaces the desktop dialog entirely.
      if (u.hooks.show_open_dialog) {
        u.hooks.show_open_dialog(u);
      } else {
        show_open_dialog(u);
      }
      break;
    case MenuCommand::export_view:
      if (state.model) u.window.export_options = default_export_options(u.state.preferences);
      break;
    case MenuCommand::delete_file:
      if (!state.folder_files.empty()) open_trash_prompt(state, u.window);
      break;
    case MenuCommand::previous:
    case MenuCommand::next:
      // A folder with a single file has nothing to step to.
      if (state.folder_files.size() >= 2) folder_step(state, command == MenuCommand::previous ? -1 : 1, u.now);
      break;
    default: break;
  }
}

void handle_menu(MenuCommand command, UpdateContext& u) {
  if (command == MenuCommand::quit) {
    u.context.close();
    return;
  }
  // The order of these tests sets the rules: Quit comes before the prompt test, and window
  // commands before the open-window test so that they can replace a window. A command refused here
  // is dropped, not kept for later.
  if (u.window.trash_prompt) return;
  if (handle_window_command(command, u)) return;
  if (u.window.open_window.none()) handle_document_command(command, u);
}

}  // namespace

ImageExportOptions default_export_options(const Preferences& preferences) {
  ImageExportOptions options;
  options.include_ground_plane = preferences.show_ground_3d;
  options.format = preferences.last_export_format;
  return options;
}

void show_open_dialog(UpdateContext& u) {
  desktop::OpenDialogOptions options;
  options.title = "Open";
  const std::vector<document::ModelFormatRow>& formats = loader::model_formats();
  options.filter.label = document::format_name_list(formats, "and");
  for (const document::ModelFormatRow& row : formats) {
    for (std::string_view ext : row.extensions) options.filter.extensions.emplace_back(ext);
  }
  auto chosen = desktop::show_open_file_dialog(options);
  // Two levels of result: an error means the dialog failed, while success with an empty value
  // means no file was chosen and changes nothing.
  if (!chosen) {
    u.state.status_error = "Could not open the file dialog: " + chosen.error();
    return;
  }
  if (*chosen) open_path(u.state, **chosen);
}

void open_trash_prompt(const ViewerState& state, WindowState& window) {
  // This also covers an empty folder list, where index 0 is already out of range.
  if (state.folder_index >= state.folder_files.size()) return;
  window.trash_prompt = TrashPrompt{state.folder_files[state.folder_index], std::nullopt};
}

void handle_requests(const std::vector<instance::HandoffRequest>& batch, UpdateContext& u) {
  for (const instance::HandoffRequest& request : batch) {
    if (const auto* open = std::get_if<instance::OpenRequest>(&request)) {
      // Tested before open_path, so the preference applies only when no document was current
      // before this request.
      if (!u.state.current_path && u.state.preferences.open_files_fullscreen) set_fullscreen(u, true);
      open_path(u.state, open->path);
    } else if (const auto* menu = std::get_if<instance::MenuRequest>(&request)) {
      handle_menu(menu->command, u);
    }
  }
  // Runs after the whole batch, once however many requests it held; an Activate matches neither
  // branch above and has only this effect.
  if (!batch.empty()) u.context.restore_and_focus();
}

std::size_t drain_requests(base::Receiver<instance::HandoffRequest>& requests, UpdateContext& u,
                           const std::function<void(const instance::HandoffRequest&)>& record) {
  // The batch is complete before anything is handled, so a request arriving during handling waits
  // for the next drain.
  std::vector<instance::HandoffRequest> batch;
  for (;;) {
    auto received = requests.try_recv();
    // Any status other than a value ends the loop, not just an empty channel.
    if (received.status != base::RecvStatus::value) break;
    // Has to come before the push, which moves the request away.
    if (record) record(*received.value);
    batch.push_back(std::move(*received.value));
  }
  handle_requests(batch, u);
  return batch.size();
}

}  // namespace korvaine::app

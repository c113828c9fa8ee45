// A modal dialog on ImGui's popup modal: centred on the main viewport with the dimmed backdrop,
// its body drawn by the caller. Besides the body's own buttons it closes on a primary click on
// the backdrop (outside the dialog while no popup of its own, such as an open drop-down, lies
// over it; such a click closes that drop-down alone) and on Escape (which, with a drop-down of
// its own open, closes that drop-down alone), and it reports Enter so that the caller can confirm. The keys come
// from the caller (the frame's key presses), so the dialog is driven the same way by the window
// and by tests. GUI thread only, inside an ImGui frame.
#pragma once

#include <cstdint>
#include <functional>

namespace korvaine::app::ui {

struct ModalDialogOptions {
  const char* id = "";       // the popup's ImGui id (also its title, never shown)
  float min_width_pt = 0;    // the dialog is at least this wide
  bool enter_pressed = false;
  bool escape_pressed = false;
};

enum class ModalDismissal : std::uint8_t { none, backdrop_click, escape };

struct ModalDialogOutcome {
  bool shown = false;                             // the body ran this frame
  bool enter_pressed = false;                     // Enter arrived while the body was shown
  bool closed_by_body = false;                    // the body returned false
  ModalDismissal dismissed = ModalDismissal::none;  // closed by the backdrop or Escape
  // The dialog is no longer open: the caller drops the state that keeps showing it.
  bool closed() const { return closed_by_body || dismissed != ModalDismissal::none; }
};

// Opens the popup `options.id` when it is not open, then draws it with `body` inside. The body
// returns false to close the dialog. A closed dialog (by the body, the backdrop or Escape) has
// its popup closed in this frame; calling this again opens it anew.
ModalDialogOutcome show_modal_dialog(const ModalDialogOptions& options, const std::function<bool()>& body);

}  // namespace korvaine::app::ui

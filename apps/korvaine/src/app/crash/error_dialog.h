// The plain native error dialog: a modal message box with the error level, the title
// "Korvaine", the text and one OK button. It needs no window, so start-up uses it before the
// window exists. Runs on the calling thread and returns once the user has closed the box; on
// a machine without a display the text goes to standard error instead. The dialog can be
// replaced process-wide (tests record the texts instead of opening boxes).
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace korvaine::app {

using ErrorDialogHook = std::function<void(const std::string& text)>;

// Shows the dialog (or calls the installed hook). Never fails from the caller's view.
void show_error_dialog(std::string_view text);

// Installs `hook` in place of the native dialog and returns the hook it replaces; an empty
// hook restores the native dialog. Safe from any thread.
ErrorDialogHook replace_error_dialog_hook(ErrorDialogHook hook);

}  // namespace korvaine::app

/*
 * Shows a GTK file chooser and turns the answer into an optional path. Both public functions put
 * together a list of filters and an action and hand them to run_chooser, which starts GTK, fills
 * the dialog, blocks in gtk_dialog_run and destroys the dialog again. The overwrite question and
 * the suggested name belong to saving; the open dialog passes a null name to leave them out.
 */
#include "platform/desktop/file_dialog.h"

#include <span>

#include <gtk/gtk.h>

#include <cctype>

namespace korvaine::desktop {

namespace {

std::string with_case(std::string text, bool upper) {
  for (char& c : text) {
    // The cast to unsigned char matters: toupper and tolower are undefined for negative values,
    // which a UTF-8 byte can be as a plain char.
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

// GTK starts once per process; a failed start is final (the display does not come back).
base::Result<void> start_gtk() {
  // gtk_init would end the process when there is no display; the check variant reports it instead.
  static const bool started = gtk_init_check(nullptr, nullptr);
  if (!started) return base::make_error("GTK could not open the display");
  return {};
}

// Lets GTK finish closing the dialog before control returns to the SDL loop.
void drain_gtk_events() {
  while (gtk_events_pending()) gtk_main_iteration();
}

base::Result<std::optional<std::filesystem::path>> run_chooser(GtkFileChooserAction action,
                                                               const std::string& title,
                                                               const char* accept,
                                                               std::span<const FileFilter> filters,
                                                               const std::string* suggested_name) {
  if (auto started = start_gtk(); !started) return std::move(started).take_error();
  GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), nullptr, action, "_Cancel",
                                                  GTK_RESPONSE_CANCEL, accept, GTK_RESPONSE_ACCEPT,
                                                  nullptr);
  if (!dialog) return base::make_error("GTK could not create the file chooser");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  for (const FileFilter& filter : filters) {
    // A filter without patterns would match no file, so it is not offered.
    if (filter.extensions.empty()) continue;
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, filter.label.c_str());
    for (const std::string& pattern : filter_patterns(filter)) gtk_file_filter_add_pattern(gtk_filter, pattern.c_str());
    gtk_file_chooser_add_filter(chooser, gtk_filter);  // the chooser takes the reference
  }
  if (suggested_name) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_current_name(chooser, suggested_name->c_str());
  }
  std::optional<std::filesystem::path> chosen;
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    // NULL when the choice has no local path; chosen then stays empty, as after a cancel. The
    // string belongs to the caller, hence g_free.
    if (gchar* name = gtk_file_chooser_get_filename(chooser)) {
      chosen = std::filesystem::path(name);
      g_free(name);
    }
  }
  gtk_widget_destroy(dialog);
  drain_gtk_events();
  return chosen;
}

}  // namespace

std::vector<std::string> filter_patterns(const FileFilter& filter) {
  std::vector<std::string> patterns;
  // The extensions stl and obj give *.stl, *.obj, *.STL, *.OBJ; a mixed-case name such as part.Stl
  // matches none of them.
  for (bool upper : {false, true}) {
    for (const std::string& ext : filter.extensions) patterns.push_back("*." + with_case(ext, upper));
  }
  return patterns;
}

base::Result<std::optional<std::filesystem::path>> show_open_file_dialog(const OpenDialogOptions& options) {
  std::vector<FileFilter> filters{options.filter};
  filters.insert(filters.end(), options.more_filters.begin(), options.more_filters.end());
  return run_chooser(GTK_FILE_CHOOSER_ACTION_OPEN, options.title, "_Open", filters, nullptr);
}

base::Result<std::optional<std::filesystem::path>> show_save_file_dialog(const SaveDialogOptions& options) {
  return run_chooser(GTK_FILE_CHOOSER_ACTION_SAVE, options.title, "_Save", {&options.filter, 1},
                     &options.suggested_name);
}

}  // namespace korvaine::desktop

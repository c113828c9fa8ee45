// The "Export current view" dialog over one ImageExportOptions record: the file format, the
// encoding options of that format and what the scene includes, then "Choose file…" and
// "Cancel". It keeps nothing of its own: the record lives in the window state while the dialog
// is open (created with default_export_options, dropped on close), so every opening starts from
// the initial values with the last format. The body reports one-frame requests; the export
// flow acts on them. GUI thread only; the section rules are pure.
#pragma once

#include <string_view>

#include "apps/korvaine/src/app/export_flow/export_flow.h"
#include "apps/korvaine/src/image_export/image_export_options.h"

namespace korvaine::app::ui {

using image_export::ExportFormat;

// The display names by format value, and the other choices by option value.
inline constexpr std::string_view export_format_names[] = {"PNG image", "JPEG image", "OpenEXR image",
                                                           "Ultra HDR JPEG image"};
inline constexpr std::string_view png_compression_names[] = {"Fast", "Balanced", "Smallest file"};
inline constexpr std::string_view exr_compression_names[] = {"Fast (RLE)", "Balanced (ZIP)", "Compact (PIZ)"};

// What the body shows for a format: the encoding section's kind, the transparency checkbox (or,
// for the JPEG kinds, the opaque-background note) and, for a 3D scene only, the ground plane.
struct ExportSections {
  ExportFormat encoding = ExportFormat::png;
  bool transparency_checkbox = true;
  bool ground_plane_checkbox = false;
  bool operator==(const ExportSections&) const = default;
};
ExportSections export_sections(ExportFormat format, bool scene_3d);

// "Choose file…" is enabled while a document is open, no export waits for its capture and no
// encoder runs.
bool choose_file_enabled(bool document_open, bool export_pending, bool encoder_running);

struct ExportDialogRequests {
  bool choose = false;
  bool cancel = false;
};

// The body (at least 440 points wide, items 10 points apart): the three sections and the
// button row.
ExportDialogRequests export_dialog_body(image_export::ImageExportOptions& options, bool scene_3d, bool can_choose);

// The window "Export current view" (id korvaine_image_export_dialog, 460 points wide at first,
// with its close control) around the body; closing it is a cancel.
ExportDialogOutcome export_dialog_window(image_export::ImageExportOptions& options, bool scene_3d, bool can_choose);

// Fills the flow's dialog seam with this dialog.
void install_export_dialog(ExportFlow& flow);

}  // namespace korvaine::app::ui

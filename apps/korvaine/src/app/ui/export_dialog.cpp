/*
 * Draws the export dialog and edits the caller's options record in place, frame by frame. The
 * installed hook works out from the application state whether a 3D scene is shown and whether a
 * file may be chosen, then calls the window function, which wraps the body and turns its button
 * presses into one outcome. The body draws the format first, so the sections below it already
 * follow a format picked in the same frame.
 */
#include "apps/korvaine/src/app/ui/export_dialog.h"

#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <span>

#include "apps/korvaine/src/app/ui/widgets.h"
#include "apps/korvaine/src/app/ui_rows/ui_rows.h"

namespace korvaine::app::ui {

namespace {

using image_export::ColorDetail;
using image_export::ExrCompression;
using image_export::ImageExportOptions;
using image_export::PngCompression;

void text(std::string_view t) { ImGui::TextUnformatted(t.data(), t.data() + t.size()); }

// A full-width combo over an enum stored as one byte.
template <class Enum>
void enum_combo(const char* id, Enum& value, std::span<const std::string_view> names) {
  // The combo works on an index, which is cast straight back to the enum, so the order of names
  // must match the enum's values: picking the third name stores value 2.
  int selected = static_cast<int>(value);
  ImGui::SetNextItemWidth(-FLT_MIN);
  if (id_combo(id, selected, names)) value = static_cast<Enum>(selected);
}

// A full-width integer slider 28 points high over 1 … 100.
void quality_slider(const char* id, std::uint8_t& value) {
  // SliderInt needs an int, so the byte is copied out and written back only when the slider
  // reports a change.
  int v = value;
  // The height of a framed item is the font size plus twice the vertical padding: a 14-point font
  // gets 7 above and below, 28 in all. The max keeps the padding from going negative with a font
  // over 28.
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding,
                      {ImGui::GetStyle().FramePadding.x, std::max(0.0f, (28.0f - ImGui::GetFontSize()) / 2)});
  ImGui::SetNextItemWidth(-FLT_MIN);
  // AlwaysClamp also limits values typed in with Ctrl+click, which a plain slider would let pass
  // its bounds.
  if (ImGui::SliderInt(id, &v, 1, 100, "%d", ImGuiSliderFlags_AlwaysClamp)) value = std::uint8_t(std::clamp(v, 1, 100));
  ImGui::PopStyleVar();
}

void color_detail(ColorDetail& detail) {
  std::uint8_t option = static_cast<std::uint8_t>(detail);
  ui_rows::color_detail_row(option);
  detail = static_cast<ColorDetail>(option);
}

void encoding_section(ImageExportOptions& o) {
  Section section("Encoding");
  switch (o.format) {
    case ExportFormat::png:
      text("Lossless 8-bit color");
      text("Compression effort");
      enum_combo("image_export_png_compression", o.png_compression, png_compression_names);
      break;
    case ExportFormat::open_exr:
      text("Linear HDR, 32-bit floating-point channels");
      text("Lossless compression");
      enum_combo("image_export_exr_compression", o.exr_compression, exr_compression_names);
      break;
    case ExportFormat::jpeg:
      text("Standard 8-bit JPEG");
      text("JPEG quality");
      quality_slider("##image_export_jpeg_quality", o.jpeg_quality);
      color_detail(o.jpeg_color_detail);
      break;
    case ExportFormat::ultra_hdr_jpeg:
      text("HDR gain map with a standard JPEG fallback");
      text("JPEG quality");
      // Both JPEG kinds edit the same quality field, so it carries over between them. They can
      // share the widget id because only one case is drawn per frame; the color detail is kept
      // separately for each.
      quality_slider("##image_export_jpeg_quality", o.jpeg_quality);
      color_detail(o.ultra_hdr_color_detail);
      text("Gain-map quality");
      quality_slider("##image_export_gain_map_quality", o.gain_map_quality);
      ImGui::Checkbox("Full-resolution gain map", &o.full_resolution_gain_map);
      hover_text("Sharper local HDR detail; larger file and slower export.");
      break;
  }
}

// The sections stand 4 points apart inside the body's 10-point item spacing.
void gap_of_4_points() { ImGui::SetCursorPosY(ImGui::GetCursorPosY() - 6); }

}  // namespace

ExportSections export_sections(ExportFormat format, bool scene_3d) {
  return {.encoding = format, .transparency_checkbox = !image_export::is_jpeg_kind(format), .ground_plane_checkbox = scene_3d};
}

bool choose_file_enabled(bool document_open, bool export_pending, bool encoder_running) {
  return document_open && !export_pending && !encoder_running;
}

ExportDialogRequests export_dialog_body(ImageExportOptions& o, bool scene_3d, bool can_choose) {
  ExportDialogRequests requests;
  // Only the vertical spacing changes. The push must be matched by the PopStyleVar before the
  // return, or the spacing would leak into later windows.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {ImGui::GetStyle().ItemSpacing.x, 10});
  // An empty item 440 wide keeps the auto-resizing window from shrinking below that width.
  ImGui::Dummy({440, 0});
  {
    Section section("File format");
    text("Choose how the current view is saved.");
    // Switching formats keeps every other field, so PNG brings its transparency choice back.
    enum_combo("image_export_format", o.format, export_format_names);
  }
  gap_of_4_points();
  encoding_section(o);
  gap_of_4_points();
  {
    Section section("Scene");
    const ExportSections shown = export_sections(o.format, scene_3d);
    if (shown.transparency_checkbox) {
      ImGui::Checkbox("Transparent background", &o.transparent_background);
      hover_text("Keep empty areas transparent instead of filling them with the viewer background.");
    } else {
      text("JPEG formats always have an opaque background.");
    }
    if (shown.ground_plane_checkbox) ImGui::Checkbox("Include ground plane", &o.include_ground_plane);
  }
  // A button inside the disabled block never reports a click; Cancel stands outside it and keeps
  // working.
  ImGui::BeginDisabled(!can_choose);
  requests.choose = ImGui::Button("Choose file\xE2\x80\xA6", {120, 32});
  ImGui::EndDisabled();
  ImGui::SameLine();
  requests.cancel = ImGui::Button("Cancel", {90, 32});
  ImGui::PopStyleVar();
  return requests;
}

ExportDialogOutcome export_dialog_window(ImageExportOptions& options, bool scene_3d, bool can_choose) {
  ExportDialogOutcome outcome = ExportDialogOutcome::open;
  // ImGui sets this to false when the title bar's close control is clicked.
  bool open = true;
  ImGui::SetNextWindowSize({460, 0}, ImGuiCond_Appearing);
  if (ImGui::Begin("Export current view###korvaine_image_export_dialog", &open,
                   ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_AlwaysAutoResize)) {
    const ExportDialogRequests requests = export_dialog_body(options, scene_3d, can_choose);
    if (requests.choose && can_choose) outcome = ExportDialogOutcome::confirmed;
    // The later checks win: a cancel replaces a confirmation, and the close control below replaces
    // both.
    if (requests.cancel) outcome = ExportDialogOutcome::cancelled;
  }
  // End must be called even when Begin returned false, as it does for a collapsed or clipped
  // window.
  ImGui::End();
  if (!open) outcome = ExportDialogOutcome::cancelled;
  return outcome;
}

void install_export_dialog(ExportFlow& flow) {
  // The hook is stored inside the flow and refers back to it, so the flow must stay at the same
  // address for as long as the hook can be called.
  flow.hooks.dialog = [&flow](UpdateContext& u, ImageExportOptions& options) {
    const bool scene_3d = u.state.model && u.state.model->scene;
    const bool can_choose = choose_file_enabled(u.state.model != nullptr, u.window.pending_export.has_value(),
                                                flow.encoder.has_value());
    return export_dialog_window(options, scene_3d, can_choose);
  };
}

}  // namespace korvaine::app::ui

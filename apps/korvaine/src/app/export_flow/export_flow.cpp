#include "apps/korvaine/src/app/export_flow/export_flow.h"

#include <imgui.h>

#include <chrono>
#include <cmath>
#include <stdexcept>
#include <system_error>

#include "apps/korvaine/src/app/measure/rulers.h"
#include "apps/korvaine/src/app/navigation/folder_files.h"
#include "apps/korvaine/src/app/preferences/preferences_store.h"
#include "apps/korvaine/src/app/update/central_view.h"
#include "apps/korvaine/src/app/update/viewer_background.h"
#include "apps/korvaine/src/gpu_2d_capture/viewport_capture.h"
#include "apps/korvaine/src/gpu_renderer/imgui_vector_painter.h"
#include "apps/korvaine/src/image_export/export_path.h"
#include "apps/korvaine/src/image_export/export_pixels.h"
#include "libs/base/files.h"

namespace korvaine::app {
namespace {

namespace fs = std::filesystem;
using image_export::ExportFormat;

constexpr const char* format_labels[] = {"PNG image", "JPEG image", "OpenEXR image", "Ultra HDR JPEG image"};

void set_feedback(UpdateContext& u, std::string text) {
  u.window.export_feedback = std::move(text);
  u.window.export_feedback_time = u.now;
}

bool shows_3d(const ViewerState& state) { return state.model && state.model->scene; }

// The stand-in for the export dialog: the format, the transparency choice where it applies,
// Export and Cancel.
ExportDialogOutcome standin_dialog(UpdateContext& u, ImageExportOptions& options, bool busy) {
  ExportDialogOutcome outcome = ExportDialogOutcome::open;
  bool open = true;
  ImGui::SetNextWindowSize({460, 0}, ImGuiCond_Appearing);
  if (ImGui::Begin("Export current view###korvaine_image_export_dialog", &open,
                   ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings)) {
    if (u.state.current_path) ImGui::TextUnformatted(base::file_name_text(*u.state.current_path).c_str());
    int format = static_cast<int>(options.format);
    for (int i = 0; i < 4; ++i) ImGui::RadioButton(format_labels[i], &format, i);
    options.format = static_cast<ExportFormat>(format);
    if (image_export::is_jpeg_kind(options.format)) {
      ImGui::TextUnformatted("JPEG formats always have an opaque background.");
    } else {
      ImGui::Checkbox("Transparent background", &options.transparent_background);
    }
    if (busy) ImGui::TextUnformatted("An export is running.");
    if (ImGui::Button("Export")) outcome = ExportDialogOutcome::confirmed;
    ImGui::SameLine();
    if (ImGui::Button("Cancel")) outcome = ExportDialogOutcome::cancelled;
  }
  ImGui::End();
  if (!open) outcome = ExportDialogOutcome::cancelled;
  return outcome;
}

// Steps 1 to 5 after a confirm: the save dialog, the path checks and the pending export.
void choose_target(UpdateContext& u, ExportFlow& flow, const ImageExportOptions& options) {
  // A copy: another file may be opened while the save dialog is up.
  const fs::path source = *u.state.current_path;
  desktop::SaveDialogOptions dialog;
  dialog.title = "Export current view";
  dialog.suggested_name =
      fs::path(base::file_name_text(source)).replace_extension(image_export::default_extension(options.format)).string();
  dialog.filter = {std::string(image_export::format_display_name(options.format)),
                   {std::string(image_export::default_extension(options.format))}};
  auto chosen = flow.hooks.save_dialog ? flow.hooks.save_dialog(dialog) : desktop::show_save_file_dialog(dialog);
  if (!chosen) {
    set_feedback(u, "Could not open the save dialog: " + chosen.error());
    return;
  }
  if (!*chosen) return;
  auto target = image_export::export_path_for_format(options.format, **chosen);
  if (!target) {
    set_feedback(u, target.error());
    return;
  }
  // The save dialog confirmed replacing only the name the user picked, not one with an added
  // extension.
  std::error_code error;
  if (*target != **chosen && fs::symlink_status(*target, error).type() != fs::file_type::not_found) {
    set_feedback(u, base::file_name_text(*target) + " already exists; choose it in the save dialog to replace it");
    return;
  }
  if (same_file_path(*target, source)) {
    set_feedback(u, "Choose a different path from the source model");
    return;
  }
  flow.capture_2d = std::make_shared<gpu_2d_capture::CaptureState>();
  flow.capture_hdr = std::make_shared<gpu_2d_capture::CaptureState>();
  u.window.export_feedback.reset();
  u.window.export_feedback_time.reset();
  u.window.pending_export = PendingExport{*target, source, options, 0};
}

void request_capture(UpdateContext& u, ExportFlow& flow) {
  WindowState& w = u.window;
  if (!w.pending_export || w.pending_export->capture_stage != 0 || !u.state.current_path ||
      !same_file_path(*u.state.current_path, w.pending_export->source) || !w.central_view) {
    return;
  }
  w.pending_export->capture_stage = 1;
  u.context.request_repaint_after(16);
  if (shows_3d(u.state)) {
    gpu_2d_capture::request_hdr_capture(*flow.capture_hdr);
    if (flow.hooks.start_hdr_capture) {
      flow.hooks.start_hdr_capture(u, *flow.capture_hdr);
    } else {
      gpu_2d_capture::store_hdr_capture_result(*flow.capture_hdr,
                                               base::make_error("3D capture is not available in this build"));
    }
    return;
  }
  auto captured = u.frame ? capture_2d_export(u, flow, *w.central_view)
                          : base::Result<void>(base::make_error("GPU renderer is unavailable"));
  if (!captured) {
    w.pending_export.reset();
    set_feedback(u, "2D image capture failed: " + captured.error());
  }
}

void start_encoder(UpdateContext& u, ExportFlow& flow, image_export::ImageExportJob job, bool scene_3d) {
  try {
    flow.encoder = std::async(std::launch::async, [job = std::move(job), scene_3d]() mutable {
      return scene_3d ? image_export::encode_export_job(std::move(job))
                      : image_export::encode_export_job_optional_hdr(std::move(job));
    });
  } catch (const std::system_error&) {
    throw std::runtime_error("failed to spawn thread");
  }
  u.context.request_repaint_after(100);
}

void collect_encoder(UpdateContext& u, ExportFlow& flow) {
  if (!flow.encoder) return;
  if (flow.encoder->wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    u.context.request_repaint_after(100);
    return;
  }
  std::future<image_export::ImageExportReply> finished = std::move(*flow.encoder);
  flow.encoder.reset();
  std::optional<image_export::ImageExportReply> reply;
  try {
    reply = finished.get();
  } catch (...) {
    set_feedback(u, "Image export failed: encoder worker panicked");
    return;
  }
  if (!reply->result) {
    set_feedback(u, "Image export failed: " + reply->result.error());
    return;
  }
  ViewerState& state = u.state;
  state.preferences.last_export_format = reply->format;
  auto saved = state.save_preferences ? state.save_preferences(state.preferences) : persist_preferences(state.preferences);
  if (saved) {
    state.status_error.reset();
  } else {
    state.status_error = saved.error();
  }
  set_feedback(u, "Saved " + base::path_text(reply->target));
}

// Steps 3 and 4 of the stages: a finished capture goes to an encoder thread.
void take_capture_result(UpdateContext& u, ExportFlow& flow) {
  WindowState& w = u.window;
  if (!w.pending_export || w.pending_export->capture_stage != 1) return;
  const bool scene_3d = shows_3d(u.state);
  gpu_2d_capture::CaptureState& capture = scene_3d ? *flow.capture_hdr : *flow.capture_2d;
  if (!scene_3d && u.frame) u.frame->render_state.device.poll(false);
  if (scene_3d && flow.hooks.poll_hdr_capture) flow.hooks.poll_hdr_capture(u, flow.capture_hdr);
  std::optional<gpu_2d_capture::CaptureResult> result = gpu_2d_capture::take_hdr_capture_result(capture);
  if (!result) {
    u.context.request_repaint_after(16);
    return;
  }
  PendingExport pending = std::move(*w.pending_export);
  w.pending_export.reset();
  if (!*result) {
    set_feedback(u, std::string(scene_3d ? "3D image capture failed: " : "2D image capture failed: ") + result->error());
    u.context.request_repaint_after(100);
    return;
  }
  gpu_2d_capture::ViewportCapture image = std::move(**result);
  if (scene_3d && (!pending.options.transparent_background || image_export::is_jpeg_kind(pending.options.format))) {
    const BackgroundColor bg =
        viewer_background_color(u.state.model.get(), u.state.preferences, u.state.lighting_scene);
    image_export::composite_over_background(image.rgba8, image.linear, {bg.r, bg.g, bg.b});
  }
  image_export::ImageExportJob job{pending.target, pending.options, image.width, image.height, std::move(image.rgba8),
                                   std::nullopt};
  if (!image.linear.empty()) job.hdr_rgba = std::move(image.linear);
  start_encoder(u, flow, std::move(job), scene_3d);
}

}  // namespace

CaptureSize capture_size_for_view(float width_pt, float height_pt, float pixels_per_point) {
  const auto side = [&](float points) {
    const double pixels = std::round(static_cast<double>(points) * pixels_per_point);
    return static_cast<std::uint32_t>(std::clamp(pixels, 1.0, 4294967295.0));
  };
  return {side(width_pt), side(height_pt)};
}

std::uint32_t export_background(const ViewerState& state, const std::optional<PendingExport>& pending) {
  if (pending && pending->options.transparent_background && image_export::keeps_alpha(pending->options.format)) {
    return 0;
  }
  const BackgroundColor c = viewer_background_color(state.model.get(), state.preferences, state.lighting_scene);
  return std::uint32_t{c.r} | std::uint32_t{c.g} << 8 | std::uint32_t{c.b} << 16 | 0xFF000000u;
}

base::Result<void> capture_2d_export(UpdateContext& u, ExportFlow& flow, const geometry::ViewRect& view) {
  const document::LoadedModel* drawing = measured_drawing(u.state);
  if (!drawing) return base::make_error("No document is ready for export");
  if (!u.frame) return base::make_error("GPU renderer is unavailable");
  shell::Frame& frame = *u.frame;
  const float p = frame.pixels_per_point > 0 ? frame.pixels_per_point : 1.0f;
  const CaptureSize size = capture_size_for_view(view.max_x - view.min_x, view.max_y - view.min_y, p);
  const float w = static_cast<float>(size.width_px) / p, h = static_cast<float>(size.height_px) / p;
  if (!flow.export_layer) {
    auto layer = frame.renderer.create_layer(export_layer_name);
    if (!layer) return std::move(layer).take_error();
    flow.export_layer = std::move(*layer);
  }
  shell::ImGuiRenderLayer& layer = *flow.export_layer;
  ImDrawList* list = layer.begin({w, h});
  const geometry::ViewRect export_view{0, 0, w, h};
  const DocumentView& v = u.state.view;
  {
    gpu_renderer::ImGuiVectorPainter painter(list, layer, frame.render_state, {0, 0, w, h});
    view_2d::prepare_vector_meshes(painter, *drawing, u.state.vector_view,
                                  {.view = export_view, .zoom = v.zoom_factor, .pan_x = v.pan_x, .pan_y = v.pan_y});
  }
  const geometry::ViewMapping2d mapping{.view = export_view,
                                        .extents = drawing->view_extents,
                                        .zoom = v.zoom_factor,
                                        .pan = {v.pan_x, v.pan_y}};
  const auto unit = measure::display_unit(drawing->units_label, drawing->unit_scale);
  for (const MeasurementRuler& ruler : u.state.measurement.rulers) {
    measure::paint_measurement_ruler(*list, mapping, ruler, unit, false);
  }
  auto submitted = gpu_2d_capture::capture_2d_viewport({.render_state = &frame.render_state,
                                                        .layer = &layer,
                                                        .primitives = layer.draw_data(p),
                                                        .width_px = size.width_px,
                                                        .height_px = size.height_px,
                                                        .background = export_background(u.state, u.window.pending_export),
                                                        .request_repaint = flow.request_repaint,
                                                        .slot = flow.capture_2d,
                                                        .pixels_per_point = p,
                                                        .sdr_white_scale = u.window.output_brightness_scale,
                                                        .frame_index = frame.index});
  if (!submitted) layer.end_frame();
  return submitted;
}

void export_dialog_step(UpdateContext& u, ExportFlow& flow) {
  WindowState& w = u.window;
  if (w.export_options) {
    const bool busy = w.pending_export.has_value() || flow.encoder.has_value();
    const ExportDialogOutcome outcome = flow.hooks.dialog ? flow.hooks.dialog(u, *w.export_options)
                                                          : standin_dialog(u, *w.export_options, busy);
    if (outcome != ExportDialogOutcome::open) {
      const ImageExportOptions options = *w.export_options;
      w.export_options.reset();
      if (outcome == ExportDialogOutcome::confirmed && !busy && u.state.current_path) {
        choose_target(u, flow, options);
      }
    }
  }
  request_capture(u, flow);
}

void export_stages(UpdateContext& u, ExportFlow& flow) {
  collect_encoder(u, flow);
  take_capture_result(u, flow);
}

}  // namespace korvaine::app

// The 2D view's pan frame against librsvg. The DXF benchmarks' generated drawing of 200,000
// entities (lines, closed bulge polylines, circles and arcs in a 1000 × 1000 area) is loaded by
// Korvaine as DXF and prepared as the loader does; the same items are written as SVG (hairlines
// of 1.4 pixels, in a group that maps them to the fitted view) for librsvg. In one run, at
// 1100 × 760, the fitted view panned by one pixel on both axes a frame (what a mouse drag
// gives at one pixel per point):
//   korvaine_pan_us   the GUI thread's cost of one pan frame: prepare_vector_meshes, the paint
//                     callbacks' prepare and the recording of the window pass, on a headless
//                     lavapipe render state (RGBA8 UNORM as the window, 4x MSAA); every frame
//                     is submitted and waited for after it was timed;
//   device_pan_ms     the median over a few pan frames of executing one: from its submission
//                     until the device has finished it (lavapipe runs it on this machine's CPU);
//   pan_frame_ms      korvaine_pan_us + device_pan_ms: what one pan frame costs in all;
//   rsvg_pan_ms       librsvg rendering the parsed SVG with the same translation into a cairo
//                     image surface;
//   ratio             rsvg_pan_ms / pan_frame_ms (the aim is at least 10);
//   gui_ratio         rsvg_pan_ms / korvaine_pan_ms, the GUI thread alone;
//   subpixel_pan_frame_ms, subpixel_ratio: the same for pans by half a pixel on y, which the
//                     drawing cache cannot serve (each such frame draws the whole drawing);
//   zoomed_pan_frame_ms, zoomed_ratio: whole-pixel pans at zoom 4 (the app pans only zoomed
//                     in), against librsvg drawing the same zoomed view;
//   view_preparation_us, callback_prepare_us, recording_us: the pan frame's three parts;
//   first_frame_ms    the first frame's preparation (combined mesh, upload, recording);
//   gpu_draw_ms       the first frame's device work on lavapipe (the drawing cache's passes and
//                     the window pass), from timestamps around it.
#include <benchmark/benchmark.h>
#include <cairo.h>
#include <imgui.h>
#include <librsvg/rsvg.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "apps/korvaine/src/app/loader/model_importers.h"
#include "apps/korvaine/src/view_2d/geometry_build.h"
#include "apps/korvaine/src/view_2d/paint.h"
#include "apps/korvaine/src/view_2d/view_preparation.h"
#include "apps/korvaine/src/document/dispatch/model_dispatch.h"
#include "apps/korvaine/src/view_2d/view_mapping.h"
#include "apps/korvaine/src/gpu_renderer/imgui_vector_painter.h"
#include "apps/korvaine/src/gpu_renderer/vector_renderer.h"
#include "bench/formats/dxf/generated_drawing.h"
#include "platform/shell/imgui_renderer.h"
#include "platform/shell/render_state.h"

namespace {

namespace zm = korvaine::geometry2d;
namespace shell = korvaine::shell;
namespace gpu = korvaine::gpu;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t width = 1100, height = 760;
constexpr int entity_count = 200'000;
constexpr int device_frames = 3;  // pan frames submitted and waited for
constexpr double pi = 3.14159265358979323846;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void append(std::string& out, const char* format, double a, double b) {
  char buffer[96];
  const int n = std::snprintf(buffer, sizeof buffer, format, a, b);
  out.append(buffer, static_cast<std::size_t>(n));
}

void arc_to(std::string& d, double radius, bool large, bool positive, zm::Point end) {
  char buffer[128];
  const int n = std::snprintf(buffer, sizeof buffer, "A%.6g %.6g 0 %d %d %.6g %.6g", radius, radius,
                              large ? 1 : 0, positive ? 1 : 0, end.x, end.y);
  d.append(buffer, static_cast<std::size_t>(n));
}

// The path data of one geometry in drawing coordinates (y up; the group flips it).
void path_data(const zm::NativeGeometry& geometry, std::string& d) {
  if (const auto* line = std::get_if<zm::Line>(&geometry)) {
    append(d, "M%.6g %.6g", line->start.x, line->start.y);
    append(d, "L%.6g %.6g", line->end.x, line->end.y);
  } else if (const auto* arc = std::get_if<zm::Arc>(&geometry)) {
    auto at = [&](double degrees) {
      const double a = degrees * pi / 180;
      return zm::Point{arc->center.x + arc->radius * std::cos(a), arc->center.y + arc->radius * std::sin(a)};
    };
    const zm::Point start = at(arc->start_degrees);
    append(d, "M%.6g %.6g", start.x, start.y);
    if (std::fabs(arc->sweep_degrees) >= 360) {
      arc_to(d, arc->radius, false, true, at(arc->start_degrees + 180));
      arc_to(d, arc->radius, false, true, start);
    } else {
      arc_to(d, arc->radius, std::fabs(arc->sweep_degrees) > 180, arc->sweep_degrees > 0,
             at(arc->start_degrees + arc->sweep_degrees));
    }
  } else if (const auto* polyline = std::get_if<zm::Polyline>(&geometry)) {
    const auto& p = polyline->points;
    if (p.empty()) return;
    append(d, "M%.6g %.6g", p[0].x, p[0].y);
    const std::size_t segments = polyline->closed ? p.size() : p.size() - 1;
    for (std::size_t i = 0; i < segments; ++i) {
      const zm::Point& a = p[i];
      const zm::Point& b = p[(i + 1) % p.size()];
      const double bulge = i < polyline->bulges.size() ? polyline->bulges[i] : 0;
      if (bulge == 0) {
        append(d, "L%.6g %.6g", b.x, b.y);
        continue;
      }
      const double angle = 4 * std::atan(std::fabs(bulge));
      const double chord = std::hypot(b.x - a.x, b.y - a.y);
      arc_to(d, chord / (2 * std::sin(angle / 2)), angle > pi, bulge > 0, b);
    }
    if (polyline->closed) d += "Z";
  }
}

// `zoom`: the view is drawn zoomed by this factor later, so the strokes are made thinner by it
// and stay 1.4 pixels wide on screen.
std::string svg_of(const korvaine::document::LoadedModel& model, float scale, zm::Point centre,
                   korvaine::geometry::ScreenPoint origin, double zoom) {
  std::string out;
  char header[256];
  std::snprintf(header, sizeof header,
                "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%u\" height=\"%u\" viewBox=\"0 0 %u %u\">\n"
                "<g fill=\"none\" stroke-width=\"%.6g\" transform=\"matrix(%.9g 0 0 %.9g %.9g %.9g)\">\n",
                width, height, width, height, 1.4 / (scale * zoom), double{scale}, -double{scale},
                origin[0] - scale * centre.x, origin[1] + scale * centre.y);
  out += header;
  for (const zm::DrawingItem& item : model.items) {
    if (!item.style.stroke) continue;
    const auto colour = korvaine::view_2d::solid_paint_colour(*item.style.stroke);
    const auto bytes = zm::rgba_bytes(colour.value_or(0xffffffffu));
    std::string d;
    for (const zm::NativeGeometry& geometry : item.geometry) path_data(geometry, d);
    char start[64];
    std::snprintf(start, sizeof start, "<path stroke=\"#%02x%02x%02x\" d=\"", bytes[0], bytes[1], bytes[2]);
    out += start;
    out += d;
    out += "\"/>\n";
  }
  out += "</g>\n</svg>\n";
  return out;
}

struct GeneratedFile {
  std::filesystem::path path;
  GeneratedFile()
      : path(std::filesystem::temp_directory_path() /
             ("korvaine-vector-view-bench-" + std::to_string(getpid()) + ".dxf")) {
    std::ofstream(path, std::ios::binary) << korvaine::dxf_bench::make_drawing(false, entity_count);
  }
  ~GeneratedFile() { std::filesystem::remove(path); }
};

// The window's targets: 4x MSAA colour and depth resolving into a single-sampled image.
struct Targets {
  gpu::Texture msaa, depth, output;
  gpu::TextureView msaa_view, depth_view, output_view;
};

Targets make_targets(const shell::RenderState& state) {
  auto make = [&](const char* label, gpu::TextureFormat format, std::uint32_t samples) {
    return std::move(*state.device.create_texture({.label = label,
                                                   .size = {width, height, 1},
                                                   .sample_count = samples,
                                                   .format = format,
                                                   .usage = gpu::TextureUsage::render_attachment}));
  };
  Targets t;
  t.msaa = make("korvaine bench colour", state.target_format, 4);
  t.depth = make("korvaine bench depth", gpu::TextureFormat::d32f, 4);
  t.output = make("korvaine bench output", state.target_format, 1);
  t.msaa_view = std::move(*t.msaa.create_view());
  t.depth_view = std::move(*t.depth.create_view());
  t.output_view = std::move(*t.output.create_view());
  return t;
}

void pan_frame_against_librsvg(benchmark::State& state) {
  const GeneratedFile file;
  const auto model = korvaine::document::load_drawing_file(file.path, korvaine::app::loader::model_importers());
  if (model.failed()) {
    state.SkipWithError(model.error.c_str());
    return;
  }
  auto render_state = shell::create_headless_render_state({.device_type = gpu::DeviceType::cpu},
                                                          gpu::TextureFormat::rgba8_unorm);
  if (!render_state || !korvaine::gpu_renderer::install_vector_renderer(*render_state, 4)) {
    state.SkipWithError("no GPU render state");
    return;
  }
  const korvaine::geometry::ViewRect view{0, 0, float(width), float(height)};
  const float fit = korvaine::geometry::world_to_view_scale(view, model.view_extents, 1);
  const zm::Point centre = korvaine::geometry::drawing_centre_2d(model.view_extents);
  const korvaine::geometry::ScreenPoint origin =
      korvaine::geometry::world_to_screen_2d(centre, {view, model.view_extents, 1, {0, 0}});

  // The loader's preparation, untimed.
  korvaine::view_2d::VectorViewState view_state;
  korvaine::view_2d::build_vector_geometry(model.items, view_state.prepared, true, fit, origin[0], origin[1], centre.x, centre.y);

  ImGuiContext* context = ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.DisplaySize = {float(width), float(height)};
  io.DeltaTime = 1.0f / 60;
  io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
  auto renderer = shell::ImGuiRenderer::create(*render_state);
  if (!renderer || !(*renderer)->upload_fonts()) {
    state.SkipWithError("no ImGui renderer");
    return;
  }
  const Targets targets = make_targets(*render_state);
  auto queries = render_state->device.create_query_set({.label = "korvaine bench timestamps", .count = 2});
  auto resolved = render_state->device.create_buffer(
      {.label = "korvaine bench timestamps", .size_bytes = 16,
       .usage = gpu::BufferUsage::query_resolve | gpu::BufferUsage::copy_src});
  auto readback = render_state->device.create_buffer(
      {.label = "korvaine bench timestamp readback", .size_bytes = 16,
       .usage = gpu::BufferUsage::map_read | gpu::BufferUsage::copy_dst});

  std::uint64_t frame_index = 0;
  float zoom = 1, pan_x = 0, pan_y = 0;
  // The parts of the pan frames: the per-view preparation, the callbacks' prepare, recording.
  double meshes_ms = 0, prepares_ms = 0, recording_ms = 0;
  // One frame up to the finished command buffer; `timed` adds timestamps around the pass.
  auto record = [&](bool timed) {
    auto part = Clock::now();
    ImGui::NewFrame();
    {
      korvaine::gpu_renderer::ImGuiVectorPainter painter(ImGui::GetBackgroundDrawList(), **renderer,
                                                         *render_state, {0, 0, float(width), float(height)});
      korvaine::view_2d::prepare_vector_meshes(painter, model, view_state, {view, zoom, pan_x, pan_y});
    }
    ImGui::Render();
    meshes_ms += ms_since(part);
    part = Clock::now();
    const shell::ScreenDescriptor screen{width, height, 1, ++frame_index};
    auto encoder = render_state->device.create_command_encoder("korvaine bench frame");
    // The drawing cache's passes are recorded by prepare: the timed stretch starts before it.
    if (timed && queries) encoder.write_timestamp(*queries, 0);
    (*renderer)->prepare(ImGui::GetDrawData(), screen, encoder, *render_state->resources);
    prepares_ms += ms_since(part);
    part = Clock::now();
    {
      gpu::RenderPass pass = encoder.begin_render_pass(
          {.label = "korvaine bench window pass",
           .color_attachments = {{.view = &targets.msaa_view, .resolve_target = &targets.output_view,
                                  .store_op = gpu::StoreOp::discard}},
           .depth_stencil_attachment = gpu::RenderPassDepthAttachment{
               .view = &targets.depth_view, .depth_store_op = gpu::StoreOp::discard}});
      (*renderer)->render(ImGui::GetDrawData(), screen, pass, *render_state->resources);
      pass.end();
    }
    if (timed && queries && resolved && readback) {
      encoder.write_timestamp(*queries, 1);
      encoder.resolve_query_set(*queries, 0, 2, *resolved, 0);
      encoder.copy_buffer_to_buffer(*resolved, 0, *readback, 0, 16);
    }
    gpu::CommandBuffer finished = encoder.finish();
    recording_ms += ms_since(part);
    return finished;
  };
  auto submit_and_wait = [&](gpu::CommandBuffer commands) {
    std::vector<gpu::CommandBuffer> list;
    list.push_back(std::move(commands));
    render_state->queue.submit(std::move(list));
    (*renderer)->end_frame();
    render_state->device.poll(true);
  };

  auto start = Clock::now();
  gpu::CommandBuffer first = record(true);
  const double first_frame = ms_since(start);
  submit_and_wait(std::move(first));
  double gpu_draw = 0;
  if (readback) {
    readback->map_read_async([](gpu::WorkStatus, const std::string&) {});
    render_state->device.poll(true);
    std::uint64_t ticks[2] = {0, 0};
    if (readback->mapped_bytes().size() >= 16) std::memcpy(ticks, readback->mapped_bytes().data(), 16);
    gpu_draw = static_cast<double>(ticks[1] - ticks[0]) * render_state->device.timestamp_period_ns() / 1e6;
  }
  const std::uint64_t mesh_id = view_state.prepared.combined ? view_state.prepared.combined->mesh->id : 0;

  double korvaine_total = 0;
  std::int64_t frames = 0;
  meshes_ms = prepares_ms = recording_ms = 0;
  for (auto _ : state) {
    pan_x += 1;
    pan_y += 1;
    start = Clock::now();
    gpu::CommandBuffer commands = record(false);
    korvaine_total += ms_since(start);
    ++frames;
    // Executed untimed: the next frame's drawing cache starts from this frame's pixels.
    submit_and_wait(std::move(commands));
  }
  const double loop_meshes_ms = meshes_ms, loop_prepares_ms = prepares_ms, loop_recording_ms = recording_ms;
  // The median device time of pan frames moving by (dx, dy) points: each recorded as above,
  // submitted, and waited for.
  auto device_median_ms = [&](float dx, float dy) {
    std::vector<double> device_ms;
    for (int i = 0; i < device_frames; ++i) {
      pan_x += dx;
      pan_y += dy;
      gpu::CommandBuffer commands = record(false);
      start = Clock::now();
      submit_and_wait(std::move(commands));
      device_ms.push_back(ms_since(start));
    }
    std::sort(device_ms.begin(), device_ms.end());
    return device_ms[device_ms.size() / 2];
  };
  const double device_pan_ms = device_median_ms(1, 1);
  const double subpixel_device_ms = device_median_ms(0, 0.5f);
  if (!view_state.prepared.combined || view_state.prepared.combined->mesh->id != mesh_id) {
    state.SkipWithError("a pan frame rebuilt the combined mesh");
  }
  // Zoomed in: one frame to reach the zoom, then whole-pixel pans (GUI part of the last).
  zoom = 4;
  const float zoomed_pan_x = pan_x, zoomed_pan_y = pan_y;
  submit_and_wait(record(false));
  double zoomed_gui_ms = 0;
  std::vector<double> zoomed_ms;
  for (int i = 0; i < device_frames; ++i) {
    pan_x += 1;
    pan_y += 1;
    start = Clock::now();
    gpu::CommandBuffer commands = record(false);
    zoomed_gui_ms = ms_since(start);
    start = Clock::now();
    submit_and_wait(std::move(commands));
    zoomed_ms.push_back(ms_since(start) + zoomed_gui_ms);
  }
  std::sort(zoomed_ms.begin(), zoomed_ms.end());
  const double zoomed_pan_frame_ms = zoomed_ms[zoomed_ms.size() / 2];

  // librsvg on the same items and view, with the same translations.
  const std::string svg = svg_of(model, fit, centre, origin, 1);
  const std::string zoomed_svg = svg_of(model, fit, centre, origin, 4);
  GError* error = nullptr;
  RsvgHandle* handle = rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(svg.data()), svg.size(), &error);
  RsvgHandle* zoomed_handle =
      rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(zoomed_svg.data()), zoomed_svg.size(), &error);
  if (!handle || !zoomed_handle) {
    state.SkipWithError(error ? error->message : "librsvg could not parse the SVG");
    return;
  }
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  const int rsvg_frames = 3;
  // librsvg's mean time over a few frames of the view at `scale` about the view centre, panned
  // by one point more each frame from (x, y).
  auto rsvg_mean_ms = [&](RsvgHandle* drawing, double scale, double x, double y) {
    double total = 0;
    for (int i = 0; i < rsvg_frames; ++i) {
      start = Clock::now();
      cairo_t* cr = cairo_create(surface);
      cairo_set_source_rgb(cr, 0.11, 0.1, 0.09);
      cairo_paint(cr);
      cairo_translate(cr, x + 1.0 + i, y + 1.0 + i);
      cairo_translate(cr, origin[0], origin[1]);
      cairo_scale(cr, scale, scale);
      cairo_translate(cr, -origin[0], -origin[1]);
      const RsvgRectangle viewport{0, 0, double(width), double(height)};
      rsvg_handle_render_document(drawing, cr, &viewport, nullptr);
      cairo_destroy(cr);
      cairo_surface_flush(surface);
      total += ms_since(start);
    }
    return total / rsvg_frames;
  };
  const double rsvg_ms = rsvg_mean_ms(handle, 1, 0, 0);
  const double rsvg_zoomed_ms = rsvg_mean_ms(zoomed_handle, 4, zoomed_pan_x, zoomed_pan_y);
  cairo_surface_destroy(surface);
  g_object_unref(handle);
  g_object_unref(zoomed_handle);

  const double korvaine_ms = korvaine_total / static_cast<double>(std::max<std::int64_t>(frames, 1));
  state.counters["korvaine_pan_us"] = korvaine_ms * 1000;
  state.counters["device_pan_ms"] = device_pan_ms;
  state.counters["pan_frame_ms"] = korvaine_ms + device_pan_ms;
  state.counters["rsvg_pan_ms"] = rsvg_ms;
  state.counters["ratio"] = rsvg_ms / (korvaine_ms + device_pan_ms);
  state.counters["gui_ratio"] = rsvg_ms / korvaine_ms;
  state.counters["subpixel_pan_frame_ms"] = korvaine_ms + subpixel_device_ms;
  state.counters["subpixel_ratio"] = rsvg_ms / (korvaine_ms + subpixel_device_ms);
  state.counters["zoomed_pan_frame_ms"] = zoomed_pan_frame_ms;
  state.counters["rsvg_zoomed_ms"] = rsvg_zoomed_ms;
  state.counters["zoomed_ratio"] = rsvg_zoomed_ms / zoomed_pan_frame_ms;
  const double per_frame = 1000.0 / static_cast<double>(std::max<std::int64_t>(frames, 1));
  state.counters["view_preparation_us"] = loop_meshes_ms * per_frame;
  state.counters["callback_prepare_us"] = loop_prepares_ms * per_frame;
  state.counters["recording_us"] = loop_recording_ms * per_frame;
  state.counters["first_frame_ms"] = first_frame;
  state.counters["gpu_draw_ms"] = gpu_draw;
  state.counters["items"] = static_cast<double>(model.items.size());
  state.counters["vertices"] = view_state.prepared.combined
                                   ? static_cast<double>(view_state.prepared.combined->mesh->vertex_count())
                                   : 0;
  state.counters["svg_MB"] = static_cast<double>(svg.size()) / 1e6;

  view_state = {};
  renderer->reset();
  ImGui::DestroyContext(context);
  std::unique_lock lock(render_state->resources->lock);
  render_state->resources->map.clear();
}

BENCHMARK(pan_frame_against_librsvg)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace

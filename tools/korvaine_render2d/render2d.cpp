#include "tools/korvaine_render2d/render2d.h"

#include <limits>
#include <imgui.h>

#include <charconv>
#include <cmath>

#include "apps/korvaine/src/app/loader/model_importers.h"
#include "apps/korvaine/src/view_2d/geometry_build.h"
#include "apps/korvaine/src/view_2d/view_preparation.h"
#include "apps/korvaine/src/document/dispatch/model_dispatch.h"
#include "apps/korvaine/src/view_2d/view_mapping.h"
#include "apps/korvaine/src/gpu_renderer/imgui_vector_painter.h"
#include "apps/korvaine/src/gpu_2d_capture/viewport_capture.h"
#include "apps/korvaine/src/gpu_renderer/vector_renderer.h"
#include "apps/korvaine/src/image_export/export_encoder.h"
#include "apps/korvaine/src/image_export/export_path.h"
#include "formats/images/image_codecs.h"
#include "platform/shell/imgui_renderer.h"
#include "platform/shell/offscreen_frame.h"
#include "platform/shell/render_state.h"

namespace korvaine::render2d {


namespace {

constexpr const char* usage =
    "usage: korvaine-render2d FILE OUT.png [--size WxH] [--zoom Z] [--pan X,Y] [--cpu]\n"
    "       korvaine-render2d FILE OUT --export png|jpeg|exr|ultrahdr [--quality N] [--transparent] "
    "[--size WxH] [--zoom Z] [--pan X,Y]";
constexpr std::uint32_t max_side = 16384;

bool parse_double(std::string_view text, double& out) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size() && std::isfinite(out);
}

bool parse_side(std::string_view text, std::uint32_t& out) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size() && out >= 1 && out <= max_side;
}

// A colour byte as the clear value of the UNORM target: the encoded value itself.
float unit_channel(std::uint32_t byte) { return static_cast<float>(byte & 0xff) / 255.0f; }

// What the loader and the refinement leave for the view: geometry at the fit scale, refined to
// the view's scale.
view_2d::VectorViewState loaded_state(const document::LoadedModel& model, const view_2d::VectorViewRequest& request) {
  view_2d::VectorViewState state;
  const geometry::ViewRect& v = request.view;
  const float w = v.max_x - v.min_x, h = v.max_y - v.min_y;
  const geometry2d::Point centre = geometry::drawing_centre_2d(model.view_extents);
  const float fit = geometry::world_to_view_scale(v, model.view_extents, 1);
  view_2d::build_vector_geometry(model.items, state.prepared, true, fit, w / 2, h / 2, centre.x, centre.y,
                                view_2d::MeshCombining::while_building);
  const geometry::ViewMapping2d mapping{v, model.view_extents, request.zoom, {request.pan_x, request.pan_y}};
  const geometry::ScreenPoint origin = geometry::world_to_screen_2d(centre, mapping);
  view_2d::build_vector_geometry(model.items, state.prepared, true, fit * request.zoom, origin[0], origin[1],
                                centre.x, centre.y, view_2d::MeshCombining::while_building);
  return state;
}

// A headless render state with the vector renderer installed, as the window's.
base::Result<shell::RenderState> vector_render_state(const Options& options, std::string& gpu_errors) {
  auto state = shell::create_headless_render_state(
      {.validation = options.gpu_validation,
       .device_type = gpu::DeviceType::cpu,
       .error_callback = [&gpu_errors](gpu::MessageSeverity severity, const std::string& text) {
         if (severity != gpu::MessageSeverity::info) gpu_errors += text + "\n";
       }},
      gpu::TextureFormat::rgba8_unorm);
  if (!state) return base::make_error("No GPU for rendering: " + state.error());
  // One frame per render: the drawing cache would only add its copy and draw.
  if (auto installed = gpu_renderer::install_vector_renderer(
          *state, 4,
          {.view_cache_min_indices = std::numeric_limits<std::uint32_t>::max(),
           .split_piece_indices = options.split_piece_indices.value_or(gpu_renderer::default_split_piece_indices)});
      !installed) {
    return base::make_error("The vector renderer could not be installed: " + installed.error());
  }
  return state;
}

// The current ImGui context set up as the window's for one headless frame of the options' size,
// and its renderer with the fonts uploaded.
base::Result<std::unique_ptr<shell::ImGuiRenderer>> headless_renderer(const shell::RenderState& state,
                                                                      const Options& options) {
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.DisplaySize = {float(options.width), float(options.height)};
  io.DeltaTime = 1.0f / 60.0f;
  io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
  auto renderer = shell::ImGuiRenderer::create(state);
  if (!renderer) return std::move(renderer).take_error();
  if (auto fonts = (*renderer)->upload_fonts(); !fonts) return std::move(fonts).take_error();
  return std::move(*renderer);
}

void release_vector_resources(shell::RenderState& state) {
  {
    std::unique_lock lock(state.resources->lock);
    state.resources->map.clear();
  }
  state.device.poll(true);
}

base::Result<Image> render_gpu(const document::LoadedModel& model, std::uint32_t background,
                               const Options& options, const view_2d::VectorViewRequest& request) {
  std::string gpu_errors;
  auto state = vector_render_state(options, gpu_errors);
  if (!state) return std::move(state).take_error();
  view_2d::VectorViewState view_state = loaded_state(model, request);
  base::Result<Image> result = base::make_error("not rendered");
  {
    ImGuiContext* context = ImGui::CreateContext();
    auto renderer = headless_renderer(*state, options);
    if (!renderer) {
      result = base::make_error(renderer.error());
    } else {
      ImGui::NewFrame();
      {
        gpu_renderer::ImGuiVectorPainter painter(ImGui::GetBackgroundDrawList(), **renderer, *state,
                                                 {0, 0, float(options.width), float(options.height)});
        view_2d::prepare_vector_meshes(painter, model, view_state, request);
      }
      ImGui::Render();
      const gpu::Color clear{unit_channel(background), unit_channel(background >> 8), unit_channel(background >> 16),
                             1.0};
      auto frame = shell::render_offscreen_frame(
          *state, **renderer, ImGui::GetDrawData(),
          {.width_px = options.width, .height_px = options.height, .frame_index = 1, .clear = clear});
      if (!frame) {
        result = base::make_error(frame.error());
      } else {
        result = Image{frame->width, frame->height, std::move(frame->bytes)};
      }
      view_state = {};
      renderer->reset();
    }
    ImGui::DestroyContext(context);
  }
  release_vector_resources(*state);
  if (!gpu_errors.empty()) return base::make_error("The GPU reported: " + gpu_errors);
  return result;
}

std::optional<image_export::ExportFormat> export_format_named(std::string_view name) {
  using image_export::ExportFormat;
  if (name == "png") return ExportFormat::png;
  if (name == "jpeg") return ExportFormat::jpeg;
  if (name == "exr") return ExportFormat::open_exr;
  if (name == "ultrahdr") return ExportFormat::ultra_hdr_jpeg;
  return std::nullopt;
}

}  // namespace

base::Result<gpu_2d_capture::ViewportCapture> capture_export_view(const document::LoadedModel& model,
                                                                  std::uint32_t background, const Options& options) {
  const view_2d::VectorViewRequest request{{0, 0, float(options.width), float(options.height)},
                                          static_cast<float>(options.zoom), static_cast<float>(options.pan_x),
                                          static_cast<float>(options.pan_y)};
  std::string gpu_errors;
  auto state = vector_render_state(options, gpu_errors);
  if (!state) return std::move(state).take_error();
  view_2d::VectorViewState view_state = loaded_state(model, request);
  auto slot = std::make_shared<gpu_2d_capture::CaptureState>();
  base::Result<void> submitted = base::make_error("not captured");
  {
    ImGuiContext* context = ImGui::CreateContext();
    auto renderer = headless_renderer(*state, options);
    if (!renderer) {
      submitted = base::make_error(renderer.error());
    } else if (auto layer = (*renderer)->create_layer("korvaine_export_layer"); !layer) {
      submitted = base::make_error(layer.error());
    } else {
      ImGui::NewFrame();
      ImDrawList* list = (*layer)->begin({float(options.width), float(options.height)});
      {
        gpu_renderer::ImGuiVectorPainter painter(list, **layer, *state,
                                                 {0, 0, float(options.width), float(options.height)});
        view_2d::prepare_vector_meshes(painter, model, view_state, request);
      }
      ImGui::EndFrame();
      submitted = gpu_2d_capture::capture_2d_viewport({.render_state = &*state,
                                                       .layer = layer->get(),
                                                       .primitives = (*layer)->draw_data(1.0f),
                                                       .width_px = options.width,
                                                       .height_px = options.height,
                                                       .background = background,
                                                       .slot = slot,
                                                       .frame_index = 1});
      // The readback completes while the device is polled.
      state->device.poll(true);
      view_state = {};
      layer->reset();
      renderer->reset();
    }
    ImGui::DestroyContext(context);
  }
  release_vector_resources(*state);
  if (!submitted) return std::move(submitted).take_error();
  if (!gpu_errors.empty()) return base::make_error("The GPU reported: " + gpu_errors);
  auto result = gpu_2d_capture::take_hdr_capture_result(*slot);
  if (!result) return base::make_error("The capture's readback did not complete");
  return std::move(*result);
}

base::Result<Options> parse_arguments(const std::vector<std::string>& arguments) {
  Options options;
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    auto value = [&]() -> const std::string* {
      return i + 1 < arguments.size() ? &arguments[++i] : nullptr;
    };
    if (a == "--cpu") {
      options.cpu = true;
    } else if (a == "--transparent") {
      options.transparent = true;
    } else if (a == "--export") {
      const std::string* v = value();
      options.export_format = v ? export_format_named(*v) : std::nullopt;
      if (!options.export_format) return base::make_error("--export takes png, jpeg, exr or ultrahdr");
    } else if (a == "--quality") {
      const std::string* v = value();
      unsigned quality = 0;
      const auto [end, error] = v ? std::from_chars(v->data(), v->data() + v->size(), quality)
                                  : std::from_chars_result{nullptr, std::errc::invalid_argument};
      if (!v || error != std::errc() || end != v->data() + v->size() || quality < 1 || quality > 100) {
        return base::make_error("--quality takes a JPEG quality from 1 to 100");
      }
      options.quality = static_cast<std::uint8_t>(quality);
    } else if (a == "--size") {
      const std::string* v = value();
      const std::size_t x = v ? v->find('x') : std::string::npos;
      if (x == std::string::npos || !parse_side(std::string_view(*v).substr(0, x), options.width) ||
          !parse_side(std::string_view(*v).substr(x + 1), options.height)) {
        return base::make_error("--size takes WxH with sides from 1 to 16384, for example 1100x760");
      }
    } else if (a == "--zoom") {
      const std::string* v = value();
      if (!v || !parse_double(*v, options.zoom) || !(options.zoom > 0)) {
        return base::make_error("--zoom takes a positive number");
      }
    } else if (a == "--pan") {
      const std::string* v = value();
      const std::size_t comma = v ? v->find(',') : std::string::npos;
      if (comma == std::string::npos ||
          !parse_double(std::string_view(*v).substr(0, comma), options.pan_x) ||
          !parse_double(std::string_view(*v).substr(comma + 1), options.pan_y)) {
        return base::make_error("--pan takes X,Y in screen pixels, for example 10,-5");
      }
    } else if (a.starts_with("--")) {
      return base::make_error("Unknown option \"" + a + "\"\n" + usage);
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() != 2) return base::make_error(usage);
  if (options.export_format && options.cpu) return base::make_error("--export captures on the GPU; drop --cpu");
  options.file = positional[0];
  options.output = positional[1];
  return options;
}

Image rasterise_vector_mesh(const view_2d::VectorMesh& mesh, std::uint32_t width, std::uint32_t height,
                            std::uint32_t background) {
  CpuPainter painter(width, height, background);
  auto shared = std::make_shared<view_2d::VectorMesh>(mesh);
  painter.add_vector_callback({shared, 0, static_cast<std::uint32_t>(mesh.indices.size()), {0, 0}, {0, 0}, 1});
  return painter.image();
}

base::Result<Image> render_model(const document::LoadedModel& model, std::uint32_t background,
                                 const Options& options) {
  const view_2d::VectorViewRequest request{{0, 0, float(options.width), float(options.height)},
                                          static_cast<float>(options.zoom),
                                          static_cast<float>(options.pan_x),
                                          static_cast<float>(options.pan_y)};
  if (!options.cpu) return render_gpu(model, background, options, request);
  view_2d::VectorViewState state = loaded_state(model, request);
  CpuPainter painter(options.width, options.height, background);
  view_2d::prepare_vector_meshes(painter, model, state, request);
  return painter.image();
}

base::Result<Image> render_items(const std::vector<geometry2d::DrawingItem>& items,
                                 const document::Extents2d& extents, std::uint32_t background,
                                 const Options& options) {
  document::LoadedModel model;
  model.items = items;
  model.view_extents = extents;
  return render_model(model, background, options);
}

base::Result<void> write_png(const Image& image, const std::filesystem::path& path) {
  return images::write_png_rgba8(image.rgba, image.width, image.height, path);
}

int run(const Options& options, std::ostream& err) {
  std::optional<std::filesystem::path> export_target;
  if (options.export_format) {
    auto target = image_export::export_path_for_format(*options.export_format, options.output);
    if (!target) {
      err << target.error() << "\n";
      return 1;
    }
    export_target = *target;
  }
  const document::LoadedModel model = document::load_drawing_file(options.file, app::loader::model_importers());
  if (model.failed()) {
    err << model.error << "\n";
    return 1;
  }
  if (export_target) {
    image_export::ImageExportOptions export_options;
    export_options.format = *options.export_format;
    export_options.jpeg_quality = options.quality;
    export_options.transparent_background = options.transparent;
    // The background of the export: transparent only where the format keeps alpha.
    const bool transparent = options.transparent && image_export::keeps_alpha(export_options.format);
    const std::uint32_t background = transparent ? 0u : (model.adapted_background | 0xFF000000u);
    auto capture = capture_export_view(model, background, options);
    if (!capture) {
      err << "2D image capture failed: " << capture.error() << "\n";
      return 1;
    }
    auto written = image_export::export_encode_worker(*export_target, export_options, capture->width, capture->height,
                                                      capture->rgba8, std::span<const float>(capture->linear));
    if (!written) {
      err << "Image export failed: " << written.error() << "\n";
      return 1;
    }
    return 0;
  }
  const base::Result<Image> image = render_model(model, model.adapted_background, options);
  if (!image) {
    err << image.error() << "\n";
    return 1;
  }
  if (auto written = write_png(*image, options.output); !written.ok()) {
    err << written.error() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace korvaine::render2d

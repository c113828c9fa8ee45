// korvaine-render2d: loads a drawing through the model-file dispatch, prepares it for one view
// as the loader, the refinement and the per-view preparation do, and writes the view as a PNG.
// By default the view is drawn as the window draws it: the vector renderer's paint callbacks
// and the ImGui shapes of the 2D view, on a headless GPU render state (lavapipe: RGBA8 UNORM,
// 4x MSAA, 32-bit float depth). With --cpu the same drawing is rasterised by the CPU painter,
// effect images included. Used to compare renderings.
//
// With --export png|jpeg|exr|ultrahdr the view goes through the application's export path
// instead: the 2D viewport capture of an export layer on the headless render state, its
// readback, and the image export encoder (--quality sets the JPEG quality; --transparent keeps
// the empty view transparent in PNG and OpenEXR).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "apps/korvaine/src/view_2d/vector_mesh.h"
#include "apps/korvaine/src/document/document.h"
#include "apps/korvaine/src/gpu_2d_capture/capture_state.h"
#include "apps/korvaine/src/image_export/image_export_options.h"
#include "libs/base/result.h"
#include "tools/korvaine_render2d/cpu_painter.h"

namespace korvaine::render2d {

struct Options {
  std::filesystem::path file;
  std::filesystem::path output;
  std::uint32_t width = 1100;
  std::uint32_t height = 760;
  double zoom = 1;  // times the fit scale
  double pan_x = 0, pan_y = 0;
  bool cpu = false;
  bool gpu_validation = false;  // the Vulkan validation layer on the GPU path (tests)
  // The GPU path's split piece size in indices; none: the vector renderer's default (tests).
  std::optional<std::uint32_t> split_piece_indices;
  std::optional<image_export::ExportFormat> export_format;
  std::uint8_t quality = 95;
  bool transparent = false;
};

base::Result<Options> parse_arguments(const std::vector<std::string>& arguments);

// Rasterises the whole mesh as drawn at its own view over an opaque background colour word
// (R in the lowest byte), on the CPU.
Image rasterise_vector_mesh(const view_2d::VectorMesh& mesh, std::uint32_t width,
                            std::uint32_t height, std::uint32_t background);

// Prepares the model for the options' view and renders it on the GPU or, with `cpu`, the CPU.
// Errors: no usable GPU, a failed render.
base::Result<Image> render_model(const document::LoadedModel& model, std::uint32_t background,
                                 const Options& options);

// The same for items fitted to `extents`, without page clipping.
base::Result<Image> render_items(const std::vector<geometry2d::DrawingItem>& items,
                                 const document::Extents2d& extents, std::uint32_t background,
                                 const Options& options);

base::Result<void> write_png(const Image& image, const std::filesystem::path& path);

// The view as the export captures it: the drawing and no rulers on an export layer, over
// `background` (RGBA8, red lowest; 0 for transparent), read back from the GPU.
base::Result<gpu_2d_capture::ViewportCapture> capture_export_view(const document::LoadedModel& model,
                                                                  std::uint32_t background, const Options& options);

// Loads, renders and writes; returns the exit status (1 on a load, render or write error).
int run(const Options& options, std::ostream& err);

}  // namespace korvaine::render2d

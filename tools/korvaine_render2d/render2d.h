// korvaine-render2d: loads a drawing through the model-file dispatch, prepares it for one view
// as the loader and the per-view preparation do, and rasterises the combined mesh on the CPU
// (4 samples per pixel, premultiplied "over" on the viewer background) into a PNG. Used to
// compare renderings; single-threaded apart from the geometry build's pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "apps/korvaine/src/app/vector/vector_mesh.h"
#include "apps/korvaine/src/document/document.h"
#include "libs/base/result.h"

namespace korvaine::render2d {

struct Options {
  std::filesystem::path file;
  std::filesystem::path output;
  std::uint32_t width = 1100;
  std::uint32_t height = 760;
  double zoom = 1;  // times the fit scale
  double pan_x = 0, pan_y = 0;
  bool cpu = false;
};

// Non-premultiplied RGBA8 rows, top first.
struct Image {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

base::Result<Options> parse_arguments(const std::vector<std::string>& arguments);

// Rasterises the mesh over an opaque background colour word (R in the lowest byte).
Image rasterise_vector_mesh(const app::vector::VectorMesh& mesh, std::uint32_t width,
                            std::uint32_t height, std::uint32_t background);

// Prepares items fitted to `extents` for the options' view and rasterises them.
Image render_items(const std::vector<geometry2d::DrawingItem>& items,
                   const document::Extents2d& extents, std::uint32_t background,
                   const Options& options);

base::Result<void> write_png(const Image& image, const std::filesystem::path& path);

// Loads, renders and writes; returns the exit status (1 on a load or write error).
int run(const Options& options, std::ostream& err);

}  // namespace korvaine::render2d

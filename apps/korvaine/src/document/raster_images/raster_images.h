// Raster pictures of 2D drawings turned into vector items: each horizontal run of equal pixels
// becomes a filled rectangle, and the rectangles of one colour one DrawingItem. Serves the
// IMAGE entities of DXF and DWG drawings and, through picture_rectangle_items, embedded
// pictures. Pure apart from reading the picture file; safe from any thread. Failures are
// silent: a picture that cannot be found, read, decoded or is too large gives no items.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "formats/images/image.h"
#include "libs/geometry2d/drawing_item.h"

namespace korvaine::document {

// Where a picture goes: its top-left corner (x1, y1) and bottom-right corner (x2, y2) in
// drawing units, and the layer the items are named after.
struct PictureFrame {
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  std::string layer;
};

inline constexpr std::size_t max_picture_rectangles = 65'536;

// The rectangles of an RGBA8 picture over the frame (row 0 at y1), fully transparent runs
// left out, grouped by colour in ascending byte order (R, G, B, A) with a premultiplied
// SolidExact fill. Empty for an empty picture or one that needs more than 65,536 rectangles.
std::vector<geometry2d::DrawingItem> picture_rectangle_items(const images::Image& rgba8,
                                                                const PictureFrame& frame);

// The values of a raster IMAGE entity that its conversion reads.
struct RasterImageEntity {
  std::string layer;
  bool invisible = false;
  std::int32_t display_flags = 0;  // 70; bit 0 = show the image
  bool clipping = false;           // 280
  std::string file_name;           // the entity's stored file name
  // File names of the image definitions the entity refers to, tried in order after file_name.
  std::vector<std::string> definition_file_names;
  std::array<double, 2> insertion{};  // 10/20
  std::array<double, 2> u_vector{};   // 11/21: one pixel along the picture's width
  std::array<double, 2> v_vector{};   // 12/22: one pixel along its height
  std::array<double, 2> size_px{};    // 13/23
};

inline constexpr std::uint64_t max_raster_file_bytes = 33'554'432;

// The picture of a shown, unclipped IMAGE entity: the file name with '\' turned into '/',
// resolved against the drawing's folder (then the definitions' names the same way); files over
// 32 MiB are refused; decoded by content within 16,384 pixels a side and 128 MiB; reduced to
// fit 1024 × 1024 when over 1,048,576 pixels; its rectangles over the unit square are placed
// at insertion + U·(size u · x) + V·(size v · y).
std::vector<geometry2d::DrawingItem> raster_image_items(
    const RasterImageEntity& entity, const std::filesystem::path& drawing_path);

}  // namespace korvaine::document

#include "apps/korvaine/src/document/raster_images/raster_images.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>

#include "apps/korvaine/src/color_space/resize.h"
#include "formats/images/image_codecs.h"
#include "libs/base/files.h"

namespace korvaine::document {
namespace fs = std::filesystem;
using geometry2d::DrawingItem;
using geometry2d::NativeGeometry;
using geometry2d::Point;
using geometry2d::Polyline;

namespace {

std::uint32_t premultiplied_word(const std::array<std::uint8_t, 4>& c) {
  std::uint32_t a = c[3];
  if (a == 0) return 0;
  std::array<std::uint8_t, 4> out = c;
  if (a != 255) {
    for (int i = 0; i < 3; ++i) {
      std::uint32_t t = std::uint32_t{c[i]} * a + 128;
      out[i] = static_cast<std::uint8_t>((t + t / 256) / 256);
    }
  }
  return geometry2d::rgba_word(out[0], out[1], out[2], out[3]);
}

std::optional<fs::path> resolve_picture(const std::string& name, const fs::path& folder) {
  if (name.empty()) return std::nullopt;
  std::string slashed = name;
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  fs::path candidate = folder / slashed;
  if (base::names_regular_file(candidate)) return candidate;
  return std::nullopt;
}

}  // namespace

std::vector<DrawingItem> picture_rectangle_items(const images::Image& picture,
                                                 const PictureFrame& frame) {
  std::vector<DrawingItem> items;
  if (picture.width == 0 || picture.height == 0 || picture.layout != images::PixelLayout::rgba8 ||
      !picture.is_consistent()) {
    return items;
  }
  double cw = (frame.x2 - frame.x1) / picture.width;
  double rh = (frame.y2 - frame.y1) / picture.height;
  std::map<std::array<std::uint8_t, 4>, std::vector<NativeGeometry>> groups;
  std::size_t rectangles = 0;
  for (std::uint32_t r = 0; r < picture.height; ++r) {
    const std::uint8_t* row = picture.pixels.data() + std::size_t{r} * picture.width * 4;
    double ya = frame.y1 + rh * r;
    double yb = frame.y1 + rh * (r + 1);
    std::uint32_t c0 = 0;
    while (c0 < picture.width) {
      std::uint32_t c1 = c0 + 1;
      while (c1 < picture.width && std::equal(row + c1 * 4, row + c1 * 4 + 4, row + c0 * 4)) ++c1;
      std::array<std::uint8_t, 4> colour{row[c0 * 4], row[c0 * 4 + 1], row[c0 * 4 + 2],
                                         row[c0 * 4 + 3]};
      if (colour[3] != 0) {
        if (++rectangles > max_picture_rectangles) return {};
        double xa = frame.x1 + cw * c0, xb = frame.x1 + cw * c1;
        Polyline rect;
        rect.points = {{xa, ya}, {xb, ya}, {xb, yb}, {xa, yb}};
        rect.closed = true;
        groups[colour].push_back(std::move(rect));
      }
      c0 = c1;
    }
  }
  items.reserve(groups.size());
  for (auto& [colour, polygons] : groups) {
    geometry2d::PaintStyle style;
    style.fill = geometry2d::Paint{geometry2d::SolidExactPaint{premultiplied_word(colour)}};
    items.push_back(geometry2d::new_drawing_item(frame.layer, std::move(polygons), style));
  }
  return items;
}

std::vector<DrawingItem> raster_image_items(const RasterImageEntity& entity,
                                            const fs::path& drawing_path) {
  if (entity.invisible || (entity.display_flags & 1) == 0 || entity.clipping) return {};
  fs::path folder = drawing_path.parent_path();
  if (folder.empty()) folder = ".";
  std::optional<fs::path> path = resolve_picture(entity.file_name, folder);
  for (std::size_t i = 0; !path && i < entity.definition_file_names.size(); ++i) {
    path = resolve_picture(entity.definition_file_names[i], folder);
  }
  if (!path) return {};
  auto bytes = base::read_file(*path, max_raster_file_bytes);
  if (!bytes) return {};
  images::DecodeOptions options;  // the content alone decides the format
  options.limits.max_width = 16'384;
  options.limits.max_height = 16'384;
  options.limits.max_alloc_bytes = 134'217'728;
  auto decoded = images::decode_image(*bytes, options);
  if (!decoded) return {};
  images::Image picture = images::to_rgba8(*decoded);
  if (std::uint64_t{picture.width} * picture.height > 1'048'576) {
    std::uint32_t w = picture.width, h = picture.height;
    std::uint32_t nw, nh;
    if (w >= h) {
      nw = 1024;
      nh = static_cast<std::uint32_t>(std::max<double>(1.0, std::round(double(h) * 1024.0 / w)));
    } else {
      nh = 1024;
      nw = static_cast<std::uint32_t>(std::max<double>(1.0, std::round(double(w) * 1024.0 / h)));
    }
    picture = color_space::resize_tent_u8(picture, nw, nh);
  }
  PictureFrame unit{0.0, 1.0, 1.0, 0.0, entity.layer};
  std::vector<DrawingItem> items = picture_rectangle_items(picture, unit);
  const double su = entity.size_px[0], sv = entity.size_px[1];
  for (DrawingItem& item : items) {
    for (NativeGeometry& geometry : item.geometry) {
      for (Point& p : std::get<Polyline>(geometry).points) {
        double u = su * p.x, v = sv * p.y;
        p = {entity.insertion[0] + entity.u_vector[0] * u + entity.v_vector[0] * v,
             entity.insertion[1] + entity.u_vector[1] * u + entity.v_vector[1] * v};
      }
    }
  }
  return items;
}

}  // namespace korvaine::document

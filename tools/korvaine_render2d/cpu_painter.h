// The CPU counterpart of the window's painter: what the per-view preparation draws (vector
// callbacks, coloured and textured meshes, effect images, stroke shapes) is rasterised with the
// 4-sample pattern of the GPU's 4x MSAA and blended as premultiplied "over" on the sRGB-encoded
// values, as on the window's UNORM target, then resolved to bytes. A developer tool's
// reference renderer: single-threaded, no GPU.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "apps/korvaine/src/view_2d/vector_painter.h"

namespace korvaine::render2d {

// Non-premultiplied RGBA8 rows, top first.
struct Image {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

class CpuPainter : public view_2d::VectorPainter {
 public:
  // An opaque background colour word (R in the lowest byte).
  CpuPainter(std::uint32_t width, std::uint32_t height, std::uint32_t background);

  // The resolved image.
  Image image() const;

  view_2d::ScreenRect clip_rect() const override { return clip_; }
  void set_clip_rect(const view_2d::ScreenRect& rect) override { clip_ = rect; }
  void add_vector_callback(view_2d::VectorPaintCallback callback) override;
  void add_image(const shell::TextureHandle& texture, const view_2d::ScreenRect& rect) override;
  void add_textured_mesh(const view_2d::ItemMesh& mesh, const shell::TextureHandle& texture) override;
  base::Result<shell::TextureHandle> upload_texture(const view_2d::effects::EffectImage& image) override;
  void add_mesh(const view_2d::SharedItemMesh& mesh) override;
  void add_line_segment(view_2d::Vec2 a, view_2d::Vec2 b, std::uint32_t color, float width) override;
  void add_quadratic_bezier(view_2d::Vec2 p0, view_2d::Vec2 p1, view_2d::Vec2 p2,
                            std::uint32_t color, float width) override;
  void add_cubic_bezier(view_2d::Vec2 p0, view_2d::Vec2 p1, view_2d::Vec2 p2,
                        view_2d::Vec2 p3, std::uint32_t color, float width) override;
  void add_polyline(const std::vector<view_2d::Vec2>& points, bool closed, std::uint32_t color,
                    float width) override;

  // One corner of a triangle: position, premultiplied sRGB-encoded colour (0..1), texture
  // coordinate.
  struct Corner {
    double x, y;
    float colour[4];
    float u, v;
  };
  // Composites one triangle; `texture` (premultiplied sRGB-encoded texels) multiplies the colour.
  struct Texels {
    std::uint32_t width = 0, height = 0;
    std::vector<float> values;  // 4 floats per texel
  };
  void triangle(const Corner corners[3], const Texels* texture);

 private:
  std::uint32_t width_, height_;
  view_2d::ScreenRect clip_;
  std::vector<float> samples_;  // 4 samples × RGBA per pixel, premultiplied sRGB-encoded
  std::unordered_map<std::uintptr_t, Texels> textures_;
  std::uintptr_t next_texture_ = 1;
};

}  // namespace korvaine::render2d

#include "tools/korvaine_render2d/cpu_painter.h"

#include <algorithm>
#include <cmath>

namespace korvaine::render2d {


namespace {

// The sample positions of 4x MSAA inside a pixel.
constexpr float sample_offsets[4][2] = {{0.375f, 0.125f}, {0.875f, 0.375f}, {0.125f, 0.625f},
                                        {0.625f, 0.875f}};

// A premultiplied sRGB word as normalised channels, interpolated and blended as they are.
void unit_colour(std::uint32_t word, float out[4]) {
  for (int c = 0; c < 4; ++c) out[c] = static_cast<float>((word >> (8 * c)) & 0xff) / 255.0f;
}

void sample_texture(const CpuPainter::Texels& t, float u, float v, float out[4]) {
  // Bilinear, clamp to edge, texel centres at (i + 0.5) / size.
  const float x = std::clamp(u, 0.0f, 1.0f) * t.width - 0.5f;
  const float y = std::clamp(v, 0.0f, 1.0f) * t.height - 0.5f;
  const float fx = std::floor(x), fy = std::floor(y);
  const float ax = x - fx, ay = y - fy;
  auto at = [&](float ix, float iy, int c) {
    const auto cx = static_cast<std::uint32_t>(std::clamp(ix, 0.0f, t.width - 1.0f));
    const auto cy = static_cast<std::uint32_t>(std::clamp(iy, 0.0f, t.height - 1.0f));
    return t.values[(std::size_t{cy} * t.width + cx) * 4 + c];
  };
  for (int c = 0; c < 4; ++c) {
    out[c] = (1 - ay) * ((1 - ax) * at(fx, fy, c) + ax * at(fx + 1, fy, c)) +
             ay * ((1 - ax) * at(fx, fy + 1, c) + ax * at(fx + 1, fy + 1, c));
  }
}

}  // namespace

CpuPainter::CpuPainter(std::uint32_t width, std::uint32_t height, std::uint32_t background)
    : width_(width), height_(height), clip_{0, 0, float(width), float(height)} {
  float bg[4];
  unit_colour(background | 0xff000000u, bg);
  samples_.resize(std::size_t{width} * height * 16);
  for (std::size_t i = 0; i < samples_.size(); i += 4) std::copy(bg, bg + 4, &samples_[i]);
}

Image CpuPainter::image() const {
  Image image{width_, height_, std::vector<std::uint8_t>(std::size_t{width_} * height_ * 4)};
  for (std::size_t i = 0; i < std::size_t{width_} * height_; ++i) {
    for (int c = 0; c < 4; ++c) {
      float sum = 0;
      for (int s = 0; s < 4; ++s) sum += samples_[(i * 4 + s) * 4 + c];
      const float value = std::clamp(sum / 4, 0.0f, 1.0f);
      image.rgba[i * 4 + c] = static_cast<std::uint8_t>(std::lround(value * 255));
    }
  }
  return image;
}

void CpuPainter::triangle(const Corner p[3], const Texels* texture) {
  const double area = (p[1].x - p[0].x) * (p[2].y - p[0].y) - (p[2].x - p[0].x) * (p[1].y - p[0].y);
  if (!(std::fabs(area) > 0) || !std::isfinite(area)) return;
  const double min_x = std::max({std::min({p[0].x, p[1].x, p[2].x}), double{clip_.min_x}, 0.0});
  const double max_x = std::min({std::max({p[0].x, p[1].x, p[2].x}), double{clip_.max_x}, double(width_)});
  const double min_y = std::max({std::min({p[0].y, p[1].y, p[2].y}), double{clip_.min_y}, 0.0});
  const double max_y = std::min({std::max({p[0].y, p[1].y, p[2].y}), double{clip_.max_y}, double(height_)});
  if (!(min_x < max_x) || !(min_y < max_y)) return;
  const long px0 = static_cast<long>(std::floor(min_x)), px1 = std::min<long>(width_ - 1, static_cast<long>(std::floor(max_x)));
  const long py0 = static_cast<long>(std::floor(min_y)), py1 = std::min<long>(height_ - 1, static_cast<long>(std::floor(max_y)));
  const double sign = area > 0 ? 1 : -1;
  // Edge functions with a top-left rule, so shared edges are covered once.
  auto edge = [&](const Corner& a, const Corner& b, double x, double y) {
    const double w = sign * ((b.x - a.x) * (y - a.y) - (b.y - a.y) * (x - a.x));
    if (w != 0) return w > 0 ? w : -1.0;
    const double dx = sign * (b.x - a.x), dy = sign * (b.y - a.y);
    return (dy < 0 || (dy == 0 && dx > 0)) ? 0.0 : -1.0;
  };
  const double total = std::fabs(area);
  for (long py = py0; py <= py1; ++py) {
    for (long px = px0; px <= px1; ++px) {
      for (int s = 0; s < 4; ++s) {
        const double x = px + sample_offsets[s][0], y = py + sample_offsets[s][1];
        if (x < clip_.min_x || x >= clip_.max_x || y < clip_.min_y || y >= clip_.max_y) continue;
        const double w0 = edge(p[1], p[2], x, y), w1 = edge(p[2], p[0], x, y), w2 = edge(p[0], p[1], x, y);
        if (w0 < 0 || w1 < 0 || w2 < 0) continue;
        const float b[3] = {float(w0 / total), float(w1 / total), float(w2 / total)};
        float src[4];
        for (int c = 0; c < 4; ++c) src[c] = b[0] * p[0].colour[c] + b[1] * p[1].colour[c] + b[2] * p[2].colour[c];
        if (texture) {
          float texel[4];
          sample_texture(*texture, b[0] * p[0].u + b[1] * p[1].u + b[2] * p[2].u,
                         b[0] * p[0].v + b[1] * p[1].v + b[2] * p[2].v, texel);
          for (int c = 0; c < 4; ++c) src[c] *= texel[c];
        }
        float* dst = &samples_[((static_cast<std::size_t>(py) * width_ + px) * 4 + s) * 4];
        for (int c = 0; c < 4; ++c) dst[c] = src[c] + dst[c] * (1 - src[3]);
      }
    }
  }
}

void CpuPainter::add_vector_callback(view_2d::VectorPaintCallback callback) {
  if (!callback.mesh) return;
  const view_2d::VectorMesh& mesh = *callback.mesh;
  const std::size_t vertex_count = mesh.vertex_count();
  view_2d::IndexReader index(mesh);
  view_2d::ColourReader colour(mesh.colours);
  const std::uint32_t end = std::min<std::uint32_t>(callback.index_end, static_cast<std::uint32_t>(mesh.index_count()));
  auto corner = [&](std::uint32_t index) {
    const view_2d::StrokedVectorVertex vertex = mesh.stroked_vertex(index);
    Corner c{};
    for (int k = 0; k < 2; ++k) {
      const double offset = vertex.stroke_offset[k];
      const double p = callback.origin[k] +
                       (vertex.position[k] - offset - callback.old_origin[k]) * callback.scale_ratio + offset;
      (k == 0 ? c.x : c.y) = p;
    }
    unit_colour(colour(index), c.colour);
    return c;
  };
  for (std::uint32_t t = callback.index_start; t + 3 <= end; t += 3) {
    const std::uint32_t v[3] = {index(t), index(t + 1), index(t + 2)};
    if (v[0] >= vertex_count || v[1] >= vertex_count || v[2] >= vertex_count) continue;
    const Corner corners[3] = {corner(v[0]), corner(v[1]), corner(v[2])};
    triangle(corners, nullptr);
  }
}

void CpuPainter::add_mesh(const view_2d::SharedItemMesh& mesh) {
  if (!mesh) return;
  const std::size_t n = mesh->vertices.size();
  for (std::size_t t = 0; t + 2 < mesh->indices.size(); t += 3) {
    Corner corners[3];
    bool ok = true;
    for (int k = 0; k < 3; ++k) {
      const std::uint32_t index = mesh->indices[t + k];
      if (index >= n) {
        ok = false;
        break;
      }
      const view_2d::MeshVertex& m = mesh->vertices[index];
      corners[k] = {m.position[0], m.position[1], {}, m.uv[0], m.uv[1]};
      unit_colour(m.color, corners[k].colour);
    }
    if (ok) triangle(corners, nullptr);
  }
}

void CpuPainter::add_textured_mesh(const view_2d::ItemMesh& mesh, const shell::TextureHandle& texture) {
  if (!texture) return;
  const auto it = textures_.find(reinterpret_cast<std::uintptr_t>(texture->id()));
  if (it == textures_.end()) return;
  const std::size_t n = mesh.vertices.size();
  for (std::size_t t = 0; t + 2 < mesh.indices.size(); t += 3) {
    Corner corners[3];
    bool ok = true;
    for (int k = 0; k < 3 && ok; ++k) {
      const std::uint32_t index = mesh.indices[t + k];
      ok = index < n;
      if (!ok) break;
      const view_2d::MeshVertex& m = mesh.vertices[index];
      corners[k] = {m.position[0], m.position[1], {}, m.uv[0], m.uv[1]};
      unit_colour(m.color, corners[k].colour);
    }
    if (ok) triangle(corners, &it->second);
  }
}

void CpuPainter::add_image(const shell::TextureHandle& texture, const view_2d::ScreenRect& rect) {
  view_2d::ItemMesh quad;
  const std::uint32_t white = 0xffffffffu;
  quad.vertices = {{{rect.min_x, rect.min_y}, {0, 0}, white}, {{rect.max_x, rect.min_y}, {1, 0}, white},
                   {{rect.max_x, rect.max_y}, {1, 1}, white}, {{rect.min_x, rect.max_y}, {0, 1}, white}};
  quad.indices = {0, 1, 2, 0, 2, 3};
  add_textured_mesh(quad, texture);
}

base::Result<shell::TextureHandle> CpuPainter::upload_texture(const view_2d::effects::EffectImage& image) {
  if (image.width == 0 || image.height == 0 ||
      image.pixels.size() != std::size_t{image.width} * image.height * 4) {
    return base::make_error("Texture \"" + image.name + "\": the image has no pixels or the wrong size");
  }
  Texels texels{image.width, image.height, std::vector<float>(image.pixels.size())};
  for (std::size_t i = 0; i < image.pixels.size(); ++i) {
    texels.values[i] = image.pixels[i] / 255.0f;
  }
  const std::uintptr_t id = next_texture_++;
  textures_.emplace(id, std::move(texels));
  return shell::TextureHandle(std::make_shared<shell::UploadedTexture>(
      nullptr, reinterpret_cast<ImTextureID>(id), image.name, image.width, image.height));
}

void CpuPainter::add_line_segment(view_2d::Vec2 a, view_2d::Vec2 b, std::uint32_t color, float width) {
  const double dx = b[0] - a[0], dy = b[1] - a[1];
  const double length = std::hypot(dx, dy);
  if (!(length > 0)) return;
  const double nx = -dy / length * width / 2, ny = dx / length * width / 2;
  Corner q[4] = {{a[0] + nx, a[1] + ny, {}, 0, 0}, {b[0] + nx, b[1] + ny, {}, 0, 0},
                 {b[0] - nx, b[1] - ny, {}, 0, 0}, {a[0] - nx, a[1] - ny, {}, 0, 0}};
  for (Corner& c : q) unit_colour(color, c.colour);
  const Corner first[3] = {q[0], q[1], q[2]}, second[3] = {q[0], q[2], q[3]};
  triangle(first, nullptr);
  triangle(second, nullptr);
}

void CpuPainter::add_quadratic_bezier(view_2d::Vec2 p0, view_2d::Vec2 p1, view_2d::Vec2 p2, std::uint32_t color,
                                      float width) {
  std::vector<view_2d::Vec2> points;
  for (int i = 0; i <= 16; ++i) {
    const float t = i / 16.0f, s = 1 - t;
    points.push_back({s * s * p0[0] + 2 * s * t * p1[0] + t * t * p2[0],
                      s * s * p0[1] + 2 * s * t * p1[1] + t * t * p2[1]});
  }
  add_polyline(points, false, color, width);
}

void CpuPainter::add_cubic_bezier(view_2d::Vec2 p0, view_2d::Vec2 p1, view_2d::Vec2 p2, view_2d::Vec2 p3,
                                  std::uint32_t color, float width) {
  std::vector<view_2d::Vec2> points;
  for (int i = 0; i <= 16; ++i) {
    const float t = i / 16.0f, s = 1 - t;
    points.push_back({s * s * s * p0[0] + 3 * s * s * t * p1[0] + 3 * s * t * t * p2[0] + t * t * t * p3[0],
                      s * s * s * p0[1] + 3 * s * s * t * p1[1] + 3 * s * t * t * p2[1] + t * t * t * p3[1]});
  }
  add_polyline(points, false, color, width);
}

void CpuPainter::add_polyline(const std::vector<view_2d::Vec2>& points, bool closed, std::uint32_t color,
                              float width) {
  for (std::size_t i = 1; i < points.size(); ++i) add_line_segment(points[i - 1], points[i], color, width);
  if (closed && points.size() > 2) add_line_segment(points.back(), points.front(), color, width);
}

}  // namespace korvaine::render2d

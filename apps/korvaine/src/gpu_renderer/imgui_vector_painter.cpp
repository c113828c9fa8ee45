#include "apps/korvaine/src/gpu_renderer/imgui_vector_painter.h"

#include <algorithm>
#include <cmath>
#include <shared_mutex>

#include "apps/korvaine/src/gpu_renderer/vector_renderer.h"

namespace korvaine::gpu_renderer {


namespace {

constexpr std::size_t max_draw_vertices = 65535;

ImVec2 im(view_2d::Vec2 p) { return {p[0], p[1]}; }

// ImGui's own shapes take straight-alpha colours.
ImU32 straight(std::uint32_t premultiplied) {
  const std::uint32_t a = premultiplied >> 24;
  if (a == 0) return 0;
  if (a == 255) return premultiplied;
  std::uint32_t out = a << 24;
  for (int c = 0; c < 3; ++c) {
    const std::uint32_t v = (premultiplied >> (8 * c)) & 0xff;
    out |= std::min<std::uint32_t>((v * 255 + a / 2) / a, 255) << (8 * c);
  }
  return out;
}

void write_chunk(ImDrawList* list, const view_2d::ItemMesh& mesh, const std::vector<std::uint32_t>& order,
                 const std::vector<std::uint32_t>& local_indices) {
  list->PrimReserve(static_cast<int>(local_indices.size()), static_cast<int>(order.size()));
  const auto base = static_cast<ImDrawIdx>(list->_VtxCurrentIdx);
  for (std::uint32_t v : order) {
    const view_2d::MeshVertex& m = mesh.vertices[v];
    list->_VtxWritePtr->pos = im(m.position);
    list->_VtxWritePtr->uv = im(m.uv);
    list->_VtxWritePtr->col = m.color;
    ++list->_VtxWritePtr;
  }
  for (std::uint32_t i : local_indices) *list->_IdxWritePtr++ = static_cast<ImDrawIdx>(base + i);
  list->_VtxCurrentIdx += static_cast<unsigned int>(order.size());
}

}  // namespace

void add_split_mesh(ImDrawList* list, const view_2d::ItemMesh& mesh, ImTextureID texture) {
  const std::size_t n = mesh.vertices.size();
  if (n == 0 || mesh.indices.size() < 3) return;
  list->PushTextureID(texture);
  std::vector<std::int64_t> local(n, -1);
  std::vector<std::uint32_t> order, local_indices;
  for (std::size_t i = 0; i + 2 < mesh.indices.size(); i += 3) {
    const std::uint32_t* t = &mesh.indices[i];
    if (t[0] >= n || t[1] >= n || t[2] >= n) continue;
    std::size_t fresh = 0;
    for (int k = 0; k < 3; ++k) fresh += local[t[k]] < 0 ? 1 : 0;
    if (order.size() + fresh > max_draw_vertices) {
      write_chunk(list, mesh, order, local_indices);
      for (std::uint32_t v : order) local[v] = -1;
      order.clear();
      local_indices.clear();
    }
    for (int k = 0; k < 3; ++k) {
      if (local[t[k]] < 0) {
        local[t[k]] = static_cast<std::int64_t>(order.size());
        order.push_back(t[k]);
      }
      local_indices.push_back(static_cast<std::uint32_t>(local[t[k]]));
    }
  }
  if (!local_indices.empty()) write_chunk(list, mesh, order, local_indices);
  list->PopTextureID();
}

ImGuiVectorPainter::ImGuiVectorPainter(ImDrawList* list, shell::PaintCallbackRegistry& renderer,
                                       const shell::RenderState& state, const view_2d::ScreenRect& clip)
    : list_(list), renderer_(renderer), state_(state), clip_(clip) {
  list_->PushClipRect({clip.min_x, clip.min_y}, {clip.max_x, clip.max_y}, false);
  std::shared_lock lock(state.resources->lock);
  if (const auto* r = state.resources->map.get<VectorResources>()) white_ = r->white;
}

ImGuiVectorPainter::~ImGuiVectorPainter() { list_->PopClipRect(); }

void ImGuiVectorPainter::set_clip_rect(const view_2d::ScreenRect& rect) {
  clip_ = rect;
  list_->PopClipRect();
  list_->PushClipRect({rect.min_x, rect.min_y}, {std::max(rect.min_x, rect.max_x), std::max(rect.min_y, rect.max_y)},
                      false);
}

void ImGuiVectorPainter::add_vector_callback(view_2d::VectorPaintCallback callback) {
  renderer_.add_paint_callback(list_, {clip_.min_x, clip_.min_y}, {clip_.max_x, clip_.max_y},
                               std::make_shared<VectorCallback>(std::move(callback)));
}

void ImGuiVectorPainter::add_image(const shell::TextureHandle& texture, const view_2d::ScreenRect& rect) {
  if (!texture) return;
  list_->AddImage(texture->id(), {rect.min_x, rect.min_y}, {rect.max_x, rect.max_y});
}

void ImGuiVectorPainter::add_textured_mesh(const view_2d::ItemMesh& mesh, const shell::TextureHandle& texture) {
  if (!texture) return;
  add_split_mesh(list_, mesh, texture->id());
}

base::Result<shell::TextureHandle> ImGuiVectorPainter::upload_texture(
    const view_2d::effects::EffectImage& image) {
  return shell::upload_texture(state_, {.name = image.name,
                                        .width = image.width,
                                        .height = image.height,
                                        .rgba = image.pixels,
                                        .linear_filter = true});
}

void ImGuiVectorPainter::add_mesh(const view_2d::SharedItemMesh& mesh) {
  // Without the white texture (no vector renderer installed) nothing draws premultiplied.
  if (!mesh || !white_) return;
  add_split_mesh(list_, *mesh, white_->id());
}

void ImGuiVectorPainter::add_line_segment(view_2d::Vec2 a, view_2d::Vec2 b, std::uint32_t color, float width) {
  list_->AddLine(im(a), im(b), straight(color), width);
}

void ImGuiVectorPainter::add_quadratic_bezier(view_2d::Vec2 p0, view_2d::Vec2 p1, view_2d::Vec2 p2,
                                              std::uint32_t color, float width) {
  list_->AddBezierQuadratic(im(p0), im(p1), im(p2), straight(color), width);
}

void ImGuiVectorPainter::add_cubic_bezier(view_2d::Vec2 p0, view_2d::Vec2 p1, view_2d::Vec2 p2,
                                          view_2d::Vec2 p3, std::uint32_t color, float width) {
  list_->AddBezierCubic(im(p0), im(p1), im(p2), im(p3), straight(color), width);
}

void ImGuiVectorPainter::add_polyline(const std::vector<view_2d::Vec2>& points, bool closed,
                                      std::uint32_t color, float width) {
  if (points.size() < 2) return;
  std::vector<ImVec2> converted(points.size());
  std::transform(points.begin(), points.end(), converted.begin(), im);
  list_->AddPolyline(converted.data(), static_cast<int>(converted.size()), straight(color),
                     closed ? ImDrawFlags_Closed : ImDrawFlags_None, width);
}

}  // namespace korvaine::gpu_renderer

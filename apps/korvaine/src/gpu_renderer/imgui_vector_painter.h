// The 2D view's painter on an ImGui draw list: vector paint callbacks go to the GUI renderer,
// effect textures and coloured meshes become draw-list primitives with premultiplied colour
// (drawn through the renderer's premultiplied path), and the per-item stroke shapes become
// ImGui lines, curves and polylines. ImGui 1.86 draws with 16-bit indices, so meshes are split
// into draws of fewer than 65,536 vertices. GUI thread only; lives for one frame's drawing.
#pragma once

#include <imgui.h>

#include "apps/korvaine/src/view_2d/vector_painter.h"
#include "platform/shell/imgui_renderer.h"
#include "platform/shell/render_state.h"

namespace korvaine::gpu_renderer {

class ImGuiVectorPainter : public view_2d::VectorPainter {
 public:
  // `clip` is the painter's own clip rectangle (the area it may draw in), in points.
  // `callbacks` is the renderer (the window's frame) or one of its layers.
  ImGuiVectorPainter(ImDrawList* list, shell::PaintCallbackRegistry& callbacks, const shell::RenderState& state,
                     const view_2d::ScreenRect& clip);
  ~ImGuiVectorPainter() override;
  ImGuiVectorPainter(const ImGuiVectorPainter&) = delete;
  ImGuiVectorPainter& operator=(const ImGuiVectorPainter&) = delete;

  view_2d::ScreenRect clip_rect() const override { return clip_; }
  void set_clip_rect(const view_2d::ScreenRect& rect) override;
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

 private:
  ImDrawList* list_;
  shell::PaintCallbackRegistry& renderer_;
  const shell::RenderState& state_;
  view_2d::ScreenRect clip_;
  shell::TextureHandle white_;
};

// Appends a mesh to a draw list in draws of fewer than 65,536 vertices each (triangles keep
// their order), with the given texture.
void add_split_mesh(ImDrawList* list, const view_2d::ItemMesh& mesh, ImTextureID texture);

}  // namespace korvaine::gpu_renderer

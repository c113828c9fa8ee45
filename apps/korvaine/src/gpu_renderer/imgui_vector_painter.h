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

class ImGuiVectorPainter : public app::vector::VectorPainter {
 public:
  // `clip` is the painter's own clip rectangle (the area it may draw in), in points.
  // `callbacks` is the renderer (the window's frame) or one of its layers.
  ImGuiVectorPainter(ImDrawList* list, shell::PaintCallbackRegistry& callbacks, const shell::RenderState& state,
                     const app::vector::ScreenRect& clip);
  ~ImGuiVectorPainter() override;
  ImGuiVectorPainter(const ImGuiVectorPainter&) = delete;
  ImGuiVectorPainter& operator=(const ImGuiVectorPainter&) = delete;

  app::vector::ScreenRect clip_rect() const override { return clip_; }
  void set_clip_rect(const app::vector::ScreenRect& rect) override;
  void add_vector_callback(app::vector::VectorPaintCallback callback) override;
  void add_image(const shell::TextureHandle& texture, const app::vector::ScreenRect& rect) override;
  void add_textured_mesh(const app::vector::ItemMesh& mesh, const shell::TextureHandle& texture) override;
  base::Result<shell::TextureHandle> upload_texture(const app::vector::effects::EffectImage& image) override;

  void add_mesh(const app::vector::SharedItemMesh& mesh) override;
  void add_line_segment(app::vector::Vec2 a, app::vector::Vec2 b, std::uint32_t color, float width) override;
  void add_quadratic_bezier(app::vector::Vec2 p0, app::vector::Vec2 p1, app::vector::Vec2 p2,
                            std::uint32_t color, float width) override;
  void add_cubic_bezier(app::vector::Vec2 p0, app::vector::Vec2 p1, app::vector::Vec2 p2,
                        app::vector::Vec2 p3, std::uint32_t color, float width) override;
  void add_polyline(const std::vector<app::vector::Vec2>& points, bool closed, std::uint32_t color,
                    float width) override;

 private:
  ImDrawList* list_;
  shell::PaintCallbackRegistry& renderer_;
  const shell::RenderState& state_;
  app::vector::ScreenRect clip_;
  shell::TextureHandle white_;
};

// Appends a mesh to a draw list in draws of fewer than 65,536 vertices each (triangles keep
// their order), with the given texture.
void add_split_mesh(ImDrawList* list, const app::vector::ItemMesh& mesh, ImTextureID texture);

}  // namespace korvaine::gpu_renderer

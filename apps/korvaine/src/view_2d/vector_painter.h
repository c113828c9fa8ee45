// What the 2D view draws into: a painter of the GUI toolkit with a clip rectangle, taking GPU
// paint callbacks of the combined vector mesh, effect textures as images or textured meshes,
// coloured meshes and the per-item stroke shapes. The window's painter draws into an ImGui draw
// list (gpu_renderer/imgui_vector_painter.h); tests record what they receive. A painter lives
// on the thread of its GUI frame (the GUI thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "apps/korvaine/src/view_2d/effects/effect_image.h"
#include "apps/korvaine/src/view_2d/tessellate.h"
#include "apps/korvaine/src/view_2d/vector_mesh.h"
#include "libs/base/result.h"
#include "platform/shell/texture_upload.h"

namespace korvaine::view_2d {

// Screen points, y down.
struct ScreenRect {
  float min_x = 0, min_y = 0, max_x = 0, max_y = 0;
  bool operator==(const ScreenRect&) const = default;
};

ScreenRect intersect(const ScreenRect& a, const ScreenRect& b);

// One GPU draw of a range of a combined mesh, moved from the view it was built for (old
// origin, scale) to the current one: point = origin + (position − stroke_offset − old_origin)
// · scale_ratio + stroke_offset.
struct VectorPaintCallback {
  std::shared_ptr<const VectorMesh> mesh;
  std::uint32_t index_start = 0;
  std::uint32_t index_end = 0;
  Vec2 old_origin{};
  Vec2 origin{};
  float scale_ratio = 1;
};

class VectorPainter : public StrokePainter {
 public:
  virtual ScreenRect clip_rect() const = 0;
  // Applies to everything added afterwards.
  virtual void set_clip_rect(const ScreenRect& rect) = 0;
  virtual void add_vector_callback(VectorPaintCallback callback) = 0;
  // The whole texture on `rect`, texture coordinates (0, 0) to (1, 1), white tint.
  virtual void add_image(const shell::TextureHandle& texture, const ScreenRect& rect) = 0;
  // A mesh whose vertices carry texture coordinates into `texture` and a white colour.
  virtual void add_textured_mesh(const ItemMesh& mesh, const shell::TextureHandle& texture) = 0;
  // Uploads an effect image as a named texture (linear filtering, clamp to edge).
  virtual base::Result<shell::TextureHandle> upload_texture(const effects::EffectImage& image) = 0;
};

// Adds one callback for items first..end (end exclusive) of the combined mesh: from the start
// of the first item's `all` range to the end of the last one's, moved to scale and origin. Adds
// nothing when no item of the run has a range or the run lies outside the mesh's items.
void add_vector_paint_callback(const CombinedVectorMesh& combined, VectorPainter& painter,
                               std::size_t first, std::size_t end, float scale, float origin_x,
                               float origin_y);

}  // namespace korvaine::view_2d

// Per-view preparation of a 2D drawing: every frame, for one painter and one view (scale from
// the fit, the zoom and the pan), brings the prepared vector data up to date, keeps or drops
// the combined GPU mesh, and emits in item order the cheapest drawing of each item: one vector
// paint callback for a run of ordinary items, an effect texture for an inner-glow or blur
// group (rendered here when its slot is empty), or toolkit meshes and stroke shapes for the few
// items whose meshes are not in the combined mesh. A drawing without effects whose meshes are
// in place costs one callback, whatever its size.
//
// GUI thread only: the state is the open document's, handed over whole by the loader and the
// refinement worker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "apps/korvaine/src/view_2d/vector_mesh.h"
#include "apps/korvaine/src/view_2d/vector_painter.h"
#include "apps/korvaine/src/document/document.h"
#include "apps/korvaine/src/view_2d/view_mapping.h"
#include "platform/shell/texture_upload.h"

namespace korvaine::view_2d {

// The texture of one effect group, kept at the group's first item; empty for other items.
struct EffectTextureSlot {
  shell::TextureHandle texture;  // premultiplied sRGB RGBA8, linear filtering, clamp to edge
  document::Extents2d rect;      // drawing units covered by the texture
  float sharp_up_to = 0;         // the effect scale up to which the texture is at full resolution
};

// The open document's 2D state that the preparation updates in place.
struct VectorViewState {
  PreparedVectorDrawing prepared;
  std::vector<EffectTextureSlot> effect_textures;  // one per item once an effect was drawn
  std::optional<float> effect_scale;  // set when absent and the drawing shows an effect
  // The id of the combined mesh last found to hold every item (the fast path), so that pans
  // over it skip the per-item checks. Whoever replaces the items or their meshes without a new
  // combined mesh resets it.
  std::optional<std::uint64_t> whole_drawing_mesh_id;
};

struct VectorViewRequest {
  geometry::ViewRect view;  // points
  float zoom = 1;
  float pan_x = 0, pan_y = 0;  // points
};

enum class EffectGroup : std::uint8_t { inner_glow, blur };

// The end of the effect group that starts at item `i`, which carries the group's effect: the
// consecutive items with the same inner-glow id, or for a blur group the items with the same
// blur id and no glow (an item with both effects belongs to its glow group).
std::size_t effect_group_end(const std::vector<geometry2d::DrawingItem>& items, std::size_t i, EffectGroup kind);

// Whether some item carries a Gaussian blur or an inner glow with a radius above 0.
bool has_filter_effect(const std::vector<geometry2d::DrawingItem>& items);

// The largest power of 1.125 not above the view scale (zero, negative and NaN scales count as
// the smallest normal f32): the effect textures are wanted at these scales.
float effect_scale_for(float view_scale);

// Draws the model's items on the painter (clipped to the view, the page when the drawing
// clips to one, and the painter's own clip; the painter's clip is restored afterwards).
void prepare_vector_meshes(VectorPainter& painter, const document::LoadedModel& model,
                           VectorViewState& state, const VectorViewRequest& request);

}  // namespace korvaine::view_2d

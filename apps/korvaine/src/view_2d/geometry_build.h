// Brings a PreparedVectorDrawing up to date for a drawing and a view, owning the three cache
// rules of the 2D view: when item geometry is re-flattened (a finer detail scale on refine, an
// item-count change, no geometry yet), when item meshes are rebuilt or only moved, and when the
// combined mesh is kept. Called by the loader and the refinement worker (refine set, on their
// own threads, on a drawing no other thread sees) and by the per-view preparation on the GUI
// thread. A full geometry rebuild runs its per-item work on the oneTBB pool; results are stored
// in item order and equal a serial run.
#pragma once

#include <vector>

#include "apps/korvaine/src/view_2d/vector_mesh.h"
#include "libs/geometry2d/drawing_item.h"

namespace korvaine::view_2d {

// How a build that makes every item mesh anew leaves them. `later`: each item keeps its meshes
// and `combined` is absent, for the per-view preparation to combine. `while_building`: the
// meshes are made batch by batch and combined as they come (build_combined_item_meshes), the
// items the combined mesh draws whole giving up their own copies; the drawing then never holds
// every item mesh at once beside the combined mesh. Both give the same combined mesh.
enum class MeshCombining { later, while_building };

// Nothing here reports an error: a part that fails is absent and the rest is built.
void build_vector_geometry(const std::vector<geometry2d::DrawingItem>& drawing,
                           PreparedVectorDrawing& prepared, bool refine, float scale,
                           float origin_x, float origin_y, double centre_x, double centre_y,
                           MeshCombining combining = MeshCombining::later);

// Whether the item is drawn wholly from the combined mesh: no filter effect, and a mesh for
// its visible fill and for its visible stroke (clipped or screen stroke as the item is clipped).
bool draws_from_combined_mesh(const geometry2d::DrawingItem& item, const VectorItemMeshes& meshes);

// Whether a combined mesh built at old_scale still draws the item meshes right at `scale` when
// the renderer re-projects it: every clipped stroke and every stroke with a width must keep at
// least 1.4 px at both scales, and every hairline must carry its stroke offsets.
bool combined_survives_zoom(const std::vector<geometry2d::DrawingItem>& drawing,
                            const std::vector<VectorItemMeshes>& meshes, float old_scale,
                            float scale);

// The smallest power of 1.25 not below the scale (and never below the scale itself); zero,
// negative and NaN scales count as the smallest normal f32.
float quantise_detail_scale(float scale);

// Moves every vertex p to new origin + ratio·(p − old origin), copying the mesh first when
// other holders share it.
void reproject_item_mesh(SharedItemMesh& mesh, float old_origin_x, float old_origin_y,
                         float new_origin_x, float new_origin_y, float ratio);

// The fit scale of a drawing in a viewport: the smaller over both axes of
// max(viewport side − 48, 1) / max(drawing extent, 2^−52).
float fit_scale(float viewport_width, float viewport_height, double extent_x, double extent_y);

}  // namespace korvaine::view_2d

// The bounding box of a scene, built in two steps: an importer first stores the bounds of its
// line segments and loose triangles with compute_scene_bounds, then finish_scene_bounds adds
// every mesh vertex as placed by its transforms. Minima and maxima ignore NaN operands (a NaN
// coordinate leaves that axis unchanged); an infinite coordinate widens the box to infinity.
// Pure functions over values the caller owns; no allocation.
#pragma once

#include <span>

#include "apps/korvaine/src/document/scene.h"

namespace korvaine::document {

// Over both end points of every segment and all corners of every loose triangle; the empty box
// (+infinity minima, -infinity maxima) for empty input.
Bounds3d compute_scene_bounds(std::span<const LineSegment3d> segments,
                              std::span<const LooseTriangle3d> triangles);

// Recomputes scene.bounds from the meshes (once per instance transform when the mesh has an
// instance list, else through its mesh_transforms entry or the identity; a trailing incomplete
// position triple is ignored). The bounds stored before the call are merged in only when the
// scene has segments or loose triangles, so stale stored bounds of a mesh-only scene never leak
// into the result. A scene without meshes keeps its stored bounds untouched.
void finish_scene_bounds(Scene3d& scene);

// The box grown to include the point (NaN coordinates ignored per axis).
void extend_bounds(Bounds3d& bounds, double x, double y, double z);
void extend_bounds(Bounds3d& bounds, const Bounds3d& other);
bool is_empty(const Bounds3d& bounds);

}  // namespace korvaine::document

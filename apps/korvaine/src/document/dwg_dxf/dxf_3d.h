// DXF entities as 3D line segments and loose triangles: the 3D entity walk that runs beside the
// 2D one (same context, colours and object coordinates), its transform, the sampling of arcs
// and splines, and the scene content the walk, the MESH conversion and the large polyfaces
// append to under one pair of size limits. Also `scene_lines_to_items`, the 2D fallback that
// draws the segments in plan view. One walk per conversion, on the calling thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "apps/korvaine/src/document/dwg_dxf/dxf_conversion_internal.h"
#include "apps/korvaine/src/document/scene.h"
#include "apps/korvaine/src/document/surface_material.h"
#include "formats/dxf/dxf_document.h"
#include "libs/geometry2d/drawing_item.h"

namespace korvaine::document {

using SceneLineSegment = LineSegment3d;
using SceneTriangle = LooseTriangle3d;

// A 3×3 matrix in rows and a translation: p maps to M·p + t.
struct EntityTransform3d {
  std::array<double, 9> m{1, 0, 0, 0, 1, 0, 0, 0, 1};
  std::array<double, 3> t{0, 0, 0};
  Vec3d apply(const Vec3d& p) const {
    return {m[0] * p[0] + m[1] * p[1] + m[2] * p[2] + t[0], m[3] * p[0] + m[4] * p[1] + m[5] * p[2] + t[1],
            m[6] * p[0] + m[7] * p[1] + m[8] * p[2] + t[2]};
  }
  // This transform applied after `inner`.
  EntityTransform3d after(const EntityTransform3d& inner) const;
};

// The segments and loose triangles gathered for one drawing's scene. Everything added is
// measured (counts and bounds); only the kinds asked for are stored, each under its limit:
// storing past a limit stores nothing more and keeps the limit's error in `error()`.
struct DxfSceneKeep {
  bool segments = true;
  bool triangles = true;
  // While segments are not kept: a flat arc (all its points at one height, every point finite)
  // adds its height and its segment count without being sampled; the x and y bounds then leave
  // it out (`xy_partial`), which decides nothing but a flat drawing.
  bool flat_arcs = false;
};

// The material of one entity's (or mesh's) triangles and, once the first of them is stored, its
// entry in the scene's table: an entity looks its material up once, not once per triangle, and
// one whose triangles are all dropped adds no entry. For one DxfSceneContent.
class DxfTriangleMaterial {
 public:
  explicit DxfTriangleMaterial(SurfaceMaterial3d material) : material_(std::move(material)) {}
  const SurfaceMaterial3d& material() const { return material_; }
  std::uint32_t index_in(TriangleMaterialTable& table) {
    if (index_ == unset) index_ = table.index_of(material_);
    return index_;
  }

 private:
  static constexpr std::uint32_t unset = ~std::uint32_t{0};
  SurfaceMaterial3d material_;
  std::uint32_t index_ = unset;
};

class DxfSceneContent {
 public:
  using Keep = DxfSceneKeep;
  DxfSceneContent(std::uint64_t segment_limit = dxf_scene_segment_limit,
                  std::uint64_t triangle_limit = dxf_scene_triangle_limit, Keep keep = {})
      : segment_limit_(segment_limit), triangle_limit_(triangle_limit), keep_(keep) {}

  std::vector<SceneLineSegment> segments;
  std::vector<SceneTriangle> triangles;
  TriangleMaterialTable triangle_materials;  // what `triangles` name

  // False once a limit was passed (nothing more is added).
  bool add_segment(const Vec3d& a, const Vec3d& b, std::uint32_t colour);
  bool add_triangle(DxfTriangleMaterial& material, const Vec3d& a, const Vec3d& b, const Vec3d& c);
  // The segments of `points` under `t` as push_line_segments gives them.
  void add_path(std::span<const Vec3d> points, bool closed, std::uint32_t colour, const EntityTransform3d& t);
  bool keeps_triangles() const { return keep_.triangles; }
  bool counts_flat_arcs() const { return keep_.flat_arcs && !keep_.segments; }
  // `segments` finite segments whose points all lie at height `z` (see DxfSceneKeep).
  void add_flat_path(double z, std::uint64_t segments);
  bool xy_partial() const { return xy_partial_; }
  bool over_limit() const { return !error_.empty(); }
  // "DXF 3D content exceeds the safety limit of N triangles" (or "… N line segments").
  const std::string& error() const { return error_; }
  // Over everything added, stored or not; the empty box when nothing was.
  const Bounds3d& bounds() const { return bounds_; }
  std::uint64_t segment_count() const { return segment_count_; }
  std::uint64_t triangle_count() const { return triangle_count_; }

 private:
  std::uint64_t segment_limit_;
  std::uint64_t triangle_limit_;
  Keep keep_;
  std::string error_;
  Bounds3d bounds_;
  std::uint64_t segment_count_ = 0;
  std::uint64_t triangle_count_ = 0;
  bool xy_partial_ = false;
};

// One key for the edge between two vertex numbers in either direction (the edge sets of the
// polyface and MESH conversions).
inline std::uint64_t undirected_edge_key(std::uint32_t a, std::uint32_t b) {
  return a < b ? (std::uint64_t{a} << 32) | b : (std::uint64_t{b} << 32) | a;
}

// The edges already drawn of one mesh, by undirected_edge_key of two different vertex numbers:
// open addressing in one flat table, so that a mesh of many faces costs no allocation per edge.
class DxfEdgeSet {
 public:
  // True when `key` was not in the set (it is now).
  bool insert(std::uint64_t key);

 private:
  // The key of no edge: the lower vertex number of an edge is below the higher one.
  static constexpr std::uint64_t empty = ~std::uint64_t{0};
  std::vector<std::uint64_t> slots_;
  std::size_t count_ = 0;
};

// Appends a segment for each consecutive pair of `points` under `t`, and with `closed` and more
// than two points the one from the last back to the first. Segments with a coordinate that is
// not finite are left out.
void push_line_segments(std::span<const Vec3d> points, bool closed, std::uint32_t colour,
                        const EntityTransform3d& t, DxfSceneContent& scene);

// Appends the triangle under `t` naming `material` (added to the table when new) unless the
// cross product of its edges from the first corner is not longer than 2^-52 (or not finite).
void push_triangle(const Vec3d& p0, const Vec3d& p1, const Vec3d& p2, DxfTriangleMaterial& material,
                   const EntityTransform3d& t, DxfSceneContent& scene);

// The k + 1 points (k = ceil(|sweep| / 2π · 96), at least 2) of an elliptical arc about
// `centre` in the plane of `normal`: u is the major axis (or the object x axis of the normal),
// v = normal × u. None without a basis (a normal of infinite length).
std::optional<std::vector<Vec3d>> sample_arc_3d(const Vec3d& centre, const Vec3d& normal,
                                                const std::optional<Vec3d>& major_axis, double radius_a,
                                                double radius_b, double start_rad, double sweep_rad);

// What a block reference hands to its block's entities.
struct Inherited3d {
  const std::uint32_t* colour = nullptr;
  bool explicit_colour = false;
  const dxf::NameId* layer = nullptr;
  const SurfaceMaterial3d* material = nullptr;
};

// The mutable state of one 3D walk. Top-level entities and the entities of every expanded
// block cell count against `limit` (the block expansion limit of the 2D walk).
struct DxfWalk3d {
  explicit DxfWalk3d(DxfSceneContent& content) : scene(content) {}
  DxfSceneContent& scene;
  std::uint64_t expanded = 0;
  std::uint64_t limit = dxf_expansion_limit;
  bool over_limit = false;
  // By position among the POLYLINE entities of the drawing's own entity list: 1 for the
  // polyface meshes whose content comes from the mesh text scan instead.
  std::vector<std::uint8_t> skipped_polylines;
  std::size_t polyline_position = 0;  // of the next top-level POLYLINE
  bool stopped() const { return over_limit || scene.over_limit(); }
  std::vector<Vec3d> points;  // scratch of the sampling steps
};

// Appends the segments and triangles of `entities` (depth 0 = the drawing's own entities, with
// the visibility and paper-space filters of the 2D walk).
void convert_dxf_entities_3d(const DxfConversionContext& context, const std::vector<dxf::Entity>& entities,
                             const EntityTransform3d& transform, int depth, Inherited3d inherited, DxfWalk3d& walk);

// One item named "0" per segment: a Line from its (x, y) start to its (x, y) end, stroked in its
// colour.
void scene_lines_to_items(std::span<const SceneLineSegment> segments, std::vector<geometry2d::DrawingItem>& items);

}  // namespace korvaine::document

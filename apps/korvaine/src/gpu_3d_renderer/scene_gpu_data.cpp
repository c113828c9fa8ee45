/*
 * Turns a document scene into the vertex lists, batches, material records and transforms the
 * renderer uploads. The public build functions all end in build_scene, with or without building
 * the material atlases first. It uploads the indexed meshes, then computes face normals for the
 * loose triangles, smooths them per corner and sorts the triangles by how they are drawn. All
 * stages add to one MaterialTable, so its records are moved into the result only after the last
 * triangle is placed. Errors are returned before a scene handle exists.
 */
#include "apps/korvaine/src/gpu_3d_renderer/scene_gpu_data.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "apps/korvaine/src/document/normals.h"
#include "apps/korvaine/src/gpu_3d_renderer/generations.h"
#include "apps/korvaine/src/gpu_3d_renderer/indexed/surface_vertices.h"
#include "apps/korvaine/src/gpu_3d_renderer/material_template.h"

namespace korvaine::gpu_3d_renderer {

using document::LooseTriangle3d;
using document::Scene3d;
using document::Vec3d;

// Each call takes a new generation, even for equal transforms. A published set is const, so a
// change means making another set here.
std::shared_ptr<const TransformSet> new_transform_set(std::vector<MeshTransform> transforms) {
  auto set = std::make_shared<TransformSet>();
  set->transforms = std::move(transforms);
  set->generation = next_upload_generation();
  return set;
}

base::Result<void> gather_corner_normals(std::span<const CornerRef> corners,
                                         std::span<const NormalVertexRecord> records,
                                         std::vector<Vec3>& out, const ProgressSink& progress,
                                         std::uint64_t n) {
  // Results are appended in corner order, and the loop stops at the first bad vertex index,
  // leaving the normals gathered so far in out. The count n only scales the progress value.
  out.reserve(out.size() + corners.size());
  for (std::size_t i = 0; i < corners.size(); ++i) {
    if (i % 8192 == 0 && progress) {
      // Progress starts at 700; halfway through it is 700 + 149 = 849. The lower bound of 1
      // prevents a division by zero when the caller passes n = 0.
      geometry_progress(progress,
                        static_cast<std::uint32_t>(700 + i * 299 / std::max<std::uint64_t>(n, 1)));
    }
    const CornerRef& corner = corners[i];
    if (corner.vertex >= records.size()) {
      return base::make_error("Corner " + std::to_string(i) + ": vertex " +
                              std::to_string(corner.vertex) + " is outside the " +
                              std::to_string(records.size()) + " position records");
    }
    const NormalVertexRecord& record = records[corner.vertex];
    Vec3 v = record.normal;
    // Group 0 is the record's own normal and group g is entry g - 1, so group 0 is tested before
    // the subtraction. A group past the list falls back to the record's normal. In an entry,
    // values 0 to 2 are the reference direction and 3 to 5 the sum.
    if (corner.group != 0 && record.corner_normals.size() > corner.group - 1u) {
      const auto& entry = record.corner_normals[corner.group - 1u];
      v = {entry[3], entry[4], entry[5]};
    }
    out.push_back(normalized_or_zero(v));
  }
  return {};
}

namespace {

// Unit vectors are compared by dot product, so no angle has to be computed: a larger value means a
// smaller angle, and exactly 45° still joins.
constexpr float cos_45 = 0.70710677f;

// Both forms are kept because the sum weights large faces more, while the angle test and the
// planar mapping need unit length.
struct FaceNormal {
  Vec3 sum;   // unnormalised: area weighted
  Vec3 unit;
};

void report(const ProgressSink& progress, std::uint32_t value) {
  if (progress) progress(value);
}

FaceNormal face_normal(const LooseTriangle3d& t) {
  const auto& c = t.corners;
  float e1[3], e2[3];
  for (int k = 0; k < 3; ++k) {
    // The corners are subtracted before narrowing to float, so small triangles far from the origin
    // keep their shape.
    e1[k] = static_cast<float>(c[1][k] - c[0][k]);
    e2[k] = static_cast<float>(c[2][k] - c[0][k]);
  }
  // The cross product's length is twice the area: legs of 2 and 3 at a right angle give length 6.
  // Its direction follows the corner order.
  const Vec3 n{e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
               e1[0] * e2[1] - e1[1] * e2[0]};
  return {n, normalized_or_zero(n)};
}

float dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// Every corner takes the normalised sum of all face normals at its exact position.
base::Result<std::vector<Vec3>> smooth_without_limit(std::span<const LooseTriangle3d> triangles,
                                                     std::span<const FaceNormal> faces,
                                                     const ProgressSink& progress) {
  document::NormalAccumulator sums;
  for (std::size_t t = 0; t < triangles.size(); ++t) {
    const Vec3& n = faces[t].sum;
    for (const Vec3d& corner : triangles[t].corners) accumulate_normal(sums, corner, {n[0], n[1], n[2]});
  }
  // The shared pass reports 650..999; this stage owns 200..650.
  const auto remapped = [&](std::uint32_t v) {
    // Maps 650 to 200 and 999 to 200 + 349 * 450 / 349 = 650. Raising v to at least 650 first
    // keeps the unsigned subtraction from wrapping.
    report(progress, 200 + (std::max(v, 650u) - 650) * 450 / 349);
  };
  auto smoothed = document::smooth_loose_triangle_normals({}, triangles, {}, sums, remapped);
  if (!smoothed) return std::move(smoothed).take_error();
  return std::move(smoothed->triangle_corners);
}

// Corners at one position share a normal only within 45° of the group's first face.
base::Result<std::vector<Vec3>> smooth_in_groups(std::span<const LooseTriangle3d> triangles,
                                                 std::span<const FaceNormal> faces,
                                                 const ProgressSink& progress) {
  // Grouping is greedy and depends on triangle order, because a face is compared with a group's
  // first face and not with its running sum. Faces at 0°, 40° and 80° around one point: the second
  // joins the first, but the third is 80° from the reference and opens a group, though it is only
  // 40° from the second.
  const std::size_t n = triangles.size();
  std::unordered_map<document::PositionKey, std::uint32_t, document::PositionKeyHash> record_of;
  std::vector<NormalVertexRecord> records;
  std::vector<Vec3> first_reference;  // group 0's reference per record
  std::vector<CornerRef> corners;
  corners.reserve(3 * n);
  for (std::size_t t = 0; t < n; ++t) {
    if (t % 8192 == 0) report(progress, static_cast<std::uint32_t>(200 + t * 500 / n));
    const FaceNormal& face = faces[t];
    for (const Vec3d& p : triangles[t].corners) {
      // The size is read before the new record is pushed, so a created entry holds the index that
      // record is about to get. records and first_reference must grow together, since both are
      // read with this index.
      const auto [it, created] = record_of.try_emplace(
          document::PositionKey::of(p), static_cast<std::uint32_t>(records.size()));
      if (created) {
        records.push_back({face.sum, {}});
        first_reference.push_back(face.unit);
        corners.push_back({it->second, 0});
        continue;
      }
      NormalVertexRecord& record = records[it->second];
      std::size_t group = 0;
      // A zero-area face has a zero unit normal, so its dot product stays 0. It joins no group,
      // and a group it started collects no other faces.
      if (dot(first_reference[it->second], face.unit) >= cos_45) {
        for (int k = 0; k < 3; ++k) record.normal[k] += face.sum[k];
      } else {
        // One past the last group marks that none has matched yet. If the search leaves it
        // unchanged, the entry pushed below becomes exactly that group.
        group = record.corner_normals.size() + 1;
        for (std::size_t g = 0; g < record.corner_normals.size(); ++g) {
          auto& entry = record.corner_normals[g];
          if (dot({entry[0], entry[1], entry[2]}, face.unit) >= cos_45) {
            for (int k = 0; k < 3; ++k) entry[3 + k] += face.sum[k];
            group = g + 1;
            break;
          }
        }
        if (group == record.corner_normals.size() + 1) {
          record.corner_normals.push_back({face.unit[0], face.unit[1], face.unit[2], face.sum[0],
                                           face.sum[1], face.sum[2]});
        }
      }
      // The group is stored in 16 bits. Groups past 65535 are clamped and take the normal of entry
      // 65534 rather than wrapping to a low group number.
      corners.push_back({it->second, static_cast<std::uint16_t>(std::min<std::size_t>(group, 65535))});
    }
  }
  // Normals are gathered only after the last triangle, because an earlier corner's sum can still
  // grow. Corners were pushed three per triangle, so out[3 * t + k] belongs to corner k of
  // triangle t.
  std::vector<Vec3> out;
  auto gathered = gather_corner_normals(corners, records, out, progress, corners.size());
  if (!gathered) return std::move(gathered).take_error();
  return out;
}

SurfaceInput ground_vertex(float x, float y, float z) {
  SurfaceInput v;
  v.position = {x, y, z};
  v.packed_normal = {0, 0};
  v.color = {12, 14, 17, 255};
  v.material_index = 0;
  v.specular = {10, 10, 10, 255};
  // All six ground vertices carry the same texture coordinates, so these stay constant across the
  // quad.
  const std::uint16_t half = half_bits(0.5f);
  v.uv = {half, half};
  v.bump_uv = {half, half};
  v.pbr_uv = {half, half};
  v.bump_rect = quantize_rect({0.5f, 0.5f, 0.5f, 0.5f});
  v.surface = {half, 0};
  return v;
}

void append_ground(std::vector<SurfaceInput>& opaque, const Vec3& center, float radius,
                   float height) {
  // A square with sides of 3.8 radii around the centre: centre 0 and radius 10 give -19 to 19 on
  // both axes.
  const float x0 = center[0] - 1.9f * radius, x1 = center[0] + 1.9f * radius;
  const float y0 = center[1] - 1.9f * radius, y1 = center[1] + 1.9f * radius;
  // Two triangles of three vertices each, since the opaque list is drawn without indices. Both run
  // counterclockwise seen from +z.
  for (const auto& [x, y] : {std::pair{x0, y0}, {x1, y0}, {x1, y1}, {x0, y0}, {x1, y1}, {x0, y1}}) {
    opaque.push_back(ground_vertex(x, y, height));
  }
}

std::vector<MeshTransform> scene_transforms(const Scene3d& scene,
                                            std::vector<InstanceRange>& ranges) {
  // Record 0 is a default transform that belongs to no mesh, so mesh ranges start at 1. If mesh 0
  // has three instances and mesh 1 has no instance list, the ranges are {1, 3} and {4, 1}. An
  // instance list that is present but empty gives a range with count 0.
  std::vector<MeshTransform> out(1);
  ranges.clear();
  for (std::size_t i = 0; i < scene.meshes.size(); ++i) {
    const auto first = static_cast<std::uint32_t>(out.size());
    if (i < scene.instance_transforms.size() && scene.instance_transforms[i]) {
      const auto& list = *scene.instance_transforms[i];
      out.insert(out.end(), list.begin(), list.end());
    } else {
      out.push_back(i < scene.mesh_transforms.size() ? scene.mesh_transforms[i] : MeshTransform{});
    }
    ranges.push_back({first, static_cast<std::uint32_t>(out.size()) - first});
  }
  return out;
}

// The map goes from a shared record to its editable copy, so finding a copy means scanning its
// values.
bool is_private_copy(const MaterialTable& table, std::uint32_t index) {
  for (const auto& [shared, copy] : table.private_copy_of) {
    if (copy == index) return true;
  }
  return false;
}

// Every loose triangle's face normal.
std::vector<FaceNormal> loose_face_normals(std::span<const LooseTriangle3d> triangles,
                                           const ProgressSink& progress) {
  const std::size_t n = triangles.size();
  std::vector<FaceNormal> faces(n);
  for (std::size_t t = 0; t < n; ++t) {
    if (t % 8192 == 0 && progress) {
      geometry_progress(progress, static_cast<std::uint32_t>(t * 200 / std::max<std::size_t>(n, 1)));
    }
    faces[t] = face_normal(triangles[t]);
  }
  return faces;
}

// The loose triangles' smoothed corner normals, three per triangle: without a limit when every
// triangle asks for that, else in groups within 45°.
base::Result<std::vector<Vec3>> loose_corner_normals(std::span<const LooseTriangle3d> triangles,
                                                     std::span<const FaceNormal> faces,
                                                     const ProgressSink& progress) {
  if (triangles.empty()) return std::vector<Vec3>();
  // A single triangle that wants the limit puts the whole scene on the grouped path, so the
  // corners meeting at one point all follow one method.
  const bool unlimited = std::all_of(triangles.begin(), triangles.end(),
                                     [](const LooseTriangle3d& t) { return t.smooth_without_limit; });
  return unlimited ? smooth_without_limit(triangles, faces, progress)
                   : smooth_in_groups(triangles, faces, progress);
}

// What the loose triangles' vertex records are built from.
struct LooseTriangleInputs {
  // Holds references and spans, so it must not outlive the call it is built for. faces has one
  // entry per triangle and corner_normals three. The table is not const because sorting adds
  // material records to it.
  const Scene3d& scene;
  const SceneAtlasInputs& atlases;
  const document::TextureLookup& textures;
  MaterialTable& table;
  std::span<const FaceNormal> faces;
  std::span<const Vec3> corner_normals;
  PlanarFrame frame;  // the planar UVs of triangles without their own
};

// The loose triangles' vertex records by how they are drawn.
struct LooseSurfaces {
  // Both vertex lists hold whole triangles, three records in a row. Transparent ones stay separate
  // triangles because they are turned into batches later.
  std::vector<SurfaceInput> opaque;
  std::vector<SurfaceInput> coverage;
  std::vector<TransparentTriangle> transparent;
};

// The three vertex records of loose triangle `t`: its material's record with each corner's
// position, normal and texture coordinates.
std::array<SurfaceInput, 3> loose_triangle_corners(const LooseTriangleInputs& in, std::size_t t,
                                                   const SurfaceInput& material) {
  const LooseTriangle3d& triangle = in.scene.triangles[t];
  const document::SurfaceMaterial3d& surface = in.scene.material_of(triangle);
  // The UV list may be shorter than the triangle list, and an entry may be empty; both cases fall
  // back to planar mapping.
  const document::TriangleUvs* uvs = t < in.scene.triangle_uvs.size() ? &in.scene.triangle_uvs[t] : nullptr;
  std::array<SurfaceInput, 3> corners;
  for (int k = 0; k < 3; ++k) {
    SurfaceInput& v = corners[k];
    v = material;
    const Vec3d& p = triangle.corners[k];
    v.position = {static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2])};
    // Normals supplied with the triangle win over the smoothed ones.
    const Vec3 normal = triangle.corner_normals ? normalized_or_zero((*triangle.corner_normals)[k])
                                                : in.corner_normals[3 * t + k];
    v.packed_normal = pack_octahedral_normal(normal);
    // Planar mapping uses the face normal, not the corner normal, so the three corners of a
    // triangle are projected the same way.
    const Vec2 uv = uvs && *uvs ? (**uvs)[k] : planar_uv(p, in.faces[t].unit, in.frame);
    // Half floats get coarser as values grow: the step is 1/1024 between 1 and 2 but 1/64 between
    // 16 and 32. Only uv is wrapped first; pbr_uv and the bump transform take the coordinates as
    // given.
    v.pbr_uv = {half_bits(uv[0]), half_bits(uv[1])};
    v.uv = {half_bits(wrap_unit(uv[0])), half_bits(wrap_unit(uv[1]))};
    const Vec2 bump = surface_texture_transform(surface, uv[0], uv[1]);
    v.bump_uv = {half_bits(bump[0]), half_bits(bump[1])};
  }
  return corners;
}

// Builds every loose triangle's vertex records and sorts them into opaque, alpha-coverage and
// transparent (transmissive or blended) surfaces.
LooseSurfaces sort_loose_triangles(const LooseTriangleInputs& in, const ProgressSink& progress) {
  const auto& triangles = in.scene.triangles;
  const std::size_t n = triangles.size();
  LooseSurfaces out;
  SurfaceInput material;
  for (std::size_t t = 0; t < n; ++t) {
    if (t % 8192 == 0) report(progress, static_cast<std::uint32_t>(700 + t * 249 / n));
    const document::SurfaceMaterial3d& surface = in.scene.material_of(triangles[t]);
    // Runs of triangles with one material (the common case) build its record once.
    if (t == 0 || (triangles[t].material != triangles[t - 1].material &&
                   !(surface == in.scene.material_of(triangles[t - 1])))) {
      material = build_material_template(surface, in.textures, in.table,
                                         base_fields(surface, in.scene.textures, in.atlases.lookups, false),
                                         material_anisotropy_group(surface));
      // Set on the shared template, from which each corner is copied, so loose_triangle_corners
      // need not handle it.
      material.bump_rect = pbr_bump_rect(surface, in.atlases.lookups);
    }
    const std::array<SurfaceInput, 3> corners = loose_triangle_corners(in, t, material);
    // The order of the tests decides overlapping cases. A transmissive surface with alpha coverage
    // goes to the transparent list, and a coverage surface with opacity 0.5 and texture alpha goes
    // to the coverage list instead of being blended. refresh_edited_materials makes the same
    // choice and has to change along with this.
    if (surface.transmissive) {
      out.transparent.push_back({corners, true});
    } else if (surface.alpha_coverage && surface.uses_texture_alpha) {
      out.coverage.insert(out.coverage.end(), corners.begin(), corners.end());
    } else if (surface.uses_texture_alpha || surface.opacity < 0.9999999f) {
      out.transparent.push_back({corners, false});
    } else {
      out.opaque.insert(out.opaque.end(), corners.begin(), corners.end());
    }
  }
  return out;
}

// Opaque triangles with an edited default material become unsorted batches, whose vertices an
// edit rewrites in place.
void move_edited_triangles_to_batches(const MaterialTable& table, std::vector<SurfaceInput>& opaque,
                                      std::vector<CpuIndexedMesh>& batches) {
  // refresh_edited_materials rewrites vertex words only in batches, so an editable triangle left
  // in the opaque list would keep its old colour after an edit.
  if (table.private_copy_of.empty()) return;
  std::vector<TransparentTriangle> edited;
  std::vector<SurfaceInput> kept;
  for (std::size_t v = 0; v + 3 <= opaque.size(); v += 3) {
    // The three corners were copied from one material template, so the first one decides for the
    // triangle.
    if (is_private_copy(table, opaque[v].material_index)) {
      edited.push_back({{opaque[v], opaque[v + 1], opaque[v + 2]}, false});
    } else {
      kept.insert(kept.end(), opaque.begin() + v, opaque.begin() + v + 3);
    }
  }
  // Only batches appended from here on have the flag cleared; the transparent batches already in
  // the list must stay sorted.
  const std::size_t first = batches.size();
  convert_transparent_soup(edited, batches);
  for (std::size_t b = first; b < batches.size(); ++b) batches[b].flags.sorted_transparent = false;
  opaque = std::move(kept);
}

// Two vertex records per line segment, each with the segment's colour.
std::vector<LineInput> line_vertices(std::span<const document::LineSegment3d> segments) {
  std::vector<LineInput> lines;
  lines.reserve(2 * segments.size());
  for (const document::LineSegment3d& s : segments) {
    // The lowest byte comes first: 0x80402010 becomes {0x10, 0x20, 0x40, 0x80}.
    const std::array<std::uint8_t, 4> color{
        static_cast<std::uint8_t>(s.color), static_cast<std::uint8_t>(s.color >> 8),
        static_cast<std::uint8_t>(s.color >> 16), static_cast<std::uint8_t>(s.color >> 24)};
    for (const Vec3d& p : {s.start, s.end}) {
      lines.push_back({{static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2])},
                       color});
    }
  }
  return lines;
}

// The material table's records and editable copies, and the batches drawn sorted.
void store_materials(SceneGpuData& data, MaterialTable& table) {
  for (const auto& [shared, copy] : table.private_copy_of) data.editable_records.push_back(copy);
  // Map order need not be ascending, and the refresh finds records by binary search.
  std::sort(data.editable_records.begin(), data.editable_records.end());
  data.private_copy_of = table.private_copy_of;
  // The vector is created non-const on purpose: make_unique_shared later casts const away to edit
  // it in place, which would be undefined for an object created const. The records leave the table
  // here.
  data.materials = std::make_shared<std::vector<MaterialRecord>>(std::move(table.records));
  for (std::size_t b = 0; b < data.batches.size(); ++b) {
    if (data.batches[b].flags.sorted_transparent) {
      data.transparent_batches.push_back(static_cast<std::uint32_t>(b));
    }
  }
}

}  // namespace

SceneStatistics statistics_of(const Scene3d& scene) {
  SceneStatistics s;
  // Loose geometry counts unshared corners. Two triangles, one segment and a mesh with 24 position
  // floats and 36 indices give 6 + 2 + 8 = 16 vertices and 2 + 12 = 14 triangles. Instances do not
  // multiply a mesh's counts.
  s.vertex_count = 3 * std::uint64_t(scene.triangles.size()) + 2 * std::uint64_t(scene.segments.size());
  s.triangle_count = scene.triangles.size();
  for (const auto& mesh : scene.meshes) {
    s.vertex_count += mesh.positions.size() / 3;
    s.triangle_count += mesh.indices.size() / 3;
  }
  s.segment_count = scene.segments.size();
  s.mesh_count = scene.meshes.size();
  return s;
}

namespace {

// The scene build; with `consumed` (the scene itself) the indexed upload consumes the meshes'
// geometry, so everything read of it is read before.
base::Result<RendererScene> build_scene(const Scene3d& scene, Scene3d* consumed,
                                        const SceneAtlasInputs& atlases,
                                        const ProgressSink& progress) {
  // Loose triangles are drawn with 32-bit vertex counts.
  if (scene.triangles.size() > std::numeric_limits<std::uint32_t>::max() / 3 ||
      scene.segments.size() > std::numeric_limits<std::uint32_t>::max() / 2) {
    return base::make_error("Scene has " + std::to_string(scene.triangles.size()) +
                            " loose triangles and " + std::to_string(scene.segments.size()) +
                            " segments, more than the vertex lists can address");
  }
  // Checked for the whole list up front, because sort_loose_triangles looks up materials without a
  // range check of its own.
  for (std::size_t t = 0; t < scene.triangles.size(); ++t) {
    if (scene.triangles[t].material >= scene.triangle_materials.size()) {
      return base::make_error("Loose triangle " + std::to_string(t) + ": material " +
                              std::to_string(scene.triangles[t].material) + " is outside the " +
                              std::to_string(scene.triangle_materials.size()) + " triangle materials");
    }
  }
  MaterialTable table = new_material_table();
  const document::TextureLookup textures = document::index_textures_by_name(scene.textures);

  // Must come before indexed_upload, which may consume the positions and indices counted here.
  const SceneStatistics statistics = statistics_of(scene);
  auto data = std::make_shared<SceneGpuData>();
  auto batches = indexed_upload(
      {.scene = scene, .textures = textures, .atlas = atlases.lookups, .table = table, .consumed = consumed},
      [&](std::uint32_t v) { upload_progress(progress, v); });
  if (!batches) return std::move(batches).take_error();
  data->batches = std::move(*batches);
  if (!scene.meshes.empty()) report(progress, 850);

  // Loose triangles: face normals, smoothed corner normals, then records and lists.
  const std::vector<FaceNormal> faces = loose_face_normals(scene.triangles, progress);
  auto corner_normals = loose_corner_normals(scene.triangles, faces, progress);
  if (!corner_normals) return std::move(corner_normals).take_error();
  LooseSurfaces surfaces = sort_loose_triangles({.scene = scene,
                                                 .atlases = atlases,
                                                 .textures = textures,
                                                 .table = table,
                                                 .faces = faces,
                                                 .corner_normals = *corner_normals,
                                                 .frame = PlanarFrame::of(scene.bounds)},
                                                progress);
  report(progress, 950);
  convert_transparent_soup(surfaces.transparent, data->batches);
  // Has to run before the ground is appended: it shortens the opaque list, which would make a
  // ground_first_vertex taken earlier wrong.
  move_edited_triangles_to_batches(table, surfaces.opaque, data->batches);

  data->center = atlases.center;
  data->radius = atlases.radius;
  data->ground_height = atlases.ground_height;
  // The ground sits behind the loose triangles in the same list. Two opaque triangles leave 6
  // vertices, so the ground starts at vertex 6 and can be drawn apart from them.
  data->ground_first_vertex = static_cast<std::uint32_t>(surfaces.opaque.size());
  // A scene of line segments alone gets no ground, and its ground vertex count is left as it was
  // constructed.
  if (!surfaces.opaque.empty() || !surfaces.coverage.empty() || !data->batches.empty()) {
    append_ground(surfaces.opaque, atlases.center, atlases.radius, atlases.ground_height);
    data->ground_vertex_count = ground_vertex_count;
  }
  std::vector<LineInput> lines = line_vertices(scene.segments);
  // Waits until both triangle steps have added their batches, since it lists the sorted ones by
  // index, and until no stage needs the table's records any more.
  store_materials(*data, table);
  data->opaque_vertices = std::make_shared<const std::vector<SurfaceInput>>(std::move(surfaces.opaque));
  data->coverage_vertices = std::make_shared<const std::vector<SurfaceInput>>(std::move(surfaces.coverage));
  data->line_vertices = std::make_shared<const std::vector<LineInput>>(std::move(lines));
  // Fills data->mesh_instances, so it has to run before data is moved into the result. It needs
  // the number of meshes and their transforms, not their geometry.
  auto transforms = scene_transforms(scene, data->mesh_instances);
  data->atlases = atlases.atlases;
  data->generation = next_upload_generation();

  RendererScene out;
  out.bounds = scene.bounds;
  out.statistics = statistics;
  out.gpu_data = std::move(data);
  out.transforms = new_transform_set(std::move(transforms));
  out.atlases = atlases.atlases;
  out.center = atlases.center;
  out.radius = atlases.radius;
  out.ground_height = atlases.ground_height;
  // Taken from the input lists, so segments alone do not count as geometry.
  out.has_geometry = !scene.meshes.empty() || !scene.triangles.empty();
  // Either lookup pointer may be null, hence the test before each dereference.
  out.has_textures = (atlases.lookups.base_entries && !atlases.lookups.base_entries->empty()) ||
                     (atlases.lookups.pbr_rects && !atlases.lookups.pbr_rects->empty());
  return out;
}

}  // namespace

base::Result<RendererScene> build_scene_gpu_data(const Scene3d& scene,
                                                 const SceneAtlasInputs& atlases,
                                                 const ProgressSink& progress) {
  return build_scene(scene, nullptr, atlases, progress);
}

base::Result<RendererScene> build_scene_gpu_data_consuming_meshes(Scene3d& scene,
                                                                  const SceneAtlasInputs& atlases,
                                                                  const ProgressSink& progress) {
  // The same scene is passed twice, once for reading and once as the object whose mesh geometry
  // may be used up. Do not count on that geometry afterwards, even when the build fails.
  return build_scene(scene, &scene, atlases, progress);
}

namespace {

base::Result<RendererScene> build_with_atlases(const Scene3d& scene, Scene3d* consumed,
                                               const ProgressSink& progress) {
  SharedMaterialAtlases atlases = build_material_atlas_set(scene, progress);
  // Declared here so that it outlives build_scene, because the lookups made with it are used
  // throughout that call.
  U32NameMap selectors;
  SceneAtlasInputs inputs;
  inputs.lookups = atlas_lookups(*atlases, selectors);
  inputs.center = atlases->center;
  inputs.radius = atlases->radius;
  inputs.ground_height = atlases->ground_height;
  // Moved last, after the fields above have been read through it. Moving the shared pointer does
  // not move the atlas set itself, so lookups into it stay valid.
  inputs.atlases = std::move(atlases);
  return build_scene(scene, consumed, inputs, progress);
}

}  // namespace

base::Result<RendererScene> build_material_atlases(const Scene3d& scene,
                                                   const ProgressSink& progress) {
  return build_with_atlases(scene, nullptr, progress);
}

base::Result<RendererScene> build_material_atlases_consuming_meshes(Scene3d& scene,
                                                                    const ProgressSink& progress) {
  // The atlases are built from the intact scene first; mesh geometry is consumed only in the build
  // that follows.
  return build_with_atlases(scene, &scene, progress);
}

}  // namespace korvaine::gpu_3d_renderer

// Primitive conversion: morph targets, baked transforms or skins, Z-up axes, triangulation,
// line segments and the per-document geometry limits.
#include <algorithm>
#include <atomic>
#include <cmath>

#include "apps/korvaine/src/document/gltf/gltf_convert.h"
#include "apps/korvaine/src/document/gltf/gltf_placement.h"
#include "apps/korvaine/src/document/gltf/gltf_skin.h"
#include "libs/base/huge_pages.h"
#include "libs/base/parallel.h"

namespace korvaine::document {
namespace {

using base::make_error;
using gltf::PrimitiveMode;
constexpr float epsilon = 1.1920929e-7f;

// Vertex and index loops go through the shared pool helper, which keeps small ones on the
// calling thread. Only loops whose iterations write their own elements (or nothing) use these,
// so results do not depend on how the ranges are scheduled. The estimated costs of one
// iteration: a value checked, a value copied into a fresh list, a vertex placed or packed
// (three doubles written to fresh pages), a vertex skinned.
constexpr double check_ns = 0.3;
constexpr double copy_ns = 0.5;
constexpr double vertex_ns = 4;
constexpr double skinned_vertex_ns = 20;

template <class Body>
void for_each_range(std::size_t count, double item_ns, const Body& body) {
  base::parallel_for_each(count, item_ns, body);
}

// Whether `test` holds for some index below `count`.
template <class Test>
bool any_of_range(std::size_t count, double item_ns, const Test& test) {
  std::atomic<bool> found{false};
  base::parallel_for_ranges(count, item_ns, [&](std::size_t begin, std::size_t end) {
    if (found.load(std::memory_order_relaxed)) return;
    for (std::size_t i = begin; i != end; ++i) {
      if (test(i)) {
        found.store(true, std::memory_order_relaxed);
        return;
      }
    }
  });
  return found.load();
}

// Sizes a vertex or index list of the mesh being built. Large lists may get 2 MiB pages, so
// filling them costs fewer page faults (only a hint; the contents are the same either way).
template <class T>
void size_list(std::vector<T>& list, std::size_t count) {
  list.reserve(count);
  base::advise_huge_pages(list);
  list.resize(count);
}

// The f32 values of one attribute: in place in the buffers, or an owned copy where they are
// changed (morph targets) or converted (strides, normalised integers, sparse data).
struct FloatValues {
  std::vector<float> owned;
  std::optional<std::span<const float>> in_place;

  std::span<const float> values() const { return in_place ? *in_place : std::span<const float>(owned); }
};

base::Result<FloatValues> read_float_values(const gltf::Document& document,
                                            const gltf::BufferData& buffers,
                                            std::uint32_t accessor, bool writable) {
  FloatValues out;
  if (!writable) out.in_place = gltf::packed_accessor_f32(document, buffers, accessor);
  if (!out.in_place) {
    auto read = gltf::read_accessor_f32(document, buffers, accessor);
    if (!read) return std::move(read).take_error();
    out.owned = std::move(*read);
  }
  return out;
}

void convert_gltf_lines(PrimitiveMode mode, std::span<const std::uint32_t> i,
                        std::span<const float> positions, const Mat4& world,
                        std::uint32_t color, std::vector<LineSegment3d>& segments) {
  auto push_line_segment = [&](std::uint32_t a, std::uint32_t b) {
    LineSegment3d s;
    s.start = place_gltf_point(world, &positions[3 * std::size_t(a)]);
    s.end = place_gltf_point(world, &positions[3 * std::size_t(b)]);
    s.color = color;
    segments.push_back(s);
  };
  std::size_t n = i.size();
  if (mode == PrimitiveMode::lines) {
    for (std::size_t k = 0; k < n / 2; ++k) push_line_segment(i[2 * k], i[2 * k + 1]);
    return;
  }
  if (n >= 2) {
    for (std::size_t k = 0; k + 1 < n; ++k) push_line_segment(i[k], i[k + 1]);
  }
  if (mode == PrimitiveMode::line_loop && n > 2) push_line_segment(i[n - 1], i[0]);
}

}  // namespace

base::Result<GltfSkinAttributes> read_gltf_skin_attributes(const gltf::Document& document,
                                                           const gltf::Skin& skin,
                                                           const gltf::Primitive& primitive,
                                                           const gltf::BufferData& buffers) {
  auto joints_accessor = primitive.find_attribute("JOINTS_0");
  if (!joints_accessor) return make_error("glTF skinned primitive has no JOINTS_0 attribute");
  auto weights_accessor = primitive.find_attribute("WEIGHTS_0");
  if (!weights_accessor) return make_error("glTF skinned primitive has no WEIGHTS_0 attribute");
  auto joints = gltf::read_accessor_u32(document, buffers, *joints_accessor);
  if (!joints) return std::move(joints).take_error();
  auto weights = gltf::read_accessor_f32(document, buffers, *weights_accessor);
  if (!weights) return std::move(weights).take_error();
  if (joints->size() != weights->size() || joints->size() % 4 != 0) {
    return make_error("glTF skin joint and weight counts do not match");
  }
  GltfSkinAttributes out;
  out.inverse_bind.assign(skin.joints.size(), identity_mat4);
  if (skin.inverse_bind_matrices) {
    auto values = gltf::read_accessor_f32(document, buffers, *skin.inverse_bind_matrices);
    if (!values) return std::move(values).take_error();
    if (values->size() != skin.joints.size() * 16) {
      return make_error("glTF skin inverse-bind matrix count does not match its joints");
    }
    for (std::size_t j = 0; j < skin.joints.size(); ++j) {
      std::copy_n(values->begin() + static_cast<std::ptrdiff_t>(16 * j), 16, out.inverse_bind[j].begin());
    }
  }
  const std::size_t count = joints->size() / 4;
  out.joints.resize(count);
  out.weights.resize(count);
  for (std::size_t v = 0; v < count; ++v) {
    for (int k = 0; k < 4; ++k) {
      out.joints[v][k] = static_cast<std::uint16_t>((*joints)[4 * v + k]);
      out.weights[v][k] = (*weights)[4 * v + k];
    }
  }
  return out;
}

namespace {

base::Result<gltf_detail::SkinVertices> read_gltf_skin_vertices(
    const gltf::Primitive& primitive, const gltf::Document& document, std::uint32_t skin_index,
    const gltf::BufferData& buffers, const std::vector<Mat4>& world_matrices) {
  const gltf::Skin& skin = document.skins[skin_index];
  auto attributes = read_gltf_skin_attributes(document, skin, primitive, buffers);
  if (!attributes) return std::move(attributes).take_error();
  gltf_detail::SkinVertices out;
  for (std::size_t j = 0; j < skin.joints.size(); ++j) {
    out.matrices.push_back(mat4_mul(world_matrices[skin.joints[j]], attributes->inverse_bind[j]));
  }
  out.joints = std::move(attributes->joints);
  out.weights = std::move(attributes->weights);
  return out;
}

std::uint32_t pack_rgba(const Rgba8& c) {
  return std::uint32_t(c[0]) | std::uint32_t(c[1]) << 8 | std::uint32_t(c[2]) << 16 |
         std::uint32_t(c[3]) << 24;
}

}  // namespace

std::array<double, 3> place_gltf_point(const Mat4& m, const float* p) {
  float x = m[0] * p[0] + m[4] * p[1] + m[8] * p[2] + m[12];
  float y = m[1] * p[0] + m[5] * p[1] + m[9] * p[2] + m[13];
  float z = m[2] * p[0] + m[6] * p[1] + m[10] * p[2] + m[14];
  return {x, -z, y};
}

std::optional<std::array<float, 9>> gltf_normal_inverse3(const Mat4& m) {
  float d = determinant3(m);
  if (!std::isfinite(d) || std::fabs(d) <= epsilon) return std::nullopt;
  auto at = [&](int r, int c) { return m[4 * c + r]; };
  std::array<float, 9> inverse{};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      int r1 = (r + 1) % 3, r2 = (r + 2) % 3, c1 = (c + 1) % 3, c2 = (c + 2) % 3;
      // inverse(c, r) = cofactor(r, c) / d
      inverse[3 * r + c] = (at(r1, c1) * at(r2, c2) - at(r1, c2) * at(r2, c1)) / d;
    }
  }
  return inverse;
}

std::array<float, 3> gltf_normal_z_up(float x, float y, float z) {
  float length = std::sqrt(x * x + y * y + z * z);
  if (std::isfinite(length) && length > epsilon) return {x / length, -z / length, y / length};
  return {0, 0, 1};
}

std::vector<std::uint32_t> triangulate_gltf_indices(PrimitiveMode mode,
                                                    std::span<const std::uint32_t> i) {
  std::vector<std::uint32_t> out;
  std::size_t n = i.size();
  if (mode == PrimitiveMode::triangles) {
    out.reserve(n / 3 * 3);
    base::advise_huge_pages(out);
    out.assign(i.begin(), i.begin() + static_cast<std::ptrdiff_t>(n / 3 * 3));
  } else if (mode == PrimitiveMode::triangle_strip) {
    for (std::size_t k = 0; k + 2 < n; ++k) {
      if (k % 2 == 0) {
        out.insert(out.end(), {i[k], i[k + 1], i[k + 2]});
      } else {
        out.insert(out.end(), {i[k + 1], i[k], i[k + 2]});
      }
    }
  } else if (mode == PrimitiveMode::triangle_fan) {
    for (std::size_t k = 1; k + 1 < n; ++k) out.insert(out.end(), {i[0], i[k], i[k + 1]});
  }
  return out;
}

bool is_degenerate(const std::uint32_t* t) { return t[0] == t[1] || t[1] == t[2] || t[0] == t[2]; }

void drop_degenerate_triangles(std::vector<std::uint32_t>& t) {
  std::size_t count = t.size() / 3;
  // Most meshes have none: look in parallel, compact (in order) only when there are some.
  if (!any_of_range(count, 3 * check_ns, [&](std::size_t k) { return is_degenerate(&t[3 * k]); })) {
    t.resize(count * 3);
    return;
  }
  std::size_t kept = 0;
  for (std::size_t k = 0; k < count; ++k) {
    const std::uint32_t* tri = &t[3 * k];
    if (is_degenerate(tri)) continue;
    std::uint32_t a = tri[0], b = tri[1], c = tri[2];
    t[kept++] = a;
    t[kept++] = b;
    t[kept++] = c;
  }
  t.resize(kept);
}

base::Result<GltfIndices> read_gltf_indices(const gltf::Document& document,
                                            const gltf::BufferData& buffers,
                                            const gltf::Primitive& primitive,
                                            std::uint64_t vertex_count) {
  GltfIndices out;
  if (primitive.indices) {
    if (auto packed = gltf::packed_accessor_u32(document, buffers, *primitive.indices)) {
      out.values = *packed;
      return out;
    }
    auto read_indices = gltf::read_accessor_u32(document, buffers, *primitive.indices);
    if (!read_indices) return std::move(read_indices).take_error();
    out.owned = std::move(*read_indices);
  } else {
    if (vertex_count > UINT32_MAX) return make_error("glTF vertex index exceeds u32");
    out.owned.resize(static_cast<std::size_t>(vertex_count));
    for (std::uint32_t i = 0; i < out.owned.size(); ++i) out.owned[i] = i;
  }
  out.values = out.owned;
  return out;
}

namespace {

// Declared counts, before any accessor is expanded: one without a buffer view (or a sparse one)
// becomes its full count of values, so a few bytes of JSON could otherwise ask for gigabytes.
// No attribute may hold more vertices than the import still admits.
base::Result<void> check_declared_counts(const gltf::Document& document,
                                         const gltf::Primitive& primitive,
                                         std::uint32_t position_accessor,
                                         const GltfImportTotals& totals) {
  const std::uint64_t admitted_vertices =
      totals.vertices < gltf_vertex_limit ? gltf_vertex_limit - totals.vertices : 0;
  auto declared_count = [&](std::uint32_t accessor) { return document.accessors[accessor].count; };
  std::uint64_t largest_attribute = declared_count(position_accessor);
  for (const gltf::Attribute& attribute : primitive.attributes) {
    largest_attribute = std::max(largest_attribute, declared_count(attribute.accessor));
  }
  for (const gltf::MorphTarget& target : primitive.targets) {
    for (const auto& accessor : {target.position, target.normal, target.tangent}) {
      if (accessor) largest_attribute = std::max(largest_attribute, declared_count(*accessor));
    }
  }
  if (largest_attribute > admitted_vertices) {
    return make_error("glTF vertex count exceeds the safety limit of " +
                      std::to_string(gltf_vertex_limit));
  }
  if (primitive.indices && declared_count(*primitive.indices) > gltf_index_limit) {
    return make_error("glTF index count exceeds the safety limit of " +
                      std::to_string(gltf_index_limit));
  }
  return {};
}

// The attributes that morph targets may change.
struct MorphableAttributes {
  FloatValues positions;
  std::optional<FloatValues> normals, tangents;
};

bool has_active_morph_target(const gltf::Primitive& primitive,
                             std::span<const float> morph_weights) {
  bool morphing = false;
  for (std::size_t k = 0; k < primitive.targets.size() && k < morph_weights.size(); ++k) {
    morphing = morphing || morph_weights[k] != 0;
  }
  return morphing;
}

// Read in place unless a morph target changes them (then as owned f32 copies).
base::Result<MorphableAttributes> read_morphable_attributes(const gltf::Document& document,
                                                            const gltf::BufferData& buffers,
                                                            const gltf::Primitive& primitive,
                                                            std::uint32_t position_accessor,
                                                            bool morphing) {
  auto positions = read_float_values(document, buffers, position_accessor, morphing);
  if (!positions) return std::move(positions).take_error();
  MorphableAttributes out{std::move(*positions), std::nullopt, std::nullopt};
  if (auto a = primitive.find_attribute("NORMAL")) {
    auto v = read_float_values(document, buffers, *a, morphing);
    if (!v) return std::move(v).take_error();
    out.normals = std::move(*v);
  }
  if (auto a = primitive.find_attribute("TANGENT")) {
    auto v = read_float_values(document, buffers, *a, morphing);
    if (!v) return std::move(v).take_error();
    out.tangents = std::move(*v);
  }
  return out;
}

// base += w · displacement, for positions or normals (three components each).
base::Result<void> add_morph_displacement(const gltf::Document& document,
                                          const gltf::BufferData& buffers, std::uint32_t accessor,
                                          float w, std::vector<float>& base, const char* what) {
  auto d = gltf::read_accessor_f32(document, buffers, accessor);
  if (!d) return std::move(d).take_error();
  if (d->size() != base.size()) {
    return make_error(std::string("glTF morph target ") + what + " count does not match the mesh");
  }
  for (std::size_t i = 0; i < base.size(); ++i) base[i] += w * (*d)[i];
  return {};
}

// Tangent displacements have three components; they move the direction of four-component
// tangents and leave the handedness alone.
base::Result<void> add_morph_tangent_displacement(const gltf::Document& document,
                                                  const gltf::BufferData& buffers,
                                                  std::uint32_t accessor, float w,
                                                  std::vector<float>& base) {
  auto d = gltf::read_accessor_f32(document, buffers, accessor);
  if (!d) return std::move(d).take_error();
  if (d->size() / 3 != base.size() / 4) {
    return make_error("glTF morph target tangent count does not match the mesh");
  }
  for (std::size_t i = 0; i < d->size() / 3; ++i) {
    for (int c = 0; c < 3; ++c) base[4 * i + c] += w * (*d)[3 * i + c];
  }
  return {};
}

// Morph targets with a non-zero weight, on the f32 copies.
base::Result<void> apply_morph_targets(const gltf::Document& document,
                                       const gltf::BufferData& buffers,
                                       const gltf::Primitive& primitive,
                                       std::span<const float> morph_weights,
                                       MorphableAttributes& attributes) {
  for (std::size_t k = 0; k < primitive.targets.size() && k < morph_weights.size(); ++k) {
    float w = morph_weights[k];
    if (w == 0) continue;
    const gltf::MorphTarget& target = primitive.targets[k];
    if (target.position) {
      auto added = add_morph_displacement(document, buffers, *target.position, w,
                                          attributes.positions.owned, "position");
      if (!added) return added;
    }
    if (attributes.normals && target.normal) {
      auto added = add_morph_displacement(document, buffers, *target.normal, w,
                                          attributes.normals->owned, "normal");
      if (!added) return added;
    }
    if (attributes.tangents && target.tangent) {
      auto added = add_morph_tangent_displacement(document, buffers, *target.tangent, w,
                                                  attributes.tangents->owned);
      if (!added) return added;
    }
  }
  return {};
}

// Refuses non-finite positions, then adds the vertices to the import's total.
base::Result<std::uint64_t> count_primitive_vertices(std::span<const float> p32,
                                                     GltfImportTotals& totals) {
  if (any_of_range(p32.size(), check_ns, [&](std::size_t i) { return !std::isfinite(p32[i]); })) {
    return make_error("glTF primitive contains non-finite vertex positions");
  }
  std::uint64_t vertex_count = p32.size() / 3;
  if (__builtin_add_overflow(totals.vertices, vertex_count, &totals.vertices)) {
    return make_error("glTF vertex count overflow");
  }
  if (totals.vertices > gltf_vertex_limit) {
    return make_error("glTF vertex count exceeds the safety limit of " +
                      std::to_string(gltf_vertex_limit));
  }
  return vertex_count;
}

// In place when they are packed u32 values, else read and widened; each below the vertex count.
base::Result<GltfIndices> read_checked_indices(const gltf::Document& document,
                                               const gltf::BufferData& buffers,
                                               const gltf::Primitive& primitive,
                                               std::uint64_t vertex_count) {
  auto read_indices = read_gltf_indices(document, buffers, primitive, vertex_count);
  if (!read_indices) return std::move(read_indices).take_error();
  const std::span<const std::uint32_t> indices = read_indices->values;
  if (any_of_range(indices.size(), check_ns,
                   [&](std::size_t k) { return indices[k] >= vertex_count; })) {
    return make_error("glTF primitive contains an out-of-range vertex index");
  }
  return read_indices;
}

// The primitive's non-degenerate triangles, added to the import's total.
base::Result<std::vector<std::uint32_t>> counted_triangles(PrimitiveMode mode,
                                                           std::span<const std::uint32_t> indices,
                                                           GltfImportTotals& totals) {
  std::vector<std::uint32_t> triangles = triangulate_gltf_indices(mode, indices);
  drop_degenerate_triangles(triangles);
  std::uint64_t triangle_count = triangles.size() / 3;
  if (__builtin_add_overflow(totals.triangles, triangle_count, &totals.triangles)) {
    return make_error("glTF triangle count overflow");
  }
  if (totals.triangles > gltf_triangle_limit) {
    return make_error("glTF triangle count exceeds the safety limit of " +
                      std::to_string(gltf_triangle_limit));
  }
  return triangles;
}

// The skin's influences and joint matrices, one influence set per vertex; none when unskinned.
base::Result<std::optional<gltf_detail::SkinVertices>> read_primitive_skin(
    const GltfConversion& conversion, const gltf::Primitive& primitive,
    std::optional<std::uint32_t> skin, std::uint64_t vertex_count) {
  if (!skin) return std::optional<gltf_detail::SkinVertices>{};
  auto read_skin = read_gltf_skin_vertices(primitive, conversion.document, *skin,
                                           conversion.buffers, conversion.world_matrices);
  if (!read_skin) return std::move(read_skin).take_error();
  if (read_skin->joints.size() != vertex_count) {
    return make_error("glTF skin attributes do not match the vertex count");
  }
  return std::optional<gltf_detail::SkinVertices>(std::move(*read_skin));
}

// Positions placed by `world`, or skinned, in Z-up axes. Every vertex is converted on its own,
// so ranges of them run in parallel.
void place_mesh_positions(Mesh3d& mesh, std::span<const float> p32, std::size_t vertices,
                          const Mat4& world, const gltf_detail::SkinVertices* skin) {
  size_list(mesh.positions, vertices * 3);
  for_each_range(vertices, skin ? skinned_vertex_ns : vertex_ns, [&](std::size_t v) {
    const float* p = &p32[3 * v];
    std::array<double, 3> out;
    if (!skin) {
      out = place_gltf_point(world, p);
    } else {
      const std::array<float, 3> skinned = gltf_detail::skin_point(*skin, v, {p[0], p[1], p[2]});
      out = {skinned[0], -skinned[2], skinned[1]};
    }
    std::copy(out.begin(), out.end(), mesh.positions.begin() + static_cast<std::ptrdiff_t>(3 * v));
  });
}

// Normals by the inverse transpose of `world`, or skinned; none when `world` is singular.
void place_mesh_normals(Mesh3d& mesh, std::span<const float> n32, std::size_t vertices,
                        const Mat4& world, const gltf_detail::SkinVertices* skin) {
  std::optional<std::array<float, 9>> inverse;
  if (!skin) inverse = gltf_normal_inverse3(world);
  if (!skin && !inverse) return;
  size_list(mesh.normals, n32.size());
  for_each_range(vertices, skin ? skinned_vertex_ns : vertex_ns, [&](std::size_t v) {
    const float* n = &n32[3 * v];
    std::array<float, 3> out;
    if (skin) {
      out = gltf_detail::skin_normal(*skin, v, {n[0], n[1], n[2]});
    } else {
      // transpose(inverse) × n: row r of the transpose is column r of the inverse.
      const auto& i = *inverse;
      float x = i[0] * n[0] + i[1] * n[1] + i[2] * n[2];
      float y = i[3] * n[0] + i[4] * n[1] + i[5] * n[2];
      float z = i[6] * n[0] + i[7] * n[1] + i[8] * n[2];
      out = gltf_normal_z_up(x, y, z);
    }
    for (int c = 0; c < 3; ++c) mesh.normals[3 * v + c] = out[c];
  });
}

// TEXCOORD_0 and TEXCOORD_1, stored as read when they have one pair per vertex.
base::Result<void> copy_mesh_texcoords(Mesh3d& mesh, const gltf::Document& document,
                                       const gltf::BufferData& buffers,
                                       const gltf::Primitive& primitive,
                                       std::uint64_t vertex_count) {
  if (auto a = primitive.find_attribute("TEXCOORD_0")) {
    auto uv = read_float_values(document, buffers, *a, false);
    if (!uv) return std::move(uv).take_error();
    const std::span<const float> values = uv->values();
    if (values.size() == vertex_count * 2) {
      size_list(mesh.texcoords, values.size());
      for_each_range(values.size(), copy_ns, [&](std::size_t i) { mesh.texcoords[i] = values[i]; });
    }
  }
  if (auto a = primitive.find_attribute("TEXCOORD_1")) {
    auto uv = read_float_values(document, buffers, *a, false);
    if (!uv) return std::move(uv).take_error();
    const std::span<const float> values = uv->values();
    if (values.size() == vertex_count * 2) mesh.texcoords_1.assign(values.begin(), values.end());
  }
  return {};
}

// Tangents placed by `world`, or skinned (the blended direction, packed with the same rules).
void pack_mesh_tangents(Mesh3d& mesh, std::span<const float> t32, std::size_t vertices,
                        const Mat4& world, bool flip, const gltf_detail::SkinVertices* skin) {
  std::span<const std::array<float, 4>> quads(
      reinterpret_cast<const std::array<float, 4>*>(t32.data()), vertices);
  size_list(mesh.tangents, vertices);
  if (!skin) {
    for_each_range(vertices, vertex_ns,
                   [&](std::size_t v) { mesh.tangents[v] = pack_tangent(quads[v], world, flip); });
    return;
  }
  for_each_range(vertices, skinned_vertex_ns, [&](std::size_t v) {
    const auto& t = quads[v];
    bool usable = std::isfinite(t[0]) && std::isfinite(t[1]) && std::isfinite(t[2]) &&
                  std::isfinite(t[3]) && std::fabs(t[3]) >= 0.5f &&
                  t[0] * t[0] + t[1] * t[1] + t[2] * t[2] >= 1e-10f;
    mesh.tangents[v] = usable
                           ? pack_tangent_direction(
                                 gltf_detail::skin_normal(*skin, v, {t[0], t[1], t[2]}), t[3], flip)
                           : 0;
  });
}

}  // namespace

base::Result<void> convert_gltf_primitive(GltfConversion& conversion,
                                          const gltf::Primitive& primitive,
                                          std::span<const float> morph_weights,
                                          std::optional<std::uint32_t> skin, const Mat4& world) {
  const gltf::Document& document = conversion.document;
  const gltf::BufferData& buffers = conversion.buffers;
  Scene3d& scene = conversion.scene;
  GltfImportTotals& totals = conversion.totals;
  auto position_accessor = primitive.find_attribute("POSITION");
  if (!position_accessor) return make_error("glTF primitive has no POSITION attribute");
  if (auto checked = check_declared_counts(document, primitive, *position_accessor, totals);
      !checked) {
    return checked;
  }
  auto attributes = read_morphable_attributes(document, buffers, primitive, *position_accessor,
                                              has_active_morph_target(primitive, morph_weights));
  if (!attributes) return std::move(attributes).take_error();
  if (auto morphed = apply_morph_targets(document, buffers, primitive, morph_weights, *attributes);
      !morphed) {
    return morphed;
  }
  const std::span<const float> p32 = attributes->positions.values();
  auto counted = count_primitive_vertices(p32, totals);
  if (!counted) return std::move(counted).take_error();
  const std::uint64_t vertex_count = *counted;
  auto read_indices = read_checked_indices(document, buffers, primitive, vertex_count);
  if (!read_indices) return std::move(read_indices).take_error();
  const std::span<const std::uint32_t> indices = read_indices->values;
  SurfaceMaterial3d material = convert_gltf_material(primitive.material, document, scene.textures);
  // Points draw nothing; lines become segments; the rest are triangles.
  switch (primitive.mode) {
    case PrimitiveMode::points:
      return {};
    case PrimitiveMode::lines:
    case PrimitiveMode::line_loop:
    case PrimitiveMode::line_strip:
      convert_gltf_lines(primitive.mode, indices, p32, world, pack_rgba(material.base_color),
                         scene.segments);
      return {};
    default:
      break;
  }
  auto triangulated = counted_triangles(primitive.mode, indices, totals);
  if (!triangulated) return std::move(triangulated).take_error();
  std::vector<std::uint32_t> triangles = std::move(*triangulated);
  auto skin_read = read_primitive_skin(conversion, primitive, skin, vertex_count);
  if (!skin_read) return std::move(skin_read).take_error();
  const gltf_detail::SkinVertices* skin_vertices = *skin_read ? &**skin_read : nullptr;
  if (triangles.empty()) return {};
  // A mirroring placement reverses the winding (skinned vertices keep theirs).
  bool flip = !skin_vertices && determinant3(world) < 0;
  Mesh3d mesh;
  const auto vertices = static_cast<std::size_t>(vertex_count);
  place_mesh_positions(mesh, p32, vertices, world, skin_vertices);
  const std::optional<FloatValues>& normals = attributes->normals;
  if (normals && normals->values().size() == vertex_count * 3) {
    place_mesh_normals(mesh, normals->values(), vertices, world, skin_vertices);
  }
  if (auto copied = copy_mesh_texcoords(mesh, document, buffers, primitive, vertex_count);
      !copied) {
    return copied;
  }
  const std::optional<FloatValues>& tangents = attributes->tangents;
  if (tangents && tangents->values().size() == vertex_count * 4) {
    pack_mesh_tangents(mesh, tangents->values(), vertices, world, flip, skin_vertices);
  }
  if (flip) {
    for (std::size_t k = 0; k + 2 < triangles.size(); k += 3) std::swap(triangles[k + 1], triangles[k + 2]);
  }
  mesh.indices = std::move(triangles);
  mesh.double_sided = primitive.material && document.materials[*primitive.material].double_sided;
  mesh.material = std::move(material);
  // The mesh and its (absent) instance list go in together.
  scene.push_mesh(std::move(mesh));
  scene.instance_transforms.resize(scene.meshes.size());
  return {};
}

}  // namespace korvaine::document

// The scene build: build items and components instantiated under their matrices, mesh
// triangles placed in millimetres and appended to one scene mesh per material key.
#include <cmath>
#include <functional>
#include <limits>
#include <optional>

#include "apps/korvaine/src/document/geometry/numeric.h"
#include "apps/korvaine/src/document/threemf/threemf_internal.h"
#include "libs/base/parallel.h"

namespace korvaine::document::threemf_import {

namespace {

// Walks the tree of 3MF objects and fills the scene with one mesh per material key.
// build_3mf_components recurses through components, multiplying matrices on the way down, and
// hands mesh objects to add_mesh_triangles and then to build_beam_lattice if they carry a lattice.
// Mesh triangles are planned in one pass and written in parallel in a second, while build_3mf_mesh
// appends single triangles. Both resolve meshes through mesh_for_key and write through
// write_triangle. The context carries the scene, the key-to-mesh map, the running totals and the
// current instance path across all these calls.
constexpr std::uint64_t max_instances = 100000;
// Compared with the path length before the object is pushed, so 64 nested levels pass and the 65th
// fails.
constexpr std::size_t max_instance_depth = 63;
constexpr std::uint64_t max_triangles = 5000000;
constexpr std::size_t max_material_keys = 4096;
constexpr double largest_f32 = 3.4028234663852886e38;

bool in_range(double v) {
  return std::isfinite(v) && std::fabs(v) <= largest_f32;
}

// Requires the key's texture to be in scene.textures already, since its name is read from there.
SurfaceMaterial3d material_of(const MaterialKey3mf& key, const Scene3d& scene) {
  SurfaceMaterial3d surface = attach_authored_material(default_surface_material());
  switch (key.kind) {
    case TriangleProperty3mf::Kind::none:
      break;
    case TriangleProperty3mf::Kind::color:
      surface.is_default = false;
      surface.base_color = {key.color[0], key.color[1], key.color[2], 255};
      // Alpha goes into opacity while the base colour keeps 255: an alpha of 128 becomes about
      // 0.502.
      surface.opacity = static_cast<float>(key.color[3]) / 255.0f;
      surface = attach_authored_material(std::move(surface));
      break;
    case TriangleProperty3mf::Kind::texture: {
      surface.is_default = false;
      surface.base_color = {255, 255, 255, 255};
      surface.texture_blend = 1.0f;
      surface.diffuse_texture = scene.textures[key.texture].name;
      surface.uses_texture_alpha = key.has_alpha;
      surface = attach_authored_material(std::move(surface));
      // The authored material is held as a pointer to const, so the texture slot is set on a clone
      // that then replaces it. This has to come after attach_authored_material, which supplies the
      // material being cloned.
      Material3d authored = clone_authored_material(*surface.authored);
      TextureSlot3d slot;
      slot.image = key.texture;
      slot.uv_set = 0;
      slot.sampler = key.sampler;
      slot.channels = {0, 1, 2, 3};
      slot.invert = false;
      slot.color_space = TextureColorSpace3d::Srgb;
      authored.base.color_map = std::move(slot);
      surface.authored = std::make_shared<const Material3d>(std::move(authored));
      break;
    }
  }
  return surface;
}

// Matrices are column-major: row r of column c sits at c * 4 + r, and the translation at 12 to 14.
// The product applies b first and then a, so a parent's matrix goes on the left.
Matrix4d multiply(const Matrix4d& a, const Matrix4d& b) {
  Matrix4d out{};
  for (int column = 0; column < 4; ++column) {
    for (int row = 0; row < 4; ++row) {
      double sum = 0.0;
      for (int k = 0; k < 4; ++k) sum += a[k * 4 + row] * b[column * 4 + k];
      out[column * 4 + row] = sum;
    }
  }
  return out;
}

}  // namespace

// Copies only the fields that matter for the kind and leaves the rest at their defaults, so
// leftover values cannot split one material into two meshes. Texture coordinates are left out:
// they vary by triangle within a mesh.
MaterialKey3mf material_key_of(const TriangleProperty3mf& q) {
  MaterialKey3mf key;
  key.kind = q.kind;
  if (q.kind == TriangleProperty3mf::Kind::color) key.color = q.color;
  if (q.kind == TriangleProperty3mf::Kind::texture) {
    key.texture = q.texture;
    key.sampler = q.sampler;
    key.has_alpha = q.has_alpha;
  }
  return key;
}

// Must read nothing that key equality ignores, or equal keys could hash apart and get two meshes.
// A collision only costs time; the unsigned arithmetic simply wraps.
std::size_t MaterialKeyHash::operator()(const MaterialKey3mf& key) const {
  std::uint64_t h = static_cast<std::uint64_t>(key.kind);
  for (std::uint8_t c : key.color) h = h * 131 + c;
  h = h * 1000003 + key.texture;
  h = h * 131 + static_cast<std::uint64_t>(key.sampler.wrap_s) * 7 +
      static_cast<std::uint64_t>(key.sampler.wrap_t);
  h = h * 131 + static_cast<std::uint64_t>(key.sampler.mag_filter) * 4 +
      static_cast<std::uint64_t>(key.sampler.min_filter) * 2 +
      static_cast<std::uint64_t>(key.sampler.mip_filter);
  h = h * 131 + (key.sampler.mipmapped ? 2 : 0) + (key.has_alpha ? 1 : 0);
  return std::hash<std::uint64_t>{}(h);
}

// Metres per unit divided by metres per millimetre, so an inch gives 0.0254 / 0.001, about 25.4.
// Metre leaves the switch for the final return, 1000.
double unit_to_millimetres(threemf::ModelUnit unit) {
  switch (unit) {
    case threemf::ModelUnit::micron:
      return 1e-6 / 0.001;
    case threemf::ModelUnit::millimeter:
      return 1.0;
    case threemf::ModelUnit::centimeter:
      return 10.0;
    case threemf::ModelUnit::inch:
      return 0.0254 / 0.001;
    case threemf::ModelUnit::foot:
      return 0.3048 / 0.001;
    case threemf::ModelUnit::meter:
      break;
  }
  return 1.0 / 0.001;
}

// Scales only the translation. The rotation and scale part has no unit, and the vertices get
// theirs from unit_to_millimetres when they are placed; scaling it here too would apply the unit
// twice. A shift of 2 inches becomes 0.0254 * 2 / 0.001, about 50.8.
Matrix4d item_matrix_millimetres(const threemf::Transform& transform, threemf::ModelUnit unit) {
  Matrix4d out{};
  for (std::size_t i = 0; i < 16; ++i) out[i] = transform[i];
  if (unit == threemf::ModelUnit::millimeter) return out;
  double f = 1.0;
  switch (unit) {
    case threemf::ModelUnit::micron:
      f = 1e-6;
      break;
    case threemf::ModelUnit::centimeter:
      f = 0.01;
      break;
    case threemf::ModelUnit::inch:
      f = 0.0254;
      break;
    case threemf::ModelUnit::foot:
      f = 0.3048;
      break;
    // Metre ends up here: with f = 1 the division by 0.001 below turns metres into millimetres.
    default:
      f = 1.0;
      break;
  }
  for (std::size_t i = 12; i < 15; ++i) out[i] = (f * out[i]) / 0.001;
  return out;
}

namespace {

// (b − a) × (c − a); zero for a triangle without area.
Point3d face_normal(const std::array<Point3d, 3>& p) {
  const Point3d e1{p[1][0] - p[0][0], p[1][1] - p[0][1], p[1][2] - p[0][2]};
  const Point3d e2{p[2][0] - p[0][0], p[2][1] - p[0][1], p[2][2] - p[0][2]};
  return {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
          e1[0] * e2[1] - e1[1] * e2[0]};
}

// Callers drop a triangle when this is exactly 0. That also covers tiny triangles whose squares
// underflow to 0, so write_triangle does not divide by a zero length.
double length_squared(const Point3d& n) {
  return n[0] * n[0] + n[1] * n[1] + n[2] * n[2];
}

// The index of the scene mesh of `key`, made on its first use.
base::Result<std::size_t> mesh_for_key(Build3mfContext& context, const MaterialKey3mf& key) {
  auto found = context.material_meshes.find(key);
  if (found != context.material_meshes.end()) return found->second;
  // The 4096th key is still accepted, the next one refused; keys already known return above, even
  // when the map is full.
  if (context.material_meshes.size() > max_material_keys - 1) {
    return base::make_error("3MF material count exceeds the safety limit");
  }
  Mesh3d mesh;
  mesh.material = material_of(key, context.scene);
  context.scene.meshes.push_back(std::move(mesh));
  context.material_meshes.emplace(key, context.scene.meshes.size() - 1);
  return context.scene.meshes.size() - 1;
}

// Writes a triangle's three vertices at vertex k of a mesh sized for them already.
void write_triangle(Mesh3d& mesh, std::uint64_t k, const std::array<Point3d, 3>& points,
                    const Point3d& n, const std::array<std::array<double, 2>, 3>* uv) {
  const double length = std::sqrt(length_squared(n));
  const Point3d unit{n[0] / length, n[1] / length, n[2] / length};
  for (std::size_t v = 0; v < 3; ++v) {
    std::copy(points[v].begin(), points[v].end(),
              mesh.positions.begin() + static_cast<std::ptrdiff_t>((k + v) * 3));
    std::copy(unit.begin(), unit.end(),
              mesh.normals.begin() + static_cast<std::ptrdiff_t>((k + v) * 3));
    if (uv != nullptr) {
      std::copy((*uv)[v].begin(), (*uv)[v].end(),
                mesh.texcoords.begin() + static_cast<std::ptrdiff_t>((k + v) * 2));
    }
    mesh.indices[k + v] = static_cast<std::uint32_t>(k + v);
  }
}

// Keeps the arrays in step: three positions and three normals per vertex, two texture coordinates
// if textured, and one index.
void grow_mesh(Mesh3d& mesh, std::uint64_t vertices, bool textured) {
  mesh.positions.resize(vertices * 3);
  mesh.normals.resize(vertices * 3);
  if (textured) mesh.texcoords.resize(vertices * 2);
  mesh.indices.resize(vertices);
}

// With 2^32 vertices the last index is 2^32 - 1, the largest a 32-bit index can hold.
constexpr std::uint64_t max_mesh_vertices = std::uint64_t{1} << 32;

}  // namespace

// Takes points already placed in millimetres; the beam code calls it once for each triangle.
base::Result<void> build_3mf_mesh(Build3mfContext& context, const std::array<Point3d, 3>& points,
                                  const TriangleProperty3mf& property) {
  const Point3d n = face_normal(points);
  // Returns before mesh_for_key, so a triangle without area does not create an empty mesh for its
  // material.
  if (length_squared(n) == 0.0) return {};
  const MaterialKey3mf key = material_key_of(property);
  auto index = mesh_for_key(context, key);
  if (!index.ok()) return std::move(index).take_error();
  // Taken only after mesh_for_key, which may grow the vector and would leave an earlier reference
  // dangling.
  Mesh3d& mesh = context.scene.meshes[*index];
  const std::uint64_t k = mesh.positions.size() / 3;
  // k + 2 is the last index written, so refuse before any of the three could wrap.
  if (k + 3 > max_mesh_vertices) return base::make_error("3MF vertex count exceeds u32");
  const bool textured = key.kind == TriangleProperty3mf::Kind::texture;
  grow_mesh(mesh, k + 3, textured);
  write_triangle(mesh, k, points, n, textured ? &property.uv : nullptr);
  return {};
}

namespace {

// The vertex indices must have been checked already. Both passes of add_mesh_triangles call it
// with the same inputs, so the corners checked in the first are the corners written in the second.
std::array<Point3d, 3> placed_triangle(const threemf::Mesh& mesh, const threemf::Triangle& t,
                                       double s, const Matrix4d& matrix) {
  std::array<Point3d, 3> corners{};
  for (int k = 0; k < 3; ++k) {
    const auto& v = mesh.vertices[t.v[k]];
    corners[k] = {v[0], v[1], v[2]};
  }
  return geometry::transform_triangle_3d(corners, s, matrix);
}

// A mesh object's triangles, appended as build_3mf_mesh appends them one by one, in two
// passes: the first checks, places and resolves every triangle in document order and gives it
// its slot in its scene mesh (so errors and mesh order are those of the one-by-one walk), the
// second fills the slots in parallel.
base::Result<void> add_mesh_triangles(Build3mfContext& context, const std::string& part,
                                      const Model& model, const threemf::Object& object,
                                      const Matrix4d& matrix) {
  // Marks a triangle without area, or a slot without texture coordinates. Real indices into uvs
  // stay far below it, as the caller has already limited the triangles to 5,000,000.
  constexpr std::uint32_t dropped = std::numeric_limits<std::uint32_t>::max();
  struct Slot {
    std::uint32_t mesh = dropped;
    std::uint32_t uv = dropped;  // into `uvs`, for textured triangles
    std::uint64_t vertex = 0;    // first vertex in its mesh
  };
  const threemf::Mesh& mesh = object.mesh;
  const double s = unit_to_millimetres(model.unit);
  std::vector<Slot> slots(mesh.triangles.size());
  std::vector<std::array<std::array<double, 2>, 3>> uvs;
  // Counts planned vertices while the meshes keep their old size. If a mesh holds 30 vertices, its
  // next two triangles get slots at 30 and 33 and its count becomes 36.
  std::vector<std::uint64_t> vertex_counts;  // per scene mesh, after this object
  struct Resolved {
    TriangleProperties properties;
    TriangleProperty3mf property;
    // Filled by the first triangle of the run that has an area, so a run of flat triangles creates
    // no mesh.
    std::optional<std::size_t> mesh;
  };
  std::optional<Resolved> last;
  for (std::size_t i = 0; i < mesh.triangles.size(); ++i) {
    const threemf::Triangle& t = mesh.triangles[i];
    for (int k = 0; k < 3; ++k) {
      if (t.v[k] >= mesh.vertices.size())
        return base::make_error("3MF triangle references a missing vertex");
    }
    const std::array<Point3d, 3> placed = placed_triangle(mesh, t, s, matrix);
    for (const Point3d& p : placed) {
      if (!in_range(p[0]) || !in_range(p[1]) || !in_range(p[2])) {
        return base::make_error("3MF contains non-finite or out-of-range coordinates");
      }
    }
    // Corners without an index of their own stay unset; build_3mf_materials gets the object too
    // and resolves the properties from both.
    TriangleProperties properties;
    if (t.has_pid) properties.pid = t.pid;
    for (int k = 0; k < 3; ++k) {
      if (t.has_p[k]) properties.p[k] = t.p[k];
    }
    // Neighbouring triangles mostly share their properties; the resolution is a pure function
    // of them (its caches make a repeat return the same), so a repeat reuses the last result.
    if (!last || !(last->properties == properties)) {
      auto resolved = build_3mf_materials(context, part, model, object, properties);
      if (!resolved.ok()) return std::move(resolved).take_error();
      last = Resolved{properties, std::move(resolved).value(), std::nullopt};
    }
    // Comes after the range and property checks, so a flat triangle with bad data still fails the
    // import. Its slot keeps the dropped mark.
    if (length_squared(face_normal(placed)) == 0.0) continue;
    const TriangleProperty3mf* property = &last->property;
    const MaterialKey3mf key = material_key_of(*property);
    if (!last->mesh) {
      auto found = mesh_for_key(context, key);
      if (!found.ok()) return std::move(found).take_error();
      last->mesh = *found;
    }
    const std::optional<std::size_t> index = last->mesh;
    // mesh_for_key may just have added a mesh, so the counts catch up here, each starting from the
    // vertices its mesh already has.
    if (vertex_counts.size() < context.scene.meshes.size()) {
      for (std::size_t m = vertex_counts.size(); m < context.scene.meshes.size(); ++m) {
        vertex_counts.push_back(context.scene.meshes[m].positions.size() / 3);
      }
    }
    std::uint64_t& count = vertex_counts[*index];
    if (count + 3 > max_mesh_vertices) return base::make_error("3MF vertex count exceeds u32");
    Slot& slot = slots[i];
    slot.mesh = static_cast<std::uint32_t>(*index);
    slot.vertex = count;
    count += 3;
    if (key.kind == TriangleProperty3mf::Kind::texture) {
      slot.uv = static_cast<std::uint32_t>(uvs.size());
      uvs.push_back(property->uv);
    }
  }
  // All resizing happens here, before the parallel pass: growing an array there would move memory
  // other threads are writing to. Meshes that gained nothing are left alone.
  for (std::size_t m = 0; m < vertex_counts.size(); ++m) {
    Mesh3d& target = context.scene.meshes[m];
    if (vertex_counts[m] == target.positions.size() / 3) continue;
    // A new textured mesh has no coordinates yet, so its material has to tell that it needs them.
    grow_mesh(target, vertex_counts[m],
              !target.texcoords.empty() || target.material.diffuse_texture.has_value());
  }
  std::vector<Mesh3d>& meshes = context.scene.meshes;
  // Each triangle writes its own slot, so the ranges may run on the pool. About 20 ns a
  // triangle: three corners placed, a normal, and 144 bytes written to fresh pages.
  constexpr double triangle_ns = 20;
  base::parallel_for_ranges(slots.size(), triangle_ns, [&](std::size_t begin, std::size_t end) {
    // Workers only read the slots, the uvs and the source mesh. Slots of one mesh lie three
    // vertices apart, so no two triangles write the same elements.
    for (std::size_t i = begin; i != end; ++i) {
      const Slot& slot = slots[i];
      if (slot.mesh == dropped) continue;
      const std::array<Point3d, 3> placed = placed_triangle(mesh, mesh.triangles[i], s, matrix);
      write_triangle(meshes[slot.mesh], slot.vertex, placed, face_normal(placed),
                     slot.uv == dropped ? nullptr : &uvs[slot.uv]);
    }
  });
  return {};
}

}  // namespace

// Places one object and, through recursion, all it refers to. The matrix is the product of all
// transforms above it, in millimetres.
base::Result<void> build_3mf_components(Build3mfContext& context, const std::string& part,
                                        std::uint32_t object_id, const Matrix4d& matrix) {
  // Counts every visit and never goes down, which bounds files that reuse objects heavily: two
  // references per level over 17 levels already make 131,072 instances at the bottom.
  context.instance_count += 1;
  if (context.instance_count > max_instances || context.instance_path.size() > max_instance_depth) {
    return base::make_error("3MF component hierarchy exceeds the safety limit");
  }
  for (double m : matrix) {
    if (!std::isfinite(m)) return base::make_error("3MF contains a non-finite transform");
  }
  // Looks only at the chain of ancestors, so the same object may appear many times side by side
  // but not inside itself. Part and id are compared together, since ids are looked up per part.
  for (const auto& [p, i] : context.instance_path) {
    if (i == object_id && p == part)
      return base::make_error("3MF component hierarchy contains a cycle");
  }
  const auto model_it = context.parts.find(part);
  if (model_it == context.parts.end()) return base::make_error("missing 3MF model part " + part);
  const Model& model = model_it->second;
  const auto object_it = model.objects.find(object_id);
  if (object_it == model.objects.end()) {
    return base::make_error("missing 3MF object " + std::to_string(object_id) + " in " + part);
  }
  const threemf::Object& object = object_it->second;
  // Popped only at the end of a successful visit. An error leaves the entry in place, so the
  // context is not fit for further building after a failure.
  context.instance_path.emplace_back(part, object_id);

  switch (object.kind) {
    case threemf::ObjectKind::components:
      for (const threemf::Component& component : object.components) {
        // Without a path the component refers to an object in the same part.
        std::string child_part = part;
        if (component.path) {
          auto normalized = normalize_3mf_part_path(*component.path);
          if (!normalized.ok()) return std::move(normalized).take_error();
          child_part = std::move(normalized).value();
        }
        // The transform is read in the unit of the part that holds the component, while the
        // child's vertices are scaled by the unit of its own part, so parts with different units
        // fit together.
        const Matrix4d child =
            multiply(matrix, item_matrix_millimetres(component.transform, model.unit));
        auto built = build_3mf_components(context, child_part, component.object_id, child);
        if (!built.ok()) return built;
      }
      break;
    case threemf::ObjectKind::mesh: {
      // Leaves the switch rather than the function, so the path entry is still popped. Such an
      // object adds no triangles.
      if (object.type == threemf::ObjectType::other) break;
      const threemf::Mesh& mesh = object.mesh;
      // Added as a whole before any slot is allocated, so an oversized mesh fails early. Exactly
      // 5,000,000 passes, and beams then go on counting from this total.
      context.triangle_total += mesh.triangles.size();
      if (context.triangle_total > max_triangles) {
        return base::make_error("3MF triangle count exceeds the 5,000,000 safety limit");
      }
      auto filled = add_mesh_triangles(context, part, model, object, matrix);
      if (!filled.ok()) return filled;
      // The lattice follows the object's own triangles, so materials used by both keep the mesh
      // order set by the triangles.
      if (mesh.beam_lattice) {
        auto lattice = build_beam_lattice(context, part, model, object, matrix);
        if (!lattice.ok()) return lattice;
      }
      break;
    }
    case threemf::ObjectKind::other_geometry:
      return base::make_error("3MF contains unsupported non-mesh geometry");
  }
  context.instance_path.pop_back();
  return {};
}

}  // namespace korvaine::document::threemf_import

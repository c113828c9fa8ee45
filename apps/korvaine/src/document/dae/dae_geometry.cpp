#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <unordered_map>

#include "apps/korvaine/src/document/dae/dae_internal.h"
#include "apps/korvaine/src/document/obj_triangulation/obj_triangulation.h"

namespace korvaine::document::dae {

namespace {

using collada::Input;
using collada::PrimitiveKind;

std::string label_text(std::string_view label) { return std::string(label); }

base::Error source_error(std::string_view label, std::string_view what) {
  return base::make_error("COLLADA " + label_text(label) + " source " + std::string(what));
}

// Start of item i, or none on overflow.
std::optional<std::uint64_t> item_start(const collada::Accessor& accessor, std::uint64_t i) {
  if (accessor.stride != 0 && i > (std::numeric_limits<std::uint64_t>::max() - accessor.offset) / accessor.stride) {
    return std::nullopt;
  }
  return accessor.offset + i * accessor.stride;
}

const collada::Accessor& accessor_of(const collada::Source& source) {
  static const collada::Accessor none{};
  return source.accessor ? *source.accessor : none;
}

Result<std::uint64_t> component_column(const collada::Accessor& accessor, std::string_view name,
                                       std::uint64_t default_column) {
  for (std::size_t i = 0; i < accessor.params.size(); ++i) {
    if (accessor.params[i].name == name) return static_cast<std::uint64_t>(i);
  }
  if (accessor.stride > default_column) return default_column;
  return base::make_error("COLLADA source has no " + std::string(name) + " component");
}

// Items the array can supply at most, so an accessor count never sizes storage by itself.
std::size_t reservable(const collada::Accessor& accessor, std::size_t array_size, std::size_t per_item) {
  const std::uint64_t supply = accessor.stride == 0 ? 1 : array_size / accessor.stride + 1;
  return static_cast<std::size_t>(std::min<std::uint64_t>(accessor.count, supply)) * per_item;
}

const Input* first_input(const std::vector<Input>& inputs, std::string_view semantic) {
  for (const Input& input : inputs) {
    if (input.semantic == semantic) return &input;
  }
  return nullptr;
}

Result<std::uint64_t> index_stride(const std::vector<Input>& inputs) {
  std::uint64_t stride = 0;
  for (const Input& input : inputs) {
    if (input.offset == std::numeric_limits<std::uint64_t>::max()) return base::make_error("COLLADA index overflow");
    stride = std::max(stride, input.offset + 1);
  }
  return stride;
}

std::uint32_t pack_color(const Rgba8& c) {
  return std::uint32_t{c[0]} | std::uint32_t{c[1]} << 8 | std::uint32_t{c[2]} << 16 | std::uint32_t{c[3]} << 24;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

struct WeldKey {
  std::uint64_t first = 0;  // position and first-set index
  std::uint32_t second = 0;
  bool operator==(const WeldKey&) const = default;
};
struct WeldKeyHash {
  std::size_t operator()(const WeldKey& key) const {
    return std::hash<std::uint64_t>{}(key.first ^ (std::uint64_t{key.second} * 0x9E3779B97F4A7C15ull));
  }
};

// Notes on the authored material that a texture of `slot` was skipped for want of its set.
void note_skipped_texture(SurfaceMaterial3d& material, std::string_view slot, std::uint32_t set) {
  if (!material.authored) return;
  Material3d copy = clone_authored_material(*material.authored);
  copy.unsupported_properties.push_back("COLLADA " + std::string(slot) +
                                        " texture was skipped: primitive has no complete TEXCOORD set " +
                                        std::to_string(set));
  if (slot == "specular") copy.base.specular_color = {10.0f / 255.0f, 10.0f / 255.0f, 10.0f / 255.0f};
  material.authored = std::make_shared<const Material3d>(std::move(copy));
}

// Drops the textures of a primitive without its first set of texture coordinates, with their
// notes; a specular texture on the second set is not affected.
void drop_unreachable_textures(SurfaceMaterial3d& material, std::uint32_t set, bool specular_on_second) {
  const bool diffuse = material.diffuse_texture.has_value();
  const bool specular = material.specular_texture.has_value() && !specular_on_second;
  if (!diffuse && !specular) return;
  if (diffuse) note_skipped_texture(material, "diffuse", set);
  if (specular) note_skipped_texture(material, "specular", set);
  material.diffuse_texture.reset();
  if (specular) {
    material.specular_texture.reset();
    material.specular_color = {10, 10, 10, 255};
  }
  material.texture_blend = 0.0f;
  material.texture_mode = TextureMode3d::Replace;
}

}  // namespace

Result<const collada::Source*> find_dae_source(const std::vector<collada::Source>& sources, std::string_view url) {
  const auto id = local_fragment(url);
  if (!id) return base::make_error("external COLLADA data sources are not supported");
  for (const collada::Source& source : sources) {
    if (source.id == *id) return &source;
  }
  return base::make_error("COLLADA source #" + std::string(*id) + " was not found");
}

Result<std::vector<float>> read_dae_float_source(const collada::Source& source, std::string_view label,
                                                 std::span<const DaeComponent> components) {
  if (source.kind == collada::ArrayKind::None) return source_error(label, "has no data array");
  if (source.kind != collada::ArrayKind::Float) return source_error(label, "is not a float array");
  const collada::Accessor& accessor = accessor_of(source);
  std::array<std::uint64_t, 4> columns{};
  for (std::size_t c = 0; c < components.size(); ++c) {
    auto column = component_column(accessor, components[c].name, components[c].default_column);
    if (!column) return std::move(column).take_error();
    columns[c] = *column;
  }
  const std::vector<float>& data = source.floats;
  std::vector<float> out;
  out.reserve(reservable(accessor, data.size(), components.size()));
  for (std::uint64_t i = 0; i < accessor.count; ++i) {
    const auto start = item_start(accessor, i);
    if (!start) return base::make_error("COLLADA source offset overflow");
    for (std::size_t c = 0; c < components.size(); ++c) {
      if (columns[c] >= data.size() || *start >= data.size() - columns[c]) {
        return source_error(label, "ends prematurely");
      }
      out.push_back(data[*start + columns[c]]);
    }
  }
  return out;
}

Result<std::vector<std::string>> read_dae_name_source(const collada::Source& source, std::string_view label) {
  if (source.kind == collada::ArrayKind::None) return source_error(label, "has no data array");
  if (source.kind != collada::ArrayKind::Name) return source_error(label, "is not a name array");
  const collada::Accessor& accessor = accessor_of(source);
  auto column = component_column(accessor, label, 0);
  if (!column) return std::move(column).take_error();
  std::vector<std::string> out;
  out.reserve(reservable(accessor, source.names.size(), 1));
  for (std::uint64_t i = 0; i < accessor.count; ++i) {
    const auto start = item_start(accessor, i);
    if (!start) return base::make_error("COLLADA source offset overflow");
    if (*column >= source.names.size() || *start >= source.names.size() - *column) {
      return source_error(label, "ends prematurely");
    }
    out.push_back(source.names[*start + *column]);
  }
  return out;
}

Result<std::vector<DaeMatrix>> read_dae_matrix_source(const collada::Source& source) {
  if (source.kind == collada::ArrayKind::None) return source_error("matrix", "has no data array");
  if (source.kind != collada::ArrayKind::Float) return source_error("matrix", "is not a float array");
  const collada::Accessor& accessor = accessor_of(source);
  if (accessor.stride < 16) return base::make_error("COLLADA matrix source has a stride smaller than 16");
  const std::vector<float>& data = source.floats;
  std::vector<DaeMatrix> out;
  out.reserve(reservable(accessor, data.size(), 1));
  for (std::uint64_t i = 0; i < accessor.count; ++i) {
    const auto start = item_start(accessor, i);
    if (!start) return base::make_error("COLLADA source offset overflow");
    if (data.size() < 16 || *start > data.size() - 16) return source_error("matrix", "ends prematurely");
    const std::span<const float> rows(data.data() + *start, 16);
    for (float v : rows) {
      if (!(std::fabs(v) <= std::numeric_limits<float>::max())) {
        return base::make_error("COLLADA matrix source contains a non-finite value");
      }
    }
    out.push_back(dae_matrix_from_rows(rows));
  }
  return out;
}

namespace {

// The texture coordinates of `set`: the primitive's first TEXCOORD input of that set (an input
// without `set` counts as set 0), else, for set 0 only, the first TEXCOORD input of `vertices`
// indexed like the positions; none when neither exists.
Result<std::optional<std::vector<float>>> read_dae_texcoords(const collada::Mesh& mesh, const std::vector<Input>& inputs,
                                                            std::uint32_t set, std::uint64_t vertex_offset,
                                                            std::uint64_t& offset) {
  const Input* texcoord = nullptr;
  for (const Input& input : inputs) {
    if (input.semantic == "TEXCOORD" && input.set.value_or(0) == set) {
      texcoord = &input;
      offset = input.offset;
      break;
    }
  }
  if (!texcoord && set == 0) {
    texcoord = first_input(mesh.vertices->inputs, "TEXCOORD");
    offset = vertex_offset;
  }
  if (!texcoord) return std::optional<std::vector<float>>{};
  static constexpr DaeComponent st[] = {{"S", 0}, {"T", 1}};
  auto found = find_dae_source(mesh.sources, texcoord->source);
  if (!found) return std::move(found).take_error();
  auto read = read_dae_float_source(**found, "texture-coordinate", st);
  if (!read) return std::move(read).take_error();
  return std::optional<std::vector<float>>(std::move(*read));
}

}  // namespace

Result<DaeMeshInputs> resolve_dae_mesh_inputs(const collada::Mesh& mesh, const std::vector<Input>& inputs,
                                              TexcoordRequest request, bool read_texcoords,
                                              std::optional<std::uint32_t> second_set) {
  const Input* vertex = first_input(inputs, "VERTEX");
  if (!vertex) return base::make_error("COLLADA primitive has no VERTEX input");
  if (!mesh.vertices) return base::make_error("COLLADA mesh has no vertices");
  DaeMeshInputs out;
  out.vertex_offset = vertex->offset;
  const Input* position = first_input(mesh.vertices->inputs, "POSITION");
  if (!position) return base::make_error("COLLADA mesh has no vertices");
  static constexpr DaeComponent xyz[] = {{"X", 0}, {"Y", 1}, {"Z", 2}};
  auto source = find_dae_source(mesh.sources, position->source);
  if (!source) return std::move(source).take_error();
  auto positions = read_dae_float_source(**source, "position", xyz);
  if (!positions) return std::move(positions).take_error();
  out.positions = std::move(*positions);
  if (!read_texcoords) return out;

  const std::uint32_t set = request.requested ? request.set : 0;
  auto first = read_dae_texcoords(mesh, inputs, set, vertex->offset, out.texcoord_offset);
  if (!first) return std::move(first).take_error();
  out.texcoords = std::move(*first);
  if (second_set) {
    auto second = read_dae_texcoords(mesh, inputs, *second_set, vertex->offset, out.texcoord_1_offset);
    if (!second) return std::move(second).take_error();
    out.texcoords_1 = std::move(*second);
  }
  return out;
}

Result<DaeCorner> resolve_dae_corner(const DaeMeshInputs& inputs, std::span<const std::uint32_t> p,
                                     std::uint64_t corner, std::uint64_t stride) {
  if (stride != 0 && corner > std::numeric_limits<std::uint64_t>::max() / stride) {
    return base::make_error("COLLADA index overflow");
  }
  const std::uint64_t base = corner * stride;
  DaeCorner out;
  if (inputs.vertex_offset >= p.size() || base >= p.size() - inputs.vertex_offset) {
    return base::make_error("COLLADA position index is missing");
  }
  out.position = p[base + inputs.vertex_offset];
  if (inputs.texcoords) {
    if (inputs.texcoord_offset >= p.size() || base >= p.size() - inputs.texcoord_offset) {
      return base::make_error("COLLADA texture-coordinate index is missing");
    }
    out.texcoord = p[base + inputs.texcoord_offset];
  }
  return out;
}

Result<std::uint32_t> resolve_dae_second_texcoord(const DaeMeshInputs& inputs, std::span<const std::uint32_t> p,
                                                  std::uint64_t corner, std::uint64_t stride) {
  const std::uint64_t base = corner * stride;  // resolve_dae_corner checked the product
  if (inputs.texcoord_1_offset >= p.size() || base >= p.size() - inputs.texcoord_1_offset) {
    return base::make_error("COLLADA texture-coordinate index is missing");
  }
  return p[base + inputs.texcoord_1_offset];
}

namespace {

// Welds the corners of every polygon of at least three corners into `mesh` (positions placed,
// texture coordinates read, arities and corner list filled). Corners weld by position and
// first-set index, and with `Second` by the second-set index too.
template <bool Second>
Result<void> weld_polygons(DaeContext& context, const DaePrimitiveCall& call, DaePolygonSizes sizes,
                           const DaeMeshInputs& inputs, std::uint64_t stride, Mesh3d& mesh) {
  using Key = std::conditional_t<Second, WeldKey, std::uint64_t>;
  using Hash = std::conditional_t<Second, WeldKeyHash, std::hash<std::uint64_t>>;
  std::unordered_map<Key, std::uint32_t, Hash> welded;
  const std::uint64_t corners_in_p = stride == 0 ? 0 : call.p.size() / stride;
  welded.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(corners_in_p, 1u << 20)));
  const std::uint64_t position_count = inputs.positions.size() / 3;
  const std::uint64_t texcoord_count = inputs.texcoords ? inputs.texcoords->size() / 2 : 0;
  const std::uint64_t texcoord_1_count = inputs.texcoords_1 ? inputs.texcoords_1->size() / 2 : 0;
  std::uint64_t corner = 0;
  const std::uint64_t polygon_count = sizes.list.empty() ? sizes.uniform_count : sizes.list.size();
  for (std::uint64_t polygon = 0; polygon < polygon_count; ++polygon) {
    const std::uint32_t size = sizes.list.empty() ? sizes.uniform_size : sizes.list[polygon];
    if (size < 3) {
      if (corner > std::numeric_limits<std::uint64_t>::max() - size) {
        return base::make_error("COLLADA corner count overflow");
      }
      corner += size;
      continue;
    }
    mesh.face_arities.push_back(size);
    for (std::uint32_t k = 0; k < size; ++k, ++corner) {
      auto resolved_corner = resolve_dae_corner(inputs, call.p, corner, stride);
      if (!resolved_corner) return std::move(resolved_corner).take_error();
      const DaeCorner c = *resolved_corner;
      const std::uint64_t first_key =
          c.texcoord ? (std::uint64_t{c.position} << 32 | *c.texcoord) : std::uint64_t{c.position};
      std::uint32_t second = 0;
      Key key{};
      if constexpr (Second) {
        auto index = resolve_dae_second_texcoord(inputs, call.p, corner, stride);
        if (!index) return std::move(index).take_error();
        second = *index;
        key = WeldKey{first_key, second};
      } else {
        key = first_key;
      }
      const std::uint64_t vertex_count = mesh.positions.size() / 3;
      const auto [at, inserted] = welded.try_emplace(key, static_cast<std::uint32_t>(vertex_count));
      if (inserted) {
        if (c.position >= position_count) return base::make_error("COLLADA position index is out of bounds");
        auto placed = place_dae_position(context, call.matrix, call.skin, c.position,
                                         inputs.positions.data() + std::size_t{c.position} * 3);
        if (!placed) return std::move(placed).take_error();
        if (vertex_count >= (std::uint64_t{1} << 32)) return base::make_error("COLLADA vertex count exceeds u32");
        mesh.positions.insert(mesh.positions.end(), placed->begin(), placed->end());
        if (c.texcoord) {
          if (*c.texcoord >= texcoord_count) {
            return base::make_error("COLLADA texture-coordinate index is out of bounds");
          }
          const float* uv = inputs.texcoords->data() + std::size_t{*c.texcoord} * 2;
          mesh.texcoords.push_back(uv[0]);
          mesh.texcoords.push_back(1.0 - static_cast<double>(uv[1]));
        }
        if constexpr (Second) {
          if (second >= texcoord_1_count) return base::make_error("COLLADA texture-coordinate index is out of bounds");
          const float* uv = inputs.texcoords_1->data() + std::size_t{second} * 2;
          mesh.texcoords_1.push_back(uv[0]);
          mesh.texcoords_1.push_back(1.0f - uv[1]);
        }
      }
      mesh.indices.push_back(at->second);
    }
  }
  return {};
}

}  // namespace

Result<void> triangulate_dae_mesh(DaeContext& context, const DaePrimitiveCall& call, DaePolygonSizes sizes,
                                  SurfaceMaterial3d material, TexcoordRequest request,
                                  DaeSecondaryTextures secondary) {
  auto resolved = resolve_dae_mesh_inputs(call.mesh, call.inputs, request, true, secondary.second_set);
  if (!resolved) return std::move(resolved).take_error();
  const DaeMeshInputs& inputs = *resolved;
  auto stride = index_stride(call.inputs);
  if (!stride) return std::move(stride).take_error();

  Mesh3d mesh;
  const std::uint64_t corners_in_p = *stride == 0 ? 0 : call.p.size() / *stride;
  mesh.indices.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(corners_in_p, std::uint64_t{1} << 32)));
  auto welded = inputs.texcoords_1 ? weld_polygons<true>(context, call, sizes, inputs, *stride, mesh)
                                   : weld_polygons<false>(context, call, sizes, inputs, *stride, mesh);
  if (!welded) return welded;
  if (mesh.indices.empty()) return {};
  if (!inputs.texcoords) {
    drop_unreachable_textures(material, request.requested ? request.set : 0, secondary.specular_on_second);
    if (secondary.emission && !secondary.emission_on_second) {
      note_skipped_texture(material, "emission", request.requested ? request.set : 0);
      secondary.emission.reset();
    }
  }
  if (secondary.second_set && !inputs.texcoords_1) {
    if (secondary.specular_on_second) {
      note_skipped_texture(material, "specular", *secondary.second_set);
      material.specular_texture.reset();
      material.specular_color = {10, 10, 10, 255};
      secondary.specular_on_second = false;
    }
    if (secondary.emission && secondary.emission_on_second) {
      note_skipped_texture(material, "emission", *secondary.second_set);
      secondary.emission.reset();
    }
  }

  auto triangulated = triangulate_obj_polygon(mesh);
  if (!triangulated) {
    std::string text = triangulated.error();
    replace_all(text, "OBJ", "COLLADA");
    return base::make_error(std::move(text));
  }
  context.skipped_faces += *triangulated;
  const std::uint64_t vertices = mesh.positions.size() / 3;
  const std::uint64_t triangles = mesh.indices.size() / 3;
  if (context.vertex_total > std::numeric_limits<std::uint64_t>::max() - vertices) {
    return base::make_error("COLLADA vertex count overflow");
  }
  if (context.triangle_total > std::numeric_limits<std::uint64_t>::max() - triangles) {
    return base::make_error("COLLADA triangle count overflow");
  }
  context.vertex_total += vertices;
  context.triangle_total += triangles;
  if (context.vertex_total > context.limits.vertices) {
    return base::make_error("COLLADA vertex count exceeds the safety limit of " +
                            std::to_string(context.limits.vertices));
  }
  if (context.triangle_total > context.limits.triangles) {
    return base::make_error("COLLADA triangle count exceeds the safety limit of " +
                            std::to_string(context.limits.triangles));
  }
  mesh.material = std::move(material);
  mesh.double_sided = true;
  mesh.face_arities.clear();
  if (secondary.any()) context.mesh_textures.push_back({context.scene.meshes.size(), std::move(secondary)});
  context.scene.push_mesh(std::move(mesh));
  return {};
}

Result<void> convert_dae_lines(DaeContext& context, const DaePrimitiveCall& call, bool strip,
                               const SurfaceMaterial3d& material) {
  auto resolved = resolve_dae_mesh_inputs(call.mesh, call.inputs, {}, false);
  if (!resolved) return std::move(resolved).take_error();
  auto stride = index_stride(call.inputs);
  if (!stride) return std::move(stride).take_error();
  const std::uint64_t corners = *stride == 0 ? 0 : call.p.size() / *stride;
  const std::uint64_t position_count = resolved->positions.size() / 3;
  const std::uint32_t color = pack_color(material.base_color);
  auto corner_position = [&](std::uint64_t corner) -> Result<std::array<double, 3>> {
    auto c = resolve_dae_corner(*resolved, call.p, corner, *stride);
    if (!c) return std::move(c).take_error();
    if (c->position >= position_count) return base::make_error("COLLADA position index is out of bounds");
    return place_dae_position(context, call.matrix, call.skin, c->position,
                              resolved->positions.data() + std::size_t{c->position} * 3);
  };
  const std::uint64_t step = strip ? 1 : 2;
  for (std::uint64_t first = 0; first + 1 < corners; first += step) {
    auto start = corner_position(first);
    if (!start) return std::move(start).take_error();
    auto end = corner_position(first + 1);
    if (!end) return std::move(end).take_error();
    context.scene.segments.push_back({*start, *end, color, 0});
  }
  return {};
}

namespace {

Result<void> dispatch_by_kind(DaeContext& context, const collada::Geometry& geometry,
                              const collada::Primitive& primitive, const DaeMatrix& matrix, const DaeSkin* skin,
                              const SurfaceMaterial3d& material, TexcoordRequest request,
                              const DaeSecondaryTextures& secondary) {
  if (primitive.inputs.empty()) return base::make_error("COLLADA primitive has no VERTEX input");
  const collada::Mesh& mesh = *geometry.mesh;
  auto stride = index_stride(primitive.inputs);
  if (!stride) return std::move(stride).take_error();
  auto call_for = [&](std::span<const std::uint32_t> p) {
    return DaePrimitiveCall{mesh, primitive.inputs, p, matrix, skin};
  };
  auto corners_of = [&](const std::vector<std::uint32_t>& p) { return p.size() / *stride; };
  switch (primitive.kind) {
    case PrimitiveKind::Lines:
      if (primitive.p.empty()) return {};
      return convert_dae_lines(context, call_for(primitive.p[0]), false, material);
    case PrimitiveKind::Linestrips:
      for (const auto& p : primitive.p) {
        if (auto done = convert_dae_lines(context, call_for(p), true, material); !done) return done;
      }
      return {};
    case PrimitiveKind::Polygons:
      if (primitive.holes > 0) {
        const std::string& name = !geometry.name.empty() ? geometry.name : !geometry.id.empty() ? geometry.id : "unnamed";
        return base::make_error("COLLADA mesh " + std::string(name) + " contains polygon holes, which are not supported");
      }
      [[fallthrough]];
    case PrimitiveKind::Trifans:
      for (const auto& p : primitive.p) {
        const std::uint64_t corners = corners_of(p);
        if (corners >= (std::uint64_t{1} << 32)) {
          return base::make_error(primitive.kind == PrimitiveKind::Polygons ? "COLLADA polygon is too large"
                                                                           : "COLLADA triangle fan is too large");
        }
        const std::uint32_t size[] = {static_cast<std::uint32_t>(corners)};
        if (auto done = triangulate_dae_mesh(context, call_for(p), {.list = size}, clone_surface_material_shared(material),
                                             request, secondary);
            !done) {
          return done;
        }
      }
      return {};
    case PrimitiveKind::Polylist: {
      static const std::vector<std::uint32_t> empty;
      const auto& p = primitive.p.empty() ? empty : primitive.p[0];
      if (primitive.vcount.empty()) return {};
      return triangulate_dae_mesh(context, call_for(p), {.list = primitive.vcount},
                                  clone_surface_material_shared(material), request, secondary);
    }
    case PrimitiveKind::Triangles:
      if (primitive.p.empty() || primitive.count == 0) return {};
      return triangulate_dae_mesh(context, call_for(primitive.p[0]), {.uniform_count = primitive.count, .uniform_size = 3},
                                  clone_surface_material_shared(material), request, secondary);
    case PrimitiveKind::Tristrips: {
      std::vector<std::uint32_t> triangle;
      for (const auto& p : primitive.p) {
        const std::uint64_t corners = corners_of(p);
        if (corners < 3) continue;
        for (std::uint64_t k = 0; k + 2 < corners; ++k) {
          const std::uint64_t order[3] = {k % 2 == 0 ? k : k + 1, k % 2 == 0 ? k + 1 : k, k + 2};
          triangle.clear();
          for (std::uint64_t c : order) {
            triangle.insert(triangle.end(), p.begin() + static_cast<std::ptrdiff_t>(c * *stride),
                            p.begin() + static_cast<std::ptrdiff_t>((c + 1) * *stride));
          }
          if (auto done = triangulate_dae_mesh(context, call_for(triangle), {.uniform_count = 1, .uniform_size = 3},
                                               clone_surface_material_shared(material), request, secondary);
              !done) {
            return done;
          }
        }
      }
      return {};
    }
  }
  return {};
}

}  // namespace

Result<void> dispatch_dae_primitive(DaeContext& context, const collada::Geometry& geometry,
                                    const collada::Primitive& primitive, const DaeMatrix& matrix,
                                    const DaeSkin* skin, const SurfaceMaterial3d& material, TexcoordRequest request,
                                    const DaeSecondaryTextures& secondary) {
  const std::uint64_t before = context.skipped_faces;
  auto done = dispatch_by_kind(context, geometry, primitive, matrix, skin, material, request, secondary);
  if (done && context.skipped_faces > before) {
    const std::string& label = !geometry.name.empty() ? geometry.name : !geometry.id.empty() ? geometry.id : "unnamed";
    auto& counts = context.skipped_faces_by_geometry;
    auto entry = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == label; });
    if (entry == counts.end()) entry = counts.insert(counts.end(), {label, 0});
    entry->second += context.skipped_faces - before;
  }
  return done;
}

}  // namespace korvaine::document::dae

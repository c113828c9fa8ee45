#include "apps/korvaine/src/document/dwg_dxf/dxf_mesh.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "libs/base/text.h"

namespace korvaine::document {
namespace {

Rgba8 colour_bytes(std::uint32_t word) {
  return {static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8),
          static_cast<std::uint8_t>(word >> 16), static_cast<std::uint8_t>(word >> 24)};
}

std::string label_text(std::string_view label) { return std::string(label); }

base::Error invalid_count(std::string_view label, std::string_view text) {
  return base::make_error("DXF MESH has invalid " + label_text(label) + " count " + std::string(text));
}

base::Result<std::uint64_t> limited_count(std::uint64_t value, std::uint64_t limit, std::string_view label) {
  if (value > limit) {
    return base::make_error("DXF MESH " + label_text(label) + " count " + std::to_string(value) +
                            " exceeds the safety limit of " + std::to_string(limit));
  }
  return value;
}

// The layer's id in the drawing: its exact name, else the first name equal ignoring ASCII case.
std::optional<dxf::NameId> find_layer(const dxf::NameTable& names, std::string_view layer) {
  if (auto id = names.find(layer)) return id;
  const std::string key = base::ascii_lowercase(layer);
  for (dxf::NameId id = 0; id < names.size(); ++id) {
    if (names.key(id) == key) return id;
  }
  return std::nullopt;
}

}  // namespace

base::Result<std::uint64_t> parse_mesh_count(std::string_view text, std::uint64_t limit, std::string_view label) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return invalid_count(label, text);
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return invalid_count(label, text);
  }
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return invalid_count(label, text);
  return limited_count(value, limit, label);
}

base::Result<std::uint64_t> parse_mesh_count(std::int64_t value, std::uint64_t limit, std::string_view label) {
  if (value < 0) return invalid_count(label, std::to_string(value));
  return limited_count(static_cast<std::uint64_t>(value), limit, label);
}

base::Result<double> parse_mesh_coordinate(std::string_view text, std::string_view label) {
  std::string_view number = text;
  // from_chars takes no leading "+"; the usual notation allows one.
  if (!number.empty() && number.front() == '+' && (number.size() == 1 || number[1] != '-')) number.remove_prefix(1);
  double value = 0;
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (number.empty() || end != number.data() + number.size() ||
      (error != std::errc() && error != std::errc::result_out_of_range)) {
    return base::make_error("DXF has invalid " + label_text(label) + " value " + std::string(text));
  }
  if (error == std::errc::result_out_of_range) {
    // Overflow reads as an infinity; underflow as the nearest tiny value.
    value = std::strtod(std::string(number).c_str(), nullptr);
  }
  return parse_mesh_coordinate(value, label);
}

base::Result<double> parse_mesh_coordinate(double value, std::string_view label) {
  if (!std::isfinite(value)) return base::make_error("DXF has non-finite " + label_text(label) + " value");
  return value;
}

std::optional<std::int32_t> parse_signed_32(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > 2147483648LL) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > 2147483647LL) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

base::Result<void> record_polyface_vertex(LargePolyface& polyface, const PolyfaceVertex& vertex) {
  if (vertex.face != std::array<std::int32_t, 4>{}) {
    if (polyface.faces.size() >= dxf_polyface_face_limit) {
      return base::make_error("DXF polyface face count exceeds the safety limit of " +
                              std::to_string(dxf_polyface_face_limit));
    }
    polyface.faces.push_back(vertex.face);
    for (std::int32_t n : vertex.face) {
      const auto magnitude = static_cast<std::uint32_t>(std::llabs(static_cast<long long>(n)));
      if (magnitude > polyface.max_index) polyface.max_index = magnitude;
    }
    return {};
  }
  if (polyface.vertices.size() >= dxf_polyface_vertex_limit) {
    return base::make_error("DXF polyface vertex count exceeds the safety limit of " +
                            std::to_string(dxf_polyface_vertex_limit));
  }
  polyface.vertices.push_back(vertex.location);
  return {};
}

void keep_large_polyface(std::vector<LargePolyface>& kept, LargePolyface&& polyface) {
  if (polyface.max_index >= dxf_large_polyface_index) kept.push_back(std::move(polyface));
}

SurfaceMaterial3d layer_mesh_material(const DxfConversionContext& context, std::string_view layer) {
  SurfaceMaterial3d material;  // the default record's values
  const ColourTables tables = context.colour_tables();
  std::uint32_t colour = layer_colour({}, dxf::layer_zero);  // the colour of a missing layer
  bool has_colour = false;
  if (auto id = find_layer(context.drawing->layer_names, layer)) {
    colour = layer_colour(tables, *id);
    has_colour = layer_has_colour(tables, *id);
  }
  material.is_default = !has_colour;
  material.base_color = colour_bytes(colour);
  material.roughness = 0.72f;
  return material;
}

base::Result<void> convert_dxf_mesh(const MeshRecord& mesh, const DxfConversionContext& context,
                                    DxfSceneContent& scene) {
  const std::uint64_t declared_vertices = mesh.vertex_count.value_or(0);
  if (declared_vertices != mesh.vertices.size()) {
    return base::make_error("DXF MESH declares " + std::to_string(declared_vertices) + " vertices but contains " +
                            std::to_string(mesh.vertices.size()));
  }
  const std::uint64_t declared_values = mesh.face_value_count.value_or(0);
  if (declared_values != mesh.face_values.size()) {
    return base::make_error("DXF MESH declares " + std::to_string(declared_values) + " face values but contains " +
                            std::to_string(mesh.face_values.size()));
  }
  DxfTriangleMaterial material(layer_mesh_material(context, mesh.layer));
  const Rgba8& base = material.material().base_color;
  const std::uint32_t colour = geometry2d::rgba_word(base[0], base[1], base[2], base[3]);
  const auto vertex_count = static_cast<std::int64_t>(mesh.vertices.size());
  const auto& values = mesh.face_values;
  DxfEdgeSet edges;
  const EntityTransform3d identity;
  std::size_t at = 0;
  while (at < values.size()) {
    const std::int64_t n = values[at];
    if (n < 0) return base::make_error("DXF MESH has a negative face vertex count");
    if (n < 3 || n > vertex_count) return base::make_error("DXF MESH face has invalid vertex count " + std::to_string(n));
    if (static_cast<std::uint64_t>(n) > values.size() - at - 1) {
      return base::make_error("DXF MESH face list ends prematurely");
    }
    const std::int32_t* corners = values.data() + at + 1;
    for (std::int64_t k = 0; k < n; ++k) {
      if (corners[k] < 0 || corners[k] >= vertex_count) {
        return base::make_error("DXF MESH vertex index " + std::to_string(corners[k]) + " is out of range");
      }
    }
    for (std::int64_t k = 0; k < n; ++k) {
      const auto a = static_cast<std::uint32_t>(corners[k]);
      const auto b = static_cast<std::uint32_t>(corners[(k + 1) % n]);
      if (a != b && edges.insert(undirected_edge_key(a, b))) {
        if (!scene.add_segment(mesh.vertices[a], mesh.vertices[b], colour)) return {};
      }
    }
    for (std::int64_t j = 1; j + 1 < n; ++j) {
      push_triangle(mesh.vertices[corners[0]], mesh.vertices[corners[j]], mesh.vertices[corners[j + 1]], material,
                    identity, scene);
    }
    if (scene.over_limit()) return {};
    at += static_cast<std::size_t>(n) + 1;
  }
  return {};
}

bool dxf_has_large_polyface(const dxf::Drawing& drawing) {
  for (const dxf::Entity& entity : drawing.entities) {
    const auto* polyline = entity.as<dxf::Polyline>();
    if (polyline && (polyline->flags & 64) != 0 && polyline->vertices.size() >= dxf_large_polyface_index) return true;
  }
  return false;
}

bool dxf_declares_mesh_class(const dxf::Drawing& drawing) {
  for (const dxf::DxfClass& c : drawing.classes) {
    if (base::ascii_iequals(c.record_name, "mesh") || base::ascii_iequals(c.class_name, "AcDbSubDMesh")) return true;
  }
  return false;
}

bool dxf_has_mesh_entities(const dxf::Drawing& drawing) {
  return dxf_has_large_polyface(drawing) || dxf_declares_mesh_class(drawing);
}

}  // namespace korvaine::document

// MESH entities and large polyface meshes read from DXF group pairs (dxf_mesh_scan.h): the
// records the scans fill, the rules that read their values and close their vertices, the
// conversion of one MESH into scene segments and triangles, the layer material both share, and
// the test whether a drawing holds such content at all. Pure functions over values the caller
// owns; every failure is one error text that ends the conversion.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/korvaine/src/document/dwg_dxf/dxf_3d.h"
#include "apps/korvaine/src/document/dwg_dxf/dxf_conversion_internal.h"
#include "libs/base/result.h"

namespace korvaine::document {

inline constexpr std::uint64_t dxf_mesh_vertex_limit = 2'000'000;
inline constexpr std::uint64_t dxf_mesh_face_value_limit = 16'000'000;
inline constexpr std::uint64_t dxf_polyface_vertex_limit = 2'000'000;
inline constexpr std::uint64_t dxf_polyface_face_limit = 2'000'000;
// Polyfaces whose faces use a vertex number this large or larger are kept by the scan.
inline constexpr std::uint32_t dxf_large_polyface_index = 32'768;

struct MeshRecord {
  std::string layer;
  bool subclass_seen = false;
  std::optional<std::uint64_t> vertex_count;
  std::vector<Vec3d> vertices;
  std::optional<std::uint64_t> face_value_count;
  std::vector<std::int32_t> face_values;
};

struct LargePolyface {
  std::string layer;
  std::vector<Vec3d> vertices;
  std::vector<std::array<std::int32_t, 4>> faces;
  std::uint32_t max_index = 0;
  // Its position among the POLYLINE entities of ENTITIES, as the drawing reader lists them
  // (none for a record name the reader does not take as a POLYLINE).
  std::optional<std::size_t> polyline_position;
};

// A VERTEX record of a polyface being read.
struct PolyfaceVertex {
  Vec3d location{0, 0, 0};
  std::array<std::int32_t, 4> face{};
};

// A count: digits after one optional "+", fitting 64 bits, at most `limit`.
// "DXF MESH has invalid {label} count {text}" / "DXF MESH {label} count {n} exceeds the
// safety limit of {limit}".
base::Result<std::uint64_t> parse_mesh_count(std::string_view text, std::uint64_t limit, std::string_view label);
// The same for a number a binary DXF stores: a negative one is invalid.
base::Result<std::uint64_t> parse_mesh_count(std::int64_t value, std::uint64_t limit, std::string_view label);

// A finite decimal number. "DXF has invalid {label} value {text}" / "DXF has non-finite
// {label} value".
base::Result<double> parse_mesh_coordinate(std::string_view text, std::string_view label);
base::Result<double> parse_mesh_coordinate(double value, std::string_view label);

// A signed 32-bit decimal integer (optional sign, digits only); none when it does not read.
std::optional<std::int32_t> parse_signed_32(std::string_view text);

// Closes a VERTEX of `polyface`: a face record (some face number non-zero) or a vertex, each
// under its limit.
base::Result<void> record_polyface_vertex(LargePolyface& polyface, const PolyfaceVertex& vertex);

// Keeps a closed polyface only when it is large.
void keep_large_polyface(std::vector<LargePolyface>& kept, LargePolyface&& polyface);

// The material of a MESH's or large polyface's triangles: the default record with the layer's
// colour, roughness 0.72, and `is_default` when the layer has no colour of its own.
SurfaceMaterial3d layer_mesh_material(const DxfConversionContext& context, std::string_view layer);

// Checks the record's counts and face list and appends its edges (each once) and fan triangles.
base::Result<void> convert_dxf_mesh(const MeshRecord& mesh, const DxfConversionContext& context,
                                    DxfSceneContent& scene);

// True when the drawing holds content the mesh scans read: a top-level polyface POLYLINE with
// 32,768 or more vertex records, or a MESH class (record name "mesh" or class name
// "AcDbSubDMesh", ignoring ASCII case).
bool dxf_has_mesh_entities(const dxf::Drawing& drawing);
// The two halves of that test, the triggers of the two scans.
bool dxf_has_large_polyface(const dxf::Drawing& drawing);
bool dxf_declares_mesh_class(const dxf::Drawing& drawing);

}  // namespace korvaine::document

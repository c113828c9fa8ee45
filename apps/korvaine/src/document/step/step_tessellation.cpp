/*
 * Turns the CAD bridge's mesh into the record the cache encodes, or into an error text. The
 * conversion checks the counts first, then the indices, then the coordinates and normals, and only
 * a mesh that passes has its arrays moved across. The one thing computed is a colour word per
 * triangle, found through the face the triangle came from.
 */
#include "apps/korvaine/src/document/step/step_tessellation.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace korvaine::document {

std::uint32_t pack_cad_color(const std::array<float, 3>& rgb) {
  std::uint32_t word = 0xffu << 24;
  for (int channel = 0; channel < 3; ++channel) {
    const float value = rgb[channel];
    std::uint32_t byte = 0;
    // A NaN would pass through clamp unchanged and std::min would then return its first argument,
    // 255, so it is caught here to give 0. As a worked case, {1, 0.5, 0} gives bytes 255, 128 and
    // 0, which pack to 0xff0080ff.
    if (!std::isnan(value)) {
      byte = static_cast<std::uint32_t>(
          std::min(255.0f, std::round(std::clamp(value, 0.0f, 1.0f) * 255.0f)));
    }
    word |= byte << (8 * channel);
  }
  return word;
}

bool within_cad_geometry_limits(std::size_t vertex_count, std::size_t index_count) {
  // The 2 allows for a partial triangle: 60,000,002 indices still divide down to 20,000,000
  // triangles.
  return vertex_count <= max_cad_vertices && index_count <= 3 * max_cad_triangles + 2;
}

base::Result<CadTessellation> convert_cad_tessellation(step::BridgeTessellation mesh,
                                                       std::string_view kind) {
  const std::string word(kind);
  const std::size_t vertices = mesh.positions.size() / 3;
  const std::size_t indices = mesh.indices.size();
  if (!within_cad_geometry_limits(vertices, indices)) {
    return base::make_error(word + " tessellation exceeds the geometry safety limit (" +
                            std::to_string(max_cad_vertices) + " vertices or " +
                            std::to_string(max_cad_triangles) + " triangles)");
  }
  if (indices == 0) return base::make_error(word + " contains no drawable triangles");
  const std::size_t triangles = indices / 3;
  const bool counts_ok = mesh.triangle_faces.size() == triangles &&
                         mesh.triangle_solids.size() == triangles &&
                         mesh.normals.size() == mesh.positions.size();
  if (!counts_ok || std::any_of(mesh.indices.begin(), mesh.indices.end(),
                                [&](std::uint32_t index) { return index >= vertices; })) {
    return base::make_error(word + " tessellation contains invalid mesh indices or normals");
  }
  // Coordinates stay double in the record, but within this bound a later narrowing to float cannot
  // overflow to infinity.
  constexpr double f32_max = std::numeric_limits<float>::max();
  if (std::any_of(mesh.positions.begin(), mesh.positions.end(),
                  [](double v) { return !std::isfinite(v) || std::abs(v) > f32_max; })) {
    return base::make_error(word + " tessellation contains invalid coordinates");
  }
  if (std::any_of(mesh.normals.begin(), mesh.normals.end(),
                  [](double v) { return !std::isfinite(v); })) {
    return base::make_error(word + " tessellation contains invalid normals");
  }

  CadTessellation out;
  out.positions = std::move(mesh.positions);
  out.normals = std::move(mesh.normals);
  out.indices = std::move(mesh.indices);
  out.triangle_colors.reserve(triangles);
  for (std::uint64_t face : mesh.triangle_faces) {
    auto color = mesh.face_colors.find(face);
    // 0 cannot be mistaken for a real colour, since packed words have alpha 255; black is
    // 0xff000000.
    out.triangle_colors.push_back(color == mesh.face_colors.end() ? 0 : pack_cad_color(color->second));
  }
  out.triangle_solids = std::move(mesh.triangle_solids);
  out.nodes = std::move(mesh.nodes);
  out.layers = std::move(mesh.layers);
  return out;
}

}  // namespace korvaine::document

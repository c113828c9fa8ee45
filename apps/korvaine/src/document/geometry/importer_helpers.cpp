#include "apps/korvaine/src/document/geometry/importer_helpers.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace korvaine::geometry {

namespace {

std::uint32_t color_byte(float c) {
  if (!(c > 0.0f)) return 0;
  return static_cast<std::uint32_t>(std::round(std::min(c, 1.0f) * 255.0f));
}

std::int64_t total_order_key(double v) {
  const auto bits = std::bit_cast<std::int64_t>(v);
  return bits < 0 ? bits ^ std::int64_t{0x7FFFFFFFFFFFFFFF} : bits;
}

}  // namespace

base::Result<std::uint32_t> read_joint_index(std::int32_t index, std::string_view mesh_name) {
  if (index < 0) {
    return base::make_error("skinned mesh " + std::string(mesh_name) +
                            " has a negative joint index");
  }
  return static_cast<std::uint32_t>(index);
}

base::Result<std::uint32_t> check_mesh_vertex_index(std::uint32_t index,
                                                    std::uint32_t vertex_count) {
  if (index < vertex_count) return index;
  return base::make_error("DXF MESH vertex index " + std::to_string(index) + " is out of range");
}

std::vector<std::uint32_t> solid_color_words(std::span<const std::uint64_t> keys,
                                             const std::unordered_map<std::uint64_t, Vec3f>& colors,
                                             std::uint32_t default_word) {
  std::vector<std::uint32_t> words;
  words.reserve(keys.size());
  for (std::uint64_t key : keys) {
    const auto found = colors.find(key);
    if (found == colors.end()) {
      words.push_back(default_word);
      continue;
    }
    const Vec3f& c = found->second;
    words.push_back(color_byte(c[0]) | color_byte(c[1]) << 8 | color_byte(c[2]) << 16 |
                    0xFF000000u);
  }
  return words;
}

void usd_material_texture_paths(std::span<const std::optional<std::string>> paths,
                                std::set<std::string>& out) {
  for (const auto& path : paths) {
    if (path) out.insert(*path);
  }
}

bool is_plan_viewport(const ViewportEntity& e) {
  return e.is_viewport && e.on && !e.perspective && std::fabs(e.view_direction[0]) < 1e-8 &&
         std::fabs(e.view_direction[1]) < 1e-8 && e.view_direction[2] > 0 &&
         std::fabs(e.twist) < 1e-8 && e.view_height > 0;
}

std::optional<std::size_t> next_viewport_entity(std::span<const ViewportEntity> entities) {
  for (std::size_t i = 0; i < entities.size(); ++i) {
    if (is_plan_viewport(entities[i])) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> find_viewport_entity(std::span<const ViewportEntity> entities,
                                                std::optional<std::size_t> best) {
  if (best && *best >= entities.size()) best.reset();
  for (std::size_t i = 0; i < entities.size(); ++i) {
    if (!is_plan_viewport(entities[i])) continue;
    if (!best || total_order_key(entities[i].paper_height) >=
                     total_order_key(entities[*best].paper_height)) {
      best = i;
    }
  }
  return best;
}

}  // namespace korvaine::geometry

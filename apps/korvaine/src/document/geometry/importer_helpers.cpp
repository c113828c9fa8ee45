#include "apps/korvaine/src/document/geometry/importer_helpers.h"

#include <algorithm>
#include <cmath>

namespace korvaine::geometry {

namespace {

std::uint32_t color_byte(float c) {
  if (!(c > 0.0f)) return 0;
  return static_cast<std::uint32_t>(std::round(std::min(c, 1.0f) * 255.0f));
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

}  // namespace korvaine::geometry

#include "apps/korvaine/src/document/geometry/scene_folds.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "libs/base/text.h"

namespace korvaine::geometry {

using document::SceneTexture;
using document::SurfaceMaterial3d;
using document::TextureName;

namespace {

constexpr float tiny = 1.1920929e-7f;

void check_index(std::uint32_t index, std::size_t count) {
  if (index >= count) {
    throw std::out_of_range("triangle index " + std::to_string(index) +
                            " is past the vertex list of " + std::to_string(count));
  }
}

bool loaded(const TextureName& name, const TextureLookup& textures) {
  return name && textures.contains(*name);
}

std::span<const TextureName* const> texture_names(const SurfaceMaterial3d& m,
                                                  std::array<const TextureName*, 15>& out) {
  out = {&m.diffuse_texture,
         &m.opacity_texture,
         &m.normal_texture,
         &m.bump_texture,
         &m.roughness_texture,
         &m.metallic_texture,
         &m.specular_texture,
         &m.glossiness_texture,
         &m.occlusion_texture,
         &m.clearcoat_texture,
         &m.clearcoat_roughness_texture,
         &m.clearcoat_normal_texture,
         &m.transmission_texture,
         &m.diffuse_transmission_texture,
         &m.thickness_texture};
  return out;
}

// A texture slot that an atlas page can sample: UV set 0 or 1, exactly these channels, this
// colour space, not inverted.
bool usable_slot(const document::OptionalSlot& slot, std::vector<std::uint8_t> channels,
                 document::TextureColorSpace3d space) {
  return slot && slot->uv_set < 2 && slot->channels == channels && slot->color_space == space &&
         !slot->invert;
}

bool needs_variant(const SurfaceMaterial3d& s, const document::Scene3d& scene, int variant) {
  if (!s.authored) return false;
  const document::Material3d& m = *s.authored;
  const auto& colour_map = m.volume.diffuse_transmission_color_map;
  if (m.volume.diffuse_transmission > tiny &&
      usable_slot(colour_map, {0, 1, 2}, document::TextureColorSpace3d::Srgb) &&
      colour_map->image < scene.textures.size() &&
      (variant != 0 || !(m.volume.transmission > tiny))) {
    return true;
  }
  if (s.transmissive &&
      usable_slot(m.volume.thickness_map, {1}, document::TextureColorSpace3d::Linear) &&
      s.thickness_texture) {
    for (const SceneTexture& texture : scene.textures) {
      if (texture.name == *s.thickness_texture) return true;
    }
  }
  return false;
}

TextureAlphaMask alpha_mask(const SceneTexture& texture) {
  const TextureAlphaStatistics s = texture_alpha_statistics(texture);
  return {s.has_alpha, s.alpha_binary};
}

}  // namespace

std::vector<Vec3f> triangle_centroids(std::span<const std::byte> vertices, std::size_t stride_bytes,
                                      std::size_t position_offset,
                                      std::span<const std::uint32_t> indices) {
  const std::size_t count = stride_bytes == 0 || vertices.size() < position_offset + 12
                                ? 0
                                : (vertices.size() - position_offset - 12) / stride_bytes + 1;
  std::vector<Vec3f> out;
  out.reserve(indices.size() / 3);
  for (std::size_t t = 0; t + 3 <= indices.size(); t += 3) {
    Vec3f sum{0, 0, 0};
    for (std::size_t k = 0; k < 3; ++k) {
      check_index(indices[t + k], count);
      float p[3];
      std::memcpy(p, vertices.data() + indices[t + k] * stride_bytes + position_offset, sizeof p);
      for (int c = 0; c < 3; ++c) sum[c] += p[c];
    }
    out.push_back({sum[0] / 3, sum[1] / 3, sum[2] / 3});
  }
  return out;
}

std::vector<Vec3f> triangle_centroids_from_positions(std::span<const float> positions,
                                                     std::span<const std::uint32_t> indices) {
  return triangle_centroids(std::as_bytes(positions), 12, 0, indices);
}

std::vector<float> triangle_corner_points(std::span<const std::array<float, 2>> points,
                                          std::span<const std::uint32_t> indices) {
  std::vector<float> out;
  out.reserve(indices.size() / 3 * 6);
  for (std::size_t t = 0; t + 3 <= indices.size(); t += 3) {
    for (std::size_t k = 0; k < 3; ++k) {
      check_index(indices[t + k], points.size());
      out.insert(out.end(), {points[indices[t + k]][0], points[indices[t + k]][1]});
    }
  }
  return out;
}

const SurfaceMaterial3d* next_distinct_texture_pair(
    std::span<const SurfaceMaterial3d* const> materials, std::size_t& cursor,
    const TextureLookup& textures, std::unordered_set<std::string>& seen) {
  while (cursor < materials.size()) {
    const SurfaceMaterial3d* m = materials[cursor++];
    if (!m || !(loaded(m->diffuse_texture, textures) || loaded(m->opacity_texture, textures))) {
      continue;
    }
    // Presence markers keep an absent name apart from an empty one.
    std::string key = m->diffuse_texture ? "+" + *m->diffuse_texture : "-";
    key += '\0';
    key += m->opacity_texture ? "+" + *m->opacity_texture : "-";
    if (seen.insert(std::move(key)).second) return m;
  }
  return nullptr;
}

std::uint32_t largest_material_texture_size(const SurfaceMaterial3d& material,
                                            const TextureLookup& textures, std::uint32_t start) {
  std::array<const TextureName*, 15> names;
  std::uint32_t largest = start;
  for (const TextureName* name : texture_names(material, names)) {
    if (!*name) continue;
    const auto found = textures.find(**name);
    if (found == textures.end()) continue;
    largest = std::max({largest, found->second->width, found->second->height});
  }
  return largest;
}

bool material_has_occlusion_or_clearcoat_texture(const SurfaceMaterial3d& m,
                                                 const TextureLookup& textures) {
  return loaded(m.occlusion_texture, textures) || loaded(m.clearcoat_texture, textures) ||
         loaded(m.clearcoat_roughness_texture, textures);
}

bool needs_transmission_atlas_variant(const document::Scene3d& scene, int variant) {
  for (const document::LooseTriangle3d& t : scene.triangles) {
    if (needs_variant(t.material, scene, variant)) return true;
  }
  for (const document::Mesh3d& mesh : scene.meshes) {
    if (needs_variant(mesh.material, scene, variant)) return true;
  }
  return false;
}

void collect_alpha_texture_names(const document::Scene3d& scene,
                                 std::span<const std::string> extra_a,
                                 std::span<const std::string> extra_b,
                                 std::set<std::string>& names) {
  auto add = [&](const SurfaceMaterial3d& m) {
    if (m.diffuse_texture) names.insert(*m.diffuse_texture);
    if (m.opacity_texture) names.insert(*m.opacity_texture);
  };
  for (const document::Mesh3d& mesh : scene.meshes) add(mesh.material);
  for (const document::LooseTriangle3d& t : scene.triangles) add(t.material);
  names.insert(extra_a.begin(), extra_a.end());
  names.insert(extra_b.begin(), extra_b.end());
}

std::unordered_map<std::string, TextureAlphaStatistics> texture_alpha_statistics(
    std::span<const SceneTexture> textures, const std::set<std::string>& wanted) {
  std::unordered_map<std::string, TextureAlphaStatistics> out;
  for (const SceneTexture& texture : textures) {
    if (wanted.contains(texture.name) && !out.contains(texture.name)) {
      out.emplace(texture.name, texture_alpha_statistics(texture));
    }
  }
  return out;
}

std::unordered_map<std::string, TextureAlphaMask> texture_alpha_mask_statistics(
    std::span<const SceneTexture> textures,
    const std::function<bool(const SceneTexture&)>& select) {
  std::unordered_map<std::string, TextureAlphaMask> out;
  for (const SceneTexture& texture : textures) {
    if (select(texture) && !out.contains(texture.name)) {
      out.emplace(texture.name, alpha_mask(texture));
    }
  }
  return out;
}

std::vector<std::string> lowercase_file_name_keys(std::span<const std::filesystem::path> paths) {
  std::vector<std::string> keys;
  keys.reserve(paths.size());
  for (const std::filesystem::path& path : paths) {
    keys.push_back(base::ascii_lowercase(base::utf8_lossy(path.filename().native())));
  }
  return keys;
}

std::uint8_t parse_unit_color_channel(std::string_view token, bool& error) {
  while (!token.empty() && token.back() == ')') token.remove_suffix(1);
  token = base::trim_ascii(token);
  double value = 0;
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (token.empty() || ec != std::errc() || end != token.data() + token.size() ||
      std::isnan(value)) {
    error = true;
    return 0;
  }
  const auto v = static_cast<float>(value);
  return static_cast<std::uint8_t>(
      std::min(255.0f, std::round(std::clamp(v, 0.0f, 1.0f) * 255.0f)));
}

}  // namespace korvaine::geometry

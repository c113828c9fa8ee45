#include "apps/korvaine/src/document/scene.h"

#include <functional>

#include "apps/korvaine/src/document/diagnostic_text_internal.h"

namespace korvaine::document {

namespace {

bool near_binary(std::uint8_t v) { return v <= 5 || v >= 250; }

// Over the fields that tell the materials of a drawing apart; equal materials hash equal
// (std::hash<float> gives 0 and -0 one value).
std::size_t material_hash(const SurfaceMaterial3d& m) {
  std::size_t h = std::hash<const void*>{}(m.authored.get());
  auto mix = [&](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); };
  for (const Rgba8& c : {m.base_color, m.specular_color, m.transmission_color}) {
    mix(std::size_t{c[0]} | std::size_t{c[1]} << 8 | std::size_t{c[2]} << 16 | std::size_t{c[3]} << 24);
  }
  for (float v : {m.roughness, m.metallic, m.opacity, m.texture_blend}) mix(std::hash<float>{}(v));
  mix(m.is_default);
  if (m.diffuse_texture) mix(std::hash<std::string>{}(*m.diffuse_texture));
  return h;
}

}  // namespace

std::uint32_t TriangleMaterialTable::index_of(const SurfaceMaterial3d& material) {
  if (last_ < entries_.size() && entries_[last_] == material) return last_;
  const std::size_t hash = material_hash(material);
  auto [first, end] = by_hash_.equal_range(hash);
  for (auto it = first; it != end; ++it) {
    if (entries_[it->second] == material) return last_ = it->second;
  }
  last_ = static_cast<std::uint32_t>(entries_.size());
  entries_.push_back(clone_surface_material(material));
  by_hash_.emplace(hash, last_);
  return last_;
}

std::vector<SurfaceMaterial3d> TriangleMaterialTable::take() {
  by_hash_.clear();
  last_ = 0;
  return std::exchange(entries_, {});
}

TextureAlphaStatistics texture_alpha_statistics(const SceneTexture& texture) {
  TextureAlphaStatistics s;
  if (!texture.pixels) return s;
  const std::vector<std::uint8_t>& px = *texture.pixels;
  const std::size_t count =
      std::min<std::size_t>(px.size() / 4, std::size_t{texture.width} * texture.height);
  if (count == 0) return s;
  std::size_t mask_binary = 0, alpha_binary = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t r = px[4 * i], a = px[4 * i + 3];
    s.mask_has_holes |= r != 255;
    s.has_alpha |= a != 255;
    mask_binary += near_binary(r);
    alpha_binary += near_binary(a);
  }
  // At least 70 %: compared in integers so that exactly 70 % counts.
  s.mask_binary = mask_binary * 10 >= count * 7;
  s.alpha_binary = alpha_binary * 10 >= count * 7;
  return s;
}

TextureLookup index_textures_by_name(std::span<const SceneTexture> textures) {
  TextureLookup lookup;
  lookup.reserve(textures.size());
  for (const SceneTexture& texture : textures) lookup.try_emplace(texture.name, &texture);
  return lookup;
}

const char* variant_name(LightType3d value) {
  switch (value) {
    case LightType3d::Directional:
      return "Directional";
    case LightType3d::Point:
      return "Point";
    case LightType3d::Spot:
      return "Spot";
  }
  return "Unknown";
}

std::string diagnostic_text(const LightKind3d& value) {
  if (value.type != LightType3d::Spot) return variant_name(value.type);
  return diagnostic::Record("Spot")
      .field("inner_cone_angle", diagnostic::text(value.inner_cone_angle))
      .field("outer_cone_angle", diagnostic::text(value.outer_cone_angle))
      .finish();
}

}  // namespace korvaine::document

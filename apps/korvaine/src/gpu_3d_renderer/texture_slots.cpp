#include "apps/korvaine/src/gpu_3d_renderer/texture_slots.h"

#include <algorithm>
#include <cmath>

namespace korvaine::gpu_3d_renderer {

using document::Material3d;
using document::OptionalSlot;
using document::SurfaceMaterial3d;
using document::TextureColorSpace3d;
using document::TextureFilter3d;

namespace {

constexpr TextureColorSpace3d linear = TextureColorSpace3d::Linear;
constexpr TextureColorSpace3d srgb = TextureColorSpace3d::Srgb;

std::optional<std::uint64_t> image_of(const OptionalSlot& slot,
                                      std::initializer_list<std::uint8_t> channels,
                                      TextureColorSpace3d color_space) {
  if (!slot_qualifies(slot, channels, color_space)) return std::nullopt;
  return slot->image;
}

// The slot reference of each record slot, in MaterialRecord order.
std::array<const OptionalSlot*, material_slot_count> record_slots(const Material3d& m) {
  return {&m.base.roughness_map,
          &m.base.metalness_map,
          &m.surface.normal,
          &m.emission.texture,
          &m.surface.occlusion,
          &m.layers.clearcoat_map,
          &m.layers.clearcoat_roughness_map,
          &m.layers.clearcoat_normal,
          &m.base.specular_color_map,
          &m.base.specular_strength_map,
          &m.volume.transmission_map,
          &m.volume.thickness_map,
          &m.volume.diffuse_transmission_map,
          &m.volume.diffuse_transmission_color_map,
          &m.layers.iridescence_map,
          &m.layers.iridescence_thickness_map,
          &m.layers.anisotropy_map,
          &m.layers.sheen_color_map,
          &m.layers.sheen_roughness_map};
}

}  // namespace

bool slot_qualifies(const OptionalSlot& slot, std::initializer_list<std::uint8_t> channels,
                    TextureColorSpace3d color_space) {
  return slot && slot->uv_set <= 1 &&
         std::equal(slot->channels.begin(), slot->channels.end(), channels.begin(),
                    channels.end()) &&
         slot->color_space == color_space && !slot->invert;
}

bool has_positive_finite_component(const std::array<float, 3>& color) {
  return std::any_of(color.begin(), color.end(),
                     [](float c) { return c > 0.0f && std::isfinite(c); });
}

SlotUv slot_uv_record(const document::TextureSlot3d& slot) {
  const auto& s = slot.sampler;
  const std::uint32_t flags =
      slot_flag::in_use | std::uint32_t(s.wrap_s) << slot_flag::wrap_s_shift |
      std::uint32_t(s.wrap_t) << slot_flag::wrap_t_shift |
      (s.mag_filter == TextureFilter3d::Linear ? slot_flag::magnification_linear : 0) |
      (s.min_filter == TextureFilter3d::Linear ? slot_flag::minification_linear : 0) |
      (s.mipmapped ? slot_flag::mipmapped : 0) |
      (s.mip_filter == TextureFilter3d::Linear ? slot_flag::linear_mip_filter : 0);
  const auto& t = slot.transform;
  return {{t.offset[0], t.offset[1], t.scale[0], t.scale[1]},
          {std::cos(t.rotation), -std::sin(t.rotation), float(slot.uv_set), float(flags)}};
}

std::array<SlotUv, material_slot_count> build_slot_uv_records(
    const document::SharedMaterial& material) {
  std::array<SlotUv, material_slot_count> out{};
  if (!material) return out;
  const auto slots = record_slots(*material);
  constexpr std::size_t sheen_roughness = std::size_t(MaterialSlot::sheen_roughness);
  for (std::size_t i = 0; i < material_slot_count; ++i) {
    const OptionalSlot& slot = *slots[i];
    if (!slot || slot->uv_set > 1) continue;
    // The shader reads sheen roughness from the sheen atlas's alpha, which holds a usable
    // value only for a linear alpha-only reference of a visible sheen.
    if (i == sheen_roughness && (!has_positive_finite_component(material->layers.sheen_color) ||
                                 !slot_qualifies(slot, {3}, linear))) {
      continue;
    }
    out[i] = slot_uv_record(*slot);
  }
  return out;
}

std::optional<std::uint64_t> sheen_texture_slot(const SurfaceMaterial3d& surface,
                                                std::uint32_t which) {
  if (!surface.authored) return std::nullopt;
  const auto& layers = surface.authored->layers;
  if (!has_positive_finite_component(layers.sheen_color)) return std::nullopt;
  if (which & 1) return image_of(layers.sheen_roughness_map, {3}, linear);
  return image_of(layers.sheen_color_map, {0, 1, 2}, srgb);
}

std::optional<std::uint64_t> anisotropy_texture_slot(const SurfaceMaterial3d& surface) {
  if (!surface.authored) return std::nullopt;
  return image_of(surface.authored->layers.anisotropy_map, {0, 1, 2}, linear);
}

std::optional<std::uint64_t> iridescence_texture_slot(const SurfaceMaterial3d& surface,
                                                      std::uint32_t which) {
  if (!surface.authored) return std::nullopt;
  const auto& layers = surface.authored->layers;
  if (!(layers.iridescence > 0.0f)) return std::nullopt;
  if (which == 0) return image_of(layers.iridescence_map, {0}, linear);
  return image_of(layers.iridescence_thickness_map, {1}, linear);
}

const std::string* thickness_texture_slot(const SurfaceMaterial3d& surface) {
  if (!surface.authored || !surface.transmissive) return nullptr;
  if (!slot_qualifies(surface.authored->volume.thickness_map, {1}, linear)) return nullptr;
  return surface.thickness_texture ? &*surface.thickness_texture : nullptr;
}

std::optional<std::uint64_t> diffuse_transmission_color_texture_slot(
    const SurfaceMaterial3d& surface) {
  return diffuse_transmission_color_texture_slot_flagged(surface, 0);
}

std::optional<std::uint64_t> diffuse_transmission_color_texture_slot_flagged(
    const SurfaceMaterial3d& surface, std::uint32_t flag) {
  if (!surface.authored) return std::nullopt;
  const auto& volume = surface.authored->volume;
  const bool transmission_allows = (flag & 1) || !(volume.transmission > texture_slot_epsilon);
  if (!transmission_allows || !(volume.diffuse_transmission > texture_slot_epsilon)) {
    return std::nullopt;
  }
  return image_of(volume.diffuse_transmission_color_map, {0, 1, 2}, srgb);
}

const std::string* diffuse_transmission_texture_slot(const SurfaceMaterial3d& surface) {
  if (!surface.authored) return nullptr;
  const auto& volume = surface.authored->volume;
  if (!(volume.diffuse_transmission > texture_slot_epsilon)) return nullptr;
  if (!slot_qualifies(volume.diffuse_transmission_map, {3}, linear)) return nullptr;
  return surface.diffuse_transmission_texture ? &*surface.diffuse_transmission_texture : nullptr;
}

}  // namespace korvaine::gpu_3d_renderer

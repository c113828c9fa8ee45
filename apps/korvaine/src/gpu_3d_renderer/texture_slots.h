// Which texture slots of an authored material the raster shader can use: the 19 slot sampling
// records of a material record (texture transform, UV set and sampler flags per channel) and the
// selectors that route extension textures (sheen, anisotropy, iridescence, thickness, diffuse
// transmission) to the shader. Both rest on one qualification rule, which the material texture
// key of the atlases shares, so a routed texture is always part of the material's atlas entry.
//
// Pure functions of the material, safe from any thread. Key strings are borrowed from the
// surface material and live as long as it does.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

#include "apps/korvaine/src/document/surface_material.h"
#include "apps/korvaine/src/gpu_3d_renderer/gpu_records.h"

namespace korvaine::gpu_3d_renderer {

// Volume factors at or below this count as absent (2^-23).
inline constexpr float texture_slot_epsilon = 1.1920929e-7f;

// A slot qualifies when it is present, reads UV set 0 or 1, reads exactly `channels` in that
// order, has `color_space` and is not inverted.
bool slot_qualifies(const document::OptionalSlot& slot, std::initializer_list<std::uint8_t> channels,
                    document::TextureColorSpace3d color_space);

// True when some component is greater than zero and finite (denormals count, −0 does not).
bool has_positive_finite_component(const std::array<float, 3>& color);

// The 19 records in MaterialRecord slot order. A slot is filled when its texture reference
// exists and reads UV set 0 or 1; sheen roughness additionally needs a positive finite sheen
// colour and a linear, non-inverted reference reading alpha alone. Everything else, and every
// slot without a material, is 32 zero bytes.
std::array<SlotUv, material_slot_count> build_slot_uv_records(const document::SharedMaterial& material);

// The sampling record of one reference (active flag, wraps, filters, mip bits).
SlotUv slot_uv_record(const document::TextureSlot3d& slot);

// ---- selectors: the image index (or the surface's texture key) to route, or none ----

// `which` bit 0 clear: the sheen colour map ((0,1,2) sRGB); set: the sheen roughness map
// ((3) linear). Needs a positive finite sheen colour.
std::optional<std::uint64_t> sheen_texture_slot(const document::SurfaceMaterial3d& surface,
                                                std::uint32_t which);
// The anisotropy map ((0,1,2) linear).
std::optional<std::uint64_t> anisotropy_texture_slot(const document::SurfaceMaterial3d& surface);
// `which` 0: the iridescence map ((0) linear); other: the thickness map ((1) linear). Needs
// iridescence above 0.
std::optional<std::uint64_t> iridescence_texture_slot(const document::SurfaceMaterial3d& surface,
                                                      std::uint32_t which);
// The surface's thickness_texture when it is transmissive and the volume thickness map
// qualifies ((1) linear).
const std::string* thickness_texture_slot(const document::SurfaceMaterial3d& surface);
// The diffuse-transmission colour map ((0,1,2) sRGB) when transmission is at most 2^-23 and
// diffuse transmission above it.
std::optional<std::uint64_t> diffuse_transmission_color_texture_slot(
    const document::SurfaceMaterial3d& surface);
// As above, but `flag` bit 0 lifts the transmission condition.
std::optional<std::uint64_t> diffuse_transmission_color_texture_slot_flagged(
    const document::SurfaceMaterial3d& surface, std::uint32_t flag);
// The surface's diffuse_transmission_texture when diffuse transmission is above 2^-23 and the
// diffuse transmission map qualifies ((3) linear).
const std::string* diffuse_transmission_texture_slot(const document::SurfaceMaterial3d& surface);

}  // namespace korvaine::gpu_3d_renderer

// The GPU records of a 3D scene: the surface and line vertices, the per-material record with
// its texture-slot transforms, the material table that deduplicates records, and the packing
// helpers (octahedral normals, byte, rectangle and half quantisers, the surface texture
// transform, the volume group). The byte layouts are the shaders' (shaders/records.glsl):
// little-endian, 4-byte aligned, no padding inside a vec4; every size and offset is pinned
// below. Mesh instances use the document's MeshTransform (128 bytes, already GPU layout).
//
// Everything here is plain data and pure functions, safe from any thread; a MaterialTable
// belongs to the one upload that fills it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "apps/korvaine/src/document/scene.h"
#include "apps/korvaine/src/document/surface_material.h"

namespace korvaine::gpu_3d_renderer {

using Vec2 = std::array<float, 2>;
using Vec3 = std::array<float, 3>;
using Vec4 = std::array<float, 4>;
using UVec4 = std::array<std::uint32_t, 4>;
using document::MeshTransform;

// One surface corner; vertex buffer with per-vertex step, attribute locations 0 to 10.
struct SurfaceInput {
  Vec3 position{};                              // 0  float32x3, model space
  std::array<std::int16_t, 2> packed_normal{};  // 1  snorm16x2, octahedral
  std::array<std::uint16_t, 2> uv{};            // 2  float16x2, secondary coordinates
  std::array<std::uint8_t, 4> color{};          // 3  unorm8x4, sRGB bytes and alpha
  std::uint32_t material_index = 0;             // 4  uint32 into `materials`
  std::array<std::uint8_t, 4> specular{};       // 5  unorm8x4, the specular word
  std::array<std::uint16_t, 2> bump_uv{};       // 6  float16x2
  std::array<std::uint16_t, 4> bump_rect{};     // 7  unorm16x4, PBR atlas rectangle
  std::array<std::uint16_t, 2> surface{};       // 8  uint16x2: half strength; clearcoat bytes
  std::array<std::uint16_t, 2> pbr_uv{};        // 9  float16x2, primary coordinates, unwrapped
  std::array<std::int8_t, 4> tangent{};         // 10 snorm8x4; all zero: no authored tangent
};
static_assert(sizeof(SurfaceInput) == 56);
static_assert(offsetof(SurfaceInput, packed_normal) == 12);
static_assert(offsetof(SurfaceInput, uv) == 16);
static_assert(offsetof(SurfaceInput, color) == 20);
static_assert(offsetof(SurfaceInput, material_index) == 24);
static_assert(offsetof(SurfaceInput, specular) == 28);
static_assert(offsetof(SurfaceInput, bump_uv) == 32);
static_assert(offsetof(SurfaceInput, bump_rect) == 36);
static_assert(offsetof(SurfaceInput, surface) == 44);
static_assert(offsetof(SurfaceInput, pbr_uv) == 48);
static_assert(offsetof(SurfaceInput, tangent) == 52);

// One line end; per-vertex step, locations 0 (float32x3) and 1 (unorm8x4 sRGB with alpha).
struct LineInput {
  Vec3 position{};
  std::array<std::uint8_t, 4> color{};
};
static_assert(sizeof(LineInput) == 16);
static_assert(offsetof(LineInput, color) == 12);

// Slot flag word bits (rotation_set.w, stored as a float).
namespace slot_flag {
inline constexpr std::uint32_t in_use = 1;
inline constexpr std::uint32_t wrap_s_shift = 1;  // 2 bits: 0 repeat, 1 mirrored, 2 clamp
inline constexpr std::uint32_t wrap_t_shift = 3;
inline constexpr std::uint32_t magnification_linear = 32;
inline constexpr std::uint32_t minification_linear = 64;
inline constexpr std::uint32_t mipmapped = 128;
inline constexpr std::uint32_t linear_mip_filter = 256;
}  // namespace slot_flag

// The texture transform of one slot. All zero when the slot is not in use.
struct SlotUv {
  Vec4 offset_scale{};  // offset x, y, scale x, y
  Vec4 rotation_set{};  // cos θ, −sin θ, UV set (0 primary, 1 secondary), flag word
};
static_assert(sizeof(SlotUv) == 32);

// Texture slots of a material record, in record order.
enum class MaterialSlot : std::uint8_t {
  roughness,
  metalness,
  normal,
  emissive,
  occlusion,
  clearcoat,
  clearcoat_roughness,
  clearcoat_normal,
  specular_color,
  specular_strength,
  transmission,
  thickness,
  diffuse_transmission,
  diffuse_transmission_color,
  iridescence,
  iridescence_thickness,
  anisotropy,
  sheen_color,
  sheen_roughness,
};
inline constexpr std::size_t material_slot_count = 19;

// Flag byte, the w of `factors` (× 255).
namespace material_flag {
inline constexpr std::uint8_t base_texture = 1;
inline constexpr std::uint8_t normal_map = 2;
inline constexpr std::uint8_t roughness_map = 4;
inline constexpr std::uint8_t metallic_map = 8;
inline constexpr std::uint8_t bump_map = 16;
inline constexpr std::uint8_t transmissive = 32;
inline constexpr std::uint8_t coverage_from_base_alpha = 64;
inline constexpr std::uint8_t modulate = 128;
}  // namespace material_flag

// Volume flag word, the w of `attenuation`.
namespace volume_flag {
inline constexpr std::uint32_t diffuse_transmission_map = 1;
inline constexpr std::uint32_t diffuse_transmission_color_map = 2;
inline constexpr std::uint32_t occlusion_uv1 = 4;
inline constexpr std::uint32_t occlusion_clamp_s = 8;
inline constexpr std::uint32_t occlusion_clamp_t = 16;
inline constexpr std::uint32_t diffuse_transmission_map_not_mipmapped = 32;
inline constexpr std::uint32_t diffuse_transmission_color_map_not_mipmapped = 64;
inline constexpr std::uint32_t thickness_map = 128;
inline constexpr std::uint32_t thin_blend = 256;
inline constexpr std::uint32_t diffuse_transmission_map_any = 512;
}  // namespace volume_flag

// One material, read by the shaders from the storage buffer `materials`.
struct MaterialRecord {
  Vec4 factors{};    // roughness, metallic, texture blend, flag byte; each byte / 255
  Vec4 emission{};   // rgb emissive colour × strength in [0, 10000]; w dispersion
  Vec4 base_rect{};  // base-colour rectangle in the diffuse atlas
  Vec4 base_offset_scale{};
  Vec4 base_rotation{};         // cos θ, −sin θ
  UVec4 base_selector{};        // pitch and page; wraps; filter bits; texel fetch
  Vec4 volume{};                // transmission, thickness, attenuation distance, map flag
  Vec4 attenuation{};           // rgb colour; w volume flag word
  Vec4 sheen{};                 // rgb colour, roughness
  Vec4 anisotropy{};            // strength, cos, sin of the direction
  Vec4 subsurface{};            // rgb colour, distance
  Vec4 dielectric_specular{};   // F0 colour and strength, or the sentinel (−1, 0, 0, 1)
  Vec4 diffuse_transmission{};  // rgb colour, factor
  Vec4 iridescence{};           // factor, film IOR, thickness minimum, maximum
  std::array<SlotUv, material_slot_count> slot_uv{};
};
static_assert(sizeof(MaterialRecord) == 832);
static_assert(offsetof(MaterialRecord, base_selector) == 80);
static_assert(offsetof(MaterialRecord, iridescence) == 208);
static_assert(offsetof(MaterialRecord, slot_uv) == 224);

// The record at index 0 of every material table.
MaterialRecord default_material_record();

// The volume group of one surface material (68 bytes).
struct VolumeFactors {
  float transmission = 0;          // [0, 1]
  float thickness = 0;             // [0, 10000]
  float attenuation_distance = 0;  // [0, 1000000]; infinite or not finite: 0
  float transmission_map = 0;      // 1 when a transmission map is in use
  Vec3 attenuation_color{1, 1, 1};
  float flags = 0;  // the volume flag word as a float
  Vec3 subsurface_color{};
  float subsurface_distance = 0;  // [0, 1000000]
  Vec3 diffuse_transmission_color{};
  float diffuse_transmission = 0;
  float dispersion = 0;  // at least 0; not finite: 0
};
static_assert(sizeof(VolumeFactors) == 68);

// The clamped volume group; the flag word as listed in volume_flag. Without an authored
// material: the zero group with attenuation colour (1, 1, 1) and no flags.
VolumeFactors volume_factors(const document::SurfaceMaterial3d& surface);

// The four base fields of a record.
struct BaseFields {
  Vec4 base_rect{};
  Vec4 base_offset_scale{};
  Vec4 base_rotation{};
  UVec4 base_selector{};
};

// Everything push_material_record assembles, already encoded.
struct MaterialRecordParts {
  std::uint32_t factor_word = 0;  // byte 0 roughness, 1 metallic, 2 blend, 3 flags
  Vec3 emissive{};                // colour × strength (clamped when assembled)
  BaseFields base;
  VolumeFactors volume;
  Vec4 sheen{};
  Vec4 anisotropy{0, 1, 0, 0};
  Vec4 dielectric_specular{-1, 0, 0, 1};
  Vec4 iridescence{};
  std::array<SlotUv, material_slot_count> slots{};
};

// Records of one upload, deduplicated by their full bytes; private copies stay distinct.
struct MaterialTable {
  std::vector<MaterialRecord> records;
  std::unordered_map<std::string, std::uint32_t> index_by_bytes;
  std::unordered_map<std::uint32_t, std::uint32_t> private_copy_of;
};

// A table holding only the default record (index 0).
MaterialTable new_material_table();

// Assembles the record (emission clamped to [0, 10000], non-finite 0; `emission.w` the
// volume's dispersion) and returns the index of a byte-identical record, appending it first
// when the table has none.
std::uint32_t push_material_record(MaterialTable& table, const MaterialRecordParts& parts);

// With `private_copy` false the index itself; otherwise the index of the record's private
// copy, appended on the first request and never shared with equal records.
std::uint32_t private_material_copy(MaterialTable& table, std::uint32_t index, bool private_copy);

// ---- encodings ----

// Octahedral unit normal as snorm16 pairs; a zero or non-finite normal packs to (0, 0).
std::array<std::int16_t, 2> pack_octahedral_normal(const Vec3& normal);
// Negative and non-finite → 0, then min(v, 1) × 255 rounded.
std::uint8_t quantize_unit_byte(float value);
// Clamp to [0, 1], × 65535 rounded; non-finite → 0.
std::uint16_t quantize_rect_unorm16(float value);
std::array<std::uint16_t, 4> quantize_rect(const Vec4& rect);
// IEEE half-precision bits.
std::uint16_t half_bits(float value);
float half_value(std::uint16_t bits);

// The factor word: roughness, metallic and blend bytes, the flag byte in byte 3.
std::uint32_t pack_factor_word(float roughness, float metallic, float blend, std::uint8_t flags);
// Colour bytes with alpha = quantized clamp(opacity, 0, 1).
std::array<std::uint8_t, 4> color_word(const document::Rgba8& color, float opacity);
// The specular word: transmission colour and IOR byte for transmissive surfaces, else the
// specular colour with the lit bit (128, clear for Unlit) and the 7-bit alpha cutoff.
std::array<std::uint8_t, 4> specular_word(const document::SurfaceMaterial3d& surface);
// x half bits of the normal strength (bump strength without a normal texture name); y
// clearcoat byte in bits 0-7, clearcoat roughness byte in bits 8-15.
std::array<std::uint16_t, 2> surface_word(const document::SurfaceMaterial3d& surface);
// The surface texture transform applied to (u, v) (bump_uv).
Vec2 surface_texture_transform(const document::SurfaceMaterial3d& surface, float u, float v);
// (factor, film IOR, thickness minimum, maximum): factor clamped to [0, 1]; IOR at least 1
// (1.3 when not finite); thicknesses at least 0 (100 and 400 when not finite).
Vec4 iridescence_values(float factor, float ior, float thickness_minimum, float thickness_maximum);

}  // namespace korvaine::gpu_3d_renderer

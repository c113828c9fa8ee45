// Preferences: every user setting in one record, stored as preferences.json in the settings
// folder. This header holds the record, its enumerations with their file names, the table of
// the default material's scalar properties, and the strict reader and the exact writer of the
// file's text. Where the file lives and when it is loaded or saved: preferences_store.h.
//
// The record is a plain value: it owns its lists, map and paths and is copied whole between
// threads, never shared. Every function here is pure and safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/korvaine/src/document/default_material.h"
#include "apps/korvaine/src/gpu_3d_renderer/render_settings.h"
#include "apps/korvaine/src/image_export/image_export_options.h"
#include "libs/base/result.h"

namespace korvaine::app {

using document::DefaultMaterial3d;
using document::Rgb8;

// Each enumeration is an 8-bit index in memory and the name of its value in the file.
enum class ScrollWheelAction : std::uint8_t { zoom, switch_files };
enum class DragMode3d : std::uint8_t { orbit_view, rotate_model };
using image_export::ExportFormat;
using gpu_3d_renderer::LightingScene3d;
using gpu_3d_renderer::msaa_sample_count;
using gpu_3d_renderer::MsaaSamples3d;
using gpu_3d_renderer::ShadingMode3d;
using gpu_3d_renderer::ShadowQuality3d;
using gpu_3d_renderer::UpAxis;

// The file names of an enumeration's values, by index.
template <class E>
struct EnumNames;
template <>
struct EnumNames<ScrollWheelAction> {
  static constexpr std::array<std::string_view, 2> names{"zoom", "switch_files"};
};
template <>
struct EnumNames<DragMode3d> {
  static constexpr std::array<std::string_view, 2> names{"orbit_view", "rotate_model"};
};
template <>
struct EnumNames<ExportFormat> {
  static constexpr std::array<std::string_view, 4> names{"png", "jpeg", "open_exr",
                                                         "ultra_hdr_jpeg"};
};
template <>
struct EnumNames<LightingScene3d> {
  static constexpr std::array<std::string_view, 11> names{"studio_softbox",
                                                          "light_tent",
                                                          "overhead_spotlight",
                                                          "warm_cool",
                                                          "rim_light",
                                                          "blue_photo_studio",
                                                          "christmas_photo_studio",
                                                          "flower_road",
                                                          "golden_bay",
                                                          "historic_cloister_passage",
                                                          "authored_lights"};
};
template <>
struct EnumNames<MsaaSamples3d> {
  static constexpr std::array<std::string_view, 4> names{"off", "x2", "x4", "x8"};
};
template <>
struct EnumNames<ShadowQuality3d> {
  static constexpr std::array<std::string_view, 6> names{"off",         "hard",      "soft_low",
                                                         "soft_medium", "soft_high", "soft_ultra"};
};
template <>
struct EnumNames<ShadingMode3d> {
  static constexpr std::array<std::string_view, 2> names{"pbr", "simple"};
};
template <>
struct EnumNames<UpAxis> {
  static constexpr std::array<std::string_view, 6> names{"y",          "negative_y", "z",
                                                         "negative_z", "x",          "negative_x"};
};

template <class E>
constexpr std::string_view enum_name(E value) {
  return EnumNames<E>::names[static_cast<std::size_t>(value)];
}

// The value with that exact (case-sensitive) name; none for an unknown name.
template <class E>
constexpr std::optional<E> enum_from_name(std::string_view name) {
  for (std::size_t i = 0; i < EnumNames<E>::names.size(); ++i) {
    if (EnumNames<E>::names[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

// The version of the automatic quality profile that current settings are made under.
inline constexpr std::uint8_t current_quality_profile_version = 1;

// Field order is the order of the keys in the file. The initialisers are the values of a
// fresh record; a key missing from a file takes the same value, except
// `quality_profile_version`, which then reads as 0.
struct Preferences {
  ScrollWheelAction scroll_wheel_action = ScrollWheelAction::zoom;
  DefaultMaterial3d default_material_3d;
  std::optional<std::uint32_t> step_cache_limit_gib = 3;  // GiB; none means unlimited
  std::vector<std::filesystem::path> recent_files;        // most recent first, at most 10
  bool check_for_updates = true;                          // kept; nothing acts on it
  // Up axis chosen per 3D file, keyed by the path as the application holds it; only axes
  // other than y have an entry.
  std::map<std::filesystem::path, UpAxis> model_up_axes;
  bool open_files_fullscreen = true;
  bool allow_multiple_instances = true;
  ExportFormat last_export_format = ExportFormat::png;
  DragMode3d default_drag_mode_3d = DragMode3d::orbit_view;
  std::optional<bool> white_background_cad;  // none: the drawing's own background
  std::optional<bool> white_background_svg;
  LightingScene3d default_lighting_scene_3d = LightingScene3d::studio_softbox;
  float key_light_intensity_3d = 1.0f;
  float fill_light_intensity_3d = 1.0f;
  Rgb8 key_light_tint_3d{255, 255, 255};
  Rgb8 fill_light_tint_3d{255, 255, 255};
  float exposure_ev_3d = 0.0f;
  float environment_intensity_3d = 1.0f;
  float environment_rotation_degrees_3d = 0.0f;
  std::optional<std::filesystem::path> custom_environment_path_3d;
  bool show_environment_background_3d = false;
  bool atmospheric_background_3d = false;
  float environment_background_blur_3d = 0.0f;
  bool ssao_depth_diagnostic_3d = false;
  bool bloom_3d = false;
  MsaaSamples3d msaa_samples_3d = MsaaSamples3d::x4;
  ShadowQuality3d shadow_quality_3d = ShadowQuality3d::soft_high;
  ShadingMode3d shading_mode_3d = ShadingMode3d::pbr;
  bool still_view_aa_3d = true;
  bool manual_quality_3d = false;  // the four items above were chosen by hand
  std::uint8_t quality_profile_version = current_quality_profile_version;
  float ground_height_3d = 0.0f;
  bool show_ground_3d = true;
  float ground_size_3d = 1.0f;
  float ground_opacity_3d = 1.0f;
  float ground_fade_3d = 0.68f;
  float ground_shadow_softness_3d = 1.0f;
  float ground_roughness_3d = 0.5f;

  bool operator==(const Preferences&) const = default;
};

// One scalar property of the default material: the editor's slider label, the field, and the
// range the loader clamps to.
struct MaterialScalarProperty {
  std::string_view label;
  float DefaultMaterial3d::*field;
  float minimum;
  float maximum;
  float default_value;
};

inline constexpr std::array<MaterialScalarProperty, 20> material_scalar_properties{{
    {"Roughness", &DefaultMaterial3d::roughness, 0.0f, 1.0f, 0.65f},
    {"Metallic", &DefaultMaterial3d::metallic, 0.0f, 1.0f, 0.0f},
    {"Specular strength", &DefaultMaterial3d::specular, 0.0f, 1.0f, 1.0f},
    {"Opacity", &DefaultMaterial3d::opacity, 0.0f, 1.0f, 1.0f},
    {"Transmission", &DefaultMaterial3d::transmission, 0.0f, 1.0f, 0.0f},
    {"Index of refraction", &DefaultMaterial3d::ior, 1.0f, 2.5f, 1.5f},
    {"Diffuse transmission", &DefaultMaterial3d::diffuse_transmission, 0.0f, 1.0f, 0.0f},
    {"Thickness", &DefaultMaterial3d::thickness, 0.0f, 10.0f, 0.0f},
    {"Attenuation distance", &DefaultMaterial3d::attenuation_distance, 0.0f, 100.0f, 0.0f},
    {"Dispersion", &DefaultMaterial3d::dispersion, 0.0f, 1.0f, 0.0f},
    {"Subsurface distance", &DefaultMaterial3d::subsurface_distance, 0.0f, 10.0f, 0.0f},
    {"Clearcoat", &DefaultMaterial3d::clearcoat, 0.0f, 1.0f, 0.0f},
    {"Clearcoat roughness", &DefaultMaterial3d::clearcoat_roughness, 0.0f, 1.0f, 0.0f},
    {"Sheen roughness", &DefaultMaterial3d::sheen_roughness, 0.0f, 1.0f, 0.0f},
    {"Emission strength", &DefaultMaterial3d::emission_strength, 0.0f, 20.0f, 0.0f},
    {"Anisotropy", &DefaultMaterial3d::anisotropy, 0.0f, 1.0f, 0.0f},
    {"Anisotropy rotation (°)", &DefaultMaterial3d::anisotropy_rotation, 0.0f, 360.0f, 0.0f},
    {"Iridescence", &DefaultMaterial3d::iridescence, 0.0f, 1.0f, 0.0f},
    {"Film index of refraction", &DefaultMaterial3d::iridescence_ior, 1.0f, 2.5f, 1.3f},
    {"Film thickness (nm)", &DefaultMaterial3d::iridescence_thickness, 0.0f, 1200.0f, 400.0f},
}};

// Reads the whole content of a preferences file. Strict: exactly one JSON object; keys in any
// order; the older names "step_up_axes", "start_fullscreen" and "white_background_2d" stand
// for `model_up_axes`, `open_files_fullscreen` and `white_background_cad`; unknown keys are
// skipped; a field given twice (also under both names), a value of the wrong type or range, or
// trailing content rejects the whole content. Floats are taken unchanged (no clamping).
base::Result<Preferences> parse_preferences(std::string_view content);

// The file's text: all 39 keys in field order, two-space indentation, one array element per
// line, floats in their shortest round-trip form, no final line break. Fails with "path
// contains invalid UTF-8 characters" when a stored path is not UTF-8.
base::Result<std::string> serialize_preferences(const Preferences& preferences);

// Clamps every scalar of the table to its range; a value that is not finite takes the row's
// default. Colours are left alone.
void sanitize_default_material(DefaultMaterial3d& material);

// True when `path` can be stored in the preferences (its bytes are valid UTF-8). Callers skip
// other paths rather than store them, so that one such file cannot make every save fail.
bool is_storable_path(const std::filesystem::path& path);

// The up axis stored for a file; y when it has none.
UpAxis model_up_axis(const Preferences& preferences, const std::filesystem::path& path);

// Records the axis chosen for a file: y removes the entry, another axis inserts or replaces
// it. A path that cannot be stored is ignored. Returns true when the map changed.
bool set_model_up_axis(Preferences& preferences, const std::filesystem::path& path, UpAxis axis);

}  // namespace korvaine::app

// The user's default-material settings: the material of 3D surfaces that carry none of their
// own. Stored in the preferences (key `default_material_3d`) and copied whole between threads,
// never shared. Colours are sRGB bytes (red, green, blue); scalars are f32. The defaults below
// hold for a fresh record and for every key absent from a preferences file.
#pragma once

#include <array>
#include <cstdint>

namespace korvaine::document {

using Rgb8 = std::array<std::uint8_t, 3>;

struct DefaultMaterial3d {
  Rgb8 color{190, 190, 190};
  float roughness = 0.65f;
  float metallic = 0.0f;
  float specular = 1.0f;
  Rgb8 specular_color{255, 255, 255};
  float opacity = 1.0f;
  float transmission = 0.0f;
  float ior = 1.5f;
  float diffuse_transmission = 0.0f;
  Rgb8 diffuse_transmission_color{255, 255, 255};
  float thickness = 0.0f;
  Rgb8 attenuation_color{255, 255, 255};
  float attenuation_distance = 0.0f;
  float dispersion = 0.0f;
  Rgb8 subsurface_color{0, 0, 0};
  float subsurface_distance = 0.0f;
  float clearcoat = 0.0f;
  float clearcoat_roughness = 0.0f;
  Rgb8 sheen_color{0, 0, 0};
  float sheen_roughness = 0.0f;
  Rgb8 emission_color{255, 255, 255};
  float emission_strength = 0.0f;
  float anisotropy = 0.0f;
  float anisotropy_rotation = 0.0f;  // degrees
  float iridescence = 0.0f;
  float iridescence_ior = 1.3f;
  float iridescence_thickness = 400.0f;  // nanometres
  bool operator==(const DefaultMaterial3d&) const = default;
};

}  // namespace korvaine::document

// The material a USD stage binds to a mesh or a face subset, read into the importer's surface
// record: the binding (the stage's bound-material computation for prims with
// MaterialBindingAPI, else the nearest single "material:binding" target up the ancestors), its
// UsdPreviewSurface inputs (or, without one, a MaterialX preview-surface node with textures
// found upstream in its node graph), the texture-coordinate primvar its textures read, and the
// authored description rebuilt from the finished record. Texture slots hold reference texts
// only; the texture passes decode and attach them. Pure functions of the stage.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "apps/korvaine/src/document/surface_material.h"
#include "formats/usd/stage.h"
#include "libs/base/result.h"

namespace korvaine::document {

struct UsdBoundMaterial {
  std::string primvar = "st";  // the texture-coordinate primvar the material reads
  SurfaceMaterial3d surface;
};

// Returns `base` unchanged (primvar "st") when nothing is bound; errors name the failing step
// ("could not read preview material {}: {}", "preview surface shader {} is missing", "could
// not read USD specular workflow: {}", the texture-file and MaterialX texts).
base::Result<UsdBoundMaterial> usd_material_binding(const usd::Stage& stage,
                                                    const usd::Path& prim_path,
                                                    SurfaceMaterial3d base);

// The prim when it is a Shader, else nothing.
std::optional<usd::Prim> shader_prim_at(const usd::Stage& stage, const usd::Path& path);
// "inputs:<name>" of the shader, or nothing.
std::optional<usd::Attribute> shader_input_attribute(const usd::Prim& shader,
                                                     std::string_view name);
// The "file" of the first UsdUVTexture feeding the input, as authored. Fails with "could not
// resolve USD {} input: {}", "could not inspect USD {} texture ID: {}" or "could not read USD
// {} texture file: {}".
base::Result<std::optional<std::string>> read_input_texture_file(const usd::Prim& shader,
                                                                 std::string_view name);
// ASCII-lower-cased, the text contains "basecolor", "base_color", "albedo" or "diffuse".
bool looks_like_base_color_name(std::string_view reference);

// 0..1 clamped, sRGB-encoded, rounded to the nearest byte.
std::uint8_t linear_to_srgb_byte(float linear);

}  // namespace korvaine::document

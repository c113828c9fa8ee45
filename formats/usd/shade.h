// Shading queries over a composed stage: the attributes that produce a shader input's value,
// a shader's id, the bound material of a prim and the reader of UsdPreviewSurface materials.
//
// Value-producing attributes of an input: an input without connections produces its own value
// (when it has one). A connection to a Shader's output ends there; a connection to a
// NodeGraph's (or Material's) output or input is followed through that attribute's own
// connections, and such an input without connections produces its value when it has one.
// Each attribute is visited once, so connection loops end.
//
// Bound material (all-purpose, direct bindings only): the first target of the
// `material:binding` relationship on the prim or, when it has none, on its nearest ancestor
// with one; an ancestor's binding whose `bindMaterialAs` is "strongerThanDescendants" wins over
// the bindings below it (the top-most such one). Collection-based and purpose-specific
// bindings are not read.
//
// Pure functions of the stage; the thread rules of the stage apply.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "formats/usd/stage.h"
#include "libs/base/result.h"

namespace korvaine::usd {

// Fails with "connection <path> names no attribute" for a connection to a missing property.
base::Result<std::vector<Attribute>> value_producing_attributes(const Attribute& input);

// The `info:id` token of a shader, or nothing when it has none. Fails when `info:id` is not
// text.
base::Result<std::optional<std::string>> shader_id(const Prim& shader);

std::optional<Path> bound_material(const Prim& prim);

// One input of a preview surface as the reader delivers it.
struct PreviewInput {
  enum class Kind : std::uint8_t { not_authored, constant, texture };
  Kind kind = Kind::not_authored;
  std::array<float, 3> value{};  // constant: colour and vector inputs use three, scalars one
  std::string texture_file;     // texture: the UsdUVTexture's "file" asset path as authored
};

// The twelve inputs, in this order.
inline constexpr const char* preview_input_names[] = {
    "diffuseColor", "emissiveColor", "specularColor", "metallic", "roughness", "clearcoat",
    "clearcoatRoughness", "opacity", "opacityThreshold", "ior", "normal", "occlusion"};
inline constexpr std::size_t preview_input_count = 12;

struct PreviewSurface {
  Path shader;
  std::array<PreviewInput, preview_input_count> inputs;
};

// The preview surface of the Material at `material`: its `outputs:surface` produced by a
// Shader whose id is "UsdPreviewSurface". Nothing for a prim that is no Material or a surface
// of another kind. An input whose first producing attribute belongs to a UsdUVTexture shader
// is a texture; any other producer counts as no connection, so the input's own value (if
// authored) is the constant. Fails with the producing-attribute and value-type texts.
base::Result<std::optional<PreviewSurface>> read_preview_surface(const Stage& stage, const Path& material);

}  // namespace korvaine::usd

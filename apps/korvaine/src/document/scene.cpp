#include "apps/korvaine/src/document/scene.h"

#include "apps/korvaine/src/document/diagnostic_text_internal.h"

namespace korvaine::document {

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

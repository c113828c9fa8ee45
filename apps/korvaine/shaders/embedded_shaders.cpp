#include "apps/korvaine/shaders/embedded_shaders.h"

namespace korvaine::shaders {

std::optional<std::string_view> shader_source(std::span<const EmbeddedShader> files,
                                              std::string_view name) {
  for (const EmbeddedShader& file : files) {
    if (file.name == name) return file.text;
  }
  return std::nullopt;
}

std::optional<std::string_view> shader_source(std::string_view name) {
  return shader_source(embedded_shaders(), name);
}

}  // namespace korvaine::shaders

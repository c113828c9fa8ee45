// The renderer's GLSL sources, embedded into the program at build time from
// apps/korvaine/shaders/. Each file's `#include "name"` lines are already replaced by the named
// file between #line markers, so a compile error names the file and line it comes from.
// Static, immutable data; safe from any thread.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace korvaine::shaders {

struct EmbeddedShader {
  std::string_view name;  // the file name, "records.glsl"
  std::string_view text;  // with includes resolved
};

// Every embedded file, sorted by name.
std::span<const EmbeddedShader> embedded_shaders();

// The resolved text of one file; none for an unknown name.
std::optional<std::string_view> shader_source(std::string_view name);
std::optional<std::string_view> shader_source(std::span<const EmbeddedShader> files,
                                              std::string_view name);

}  // namespace korvaine::shaders

// One decoded texture of a scene. Materials refer to it by `name` (their texture fields) or by
// its index in the scene's texture list (authored texture slots).
//
// The pixels are shared and immutable once built: several scenes, renderer uploads and threads
// may hold them; they are freed with the last holder. The loader may replace them by an empty
// buffer once the views hold what they need.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace korvaine::document {

using TexturePixels = std::shared_ptr<const std::vector<std::uint8_t>>;

struct SceneTexture {
  std::string name;      // the reference text material texture fields use, matched byte for byte
  TexturePixels pixels;  // RGBA8, row-major from the top-left, four bytes per pixel; may be null
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Textures by name. A later texture with an equal name never replaces the first one: the same
// first-entry rule as bind_surface_textures, so the renderer and the slots agree. The pointers
// refer into the list, which must outlive the map.
using TextureLookup = std::unordered_map<std::string, const SceneTexture*>;
TextureLookup index_textures_by_name(std::span<const SceneTexture> textures);

}  // namespace korvaine::document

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

// Alpha statistics of one texture, by which importers choose how a surface uses its alpha.
struct TextureAlphaStatistics {
  bool mask_has_holes = false;  // the first channel has a value other than 255
  bool mask_binary = false;     // >= 70 % of first-channel values within 5 of 0 or 255
  bool has_alpha = false;       // the alpha channel has a value other than 255
  bool alpha_binary = false;    // >= 70 % of alpha values within 5 of 0 or 255
  bool operator==(const TextureAlphaStatistics&) const = default;
};
// The four flags of one RGBA8 texture (over width × height pixels, at most the pixels present);
// all false without pixels.
TextureAlphaStatistics texture_alpha_statistics(const SceneTexture& texture);

}  // namespace korvaine::document

// Material textures of an imported scene: the image files that the texture fields of its
// surface materials name are decoded, admitted against the decoded-image budget, limited in
// size and appended to the scene's texture list; OBJ transparency flags are read from those
// pixels; authored materials are given private, bound copies; and the FBX importer finds its
// opacity maps. (Textures by name: index_textures_by_name in scene_texture.h.)
//
// Everything runs on the loading thread inside one import; only the progress counter (atomic)
// and the reference counts of shared pixels and authored materials are touched from outside.
// Texture problems are never errors: a missing, undecodable or over-budget texture is skipped
// and its material keeps the name without pixels.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "apps/korvaine/src/color_space/decoded_image.h"
#include "apps/korvaine/src/color_space/image_budget.h"
#include "apps/korvaine/src/document/load_progress.h"
#include "apps/korvaine/src/document/scene.h"

namespace korvaine::document {

// Usage bits of a texture name: colour textures (diffuse, specular, and the authored emission
// slot) are sRGB and limited in size; data textures (opacity, normal, bump, roughness, metallic,
// glossiness, occlusion, clearcoat, clearcoat roughness, clearcoat normal, transmission,
// thickness) keep their size. A name met only as diffuse transmission has usage 0.
inline constexpr std::uint8_t texture_usage_color = 1;
inline constexpr std::uint8_t texture_usage_data = 2;

// Every texture name of the mesh and loose-triangle materials with its usage bits.
std::map<std::string, std::uint8_t> collect_texture_references(const Scene3d& scene);

// The longer side colour textures are limited to.
inline constexpr std::uint32_t max_color_texture_side = 4096;

// Loads every texture named by a mesh or loose-triangle material, in name order: the name as
// an absolute path, else `folder` / name, else `folder` / the name's last component ('/' or
// '\\' separated); only regular files are opened. The size read from the header is admitted
// against the budget ("material textures") before decoding; colour textures over 4096 pixels
// on the longer side are reduced in linear light, textures of usage 0 with the tent filter.
// Progress rises from 3000 to 3450 (3000 + i·400/n per name, 3230, 3270 and 3400 per texture;
// BMP files report their reading between 3000 and 3229).
// `extra_color_textures` are loaded too, as colour textures, for slots an importer binds
// itself after loading (a COLLADA emission texture).
void load_material_textures(Scene3d& scene, const std::filesystem::path& folder,
                            const SharedProgress& progress,
                            std::span<const std::string> extra_color_textures = {});
// The same with a given budget in pixels instead of the machine's.
void load_material_textures_with_budget(Scene3d& scene, const std::filesystem::path& folder,
                                        const SharedProgress& progress,
                                        std::uint64_t budget_pixels,
                                        std::span<const std::string> extra_color_textures = {});

// The target size of a texture of `usage` (see load_material_textures).
std::pair<std::uint32_t, std::uint32_t> material_texture_target_size(std::uint32_t width,
                                                                     std::uint32_t height,
                                                                     std::uint8_t usage);

// How an image is brought to the size it is kept at in a scene.
enum class TextureResize : std::uint8_t {
  keep,          // kept at its own size
  tent,          // a longer side over 4096 pixels reduced to 4096 with the tent filter
  linear_light,  // the same, resampled in linear light (colour textures)
};

// The size `rule` keeps a width × height image at.
std::pair<std::uint32_t, std::uint32_t> scene_texture_size(std::uint32_t width,
                                                           std::uint32_t height,
                                                           TextureResize rule);

// Appends `image` to `textures` as `name`: RGBA8 pixels at the size `rule` keeps it at.
void add_scene_texture(std::vector<SceneTexture>& textures, std::string name, images::Image image,
                       TextureResize rule);

// Admits the pixels `image` is kept at (under `rule`) against `budget`, labelled `label`, then
// appends it as add_scene_texture does. On a refusal the budget's error text; nothing is
// admitted or appended then.
base::Result<void> admit_scene_texture(color_space::DecodedImageBudget& budget,
                                       std::vector<SceneTexture>& textures, std::string name,
                                       images::Image image, TextureResize rule,
                                       std::string_view label);

// Reports the reading of a file of `length` bytes into a progress between base and
// base + span: at most about every length / 1000 bytes (at least 65,536).
class ProgressReader {
 public:
  ProgressReader(SharedProgress progress, std::uint32_t base, std::uint32_t span,
                 std::uint64_t length);
  void consumed(std::uint64_t total_bytes);

 private:
  SharedProgress progress_;
  std::uint32_t base_;
  std::uint32_t span_;
  std::uint64_t length_;
  std::uint64_t step_;
  std::uint64_t next_report_ = 0;
};

// Sets uses_texture_alpha and alpha_coverage of every mesh and loose-triangle material from
// the pixels of its opacity and diffuse textures (OBJ importer), and the alpha mode of a
// private copy of its authored material.
void collect_obj_material_textures(Scene3d& scene);

// Gives every surface's authored material a private copy whose texture slots are bound to the
// scene's textures; surfaces that shared one authored material share its copy.
void index_scene_materials(Scene3d& scene);

// The FBX importer's opacity-map search over its folder listing, one entry at a time: a
// regular file whose lower-cased name contains "alpha", "opacity" or "transparen" and whose
// extension is png, jpg, jpeg or tga, decoded, turned grey and resized to n × n.
struct FbxOpacityTexture {
  std::filesystem::path path;
  color_space::DecodedImage grey;
};
std::optional<FbxOpacityTexture> find_fbx_opacity_texture(
    std::uint32_t n, const std::filesystem::directory_entry& entry);

}  // namespace korvaine::document

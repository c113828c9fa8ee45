// Texture loading of the USD import and the two passes over the finished texture list. The
// distinct references of the scene's materials (and the emissive ones of preview surfaces) are
// found inside the USDZ package (entries of at most 64 MiB, names without a root or "..") or
// on disk (beside the file, in the directories that hold USD layers below it, then by file
// name in the base folder and its "textures" folder), opened only as regular files, admitted
// against the decoded-image budget from the header before decoding, and appended as RGBA8.
// Anything not found, unreadable, undecodable or over budget is skipped silently: its material
// keeps the reference and finds no texture. Runs on the importing thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_set>

#include "apps/korvaine/src/document/scene.h"
#include "apps/korvaine/src/document/usd/usd_traverse.h"
#include "formats/usd/stage.h"
#include "libs/base/result.h"

namespace korvaine::document {

using TextureReferenceSet = std::unordered_set<std::string>;

// Limits of the loading, with the machine's budget by default (tests give their own).
struct UsdTextureOptions {
  std::uint64_t budget_pixels = 0;  // 0: decoded_image_budget_pixels()
  std::uint64_t max_package_entry_bytes = 64ull << 20;
  std::uint32_t max_search_directories = 10000;
};

// The emissive texture references of the preview surfaces the meshes' materials name. Fails
// with "invalid USD material path: {}" or "could not read preview material {}: {}".
base::Result<TextureReferenceSet> collect_emissive_texture_references(const usd::Stage& stage,
                                                                      const Scene3d& scene);

// Loads every reference into scene.textures. Fails only with "could not open USDZ textures: {}"
// or "could not read USDZ textures: {}".
base::Result<void> usd_load_textures(const std::filesystem::path& file_path, Scene3d& scene,
                                     const TextureReferenceSet& emissive,
                                     const UsdTextureOptions& options = {});

// The seven slot references of every material.
void collect_usd_texture_keys(const Scene3d& scene, TextureReferenceSet& keys);
void usd_value_fold(TextureReferenceSet& keys, const SurfaceMaterial3d& material);

// Textures over 4096 texels on the longer side shrink to it, unless used both as colour and as
// data: colour ones in linear light, data ones on the stored bytes.
void downscale_oversized_textures(Scene3d& scene);

// Sets uses_texture_alpha and alpha_coverage of every material that uses texture alpha from
// its alpha source's texels (a separate opacity map by its red channel, else the diffuse
// texture's alpha), and the authored alpha mode (Mask, Blend or Opaque). References in
// `earlier` keep the flags recorded there.
void classify_texture_alpha(Scene3d& scene, const UsdAlphaLookup* earlier);

// Alpha source reference (opacity texture, else diffuse texture) → the flags its material
// ended with; a later mesh overwrites an earlier one.
UsdAlphaLookup collect_usd_lookup(const Scene3d& scene);

}  // namespace korvaine::document

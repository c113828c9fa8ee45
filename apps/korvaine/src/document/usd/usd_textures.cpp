/*
 * Gathers the texture references of the scene's materials, decodes what it can find into
 * scene.textures, then shrinks large textures and settles each mesh material's transparency.
 * References are plain strings, and the later passes match materials to textures by that same
 * string, so its spelling must survive loading unchanged. One pixel budget is shared by all
 * references of a load. Alpha classification writes its verdict back into the mesh materials, and
 * the lookup built from them lets a later walk skip scanning the texels again, so that lookup has
 * to be taken after classification.
 */
#include "apps/korvaine/src/document/usd/usd_textures.h"

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "apps/korvaine/src/color_space/decoded_image.h"
#include "apps/korvaine/src/color_space/image_budget.h"
#include "apps/korvaine/src/color_space/resize.h"
#include "apps/korvaine/src/document/materials/material_textures.h"
#include "formats/images/image_codecs.h"
#include "formats/usd/shade.h"
#include "formats/zip/zip_archive.h"
#include "libs/base/files.h"
#include "libs/base/text.h"

namespace korvaine::document {
namespace fs = std::filesystem;
namespace {

constexpr const char* budget_label = "USD textures";

struct PendingTexture {
  std::string reference;
  images::Image image;
};

// The package entry a reference names: "." dropped, a root or ".." refused, "/" joined.
std::optional<std::string> package_entry_name(const std::string& reference) {
  const fs::path path(reference);
  if (path.has_root_name() || path.has_root_directory()) return std::nullopt;
  std::string joined;
  // "./maps/a.png" becomes "maps/a.png", while "maps/../a.png" is refused rather than resolved. A
  // reference made only of "." parts leaves nothing joined and counts as no name.
  for (const fs::path& part : path) {
    const std::string text = part.string();
    if (text.empty() || text == ".") continue;
    if (text == "..") return std::nullopt;
    if (!joined.empty()) joined += '/';
    joined += base::path_text(part);
  }
  if (joined.empty()) return std::nullopt;
  return joined;
}

// Only a package that cannot be opened or read as an archive is an error. Trouble with a single
// entry moves on to the next reference, so one bad image does not cost the import its other
// textures.
base::Result<void> load_package_textures(const fs::path& file_path,
                                         const std::vector<std::string>& references, Scene3d& scene,
                                         color_space::DecodedImageBudget& budget,
                                         const UsdTextureOptions& options) {
  auto file = base::RegularFile::open(file_path);
  if (!file.ok()) return base::make_error("could not open USDZ textures: " + file.error());
  auto archive = zip::ZipArchive::open_regular_file(
      std::make_shared<const base::RegularFile>(std::move(*file)), {.label = "USDZ"});
  if (!archive.ok()) return base::make_error("could not read USDZ textures: " + archive.error());
  for (const std::string& reference : references) {
    // The entry name serves the archive lookup only. Admission gets the reference as the material
    // spells it, so "./a.png" and "a.png" read the same entry but are admitted under two names.
    std::optional<std::string> name = package_entry_name(reference);
    if (!name) continue;
    std::optional<std::size_t> index = archive->find(*name);
    if (!index || archive->entries()[*index].size > options.max_package_entry_bytes) continue;
    // The listed size rejects large entries before any reading; the same limit applies again to
    // the bytes actually produced, and over_limit reports when they exceed it.
    auto bytes = archive->read_at_most(*index, options.max_package_entry_bytes);
    if (!bytes.ok() || bytes->over_limit) continue;
    auto decoded = color_space::decode_image_bytes(bytes->bytes, fs::path(*name));
    if (!decoded.ok()) continue;
    // A texture over the budget is skipped: its material keeps the name without pixels.
    (void)admit_scene_texture(budget, scene.textures, reference, std::move(*decoded),
                              TextureResize::keep, budget_label);
  }
  return {};
}

bool is_usd_layer_name(const fs::path& path) {
  const std::string extension = base::lowercase_extension(path);
  return extension == "usd" || extension == "usda" || extension == "usdc";
}

// Directories below `base` that hold USD layers, depth first (last pushed first), links not
// followed, at most `limit` directories read.
std::vector<fs::path> layer_directories(const fs::path& base, std::uint32_t limit) {
  std::vector<fs::path> found;
  std::vector<fs::path> stack{base};
  std::uint32_t read = 0;
  // The limit counts every directory taken off the stack, including `base` itself and those that
  // fail to open. With a limit of 1 only `base` is examined.
  while (!stack.empty() && read < limit) {
    fs::path directory = std::move(stack.back());
    stack.pop_back();
    ++read;
    std::error_code error;
    fs::directory_iterator it(directory, error);
    if (error) continue;
    bool holds_layer = false;
    for (; it != fs::directory_iterator(); it.increment(error)) {
      if (error) break;
      std::error_code status_error;
      // symlink_status reports a link as a link, so a linked directory is never pushed, which
      // keeps link cycles out of the walk, and a linked layer file does not mark its directory.
      // The separate error code keeps one unreadable entry from ending the listing.
      const fs::file_status status = it->symlink_status(status_error);
      if (status_error) continue;
      if (fs::is_directory(status)) {
        stack.push_back(it->path());
      } else if (fs::is_regular_file(status) && is_usd_layer_name(it->path())) {
        holds_layer = true;
      }
    }
    if (holds_layer) found.push_back(directory);
  }
  return found;
}

void load_disk_textures(const fs::path& file_path, const std::vector<std::string>& references,
                        Scene3d& scene, color_space::DecodedImageBudget& budget,
                        const UsdTextureOptions& options) {
  fs::path base = file_path.parent_path();
  // A bare file name such as "scene.usda" has an empty parent path, which could not be listed as a
  // directory; "." names the current one explicitly.
  if (base.empty()) base = ".";
  // Filled by the first relative reference that is not found beside the file, then reused for the
  // rest. The directory walk therefore runs at most once per load, and not at all when each
  // relative reference is found directly.
  std::optional<std::vector<fs::path>> search;
  for (const std::string& reference : references) {
    const fs::path r(reference);
    // For "maps/a.png" the order is base/maps/a.png, then maps/a.png under each layer directory,
    // then base/a.png, then base/textures/a.png; the first regular file wins. An absolute
    // reference skips the layer directories but still falls back to its bare file name.
    fs::path candidate = r.is_absolute() ? r : base / r;
    if (!base::names_regular_file(candidate) && r.is_relative()) {
      if (!search) search = layer_directories(base, options.max_search_directories);
      for (const fs::path& directory : *search) {
        if (base::names_regular_file(directory / r)) {
          candidate = directory / r;
          break;
        }
      }
    }
    if (!base::names_regular_file(candidate) && r.has_filename()) {
      candidate = base / r.filename();
      if (!base::names_regular_file(candidate)) candidate = base / "textures" / r.filename();
    }
    if (!base::names_regular_file(candidate)) continue;
    // Read as a regular file only: a FIFO or device swapped in since the test is refused here.
    auto bytes = base::read_file(candidate);
    if (!bytes.ok()) continue;
    images::DecodeOptions probe;
    probe.format_hint = images::format_from_extension(candidate);
    // Reading the header first refuses an oversized image before memory is spent on its pixels. An
    // unreadable header does not end the attempt: the decoder still gets its try, and the size
    // comparison after it is skipped.
    auto info = images::read_image_info(*bytes, probe);
    if (info.ok() && !budget.check(info->width, info->height, budget_label).ok()) continue;
    auto decoded = color_space::decode_image_bytes(*bytes, candidate);
    // Drops the encoded file contents so that they are not held next to the decoded pixels during
    // admission.
    bytes = std::vector<std::uint8_t>{};
    if (!decoded.ok()) continue;
    // The budget test relied on the header's dimensions, so an image that decodes to other
    // dimensions is discarded.
    if (info.ok() && (decoded->width != info->width || decoded->height != info->height)) continue;
    // A texture over the budget is skipped: its material keeps the name without pixels.
    (void)admit_scene_texture(budget, scene.textures, reference, std::move(*decoded),
                              TextureResize::keep, budget_label);
  }
}

template <class Visit>
void for_each_material(Scene3d& scene, Visit visit) {
  for (Mesh3d& mesh : scene.meshes) visit(mesh.material);
  for (SurfaceMaterial3d& material : scene.triangle_materials) visit(material);
}

// The use kind of the texture-use bits: 1 colour only, 0 data only, 2 both.
int use_kind(std::uint8_t bits) {
  if (bits == (texture_usage_color | texture_usage_data)) return 2;
  return bits == texture_usage_color ? 1 : 0;
}

}  // namespace

// Empty slots add nothing, and the set removes duplicates, so a texture shared by several slots or
// materials is loaded once. Emissive textures are not among these slots; usd_load_textures
// receives them as a separate set.
void usd_value_fold(TextureReferenceSet& keys, const SurfaceMaterial3d& m) {
  for (const TextureName* slot :
       {&m.diffuse_texture, &m.opacity_texture, &m.normal_texture, &m.roughness_texture,
        &m.metallic_texture, &m.specular_texture, &m.glossiness_texture}) {
    if (*slot) keys.insert(**slot);
  }
}

void collect_usd_texture_keys(const Scene3d& scene, TextureReferenceSet& keys) {
  for (const Mesh3d& mesh : scene.meshes) usd_value_fold(keys, mesh.material);
  for (const SurfaceMaterial3d& material : scene.triangle_materials) usd_value_fold(keys, material);
}

// The authored material name doubles as the USD path of the material to read. Materials without an
// authored record or name are passed over, as are paths where no preview surface is found; a
// malformed path or a failed read ends the collection with an error.
base::Result<TextureReferenceSet> collect_emissive_texture_references(const usd::Stage& stage,
                                                                      const Scene3d& scene) {
  TextureReferenceSet references;
  std::unordered_set<std::string> seen;
  auto visit = [&](const SurfaceMaterial3d& material) -> base::Result<void> {
    if (!material.authored || !material.authored->name) return {};
    const std::string& name = *material.authored->name;
    // Meshes often share a material, so each distinct name is parsed and read from the stage only
    // once.
    if (!seen.insert(name).second) return {};
    auto path = usd::Path::parse(name);
    if (!path.ok()) return base::make_error("invalid USD material path: " + path.error());
    auto preview = usd::read_preview_surface(stage, *path);
    if (!preview.ok())
      return base::make_error("could not read preview material " + name + ": " + preview.error());
    if (*preview) {
      const usd::PreviewInput& emissive = (*preview)->inputs[1];
      if (emissive.kind == usd::PreviewInput::Kind::texture)
        references.insert(emissive.texture_file);
    }
    return {};
  };
  for (const Mesh3d& mesh : scene.meshes) {
    if (auto r = visit(mesh.material); !r.ok()) return std::move(r).take_error();
  }
  for (const SurfaceMaterial3d& material : scene.triangle_materials) {
    if (auto r = visit(material); !r.ok()) return std::move(r).take_error();
  }
  return references;
}

base::Result<void> usd_load_textures(const fs::path& file_path, Scene3d& scene,
                                     const TextureReferenceSet& emissive,
                                     const UsdTextureOptions& options) {
  TextureReferenceSet keys = emissive;
  collect_usd_texture_keys(scene, keys);
  // Leaving here means the package is not opened at all, so a scene without texture references
  // cannot fail on it.
  if (keys.empty()) return {};
  // Sorted, so the texture list does not depend on hashing.
  std::vector<std::string> references(keys.begin(), keys.end());
  std::sort(references.begin(), references.end());
  color_space::DecodedImageBudget budget{options.budget_pixels
                                             ? options.budget_pixels
                                             : color_space::decoded_image_budget_pixels()};
  if (base::lowercase_extension(file_path) == "usdz") {
    return load_package_textures(file_path, references, scene, budget, options);
  }
  load_disk_textures(file_path, references, scene, budget, options);
  return {};
}

void downscale_oversized_textures(Scene3d& scene) {
  // The use bits are keyed by reference and come from the materials as they stand now, so the
  // slots must be final before this runs.
  const std::map<std::string, std::uint8_t> uses = collect_texture_references(scene);
  for (SceneTexture& texture : scene.textures) {
    if (std::max(texture.width, texture.height) <= max_color_texture_side) continue;
    auto found = uses.find(texture.name);
    // A texture that no material uses falls under kind 0 and is resized like data.
    const int kind = found == uses.end() ? 0 : use_kind(found->second);
    // Colour needs filtering in linear light and data needs its stored values averaged; one
    // resized image cannot serve both, so a texture of both kinds keeps its full size.
    if (kind == 2 || !texture.pixels) continue;
    // Widening before the multiplication matters: 40000 × 40000 × 4 is 6,400,000,000, which does
    // not fit in 32 bits.
    const std::uint64_t bytes = std::uint64_t{texture.width} * texture.height * 4;
    // A buffer shorter than its dimensions promise is left as it is, since the copy below would
    // read past its end.
    if (texture.pixels->size() < bytes) continue;
    // Same target size for colour and data textures: the longer side becomes 4096.
    auto [width, height] =
        material_texture_target_size(texture.width, texture.height, texture_usage_color);
    images::Image source;
    source.layout = images::PixelLayout::rgba8;
    source.width = texture.width;
    source.height = texture.height;
    source.pixels.assign(texture.pixels->begin(),
                         texture.pixels->begin() + static_cast<std::ptrdiff_t>(bytes));
    images::Image resized = kind == 1 ? color_space::resize_srgb_rgba8(source, width, height)
                                      : color_space::resize_tent_u8(source, width, height);
    texture.width = resized.width;
    texture.height = resized.height;
    // The pixels get a new buffer instead of being edited in place, so another scene or table that
    // shares the old buffer keeps its contents.
    texture.pixels = std::make_shared<const std::vector<std::uint8_t>>(std::move(resized.pixels));
  }
}

// Works in three steps: collect the alpha sources of the meshes, scan the texels of each source
// once, then write the flags back. uses_texture_alpha is both request and result: a material that
// enters with it false is left untouched.
void classify_texture_alpha(Scene3d& scene, const UsdAlphaLookup* earlier) {
  std::unordered_set<std::string> opacity_maps;
  std::unordered_set<std::string> sources;
  for (const Mesh3d& mesh : scene.meshes) {
    const SurfaceMaterial3d& m = mesh.material;
    // Recorded even for materials that use no texture alpha. A texture that is one mesh's opacity
    // map and another's diffuse alpha source is therefore judged by its red channel for both.
    if (m.opacity_texture) opacity_maps.insert(*m.opacity_texture);
    if (!m.uses_texture_alpha) continue;
    if (m.opacity_texture) {
      sources.insert(*m.opacity_texture);
    } else if (m.diffuse_texture) {
      sources.insert(*m.diffuse_texture);
    }
  }
  UsdAlphaLookup classified;
  for (const SceneTexture& texture : scene.textures) {
    if (!sources.contains(texture.name) || (earlier && earlier->contains(texture.name))) continue;
    // When two textures carry the same name, the first one decides.
    if (classified.contains(texture.name)) continue;
    const TextureAlphaStatistics stats = texture_alpha_statistics(texture);
    // A separate opacity map is judged by its red channel and never counts as two-level.
    classified[texture.name] =
        opacity_maps.contains(texture.name)
            ? UsdAlphaFlags{stats.mask_has_holes, false}
            : UsdAlphaFlags{stats.has_alpha, stats.has_alpha && stats.alpha_binary};
  }
  for (Mesh3d& mesh : scene.meshes) {
    SurfaceMaterial3d& m = mesh.material;
    if (!m.uses_texture_alpha) continue;
    const TextureName& source = m.opacity_texture ? m.opacity_texture : m.diffuse_texture;
    // Both flags start false, so a material whose source was never loaded ends up opaque.
    UsdAlphaFlags flags;
    if (source) {
      if (earlier) {
        if (auto found = earlier->find(*source); found != earlier->end()) flags = found->second;
      }
      // Names present in `earlier` were not classified above, so at most one of the two lookups
      // finds anything.
      if (auto found = classified.find(*source); found != classified.end()) flags = found->second;
    }
    m.uses_texture_alpha = flags.uses_texture_alpha;
    m.alpha_coverage = flags.alpha_coverage;
    if (m.authored) {
      // The authored record is held by shared pointer and may belong to other materials too, so a
      // clone is changed and swapped in.
      auto copy = std::make_shared<Material3d>(clone_authored_material(*m.authored));
      // Coverage is tested first because a two-level diffuse texture sets both flags: {true, true}
      // gives Mask, {true, false} Blend and {false, false} Opaque.
      copy->alpha = flags.alpha_coverage       ? AlphaMode3d::Mask
                    : flags.uses_texture_alpha ? AlphaMode3d::Blend
                                               : AlphaMode3d::Opaque;
      m.authored = std::move(copy);
    }
  }
}

// Reads the flags as the materials hold them now, so it has to follow classify_texture_alpha;
// before that, uses_texture_alpha is still only a request.
UsdAlphaLookup collect_usd_lookup(const Scene3d& scene) {
  UsdAlphaLookup lookup;
  for (const Mesh3d& mesh : scene.meshes) {
    const SurfaceMaterial3d& m = mesh.material;
    const TextureName& source = m.opacity_texture ? m.opacity_texture : m.diffuse_texture;
    if (source) lookup[*source] = {m.uses_texture_alpha, m.alpha_coverage};
  }
  return lookup;
}

}  // namespace korvaine::document

/*
 * Finds the texture files a scene's materials name, loads them within a pixel budget and ties the
 * results back to the materials. References are gathered by name with their usages merged; each
 * name is then resolved against the given folder, admitted, decoded, resized by usage and appended
 * to scene.textures. Two later passes read that list, one deriving alpha modes from the loaded
 * pixels and the other binding authored materials to the textures, so both belong after loading. A
 * texture that cannot be loaded is skipped without an error.
 */
#include "apps/korvaine/src/document/materials/material_textures.h"

#include <algorithm>
#include <memory>

#include "apps/korvaine/src/color_space/image_budget.h"
#include "apps/korvaine/src/color_space/resize.h"
#include "libs/base/files.h"
#include "libs/base/text.h"

namespace korvaine::document {
namespace fs = std::filesystem;

namespace {

constexpr const char* budget_label = "material textures";
// Just under 1, so an opacity that lost a rounding step on the way still counts as opaque.
constexpr float opaque_threshold = 0.9999999f;

// A pointer to member with its usage, so that one loop can walk the texture slots of a material. A
// slot left out of the table below would be neither collected nor loaded.
struct TextureField {
  TextureName SurfaceMaterial3d::*field;
  std::uint8_t usage;
};

// The fifteen texture fields and the group each belongs to.
constexpr TextureField texture_fields[] = {
    {&SurfaceMaterial3d::diffuse_texture, texture_usage_color},
    {&SurfaceMaterial3d::specular_texture, texture_usage_color},
    {&SurfaceMaterial3d::opacity_texture, texture_usage_data},
    {&SurfaceMaterial3d::normal_texture, texture_usage_data},
    {&SurfaceMaterial3d::bump_texture, texture_usage_data},
    {&SurfaceMaterial3d::roughness_texture, texture_usage_data},
    {&SurfaceMaterial3d::metallic_texture, texture_usage_data},
    {&SurfaceMaterial3d::glossiness_texture, texture_usage_data},
    {&SurfaceMaterial3d::occlusion_texture, texture_usage_data},
    {&SurfaceMaterial3d::clearcoat_texture, texture_usage_data},
    {&SurfaceMaterial3d::clearcoat_roughness_texture, texture_usage_data},
    {&SurfaceMaterial3d::clearcoat_normal_texture, texture_usage_data},
    {&SurfaceMaterial3d::transmission_texture, texture_usage_data},
    {&SurfaceMaterial3d::thickness_texture, texture_usage_data},
    {&SurfaceMaterial3d::diffuse_transmission_texture, 0},
};

// Visits both places where a scene keeps surface materials; the overload below does the same for a
// const scene.
template <class Visit>
void for_each_material(Scene3d& scene, Visit visit) {
  for (Mesh3d& mesh : scene.meshes) visit(mesh.material);
  for (SurfaceMaterial3d& material : scene.triangle_materials) visit(material);
}

template <class Visit>
void for_each_material(const Scene3d& scene, Visit visit) {
  for (const Mesh3d& mesh : scene.meshes) visit(mesh.material);
  for (const SurfaceMaterial3d& material : scene.triangle_materials) visit(material);
}

// Lets the loader run without an overlay: a null progress is ignored.
void raise(const SharedProgress& progress, std::uint32_t value) {
  if (progress) progress->set_state(value);
}

// Cuts at either kind of slash, so a Windows path stored in a model yields its file name on other
// systems too. A name ending in a slash gives an empty string.
std::string last_component(const std::string& name) {
  std::size_t cut = name.find_last_of("/\\");
  return cut == std::string::npos ? name : name.substr(cut + 1);
}

// Tries the name as given, then its last component directly in the folder. With folder m,
// maps/wood.png is looked for as m/maps/wood.png and then as m/wood.png.
std::optional<fs::path> resolve_texture(const std::string& name, const fs::path& folder) {
  fs::path given(name);
  fs::path first = given.is_absolute() ? given : folder / given;
  if (base::names_regular_file(first)) return first;
  std::string last = last_component(name);
  if (last.empty()) return std::nullopt;
  fs::path second = folder / last;
  if (base::names_regular_file(second)) return second;
  return std::nullopt;
}

// Data textures keep their size; colour textures are reduced in linear light, textures of
// usage 0 with the tent filter.
TextureResize texture_resize_for(std::uint8_t usage) {
  // The test is for data alone. A texture used as both colour and data carries both flags and is
  // reduced as colour, while one used as data and with usage 0 still counts as data.
  if (usage == texture_usage_data) return TextureResize::keep;
  return usage == 0 ? TextureResize::tent : TextureResize::linear_light;
}

}  // namespace

std::map<std::string, std::uint8_t> collect_texture_references(const Scene3d& scene) {
  std::map<std::string, std::uint8_t> names;
  for_each_material(scene, [&](const SurfaceMaterial3d& material) {
    for (const TextureField& f : texture_fields) {
      const TextureName& name = material.*(f.field);
      // Usages are merged with OR, so a file named by several slots appears once with all its
      // flags. A slot of usage 0 still creates the entry.
      if (name) names[*name] |= f.usage;
    }
    // The authored emission slot names a texture of the scene by index.
    if (material.authored && material.authored->emission.texture) {
      std::uint64_t index = material.authored->emission.texture->image;
      if (index < scene.textures.size()) names[scene.textures[index].name] |= texture_usage_color;
    }
  });
  return names;
}

// Limits the longer side to max_color_texture_side and scales both sides by the same ratio,
// rounded to nearest and never below 1. If the limit were 4096, 8192 × 3 would become 4096 × 2,
// the height from (3 × 4096 + 4096) / 8192. A 0 × 0 size returns before the division.
std::pair<std::uint32_t, std::uint32_t> scene_texture_size(std::uint32_t width,
                                                           std::uint32_t height,
                                                           TextureResize rule) {
  if (rule == TextureResize::keep) return {width, height};
  std::uint64_t m = std::max(width, height);
  if (m <= max_color_texture_side) return {width, height};
  auto scale = [&](std::uint64_t side) {
    return static_cast<std::uint32_t>(
        std::max<std::uint64_t>(1, (side * max_color_texture_side + m / 2) / m));
  };
  return {scale(width), scale(height)};
}

// Takes the image by value to avoid copying pixels: one that is already consistent rgba8 is moved,
// any other is converted.
void add_scene_texture(std::vector<SceneTexture>& textures, std::string name, images::Image image,
                       TextureResize rule) {
  const auto [width, height] = scene_texture_size(image.width, image.height, rule);
  images::Image rgba = image.layout == images::PixelLayout::rgba8 && image.is_consistent()
                           ? std::move(image)
                           : images::to_rgba8(image);
  // Frees the source pixels before a resize allocates another buffer.
  image = images::Image{};
  if (rgba.width != width || rgba.height != height) {
    rgba = rule == TextureResize::linear_light ? color_space::resize_srgb_rgba8(rgba, width, height)
                                               : color_space::resize_tent_u8(rgba, width, height);
  }
  SceneTexture texture;
  texture.name = std::move(name);
  texture.width = rgba.width;
  texture.height = rgba.height;
  texture.pixels = std::make_shared<const std::vector<std::uint8_t>>(std::move(rgba.pixels));
  textures.push_back(std::move(texture));
}

// Charges the budget with the size after reduction, not with that of the incoming image. On
// refusal the budget's error is returned and the list stays unchanged.
base::Result<void> admit_scene_texture(color_space::DecodedImageBudget& budget,
                                       std::vector<SceneTexture>& textures, std::string name,
                                       images::Image image, TextureResize rule,
                                       std::string_view label) {
  const auto [width, height] = scene_texture_size(image.width, image.height, rule);
  if (auto admitted = budget.admit(width, height, label); !admitted) return admitted;
  add_scene_texture(textures, std::move(name), std::move(image), rule);
  return {};
}

std::pair<std::uint32_t, std::uint32_t> material_texture_target_size(std::uint32_t width,
                                                                     std::uint32_t height,
                                                                     std::uint8_t usage) {
  return scene_texture_size(width, height, texture_resize_for(usage));
}

// The step keeps reports to about a thousand per file and at least 64 KiB apart: 100,000,000 bytes
// give a step of 100,000, while 1,000,000 bytes give 65,536.
ProgressReader::ProgressReader(SharedProgress progress, std::uint32_t base, std::uint32_t span,
                               std::uint64_t length)
    : progress_(std::move(progress)),
      base_(base),
      span_(span),
      length_(length),
      step_(std::max<std::uint64_t>(length / 1000, 65'536)) {}

// Maps the bytes read onto base to base + span. With base 3000 and span 229, half the file gives d
// = 499 and state 3114. A total beyond the length is clamped, and the 128-bit product cannot
// overflow. The end of the file may fall within a step and go unreported, so the caller raises the
// next stage itself.
void ProgressReader::consumed(std::uint64_t total) {
  if (!progress_ || length_ == 0 || total < next_report_) return;
  unsigned __int128 counted = std::min(total, length_);
  auto d = static_cast<std::uint64_t>(counted * 999 / length_);
  progress_->set_state(static_cast<std::uint32_t>(base_ + d * span_ / 999));
  next_report_ = total + step_;
}

void load_material_textures(Scene3d& scene, const fs::path& folder,
                            const SharedProgress& progress,
                            std::span<const std::string> extra_color_textures) {
  load_material_textures_with_budget(scene, folder, progress,
                                     color_space::decoded_image_budget_pixels(),
                                     extra_color_textures);
}

// A name that cannot be resolved, read, admitted or decoded is passed over and the loop goes on
// with the next. Textures are stored under the name the material uses, not the resolved path,
// because later passes look them up by that name.
void load_material_textures_with_budget(Scene3d& scene, const fs::path& folder,
                                        const SharedProgress& progress, std::uint64_t budget_pixels,
                                        std::span<const std::string> extra_color_textures) {
  color_space::DecodedImageBudget budget{budget_pixels};
  std::map<std::string, std::uint8_t> names = collect_texture_references(scene);
  // Emission names come from textures already in the scene; only names of texture fields load.
  std::map<std::string, std::uint8_t> wanted;
  for_each_material(scene, [&](const SurfaceMaterial3d& material) {
    for (const TextureField& f : texture_fields) {
      const TextureName& name = material.*(f.field);
      // `names` already holds the merged usage, so the first insertion is final and repeats change
      // nothing.
      if (name) wanted.emplace(*name, names[*name]);
    }
  });
  // An extra name may be new or already wanted; either way the colour flag is added to what is
  // there.
  for (const std::string& name : extra_color_textures) wanted[name] |= texture_usage_color;
  std::uint64_t n = std::max<std::uint64_t>(wanted.size(), 1);
  std::uint64_t i = 0;
  for (const auto& [name, usage] : wanted) {
    // Spreads the names over 3000 to 3400: with three of them the starts are 3000, 3133 and 3266.
    // A value below one already reached has no effect.
    raise(progress, static_cast<std::uint32_t>(3000 + i * 400 / n));
    ++i;
    std::optional<fs::path> path = resolve_texture(name, folder);
    if (!path) continue;
    auto bytes = base::read_file(*path);
    if (!bytes) continue;
    // Admit the size from the header before any pixel is decoded.
    images::DecodeOptions probe;
    probe.format_hint = images::format_from_extension(*path);
    auto info = images::read_image_info(*bytes, probe);
    // Remembers that the header size was charged. The decoded size is charged only when the header
    // could not be read, so no texture counts twice.
    bool admitted_early = false;
    if (info) {
      if (!budget.admit(info->width, info->height, budget_label)) continue;
      admitted_early = true;
    }
    color_space::ImageFileOptions options;
    // Declared outside the branch so that it outlives the decode, during which the callback uses
    // it by reference.
    std::optional<ProgressReader> reader;
    if (progress && base::lowercase_extension(*path) == "bmp") {
      reader.emplace(progress, 3000, 229, bytes->size());
      options.on_read = [&reader](std::uint64_t consumed) { reader->consumed(consumed); };
    }
    auto decoded = color_space::decode_image_bytes(*bytes, *path, options);
    bytes = std::vector<std::uint8_t>{};  // the file's bytes are no longer needed
    if (!decoded) continue;
    raise(progress, 3230);
    if (!admitted_early && !budget.admit(decoded->width, decoded->height, budget_label)) continue;
    raise(progress, 3270);
    add_scene_texture(scene.textures, name, std::move(*decoded), texture_resize_for(usage));
    raise(progress, 3400);
  }
  raise(progress, 3450);
}

// Works out for each surface whether a texture supplies its alpha and whether that alpha can be
// cut out or has to be blended. It needs the loaded textures; a name with none in the scene keeps
// default statistics.
void collect_obj_material_textures(Scene3d& scene) {
  std::map<std::string, TextureAlphaStatistics> statistics;
  for_each_material(scene, [&](const SurfaceMaterial3d& m) {
    if (m.diffuse_texture) statistics.emplace(*m.diffuse_texture, TextureAlphaStatistics{});
    if (m.opacity_texture) statistics.emplace(*m.opacity_texture, TextureAlphaStatistics{});
  });
  if (statistics.empty()) return;
  for (auto& entry : statistics) {
    const std::string& name = entry.first;
    auto found = std::find_if(scene.textures.begin(), scene.textures.end(),
                              [&](const SceneTexture& t) { return t.name == name; });
    if (found != scene.textures.end()) entry.second = texture_alpha_statistics(*found);
  }
  // The at() call finds its name each time, since the first pass entered the diffuse and opacity
  // names of these same materials.
  auto lookup = [&](const TextureName& name) {
    return name ? statistics.at(*name) : TextureAlphaStatistics{};
  };
  for_each_material(scene, [&](SurfaceMaterial3d& m) {
    TextureAlphaStatistics o = lookup(m.opacity_texture);
    TextureAlphaStatistics d = lookup(m.diffuse_texture);
    bool opaque_enough = m.opacity >= opaque_threshold;
    // A mask with holes decides ahead of the diffuse alpha. Coverage needs every contributor to be
    // binary and the surface itself opaque: a binary mask over a diffuse texture with soft alpha
    // gives false, and so Blend rather than Mask.
    if (o.mask_has_holes) {
      m.uses_texture_alpha = true;
      m.alpha_coverage = o.mask_binary && (!d.has_alpha || d.alpha_binary) && opaque_enough;
    } else {
      m.uses_texture_alpha = d.has_alpha;
      m.alpha_coverage = d.has_alpha && d.alpha_binary && opaque_enough;
    }
    if (m.authored) {
      // The authored material may be shared with other surfaces, so the alpha mode goes into a
      // copy that belongs to this surface alone.
      auto copy = std::make_shared<Material3d>(clone_authored_material(*m.authored));
      copy->alpha = m.alpha_coverage                                         ? AlphaMode3d::Mask
                    : (m.uses_texture_alpha || m.opacity < opaque_threshold) ? AlphaMode3d::Blend
                                                                             : AlphaMode3d::Opaque;
      m.authored = std::move(copy);
    }
  });
}

// Replaces each authored material with a copy bound to the scene's textures and keeps the sharing:
// surfaces that pointed to one original end up pointing to one copy. The first such surface met is
// the one handed to the binding.
void index_scene_materials(Scene3d& scene) {
  // Keyed by identity; the originals are held in the map so that no address is reused while
  // the call runs.
  std::unordered_map<const Material3d*, std::pair<SharedMaterial, SharedMaterial>> replacements;
  const std::vector<SceneTexture>& textures = scene.textures;
  auto replace = [&](SurfaceMaterial3d& surface) {
    if (!surface.authored) return;
    auto found = replacements.find(surface.authored.get());
    if (found != replacements.end()) {
      surface.authored = found->second.second;
      return;
    }
    Material3d copy = clone_authored_material(*surface.authored);
    bind_surface_textures(copy, surface, textures);
    SharedMaterial shared = std::make_shared<const Material3d>(std::move(copy));
    replacements.emplace(surface.authored.get(), std::pair{surface.authored, shared});
    surface.authored = std::move(shared);
  };
  for (Mesh3d& mesh : scene.meshes) replace(mesh.material);
  for (SurfaceMaterial3d& material : scene.triangle_materials) replace(material);
}

// Recognises an opacity map by its file name and extension, compared in lower case, and runs these
// tests before the costly decode. The result is grey and n × n whatever the proportions of the
// file; a file that fails to decode gives nullopt, like one that does not match.
std::optional<FbxOpacityTexture> find_fbx_opacity_texture(std::uint32_t n,
                                                          const fs::directory_entry& entry) {
  std::string name = base::ascii_lowercase(entry.path().filename().string());
  bool named = name.find("alpha") != std::string::npos ||
               name.find("opacity") != std::string::npos ||
               name.find("transparen") != std::string::npos;
  if (!named) return std::nullopt;
  std::string ext = base::lowercase_extension(entry.path());
  if (ext != "png" && ext != "jpg" && ext != "jpeg" && ext != "tga") return std::nullopt;
  auto decoded = color_space::decode_image_file(entry.path());
  if (!decoded) return std::nullopt;
  images::Image grey = images::to_grey8(*decoded);
  return FbxOpacityTexture{entry.path(), color_space::resize_tent_u8(grey, n, n)};
}

}  // namespace korvaine::document

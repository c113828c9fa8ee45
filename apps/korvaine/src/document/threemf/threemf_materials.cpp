// Triangle properties: colours from base materials and colour groups, large colour groups as
// palette textures, texture coordinates with their images read from the package, decoded by
// their declared content type, bounded in size and charged to the decoded-image budget.
#include <cmath>

#include "apps/korvaine/src/color_space/image_budget.h"
#include "apps/korvaine/src/document/materials/material_textures.h"
#include "apps/korvaine/src/document/threemf/threemf_internal.h"
#include "formats/images/image_codecs.h"
#include "formats/threemf/package_reader.h"

namespace korvaine::document::threemf_import {

namespace {

// A colour group above this count becomes a palette texture; one with exactly 4096 colours still
// gives its triangles solid colours.
constexpr std::size_t max_solid_colors = 4096;
// Compared with the size of the scene's whole texture list, so palettes and loaded images count
// together.
constexpr std::size_t max_textures = 4096;
// Bounds both sides of a palette, which can therefore hold at most 4096 * 4096 = 16777216 colours.
constexpr std::uint32_t max_texture_side = 4096;
constexpr std::uint64_t texture_decoder_alloc_bytes = 536870912;
constexpr std::string_view budget_label = "3MF textures";

using Kind = TriangleProperty3mf::Kind;

TriangleProperty3mf solid(const Rgba8& color) {
  TriangleProperty3mf q;
  q.kind = Kind::color;
  q.color = color;
  return q;
}

// Neighbouring texels of a palette are unrelated colours, so linear filtering or mipmaps would
// blend them into colours the model does not contain.
Sampler3d palette_sampler() {
  Sampler3d s;
  s.mag_filter = s.min_filter = s.mip_filter = TextureFilter3d::Nearest;
  s.mipmapped = false;
  s.wrap_s = s.wrap_t = TextureWrap3d::ClampToEdge;
  return s;
}

// Expects packed four-byte pixels, so alpha sits at bytes 3, 7, 11 and so on.
bool any_alpha_below_255(const std::vector<std::uint8_t>& rgba) {
  for (std::size_t i = 3; i < rgba.size(); i += 4) {
    if (rgba[i] != 255) return true;
  }
  return false;
}

// Floor of the square root. The double estimate can be slightly off for large n, so the two loops
// correct it down and then up; 5000 gives 70, because 4900 <= 5000 < 5041. The squares cannot
// overflow for the n below 2^32 that palette_texture passes.
std::uint64_t integer_sqrt(std::uint64_t n) {
  auto r = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(n)));
  while (r * r > n) --r;
  while ((r + 1) * (r + 1) <= n) ++r;
  return r;
}

// Builds the palette once per model part and resource id. Later triangles get the stored entry
// from texture_keys, the map that coordinate_texture fills as well.
base::Result<TextureEntry3mf> palette_texture(Build3mfContext& context, const std::string& part,
                                              std::uint32_t id, const std::vector<Rgba8>& colors) {
  if (auto it = context.texture_keys.find({part, id}); it != context.texture_keys.end())
    return it->second;
  if (context.scene.textures.size() >= max_textures)
    return base::make_error("3MF texture count exceeds the safety limit");
  const std::uint64_t n = colors.size();
  if (n >= (std::uint64_t{1} << 32)) return base::make_error("3MF color palette is too large");
  // Picks a near-square layout: the width is the first power of two not below the root, and the
  // height is rounded up to hold every colour. For 5000 colours the root is 70, the width 128 and
  // the height 5127 / 128 = 40 rows, which gives 5120 texels.
  const std::uint64_t r = integer_sqrt(n);
  std::uint64_t width = 1;
  while (width < r) width <<= 1;
  width = std::min<std::uint64_t>(width, max_texture_side);
  const std::uint64_t height = (n + width - 1) / width;
  if (height > max_texture_side)
    return base::make_error("3MF color palette exceeds the texture size limit");
  // The budget is asked before the pixel buffer is allocated, so a refused palette costs no pixel
  // memory.
  auto admitted = context.image_budget.admit(static_cast<std::uint32_t>(width),
                                             static_cast<std::uint32_t>(height), budget_label);
  if (!admitted.ok()) return std::move(admitted).take_error();
  images::Image palette;
  palette.width = static_cast<std::uint32_t>(width);
  palette.height = static_cast<std::uint32_t>(height);
  // The zero fill covers texels left over after the last colour, such as the final 120 of 5120 for
  // 5000 colours. They do not count towards has_alpha, since no valid colour index reaches them.
  palette.pixels.assign(static_cast<std::size_t>(width * height * 4), 0);
  bool has_alpha = false;
  for (std::size_t i = 0; i < colors.size(); ++i) {
    // Colour i lands at column i % width and row i / width. build_3mf_materials derives its
    // texture coordinates from the same layout, so the two must change together.
    std::copy(colors[i].begin(), colors[i].end(),
              palette.pixels.begin() + static_cast<std::ptrdiff_t>(i * 4));
    has_alpha = has_alpha || colors[i][3] != 255;
  }
  add_scene_texture(context.scene.textures, part + "#color-palette-" + std::to_string(id),
                    std::move(palette), TextureResize::keep);
  // The index is taken from the last slot of the list, so nothing may be appended between adding
  // the palette and this line.
  const TextureEntry3mf entry{context.scene.textures.size() - 1, palette_sampler(), has_alpha};
  context.texture_keys[{part, id}] = entry;
  return entry;
}

// The texture part a texture2d path names, relative to the model part that holds it.
base::Result<std::string> resolve_texture_path(const std::string& part, const std::string& stored) {
  auto decoded = threemf::percent_decode(stored);
  if (!decoded.ok())
    return base::make_error("invalid 3MF texture path " + stored + ": " + decoded.error());
  // Checked after decoding, so that an escaped character such as %23 for # is caught too. The
  // explicit length 5 is needed because the set starts with a NUL, which would otherwise end the
  // literal.
  if (decoded->find_first_of(std::string_view("\0#:?\\", 5)) != std::string::npos) {
    return base::make_error("invalid 3MF texture path " + stored);
  }
  std::vector<std::string_view> components;
  // A leading slash starts at the package root; other paths start in the directory of the model
  // part. With the part 3D/a.model, the path ../Textures/b.png begins with the component 3D, drops
  // it at the .. and ends as Textures/b.png.
  if (!decoded->starts_with('/')) {
    const std::size_t last = part.rfind('/');
    if (last != std::string::npos) {
      const std::string_view base = std::string_view(part).substr(0, last);
      std::size_t start = 0;
      while (start <= base.size()) {
        const std::size_t slash = std::min(base.find('/', start), base.size());
        components.push_back(base.substr(start, slash - start));
        start = slash + 1;
      }
    }
  }
  const std::string_view text = *decoded;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t slash = std::min(text.find('/', start), text.size());
    const std::string_view component = text.substr(start, slash - start);
    start = slash + 1;
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      // Climbing above the package root is an error; the path is not clamped to the root.
      if (components.empty())
        return base::make_error("3MF texture path escapes the package: " + stored);
      components.pop_back();
      continue;
    }
    components.push_back(component);
  }
  std::string joined;
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (i > 0) joined.push_back('/');
    joined.append(components[i]);
  }
  // Reached by a path such as / that leaves no component.
  if (joined.empty()) return base::make_error("3MF texture path is empty");
  return joined;
}

base::Result<std::pair<std::uint64_t, bool>> load_texture_image(Build3mfContext& context,
                                                                const std::string& resolved,
                                                                images::ImageFormat format) {
  if (context.scene.textures.size() >= max_textures)
    return base::make_error("3MF texture count exceeds the safety limit");
  auto bytes = read_3mf_part(context.package, resolved);
  if (!bytes.ok())
    return base::make_error("could not read 3MF texture " + resolved + ": " + bytes.error());
  images::DecodeOptions options;
  options.limits.max_alloc_bytes = texture_decoder_alloc_bytes;
  options.forced_format = format;
  // any_alpha_below_255 reads every fourth byte, so the pixels must have four channels whatever
  // the file stores.
  options.rgba8 = true;
  auto info = images::read_image_info(*bytes, options);
  if (!info.ok()) return base::make_error("invalid 3MF texture " + resolved + ": " + info.error());
  // The header's dimensions are tested first, so an image over the limit is refused before its
  // pixels are decoded.
  auto header = context.image_budget.check(info->width, info->height, budget_label);
  if (!header.ok()) return std::move(header).take_error();
  auto decoded = images::decode_image(*bytes, options);
  if (!decoded.ok())
    return base::make_error("could not decode 3MF texture " + resolved + ": " + decoded.error());
  // Admitted at the size it is kept at (the longer side at most 4096 pixels).
  auto added = admit_scene_texture(context.image_budget, context.scene.textures, resolved,
                                   std::move(decoded).value(), TextureResize::tent, budget_label);
  if (!added.ok()) return std::move(added).take_error();
  // Alpha is read from the texture as stored in the scene, after any resize, not from the decoded
  // source.
  const bool has_alpha = any_alpha_below_255(*context.scene.textures.back().pixels);
  const std::uint64_t index = context.scene.textures.size() - 1;
  context.texture_files[resolved] = {index, has_alpha};
  return std::pair{index, has_alpha};
}

// Works with two caches. texture_keys holds the finished entry, sampler included, per part and id;
// texture_files holds only the image per resolved path, so resources that name the same file with
// different samplers share one set of pixels.
base::Result<TextureEntry3mf> coordinate_texture(Build3mfContext& context, const std::string& part,
                                                 const Model& model, std::uint32_t texid) {
  if (auto it = context.texture_keys.find({part, texid}); it != context.texture_keys.end())
    return it->second;
  const auto resource = model.textures.find(texid);
  if (resource == model.textures.end()) {
    return base::make_error("3MF references missing texture " + std::to_string(texid) + " in " +
                            part);
  }
  auto resolved = resolve_texture_path(part, resource->second.path);
  if (!resolved.ok()) return std::move(resolved).take_error();
  images::ImageFormat format = images::ImageFormat::unknown;
  // The declared type is tested before the file cache is consulted, so an unsupported type fails
  // even if the image is already loaded.
  if (resource->second.content_type == "image/png")
    format = images::ImageFormat::png;
  else if (resource->second.content_type == "image/jpeg")
    format = images::ImageFormat::jpeg;
  else
    return base::make_error("unsupported 3MF texture content type " +
                            resource->second.content_type);
  std::pair<std::uint64_t, bool> image;
  if (auto file = context.texture_files.find(*resolved); file != context.texture_files.end()) {
    image = file->second;
  } else {
    auto loaded = load_texture_image(context, *resolved, format);
    if (!loaded.ok()) return std::move(loaded).take_error();
    image = *loaded;
  }
  // The default sampler stays when the part has no recorded samplers or none for this id.
  Sampler3d sampler;
  if (auto samplers = context.texture_samplers.find(part);
      samplers != context.texture_samplers.end()) {
    if (auto found = texture_sampler_lookup(samplers->second, texid)) sampler = *found;
  }
  const TextureEntry3mf entry{image.first, sampler, image.second};
  context.texture_keys[{part, texid}] = entry;
  return entry;
}

}  // namespace

// Turns one triangle's property reference into a solid colour or a texture with corner
// coordinates. The id is tried as a large colour group, a texture group, base materials and a
// small colour group, in that order; the first match decides. Without an id on the triangle or its
// object, the default property is returned.
base::Result<TriangleProperty3mf> build_3mf_materials(Build3mfContext& context,
                                                      const std::string& part, const Model& model,
                                                      const threemf::Object& object,
                                                      const TriangleProperties& triangle) {
  const std::optional<std::uint32_t> pid = triangle.pid ? triangle.pid : object.pid;
  if (!pid) return TriangleProperty3mf{};
  // Missing indices fall back in steps: the first to the object's index or 0, the other two to the
  // first. A triangle that gives only 5 becomes 5, 5, 5.
  const std::uint32_t i1 = triangle.p[0] ? *triangle.p[0] : object.pindex.value_or(0);
  const std::uint32_t i2 = triangle.p[1].value_or(i1);
  const std::uint32_t i3 = triangle.p[2].value_or(i1);
  const auto missing_property = [] {
    return base::make_error("3MF references a missing material property");
  };

  const auto group = model.color_groups.find(*pid);
  if (group != model.color_groups.end() && group->second.size() > max_solid_colors) {
    if (i1 >= group->second.size()) return missing_property();
    auto palette = palette_texture(context, part, *pid, group->second);
    if (!palette.ok()) return std::move(palette).take_error();
    const SceneTexture& texture = context.scene.textures[palette->index];
    // Aims at the texel centre, with integer division picking the row. Index 300 in a 128 by 40
    // palette is column 44, row 2, so u = 44.5 / 128 and v = 2.5 / 40 = 0.0625. All three corners
    // get the same point, which keeps the whole triangle on one texel.
    const double u = (static_cast<double>(i1 % texture.width) + 0.5) / texture.width;
    const double v = (static_cast<double>(i1 / texture.width) + 0.5) / texture.height;
    TriangleProperty3mf q;
    q.kind = Kind::texture;
    q.uv = {{{u, v}, {u, v}, {u, v}}};
    q.texture = palette->index;
    q.sampler = palette->sampler;
    q.has_alpha = palette->has_alpha;
    return q;
  }
  if (const auto coordinates = model.texture_groups.find(*pid);
      coordinates != model.texture_groups.end()) {
    const auto& list = coordinates->second.coordinates;
    // All three corners are checked before the texture is requested, so a bad index or a NaN fails
    // without loading an image.
    for (std::uint32_t index : {i1, i2, i3}) {
      if (index >= list.size())
        return base::make_error("3MF triangle references a missing texture coordinate");
      if (!std::isfinite(list[index][0]) || !std::isfinite(list[index][1])) {
        return base::make_error("3MF contains non-finite texture coordinates");
      }
    }
    auto entry = coordinate_texture(context, part, model, coordinates->second.texid);
    if (!entry.ok()) return std::move(entry).take_error();
    TriangleProperty3mf q;
    q.kind = Kind::texture;
    const std::uint32_t corners[3] = {i1, i2, i3};
    for (int k = 0; k < 3; ++k) {
      // 3MF measures v from the bottom of the image, while the stored rows start at the top, so
      // 0.25 becomes 0.75.
      q.uv[k] = {static_cast<double>(list[corners[k]][0]),
                 1.0 - static_cast<double>(list[corners[k]][1])};
    }
    q.texture = entry->index;
    q.sampler = entry->sampler;
    q.has_alpha = entry->has_alpha;
    return q;
  }
  if (const auto base = model.base_materials.find(*pid); base != model.base_materials.end()) {
    if (i1 >= base->second.size()) return missing_property();
    return solid(base->second[i1]);
  }
  // Only groups of up to 4096 colours get here, as larger ones have already returned as palettes.
  if (group != model.color_groups.end()) {
    if (i1 >= group->second.size()) return missing_property();
    return solid(group->second[i1]);
  }
  // The id exists but names a resource with no colour to read here, so the triangle turns neutral
  // grey. Only an id unknown to the whole model is an error.
  if (model.other_resources.contains(*pid) || model.textures.contains(*pid) ||
      model.objects.contains(*pid)) {
    return solid({190, 190, 190, 255});
  }
  return base::make_error("3MF references missing material " + std::to_string(*pid));
}

}  // namespace korvaine::document::threemf_import

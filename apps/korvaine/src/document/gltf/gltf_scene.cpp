// Scene conversion: buffer budget, base textures, scene choice, the node walk, the drawable
// check and the bounds.
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "apps/korvaine/src/document/gltf/gltf_convert.h"
#include "apps/korvaine/src/document/scene_bounds.h"

namespace korvaine::document {
namespace {

std::uint8_t high_byte(const std::uint8_t* p) { return p[1]; }  // little-endian u16 / 256

std::uint8_t float_byte(const std::uint8_t* p) {
  float f;
  std::memcpy(&f, p, 4);
  if (std::isnan(f)) return 0;
  f = std::fmin(std::fmax(f, 0.0f), 1.0f);
  return static_cast<std::uint8_t>(std::fmin(255.0f, std::round(255.0f * f)));
}

// One derived channel texture: a grey value (or, for specular, the colour) per pixel.
enum class Derive { red, green, blue, alpha, inverse_alpha, rgb };

struct DerivedRow {
  const char* suffix;
  Derive value;
};

TexturePixels derive_pixels(const std::vector<std::uint8_t>& rgba, Derive value) {
  auto out = std::make_shared<std::vector<std::uint8_t>>(rgba.size());
  std::uint8_t* d = out->data();
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    const std::uint8_t* p = &rgba[i];
    std::uint8_t v = 0;
    switch (value) {
      case Derive::red: v = p[0]; break;
      case Derive::green: v = p[1]; break;
      case Derive::blue: v = p[2]; break;
      case Derive::alpha: v = p[3]; break;
      case Derive::inverse_alpha: v = static_cast<std::uint8_t>(255 - p[3]); break;
      case Derive::rgb: break;
    }
    if (value == Derive::rgb) {
      d[i] = p[0];
      d[i + 1] = p[1];
      d[i + 2] = p[2];
    } else {
      d[i] = d[i + 1] = d[i + 2] = v;
    }
    d[i + 3] = 255;
  }
  return out;
}

std::optional<std::uint32_t> texture_info_image(const gltf::Document& document,
                                                const std::optional<gltf::TextureInfo>& info) {
  if (!info) return std::nullopt;
  return document.textures[info->index].source;
}

}  // namespace

GltfChannelRequests gltf_channel_requests(const gltf::Document& document) {
  GltfChannelRequests requests;
  for (std::uint32_t m = 0; m < document.materials.size(); ++m) {
    const gltf::Material& material = document.materials[m];
    if (auto image = texture_info_image(document, material.metallic_roughness_texture)) {
      requests.metallic_roughness.insert(*image);
    }
    std::optional<Material3d> authored = gltf_material_extensions(m, document);
    if (!authored) continue;
    const nlohmann::json& json = (*document.json)["materials"][m];
    if (auto sg = read_gltf_texture_slot(
            json, document, "/extensions/KHR_materials_pbrSpecularGlossiness/specularGlossinessTexture",
            {3}, TextureColorSpace3d::Linear)) {
      requests.specular_glossiness.insert(static_cast<std::uint32_t>(sg->image));
    }
    const std::pair<const OptionalSlot*, const char*> channels[] = {
        {&authored->surface.occlusion, "occlusion"},
        {&authored->layers.clearcoat_map, "clearcoat"},
        {&authored->layers.clearcoat_roughness_map, "clearcoat-roughness"},
        {&authored->volume.transmission_map, "transmission"},
        {&authored->volume.diffuse_transmission_map, "diffuse-transmission"},
        {&authored->volume.thickness_map, "thickness"},
    };
    for (const auto& [slot, name] : channels) {
      if (*slot) requests.channels.insert({static_cast<std::uint32_t>((*slot)->image), name});
    }
  }
  return requests;
}

std::vector<SceneTexture> derive_gltf_channel_textures(const std::vector<SceneTexture>& base,
                                                       const GltfChannelRequests& requests) {
  std::vector<SceneTexture> out;
  for (std::uint32_t i = 0; i < base.size(); ++i) {
    const SceneTexture& image = base[i];
    if (!image.pixels) continue;
    std::vector<DerivedRow> rows;
    if (requests.metallic_roughness.count(i)) {
      rows.push_back({"roughness", Derive::green});
      rows.push_back({"metallic", Derive::blue});
    }
    if (requests.specular_glossiness.count(i)) {
      rows.push_back({"specular", Derive::rgb});
      rows.push_back({"glossiness", Derive::alpha});
      rows.push_back({"roughness", Derive::inverse_alpha});
    }
    const DerivedRow channel_rows[] = {
        {"occlusion", Derive::red},         {"clearcoat", Derive::red},
        {"clearcoat-roughness", Derive::green}, {"transmission", Derive::red},
        {"diffuse-transmission", Derive::alpha}, {"thickness", Derive::green},
    };
    for (const DerivedRow& row : channel_rows) {
      if (requests.channels.count({i, row.suffix})) rows.push_back(row);
    }
    for (const DerivedRow& row : rows) {
      SceneTexture texture;
      texture.name = image.name + "-" + row.suffix;
      texture.pixels = derive_pixels(*image.pixels, row.value);
      texture.width = image.width;
      texture.height = image.height;
      out.push_back(std::move(texture));
    }
  }
  return out;
}

std::vector<std::uint8_t> gltf_image_to_rgba8(const GltfImageData& image) {
  static constexpr std::size_t bytes_per_pixel[] = {1, 2, 3, 4, 2, 4, 6, 8, 12, 16};
  const std::vector<std::uint8_t>& in = image.pixels;
  if (image.format == GltfPixelFormat::R8G8B8A8) return in;
  std::size_t bpp = bytes_per_pixel[static_cast<int>(image.format)];
  std::size_t pixels = in.size() / bpp;
  std::vector<std::uint8_t> out;
  out.reserve(std::size_t(image.width) * image.height * 4);
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::uint8_t* p = in.data() + i * bpp;
    std::uint8_t r, g, b, a = 255;
    switch (image.format) {
      case GltfPixelFormat::R8: r = g = b = p[0]; break;
      case GltfPixelFormat::R8G8: r = g = b = p[0]; a = p[1]; break;
      case GltfPixelFormat::R8G8B8: r = p[0]; g = p[1]; b = p[2]; break;
      case GltfPixelFormat::R16: r = g = b = high_byte(p); break;
      case GltfPixelFormat::R16G16: r = g = b = high_byte(p); a = high_byte(p + 2); break;
      case GltfPixelFormat::R16G16B16: r = high_byte(p); g = high_byte(p + 2); b = high_byte(p + 4); break;
      case GltfPixelFormat::R16G16B16A16:
        r = high_byte(p); g = high_byte(p + 2); b = high_byte(p + 4); a = high_byte(p + 6);
        break;
      case GltfPixelFormat::R32G32B32Float: r = float_byte(p); g = float_byte(p + 4); b = float_byte(p + 8); break;
      case GltfPixelFormat::R32G32B32A32Float:
        r = float_byte(p); g = float_byte(p + 4); b = float_byte(p + 8); a = float_byte(p + 12);
        break;
      default: r = g = b = 0; break;
    }
    out.insert(out.end(), {r, g, b, a});
  }
  return out;
}

ImportedContent convert_gltf_scene(GltfImport import) {
  const gltf::Document& document = import.document;
  // 1. Buffer budget on the declared lengths.
  auto total = gltf::declared_buffer_bytes(document);
  if (!total) return ImportedContent::failure("glTF buffer size overflow");
  if (*total > gltf_buffer_budget_bytes) {
    return ImportedContent::failure("glTF exceeds the 4 GiB buffer budget");
  }
  // 4. Base textures, one per decoded image.
  Scene3d scene;
  for (std::size_t i = 0; i < import.images.size(); ++i) {
    const GltfImageData& image = import.images[i];
    auto rgba = gltf_image_to_rgba8(image);
    if (rgba.size() != std::uint64_t(image.width) * image.height * 4) {
      return ImportedContent::failure("glTF texture contains incomplete pixel data");
    }
    SceneTexture texture;
    texture.name = "gltf-image-" + std::to_string(i);
    texture.pixels = std::make_shared<const std::vector<std::uint8_t>>(std::move(rgba));
    texture.width = image.width;
    texture.height = image.height;
    scene.textures.push_back(std::move(texture));
  }
  // 2, 5. Channel textures the materials ask for, after all base textures.
  if (!scene.textures.empty()) {
    auto derived = derive_gltf_channel_textures(scene.textures, gltf_channel_requests(document));
    for (SceneTexture& texture : derived) scene.textures.push_back(std::move(texture));
  }
  // 7. Scene choice.
  const gltf::Scene* chosen = nullptr;
  if (document.scene) {
    chosen = &document.scenes[*document.scene];
  } else if (!document.scenes.empty()) {
    chosen = &document.scenes.front();
  }
  if (!chosen) return ImportedContent::failure("glTF contains no scene");
  // 8, 9. World matrices and the walk from every root.
  std::vector<Mat4> world = node_world_matrices(document, *chosen, nullptr);
  GltfImportTotals totals;
  for (std::uint32_t root : chosen->nodes) {
    auto walked = walk_gltf_nodes(root, document, identity_mat4, import.buffers, nullptr, world,
                                  scene, totals);
    if (!walked) return ImportedContent::failure(walked.error());
  }
  // 10, 11. Something drawable, then the bounds: segments first, then every mesh vertex.
  if (scene.meshes.empty() && scene.segments.empty()) {
    return ImportedContent::failure("glTF contains no supported triangle or line geometry");
  }
  if (!scene.segments.empty()) scene.bounds = compute_scene_bounds(scene.segments, {});
  finish_scene_bounds(scene);
  // 14. The result; animation clips are not imported yet, so there is no animation source.
  ImportedContent content;
  content.scene = std::move(scene);
  return content;
}

}  // namespace korvaine::document

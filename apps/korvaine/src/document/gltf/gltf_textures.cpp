// The textures of a glTF scene: decoded images to RGBA8 by the pixel-format table, the images
// whose channels the materials read, and the derived channel textures.
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "apps/korvaine/src/document/gltf/gltf_convert.h"
#include "libs/base/parallel.h"

namespace korvaine::document {
namespace {

// Estimated cost of one pixel, for the choice of the pool: a channel texture derived from
// RGBA8, a decoded pixel converted to RGBA8.
constexpr double derive_pixel_ns = 1;
constexpr double convert_pixel_ns = 1.5;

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

// One pass over the RGBA8 source per derived texture; the value is picked outside the loop.
template <class Pick>
void fill_grey(const std::uint8_t* p, std::uint8_t* d, std::size_t pixels, Pick pick) {
  for (std::size_t i = 0; i < pixels; ++i, p += 4, d += 4) {
    std::uint8_t v = pick(p);
    d[0] = d[1] = d[2] = v;
    d[3] = 255;
  }
}

TexturePixels derive_pixels(const std::vector<std::uint8_t>& rgba, Derive value) {
  auto out = std::make_shared<std::vector<std::uint8_t>>(rgba.size());
  const std::uint8_t* p = rgba.data();
  std::uint8_t* d = out->data();
  std::size_t pixels = rgba.size() / 4;
  switch (value) {
    case Derive::red: fill_grey(p, d, pixels, [](const std::uint8_t* q) { return q[0]; }); break;
    case Derive::green: fill_grey(p, d, pixels, [](const std::uint8_t* q) { return q[1]; }); break;
    case Derive::blue: fill_grey(p, d, pixels, [](const std::uint8_t* q) { return q[2]; }); break;
    case Derive::alpha: fill_grey(p, d, pixels, [](const std::uint8_t* q) { return q[3]; }); break;
    case Derive::inverse_alpha:
      fill_grey(p, d, pixels, [](const std::uint8_t* q) { return std::uint8_t(255 - q[3]); });
      break;
    case Derive::rgb:
      for (std::size_t i = 0; i < pixels; ++i, p += 4, d += 4) {
        d[0] = p[0];
        d[1] = p[1];
        d[2] = p[2];
        d[3] = 255;
      }
      break;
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
    if (const auto& sg = material.extensions.specular_glossiness) {
      if (auto slot = read_gltf_texture_slot(sg->specular_glossiness_texture, document, {3},
                                             TextureColorSpace3d::Linear)) {
        requests.specular_glossiness.insert(static_cast<std::uint32_t>(slot->image));
      }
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
  // The list in table order first; the pixels of each entry are then made independently.
  struct Job {
    const SceneTexture* image;
    DerivedRow row;
  };
  std::vector<Job> jobs;
  const DerivedRow channel_rows[] = {
      {"occlusion", Derive::red},         {"clearcoat", Derive::red},
      {"clearcoat-roughness", Derive::green}, {"transmission", Derive::red},
      {"diffuse-transmission", Derive::alpha}, {"thickness", Derive::green},
  };
  for (std::uint32_t i = 0; i < base.size(); ++i) {
    const SceneTexture* image = &base[i];
    if (!image->pixels) continue;
    if (requests.metallic_roughness.count(i)) {
      jobs.push_back({image, {"roughness", Derive::green}});
      jobs.push_back({image, {"metallic", Derive::blue}});
    }
    if (requests.specular_glossiness.count(i)) {
      jobs.push_back({image, {"specular", Derive::rgb}});
      jobs.push_back({image, {"glossiness", Derive::alpha}});
      jobs.push_back({image, {"roughness", Derive::inverse_alpha}});
    }
    for (const DerivedRow& row : channel_rows) {
      if (requests.channels.count({i, row.suffix})) jobs.push_back({image, row});
    }
  }
  std::vector<SceneTexture> out(jobs.size());
  double pixels = 0;
  for (const Job& job : jobs) pixels += double(job.image->width) * job.image->height;
  base::parallel_for_each_weighted(jobs.size(), pixels * derive_pixel_ns, [&](std::size_t j) {
    const Job& job = jobs[j];
    out[j].name = job.image->name + "-" + job.row.suffix;
    out[j].pixels = derive_pixels(*job.image->pixels, job.row.value);
    out[j].width = job.image->width;
    out[j].height = job.image->height;
  });
  return out;
}

std::vector<std::uint8_t> gltf_image_to_rgba8(const GltfImageData& image) {
  static constexpr std::size_t bytes_per_pixel[] = {1, 2, 3, 4, 2, 4, 6, 8, 12, 16};
  const std::vector<std::uint8_t>& in = image.pixels;
  if (image.format == GltfPixelFormat::R8G8B8A8) return in;
  std::size_t bpp = bytes_per_pixel[static_cast<int>(image.format)];
  std::size_t pixels = in.size() / bpp;
  std::vector<std::uint8_t> out(pixels * 4);
  const std::uint8_t* p = in.data();
  std::uint8_t* d = out.data();
  for (std::size_t i = 0; i < pixels; ++i, p += bpp, d += 4) {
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
    d[0] = r;
    d[1] = g;
    d[2] = b;
    d[3] = a;
  }
  return out;
}

base::Result<std::vector<SceneTexture>> build_gltf_base_textures(
    std::vector<GltfImageData> images) {
  std::vector<SceneTexture> textures(images.size());
  std::vector<char> complete(images.size(), 1);
  // RGBA8 images are taken over and cost nothing; the others are converted pixel by pixel.
  double converted_pixels = 0;
  for (const GltfImageData& image : images) {
    if (image.format != GltfPixelFormat::R8G8B8A8)
      converted_pixels += double(image.width) * image.height;
  }
  base::parallel_for_each_weighted(
      images.size(), converted_pixels * convert_pixel_ns, [&](std::size_t i) {
        GltfImageData& image = images[i];
        // RGBA8 pixels are taken over whole; other formats are converted and then released.
        std::vector<std::uint8_t> rgba = image.format == GltfPixelFormat::R8G8B8A8
                                             ? std::move(image.pixels)
                                             : gltf_image_to_rgba8(image);
        image.pixels = std::vector<std::uint8_t>{};
        if (rgba.size() != std::uint64_t(image.width) * image.height * 4) {
          complete[i] = 0;
          return;
        }
        textures[i].name = "gltf-image-" + std::to_string(i);
        textures[i].pixels = std::make_shared<const std::vector<std::uint8_t>>(std::move(rgba));
        textures[i].width = image.width;
        textures[i].height = image.height;
      });
  if (std::find(complete.begin(), complete.end(), 0) != complete.end()) {
    return base::make_error("glTF texture contains incomplete pixel data");
  }
  return textures;
}

void append_gltf_derived_textures(std::vector<SceneTexture>& textures,
                                  const gltf::Document& document) {
  if (textures.empty()) return;
#ifdef __GLIBC__
  // Blocks freed on the worker threads (decoded images, the file's bytes) stay in glibc's
  // per-thread arenas once its mmap threshold has grown to their size, and the allocations
  // below would not reuse them. Hand those pages back first. Images decoded on this thread
  // freed theirs into its own arena, where the allocations below reuse them; a trim would
  // only make them fault in again.
  double pixels = 0;
  for (const SceneTexture& texture : textures) pixels += double(texture.width) * texture.height;
  if (gltf_images_decode_on_pool(textures.size(), pixels)) malloc_trim(0);
#endif
  auto derived = derive_gltf_channel_textures(textures, gltf_channel_requests(document));
  textures.reserve(textures.size() + derived.size());
  for (SceneTexture& texture : derived) textures.push_back(std::move(texture));
}

}  // namespace korvaine::document

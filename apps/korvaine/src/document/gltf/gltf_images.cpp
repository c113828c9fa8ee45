// Image import of a glTF file: EXT_texture_webp sources, the encoded bytes of every image, the
// decoded-image budget admissions (base textures, then the channel textures the materials
// derive from them) in order and before any pixel is decoded, and the decoding itself, which
// runs in parallel when the images are large enough, since each image's result depends on its
// own bytes only.
#include <atomic>
#include <bit>
#include <limits>

#include "apps/korvaine/src/color_space/decoded_image.h"
#include "apps/korvaine/src/color_space/image_budget.h"
#include "apps/korvaine/src/document/gltf/gltf_convert.h"
#include "libs/base/parallel.h"
#include "libs/base/text.h"

namespace korvaine::document {
namespace {

using base::make_error;
namespace fs = std::filesystem;

std::atomic<std::uint64_t> decode_calls{0};
// The test override of the budget; the all-ones value means "none".
constexpr std::uint64_t no_override = std::numeric_limits<std::uint64_t>::max();
std::atomic<std::uint64_t> budget_override{no_override};

// A file name whose extension names the format of a MIME type, for content that carries no
// signature; empty when the type is not an image type the decoders know.
fs::path mime_hint_name(std::string_view mime_type) {
  for (const images::ImageFormatInfo& info : images::image_formats()) {
    if (info.extensions.empty()) continue;
    std::string type = std::string("image/") + info.name;
    if (base::ascii_iequals(mime_type, type)) {
      return fs::path("image").replace_extension(std::string(info.extensions.front()));
    }
    for (std::string_view extension : info.extensions) {
      if (base::ascii_iequals(mime_type, std::string("image/") + std::string(extension))) {
        return fs::path("image").replace_extension(std::string(extension));
      }
    }
  }
  return {};
}

// The importer's pixel formats follow the decoder's layouts one for one.
GltfPixelFormat pixel_format(images::PixelLayout layout) {
  switch (layout) {
    case images::PixelLayout::grey8:
      return GltfPixelFormat::R8;
    case images::PixelLayout::grey_alpha8:
      return GltfPixelFormat::R8G8;
    case images::PixelLayout::rgb8:
      return GltfPixelFormat::R8G8B8;
    case images::PixelLayout::rgba8:
      return GltfPixelFormat::R8G8B8A8;
    case images::PixelLayout::grey16:
      return GltfPixelFormat::R16;
    case images::PixelLayout::grey_alpha16:
      return GltfPixelFormat::R16G16;
    case images::PixelLayout::rgb16:
      return GltfPixelFormat::R16G16B16;
    case images::PixelLayout::rgba16:
      return GltfPixelFormat::R16G16B16A16;
    case images::PixelLayout::rgb32f:
      return GltfPixelFormat::R32G32B32Float;
    case images::PixelLayout::rgba32f:
      return GltfPixelFormat::R32G32B32A32Float;
  }
  return GltfPixelFormat::R8G8B8A8;
}

// 16-bit samples are native-endian in the decoder's images and little-endian here.
static_assert(std::endian::native == std::endian::little);

GltfImageData image_data(images::Image&& decoded) {
  GltfImageData image;
  image.format = pixel_format(decoded.layout);
  image.width = decoded.width;
  image.height = decoded.height;
  image.pixels = std::move(decoded.pixels);
  return image;
}

// The encoded bytes of one image: a range of a buffer (which outlives the import of the
// images) or bytes read from a data URI or a file.
struct EncodedImage {
  std::vector<std::uint8_t> owned;
  std::span<const std::uint8_t> bytes;
  fs::path hint;  // a name whose extension carries the MIME type, for unsigned content
};

// A range of a buffer named by a buffer view, checked against the buffer's bytes before any is
// read.
base::Result<std::span<const std::uint8_t>> view_bytes(const gltf::Document& document,
                                                       const gltf::BufferData& buffers,
                                                       std::uint32_t view_index,
                                                       const char* overflow_text,
                                                       const char* outside_text) {
  if (view_index >= document.buffer_views.size()) return make_error(outside_text);
  const gltf::BufferView& view = document.buffer_views[view_index];
  std::uint64_t start = view.byte_offset;
  if (view.byte_length > std::numeric_limits<std::uint64_t>::max() - start) {
    return make_error(overflow_text);
  }
  std::uint64_t end = start + view.byte_length;
  if (view.buffer >= buffers.size() || buffers[view.buffer].size < end) {
    return make_error(outside_text);
  }
  return buffers[view.buffer].span().subspan(start, view.byte_length);
}

base::Result<EncodedImage> encoded_image(const gltf::Document& document,
                                         const gltf::BufferData& buffers, std::uint32_t index,
                                         const std::optional<fs::path>& base_folder, bool webp) {
  const gltf::Image& image = document.images[index];
  EncodedImage out;
  if (image.buffer_view) {
    auto bytes =
        webp ? view_bytes(document, buffers, *image.buffer_view, "WebP buffer view length overflow",
                          "WebP buffer view exceeds its buffer")
             : view_bytes(document, buffers, *image.buffer_view, "the buffer view length overflows",
                          "the buffer view exceeds its buffer");
    if (!bytes) return std::move(bytes).take_error();
    out.bytes = *bytes;
    if (image.mime_type) out.hint = mime_hint_name(*image.mime_type);
    return out;
  }
  auto source = gltf::read_gltf_image_source(document, buffers, index, base_folder);
  if (!source) return std::move(source).take_error();
  out.owned = std::move(source->bytes);
  out.bytes = out.owned;
  out.hint = mime_hint_name(source->mime_type);
  return out;
}

base::Result<images::ImageInfo> encoded_info(const EncodedImage& image, bool webp) {
  if (webp) return images::read_webp_info(image.bytes);
  images::DecodeOptions probe;
  probe.format_hint = images::format_from_extension(image.hint);
  return images::read_image_info(image.bytes, probe);
}

base::Result<GltfImageData> decode_encoded(const EncodedImage& image, bool webp) {
  decode_calls.fetch_add(1, std::memory_order_relaxed);
  // 8-bit images are decoded straight into the RGBA8 the scene keeps, so the base texture
  // takes the decoder's buffer over instead of converting a copy.
  color_space::ImageFileOptions options;
  options.rgba8 = true;
  auto decoded = webp ? images::decode_webp_rgba8(image.bytes)
                      : color_space::decode_image_bytes(image.bytes, image.hint, options);
  if (!decoded) return std::move(decoded).take_error();
  return image_data(std::move(*decoded));
}

std::string image_error(std::size_t index, bool webp, const std::string& reason) {
  return std::string(webp ? "could not import glTF WebP image " : "could not import glTF image ") +
         std::to_string(index) + ": " + reason;
}

// How many channel textures the materials derive from image `i` (the rows of the derived
// texture table that apply to it).
std::uint32_t derived_texture_count(const GltfChannelRequests& requests, std::uint32_t i) {
  std::uint32_t count = 0;
  if (requests.metallic_roughness.count(i)) count += 2;
  if (requests.specular_glossiness.count(i)) count += 3;
  for (const auto& [image, channel] : requests.channels) count += image == i;
  return count;
}

}  // namespace

void set_gltf_texture_budget_override(std::optional<std::uint64_t> pixels) {
  budget_override.store(pixels ? std::min(*pixels, no_override - 1) : no_override);
}

std::uint64_t gltf_texture_budget_pixels() {
  std::uint64_t pixels = budget_override.load();
  return pixels == no_override ? color_space::decoded_image_budget_pixels() : pixels;
}

bool gltf_images_decode_on_pool(std::size_t images, double pixels) {
  return images > 1 && base::parallel_pays(pixels * gltf_decode_pixel_ns);
}

std::uint64_t gltf_image_decode_count() {
  return decode_calls.load();
}

std::vector<bool> gltf_webp_images(const gltf::Document& document) {
  std::vector<bool> flags(document.images.size(), false);
  for (const gltf::Texture& texture : document.textures) {
    if (texture.webp && texture.source) flags[*texture.source] = true;
  }
  return flags;
}

base::Result<GltfImageData> read_gltf_webp_image(const gltf::Document& document,
                                                 const gltf::BufferData& buffers,
                                                 std::uint32_t image,
                                                 const std::optional<fs::path>& base_folder) {
  auto encoded = encoded_image(document, buffers, image, base_folder, true);
  if (!encoded) return std::move(encoded).take_error();
  return decode_encoded(*encoded, true);
}

base::Result<std::vector<GltfImageData>> collect_gltf_image_data(
    const gltf::Document& document, const gltf::BufferData& buffers,
    const std::optional<fs::path>& base_folder, const std::vector<bool>& webp_flags,
    std::uint64_t budget_pixels) {
  const std::size_t count = document.images.size();
  auto is_webp = [&](std::size_t i) { return i < webp_flags.size() && webp_flags[i]; };
  // Sources and headers first, in index order, with each base texture admitted as it comes.
  std::vector<EncodedImage> encoded;
  std::vector<images::ImageInfo> infos;
  encoded.reserve(count);
  infos.reserve(count);
  color_space::DecodedImageBudget budget{budget_pixels};
  for (std::size_t i = 0; i < count; ++i) {
    auto source =
        encoded_image(document, buffers, static_cast<std::uint32_t>(i), base_folder, is_webp(i));
    if (!source) return make_error(image_error(i, is_webp(i), source.error()));
    auto info = encoded_info(*source, is_webp(i));
    if (!info) return make_error(image_error(i, is_webp(i), info.error()));
    if (auto admitted = budget.admit(info->width, info->height, "glTF textures"); !admitted) {
      return std::move(admitted).take_error();
    }
    encoded.push_back(std::move(*source));
    infos.push_back(*info);
  }
  // Then the channel textures, image by image, each at the size of its image.
  const GltfChannelRequests requests = gltf_channel_requests(document);
  for (std::uint32_t i = 0; i < count; ++i) {
    for (std::uint32_t k = derived_texture_count(requests, i); k > 0; --k) {
      auto admitted = budget.admit(infos[i].width, infos[i].height, "glTF material textures");
      if (!admitted) return std::move(admitted).take_error();
    }
  }
  // Every image is admitted: decode them all; the first failure in index order decides.
  std::vector<base::Result<GltfImageData>> decoded(count, make_error(""));
  double pixels = 0;
  for (const images::ImageInfo& info : infos) pixels += double(info.width) * info.height;
  base::parallel_for_each_weighted(count, pixels * gltf_decode_pixel_ns, [&](std::size_t i) {
    decoded[i] = decode_encoded(encoded[i], is_webp(i));
    encoded[i] = EncodedImage{};  // the encoded bytes are no longer needed
  });
  std::vector<GltfImageData> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (!decoded[i]) return make_error(image_error(i, is_webp(i), decoded[i].error()));
    out.push_back(std::move(*decoded[i]));
  }
  return out;
}

}  // namespace korvaine::document

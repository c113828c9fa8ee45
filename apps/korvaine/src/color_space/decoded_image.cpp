#include "apps/korvaine/src/color_space/decoded_image.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "libs/base/files.h"

namespace korvaine::color_space {
namespace {

base::Result<DecodedImage> decode_scalar_exr(std::span<const std::uint8_t> bytes,
                                             const images::DecodeLimits& limits) {
  auto layer = images::read_exr_layer(bytes, limits);
  if (!layer) return std::move(layer).take_error();
  const images::ExrChannel* chosen = nullptr;
  for (const images::ExrChannel& channel : layer->channels) {
    if (channel.name == "Y") chosen = &channel;
  }
  if (!chosen && layer->channels.size() == 1) chosen = &layer->channels.front();
  if (!chosen) return base::make_error("EXR has neither RGB nor a scalar channel");
  if (layer->width > UINT32_MAX || layer->height > UINT32_MAX) {
    return base::make_error("EXR layer size " + std::to_string(layer->width) + " × " +
                            std::to_string(layer->height) + " does not fit in 32 bits");
  }
  std::uint64_t count = layer->width * layer->height;
  if (chosen->samples.size() < count) {
    return base::make_error("EXR scalar channel dimensions do not match its pixels");
  }
  DecodedImage image;
  image.layout = images::PixelLayout::grey8;
  image.width = static_cast<std::uint32_t>(layer->width);
  image.height = static_cast<std::uint32_t>(layer->height);
  image.color = images::ColorDescription{};
  image.pixels.resize(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    float v = chosen->samples[i];
    v = v > 0.0f ? std::min(v, 1.0f) : 0.0f;  // NaN and negatives to 0
    image.pixels[i] = static_cast<std::uint8_t>(std::min(std::round(v * 255.0f), 255.0f));
  }
  return image;
}

}  // namespace

base::Result<DecodedImage> decode_image_bytes(std::span<const std::uint8_t> bytes,
                                              const std::filesystem::path& path,
                                              const ImageFileOptions& options) {
  images::DecodeOptions decode;
  decode.limits = options.limits;
  decode.format_hint = images::format_from_extension(path);
  decode.on_read = options.on_read;
  decode.rgba8 = options.rgba8;
  auto image = images::decode_image(bytes, decode);
  if (image.ok()) return image;
  if (base::lowercase_extension(path) != "exr") return image;
  return decode_scalar_exr(bytes, options.limits);
}

base::Result<DecodedImage> decode_image_file(const std::filesystem::path& path,
                                             const ImageFileOptions& options) {
  auto bytes = base::read_file(path, options.max_file_bytes);
  if (!bytes) return std::move(bytes).take_error();
  return decode_image_bytes(*bytes, path, options);
}

base::Result<DecodedImage> decode_image_file(const std::filesystem::path& path) {
  return decode_image_file(path, ImageFileOptions{});
}

}  // namespace korvaine::color_space

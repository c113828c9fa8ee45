/*
 * Decodes a PNG into the pixels of a square icon, refusing any size but the one asked for.
 */
#include "apps/korvaine/src/app/icon/application_icon.h"

#include <string>

#include "formats/images/image_codecs.h"

namespace korvaine::app {

base::Result<std::vector<std::uint8_t>> decode_icon(std::span<const std::uint8_t> png,
                                                    std::uint32_t size_px) {
  images::DecodeOptions options;
  // The limits only cap the size; a 128 x 128 image asked for as 256 passes them and is caught by
  // the exact check below.
  options.limits.max_width = size_px;
  options.limits.max_height = size_px;
  options.rgba8 = true;
  auto image = images::decode_image(png, options);
  if (!image) return base::prefix_error("could not decode the window icon: ", image.error());
  if (image->width != size_px || image->height != size_px) {
    return base::make_error("could not decode the window icon: it is " +
                            std::to_string(image->width) + " x " + std::to_string(image->height) +
                            " pixels, not " + std::to_string(size_px) + " x " +
                            std::to_string(size_px));
  }
  // An image already in RGBA is moved from, so `image` must not be used after this.
  images::Image rgba =
      image->layout == images::PixelLayout::rgba8 ? std::move(*image) : images::to_rgba8(*image);
  // A member is not moved implicitly on return; without the move the pixels would be copied.
  return std::move(rgba.pixels);
}

}  // namespace korvaine::app

// BMP, TGA and GIF (first frame) through stb_image. libstb holds the implementation; only the
// declarations are included here. The decoder reads through callbacks so that its progress
// over the input can be reported.
#include <stb/stb_image.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "formats/images/codecs_internal.h"

namespace korvaine::images::detail {
namespace {

struct StbSource {
  Bytes bytes;
  std::size_t position = 0;
  const DecodeOptions* options = nullptr;
};

int stb_read(void* user, char* out, int size) {
  auto* source = static_cast<StbSource*>(user);
  std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(std::max(size, 0)),
                                            source->bytes.size() - source->position);
  std::memcpy(out, source->bytes.data() + source->position, count);
  source->position += count;
  if (source->options->on_read) source->options->on_read(source->position);
  return static_cast<int>(count);
}

void stb_skip(void* user, int count) {
  auto* source = static_cast<StbSource*>(user);
  // stb skips backwards (negative counts) only to re-read what it just read.
  if (count < 0) {
    std::size_t back = std::min<std::size_t>(
        static_cast<std::size_t>(-static_cast<long long>(count)), source->position);
    source->position -= back;
  } else {
    source->position += std::min<std::size_t>(static_cast<std::size_t>(count),
                                              source->bytes.size() - source->position);
  }
}

int stb_eof(void* user) {
  auto* source = static_cast<StbSource*>(user);
  return source->position >= source->bytes.size() ? 1 : 0;
}

constexpr stbi_io_callbacks callbacks{stb_read, stb_skip, stb_eof};

PixelLayout layout_for(int components) {
  switch (components) {
    case 1:
      return PixelLayout::grey8;
    case 2:
      return PixelLayout::grey_alpha8;
    case 3:
      return PixelLayout::rgb8;
    default:
      return PixelLayout::rgba8;
  }
}

std::string failure_text(ImageFormat format) {
  const char* reason = stbi_failure_reason();
  return std::string("could not decode ") + format_name(format) +
         " image: " + (reason ? reason : "unknown error");
}

}  // namespace

base::Result<ImageInfo> stb_info(Bytes bytes, ImageFormat format, const DecodeOptions&) {
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) {
    return base::make_error(std::string("could not decode ") + format_name(format) +
                            " image: the file is too large");
  }
  int width = 0, height = 0, components = 0;
  if (!stbi_info_from_memory(bytes.data(), static_cast<int>(bytes.size()), &width, &height,
                             &components)) {
    return base::make_error(failure_text(format));
  }
  if (width <= 0 || height <= 0) {
    return base::make_error(std::string("could not decode ") + format_name(format) +
                            " image: the image is empty");
  }
  return ImageInfo{format, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                   layout_for(components)};
}

base::Result<Image> stb_decode(Bytes bytes, ImageFormat format, const DecodeOptions& options) {
  auto info = stb_info(bytes, format, options);
  if (!info) return std::move(info).take_error();
  // stb decodes into its own buffer, which is then copied: count it as working memory. The
  // header may under-report the channels (a BMP's alpha is known only from its pixels), so the
  // check assumes four.
  std::uint64_t extra = std::uint64_t{info->width} * info->height * 4;
  if (auto fits = check_decode_size(info->width, info->height, PixelLayout::rgba8, extra,
                                    options.limits, format_name(format), bytes.size());
      !fits) {
    return std::move(fits).take_error();
  }
  StbSource source{bytes, 0, &options};
  int width = 0, height = 0, components = 0;
  std::unique_ptr<stbi_uc, void (*)(void*)> pixels(
      stbi_load_from_callbacks(&callbacks, &source, &width, &height, &components, 0),
      stbi_image_free);
  if (!pixels) return base::make_error(failure_text(format));
  if (static_cast<std::uint32_t>(width) != info->width ||
      static_cast<std::uint32_t>(height) != info->height) {
    return base::make_error(std::string("could not decode ") + format_name(format) +
                            " image: the header and the pixels disagree");
  }
  Image image;
  image.layout = layout_for(components);
  image.width = info->width;
  image.height = info->height;
  image.pixels.assign(pixels.get(), pixels.get() + image.row_bytes() * image.height);
  return image;
}

}  // namespace korvaine::images::detail

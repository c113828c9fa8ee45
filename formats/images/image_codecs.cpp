/*
 * Picks the codec for a block of encoded bytes and passes the bytes on to it. read_image_info and
 * decode_image choose in the same order: a forced format, then the signature found in the content,
 * then the caller's hint. Names and extensions come from one table, while the choice of codec is a
 * switch in each of the two functions, so a new format needs all three. The size check at the end
 * is for the codecs to call once they know the dimensions from the header, before pixel memory is
 * allocated.
 */
#include "formats/images/image_codecs.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "formats/images/codecs_internal.h"
#include "libs/base/files.h"

namespace korvaine::images {
namespace {

using namespace std::string_view_literals;

// The table rows hold spans into these arrays, so the arrays need static storage. Entries are
// compared exactly with a lower-cased extension and must be lower case themselves.
constexpr std::array png_ext{"png"sv};
constexpr std::array jpeg_ext{"jpg"sv, "jpeg"sv, "jpe"sv, "jfif"sv};
constexpr std::array tiff_ext{"tif"sv, "tiff"sv};
constexpr std::array webp_ext{"webp"sv};
constexpr std::array exr_ext{"exr"sv};
constexpr std::array bmp_ext{"bmp"sv};
constexpr std::array tga_ext{"tga"sv, "icb"sv, "vda"sv, "vst"sv};
constexpr std::array gif_ext{"gif"sv};

// Rows are found by their format value, not by position, so their order does not matter. `unknown`
// has no row.
const std::array<ImageFormatInfo, 8> format_table{{
    {ImageFormat::png, "PNG", png_ext},
    {ImageFormat::jpeg, "JPEG", jpeg_ext},
    {ImageFormat::tiff, "TIFF", tiff_ext},
    {ImageFormat::webp, "WebP", webp_ext},
    {ImageFormat::exr, "OpenEXR", exr_ext},
    {ImageFormat::bmp, "BMP", bmp_ext},
    {ImageFormat::tga, "TGA", tga_ext},
    {ImageFormat::gif, "GIF", gif_ext},
}};

// The length test comes first, so short input is simply no match. The literals passed in carry the
// sv suffix, which keeps zero bytes inside a signature; a plain C string would end at the first
// one and \"MM\\0*\" would match on \"MM\" alone.
bool starts_with(std::span<const std::uint8_t> bytes, std::string_view magic, std::size_t at = 0) {
  if (bytes.size() < at + magic.size()) return false;
  return std::memcmp(bytes.data() + at, magic.data(), magic.size()) == 0;
}

}  // namespace

std::span<const ImageFormatInfo> image_formats() {
  return format_table;
}

// The names are string literals, so the returned pointer stays valid for the whole run.
const char* format_name(ImageFormat format) {
  for (const ImageFormatInfo& row : format_table) {
    if (row.format == format) return row.name;
  }
  return "unknown";
}

// The first match wins. Signatures at the start are tried before the TGA footer, which sits at the
// very end of the data.
ImageFormat detect_image_format(std::span<const std::uint8_t> bytes) {
  if (starts_with(bytes, "\x89PNG\r\n\x1a\n"sv)) return ImageFormat::png;
  if (starts_with(bytes, "\xff\xd8\xff"sv)) return ImageFormat::jpeg;
  if (starts_with(bytes, "II*\0"sv) || starts_with(bytes, "MM\0*"sv) ||
      starts_with(bytes, "II+\0"sv) || starts_with(bytes, "MM\0+"sv)) {
    return ImageFormat::tiff;
  }
  // RIFF is a container used by other formats too, so the form type at offset 8, after the 4-byte
  // chunk size, has to match as well.
  if (starts_with(bytes, "RIFF"sv) && starts_with(bytes, "WEBP"sv, 8)) return ImageFormat::webp;
  if (starts_with(bytes, "\x76\x2f\x31\x01"sv)) return ImageFormat::exr;
  if (starts_with(bytes, "GIF87a"sv) || starts_with(bytes, "GIF89a"sv)) return ImageFormat::gif;
  // "BM" alone is weak; a BMP also stores a header size of 12 or 40..124 at offset 14.
  if (starts_with(bytes, "BM"sv) && bytes.size() >= 18) {
    // Assembled byte by byte as little-endian, so the result does not depend on the host: 40 0 0 0
    // gives 40. The last byte is made unsigned before the shift because a value of 128 or more
    // would reach the sign bit of an int. The 18 bytes required above cover offsets 14 to 17.
    std::uint32_t header =
        bytes[14] | bytes[15] << 8 | bytes[16] << 16 | static_cast<std::uint32_t>(bytes[17]) << 24;
    if (header == 12 || (header >= 40 && header <= 124)) return ImageFormat::bmp;
  }
  // The length is given explicitly because the footer text includes its closing zero byte.
  constexpr std::string_view tga_footer{"TRUEVISION-XFILE.\0", 18};
  // The size test must stay first: on shorter input the subtraction could wrap.
  if (bytes.size() >= 44 && starts_with(bytes, tga_footer, bytes.size() - tga_footer.size())) {
    return ImageFormat::tga;
  }
  return ImageFormat::unknown;
}

ImageFormat format_from_extension(const std::filesystem::path& path) {
  std::string ext = base::lowercase_extension(path);
  if (ext.empty()) return ImageFormat::unknown;
  for (const ImageFormatInfo& row : format_table) {
    for (std::string_view candidate : row.extensions) {
      if (candidate == ext) return row.format;
    }
  }
  return ImageFormat::unknown;
}

// The hint counts only when the content is not recognised: PNG bytes with a JPEG hint resolve to
// PNG.
base::Result<ImageFormat> resolve_image_format(std::span<const std::uint8_t> bytes,
                                               ImageFormat hint) {
  ImageFormat format = detect_image_format(bytes);
  if (format == ImageFormat::unknown) format = hint;
  if (format == ImageFormat::unknown) {
    return base::make_error("The image format could not be determined from the content");
  }
  return format;
}

base::Result<ImageInfo> read_image_info(std::span<const std::uint8_t> bytes,
                                        const DecodeOptions& options) {
  // A forced format skips detection entirely, so the bytes go to that codec even when their
  // signature says otherwise.
  auto format = options.forced_format != ImageFormat::unknown
                    ? base::Result<ImageFormat>(options.forced_format)
                    : resolve_image_format(bytes, options.format_hint);
  if (!format) return std::move(format).take_error();
  switch (*format) {
    case ImageFormat::png:
      return detail::png_info(bytes, options);
    case ImageFormat::jpeg:
      return detail::jpeg_info(bytes, options);
    case ImageFormat::tiff:
      return detail::tiff_info(bytes, options);
    case ImageFormat::webp:
      return detail::webp_info(bytes, options);
    case ImageFormat::exr:
      return detail::exr_info(bytes, options);
    case ImageFormat::bmp:
    case ImageFormat::tga:
    case ImageFormat::gif:
      return detail::stb_info(bytes, *format, options);
    // Not expected here, since a forced format is tested against unknown and resolve_image_format
    // fails rather than return it.
    case ImageFormat::unknown:
      break;
  }
  return base::make_error("The image format could not be determined from the content");
}

base::Result<Image> decode_image(std::span<const std::uint8_t> bytes,
                                 const DecodeOptions& options) {
  auto format = options.forced_format != ImageFormat::unknown
                    ? base::Result<ImageFormat>(options.forced_format)
                    : resolve_image_format(bytes, options.format_hint);
  if (!format) return std::move(format).take_error();
  // Starts out as an error, so the `unknown` case can just break and leave it in place; the other
  // cases overwrite it.
  base::Result<Image> result = base::make_error("The image format could not be determined");
  switch (*format) {
    case ImageFormat::png:
      result = detail::png_decode(bytes, options);
      break;
    case ImageFormat::jpeg:
      result = detail::jpeg_decode(bytes, options);
      break;
    case ImageFormat::tiff:
      result = detail::tiff_decode(bytes, options);
      break;
    case ImageFormat::webp:
      result = detail::webp_decode(bytes, options);
      break;
    case ImageFormat::exr:
      result = detail::exr_decode(bytes, options);
      break;
    case ImageFormat::bmp:
    case ImageFormat::tga:
    case ImageFormat::gif:
      result = detail::stb_decode(bytes, *format, options);
      break;
    case ImageFormat::unknown:
      break;
  }
  // Catches what a codec did not already deliver as RGBA8, such as an rgb8 or grey8 result. 16-bit
  // and float images fail the sample type test and pass through unchanged.
  if (result.ok() && options.rgba8 && sample_type(result->layout) == SampleType::u8 &&
      result->layout != PixelLayout::rgba8) {
    result = to_rgba8(*result);
  }
  // The closing progress call is made only after success and reports the whole input length,
  // however much the codec read.
  if (result.ok() && options.on_read) options.on_read(bytes.size());
  return result;
}

namespace detail {

// Applies three bounds in turn: the sides, the absolute memory budget, and the memory that the
// amount of input can justify. Each failure has its own message.
base::Result<void> check_decode_size(std::uint32_t width, std::uint32_t height, PixelLayout layout,
                                     std::uint64_t extra_bytes, const DecodeLimits& limits,
                                     const char* what, std::uint64_t input_bytes) {
  std::string size = std::to_string(width) + " × " + std::to_string(height);
  if (width == 0 || height == 0) {
    return base::make_error(std::string(what) + " image of " + size + " pixels is empty");
  }
  if (width > limits.max_width || height > limits.max_height) {
    return base::make_error(std::string(what) + " image of " + size +
                            " pixels exceeds the limit of " + std::to_string(limits.max_width) +
                            " × " + std::to_string(limits.max_height) + " pixels");
  }
  // pixels × bytes per pixel can pass 64 bits: compare by division instead.
  std::uint64_t pixels = std::uint64_t{width} * height;
  std::uint64_t per_pixel = bytes_per_pixel(layout);
  std::uint64_t budget = limits.max_alloc_bytes;
  // `extra_bytes` is compared first, so the subtraction cannot wrap. With the default 1 GiB and
  // 16-byte rgba32f pixels the quotient is 67108864, so 8192 × 8192 is just admitted.
  bool over = extra_bytes > budget || pixels > (budget - extra_bytes) / per_pixel;
  if (over) {
    return base::make_error(std::string(what) + " image of " + size +
                            " pixels exceeds the decoding memory limit of " +
                            std::to_string(limits.max_alloc_bytes) + " bytes");
  }
  const std::uint64_t per_input = limits.max_alloc_bytes_per_input_byte;
  // Applies the input bound only where it can be tighter than the budget already checked, which
  // also keeps the product below from overflowing. With the defaults, (1 GiB - 64 MiB) / 1024 =
  // 983040, so larger inputs skip it. The min stops the subtraction from wrapping when the
  // allowance exceeds the budget.
  if (per_input != 0 && input_bytes <= (budget - std::min(budget, limits.input_allowance_bytes)) / per_input) {
    // With the defaults, 1000 input bytes allow 1024000 + 67108864 = 68132864 bytes, or 17033216
    // rgba8 pixels: 4096 × 4096 passes and 5000 × 5000 is refused.
    const std::uint64_t described = input_bytes * per_input + limits.input_allowance_bytes;
    if (extra_bytes > described || pixels > (described - extra_bytes) / per_pixel) {
      return base::make_error(std::string(what) + " image of " + size + " pixels is more than its " +
                              std::to_string(input_bytes) + " bytes can describe (limit " +
                              std::to_string(described) + " bytes)");
    }
  }
  return {};
}

// Codecs get their output buffer here, so the check cannot be left out or done after the
// allocation. On failure the caller receives the error from the check unchanged.
base::Result<Image> allocate_decoded_image(const ImageInfo& info, std::uint64_t extra_bytes,
                                           const DecodeLimits& limits, std::uint64_t input_bytes) {
  if (auto fits = check_decode_size(info.width, info.height, info.layout, extra_bytes, limits,
                                    format_name(info.format), input_bytes);
      !fits) {
    return std::move(fits).take_error();
  }
  Image image;
  image.layout = info.layout;
  image.width = info.width;
  image.height = info.height;
  // The check has bounded this product by max_alloc_bytes, so it cannot wrap in 64 bits. The
  // result satisfies is_consistent, and rows that a decoder does not write stay zero.
  image.pixels.resize(image.row_bytes() * image.height);
  return image;
}

}  // namespace detail
}  // namespace korvaine::images

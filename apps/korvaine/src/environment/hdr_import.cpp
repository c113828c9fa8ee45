/*
 * Loads a panorama from an OpenEXR or Ultra HDR JPEG file and passes it to the light estimate. The
 * extension picks the decoder, and cheap checks come before costly ones: file size, header,
 * dimensions, free memory, then the pixels. Both routes end in a DecodedPanorama of RGBA floats,
 * so nothing after them depends on the file type. Failures travel back as base::Result errors with
 * text for the user, and the first one ends the import.
 */
#include "apps/korvaine/src/environment/hdr_import.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "apps/korvaine/src/color_space/image_budget.h"
#include "formats/images/image_codecs.h"
#include "libs/base/files.h"

namespace korvaine::environment {
namespace {

constexpr std::uint64_t mib = 1 << 20;

std::string mib_text(std::uint64_t bytes) {
  return std::to_string(bytes / mib);
}

// Compares against the maximum minus b, because a + b could already have wrapped. A sum that is
// too large stays at the maximum and so still fails a bounds test, where a wrapped one might pass.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  return b != 0 && a > std::numeric_limits<std::uint64_t>::max() / b
             ? std::numeric_limits<std::uint64_t>::max()
             : a * b;
}

// The decoded OpenEXR image as RGBA floats: RGB(A) as stored, alpha 1 where the file has none
// (grey files arrive with Y in each colour channel).
DecodedPanorama panorama_from_exr(images::Image image) {
  // A layout other than rgba32f is read as three tightly packed floats per pixel. Values are
  // copied unclamped: negatives and NaN are dealt with later, in the environment preparation.
  DecodedPanorama out{image.width, image.height, {}};
  const std::size_t n = std::size_t{image.width} * image.height;
  if (image.layout == images::PixelLayout::rgba32f) {
    out.pixels.resize(n * 4);
    std::memcpy(out.pixels.data(), image.pixels.data(), n * 16);
    return out;
  }
  out.pixels.resize(n * 4);
  const float* in = reinterpret_cast<const float*>(image.pixels.data());
  for (std::size_t i = 0; i < n; ++i) {
    for (int c = 0; c < 3; ++c) out.pixels[i * 4 + c] = in[i * 3 + c];
    out.pixels[i * 4 + 3] = 1.0f;
  }
  return out;
}

base::Result<DecodedPanorama> import_exr(const base::MappedFile& mapping,
                                         const images::ImageInfo& header,
                                         const HdrImportLimits& limits) {
  images::DecodeOptions decode{.limits = {.max_width = limits.max_width,
                                          .max_height = limits.max_height,
                                          .max_alloc_bytes = limits.exr_max_alloc_bytes},
                               .forced_format = images::ImageFormat::exr,
                               .exr_grey_from_luminance = true};
  auto image = images::decode_image(mapping.bytes(), decode);
  if (!image) return base::make_error("could not decode OpenEXR: " + image.error());
  // The size and memory checks were made on the header read earlier. A file that changed in
  // between could decode to another size, and those checks would not cover it.
  if (image->width != header.width || image->height != header.height) {
    return base::make_error("OpenEXR dimensions changed during decode");
  }
  return panorama_from_exr(std::move(*image));
}

}  // namespace

base::Result<void> check_hdr_limits(std::uint32_t width, std::uint32_t height,
                                    std::uint64_t byte_length, const HdrImportLimits& limits) {
  if (width < 1 || width > limits.max_width || height < 1 || height > limits.max_height) {
    return base::make_error("HDR must be at most " + std::to_string(limits.max_width) + " × " +
                            std::to_string(limits.max_height) + " pixels");
  }
  // The product is 64-bit: in 32 bits a height of 2147483648 would double to 0. 4096 × 2048
  // passes, 4096 × 2047 does not.
  if (width != std::uint64_t{height} * 2)
    return base::make_error("HDR must be a 2:1 equirectangular image");
  if (byte_length > limits.max_file_bytes || std::uint64_t{width} * height > limits.max_pixels) {
    return base::make_error("HDR exceeds the encoded or CPU working-memory limit");
  }
  return {};
}

base::Result<void> check_hdr_memory(std::uint32_t width, std::uint32_t height,
                                    std::uint64_t available_bytes, const HdrImportLimits& limits) {
  // An available figure of 0 skips the check and lets the import go on, instead of refusing every
  // file.
  if (available_bytes == 0) return {};
  const std::uint64_t need =
      saturating_add(saturating_mul(std::uint64_t{width} * height, limits.working_bytes_per_pixel),
                     limits.system_reserve_bytes);
  if (available_bytes >= need) return {};
  // Need is rounded up and the available figure down, so the message cannot show two equal
  // numbers. With 10 MiB free and a need of 10 MiB plus one byte it says 11 and 10.
  const std::uint64_t need_mib = need / mib + (need % mib != 0);
  return base::make_error("HDR needs about " + std::to_string(need_mib) +
                          " MiB of free RAM including the system reserve; " +
                          mib_text(available_bytes) + " MiB is available");
}

base::Result<DecodedPanorama> panorama_from_rendition(const ultrahdr::HdrRendition& r,
                                                      std::uint32_t width, std::uint32_t height) {
  if (r.width != width || r.height != height || r.layout != images::PixelLayout::rgba32f) {
    return base::make_error("Ultra HDR reconstruction has unexpected dimensions or format");
  }
  const std::size_t row_floats = std::size_t{width} * 4;
  // The stride must be whole floats because rows are stepped with float pointers. The last row may
  // lack its padding: width 4, height 2 and a stride of 80 bytes need 20 + 16 = 36 floats, not 40.
  // Testing height first keeps height − 1 from wrapping.
  if (r.row_stride_bytes % sizeof(float) != 0 || r.row_stride_bytes < row_floats * sizeof(float) ||
      (height > 0 &&
       r.pixels.size() < (height - 1) * (r.row_stride_bytes / sizeof(float)) + row_floats)) {
    return base::make_error("Ultra HDR pixel buffer has invalid size");
  }
  const bool convert = r.primaries != ultrahdr::ColorPrimaries::bt709;
  const auto matrix = ultrahdr::rgb_to_bt709_matrix(r.primaries);
  float m[3][3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) m[i][j] = float(matrix[i][j]);
  DecodedPanorama out{width, height, std::vector<float>(row_floats * height)};
  for (std::uint32_t y = 0; y < height; ++y) {
    const float* in = r.pixels.data() + y * (r.row_stride_bytes / sizeof(float));
    float* o = out.pixels.data() + y * row_floats;
    for (std::uint32_t x = 0; x < width; ++x) {
      const float* p = in + x * 4;
      float rgb[3] = {p[0], p[1], p[2]};
      if (convert) {
        // Reads from `p` and writes to `rgb`, so a row of the matrix does not see channels that
        // were already converted. Colours outside BT.709 can turn negative here and are cut to 0
        // below.
        for (int i = 0; i < 3; ++i) rgb[i] = m[i][0] * p[0] + m[i][1] * p[1] + m[i][2] * p[2];
      }
      for (int c = 0; c < 3; ++c) o[x * 4 + c] = rgb[c] > 0 ? rgb[c] : 0.0f;  // NaN gives 0
      o[x * 4 + 3] = 1.0f;
    }
  }
  if (out.pixels.size() != std::size_t{width} * height * 4)
    return base::make_error("Ultra HDR pixel buffer has invalid size");
  return out;
}

base::Result<DecodedPanorama> decode_ultra_hdr_environment(std::span<const std::uint8_t> bytes,
                                                           const HdrImportLimits& limits) {
  const images::DecodeOptions header_options{
      .limits = {.max_alloc_bytes = limits.jpeg_header_alloc_bytes},
      .forced_format = images::ImageFormat::jpeg};
  auto header = images::read_image_info(bytes, header_options);
  if (!header) return base::make_error("invalid JPEG header: " + header.error());
  // Repeats the caller's check on the bytes that will really be decoded, since the earlier one
  // looked at a separate mapping of the file.
  if (auto fits = check_hdr_limits(header->width, header->height, bytes.size(), limits); !fits) {
    return std::move(fits).take_error();
  }
  auto directory = ultrahdr::read_ultrahdr_directory(bytes);
  if (!directory) return base::make_error("invalid Ultra HDR JPEG: " + directory.error());
  if (!directory->gain_map_index) {
    return base::make_error("JPEG has no Ultra HDR gain map; use an OpenEXR for HDR lighting");
  }
  const std::size_t index = *directory->gain_map_index;
  // Entry 0 is the primary image, so it cannot also be its own gain map.
  if (index == 0 || index >= directory->mpf_images.size())
    return base::make_error("Ultra HDR gain-map index is invalid");
  const ultrahdr::MpfImage& entry = directory->mpf_images[index];
  // Must come before the subspan, whose behaviour is undefined if the range runs past the end. The
  // saturating sum keeps a huge offset from wrapping back into range.
  if (saturating_add(entry.offset, entry.size) > bytes.size()) {
    return base::make_error("Ultra HDR gain-map range is invalid");
  }
  auto gain_header =
      images::read_image_info(bytes.subspan(entry.offset, entry.size), header_options);
  if (!gain_header)
    return base::make_error("invalid Ultra HDR gain-map header: " + gain_header.error());
  // The primary has passed the limits, so a gain map no larger than it in either direction is
  // bounded too, before its pixels are decoded.
  if (gain_header->width > header->width || gain_header->height > header->height) {
    return base::make_error("Ultra HDR gain map exceeds the primary image dimensions");
  }
  const ultrahdr::UltraHdrDecodeOptions decode{
      .limits = {.max_width = limits.max_width,
                 .max_height = limits.max_height,
                 .max_alloc_bytes = limits.ultrahdr_max_alloc_bytes},
      .max_rendition_bytes = saturating_mul(limits.max_pixels, 16)};
  auto image = ultrahdr::decode_ultrahdr_jpeg(bytes, decode);
  if (!image) return base::make_error("could not decode Ultra HDR JPEG: " + image.error());
  const auto& records = image->metadata;
  // The first record is preferred and the second is the fallback. `chosen` is a reference into
  // `image`, which therefore has to outlive the reconstruction.
  const std::optional<ultrahdr::GainMapParameters>& chosen = records[0] ? records[0] : records[1];
  if (!chosen) return base::make_error("JPEG has no usable Ultra HDR gain-map metadata");
  // The full HDR rendition: a display that reaches the content's capacity.
  const float boost = chosen->hdr_capacity_max > 1 ? chosen->hdr_capacity_max : 1.0f;
  auto rendition = ultrahdr::reconstruct_hdr(*image, *chosen, boost, decode);
  if (!rendition)
    return base::make_error("could not reconstruct Ultra HDR pixels: " + rendition.error());
  return panorama_from_rendition(*rendition, header->width, header->height);
}

base::Result<PreparedEnvironment> import_custom_hdr(const std::filesystem::path& path,
                                                    const HdrImportOptions& options) {
  const HdrImportLimits& limits = options.limits;
  const std::string extension = path.extension().string();
  const std::string lower = base::lowercase_extension(path);
  // The extension must read the same in both text forms; otherwise the file is refused with the
  // same message as an unknown type.
  const bool utf8 = base::path_text(path.extension()) == extension;
  const bool is_exr = lower == "exr";
  if (!utf8 || (!is_exr && lower != "jpg" && lower != "jpeg")) {
    return base::make_error("Choose an OpenEXR (.exr) or Ultra HDR JPEG (.jpg/.jpeg) file");
  }
  // The file and its mapping close before the long preparation.
  auto panorama = [&]() -> base::Result<DecodedPanorama> {
    base::RegularFile::Failure failure;
    auto file = base::RegularFile::open(path, limits.max_file_bytes, failure);
    if (!file) {
      switch (failure.step) {
        case base::RegularFile::Failure::Step::open:
          return base::make_error(failure.text("could not open HDR"));
        case base::RegularFile::Failure::Step::status:
          return base::make_error(failure.text("could not inspect HDR"));
        case base::RegularFile::Failure::Step::not_regular:
          return base::make_error("could not inspect HDR: " + base::file_name_text(path) +
                                  " is not a regular file");
        // Leaves the switch for the size message below it, which is also where a step without a
        // case would end up.
        case base::RegularFile::Failure::Step::too_large:
          break;
      }
      return base::make_error("HDR file exceeds " + mib_text(limits.max_file_bytes) + " MiB");
    }
    auto mapping = base::MappedFile::map(*file);
    if (!mapping) return base::make_error("could not read HDR: " + mapping.error());
    // The format is forced from the extension, so a JPEG renamed to .exr fails at the header.
    // OpenEXR gets its full decoding allowance here, JPEG a separate one for headers.
    const images::DecodeOptions header_options{
        .limits = {.max_alloc_bytes =
                       is_exr ? limits.exr_max_alloc_bytes : limits.jpeg_header_alloc_bytes},
        .forced_format = is_exr ? images::ImageFormat::exr : images::ImageFormat::jpeg,
        .exr_grey_from_luminance = true};
    auto header = images::read_image_info(mapping->bytes(), header_options);
    if (!header)
      return base::make_error((is_exr ? "invalid OpenEXR header: " : "invalid JPEG header: ") +
                              header.error());
    if (auto fits = check_hdr_limits(header->width, header->height, file->size(), limits); !fits) {
      return std::move(fits).take_error();
    }
    const std::uint64_t available = options.available_memory
                                        ? options.available_memory()
                                        : color_space::read_system_memory().available_bytes;
    // Uses the dimensions from the header, so a panorama too large for the free memory is refused
    // before its pixels are allocated.
    if (auto memory = check_hdr_memory(header->width, header->height, available, limits); !memory) {
      return std::move(memory).take_error();
    }
    if (is_exr) return import_exr(*mapping, *header, limits);
    *mapping = base::MappedFile();
    // The JPEG route parses the data several times: header, directory, gain map and pixels. It
    // gives up the mapping and works from one read of the file, so these passes agree with each
    // other.
    auto bytes = file->read_all();
    if (!bytes) return base::make_error("could not read HDR: " + bytes.error());
    return decode_ultra_hdr_environment(*bytes, limits);
  }();
  if (!panorama) return std::move(panorama).take_error();
  // Moving the pixels in lets the preparation free the full-resolution image midway; a copy kept
  // here would hold that memory to the end.
  return estimate_environment_lights(std::move(*panorama));
}

}  // namespace korvaine::environment

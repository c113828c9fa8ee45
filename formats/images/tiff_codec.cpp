// TIFF through libtiff over an in-memory client. Strip images of 8- or 16-bit grey or RGB
// (with unassociated alpha) and 32-bit float RGB are read as stored; every other kind goes
// through libtiff's RGBA conversion, which covers palettes, YCbCr, CMYK, tiles and odd depths.
#include <tiffio.h>

#include <algorithm>
#include <bit>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "formats/images/codecs_internal.h"

namespace korvaine::images::detail {
namespace {

// Decodes the first directory of a TIFF held in memory, or reports its size and layout. open_tiff
// points a TiffMemory at the input and opens libtiff over callbacks that read and seek in it;
// tiff_shape then decides whether tiff_decode reads scan lines straight into the image or has
// libtiff convert to RGBA. The TiffMemory also keeps the first error text, which tiff_failure puts
// into the returned error. libtiff holds a pointer to it, so callers declare it before the
// TiffHandle, whose destructor then closes the file first.
struct TiffMemory {
  Bytes bytes;
  toff_t position = 0;
  std::string message;
};

// Returns fewer bytes than asked near the end of the input and 0 at the end, leaving libtiff to
// judge whether that is an error.
tmsize_t tiff_read(thandle_t handle, void* out, tmsize_t size) {
  auto* memory = static_cast<TiffMemory*>(handle);
  // tiff_seek may have put position beyond the end, so this test must come before the subtraction
  // below, which would otherwise wrap.
  if (size <= 0 || memory->position >= memory->bytes.size()) return 0;
  auto count = std::min<std::uint64_t>(static_cast<std::uint64_t>(size),
                                       memory->bytes.size() - memory->position);
  std::memcpy(out, memory->bytes.data() + memory->position, count);
  memory->position += count;
  return static_cast<tmsize_t>(count);
}

// The input is read-only, so any attempt to write reports failure.
tmsize_t tiff_write(thandle_t, void*, tmsize_t) {
  return -1;
}

// A target beyond the end is accepted, and the next read then returns 0.
toff_t tiff_seek(thandle_t handle, toff_t offset, int whence) {
  auto* memory = static_cast<TiffMemory*>(handle);
  std::uint64_t base = 0;
  if (whence == SEEK_CUR) base = memory->position;
  if (whence == SEEK_END) base = memory->bytes.size();
  std::uint64_t target =
      base + offset;  // offsets are unsigned; libtiff never seeks backwards past 0
  // A sum that wraps past 64 bits comes out smaller than base; it is refused and position stays
  // where it was.
  if (target < base) return static_cast<toff_t>(-1);
  memory->position = target;
  return memory->position;
}

// There is nothing to release: the bytes belong to the caller.
int tiff_close(thandle_t) {
  return 0;
}
toff_t tiff_size(thandle_t handle) {
  return static_cast<TiffMemory*>(handle)->bytes.size();
}
// Zero tells libtiff that no mapping is available, so it reads through tiff_read instead.
int tiff_map(thandle_t, void**, toff_t*) {
  return 0;
}
void tiff_unmap(thandle_t, void*, toff_t) {}

int tiff_error(TIFF*, void* user, const char* module, const char* format, va_list args) {
  auto* memory = static_cast<TiffMemory*>(user);
  // Only the first message is kept, as later ones often just follow from it. Text beyond 511
  // characters is cut off.
  if (memory->message.empty()) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    memory->message = text;
    if (module && *module) memory->message = std::string(module) + ": " + memory->message;
  }
  // A nonzero result marks the error as handled, so libtiff does not pass it on to its global
  // handler.
  return 1;
}

int tiff_warning(TIFF*, void*, const char*, const char*, va_list) {
  return 1;
}

// tiff stays null when opening fails, and then there is nothing to close.
struct TiffHandle {
  TIFF* tiff = nullptr;
  ~TiffHandle() {
    if (tiff) TIFFClose(tiff);
  }
};

// The fallback is used when libtiff failed without reporting an error, or when the check that
// failed is this code's own.
base::Error tiff_failure(const TiffMemory& memory, const char* fallback) {
  return base::make_error(std::string("could not decode TIFF image: ") +
                          (memory.message.empty() ? fallback : memory.message));
}

struct TiffShape {
  std::uint32_t width = 0, height = 0;
  std::uint16_t samples = 1, bits = 8, format = SAMPLEFORMAT_UINT, photometric = 0, planar = 1;
  std::uint16_t extra_count = 0;
  // Points to memory owned by libtiff, valid only while the file is open.
  std::uint16_t* extra = nullptr;
  // True when the stored samples already match layout, so rows can be read without conversion.
  bool native = false;
  PixelLayout layout = PixelLayout::rgba8;
};

// Only the size is required. Other missing tags take libtiff's defaults, and a missing photometric
// tag is read as grey with black at zero.
base::Result<TiffShape> tiff_shape(TIFF* tiff, const TiffMemory& memory) {
  TiffShape s;
  if (!TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &s.width) ||
      !TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &s.height)) {
    return tiff_failure(memory, "the image size is missing");
  }
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &s.samples);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &s.bits);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &s.format);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &s.planar);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_EXTRASAMPLES, &s.extra_count, &s.extra);
  if (!TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &s.photometric))
    s.photometric = PHOTOMETRIC_MINISBLACK;
  // Associated alpha would have to be divided out, so it rules out the direct path. A single extra
  // sample of any other kind is taken as straight alpha.
  bool unassociated_or_none =
      s.extra_count == 0 || (s.extra_count == 1 && s.extra && s.extra[0] != EXTRASAMPLE_ASSOCALPHA);
  std::uint16_t colour = s.photometric == PHOTOMETRIC_RGB ? 3 : 1;
  // The sample count must be fully explained by colour plus extras: RGB with one alpha has 3 + 1 =
  // 4 samples. Four samples with no extra declared fail the test and go through the conversion.
  bool plain = !TIFFIsTiled(tiff) && s.planar == PLANARCONFIG_CONTIG &&
               (s.photometric == PHOTOMETRIC_MINISBLACK || s.photometric == PHOTOMETRIC_RGB) &&
               unassociated_or_none && s.samples == colour + s.extra_count;
  if (plain && s.format == SAMPLEFORMAT_UINT && (s.bits == 8 || s.bits == 16)) {
    bool wide = s.bits == 16;
    bool alpha = s.extra_count == 1;
    if (colour == 1) {
      s.layout = alpha ? (wide ? PixelLayout::grey_alpha16 : PixelLayout::grey_alpha8)
                       : (wide ? PixelLayout::grey16 : PixelLayout::grey8);
    } else {
      s.layout = alpha ? (wide ? PixelLayout::rgba16 : PixelLayout::rgba8)
                       : (wide ? PixelLayout::rgb16 : PixelLayout::rgb8);
    }
    s.native = true;
  } else if (plain && s.format == SAMPLEFORMAT_IEEEFP && s.bits == 32 && colour == 3) {
    // Only RGB gets a float layout; 32-bit float grey falls to the branch below.
    s.layout = s.extra_count == 1 ? PixelLayout::rgba32f : PixelLayout::rgb32f;
    s.native = true;
  } else {
    // The conversion yields four 8-bit channels whatever the file stores, so this is the layout
    // tiff_info reports as well.
    s.layout = PixelLayout::rgba8;
  }
  return s;
}

base::Result<void> open_tiff_client(TiffHandle& handle, TiffMemory& memory,
                                    const DecodeOptions& options) {
  TIFFOpenOptions* open_options = TIFFOpenOptionsAlloc();
  if (!open_options) return base::make_error("could not decode TIFF image: out of memory");
  // libtiff's own buffers (directories, strips) stay within the decode limit; below 1 MiB the
  // pixel check after the header is the one that refuses.
  std::uint64_t single =
      std::clamp<std::uint64_t>(options.limits.max_alloc_bytes, 1u << 20, INT64_MAX);
  // The clamp above tops out at INT64_MAX, so the cast to a signed size does not turn negative.
  TIFFOpenOptionsSetMaxSingleMemAlloc(open_options, static_cast<tmsize_t>(single));
  // The handlers are set before the open call so that errors in the file header are caught in
  // memory.message too.
  TIFFOpenOptionsSetErrorHandlerExtR(open_options, tiff_error, &memory);
  TIFFOpenOptionsSetWarningHandlerExtR(open_options, tiff_warning, &memory);
  // "m" keeps libtiff from mapping: the client has no mapping to give.
  handle.tiff = TIFFClientOpenExt("image", "rm", &memory, tiff_read, tiff_write, tiff_seek,
                                  tiff_close, tiff_size, tiff_map, tiff_unmap, open_options);
  // Freed before the result is tested, so both outcomes release it; libtiff no longer needs the
  // options once the open call returns.
  TIFFOpenOptionsFree(open_options);
  if (!handle.tiff) return tiff_failure(memory, "the header is not valid");
  return {};
}

// Opens `bytes` through `memory`, which libtiff reads from while `handle` is open, and reads
// the first directory's shape.
base::Result<TiffShape> open_tiff(TiffHandle& handle, TiffMemory& memory, Bytes bytes,
                                  const DecodeOptions& options) {
  // Must come before the open call, which already reads the header through tiff_read.
  memory.bytes = bytes;
  if (auto opened = open_tiff_client(handle, memory, options); !opened)
    return std::move(opened).take_error();
  return tiff_shape(handle.tiff, memory);
}

// libtiff's RGBA raster has associated alpha; Image holds straight alpha.
void unpremultiply(std::vector<std::uint8_t>& pixels) {
  for (std::size_t i = 0; i + 3 < pixels.size(); i += 4) {
    std::uint32_t a = pixels[i + 3];
    if (a == 255) continue;
    for (int c = 0; c < 3; ++c) {
      // Adding a / 2 rounds to nearest: colour 64 at alpha 128 gives (16320 + 64) / 128 = 128.
      // Zero alpha would divide by zero, so its colour becomes 0. A colour above its alpha, such
      // as 200 at alpha 100, would give 510 and is held at 255.
      pixels[i + c] = a == 0 ? 0
                             : static_cast<std::uint8_t>(
                                   std::min<std::uint32_t>(255, (pixels[i + c] * 255 + a / 2) / a));
    }
  }
}

}  // namespace

base::Result<ImageInfo> tiff_info(Bytes bytes, const DecodeOptions& options) {
  TiffMemory memory;
  TiffHandle handle;
  auto shape = open_tiff(handle, memory, bytes, options);
  if (!shape) return std::move(shape).take_error();
  return ImageInfo{ImageFormat::tiff, shape->width, shape->height, shape->layout};
}

base::Result<Image> tiff_decode(Bytes bytes, const DecodeOptions& options) {
  TiffMemory memory;
  TiffHandle handle;
  auto shape = open_tiff(handle, memory, bytes, options);
  if (!shape) return std::move(shape).take_error();
  const TiffShape& s = *shape;
  // One scan line is counted as working memory for the direct path. The maximum with 0 keeps a
  // negative size from becoming a huge unsigned number.
  std::uint64_t extra =
      s.native ? static_cast<std::uint64_t>(std::max<tmsize_t>(TIFFScanlineSize(handle.tiff), 0))
               : 0;
  auto allocated = allocate_decoded_image(ImageInfo{ImageFormat::tiff, s.width, s.height, s.layout},
                                          extra, options.limits, bytes.size());
  if (!allocated) return std::move(allocated).take_error();
  Image image = std::move(*allocated);
  if (s.native) {
    tmsize_t scanline = TIFFScanlineSize(handle.tiff);
    // TIFFReadScanline writes this many bytes per row into image.pixels, so a larger size would
    // run past the row and a smaller one would leave gaps. A 100-pixel rgb16 row must be 600
    // bytes.
    if (scanline < 0 || static_cast<std::size_t>(scanline) != image.row_bytes()) {
      return tiff_failure(memory, "unexpected scan-line size");
    }
    // Rows are read in rising order, which compressed strips need, since they decode from start to
    // end.
    for (std::uint32_t y = 0; y < s.height; ++y) {
      if (TIFFReadScanline(handle.tiff, image.pixels.data() + y * image.row_bytes(), y, 0) < 0) {
        return tiff_failure(memory, "a scan line could not be read");
      }
    }
    return image;
  }
  char reason[1024] = {};
  // Asks libtiff first whether it can convert this kind of image, which also gives a specific
  // reason for a refusal.
  if (!TIFFRGBAImageOK(handle.tiff, reason)) {
    return base::make_error(std::string("could not decode TIFF image: ") + reason);
  }
  // The top-left orientation puts the top row first, as in the direct path; libtiff's plain RGBA
  // call would start at the bottom.
  if (!TIFFReadRGBAImageOriented(handle.tiff, s.width, s.height,
                                 reinterpret_cast<std::uint32_t*>(image.pixels.data()),
                                 ORIENTATION_TOPLEFT, 0)) {
    return tiff_failure(memory, "the pixels could not be converted");
  }
  // The raster holds ABGR words; on a little-endian machine their bytes are R, G, B, A.
  static_assert(std::endian::native == std::endian::little);
  // Without extra samples the raster is opaque, and the pass would change nothing.
  if (s.extra_count > 0) unpremultiply(image.pixels);
  return image;
}

}  // namespace korvaine::images::detail

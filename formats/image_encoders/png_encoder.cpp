// PNG through libpng's full write interface (the simplified one has no level or filter
// choice). Errors leave libpng by longjmp: the staging function that sets the jump point owns
// no object with a destructor.
#include <png.h>

#include <csetjmp>
#include <cstring>
#include <new>
#include <string>

#include "formats/image_encoders/image_encoders.h"

namespace korvaine::images {
namespace {

// Carries the libpng handles, the input and the output through libpng's callbacks. `out` and
// `rgba` are borrowed, so the vector and the pixels must outlive the job.
struct PngWriteJob {
  png_structp png = nullptr;
  png_infop info = nullptr;
  EncodedBytes* out = nullptr;
  const std::uint8_t* rgba = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int zlib_level = 6;
  char message[256] = {};
  // libpng accepts null handles here, so the early returns in encode_png_rgba8 need no cleanup of
  // their own.
  ~PngWriteJob() { png_destroy_write_struct(&png, &info); }
};

// libpng requires an error handler not to return: this one saves the text and jumps to the setjmp
// in png_stage_write.
void png_write_failed(png_structp png, png_const_charp text) {
  auto* job = static_cast<PngWriteJob*>(png_get_error_ptr(png));
  // Copies at most 255 characters; the last byte stays zero from initialisation, so a longer text
  // is cut but still terminated.
  std::strncpy(job->message, text ? text : "unknown error", sizeof job->message - 1);
  png_longjmp(png, 1);
}

// Passed so that libpng does not fall back to its default handler, which prints warnings to
// stderr.
void png_write_warning(png_structp, png_const_charp) {}

// libpng hands over the file piece by piece and in order, so appending is enough and no seeking is
// needed.
void png_append(png_structp png, png_bytep data, png_size_t length) {
  auto* job = static_cast<PngWriteJob*>(png_get_io_ptr(png));
  try {
    job->out->insert(job->out->end(), data, data + length);
  } catch (const std::bad_alloc&) {
    png_error(png, "out of memory");
  }
}

// A null flush callback would make libpng install its stdio one, which would treat the job pointer
// as a FILE.
void png_flush_nothing(png_structp) {}

bool png_stage_write(PngWriteJob& job) {
  // Must precede the other libpng calls here, as an error in any of them jumps back to this line.
  if (setjmp(png_jmpbuf(job.png))) return false;
  png_set_write_fn(job.png, &job, png_append, png_flush_nothing);
  png_set_IHDR(job.png, job.info, job.width, job.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Filters and level are chosen before the first row, when libpng sets up its compressor.
  png_set_filter(job.png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_set_compression_level(job.png, job.zlib_level);
  png_write_info(job.png, job.info);
  // Held in size_t so that the row offset does not wrap at 32 bits: at width 40000 a row is
  // 160,000 bytes, and row 30000 starts at byte 4,800,000,000.
  const std::size_t row = std::size_t{job.width} * 4;
  for (std::uint32_t y = 0; y < job.height; ++y) {
    png_write_row(job.png, const_cast<png_bytep>(job.rgba + row * y));
  }
  png_write_end(job.png, job.info);
  return true;
}

}  // namespace

base::Result<EncodedBytes> encode_png_rgba8(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                            std::uint32_t height, PngLevel level) {
  if (width == 0 || height == 0) return base::make_error("the image has no pixels");
  if (width > PNG_USER_WIDTH_MAX || height > PNG_USER_HEIGHT_MAX) {
    return base::make_error("the image is larger than " + std::to_string(PNG_USER_WIDTH_MAX) +
                            " pixels on a side");
  }
  if (rgba.size() != std::uint64_t{width} * height * 4) {
    return base::make_error(std::to_string(rgba.size()) + " bytes do not hold a " + std::to_string(width) +
                            " × " + std::to_string(height) + " RGBA image");
  }
  EncodedBytes out;
  PngWriteJob job;
  job.out = &out;
  job.rgba = rgba.data();
  job.width = width;
  job.height = height;
  // Anything other than fast or smallest gets level 6.
  job.zlib_level = level == PngLevel::fast ? 1 : level == PngLevel::smallest ? 9 : 6;
  // The job is passed as the error pointer, which is how png_write_failed finds it. The version
  // string lets libpng refuse, with a null result, a header that does not match the library.
  job.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &job, png_write_failed, png_write_warning);
  if (!job.png) return base::make_error("libpng could not start a writer");
  job.info = png_create_info_struct(job.png);
  if (!job.info) return base::make_error("libpng could not start a writer");
  if (!png_stage_write(job)) return base::make_error(job.message);
  return out;
}

}  // namespace korvaine::images

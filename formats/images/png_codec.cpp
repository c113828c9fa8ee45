// PNG through libpng. libpng reports errors by longjmp, so every libpng call sits in a
// function that set the jump point and owns no object with a destructor: the C++ state lives
// in PngJob, which the caller owns.
#include <png.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "formats/images/codecs_internal.h"

namespace korvaine::images::detail {
namespace {

// No single allocation of libpng's own may exceed this: it sizes an ancillary chunk's buffer by
// the chunk's declared length before reading it, so a few bytes declaring a 2 GB text chunk would
// take 2 GB. Rows and pixels are Korvaine's own buffers, bounded by the decode limits.
constexpr png_alloc_size_t max_png_allocation_bytes = 64 << 20;

// The limit applies to each block, not to their sum: exactly 67108864 bytes is allowed and one
// more gives null, which libpng treats as running out of memory.
png_voidp png_bounded_malloc(png_structp, png_alloc_size_t size) {
  return size > max_png_allocation_bytes ? nullptr : std::malloc(size);
}

// Must stay the counterpart of the std::malloc above, since libpng releases through it every block
// it got from there.
void png_free_memory(png_structp, png_voidp memory) { std::free(memory); }

// libpng is given this object twice, as the error pointer in open_png and as the read pointer in
// png_stage_header, so its address must not change while the read struct exists.
struct PngJob {
  Bytes bytes;
  // Never exceeds bytes.size(), which keeps the subtraction in png_read_bytes from wrapping.
  std::size_t position = 0;
  const DecodeOptions* options = nullptr;
  char message[256] = {};
  ImageInfo info;
  Image* image = nullptr;
  // One pointer per image row, aimed into the image's pixel buffer, in the form png_read_image
  // expects.
  std::vector<png_bytep>* rows = nullptr;
};

// libpng wants exactly count bytes or an error; there is no short read.
void png_read_bytes(png_structp png, png_bytep out, png_size_t count) {
  auto* job = static_cast<PngJob*>(png_get_io_ptr(png));
  // Comparing with what is left avoids an overflowing sum: at position 96 of 100 bytes, a request
  // for 8 exceeds the remaining 4. png_error does not return, so the copy below is not reached.
  if (count > job->bytes.size() - job->position) png_error(png, "the file ends early");
  std::memcpy(out, job->bytes.data() + job->position, count);
  job->position += count;
  if (job->options->on_read) job->options->on_read(job->position);
}

void png_fail(png_structp png, png_const_charp message) {
  auto* job = static_cast<PngJob*>(png_get_error_ptr(png));
  // Copies at most 255 characters into a buffer that starts zeroed, so the text stays terminated
  // however long it is.
  std::strncpy(job->message, message ? message : "unknown error", sizeof job->message - 1);
  png_longjmp(png, 1);
}

void png_warn(png_structp, png_const_charp) {}

// Reads the header and sets the expansions: palette to RGB, low-bit grey to 8 bits,
// transparency keys to alpha, 16-bit samples to native byte order.
bool png_stage_header(png_structp png, png_infop info, PngJob& job) {
  // Each stage sets its own jump point, because one set by a function that has already returned
  // can no longer be jumped to.
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, &job, png_read_bytes);
  png_read_info(png, info);
  // Colour type and depth are read before any expansion is set, so these two describe the file
  // rather than the output.
  int color_type = png_get_color_type(png, info);
  int depth = png_get_bit_depth(png, info);
  if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color_type == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  bool transparency_key = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  if (transparency_key) png_set_tRNS_to_alpha(png);
  // PNG stores the high byte first: 0x12 0x34 in the file becomes 0x34 0x12 in memory.
  if (depth == 16) png_set_swap(png);
  // Sixteen-bit images skip this step and keep a 16-bit layout.
  if (job.options->rgba8 && depth != 16) {
    // The palette colour type includes the colour bit, so palette images are not mistaken for grey
    // here.
    if (!(color_type & PNG_COLOR_MASK_COLOR)) png_set_gray_to_rgb(png);
    // A transparency key already becomes an alpha channel above, so opaque filler is added only
    // when the file has neither.
    if (!(color_type & PNG_COLOR_MASK_ALPHA) && !transparency_key) {
      png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    }
  }
  // The returned pass count is not needed, since png_read_image runs through the passes itself.
  png_set_interlace_handling(png);
  // Applies the transformations to info, so the getters below describe the output rows. A 4-bit
  // palette image with transparency now reports 8 bits and 4 channels, hence rgba8.
  png_read_update_info(png, info);
  job.info.format = ImageFormat::png;
  job.info.width = png_get_image_width(png, info);
  job.info.height = png_get_image_height(png, info);
  int channels = png_get_channels(png, info);
  bool wide = png_get_bit_depth(png, info) == 16;
  switch (channels) {
    case 1:
      job.info.layout = wide ? PixelLayout::grey16 : PixelLayout::grey8;
      break;
    case 2:
      job.info.layout = wide ? PixelLayout::grey_alpha16 : PixelLayout::grey_alpha8;
      break;
    case 3:
      job.info.layout = wide ? PixelLayout::rgb16 : PixelLayout::rgb8;
      break;
    default:
      job.info.layout = wide ? PixelLayout::rgba16 : PixelLayout::rgba8;
      break;
  }
  // png_decode sizes its rows from the layout while libpng writes rowbytes into each, so the two
  // must agree: 100 pixels of rgb16 need 600 bytes on both sides.
  if (png_get_rowbytes(png, info) !=
      std::size_t{job.info.width} * bytes_per_pixel(job.info.layout)) {
    png_error(png, "unexpected row size after expansion");
  }
  return true;
}

// Needs one valid pointer in job.rows for each image row. All rows must exist at once because an
// interlaced file visits them in several passes.
bool png_stage_pixels(png_structp png, png_infop info, PngJob& job) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_image(png, job.rows->data());
  // Reads on to the end chunk, so a file cut off after its pixels still fails. The null info
  // discards whatever the trailing chunks hold.
  png_read_end(png, nullptr);
  (void)info;
  return true;
}

// Declared after the PngJob in both callers, so it is destroyed first, while the job libpng points
// to still exists. It also copes with a partly finished open_png, where either pointer may be
// null.
struct PngHandles {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngHandles() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

// The caller must have set job.bytes and job.options, as the header is read here. On failure
// nothing is released here; the caller's PngHandles does that.
base::Result<void> open_png(PngHandles& handles, PngJob& job) {
  handles.png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &job, png_fail, png_warn, nullptr,
                                         png_bounded_malloc, png_free_memory);
  if (!handles.png) return base::make_error("could not decode PNG image: out of memory");
  handles.info = png_create_info_struct(handles.png);
  if (!handles.info) return base::make_error("could not decode PNG image: out of memory");
  if (!png_stage_header(handles.png, handles.info, job)) {
    return base::make_error(std::string("could not decode PNG image: ") + job.message);
  }
  return {};
}

}  // namespace

base::Result<ImageInfo> png_info(Bytes bytes, const DecodeOptions& options) {
  PngJob job;
  job.bytes = bytes;
  job.options = &options;
  PngHandles handles;
  if (auto opened = open_png(handles, job); !opened) return std::move(opened).take_error();
  return job.info;
}

base::Result<Image> png_decode(Bytes bytes, const DecodeOptions& options) {
  PngJob job;
  job.bytes = bytes;
  job.options = &options;
  Image image;
  std::vector<png_bytep> rows;
  job.image = &image;
  job.rows = &rows;
  PngHandles handles;
  if (auto opened = open_png(handles, job); !opened) return std::move(opened).take_error();
  const ImageInfo& info = job.info;
  // The row pointer table counts as working memory: 1000 rows add 8000 bytes where pointers take
  // 8.
  if (auto fits =
          check_decode_size(info.width, info.height, info.layout,
                            std::uint64_t{info.height} * sizeof(png_bytep), options.limits, "PNG", bytes.size());
      !fits) {
    return std::move(fits).take_error();
  }
  image.layout = info.layout;
  image.width = info.width;
  image.height = info.height;
  image.pixels.resize(image.row_bytes() * image.height);
  // The pointers are taken only after pixels has its final size; resizing it later could move the
  // buffer and leave them dangling.
  rows.resize(image.height);
  for (std::uint32_t y = 0; y < image.height; ++y)
    rows[y] = image.pixels.data() + y * image.row_bytes();
  if (!png_stage_pixels(handles.png, handles.info, job)) {
    return base::make_error(std::string("could not decode PNG image: ") + job.message);
  }
  return image;
}

}  // namespace korvaine::images::detail

namespace korvaine::images {

base::Result<void> write_png_rgba8(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                   std::uint32_t height, const std::filesystem::path& path) {
  // The zero tests come first to keep the division valid, and dividing avoids overflow in width *
  // height * 4. For 2 × 3 pixels, 23 bytes give 23 / 4 / 2 = 2, less than 3, and are refused; 24
  // give 3 and pass. A longer span is accepted and its tail ignored.
  if (width == 0 || height == 0 || rgba.size() / 4 / width < height) {
    return base::make_error("Could not write " + path.string() + ": " + std::to_string(rgba.size()) +
                            " bytes do not hold a " + std::to_string(width) + " × " +
                            std::to_string(height) + " RGBA image");
  }
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = width;
  png.height = height;
  png.format = PNG_FORMAT_RGBA;
  // The zero stride means tightly packed rows, which is the arrangement the size test above
  // assumed.
  if (!png_image_write_to_file(&png, path.c_str(), 0, rgba.data(), 0, nullptr)) {
    const std::string message = png.message;
    png_image_free(&png);
    return base::make_error("Could not write " + path.string() + ": " + message);
  }
  return {};
}

}  // namespace korvaine::images

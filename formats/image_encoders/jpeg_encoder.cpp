// JPEG through libjpeg-turbo into memory. Errors leave libjpeg by longjmp: the staging
// function that sets the jump point owns no object with a destructor, and the memory
// destination's buffer (malloc'ed by libjpeg) is freed by the job.
#include <cstdio>
// jpeglib.h needs FILE and size_t declared first.
#include <jerror.h>
#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <string>

#include "formats/image_encoders/image_encoders.h"

namespace korvaine::images {
namespace {

// State shared by encode_jpeg, the staging function and the error callback. It lives in
// encode_jpeg's frame, outside the one that longjmp returns to, so its message can still be read
// after a failure and its destructor runs normally.
struct JpegWriteJob {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr error{};
  std::jmp_buf jump{};
  char message[JMSG_LENGTH_MAX] = {};
  // Set once jpeg_create_compress has returned; until then the destructor must not hand cinfo to
  // libjpeg.
  bool created = false;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  ~JpegWriteJob() {
    if (created) jpeg_destroy_compress(&cinfo);
    std::free(buffer);
  }
};

// libjpeg requires error_exit not to return. This formats the text into the job, found through
// client_data, and jumps back to the setjmp in jpeg_stage_write, which then returns false.
void jpeg_write_failed(j_common_ptr cinfo) {
  auto* job = static_cast<JpegWriteJob*>(cinfo->client_data);
  (*cinfo->err->format_message)(cinfo, job->message);
  std::longjmp(job->jump, 1);
}

// Replaces libjpeg's handler for warnings and trace messages, which could print to stderr.
void jpeg_write_message(j_common_ptr, int) {}

bool jpeg_stage_write(JpegWriteJob& job, const std::uint8_t* pixels, std::uint32_t width,
                      std::uint32_t height, int components, const JpegEncodeOptions& options) {
  // Comes before every libjpeg call, since an error raised with no jump point set would have
  // nowhere to land. The direct call yields 0 and goes on; a jump yields 1.
  if (setjmp(job.jump)) return false;
  job.cinfo.err = jpeg_std_error(&job.error);
  // jpeg_std_error fills in all the handlers, so the replacements have to follow it.
  job.error.error_exit = jpeg_write_failed;
  job.error.emit_message = jpeg_write_message;
  // Needed before jpeg_create_compress, which can already fail; that call clears cinfo but keeps
  // err and client_data.
  job.cinfo.client_data = &job;
  jpeg_create_compress(&job.cinfo);
  job.created = true;
  // With a null buffer pointer, libjpeg allocates the memory itself and enlarges it as needed.
  jpeg_mem_dest(&job.cinfo, &job.buffer, &job.size);
  job.cinfo.image_width = width;
  job.cinfo.image_height = height;
  job.cinfo.input_components = components;
  job.cinfo.in_color_space = components == 3 ? JCS_RGB : JCS_GRAYSCALE;
  // Picks the defaults from in_color_space, so the colour space must be set before it and every
  // setting of our own after it, or it would be overwritten.
  jpeg_set_defaults(&job.cinfo);
  // TRUE holds the quantisation values to the 8-bit range that baseline JPEG allows.
  jpeg_set_quality(&job.cinfo, std::clamp(options.quality, 1, 100), TRUE);
  job.cinfo.write_JFIF_header = options.jfif_header ? TRUE : FALSE;
  if (components == 3) {
    // Luma carries the sampling factors; both chroma components stay at 1 × 1.
    jpeg_component_info& luma = job.cinfo.comp_info[0];
    // Chroma resolution follows from the ratio to luma: yuv420 gives luma 2 × 2 against 1 × 1,
    // halving chroma both ways; yuv422 gives 2 × 1, halving it across only; yuv444 gives 1 × 1 and
    // keeps it whole.
    luma.h_samp_factor = options.sampling == ChromaSampling::yuv444 ? 1 : 2;
    luma.v_samp_factor = options.sampling == ChromaSampling::yuv420 ? 2 : 1;
    for (int c = 1; c < 3; ++c) {
      job.cinfo.comp_info[c].h_samp_factor = 1;
      job.cinfo.comp_info[c].v_samp_factor = 1;
    }
  }
  if (options.progressive) {
    jpeg_simple_progression(&job.cinfo);
    job.cinfo.optimize_coding = TRUE;
  }
  jpeg_start_compress(&job.cinfo, TRUE);
  const std::size_t row = std::size_t{width} * static_cast<std::size_t>(components);
  // jpeg_write_scanlines advances next_scanline, which therefore serves as both the loop counter
  // and the row index.
  while (job.cinfo.next_scanline < job.cinfo.image_height) {
    JSAMPROW line = const_cast<JSAMPROW>(pixels + row * job.cinfo.next_scanline);
    jpeg_write_scanlines(&job.cinfo, &line, 1);
  }
  // Writes out what is still pending and stores the final address and length in job.buffer and
  // job.size; size means nothing before this.
  jpeg_finish_compress(&job.cinfo);
  return true;
}

base::Result<EncodedBytes> encode_jpeg(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                       std::uint32_t height, int components,
                                       const JpegEncodeOptions& options) {
  if (auto fits = check_jpeg_size(width, height); !fits) return std::move(fits).take_error();
  const std::uint64_t pixel_count = std::uint64_t{width} * height;
  // The size check has already capped the pixel count at 500,000,000, so the product is at most
  // 1,500,000,000.
  if (pixels.size() != pixel_count * static_cast<std::uint64_t>(components)) {
    return base::make_error(std::to_string(pixels.size()) + " bytes do not hold a " + std::to_string(width) +
                            " × " + std::to_string(height) + (components == 3 ? " RGB" : " grey") + " image");
  }
  JpegWriteJob job;
  if (!jpeg_stage_write(job, pixels.data(), width, height, components, options)) {
    return base::make_error(job.message);
  }
  // Copies the bytes out before the job's destructor frees libjpeg's buffer.
  return EncodedBytes(job.buffer, job.buffer + job.size);
}

}  // namespace

base::Result<void> check_jpeg_size(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return base::make_error("the image has no pixels");
  if (width > jpeg_max_side || height > jpeg_max_side) {
    return base::make_error("the image is larger than " + std::to_string(jpeg_max_side) +
                            " pixels on a side");
  }
  // Both limits are needed: 65500 × 7633 is 499,961,500 pixels and passes, while one more row
  // makes 500,027,000 and fails, though each side is within its own limit.
  if (std::uint64_t{width} * height > jpeg_max_pixels) {
    return base::make_error("the image has more than " + std::to_string(jpeg_max_pixels) + " pixels");
  }
  return {};
}

base::Result<EncodedBytes> encode_jpeg_rgb8(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                            std::uint32_t height, const JpegEncodeOptions& options) {
  return encode_jpeg(rgb, width, height, 3, options);
}

base::Result<EncodedBytes> encode_jpeg_grey8(std::span<const std::uint8_t> grey, std::uint32_t width,
                                             std::uint32_t height, const JpegEncodeOptions& options) {
  return encode_jpeg(grey, width, height, 1, options);
}

}  // namespace korvaine::images

// JPEG through libjpeg-turbo. Errors leave libjpeg by longjmp; as with PNG, the functions that
// set the jump point own no object with a destructor.
#include <cstdio>
// jpeglib.h needs FILE and size_t declared first.
#include <jerror.h>
#include <jpeglib.h>

#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cstring>
#include <string>
#include <vector>

#include "formats/images/codecs_internal.h"

namespace korvaine::images::detail {
namespace {

// Decodes a JPEG held in memory, or reports only its size and layout. jpeg_info and jpeg_decode
// each own a JpegJob; jpeg_stage_header fills its info, and for a decode jpeg_stage_pixels then
// writes rows into the image sized from that info. libjpeg finds the job through client_data, so
// jpeg_fail can store the message and jump back, and jpeg_message can note a stream that ran out.
// cinfo and client_data point into the job itself, so a job must not be copied or moved once the
// header stage has begun.
struct JpegJob {
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr error{};
  std::jmp_buf jump{};
  char message[JMSG_LENGTH_MAX] = {};
  bool created = false;
  bool cmyk = false;
  // Set by jpeg_message, not by a jump, so message stays empty in this case and jpeg_decode has to
  // test the flag before it reads message.
  bool ended_early = false;
  ImageInfo info;
  Image* image = nullptr;
  // Holds one CMYK row at four bytes per pixel; it is filled and read only when cmyk is set.
  std::vector<std::uint8_t>* scratch = nullptr;
  ~JpegJob() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

// libjpeg requires error_exit not to return. The text is formatted into the job before the jump,
// because the job outlives the stage function that is abandoned.
void jpeg_fail(j_common_ptr cinfo) {
  auto* job = static_cast<JpegJob*>(cinfo->client_data);
  (*cinfo->err->format_message)(cinfo, job->message);
  std::longjmp(job->jump, 1);
}

// Warnings are silent, except that a stream cut short (which libjpeg pads with grey) counts
// as a failure.
void jpeg_message(j_common_ptr cinfo, int level) {
  // Negative levels are libjpeg's warnings; zero and above are trace messages.
  if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) {
    static_cast<JpegJob*>(cinfo->client_data)->ended_early = true;
  }
}

// Returns false after any libjpeg error, with the reason in job.message. On success, decompression
// has not started, so the caller can still check the size and allocate before calling
// jpeg_stage_pixels.
bool jpeg_stage_header(JpegJob& job, Bytes bytes, bool rgba8, std::uint64_t max_alloc_bytes) {
  // setjmp returns 0 when first called and 1 when jpeg_fail jumps here. It has to come before the
  // first libjpeg call that can fail.
  if (setjmp(job.jump)) return false;
  // The handlers go in before jpeg_create_decompress, which can itself report an error.
  // jpeg_std_error fills in all the defaults, so the two overrides must follow it.
  job.cinfo.err = jpeg_std_error(&job.error);
  job.error.error_exit = jpeg_fail;
  job.error.emit_message = jpeg_message;
  job.cinfo.client_data = &job;
  jpeg_create_decompress(&job.cinfo);
  // Set only once creation has returned, so the destructor does not destroy a decompressor that
  // was never set up.
  job.created = true;
  // The header's own tables and markers stay within the decode limit as well.
  job.cinfo.mem->max_memory_to_use = static_cast<long>(std::min<std::uint64_t>(max_alloc_bytes, LONG_MAX));
  // libjpeg reads the caller's bytes in place, so they must stay alive until the job is finished.
  // Empty input is an error here and takes the jump.
  jpeg_mem_src(&job.cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  // TRUE makes a stream that holds only tables, with no image, an error.
  jpeg_read_header(&job.cinfo, TRUE);
  job.info.format = ImageFormat::jpeg;
  job.info.width = job.cinfo.image_width;
  job.info.height = job.cinfo.image_height;
  switch (job.cinfo.jpeg_color_space) {
    case JCS_GRAYSCALE:
      job.cinfo.out_color_space = rgba8 ? JCS_EXT_RGBA : JCS_GRAYSCALE;
      job.info.layout = rgba8 ? PixelLayout::rgba8 : PixelLayout::grey8;
      break;
    case JCS_CMYK:
    case JCS_YCCK:
      // libjpeg can turn YCCK into CMYK but not CMYK into RGB, so four-channel rows are requested
      // and jpeg_stage_pixels does the last step. The layout already names the three-channel
      // result.
      job.cinfo.out_color_space = JCS_CMYK;
      job.cmyk = true;
      job.info.layout = PixelLayout::rgb8;
      break;
    default:
      job.cinfo.out_color_space = rgba8 ? JCS_EXT_RGBA : JCS_RGB;
      job.info.layout = rgba8 ? PixelLayout::rgba8 : PixelLayout::rgb8;
      break;
  }
  return true;
}

// Needs job.image sized for the layout chosen by the header stage and, for CMYK, job.scratch sized
// for one row, since libjpeg writes through raw pointers into both.
bool jpeg_stage_pixels(JpegJob& job) {
  if (setjmp(job.jump)) return false;
  jpeg_start_decompress(&job.cinfo);
  Image& image = *job.image;
  std::size_t row_bytes = image.row_bytes();
  while (job.cinfo.output_scanline < job.cinfo.output_height) {
    // Taken before the read, because jpeg_read_scanlines advances output_scanline.
    std::uint32_t y = job.cinfo.output_scanline;
    if (!job.cmyk) {
      JSAMPROW row = image.pixels.data() + y * row_bytes;
      jpeg_read_scanlines(&job.cinfo, &row, 1);
      continue;
    }
    JSAMPROW row = job.scratch->data();
    jpeg_read_scanlines(&job.cinfo, &row, 1);
    // libjpeg hands Adobe CMYK back inverted, so each colour is the product with K.
    std::uint8_t* out = image.pixels.data() + y * row_bytes;
    const std::uint8_t* in = job.scratch->data();
    for (std::uint32_t x = 0; x < image.width; ++x) {
      std::uint32_t k = in[x * 4 + 3];
      // Adding 127 rounds the division by 255 to the nearest value: a sample of 200 with k = 128
      // gives (25600 + 127) / 255 = 100.
      for (int c = 0; c < 3; ++c)
        out[x * 3 + c] = static_cast<std::uint8_t>((in[x * 4 + c] * k + 127) / 255);
    }
  }
  // A padded stream still delivers every row, so the loop ends normally and only this flag tells
  // the two cases apart.
  if (job.ended_early) return false;
  jpeg_finish_decompress(&job.cinfo);
  return true;
}

}  // namespace

base::Result<ImageInfo> jpeg_info(Bytes bytes, const DecodeOptions& options) {
  JpegJob job;
  if (!jpeg_stage_header(job, bytes, options.rgba8, options.limits.max_alloc_bytes)) {
    return base::make_error(std::string("could not decode JPEG image: ") + job.message);
  }
  return job.info;
}

base::Result<Image> jpeg_decode(Bytes bytes, const DecodeOptions& options) {
  Image image;
  std::vector<std::uint8_t> scratch;
  JpegJob job;
  job.image = &image;
  job.scratch = &scratch;
  if (!jpeg_stage_header(job, bytes, options.rgba8, options.limits.max_alloc_bytes)) {
    return base::make_error(std::string("could not decode JPEG image: ") + job.message);
  }
  const ImageInfo& info = job.info;
  // Other counts, such as two, have no output conversion prepared in the header stage.
  if (job.cinfo.num_components != 1 && job.cinfo.num_components != 3 &&
      job.cinfo.num_components != 4) {
    return base::make_error("could not decode JPEG image: unsupported component count " +
                            std::to_string(job.cinfo.num_components));
  }
  // The CMYK row buffer counts towards the limit too: a width of 1000 adds 4000 bytes.
  std::uint64_t extra = job.cmyk ? std::uint64_t{info.width} * 4 : 0;
  if (auto fits =
          check_decode_size(info.width, info.height, info.layout, extra, options.limits, "JPEG", bytes.size());
      !fits) {
    return std::move(fits).take_error();
  }
  // libjpeg's own working memory stays within the decode limit too.
  job.cinfo.mem->max_memory_to_use =
      static_cast<long>(std::min<std::uint64_t>(options.limits.max_alloc_bytes, LONG_MAX));
  // row_bytes() depends on the layout and width, so these are set before the buffer is sized.
  image.layout = info.layout;
  image.width = info.width;
  image.height = info.height;
  image.pixels.resize(image.row_bytes() * image.height);
  if (job.cmyk) scratch.resize(std::size_t{info.width} * 4);
  if (!jpeg_stage_pixels(job)) {
    if (job.ended_early)
      return base::make_error("could not decode JPEG image: the file ends early");
    return base::make_error(std::string("could not decode JPEG image: ") + job.message);
  }
  return image;
}

}  // namespace korvaine::images::detail

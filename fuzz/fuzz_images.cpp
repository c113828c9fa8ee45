// The image decoders (PNG, JPEG, TIFF, WebP, OpenEXR and the rest) over arbitrary bytes, with
// small size limits.
#include "formats/images/image_codecs.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  korvaine::images::DecodeOptions options;
  options.limits.max_width = 4096;
  options.limits.max_height = 4096;
  options.limits.max_alloc_bytes = 256u << 20;
  (void)korvaine::images::read_image_info(bytes, options);
  (void)korvaine::images::decode_image(bytes, options);
  return 0;
}

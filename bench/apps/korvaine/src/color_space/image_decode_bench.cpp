// Decoding a 4096 × 4096 PNG and JPEG through the codec layer, with stb_image decoding the
// same bytes as the peer, and the linear-light resize to 2048 × 2048 against stb's
// sRGB-aware resize. Inputs are generated here; compare the ratios between runs.
#include <benchmark/benchmark.h>
#include <stb/stb_image.h>
#include <stb/stb_image_resize.h>

#include <cmath>

#include "apps/korvaine/src/color_space/resize.h"
#include "formats/images/image_codecs.h"
#include "tests/formats/images/image_fixtures.h"

namespace {

using korvaine::images::Image;
using korvaine::images::PixelLayout;

// 4096 / 16 is 256, so the colour ramps in picture run through 0 to 255 once. A larger side would
// make them wrap in the cast to 8 bits.
constexpr std::uint32_t side = 4096;

// A smooth picture with some detail, so both codecs see realistic content.
Image picture(PixelLayout layout) {
  Image image;
  image.layout = layout;
  image.width = side;
  image.height = side;
  std::uint32_t channels = korvaine::images::channel_count(layout);
  image.pixels.resize(std::size_t{side} * side * channels);
  for (std::uint32_t y = 0; y < side; ++y) {
    for (std::uint32_t x = 0; x < side; ++x) {
      std::uint8_t* p = image.pixels.data() + (std::size_t{y} * side + x) * channels;
      p[0] = static_cast<std::uint8_t>(x / 16);
      p[1] = static_cast<std::uint8_t>(y / 16);
      // The sine term stays between 0 and 254, so the cast can't overflow. It repeats about every
      // 251 pixels along x or y.
      p[2] = static_cast<std::uint8_t>(127 + 127 * std::sin((x + y) / 40.0));
      // Alpha alternates between 128 and 255 in squares of 64 pixels: 128 at (0, 0), 255 at (64,
      // 0). With three channels, p[3] would be the red of the next pixel, hence the test.
      if (channels == 4) p[3] = static_cast<std::uint8_t>(((x / 64 + y / 64) % 2) ? 255 : 128);
    }
  }
  return image;
}

const korvaine::test_images::Bytes& png_file() {
  // Built on the first call, which both PNG benchmarks make before their loop starts, so neither
  // drawing nor encoding is timed.
  static const auto bytes = korvaine::test_images::png_bytes(picture(PixelLayout::rgba8));
  return bytes;
}

const korvaine::test_images::Bytes& jpeg_file() {
  static const auto bytes = korvaine::test_images::jpeg_bytes(picture(PixelLayout::rgb8), 90);
  return bytes;
}

void decode_ours(benchmark::State& state, const korvaine::test_images::Bytes& bytes) {
  for (auto _ : state) {
    auto image = korvaine::images::decode_image(bytes);
    if (!image) state.SkipWithError(image.error().c_str());
    benchmark::DoNotOptimize(image);
  }
  // Items are pixels, 16,777,216 per iteration, in both decoders, so their rates compare directly.
  state.SetItemsProcessed(state.iterations() * side * side);
}

void decode_peer(benchmark::State& state, const korvaine::test_images::Bytes& bytes) {
  for (auto _ : state) {
    int w, h, c;
    // The final 0 keeps the file's own channel count, so the peer does no channel conversion.
    stbi_uc* pixels =
        stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &c, 0);
    if (!pixels) state.SkipWithError("stb decode failed");
    benchmark::DoNotOptimize(pixels);
    // stb hands over a buffer the caller must free. Freeing it here is timed, as is the
    // destruction of the image in decode_ours.
    stbi_image_free(pixels);
  }
  state.SetItemsProcessed(state.iterations() * side * side);
}

void BM_decode_png_4096(benchmark::State& state) {
  decode_ours(state, png_file());
}
void BM_decode_png_4096_peer_stb(benchmark::State& state) {
  decode_peer(state, png_file());
}
void BM_decode_jpeg_4096(benchmark::State& state) {
  decode_ours(state, jpeg_file());
}
void BM_decode_jpeg_4096_peer_stb(benchmark::State& state) {
  decode_peer(state, jpeg_file());
}

void BM_resize_srgb_4096_to_2048(benchmark::State& state) {
  // Static because the library may call this function several times while it looks for an
  // iteration count.
  static const Image source = picture(PixelLayout::rgba8);
  for (auto _ : state) {
    Image out = korvaine::color_space::resize_srgb_rgba8(source, side / 2, side / 2);
    benchmark::DoNotOptimize(out);
  }
  // Counts source pixels, not the 2048 × 2048 written; the peer does the same.
  state.SetItemsProcessed(state.iterations() * side * side);
}

void BM_resize_srgb_4096_to_2048_peer_stb(benchmark::State& state) {
  static const Image source = picture(PixelLayout::rgba8);
  // stb writes through a bare pointer, so the buffer must already hold 2048 × 2048 × 4 =
  // 16,777,216 bytes.
  std::vector<std::uint8_t> out(std::size_t{side / 2} * (side / 2) * 4);
  for (auto _ : state) {
    // The strides of 0 mean tightly packed rows. Channel 3 is named as alpha, and flags of 0 mark
    // it as not premultiplied, so stb weights colours by it.
    stbir_resize_uint8_srgb_edgemode(source.pixels.data(), side, side, 0, out.data(), side / 2,
                                     side / 2, 0, 4, 3, 0, STBIR_EDGE_CLAMP);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * side * side);
}

BENCHMARK(BM_decode_png_4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_decode_png_4096_peer_stb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_decode_jpeg_4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_decode_jpeg_4096_peer_stb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_resize_srgb_4096_to_2048)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_resize_srgb_4096_to_2048_peer_stb)->Unit(benchmark::kMillisecond);

}  // namespace

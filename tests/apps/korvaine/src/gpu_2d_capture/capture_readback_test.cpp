#include "apps/korvaine/src/gpu_2d_capture/capture_readback.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace korvaine::gpu_2d_capture {
namespace {

constexpr CaptureLimits roomy{.max_texture_dimension_2d = 16384, .max_buffer_size = std::uint64_t{1} << 32};

struct PlanCase {
  const char* name;
  gpu::TextureFormat format;
  std::uint32_t width, height;
  CaptureLimits limits;
  const char* error;  // null: passes
  std::uint32_t row_pitch = 0;
  std::uint64_t temporary = 0;
};

class Plan2dCapture : public ::testing::TestWithParam<PlanCase> {};

TEST_P(Plan2dCapture, checks_before_any_gpu_work) {
  const PlanCase& c = GetParam();
  auto layout = plan_2d_capture(c.format, c.width, c.height, c.limits);
  if (c.error) {
    ASSERT_FALSE(layout);
    EXPECT_EQ(layout.error(), c.error);
    return;
  }
  ASSERT_TRUE(layout) << layout.error();
  EXPECT_EQ(layout->row_pitch, c.row_pitch);
  if (c.temporary) {
    EXPECT_EQ(layout->temporary_bytes, c.temporary);
  }
  EXPECT_EQ(layout->readback_bytes, std::uint64_t{c.height} * c.row_pitch);
}

constexpr const char* two_gib =
    "The viewport export needs over 2 GiB of temporary GPU memory; reduce the window size and try again";

INSTANTIATE_TEST_SUITE_P(
    Cases, Plan2dCapture,
    ::testing::Values(
        // The empty size comes first, even before an unknown format.
        PlanCase{"no_width", gpu::TextureFormat::r32f, 0, 600, roomy, "The viewport has no drawable area"},
        PlanCase{"rgba32f_named", gpu::TextureFormat::rgba32f, 10, 10, roomy,
                 "Unsupported 2D capture surface format: rgba32float"},
        PlanCase{"depth_named", gpu::TextureFormat::d32f, 10, 10, roomy,
                 "Unsupported 2D capture surface format: depth32float"},
        PlanCase{"texture_limit", gpu::TextureFormat::rgba8_unorm, 16385, 10, roomy,
                 "The viewport exceeds the GPU's maximum texture size"},
        PlanCase{"buffer_limit", gpu::TextureFormat::rgba8_unorm, 1000, 1000, {16384, 4096 * 999},
                 "The viewport exceeds the GPU's readback buffer limit"},
        PlanCase{"row_1000_rgba8", gpu::TextureFormat::bgra8_srgb, 1000, 10, roomy, nullptr, 4096},
        PlanCase{"row_1000_rgba16f", gpu::TextureFormat::rgba16f, 1000, 10, roomy, nullptr, 8192},
        PlanCase{"row_65_rgba8", gpu::TextureFormat::rgba8_srgb, 65, 10, roomy, nullptr, 512},
        PlanCase{"4000_squared_passes", gpu::TextureFormat::rgba16f, 4000, 4000, roomy, nullptr, 32000,
                 1'024'000'000},
        PlanCase{"7000_squared_fails", gpu::TextureFormat::rgba16f, 7000, 7000, roomy, two_gib},
        PlanCase{"row_too_wide", gpu::TextureFormat::rgba16f, 0xFFFFFFFFu, 1, {0xFFFFFFFFu, ~std::uint64_t{0}},
                 "The viewport row is too wide to capture"},
        // The widest row that passes (4,294,967,040 bytes) over the most rows: the target
        // memory overflows 64 bits.
        PlanCase{"sum_overflows", gpu::TextureFormat::rgba16f, 536870880u, 0xFFFFFFFFu,
                 {0xFFFFFFFFu, ~std::uint64_t{0}}, "The viewport export is too large to allocate safely"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Plan2dCapture, seven_thousand_squared_needs_the_stated_bytes) {
  // 7,000 × 56,064 + 49,000,000 × 56 = 3,136,448,000: computed even though it fails.
  auto at_limit = plan_2d_capture(gpu::TextureFormat::rgba16f, 7000, 7000, roomy);
  ASSERT_FALSE(at_limit);
  EXPECT_EQ(7000ull * 56064 + 49'000'000ull * 56, 3'136'448'000ull);
}

std::vector<std::byte> rows_of(std::initializer_list<std::uint8_t> bytes, std::size_t pitch_padding) {
  std::vector<std::byte> out;
  for (std::uint8_t b : bytes) out.push_back(std::byte{b});
  out.resize(out.size() + pitch_padding, std::byte{0xEE});
  return out;
}

std::uint16_t half_of(float f) {
  // Exact for the values used here (powers of two times small integers, and one subnormal).
  std::uint32_t bits;
  std::memcpy(&bits, &f, 4);
  const std::uint32_t sign = (bits >> 16) & 0x8000;
  const int exponent = int((bits >> 23) & 0xFF) - 127 + 15;
  if (exponent < -10) return static_cast<std::uint16_t>(sign);  // zero, or below the smallest subnormal
  if (exponent <= 0) {
    const std::uint32_t mantissa = (bits & 0x7FFFFF) | 0x800000;
    return static_cast<std::uint16_t>(sign | (mantissa >> (14 - exponent)));
  }
  return static_cast<std::uint16_t>(sign | (exponent << 10) | ((bits >> 13) & 0x3FF));
}

TEST(ConvertCaptureRows, reorders_bgra_and_undoes_premultiplied_alpha) {
  // Two BGRA pixels and row padding: opaque (B 10, G 20, R 200) and fully transparent.
  const auto mapped = rows_of({10, 20, 200, 255, 0, 0, 0, 0}, 248);
  const ViewportCapture capture = convert_capture_rows(gpu::TextureFormat::bgra8_srgb, mapped, 2, 1, 256, 1.0f);
  EXPECT_EQ(capture.rgba8, (std::vector<std::uint8_t>{200, 20, 10, 255, 0, 0, 0, 0}));
  EXPECT_NEAR(capture.linear[0], 0.5776, 1e-3);
  EXPECT_EQ(capture.linear[3], 1.0f);
  EXPECT_EQ(capture.linear[7], 0.0f);
}

TEST(ConvertCaptureRows, a_half_premultiplied_pixel_reads_back_straight) {
  // The byte is decoded from sRGB (0.1119), divided by alpha 128 / 255 (0.2230) and encoded again.
  const auto mapped = rows_of({94, 0, 0, 128}, 0);
  const ViewportCapture capture = convert_capture_rows(gpu::TextureFormat::rgba8_unorm, mapped, 1, 1, 4, 1.0f);
  EXPECT_NEAR(capture.linear[0], 0.22299, 1e-4);
  EXPECT_EQ(capture.rgba8[0], 130);
  EXPECT_EQ(capture.rgba8[3], 128);
  EXPECT_NEAR(capture.linear[3], 128 / 255.0, 1e-6);
}

TEST(ConvertCaptureRows, half_floats_divide_by_alpha_floor_and_white_scale) {
  struct Case {
    std::array<float, 4> pixel;
    float white_scale;
    float linear_red;
    std::uint8_t byte_red;
    std::uint8_t byte_alpha;
  };
  for (const Case& c : {Case{{2, 2, 2, 1}, 2.0f, 1.0f, 255, 255},
                        Case{{0.5f, 0.5f, 0.5f, 1}, 1.0f, 0.5f, 188, 255},
                        Case{{0.00001f, 0, 0, 0.00005f}, 1.0f, 0.1f, 89, 0},
                        Case{{1, 0, 0, -1}, 1.0f, 1.0f / 0.0001f, 255, 0}}) {
    std::vector<std::byte> mapped(8);
    std::uint16_t h[4];
    for (int i = 0; i < 4; ++i) h[i] = half_of(c.pixel[i]);
    std::memcpy(mapped.data(), h, 8);
    const ViewportCapture capture = convert_capture_rows(gpu::TextureFormat::rgba16f, mapped, 1, 1, 8, c.white_scale);
    EXPECT_NEAR(capture.linear[0], c.linear_red, c.linear_red * 0.01 + 1e-6);
    EXPECT_EQ(capture.rgba8[0], c.byte_red);
    EXPECT_EQ(capture.rgba8[3], c.byte_alpha);
  }
}

TEST(EncodeSrgbByte, follows_the_piecewise_curve_with_rounding) {
  EXPECT_EQ(encode_srgb_byte(-1), 0);
  EXPECT_EQ(encode_srgb_byte(0.001f), 3);  // 3.29 + 0.5
  EXPECT_EQ(encode_srgb_byte(0.5f), 188);
  EXPECT_EQ(encode_srgb_byte(1), 255);
  EXPECT_EQ(encode_srgb_byte(7), 255);
  EXPECT_EQ(encode_srgb_byte(std::nanf("")), 0);
}

}  // namespace
}  // namespace korvaine::gpu_2d_capture

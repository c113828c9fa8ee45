/*
 * Checks that render_to_texture brings a path-traced frame unchanged into a GPU texture, both
 * through background delivery and through plain CPU copies, and that it refuses unsuitable
 * targets. The fixture gives a real library renderer a one-triangle scene; each delivery test
 * renders a 16 x 16 frame into a fresh target, checks the reported transfer path and compares the
 * texels with the library's own copy. That copy is of the renderer's last frame, so the comparison
 * has to come before any further render.
 */
#include "apps/korvaine/src/gpu_3d_renderer/path_tracing/frame_transfer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tests/apps/korvaine/src/gpu_3d_renderer/lavapipe_fixture.h"
#include "tests/apps/korvaine/src/gpu_3d_renderer/path_tracing/client/test_renderers.h"
#include "tests/support/scoped_env.h"

namespace korvaine::gpu_3d_renderer::path_tracing {
namespace {

namespace client = korvaine::path_tracing::testing;

using ScopedVariable = test_support::ScopedEnv;

// The renderer is created after the base class has set up the device and released before the base
// class tears it down.
class FrameTransferTest : public gpu_3d_renderer::testing::LavapipeTest {
 protected:
  void SetUp() override {
    LavapipeTest::SetUp();
    renderer_ = client::make_renderer(client::kRealLibrary);
    ASSERT_NE(renderer_, nullptr);
    ASSERT_TRUE(renderer_->upload_full_materials_with_mips(scene_.meshes, scene_.maps));
  }
  void TearDown() override {
    renderer_.reset();
    LavapipeTest::TearDown();
  }

  gpu::Texture target(std::uint32_t width, std::uint32_t height, gpu::TextureFormat format, std::uint32_t usage) {
    auto texture = device().create_texture(
        {.label = "korvaine test HDR target", .size = {width, height, 1}, .format = format, .usage = usage});
    EXPECT_TRUE(texture) << (texture ? "" : texture.error());
    return texture ? std::move(*texture) : gpu::Texture();
  }

  static pt::Frame frame(std::uint32_t width, std::uint32_t height) { return client::camera(width, height); }

  // The target's texels as halves, compared with the library's own copy of its last frame.
  void expect_target_holds_the_frame(const gpu::Texture& texture, std::uint32_t width, std::uint32_t height) {
    // A texel is four 16-bit halves, or 8 bytes, so 16 x 16 texels give 2048 bytes. The values are
    // compared bit for bit, as a transfer must not convert anything.
    const std::vector<std::byte> bytes = gpu::testing::read_texture(device(), texture);
    ASSERT_EQ(bytes.size(), std::size_t(width) * height * 8);
    std::vector<std::uint16_t> halves(bytes.size() / 2);
    std::memcpy(halves.data(), bytes.data(), bytes.size());
    auto hdr = renderer_->read_hdr(width, height);
    ASSERT_TRUE(hdr) << hdr.error();
    EXPECT_EQ(halves, *hdr);
    // Reads the alpha of the centre texel, index (8 * 16 + 8) * 4 + 3 = 547 at 16 x 16. Without it
    // two equally empty images would pass.
    EXPECT_NE(halves[(std::size_t(height / 2) * width + width / 2) * 4 + 3], 0u);  // the triangle is there
  }

  std::unique_ptr<korvaine::path_tracing::Renderer> renderer_;
  client::TinyScene scene_;
};

constexpr std::uint32_t kTargetUsage =
    gpu::TextureUsage::copy_dst | gpu::TextureUsage::copy_src | gpu::TextureUsage::texture_binding;

TEST_F(FrameTransferTest, BackgroundDeliveryLandsTheFrameInTheTarget) {
  gpu::Texture hdr = target(16, 16, gpu::TextureFormat::rgba16f, kTargetUsage);
  auto in_flight = render_to_texture(*renderer_, frame(16, 16), queue(), hdr, true);
  ASSERT_TRUE(in_flight) << in_flight.error();
  EXPECT_FALSE(in_flight->previous_frame_in_flight);
  EXPECT_TRUE(in_flight->delivered);
  EXPECT_EQ(renderer_->frame_transfer_status(), "background frame delivery");
  expect_target_holds_the_frame(hdr, 16, 16);
}

TEST_F(FrameTransferTest, CopiesOnlyLandTheSameFrameWithoutARegistration) {
  // Set before the render so that the transfer is chosen under it, and restored when the test ends
  // so that other tests are unaffected.
  ScopedVariable copies("KORVAINE_PT_TRANSFER", "cpu");
  gpu::Texture hdr = target(16, 16, gpu::TextureFormat::rgba16f, kTargetUsage);
  auto in_flight = render_to_texture(*renderer_, frame(16, 16), queue(), hdr, false);
  ASSERT_TRUE(in_flight) << in_flight.error();
  EXPECT_FALSE(in_flight->previous_frame_in_flight);
  EXPECT_TRUE(in_flight->delivered);
  EXPECT_FALSE(renderer_->delivery_registered());
  EXPECT_EQ(renderer_->frame_transfer_status(), "CPU frame copy");
  expect_target_holds_the_frame(hdr, 16, 16);
}

// Each target is wrong in one respect only, its size, format or usage, so each check is proved
// separately although all give the same text.
TEST_F(FrameTransferTest, RefusesATargetThatDoesNotMatch) {
  const std::string text = "Path tracing delivery requires a matching RGBA16F copy target";
  gpu::Texture small = target(10, 10, gpu::TextureFormat::rgba16f, kTargetUsage);
  gpu::Texture eight_bit = target(16, 16, gpu::TextureFormat::rgba8_unorm, kTargetUsage);
  gpu::Texture sampled_only = target(16, 16, gpu::TextureFormat::rgba16f, gpu::TextureUsage::texture_binding);
  for (const gpu::Texture* t : {&small, &eight_bit, &sampled_only}) {
    auto result = render_to_texture(*renderer_, frame(16, 16), queue(), *t, false);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), text);
  }
  // The frame's own checks come first.
  pt::Frame too_many_bounces = frame(16, 16);
  too_many_bounces.max_bounces = 9;
  // Here both the frame and the target are wrong, and the bounce error must win: 9 exceeds the
  // limit of six.
  EXPECT_EQ(render_to_texture(*renderer_, too_many_bounces, queue(), small, false).error(),
            "Path tracing bounce budget exceeds six");
  EXPECT_FALSE(renderer_->delivery_registered());
}

}  // namespace
}  // namespace korvaine::gpu_3d_renderer::path_tracing

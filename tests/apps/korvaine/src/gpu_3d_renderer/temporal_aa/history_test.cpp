// The progressive history textures and the accumulate pass's input groups on lavapipe with
// validation on: two accumulated steps through the groups average two scene images.
#include "apps/korvaine/src/gpu_3d_renderer/temporal_aa/history.h"

#include <gtest/gtest.h>

#include "tests/apps/korvaine/src/gpu_3d_renderer/post_test_support.h"

namespace korvaine::gpu_3d_renderer {
namespace {

using gpu::testing::joined;
using gpu::testing::TestGpu;
using testing::Image;

TEST(ProgressiveHistory, two_steps_through_the_input_groups_average_two_frames) {
  TestGpu gpu;
  ASSERT_TRUE(gpu.ok()) << gpu.error;
  ASSERT_TRUE(gpu.validation());
  const gpu::Device& device = gpu.device();
  {
    auto aa = create_progressive_aa(device, gpu::TextureFormat::rgba16f);
    ASSERT_TRUE(aa) << aa.error();
    auto history = create_history_textures(device, {4, 2}, gpu::TextureFormat::rgba16f);
    ASSERT_TRUE(history) << history.error();
    for (const TextureTarget& t : *history) {
      EXPECT_EQ(t.texture.size().width, 4u);
      EXPECT_EQ(t.texture.size().height, 2u);
      EXPECT_EQ(t.texture.format(), gpu::TextureFormat::rgba16f);
      EXPECT_EQ(t.texture.usage(), gpu::TextureUsage::render_attachment |
                                       gpu::TextureUsage::texture_binding |
                                       gpu::TextureUsage::copy_src);
    }
    const auto first = testing::upload(device, Image::filled(4, 2, {1, 0, 0, 1}), gpu::TextureFormat::rgba16f);
    const auto second = testing::upload(device, Image::filled(4, 2, {0, 0, 1, 1}), gpu::TextureFormat::rgba16f);

    // Step n writes history n mod 2 through group n mod 2, reading history 1 − n mod 2.
    const testing::Uploaded* scenes[2] = {&first, &second};
    for (std::uint32_t n = 0; n < 2; ++n) {
      auto groups = create_history_input_groups({0, 1}, device, *aa, *history, scenes[n]->view);
      ASSERT_TRUE(groups) << groups.error();
      const float blend[4] = {1.0f / float(n + 1), 0, 0, 0};
      device.queue().write_buffer(aa->blend_buffer, 0, gpu::testing::as_bytes_of(blend, 16));
      auto encoder = device.create_command_encoder("korvaine test accumulate");
      {
        auto pass = encoder.begin_render_pass(
            {.label = "korvaine progressive AA accumulate",
             .color_attachments = {{.view = &(*history)[n % 2].view, .clear_value = {0, 0, 0, 0}}}});
        pass.set_pipeline(aa->pipeline);
        pass.set_bind_group(0, (*groups)[n % 2]);
        pass.draw(3);
        pass.end();
      }
      std::vector<gpu::CommandBuffer> commands;
      commands.push_back(encoder.finish());
      device.queue().submit(std::move(commands));
      device.poll(true);
    }
    const auto bytes = gpu::testing::read_texture(device, (*history)[1].texture);
    ASSERT_EQ(bytes.size(), 4u * 2 * 8);
    std::uint16_t texel[4];
    std::memcpy(texel, bytes.data(), 8);
    EXPECT_FLOAT_EQ(gpu::testing::half_to_float(texel[0]), 0.5f);
    EXPECT_FLOAT_EQ(gpu::testing::half_to_float(texel[2]), 0.5f);
    EXPECT_FLOAT_EQ(gpu::testing::half_to_float(texel[3]), 1.0f);

    auto bad = create_history_input_groups({0, 2}, device, *aa, *history, first.view);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "Progressive AA history index 2 is out of range (0 or 1)");
  }
  const auto messages = gpu.finish();
  EXPECT_TRUE(messages.empty()) << joined(messages);
}

}  // namespace
}  // namespace korvaine::gpu_3d_renderer

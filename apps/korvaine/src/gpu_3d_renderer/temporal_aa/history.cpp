#include "apps/korvaine/src/gpu_3d_renderer/temporal_aa/history.h"

#include <string>

namespace korvaine::gpu_3d_renderer {

base::Result<std::array<TextureTarget, 2>> create_history_textures(
    const gpu::Device& device, TargetSize size, gpu::TextureFormat color_format) {
  std::array<TextureTarget, 2> out;
  for (TextureTarget& target : out) {
    auto texture = device.create_texture(
        {.label = "korvaine progressive AA history",
         .size = {size.width, size.height, 1},
         .format = color_format,
         .usage = gpu::TextureUsage::render_attachment | gpu::TextureUsage::texture_binding |
                  gpu::TextureUsage::copy_src});
    if (!texture) return std::move(texture).take_error();
    auto view = texture->create_view();
    if (!view) return std::move(view).take_error();
    target = {std::move(*texture), std::move(*view)};
  }
  return out;
}

base::Result<std::array<gpu::BindGroup, 2>> create_history_input_groups(
    std::array<std::uint32_t, 2> indices, const gpu::Device& device, const ProgressiveAa& aa,
    const std::array<TextureTarget, 2>& history, const gpu::TextureView& scene_color) {
  std::array<gpu::BindGroup, 2> out;
  for (std::size_t slot = 0; slot < 2; ++slot) {
    const std::uint32_t i = indices[slot];
    if (i > 1) {
      return base::make_error("Progressive AA history index " + std::to_string(i) +
                              " is out of range (0 or 1)");
    }
    auto group = device.create_bind_group(
        {.label = "korvaine progressive AA history input",
         .layout = &aa.layout,
         .entries = {{.binding = 0, .texture_view = &scene_color},
                     {.binding = 1, .texture_view = &history[1 - i].view},
                     {.binding = 2, .sampler = &aa.sampler},
                     {.binding = 3, .buffer = &aa.blend_buffer}}});
    if (!group) return std::move(group).take_error();
    out[slot] = std::move(*group);
  }
  return out;
}

}  // namespace korvaine::gpu_3d_renderer

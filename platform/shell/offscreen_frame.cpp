/*
 * Draws ImGui draw data into textures and returns the pixels in CPU memory, in one blocking call.
 * Targets and readback buffers are created first, so a failed creation returns before the renderer
 * has been asked to do anything. One encoder variable then takes the prepare steps, the pass and
 * the copy to the readback buffer, though the splitter may submit its contents midway and put a
 * fresh encoder in its place. After the last submission the buffer maps are requested, and a
 * blocking poll lets their callbacks fill local variables.
 */
#include "platform/shell/offscreen_frame.h"

#include <cstring>
#include <optional>

#include "platform/shell/pass_splitter.h"

namespace korvaine::shell {

using base::make_error;

base::Result<OffscreenFrame> render_offscreen_frame(const RenderState& state, ImGuiRenderer& renderer,
                                                    const ImDrawData* draw_data,
                                                    const OffscreenFrameOptions& options) {
  const uint32_t w = options.width_px, h = options.height_px;
  if (w == 0 || h == 0) return make_error("An offscreen frame needs a size of at least 1 × 1 pixels");
  const gpu::Device& device = state.device;
  const bool multisampled = state.output_sample_count > 1;
  auto make = [&](const char* label, gpu::TextureFormat format, uint32_t samples, uint32_t usage) {
    return device.create_texture(
        {.label = label, .size = {w, h, 1}, .sample_count = samples, .format = format, .usage = usage});
  };
  auto output = make("korvaine offscreen output", state.target_format, 1,
                     gpu::TextureUsage::render_attachment | gpu::TextureUsage::copy_src);
  if (!output) return std::move(output).take_error();
  auto depth = make("korvaine offscreen depth", state.depth_format, state.output_sample_count,
                    gpu::TextureUsage::render_attachment);
  if (!depth) return std::move(depth).take_error();
  // Stays empty at one sample per pixel; the pass then draws straight into the output texture. The
  // view and attachment choices below depend on whether this is set.
  std::optional<gpu::Texture> msaa;
  if (multisampled) {
    auto made = make("korvaine offscreen colour", state.target_format, state.output_sample_count,
                     gpu::TextureUsage::render_attachment);
    if (!made) return std::move(made).take_error();
    msaa = std::move(*made);
  }
  auto output_view = output->create_view();
  auto depth_view = depth->create_view();
  if (!output_view || !depth_view) return make_error("The offscreen target views could not be created");
  std::optional<gpu::TextureView> msaa_view;
  if (msaa) {
    auto view = msaa->create_view();
    if (!view) return std::move(view).take_error();
    msaa_view = std::move(*view);
  }
  // Rows carry no padding, so the mapped bytes can be handed out as they are: 1920 × 1080 texels
  // of 4 bytes give rows of 7680 bytes and a buffer of 8294400. The cast keeps the size product
  // from wrapping at 32 bits.
  const uint32_t row = w * gpu::bytes_per_texel(state.target_format);
  auto readback = device.create_buffer({.label = "korvaine offscreen readback",
                                        .size_bytes = uint64_t(row) * h,
                                        .usage = gpu::BufferUsage::map_read | gpu::BufferUsage::copy_dst});
  if (!readback) return std::move(readback).take_error();
  std::optional<gpu::Buffer> ticks, ticks_readback;
  // Two buffers are needed because the query set resolves into one and the CPU maps the other; 16
  // bytes hold two 64-bit ticks.
  if (options.timestamps) {
    auto made = device.create_buffer({.label = "korvaine offscreen timestamps",
                                      .size_bytes = 16,
                                      .usage = gpu::BufferUsage::query_resolve | gpu::BufferUsage::copy_src});
    auto read = device.create_buffer({.label = "korvaine offscreen timestamp readback",
                                      .size_bytes = 16,
                                      .usage = gpu::BufferUsage::map_read | gpu::BufferUsage::copy_dst});
    if (!made) return std::move(made).take_error();
    if (!read) return std::move(read).take_error();
    ticks = std::move(*made);
    ticks_readback = std::move(*read);
  }

  SubmissionCallbacks after_submit;
  auto encoder = device.create_command_encoder("korvaine offscreen frame");
  // With multisampling the samples are resolved into the output and then discarded, unless a
  // prepare step requests splitting, which makes the splitter store them.
  gpu::RenderPassColorAttachment colour{.view = msaa_view ? &*msaa_view : &*output_view,
                                        .resolve_target = msaa_view ? &*output_view : nullptr,
                                        .store_op = msaa_view ? gpu::StoreOp::discard : gpu::StoreOp::store,
                                        .clear_value = options.clear};
  SubmittingPassSplitter splitter(
      state, encoder, "korvaine offscreen frame",
      {.label = "korvaine offscreen pass",
       .color_attachments = {colour},
       .depth_stencil_attachment =
           gpu::RenderPassDepthAttachment{.view = &*depth_view, .depth_store_op = gpu::StoreOp::discard}});
  ScreenDescriptor screen{w, h, options.pixels_per_point, options.frame_index, &after_submit, &splitter};
  // Must come before first_pass(): a prepare step may request splitting, and that changes the
  // store operations the pass begins with.
  renderer.prepare(draw_data, screen, encoder, *state.resources);
  // Written after the prepare steps have recorded their work, so the two ticks bracket the pass
  // alone. If the pass is split, the interval also spans the waits between its pieces.
  if (options.timestamps) encoder.write_timestamp(*options.timestamps, 0);
  {
    gpu::RenderPass pass = encoder.begin_render_pass(splitter.first_pass());
    renderer.render(draw_data, screen, pass, *state.resources);
    pass.end();
  }
  if (options.timestamps) {
    encoder.write_timestamp(*options.timestamps, 1);
    encoder.resolve_query_set(*options.timestamps, 0, 2, *ticks, 0);
    encoder.copy_buffer_to_buffer(*ticks, 0, *ticks_readback, 0, 16);
  }
  // Reads the single-sample output, which holds the resolved image once the pass has ended; a copy
  // recorded earlier would miss the drawing.
  encoder.copy_texture_to_buffer({.texture = &*output}, {.buffer = &*readback, .bytes_per_row = row},
                                 {w, h, 1});
  std::vector<gpu::CommandBuffer> commands;
  commands.push_back(encoder.finish());
  state.queue.submit(std::move(commands));
  after_submit.register_on(state.queue);
  renderer.end_frame();

  std::optional<gpu::WorkStatus> status;
  std::string message;
  // The callbacks write to locals by reference, so they have to run before this function returns;
  // the blocking poll below is what they wait for.
  readback->map_read_async([&](gpu::WorkStatus s, const std::string& m) {
    status = s;
    message = m;
  });
  std::optional<gpu::WorkStatus> ticks_status;
  if (ticks_readback) {
    ticks_readback->map_read_async([&](gpu::WorkStatus s, const std::string&) { ticks_status = s; });
  }
  device.poll(true);
  // An empty status, meaning the callback did not run, also differs from success and ends here
  // with the fallback text.
  if (status != gpu::WorkStatus::success) {
    return make_error("The offscreen frame could not be read back: " +
                      (message.empty() ? std::string("the GPU did not finish") : message));
  }
  OffscreenFrame frame;
  frame.width = w;
  frame.height = h;
  frame.format = state.target_format;
  // The counts can differ, since each split also flushes but a prepare step may flush on its own:
  // one such flush and two splits give 3 passes and 4 submissions.
  frame.passes = splitter.splits() + 1;
  frame.submissions = splitter.flushes() + 1;
  const auto bytes = readback->mapped_bytes();
  frame.bytes.assign(reinterpret_cast<const uint8_t*>(bytes.data()),
                     reinterpret_cast<const uint8_t*>(bytes.data()) + bytes.size());
  // Failed ticks do not fail the frame; the vector just stays empty.
  if (ticks_status == gpu::WorkStatus::success) {
    frame.timestamps.resize(2);
    std::memcpy(frame.timestamps.data(), ticks_readback->mapped_bytes().data(), 16);
  }
  return frame;
}

}  // namespace korvaine::shell

/*
 * Draws one ImGui layer into textures made for a single call and copies the resolved image into a
 * mappable buffer. The plan runs first: it can refuse the request before anything is allocated,
 * and it supplies the buffer size and row pitch used later. Commands are recorded in a fixed order
 * of prepare, render pass and copy, then submitted, and only then is the buffer mapped. From there
 * a shared completion object carries the buffer and image description into the map callback, which
 * converts the rows or stores an error. Failures before submission go back to the caller, later
 * ones to the slot.
 */
#include "apps/korvaine/src/gpu_2d_capture/viewport_capture.h"

#include <cmath>

#include "platform/shell/pass_splitter.h"

namespace korvaine::gpu_2d_capture {
namespace {

// Piecewise sRGB transfer function: a straight line near black, a 2.4 power curve above it. An
// input of 0.5 gives about 0.214.
double decode_srgb(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }

}  // namespace

gpu::Color capture_clear_color(gpu::TextureFormat format, std::uint32_t background, float sdr_white_scale) {
  double channel[3];
  for (int c = 0; c < 3; ++c) {
    // Byte c is channel c, so 0xFF0000FF unpacks to red 1, green 0, blue 0, with alpha 1 taken
    // from the top byte below.
    const double v = ((background >> (8 * c)) & 0xFF) / 255.0;
    if (format == gpu::TextureFormat::rgba16f) {
      // A float target stores linear values unencoded, so white becomes the scale itself: with a
      // scale of 2, byte 255 clears to 2.0.
      channel[c] = decode_srgb(v) * sdr_white_scale;
    } else if (gpu::is_srgb_format(format)) {
      // The GPU encodes linear clear values when it writes an sRGB target; decoding first makes
      // the stored byte match the background byte.
      channel[c] = decode_srgb(v);
    } else {
      channel[c] = v;
    }
  }
  return {channel[0], channel[1], channel[2], ((background >> 24) & 0xFF) / 255.0};
}

base::Result<void> capture_2d_viewport(const Capture2dRequest& request) {
  // The caller must set render_state, layer and slot: they are dereferenced without a null test.
  const shell::RenderState& state = *request.render_state;
  const gpu::Device& device = state.device;
  const std::uint32_t w = request.width_px, h = request.height_px;
  const gpu::Limits& limits = device.limits();
  auto layout = plan_2d_capture(state.target_format, w, h,
                                {.max_texture_dimension_2d = limits.max_texture_dimension_2d,
                                 .max_buffer_size = limits.max_buffer_size});
  if (!layout) return std::move(layout).take_error();

  // The renderer's pipelines are built for the window pass: its format, sample count and depth.
  const std::uint32_t samples = state.output_sample_count;
  // Single-sampled whatever the window's sample count, because this is the texture copied to the
  // buffer. It serves as resolve target or, with one sample, as the direct target.
  auto colour = device.create_texture({.label = "korvaine 2D export color",
                                       .size = {w, h, 1},
                                       .format = state.target_format,
                                       .usage = gpu::TextureUsage::render_attachment | gpu::TextureUsage::copy_src});
  if (!colour) return std::move(colour).take_error();
  auto msaa = device.create_texture({.label = "korvaine 2D export MSAA",
                                     .size = {w, h, 1},
                                     .sample_count = samples,
                                     .format = state.target_format,
                                     .usage = gpu::TextureUsage::render_attachment});
  if (!msaa) return std::move(msaa).take_error();
  auto depth = device.create_texture({.label = "korvaine 2D export depth",
                                      .size = {w, h, 1},
                                      .sample_count = samples,
                                      .format = state.depth_format,
                                      .usage = gpu::TextureUsage::render_attachment});
  if (!depth) return std::move(depth).take_error();
  auto colour_view = colour->create_view();
  auto msaa_view = msaa->create_view();
  auto depth_view = depth->create_view();
  if (!colour_view || !msaa_view || !depth_view) {
    return base::make_error("The viewport export's render targets could not be created");
  }
  auto readback = device.create_buffer({.label = "korvaine 2D export readback",
                                        .size_bytes = layout->readback_bytes,
                                        .usage = gpu::BufferUsage::map_read | gpu::BufferUsage::copy_dst});
  if (!readback) return std::move(readback).take_error();

  auto encoder = device.create_command_encoder("korvaine 2D export encoder");
  shell::SubmissionCallbacks after_submit;
  // A resolve target needs a multisampled source. With several samples the raw samples are
  // discarded after resolving; with one sample the pass draws straight into the colour texture,
  // which must then be stored for the copy.
  const bool multisampled = samples > 1;
  gpu::RenderPassColorAttachment attachment{
      .view = multisampled ? &*msaa_view : &*colour_view,
      .resolve_target = multisampled ? &*colour_view : nullptr,
      .store_op = multisampled ? gpu::StoreOp::discard : gpu::StoreOp::store,
      .clear_value = capture_clear_color(state.target_format, request.background, request.sdr_white_scale)};
  shell::SubmittingPassSplitter splitter(
      state, encoder, "korvaine 2D export encoder",
      {.label = "korvaine 2D export render",
       .color_attachments = {attachment},
       .depth_stencil_attachment =
           gpu::RenderPassDepthAttachment{.view = &*depth_view, .depth_store_op = gpu::StoreOp::discard}});
  const shell::ScreenDescriptor screen{w, h, request.pixels_per_point, request.frame_index, &after_submit, &splitter};
  // Runs before the pass is opened, because the encoder cannot record other commands while a
  // render pass is open on it.
  request.layer->prepare(request.primitives, screen, encoder, *state.resources);
  {
    gpu::RenderPass pass = encoder.begin_render_pass(splitter.first_pass());
    request.layer->render(request.primitives, screen, pass, *state.resources);
    // The pass has to end before the copy: that is when the resolve happens and the encoder
    // becomes usable again.
    pass.end();
  }
  encoder.copy_texture_to_buffer({.texture = &*colour},
                                 {.buffer = &*readback, .bytes_per_row = layout->row_pitch, .rows_per_image = h},
                                 {w, h, 1});
  std::vector<gpu::CommandBuffer> commands;
  commands.push_back(encoder.finish());
  state.queue.submit(std::move(commands));
  // Callbacks gathered in after_submit are registered once the commands they follow are on the
  // queue.
  after_submit.register_on(state.queue);
  request.layer->end_frame();

  // Shared ownership lets the completion outlive this call, since the map callback may run long
  // after it returns.
  auto completion = std::make_shared<CaptureCompletion>();
  completion->request_repaint = request.request_repaint;
  completion->slot = request.slot;
  completion->format = state.target_format;
  completion->width = w;
  completion->height = h;
  completion->row_pitch = layout->row_pitch;
  completion->sdr_white_scale = request.sdr_white_scale;
  completion->readback = std::move(*readback);
  // The map request holds the completion (and through it the buffer) until it has run; a
  // refused request runs it at once with the failure.
  gpu::Buffer& buffer = completion->readback;
  buffer.map_read_async([completion](gpu::WorkStatus status, const std::string& message) {
    read_back_2d_capture(*completion, status, message);
    // Releases the readback memory as soon as the rows are converted; the mapped bytes are gone
    // after this.
    completion->readback = gpu::Buffer();
  });
  return {};
}

void read_back_2d_capture(CaptureCompletion& completion, gpu::WorkStatus status, const std::string& message) {
  // The mapped bytes may be read only after a successful map, so the status decides before they
  // are touched.
  if (status != gpu::WorkStatus::success) {
    store_hdr_capture_result(*completion.slot,
                             base::make_error(message.empty() ? std::string("The GPU readback failed") : message));
  } else {
    store_hdr_capture_result(*completion.slot,
                             convert_capture_rows(completion.format, completion.readback.mapped_bytes(),
                                                  completion.width, completion.height, completion.row_pitch,
                                                  completion.sdr_white_scale));
  }
  // Comes after the store, so that the repainted frame can find the result in the slot.
  if (completion.request_repaint) completion.request_repaint();
}

}  // namespace korvaine::gpu_2d_capture

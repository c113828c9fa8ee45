#include "apps/korvaine/src/gpu_3d_renderer/hdr_capture/hdr_capture.h"

#include <Imath/half.h>

#include <cstring>
#include <utility>
#include <vector>

namespace korvaine::gpu_3d_renderer {
namespace {

using gpu::TextureUsage;

std::uint32_t padded_pitch(std::uint32_t bytes) { return (bytes + 255u) / 256u * 256u; }

base::Result<gpu::Texture> export_target(const gpu::Device& device, const std::string& label,
                                         std::uint32_t width, std::uint32_t height,
                                         gpu::TextureFormat format) {
  return device.create_texture({.label = label,
                                .size = {width, height, 1},
                                .format = format,
                                .usage = TextureUsage::render_attachment | TextureUsage::copy_src});
}

base::Result<void> record_export_pass(gpu::CommandEncoder& encoder, const gpu::Texture& target,
                                      const std::string& label, const gpu::RenderPipeline& pipeline,
                                      const gpu::BindGroup& group) {
  auto view = target.create_view();
  if (!view) return std::move(view).take_error();
  gpu::RenderPass pass = encoder.begin_render_pass(
      {.label = label, .color_attachments = {{.view = &*view, .load_op = gpu::LoadOp::clear}}});
  pass.set_pipeline(pipeline);
  pass.set_bind_group(0, group);
  pass.draw(3, 1);
  pass.end();
  return {};
}

// A new export target of the capture's size with the resolve drawn into it.
base::Result<gpu::Texture> resolve_into_export_target(const gpu::Device& device, gpu::CommandEncoder& encoder,
                                                      const HdrExportInputs& inputs, const std::string& label,
                                                      gpu::TextureFormat format,
                                                      const gpu::RenderPipeline& pipeline) {
  auto texture = export_target(device, label, inputs.width, inputs.height, format);
  if (!texture) return texture;
  if (auto done = record_export_pass(encoder, *texture, label + " resolve", pipeline, *inputs.resolve_group);
      !done) {
    return std::move(done).take_error();
  }
  return texture;
}

// The read-back buffer of `layout` with the copies of both targets recorded into it (the HDR
// section first, when there is an HDR target).
base::Result<gpu::Buffer> record_readback(const gpu::Device& device, gpu::CommandEncoder& encoder,
                                          const HdrCaptureLayout& layout, const HdrExportInputs& inputs,
                                          const gpu::Texture* hdr, const gpu::Texture& sdr) {
  const gpu::Extent3d size{inputs.width, inputs.height, 1};
  auto buffer = device.create_buffer({.label = "korvaine linear HDR export readback",
                                      .size_bytes = layout.buffer_bytes,
                                      .usage = gpu::BufferUsage::map_read |
                                               gpu::BufferUsage::copy_dst});
  if (!buffer) return buffer;
  if (hdr) {
    encoder.copy_texture_to_buffer({.texture = hdr},
                                   {.buffer = &*buffer,
                                    .bytes_per_row = layout.hdr_pitch,
                                    .rows_per_image = inputs.height},
                                   size);
  }
  encoder.copy_texture_to_buffer({.texture = &sdr},
                                 {.buffer = &*buffer,
                                  .offset = layout.hdr_section_bytes,
                                  .bytes_per_row = layout.sdr_pitch,
                                  .rows_per_image = inputs.height},
                                 size);
  return buffer;
}

}  // namespace

HdrCaptureLayout hdr_capture_layout(std::uint32_t width, std::uint32_t height, bool with_hdr) {
  HdrCaptureLayout layout;
  layout.sdr_pitch = padded_pitch(width * 4);
  if (with_hdr) {
    layout.hdr_pitch = padded_pitch(width * 8);
    layout.hdr_section_bytes = std::uint64_t(height) * layout.hdr_pitch;
  }
  layout.buffer_bytes = layout.hdr_section_bytes + std::uint64_t(height) * layout.sdr_pitch;
  return layout;
}

base::Result<void> render_hdr_export(HdrCaptureState& state, const gpu::Device& device,
                                     gpu::CommandEncoder& encoder, const HdrExportInputs& inputs,
                                     const std::function<void()>& request_repaint) {
  const bool with_hdr = inputs.linear_pipeline && *inputs.linear_pipeline;
  const HdrCaptureLayout layout = hdr_capture_layout(inputs.width, inputs.height, with_hdr);
  gpu::Texture hdr;
  if (with_hdr) {
    auto texture = resolve_into_export_target(device, encoder, inputs, "korvaine linear HDR export",
                                              gpu::TextureFormat::rgba16f, *inputs.linear_pipeline);
    if (!texture) return std::move(texture).take_error();
    hdr = std::move(*texture);
  }
  auto sdr = resolve_into_export_target(device, encoder, inputs, "korvaine SDR export",
                                        gpu::TextureFormat::rgba8_unorm, *inputs.sdr_pipeline);
  if (!sdr) return std::move(sdr).take_error();
  auto buffer = record_readback(device, encoder, layout, inputs, with_hdr ? &hdr : nullptr, *sdr);
  if (!buffer) return std::move(buffer).take_error();
  // A read-back still pending from an earlier capture is released.
  {
    std::lock_guard guard(state.lock);
    state.pending_readback = gpu_2d_capture::PendingReadback{
        .buffer = std::make_shared<gpu::Buffer>(std::move(*buffer)),
        .hdr_section_bytes = layout.hdr_section_bytes,
        .width = inputs.width,
        .height = inputs.height,
        .hdr_pitch = layout.hdr_pitch,
        .sdr_pitch = layout.sdr_pitch};
  }
  if (request_repaint) request_repaint();
  return {};
}

gpu_2d_capture::ViewportCapture captured_frame_from_rows(std::span<const std::byte> mapped,
                                                         const gpu_2d_capture::PendingReadback& p) {
  gpu_2d_capture::ViewportCapture frame{.width = p.width, .height = p.height};
  const std::size_t row_values = std::size_t(p.width) * 4;
  if (p.hdr_section_bytes != 0) {
    frame.linear.resize(row_values * p.height);
    std::vector<std::uint16_t> row(row_values);
    for (std::uint32_t y = 0; y < p.height; ++y) {
      std::memcpy(row.data(), mapped.data() + std::size_t(y) * p.hdr_pitch, row_values * 2);
      float* out = frame.linear.data() + y * row_values;
      for (std::size_t i = 0; i < row_values; ++i) {
        Imath::half h;
        h.setBits(row[i]);
        out[i] = float(h);
      }
    }
  }
  frame.rgba8.resize(row_values * p.height);
  for (std::uint32_t y = 0; y < p.height; ++y) {
    std::memcpy(frame.rgba8.data() + y * row_values,
                mapped.data() + p.hdr_section_bytes + std::size_t(y) * p.sdr_pitch, row_values);
  }
  return frame;
}

void copy_capture_rows(HdrCaptureState& state, gpu_2d_capture::PendingReadback& pending,
                       gpu::WorkStatus status, const std::string& message) {
  gpu_2d_capture::CaptureResult result = base::make_error(
      message.empty() ? std::string("the GPU could not map the capture readback") : message);
  if (status == gpu::WorkStatus::success) {
    const std::span<const std::byte> mapped = pending.buffer->mapped_bytes();
    const HdrCaptureLayout expected =
        hdr_capture_layout(pending.width, pending.height, pending.hdr_section_bytes != 0);
    if (mapped.size() >= expected.buffer_bytes) {
      result = captured_frame_from_rows(mapped, pending);
    } else {
      result = base::make_error(std::string("the capture readback is shorter than its rows"));
    }
  }
  pending.buffer.reset();  // the mapping goes with the buffer
  gpu_2d_capture::store_hdr_capture_result(state, std::move(result));
}

void begin_hdr_capture_readback(const std::shared_ptr<HdrCaptureState>& state,
                                std::function<void()> request_repaint) {
  std::optional<gpu_2d_capture::PendingReadback> pending;
  {
    std::lock_guard guard(state->lock);
    pending = std::move(state->pending_readback);
    state->pending_readback.reset();
  }
  if (!pending) return;
  auto shared = std::make_shared<gpu_2d_capture::PendingReadback>(std::move(*pending));
  gpu::Buffer& buffer = *shared->buffer;
  buffer.map_read_async([state, shared, request_repaint = std::move(request_repaint)](
                            gpu::WorkStatus status, const std::string& message) {
    copy_capture_rows(*state, *shared, status, message);
    if (request_repaint) request_repaint();
  });
}

}  // namespace korvaine::gpu_3d_renderer

#include "apps/korvaine/src/gpu_3d_renderer/path_tracing/frame_transfer.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace korvaine::gpu_3d_renderer::path_tracing {
namespace {

void upload(const gpu::Queue& queue, const gpu::Texture& target, std::span<const std::byte> bytes,
            std::uint32_t width, std::uint32_t height) {
  gpu::ImageCopyTexture destination{.texture = &target, .mip_level = 0, .origin = {}};
  queue.write_texture(destination, bytes, {.offset = 0, .bytes_per_row = width * 8, .rows_per_image = height},
                      {width, height, 1});
}

}  // namespace

base::Result<void> check_transfer_target(const pt::Frame& frame, const gpu::Texture& target) {
  if (auto valid = korvaine::path_tracing::validate_frame(frame); !valid) return std::move(valid).take_error();
  const gpu::Extent3d size = target ? target.size() : gpu::Extent3d{};
  if (!target || target.format() != gpu::TextureFormat::rgba16f || size.width != frame.width ||
      size.height != frame.height || (target.usage() & gpu::TextureUsage::copy_dst) == 0) {
    return base::make_error("Path tracing delivery requires a matching RGBA16F copy target");
  }
  return {};
}

base::Result<FrameTransfer> render_to_texture(korvaine::path_tracing::Renderer& renderer, const pt::Frame& frame,
                                     const gpu::Queue& queue, const gpu::Texture& target, bool wait) {
  if (auto checked = check_transfer_target(frame, target); !checked) return std::move(checked).take_error();
  const auto mode = korvaine::path_tracing::transfer_mode_from(std::getenv("KORVAINE_PT_TRANSFER"));
  const auto target_id = reinterpret_cast<std::uintptr_t>(target.object().get());
  auto step = renderer.transfer_frame(frame, target_id, mode, wait);
  if (!step) return std::move(step).take_error();
  if (step->clear_target) {
    const std::vector<std::byte> zeros(std::size_t(frame.width) * frame.height * 8);
    upload(queue, target, zeros, frame.width, frame.height);
  }
  if (!step->upload.empty()) {
    const bool profile = std::getenv("KORVAINE_PT_PROFILE") != nullptr;
    const auto start = std::chrono::steady_clock::now();
    upload(queue, target, std::as_bytes(step->upload), frame.width, frame.height);
    if (profile) {
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      if (auto line = renderer.record_upload_time(frame.reset != 0, ms)) std::fprintf(stderr, "%s\n", line->c_str());
    }
  }
  return FrameTransfer{.previous_frame_in_flight = step->previous_frame_in_flight, .delivered = !step->upload.empty()};
}

}  // namespace korvaine::gpu_3d_renderer::path_tracing

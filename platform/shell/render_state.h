// The GPU render state the GUI shell offers to the application: adapter, device, queue, the
// window's output format and sample count, and the callback resources of the GUI renderer.
// Copies share the same device and resources; usable from any thread (the graphics start-up
// thread builds renderer resources with a copy). A headless render state has no window and
// serves offscreen rendering (export, tests).
#pragma once

#include <memory>

#include "libs/base/result.h"
#include "platform/gpu/device.h"
#include "platform/gpu/instance.h"
#include "platform/shell/paint_callback.h"
#include "platform/shell/texture_upload.h"

namespace korvaine::shell {

struct RenderState {
  gpu::Instance instance;
  gpu::Adapter adapter;
  gpu::Device device;
  gpu::Queue queue;
  gpu::TextureFormat target_format = gpu::TextureFormat::bgra8_srgb;
  uint32_t output_sample_count = 4;  // the window pass: 4x MSAA with a depth32float attachment
  gpu::TextureFormat depth_format = gpu::TextureFormat::d32f;
  float sdr_white_scale = 1.0f;
  std::shared_ptr<CallbackResources> resources = std::make_shared<CallbackResources>();
  // Textures uploaded from any thread, bound by the ImGui renderer made from this state.
  std::shared_ptr<TextureRegistry> textures = std::make_shared<TextureRegistry>();
};

struct GpuOptions {
  bool validation = false;
  std::optional<gpu::DeviceType> device_type;  // prefer an adapter of this type
  uint32_t min_sampled_textures_per_shader_stage = 18;
  bool host_memory_import = true;  // see gpu::DeviceDescriptor
  gpu::ErrorCallback error_callback;
};

// A render state without a window; target_format is `format` (rgba8_srgb by default).
base::Result<RenderState> create_headless_render_state(
    const GpuOptions& options, gpu::TextureFormat format = gpu::TextureFormat::rgba8_srgb);

}  // namespace korvaine::shell

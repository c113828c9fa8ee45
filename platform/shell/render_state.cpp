/*
 * Builds a render state without a window by going from instance to adapter to device, returning
 * the first error met.
 */
#include "platform/shell/render_state.h"

namespace korvaine::shell {

base::Result<RenderState> create_headless_render_state(const GpuOptions& options,
                                                       gpu::TextureFormat format) {
  auto instance = gpu::Instance::create(
      {.validation = options.validation, .error_callback = options.error_callback});
  if (!instance) return std::move(instance).take_error();
  auto adapter = instance->request_adapter({.device_type = options.device_type});
  if (!adapter) return std::move(adapter).take_error();
  auto device = adapter->request_device(
      {.min_sampled_textures_per_shader_stage = options.min_sampled_textures_per_shader_stage,
       .host_memory_import = options.host_memory_import});
  if (!device) return std::move(device).take_error();
  // Fields not set below keep their defaults, so the state asks for 4 samples and a d32f depth
  // format, and gets its own empty callback resources and texture registry.
  RenderState state;
  state.instance = *instance;
  state.adapter = *adapter;
  state.device = *device;
  state.queue = device->queue();
  state.target_format = format;
  return state;
}

}  // namespace korvaine::shell

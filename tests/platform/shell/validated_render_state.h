// A headless render state on the CPU adapter with the validation layer on, for GPU tests that
// draw through the shell's render state; every validation message goes to `messages`.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/shell/render_state.h"
#include "tests/platform/gpu/gpu_test_support.h"

namespace korvaine::shell::testing {

inline base::Result<RenderState> validated_headless_render_state(
    std::shared_ptr<gpu::testing::Messages> messages, gpu::TextureFormat format = gpu::TextureFormat::rgba8_srgb,
    bool host_memory_import = true) {
  gpu::testing::keep_driver_modules_loaded();
  return create_headless_render_state(
      {.validation = true,
       .device_type = gpu::DeviceType::cpu,
       .host_memory_import = host_memory_import,
       .error_callback = [m = std::move(messages)](gpu::MessageSeverity s, const std::string& t) { m->add(s, t); }},
      format);
}

// Drops the state's resources and registrations, waits for the device and ends the state;
// returns the validation messages seen.
inline std::vector<std::string> end_validated_render_state(RenderState& state, gpu::testing::Messages& messages) {
  if (!state.device) return messages.take();
  {
    std::unique_lock lock(state.resources->lock);
    state.resources->map.clear();
  }
  state.textures->take_registrations();
  state.device.poll(true);
  state = RenderState();
  return messages.take();
}

}  // namespace korvaine::shell::testing

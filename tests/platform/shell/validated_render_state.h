// A headless render state on the CPU adapter with the validation layer on, for GPU tests that
// draw through the shell's render state; every validation message goes to `messages`.
#pragma once

#include <memory>
#include <string>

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

}  // namespace korvaine::shell::testing

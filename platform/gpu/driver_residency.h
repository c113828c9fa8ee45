// Sanitizer builds only (KORVAINE_SANITIZE): keeps the Vulkan drivers and layers resident so the
// leak checker names their allocations. Called once before the first Vulkan instance; any thread.
#pragma once

namespace korvaine::gpu::detail {

// Opens, once per process, every driver and layer library the loader's manifests name, never to
// be unloaded.
void keep_vulkan_drivers_resident();

}  // namespace korvaine::gpu::detail

// Path-traced frames into the 3D renderer's HDR scene texture (RGBA16F), so that the usual
// resolve, bloom and capture passes read them. The client renderer delivers the frames
// (background delivery into its staging memory, or CPU copies); this uploads them into mip 0 of
// the target through the queue, 8 × width bytes a row.
//
// Environment: KORVAINE_PT_TRANSFER ("cpu": copies only, "gpu": no fallback to copies),
// KORVAINE_PT_PROFILE (set: time the uploads and print their average every 64 frames).
// GUI thread, under the path-tracing state's mutex.
#pragma once

#include "libs/base/result.h"
#include "apps/korvaine/src/gpu_3d_renderer/path_tracing/client/renderer.h"
#include "platform/gpu/device.h"
#include "platform/gpu/resources.h"

namespace korvaine::gpu_3d_renderer::path_tracing {

// The target must be RGBA16F, exactly the frame's size and a copy destination, else "Path
// tracing delivery requires a matching RGBA16F copy target" (after the frame's own checks).
base::Result<void> check_transfer_target(const pt::Frame& frame, const gpu::Texture& target);

// What one transfer did: whether the previous frame was still in flight (nothing new was
// started) and whether a finished frame was uploaded into the target.
struct FrameTransfer {
  bool previous_frame_in_flight = false;
  bool delivered = false;
};

// Renders one frame into `target`. Background delivery uploads the frame started by the call
// before; with `wait` the frame started now is finished and uploaded before returning.
base::Result<FrameTransfer> render_to_texture(korvaine::path_tracing::Renderer& renderer, const pt::Frame& frame,
                                     const gpu::Queue& queue, const gpu::Texture& target, bool wait);

}  // namespace korvaine::gpu_3d_renderer::path_tracing

// The 2D viewport capture: renders the export layer's primitives (the drawing's vector paint
// callbacks and ImGui shapes) off screen at the viewport's pixel size, 4× multisampled and
// resolved, and reads the image back without waiting: the call returns once the GPU work is
// submitted, and the map completion (read_back_2d_capture, run from Device::poll on the polling
// thread) stores the ViewportCapture or the failure text in the shared capture state and asks
// for a repaint. Every temporary texture and buffer belongs to this one capture.
//
// capture_2d_viewport runs on the GUI thread inside the frame, with the frame's renderer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "apps/korvaine/src/gpu_2d_capture/capture_readback.h"
#include "apps/korvaine/src/gpu_2d_capture/capture_state.h"
#include "libs/base/result.h"
#include "platform/shell/imgui_renderer.h"
#include "platform/shell/render_state.h"

namespace korvaine::gpu_2d_capture {

struct Capture2dRequest {
  const shell::RenderState* render_state = nullptr;
  shell::ImGuiRenderLayer* layer = nullptr;  // the layer the primitives were painted on
  const ImDrawData* primitives = nullptr;
  std::uint32_t width_px = 0;
  std::uint32_t height_px = 0;
  std::uint32_t background = 0;  // RGBA8, red in the lowest byte
  std::function<void()> request_repaint;  // the GUI context's; may run on any thread
  std::shared_ptr<CaptureState> slot;
  float pixels_per_point = 1.0f;
  float sdr_white_scale = 1.0f;
  std::uint64_t frame_index = 0;  // passed to the paint callbacks' prepare
};

// Success means submitted. Errors are the sentences of plan_2d_capture and of failed texture
// or buffer creation; nothing is left on the GPU after an error.
base::Result<void> capture_2d_viewport(const Capture2dRequest& request);

// What the map completion keeps alive.
struct CaptureCompletion {
  gpu::Buffer readback;
  std::function<void()> request_repaint;
  std::shared_ptr<CaptureState> slot;
  gpu::TextureFormat format = gpu::TextureFormat::undefined;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t row_pitch = 0;
  float sdr_white_scale = 1.0f;
};

// The map completion's body: stores the capture (or the GPU's failure text) in the slot and
// asks for a repaint.
void read_back_2d_capture(CaptureCompletion& completion, gpu::WorkStatus status, const std::string& message);

// The clear colour of the capture's pass for the background bytes: as they are for plain 8-bit
// targets, sRGB-decoded for sRGB targets, and decoded times the SDR white scale for rgba16f;
// alpha = byte / 255.
gpu::Color capture_clear_color(gpu::TextureFormat format, std::uint32_t background, float sdr_white_scale);

}  // namespace korvaine::gpu_2d_capture

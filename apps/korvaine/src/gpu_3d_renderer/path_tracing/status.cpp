/*
 * Answers status questions about path tracing without waiting: the text to show, whether the mode
 * can be offered, and whether a frame has settled. The state queries use try_lock, so a busy state
 * gives a fallback answer instead of blocking. The mode mask and the settled test take no lock and
 * work only from their arguments.
 */
#include "apps/korvaine/src/gpu_3d_renderer/path_tracing/status.h"

#include <chrono>

#include "platform/shell/shell.h"

namespace korvaine::gpu_3d_renderer::path_tracing {

namespace {
constexpr const char* kPreparing = "Preparing model for rendering\xE2\x80\xA6";
}  // namespace

std::string path_tracing_status_text(PathTracingState* state, shell::Context* context, Clock::time_point now) {
  if (state == nullptr) return "Native path-tracing backend is unavailable";
  auto lock = state->try_lock();
  if (!lock || lock->poisoned()) return kPreparing;
  Status& status = lock->status();
  if (auto* loading = std::get_if<Loading>(&status)) {
    // The progress text depends on the current time, so loading keeps requesting repaints to
    // advance it.
    if (context != nullptr) context->request_repaint_after(100);
    return path_tracing_progress_text(loading->started, loading->stage, now);
  }
  if (auto* failed = std::get_if<Failed>(&status)) return failed->message;
  const auto& ready = std::get<std::unique_ptr<Ready>>(status);
  return "CPU ray tracing with progressive global illumination; " + ready->renderer->frame_transfer_status();
}

bool path_tracing_possible(PathTracingState* state) {
  if (state == nullptr) return false;
  auto lock = state->try_lock();
  if (!lock) return true;
  // Poisoned means false here, whereas path_tracing_available answers true.
  if (lock->poisoned()) return false;
  return !std::holds_alternative<Failed>(lock->status());
}

bool path_tracing_available(PathTracingState* state) {
  if (state == nullptr) return false;
  auto lock = state->try_lock();
  if (!lock || lock->poisoned()) return true;
  return !std::holds_alternative<Failed>(lock->status());
}

std::uint64_t render_mode_availability(SceneModeFlags scene, bool path_tracing_possible) {
  // One bit per byte: a textured scene with surfaces but no path tracing gives 0x01010101.
  std::uint64_t bits = 1;  // wireframe
  if (scene.has_surfaces) bits |= (std::uint64_t{1} << 8) | (std::uint64_t{1} << 16);
  if (scene.has_surfaces && scene.has_diffuse_texture) bits |= std::uint64_t{1} << 24;
  if (scene.has_surfaces && path_tracing_possible) bits |= std::uint64_t{1} << 32;
  return bits;
}

bool path_tracing_frame_settled(const DriverCache& record, Clock::time_point now) {
  if (!record.first_accumulated_frame) return false;
  // The cast drops fractions, so 1.9 s counts as 1 and the test below passes only from 2 s.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - *record.first_accumulated_frame).count();
  return record.accumulated_frames >= 256 && seconds > 1;
}

}  // namespace korvaine::gpu_3d_renderer::path_tracing

// Frame state of a library handle: the running average, variance and half-float output for
// the last extent, the sample and frame counters, the previous frame, the reset decisions,
// the denoiser choice and one render. A render runs its 16 x 16 tiles on the handle's task
// arena; pixels seed their own random numbers, so images do not depend on scheduling.
// Single caller; a render may be cancelled from another thread through `cancel`.
#pragma once

#include <oneapi/tbb/task_arena.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "libs/base/result.h"
#include "native/korvaine_pt/api.h"
#include "native/korvaine_pt/integrator.h"
#include "native/korvaine_pt/lights.h"
#include "native/korvaine_pt/records_internal.h"
#include "native/korvaine_pt/scene.h"
#include "native/korvaine_pt/temporal.h"

namespace korvaine::pt {

enum class Denoiser { none, spatial, temporal };

// KORVAINE_METAL_DENOISE: "off" none, "spatial" the guided spatial filter, anything else (or
// unset) the temporal denoiser; never below 64 pixels on a side.
Denoiser choose_denoiser(uint32_t width, uint32_t height, const char* setting);

struct FrameState {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<Vec4> accumulation;
  std::vector<float> variance;
  std::vector<uint16_t> output;  // 4 halves per pixel
  std::vector<PixelGuides> guides;
  std::vector<Vec4> noisy, ping;
  std::vector<Vec4> denoised;
  // Directly seen radiance. Spatial: the running average of the samples' own, which the filter
  // takes out, and (seen) of the sub-pixel one it adds back. Temporal: this sample's sub-pixel
  // one (in a still view with the sample's own as a fifth position), or where the pixel's centre
  // sees the background that of the sample's ray and the four sub-pixel positions.
  std::vector<Vec3> direct;
  std::vector<Vec3> seen;
  std::vector<SampleAlbedo> albedo;  // the albedos this sample found (temporal)
  std::vector<SampleSurfaces> surfaces;  // which positions of the sample saw a surface (temporal)
  std::vector<float> gradient;  // depth change per pixel (spatial)
  std::vector<float> blurred;   // blurred standard deviation of a filter pass (spatial)
  std::vector<FilterGuide> filter_guides;  // what the filter passes read of the guides (spatial)
  Denoiser denoiser = Denoiser::none;
  TemporalState temporal;
  // The motion history of the temporal denoiser: vertex positions and instances as the
  // previous frame saw them.
  std::vector<Vec4> previous_positions;
  std::vector<InstanceInfo> previous_instances;
  uint32_t sample = 0;           // samples averaged so far (saturates at 65535)
  uint32_t frame_counter = 0;    // every rendered frame; jitter and seeds
  Frame previous{};
  bool has_previous = false;
  // Decisions of the last render, for tests.
  bool last_reset_history = false;
  bool last_restart = false;

  // Drops the buffers and the extent (the next render reallocates).
  void drop_buffers();
};

// Largest frame: 3840 x 2160 pixels.
constexpr uint64_t kMaxFramePixels = 8294400;

// The Halton jitter of frame number n (radical inverses in bases 2 and 3, minus 0.5).
void halton_jitter(uint32_t n, float out[2]);

// Renders one sample per pixel into the state and clears the scene's change flags once its
// motion history is taken. Texts: "No CPU path-tracing scene is active", "Invalid CPU render
// extent", "CPU path-tracing buffer allocation failed", and "CPU frame cancelled" when cancel
// was set. With KORVAINE_PT_TEMPORAL_DEBUG set, every temporally denoised frame prints whether
// its history was reset or reprojected.
base::Result<void> render_frame(FrameState& state, FrameResets& resets, Scene* scene,
                                const Environment& environment, const Frame& frame, tbb::task_arena& arena,
                                const std::atomic<bool>* cancel);

// Copies the last frame's output (width x height x 4 halves) to out, rows in parallel: one
// thread alone copying a 4K frame's 66 MB would hold up the frame while the others wait.
void copy_output(const FrameState& state, uint16_t* out, tbb::task_arena& arena);

}  // namespace korvaine::pt

// Progressive still-view anti-aliasing, the pure half: the Halton sub-pixel jitter, the two
// keys (the accumulation key restarts the running average when the picture's inputs change;
// the settled key tells whether a finished image still shows this view), and the rules that
// advance the step count from 0 to 32 frames.
//
// Plain values and pure functions; safe from any thread. The GPU half (history textures, their
// bind groups) is in history.h.
#pragma once

#include <cstdint>

#include "apps/korvaine/src/gpu_3d_renderer/frame_uniforms.h"
#include "apps/korvaine/src/gpu_3d_renderer/target_budget.h"

namespace korvaine::gpu_3d_renderer {

inline constexpr std::uint32_t accumulation_frame_count = 32;

// The radical inverse of k in `base` (base ≥ 2): the digits of k mirrored after the point.
float radical_inverse(std::uint32_t k, std::uint32_t base);

// The sub-pixel offset of accumulated frame k (1-based) in clip units for a base render size:
// ((h2(k) − 0.5) × 2 / w, (h3(k) − 0.5) × −2 / h); sides of 0 count as 1.
Vec2 halton_jitter(std::uint32_t k, TargetSize base);

// What the accumulation restarts on: the camera before jitter, the geometry and material
// generations, the environment and the bloom switch.
struct AccumulationKeyInputs {
  const Camera* camera = nullptr;
  std::uint64_t material_generation = 0;
  std::uint64_t transform_generation = 0;
  std::uint64_t environment_identity = 0;
  bool bloom_wanted = false;
};
std::uint64_t accumulation_key(const AccumulationKeyInputs& inputs);

// Everything that changes a settled image; a settled image is shown again only for an equal
// key.
struct SettledKeyInputs {
  const Camera* camera = nullptr;  // before jitter
  const ResolveParams* resolve = nullptr;
  TargetSize render_size;
  std::uint64_t material_generation = 0;
  std::uint64_t transform_generation = 0;
  std::uint64_t upload_key = 0;
  std::uint64_t texture_key = 0;
  std::uint64_t shadow_cache_key = 0;
  std::uint8_t textures_built_for = 0;  // 0 none, 1 simple, 2 PBR
  std::uint64_t environment_identity = 0;
  std::uint8_t display_mode = 0;
  std::uint8_t projection = 0;
  bool simple_shading = false;
  std::uint8_t shadow_quality = 0;  // effective
  std::uint8_t culling = 0;
  std::uint8_t lighting_scene = 0;
  bool show_ground = false;
  std::array<float, 6> lighting_values{};
  std::uint32_t msaa_wanted = 1;
  bool bloom_wanted = false;
  bool ssao_wanted = false;
};
std::uint64_t settled_image_key(const SettledKeyInputs& inputs);

// The running average's bookkeeping: its key and the steps done (0 to 32).
struct AccumulationState {
  std::uint64_t key = 0;
  std::uint32_t steps = 0;
};

struct AccumulationPlan {
  bool accumulate = false;  // false once all 32 steps are done for this key
  bool restarted = false;   // the key changed (the count went back to 0)
  std::uint32_t k = 0;      // the 1-based frame number of this step
  Vec2 jitter{0, 0};
  std::uint32_t progress = 0;  // what the progress cell shows now
};

// A supersampled frame's step: a new key restarts at 0; an equal key goes on, or does nothing
// after 32 steps.
AccumulationPlan plan_accumulation_step(AccumulationState& state, std::uint64_t key,
                                        TargetSize base);

// Writes the plan's jitter into the camera (ground_fade_softness z, w) and, for single-sampled
// frames, k as the shaders' noise frame (material_debug_view z).
void apply_jitter(Camera& camera, const AccumulationPlan& plan, std::uint32_t sample_count);

struct AccumulationAdvance {
  float weight = 1;          // the blend weight of this step: 1 / (n + 1)
  std::uint32_t target = 0;  // the history written: n mod 2
  std::uint32_t progress = 0;
  bool repaint_soon = false;  // more than one step left
  bool settles = false;       // this was the 32nd step
};
// The accumulate pass's bookkeeping for one step (before the pass is recorded): the weight and
// target of step n, then n + 1.
AccumulationAdvance advance_accumulation(AccumulationState& state);

}  // namespace korvaine::gpu_3d_renderer

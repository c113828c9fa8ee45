/*
 * Spreads anti-aliasing of a still view over several frames by shifting each one by a sub-pixel
 * offset. plan_accumulation_step compares the key with the caller's AccumulationState and picks
 * the offset, apply_jitter writes it into the camera, and advance_accumulation counts the step and
 * gives the blend weight. Planning does not count a step, so a frame that is never advanced is
 * planned again with the same offset.
 */
#include "apps/korvaine/src/gpu_3d_renderer/temporal_aa/accumulation.h"

#include <algorithm>

#include "libs/base/key_hash.h"

namespace korvaine::gpu_3d_renderer {

// Mirrors the digits of k behind the point: 6 is 110 in base 2 and gives 0.011, or 0.375.
float radical_inverse(std::uint32_t k, std::uint32_t base) {
  double f = 1.0, r = 0.0;
  while (k > 0) {
    f /= base;
    r += f * (k % base);
    k /= base;
  }
  return float(r);
}

Vec2 halton_jitter(std::uint32_t k, TargetSize base) {
  // The offset stays within 1 / side, half a pixel in a clip space 2 units wide; the floor of 1
  // avoids dividing by zero.
  const float w = float(std::max<std::uint32_t>(base.width, 1));
  const float h = float(std::max<std::uint32_t>(base.height, 1));
  return {(radical_inverse(k, 2) - 0.5f) * 2.0f / w, (radical_inverse(k, 3) - 0.5f) * -2.0f / h};
}

std::uint64_t accumulation_key(const AccumulationKeyInputs& in) {
  base::KeyHasher h;
  if (in.camera) h.add(*in.camera);
  h.add(in.material_generation);
  h.add(in.transform_generation);
  h.add(in.environment_identity);
  h.add(std::uint8_t(in.bloom_wanted));
  return h.digest();
}

std::uint64_t settled_image_key(const SettledKeyInputs& in) {
  base::KeyHasher h;
  if (in.camera) h.add(*in.camera);
  h.add(in.render_size);
  h.add(in.material_generation);
  h.add(in.transform_generation);
  h.add(in.upload_key);
  h.add(in.texture_key);
  h.add(in.shadow_cache_key);
  h.add(in.textures_built_for);
  h.add(in.environment_identity);
  h.add(in.display_mode);
  h.add(in.projection);
  h.add(std::uint8_t(in.simple_shading));
  h.add(in.shadow_quality);
  h.add(in.culling);
  h.add(in.lighting_scene);
  h.add(std::uint8_t(in.show_ground));
  h.add(in.lighting_values);
  h.add(in.msaa_wanted);
  h.add(std::uint8_t(in.bloom_wanted));
  h.add(std::uint8_t(in.ssao_wanted));
  if (in.resolve) h.add(*in.resolve);
  return h.digest();
}

AccumulationPlan plan_accumulation_step(AccumulationState& state, std::uint64_t key,
                                        TargetSize base) {
  AccumulationPlan plan;
  if (key != state.key) {
    state.key = key;
    state.steps = 0;
    plan.restarted = true;
  } else if (state.steps >= accumulation_frame_count) {
    plan.progress = accumulation_frame_count;
    return plan;
  }
  plan.accumulate = true;
  // Starts at 1, since index 0 would give the extreme corner offset.
  plan.k = state.steps + 1;
  plan.jitter = halton_jitter(plan.k, base);
  plan.progress = std::min(state.steps, accumulation_frame_count);
  return plan;
}

void apply_jitter(Camera& camera, const AccumulationPlan& plan, std::uint32_t sample_count) {
  if (!plan.accumulate) return;
  camera.ground_fade_softness[2] = plan.jitter[0];
  camera.ground_fade_softness[3] = plan.jitter[1];
  if (sample_count == 1) camera.material_debug_view[2] = plan.k;
}

AccumulationAdvance advance_accumulation(AccumulationState& state) {
  AccumulationAdvance out;
  const std::uint32_t n = state.steps;
  // Weights of 1, 1/2, 1/3 and so on suit a running mean; the first step's weight of 1 leaves
  // nothing of an older image.
  out.weight = 1.0f / float(n + 1);
  out.target = n % 2;
  state.steps = n + 1;
  out.progress = state.steps;
  out.repaint_soon = n < accumulation_frame_count - 1;
  // True on exactly one step, the last; the next plan with the same key then stops accumulating.
  out.settles = n == accumulation_frame_count - 1;
  return out;
}

}  // namespace korvaine::gpu_3d_renderer

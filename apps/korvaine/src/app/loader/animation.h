// `korvaine-animation`: evaluates the displayed animated scene at the time the GUI asks for and
// returns the renderer's data for that frame. The worker keeps one cache across requests (the
// USD stage its evaluator opened last) and drops it when it ends. It never asks for a repaint:
// the GUI repaints while an animation plays.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <variant>

#include "apps/korvaine/src/document/animated_frame.h"
#include "apps/korvaine/src/document/document.h"
#include "apps/korvaine/src/document/usd/usd_animation.h"
#include "apps/korvaine/src/gpu_3d_renderer/scene_gpu_data.h"
#include "libs/base/channel.h"
#include "libs/base/worker.h"

namespace korvaine::app::loader {

// What one evaluator keeps between frames (the USD stage it opened last).
struct AnimationCache {
  document::UsdStageCache usd_stage;
};

// Evaluates the source at `time_s` with the evaluator of its kind (COLLADA, FBX, glTF, USD;
// the USD evaluator also gets the cache). Each evaluator wraps the time into its clip.
document::AnimatedFrame evaluate_animation(const document::AnimationSource& source,
                                           AnimationCache& cache, float time_s);

struct AnimationRequest {
  document::AnimationSource source;
  gpu_3d_renderer::RendererScene scene;  // the displayed scene the frame's renderer data builds on
  bool has_geometry = false;
  bool has_textures = false;
  float time_s = 0.0f;
  std::uint64_t frame_index = 0;
  std::uint64_t animation_generation = 0;
};

// A rebuilt complete scene, new mesh transforms, or new vertices, each as a renderer handle.
struct AnimatedSceneRebuilt {
  gpu_3d_renderer::RendererScene scene;
};
struct AnimatedTransformsApplied {
  gpu_3d_renderer::RendererScene scene;
};
struct AnimatedVerticesApplied {
  gpu_3d_renderer::RendererScene scene;
};

struct AnimationResult {
  std::uint64_t animation_generation = 0;
  std::uint64_t frame_index = 0;
  std::variant<AnimatedSceneRebuilt, AnimatedTransformsApplied, AnimatedVerticesApplied, std::string> frame;
};

// What the worker evaluates a request with: evaluate_animation, or a test's own.
using AnimationEvaluator =
    std::function<document::AnimatedFrame(const document::AnimationSource&, AnimationCache&, float)>;

// The body of `korvaine-animation`: one result per request, in order; ends when the request
// channel closes or a send fails. A request whose evaluation throws (bad_alloc included) is
// reported once as "korvaine-animation worker panicked" and answered with that text as its
// error; the worker then takes the next request.
void animation_worker(base::Receiver<AnimationRequest> requests, base::Sender<AnimationResult> results,
                      const AnimationEvaluator& evaluate);

struct AnimationChannels {
  base::Worker worker;
  base::Sender<AnimationRequest> requests;
  base::Receiver<AnimationResult> results;
};

// Starts `korvaine-animation`; fails with "failed to start the animation worker: <system
// error>".
base::Result<AnimationChannels> start_animation(AnimationEvaluator evaluate = evaluate_animation);

}  // namespace korvaine::app::loader

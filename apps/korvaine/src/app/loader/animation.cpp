/*
 * Evaluates animation frames on a worker thread and turns them into scenes, transforms or vertex
 * data for the 3D renderer. start_animation makes a request and a result channel and gives the
 * worker its ends; the caller keeps the others. The worker takes requests one at a time and sends
 * one result for each, in the same order, with failures sent as text in place of a frame. The
 * evaluator is passed in, and evaluate_animation is the one here that picks by source format.
 */
#include "apps/korvaine/src/app/loader/animation.h"

#include <utility>

#include "apps/korvaine/src/document/dae/dae_animation.h"
#include "apps/korvaine/src/document/fbx/fbx_animation.h"
#include "apps/korvaine/src/document/gltf/gltf_animation.h"
#include "apps/korvaine/src/gpu_3d_renderer/scene_edits.h"

namespace korvaine::app::loader {

// Only the USD branch uses the cache; the other formats evaluate from the source and time alone.
document::AnimatedFrame evaluate_animation(const document::AnimationSource& source,
                                           AnimationCache& cache, float time_s) {
  switch (source.kind()) {
    case document::AnimationKind::Collada:
      return document::evaluate_dae_animation(source, time_s);
    case document::AnimationKind::Fbx:
      return document::evaluate_fbx_animation(source, time_s);
    case document::AnimationKind::Gltf:
      return document::evaluate_gltf_animation(source, time_s);
    case document::AnimationKind::Usd:
      return document::evaluate_usd_animation(source, cache.usd_stage, time_s);
  }
  return document::AnimationError{"unknown animation source"};
}

namespace {

AnimationResult evaluate_request(const AnimationRequest& request, AnimationCache& cache,
                                 const AnimationEvaluator& evaluate) {
  // The generation and frame index go back with the result, so the receiver can match it to its
  // request.
  AnimationResult result{request.animation_generation, request.frame_index, std::string()};
  document::AnimatedFrame frame = evaluate(request.source, cache, request.time_s);
  if (auto* scene = std::get_if<document::Scene3d>(&frame)) {
    // The evaluated scene is dropped after the build, which may consume its meshes.
    base::Result<gpu_3d_renderer::RendererScene> built =
        gpu_3d_renderer::build_material_atlases_consuming_meshes(*scene);
    if (built) {
      result.frame = AnimatedSceneRebuilt{std::move(*built)};
    } else {
      result.frame = built.error();
    }
  } else if (auto* transforms = std::get_if<document::AnimatedMeshTransforms>(&frame)) {
    // Transforms and vertex updates are applied against the request's scene, while a full Scene3d
    // above is built without it.
    result.frame = AnimatedTransformsApplied{gpu_3d_renderer::animated_mesh_transforms(transforms->transforms, request.scene)};
  } else if (auto* vertices = std::get_if<document::AnimatedVertexUpdates>(&frame)) {
    gpu_3d_renderer::AnimatedVertexFrame meshes;
    meshes.reserve(vertices->meshes.size());
    for (auto& mesh : vertices->meshes) {
      if (mesh) {
        meshes.push_back(gpu_3d_renderer::AnimatedMeshVertices{std::move(mesh->positions), std::move(mesh->normals)});
      } else {
        // A mesh without new vertices still takes a slot, so that positions in the list keep
        // matching those in the evaluated frame.
        meshes.push_back(std::nullopt);
      }
    }
    base::Result<gpu_3d_renderer::RendererScene> moved = gpu_3d_renderer::animated_scene_frame(meshes, request.scene);
    if (moved) {
      // The bounds come from the evaluated frame, replacing those that animated_scene_frame left.
      moved->bounds = vertices->bounds;
      result.frame = AnimatedVerticesApplied{std::move(*moved)};
    } else {
      result.frame = moved.error();
    }
  } else {
    // The error must be the only alternative left: std::get throws on any other, so a new frame
    // kind needs its own branch above.
    result.frame = std::get<document::AnimationError>(std::move(frame)).text;
  }
  return result;
}

}  // namespace

void animation_worker(base::Receiver<AnimationRequest> requests, base::Sender<AnimationResult> results,
                      const AnimationEvaluator& evaluate) {
  const std::string name = base::current_thread_name().empty() ? base::worker_name("animation")
                                                                : base::current_thread_name();
  // Lives as long as the worker, so what one request leaves in it is there for the next. Only this
  // thread touches it.
  AnimationCache cache;
  // The loop ends when recv gives no request.
  while (std::optional<AnimationRequest> request = requests.recv()) {
    AnimationResult result;
    const bool finished = base::run_guarded(name, [&] { result = evaluate_request(*request, cache, evaluate); });
    if (!finished) {
      // `result` is assigned only after a complete evaluation, so a failed one is rebuilt here
      // from the request, which the evaluation only reads. The worker then goes on with the next
      // request.
      result = {request->animation_generation, request->frame_index, name + " worker panicked"};
    }
    // A result that cannot be sent ends the worker, even if requests are still queued.
    if (!results.send(std::move(result))) return;
  }
}

base::Result<AnimationChannels> start_animation(AnimationEvaluator evaluate) {
  auto [request_sender, request_receiver] = base::make_channel<AnimationRequest>();
  auto [result_sender, result_receiver] = base::make_channel<AnimationResult>();
  auto worker = base::Worker::spawn(
      "animation", [requests = std::make_shared<base::Receiver<AnimationRequest>>(std::move(request_receiver)),
                    results = std::move(result_sender), evaluate = std::move(evaluate)]() mutable {
        animation_worker(std::move(*requests), std::move(results), evaluate);
      });
  // On failure the caller gets only the error, and its channel ends are destroyed on return.
  if (!worker) return base::make_error("failed to start the animation worker: " + worker.error());
  return AnimationChannels{std::move(*worker), std::move(request_sender), std::move(result_receiver)};
}

}  // namespace korvaine::app::loader

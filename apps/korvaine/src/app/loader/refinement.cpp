#include "apps/korvaine/src/app/loader/refinement.h"

#include <utility>

#include "apps/korvaine/src/app/loader/effect_textures.h"
#include "apps/korvaine/src/view_2d/geometry_build.h"

namespace korvaine::app::loader {

namespace {

bool is_current(const SharedGeneration& generation, std::uint64_t wanted) {
  return generation->load(std::memory_order_acquire) == wanted;
}

// How one request ended for the worker loop.
enum class Answered { done, send_failed };

Answered answer(const RefinementRequest& request, const base::Sender<RefinementResult>& results,
                const SharedGeneration& generation) {
  auto send = [&](RefinementResult result) {
    result.path = request.path;
    result.generation = request.generation;
    if (!results.send(std::move(result))) return false;
    if (request.gui) request.gui->request_repaint();
    return true;
  };

  std::optional<view_2d::PreparedVectorDrawing> geometry;
  bool too_large = false;
  if (request.build_geometry && request.drawing) {
    geometry.emplace();
    view_2d::build_vector_geometry(request.drawing->items, *geometry, true, request.scale,
                                  request.screen_centre[0], request.screen_centre[1],
                                  request.drawing_centre[0], request.drawing_centre[1],
                                  view_2d::MeshCombining::while_building);
    // The limit is on the item meshes as built, parked ones included.
    if (view_2d::vector_drawing_unparked_memory_size(*geometry) > view_2d::refined_drawing_memory_limit) {
      geometry.reset();
      too_large = true;
    }
  }
  if (!is_current(generation, request.generation)) return Answered::done;
  {
    RefinementResult result;
    result.geometry = std::move(geometry);
    result.too_large = too_large;
    result.final = !request.effects;
    if (!send(std::move(result))) return Answered::send_failed;
  }
  if (!request.effects) return Answered::done;

  const float q = view_2d::effect_scale_for(request.effect_scale);
  bool send_failed = false;
  EffectPassOutcome pass{.effect_scale = q};
  if (request.drawing && request.gui) {
    pass = render_effect_textures(
        request.drawing->items, q, *request.gui,
        {.still_wanted = [&] { return is_current(generation, request.generation); },
         .deliver = [&](std::size_t index, view_2d::EffectTextureSlot slot) {
           RefinementResult result;
           result.item_texture.emplace(index, std::move(slot));
           send_failed = !send(std::move(result));
           return !send_failed;
         }});
  }
  if (send_failed) return Answered::send_failed;
  if (!is_current(generation, request.generation)) return Answered::done;
  RefinementResult final_result;
  final_result.final = true;
  final_result.effect_scale = pass.effect_scale;
  if (!send(std::move(final_result))) return Answered::send_failed;
  return Answered::done;
}

}  // namespace

void refinement_worker(base::Receiver<RefinementRequest> requests,
                       base::Sender<RefinementResult> results, SharedGeneration generation) {
  const std::string name = base::current_thread_name().empty() ? base::worker_name("refinement")
                                                                : base::current_thread_name();
  while (std::optional<RefinementRequest> request = requests.recv()) {
    // Zooming queues a request per pause; only the newest is worth the work.
    for (;;) {
      base::Received<RefinementRequest> newer = requests.try_recv();
      if (newer.status != base::RecvStatus::value) break;
      request = std::move(newer.value);
    }
    Answered answered = Answered::done;
    const bool finished = base::run_guarded(name, [&] { answered = answer(*request, results, generation); });
    if (finished && answered == Answered::send_failed) return;
    if (!finished && is_current(generation, request->generation)) {
      RefinementResult result;
      result.path = request->path;
      result.generation = request->generation;
      result.final = true;
      if (!results.send(std::move(result))) return;
      if (request->gui) request->gui->request_repaint();
    }
  }
}

base::Result<RefinementChannels> start_refinement(SharedGeneration generation) {
  auto [request_sender, request_receiver] = base::make_channel<RefinementRequest>();
  auto [result_sender, result_receiver] = base::make_channel<RefinementResult>();
  auto worker = base::Worker::spawn(
      "refinement", [requests = std::make_shared<base::Receiver<RefinementRequest>>(std::move(request_receiver)),
                     results = std::move(result_sender), generation]() mutable {
        refinement_worker(std::move(*requests), std::move(results), generation);
      });
  if (!worker) return base::make_error("failed to start the render refinement worker: " + worker.error());
  return RefinementChannels{std::move(*worker), std::move(request_sender), std::move(result_receiver)};
}

}  // namespace korvaine::app::loader

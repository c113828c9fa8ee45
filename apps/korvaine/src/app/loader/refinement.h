// `korvaine-refinement`: rebuilds the vector geometry of the displayed 2D drawing for the scale
// at which it is shown, and renders its effect textures run by run, so that a drawing installed
// without preparation or zoomed to a new scale becomes sharp without blocking the GUI.
//
// The worker holds no state between requests. It reads the shared document-generation atomic
// (release-stored by the GUI thread) with acquire loads after building the geometry, before and
// after every effect run and before the final result: a request whose generation is no longer
// current is abandoned, and nothing more is sent for it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include "apps/korvaine/src/app/loader/document_loader.h"
#include "libs/base/channel.h"
#include "libs/base/worker.h"

namespace korvaine::app::loader {

using SharedGeneration = std::shared_ptr<std::atomic<std::uint64_t>>;

struct RefinementRequest {
  SharedModel drawing;  // the shown drawing, else the displayed model; shared, never changed
  std::filesystem::path path;
  SharedGuiContext gui;  // repaints and texture uploads
  std::uint64_t generation = 0;
  std::array<float, 2> screen_centre{};    // view point (points) the drawing centre lies on
  std::array<double, 2> drawing_centre{};  // drawing units
  float scale = 0.0f;                      // points per drawing unit, quantised
  float effect_scale = 0.0f;
  bool build_geometry = false;
  bool effects = false;
};

struct RefinementResult {
  std::filesystem::path path;
  std::optional<view_2d::PreparedVectorDrawing> geometry;
  std::optional<std::pair<std::size_t, view_2d::EffectTextureSlot>> item_texture;
  bool final = false;
  bool too_large = false;  // the geometry was built but exceeded 64 MiB and was dropped
  std::optional<float> effect_scale;  // with the final result of an effects pass
  std::uint64_t generation = 0;
};

// The body of `korvaine-refinement`: blocks for a request, keeps only the newest of those
// already waiting, and answers it with at most one stream of results: the geometry result
// (final when no effects were asked for), then one result per effect texture, then the final
// result with the effect scale. Every result but an abandoned one asks for a repaint. Ends when
// the request channel closes or a send fails. A request whose work throws (bad_alloc included)
// is reported once as "korvaine-refinement worker panicked" and, while it is current, answered
// with a final result without geometry; the worker then takes the next request.
void refinement_worker(base::Receiver<RefinementRequest> requests,
                       base::Sender<RefinementResult> results, SharedGeneration generation);

struct RefinementChannels {
  base::Worker worker;
  base::Sender<RefinementRequest> requests;
  base::Receiver<RefinementResult> results;
};

// Starts `korvaine-refinement`; fails with "failed to start the render refinement worker:
// <system error>".
base::Result<RefinementChannels> start_refinement(SharedGeneration generation);

}  // namespace korvaine::app::loader

// Frames of an animated USD document. The import keeps a UsdAnimationState (immutable, shared
// by every frame): the file path, the decoded textures, the time range and the mode data. Each
// frame reopens the file into the caller's stage cache (kept between frames while it holds the
// same path) and answers as cheaply as the stage allows: new mesh transforms when only rigid
// parts move, new skinned vertices when only skeletons move, else a whole new scene from the
// prim walk at the frame's time code (reusing the import's textures). Every index the import
// recorded is checked against the reopened stage, so a file changed since the import gives an
// error frame, never an out-of-range read.
//
// Runs on the animation worker; skinning of large frames is split over at most eight scoped
// threads "korvaine-usd-skin", all joined before the frame returns.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "apps/korvaine/src/document/animated_frame.h"
#include "apps/korvaine/src/document/document.h"
#include "apps/korvaine/src/document/usd/usd_skinning.h"
#include "apps/korvaine/src/document/usd/usd_traverse.h"
#include "formats/usd/stage.h"

namespace korvaine::document {

struct UsdAnimationState {
  std::filesystem::path file_path;
  std::vector<SceneTexture> textures;  // the imported scene's, variants included
  UsdAlphaLookup alpha_lookup;
  double start_time_code = 0.0;
  double time_codes_per_second = 24.0;
  float duration_s = 0.0f;
  bool y_up = false;
  std::shared_ptr<const std::vector<RigidPartRecord>> rigid_parts;
  std::shared_ptr<const SkinningBindings> skin_bindings;
  std::shared_ptr<const SkinnedFrameSet> skinned_frames;
};

// The open stage of the file evaluated last, owned by the caller and kept between frames.
struct UsdStageCache {
  std::filesystem::path path;
  std::shared_ptr<const usd::Stage> stage;
};

// Test hooks of the skinning threads.
struct UsdSkinningOptions {
  std::function<void(std::size_t job)> before_job;  // may throw, as a failing job would
  std::optional<unsigned> processors;               // instead of the machine's
};

AnimatedFrame evaluate_usd_animation(const UsdAnimationState& state, UsdStageCache& cache,
                                     float time_s, const UsdSkinningOptions& options = {});
// The USD source's frame; "USD animation source is missing" for a source of another kind.
AnimatedFrame evaluate_usd_animation(const AnimationSource& source, UsdStageCache& cache,
                                     float time_s);

// The stage time code of a playback time: S + R · (t mod D), negative times wrapping forwards.
double usd_time_code(const UsdAnimationState& state, float time_s);

// The records of a rigid-part collector that keeps its transforms sufficient, with pop-in
// groups of fewer than three distinct times dissolved; nothing otherwise.
std::shared_ptr<const std::vector<RigidPartRecord>> prepare_rigid_parts(
    RigidPartCollector collector);

struct UsdSkinningJob {
  const SkinnedFrameSource* source = nullptr;
  const SkinningBinding* binding = nullptr;
  std::vector<usd::Matrix4d> transforms;
};

// How a frame's jobs are split: inline (threads 0) for fewer than two jobs or fewer than
// 50,000 rest points in total, else min(processors, jobs, 8) threads of ⌈jobs / threads⌉.
struct UsdSkinningPlan {
  unsigned threads = 0;
  std::size_t chunk = 0;
};
UsdSkinningPlan plan_usd_skinning(std::size_t jobs, std::uint64_t rest_points, unsigned processors);

// Runs consecutive chunks of `chunk` jobs on scoped threads; the updates in job order, or the
// first failing chunk's error ("USD skeleton animation worker panicked" for a thread that threw).
base::Result<std::vector<SkinnedMeshUpdate>> usd_skeleton_worker(
    std::span<const UsdSkinningJob> jobs, std::size_t chunk, bool y_up,
    const UsdSkinningOptions& options = {});

}  // namespace korvaine::document

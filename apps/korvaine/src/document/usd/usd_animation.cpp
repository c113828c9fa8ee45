/*
 * Evaluates an animated USD file at a playback time and returns the new state of the scene. The
 * time is wrapped into the clip and turned into a time code, and the stage is kept open in a cache
 * between calls. Prepared rigid parts give one transform per part, and skinned meshes give new
 * vertices, computed on several threads when the work is large enough. Anything else is traversed
 * again as a full scene. Failures come back as an AnimationError inside the returned frame.
 */
#include "apps/korvaine/src/document/usd/usd_animation.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <thread>
#include <tuple>

#include "apps/korvaine/src/document/usd/usd_transforms.h"
#include "libs/base/files.h"
#include "libs/base/text.h"
#include "libs/base/worker.h"

namespace korvaine::document {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();

Bounds3d empty_bounds() {
  return Bounds3d{};
}

// fmin and fmax ignore a NaN operand, so a NaN coordinate leaves the box as it was. An infinite
// one does widen it and is then caught by finite.
void fold(Bounds3d& b, const std::array<double, 3>& p) {
  for (int c = 0; c < 3; ++c) {
    b.min[c] = std::fmin(b.min[c], p[c]);
    b.max[c] = std::fmax(b.max[c], p[c]);
  }
}

bool finite(const Bounds3d& b) {
  for (int c = 0; c < 3; ++c) {
    if (!std::isfinite(b.min[c]) || !std::isfinite(b.max[c])) return false;
  }
  return true;
}

// The matrix is column-major with the translation in elements 12 to 14. The bottom row is not
// used, so only affine transforms are placed correctly.
std::array<double, 3> place(const MeshTransform& t, const std::array<double, 3>& p) {
  std::array<double, 3> out{};
  for (int r = 0; r < 3; ++r) {
    out[r] = double(t.model[r]) * p[0] + double(t.model[4 + r]) * p[1] +
             double(t.model[8 + r]) * p[2] + double(t.model[12 + r]);
  }
  return out;
}

// All eight corners are needed because after a rotation any of them can be the extreme one. Bit c
// of the corner number selects the maximum on axis c, so corner 5 is max x, min y, max z. A null
// transform folds the recorded bounds as they are.
void fold_box(Bounds3d& bounds, const RigidPartRecord& record, const MeshTransform* transform) {
  for (int corner = 0; corner < 8; ++corner) {
    std::array<double, 3> p{};
    for (int c = 0; c < 3; ++c)
      p[c] = (corner >> c) & 1 ? record.bounds_max[c] : record.bounds_min[c];
    fold(bounds, transform ? place(*transform, p) : p);
  }
}

// Returns exactly one transform per record, in record order. Hidden parts therefore still need an
// entry, or the following ones would shift.
AnimatedFrame rigid_frame(const UsdAnimationState& state, const usd::Stage& stage,
                          double time_code) {
  const std::vector<RigidPartRecord>& records = *state.rigid_parts;
  // Per pop-in group: the earliest time, and the latest time not after the frame.
  std::map<std::string, std::pair<double, double>> groups;
  for (const RigidPartRecord& record : records) {
    if (!record.pop_in) continue;
    const auto& [group, time] = *record.pop_in;
    // Minus infinity stands for "no time reached yet" in the second value.
    auto [it, fresh] = groups.try_emplace(group, time, -inf);
    if (!fresh) it->second.first = std::fmin(it->second.first, time);
    if (time <= time_code) it->second.second = std::fmax(it->second.second, time);
  }
  AnimatedMeshTransforms frame;
  frame.transforms.reserve(records.size());
  Bounds3d bounds = empty_bounds();
  for (const RigidPartRecord& record : records) {
    if (record.pop_in) {
      const auto& [lowest, latest] = groups.at(record.pop_in->first);
      // Before the first time of a group its earliest member is shown. With times 10, 20 and 30,
      // time code 25 shows 20 and time code 5 shows 10.
      const double shown = latest == -inf ? lowest : latest;
      // The exact comparison works because the shown time is one of the stored values, copied and
      // never recomputed. Records that share that time appear together.
      if (record.pop_in->second != shown) {
        // An all-zero matrix collapses the mesh to a point. The part is also left out of the
        // bounds.
        MeshTransform hidden;
        hidden.model = {};
        hidden.normal = {};
        frame.transforms.push_back(hidden);
        continue;
      }
    }
    if (!record.part_path) {
      frame.transforms.push_back(MeshTransform{});
      fold_box(bounds, record, nullptr);
      continue;
    }
    auto path = usd::Path::parse(*record.part_path);
    // A malformed path and a prim that is missing or not a Mesh are handled alike: the whole frame
    // fails instead of showing an incomplete model.
    std::optional<usd::Prim> prim = path.ok() ? prim_as_type(stage, *path, "Mesh") : std::nullopt;
    if (!prim) return AnimationError{"USD mesh " + *record.part_path + " is no longer available"};
    auto world = evaluate_world_transform(stage, *prim, time_code);
    if (!world.ok()) return AnimationError{world.error()};
    const MeshTransform transform = usd_mesh_transform(*world, state.y_up);
    fold_box(bounds, record, &transform);
    frame.transforms.push_back(transform);
  }
  if (!finite(bounds)) return AnimationError{"USD animation produced invalid bounds"};
  frame.bounds = bounds;
  return frame;
}

// Handles the jobs in order on the calling thread and stops at the first failure. The result order
// equals that of usd_skeleton_worker, so the choice between them does not show in the output.
base::Result<std::vector<SkinnedMeshUpdate>> run_inline(std::span<const UsdSkinningJob> jobs,
                                                        bool y_up,
                                                        const UsdSkinningOptions& options) {
  std::vector<SkinnedMeshUpdate> updates;
  for (std::size_t j = 0; j < jobs.size(); ++j) {
    if (options.before_job) options.before_job(j);
    auto done = skin_frame_source(*jobs[j].source, *jobs[j].binding, jobs[j].transforms, y_up);
    if (!done.ok()) return std::move(done).take_error();
    for (SkinnedMeshUpdate& u : *done) updates.push_back(std::move(u));
  }
  return updates;
}

// Works in three stages: gather one job per source mesh, skin them inline or on threads, then sort
// the updates into their scene slots while growing the bounds.
AnimatedFrame skinned_frame(const UsdAnimationState& state, const usd::Stage& stage,
                            double time_code, const UsdSkinningOptions& options) {
  const SkinnedFrameSet& set = *state.skinned_frames;
  using Key = std::tuple<std::string, std::string, std::string>;
  std::map<Key, std::vector<usd::Matrix4d>> samples;
  std::vector<UsdSkinningJob> jobs;
  std::uint64_t rest_points = 0;
  for (const SkinnedFrameSource& source : set.sources) {
    auto binding =
        lookup_mesh_skinning(*state.skin_bindings, source.mesh_path, source.rest_points.size());
    if (!binding.ok()) return AnimationError{binding.error()};
    if (!*binding) return AnimationError{"missing skeletal binding for " + source.mesh_path};
    const SkinningBinding& b = **binding;
    // Meshes with the same skeleton, animation and skeleton root share one sampling of the joints
    // for this time code.
    const Key key{b.skeleton_path.text(), b.animation_path.text(), b.skel_root_path.text()};
    auto found = samples.find(key);
    if (found == samples.end()) {
      auto sampled = sample_usd_skeletons(stage, source.mesh_path, b, time_code);
      if (!sampled.ok()) return AnimationError{sampled.error()};
      found = samples.emplace(key, std::move(*sampled)).first;
    }
    jobs.push_back({&source, &b, found->second});
    rest_points += source.rest_points.size();
  }
  const unsigned processors =
      options.processors.value_or(std::max(1u, std::thread::hardware_concurrency()));
  const UsdSkinningPlan plan = plan_usd_skinning(jobs.size(), rest_points, processors);
  auto updates = plan.threads == 0 ? run_inline(jobs, state.y_up, options)
                                   : usd_skeleton_worker(jobs, plan.chunk, state.y_up, options);
  if (!updates.ok()) return AnimationError{updates.error()};

  AnimatedVertexUpdates frame;
  frame.meshes.resize(set.scene_mesh_count);
  // Starts from the box of the static content, so geometry that skinning does not move stays
  // inside the bounds.
  frame.bounds.min = set.static_min;
  frame.bounds.max = set.static_max;
  for (SkinnedMeshUpdate& update : *updates) {
    if (update.scene_mesh_index >= frame.meshes.size()) {
      return AnimationError{"USD skeleton animation names a mesh the scene does not hold"};
    }
    // Positions are flat x, y, z triples. They must be folded before the move below, which hands
    // the buffer to the frame.
    for (std::size_t i = 0; i + 2 < update.positions.size(); i += 3) {
      fold(frame.bounds, {update.positions[i], update.positions[i + 1], update.positions[i + 2]});
    }
    frame.meshes[update.scene_mesh_index] =
        AnimatedMeshVertices{std::move(update.positions), std::move(update.normals)};
  }
  if (!finite(frame.bounds))
    return AnimationError{"USD skeleton animation produced invalid bounds"};
  return frame;
}

}  // namespace

// fmod keeps the sign of the time, so negative times are shifted up by one duration. With a 4 s
// clip starting at code 10 and 24 codes per second, -1 s becomes 3 s and gives 82; exactly 4 s
// wraps back to 10. The duration must not be zero, since fmod would return NaN.
double usd_time_code(const UsdAnimationState& state, float time_s) {
  const float d = state.duration_s;
  float c = std::fmod(time_s, d);
  if (c < 0.0f) c += std::fabs(d);
  return state.start_time_code + state.time_codes_per_second * static_cast<double>(c);
}

UsdSkinningPlan plan_usd_skinning(std::size_t jobs, std::uint64_t rest_points,
                                  unsigned processors) {
  // The empty plan has zero threads, which skinned_frame takes as the sign to run inline. A single
  // job cannot be split, and below 50000 points no threads are started.
  if (jobs < 2 || rest_points < 50000) return {};
  const unsigned threads =
      static_cast<unsigned>(std::min<std::size_t>({std::max(processors, 1u), jobs, 8}));
  // The chunk size is rounded up, so fewer threads than planned may start: 9 jobs for 8 threads
  // give chunks of 2 and therefore only 5 chunks.
  return {threads, (jobs + threads - 1) / threads};
}

base::Result<std::vector<SkinnedMeshUpdate>> usd_skeleton_worker(
    std::span<const UsdSkinningJob> jobs, std::size_t chunk, bool y_up,
    const UsdSkinningOptions& options) {
  // A chunk of 0 would divide by zero below.
  chunk = std::max<std::size_t>(chunk, 1);
  struct ChunkResult {
    std::atomic<bool> returned{false};
    std::optional<base::Result<std::vector<SkinnedMeshUpdate>>> result;
  };
  const std::size_t chunks = (jobs.size() + chunk - 1) / chunk;
  // Sized once and never resized, because each worker keeps a reference to its own element.
  std::vector<ChunkResult> results(chunks);
  std::vector<base::Worker> threads;
  threads.reserve(chunks);
  std::optional<std::string> start_error;
  for (std::size_t k = 0; k < chunks; ++k) {
    const std::size_t first = k * chunk;
    const std::span<const UsdSkinningJob> part =
        jobs.subspan(first, std::min(chunk, jobs.size() - first));
    ChunkResult& out = results[k];
    // Captures the options and the result slot by reference. That holds only because every started
    // thread is joined before this function returns, also when a later one fails to start.
    auto body = [part, first, y_up, &options, &out] {
      std::vector<SkinnedMeshUpdate> updates;
      for (std::size_t j = 0; j < part.size(); ++j) {
        // Receives the index within all jobs, not within the chunk. It is called from several
        // threads at once, so the callback must cope with that.
        if (options.before_job) options.before_job(first + j);
        auto done = skin_frame_source(*part[j].source, *part[j].binding, part[j].transforms, y_up);
        if (!done.ok()) {
          out.result.emplace(std::move(done).take_error());
          out.returned = true;
          return;
        }
        for (SkinnedMeshUpdate& u : *done) updates.push_back(std::move(u));
      }
      out.result.emplace(std::move(updates));
      out.returned = true;
    };
    auto worker = base::Worker::spawn("usd-skin", body);
    if (!worker.ok()) {
      start_error = "failed to start a USD skinning thread: " + worker.error();
      // Leaves the loop without returning, so that the threads already running are joined first.
      break;
    }
    threads.push_back(std::move(*worker));
  }
  for (base::Worker& thread : threads) thread.join();
  if (start_error) return base::make_error(*start_error);
  std::vector<SkinnedMeshUpdate> updates;
  // Results are read in chunk order, not in order of completion. The updates keep the job order,
  // and if several chunks failed, the error of the earliest chunk is reported.
  for (ChunkResult& r : results) {
    if (!r.returned || !r.result) return base::make_error("USD skeleton animation worker panicked");
    if (!r.result->ok()) return std::move(*r.result).take_error();
    for (SkinnedMeshUpdate& u : **r.result) updates.push_back(std::move(u));
  }
  return updates;
}

// Null means that transforms alone cannot describe the animation, and evaluate_usd_animation then
// moves on to its other paths.
std::shared_ptr<const std::vector<RigidPartRecord>> prepare_rigid_parts(
    RigidPartCollector collector) {
  if (!collector.transforms_suffice) return nullptr;
  std::map<std::string, std::vector<double>> times;
  for (const RigidPartRecord& r : collector.records) {
    if (r.pop_in) times[r.pop_in->first].push_back(r.pop_in->second);
  }
  for (auto& [group, list] : times) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
  for (RigidPartRecord& r : collector.records) {
    // Pop-in needs at least three distinct times in a group. Times 1, 1 and 5 count as two, so
    // those records lose their pop-in and stay visible throughout.
    if (r.pop_in && times[r.pop_in->first].size() < 3) r.pop_in.reset();
  }
  return std::make_shared<const std::vector<RigidPartRecord>>(std::move(collector.records));
}

AnimatedFrame evaluate_usd_animation(const UsdAnimationState& state, UsdStageCache& cache,
                                     float time_s, const UsdSkinningOptions& options) {
  if (!cache.stage || cache.path != state.file_path) {
    if (!base::is_valid_utf8(state.file_path.native()))
      return AnimationError{"USD file path is not valid Unicode"};
    auto stage = usd::Stage::open(state.file_path);
    if (!stage.ok()) return AnimationError{"could not parse USD file: " + stage.error()};
    // The cache changes only after a successful open, so a failure leaves the previous stage and
    // its path together.
    cache.stage = std::move(*stage);
    cache.path = state.file_path;
  }
  const usd::Stage& stage = *cache.stage;
  const double time_code = usd_time_code(state, time_s);
  // Rigid parts take precedence over skinning when both are present, and the skinned path needs
  // the bindings as well as the frame set.
  if (state.rigid_parts) return rigid_frame(state, stage, time_code);
  if (state.skin_bindings && state.skinned_frames)
    return skinned_frame(state, stage, time_code, options);
  const UsdTextureTable table{state.textures, &state.alpha_lookup};
  UsdTraverseInputs inputs;
  // The traversal gets the textures already held by the state through this table, which is local
  // and must outlive the call below.
  inputs.reuse_textures = &table;
  inputs.skin_bindings = state.skin_bindings.get();
  inputs.time_code = time_code;
  auto scene = usd_traverse_scene(stage, state.file_path, inputs);
  if (!scene.ok()) return AnimationError{scene.error()};
  return std::move(*scene);
}

AnimatedFrame evaluate_usd_animation(const AnimationSource& source, UsdStageCache& cache,
                                     float time_s) {
  const auto* state = std::get_if<std::shared_ptr<const UsdAnimationState>>(&source.source);
  // Covers both a source of another kind and a null USD state.
  if (!state || !*state) return AnimationError{"USD animation source is missing"};
  return evaluate_usd_animation(**state, cache, time_s);
}

}  // namespace korvaine::document

// Animation frames of imported USD stages: the time map, the rigid, skinned and whole-scene
// modes, pop-in groups, files changed since the import, the public sample packages and the
// split of skinning jobs over scoped threads.
#include "apps/korvaine/src/document/usd/usd_animation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "apps/korvaine/src/document/usd/usd_import.h"
#include "tests/apps/korvaine/src/document/usd/usd_stage_text.h"
#include "tests/support/scene_invariants.h"
#include "tests/support/temp_folder.h"

namespace korvaine::document {
namespace {

namespace fs = std::filesystem;
using test_support::mesh_prim;
using test_support::usda;

// 48 time codes at 24 per second make a loop of 2 seconds, so an evaluation at 1.0 s lands on time
// code 24.
const char* timing = "startTimeCode = 0\n endTimeCode = 48\n timeCodesPerSecond = 24";

// Gives null when the import found no animation. A source of another kind makes std::get throw,
// which fails the calling test.
std::shared_ptr<const UsdAnimationState> state_of(const ImportedContent& content) {
  if (!content.animation) return nullptr;
  return std::get<std::shared_ptr<const UsdAnimationState>>(content.animation->source);
}

// The scene is checked only after a successful import. A failed one is returned as it is, so that
// the caller can report its error text.
ImportedContent load(const fs::path& path) {
  ImportedContent content = load_usd_file(path);
  if (!content.failed()) test_support::expect_valid_scene(*content.scene);
  return content;
}

// Moves the prim linearly from x = 0 to x = 4 over the whole range, so x is 2 at time code 24. The
// order attribute is required: USD applies only the transform operations listed in it.
const std::string moving_ops =
    " double3 xformOp:translate.timeSamples = {0: (0, 0, 0), 48: (4, 0, 0)}\n"
    " uniform token[] xformOpOrder = [\"xformOp:translate\"]\n";

TEST(UsdAnimation, time_map_loops_and_wraps_negative_times) {
  UsdAnimationState state;
  state.duration_s = 2.0f;
  state.time_codes_per_second = 24.0;
  struct Case {
    float t;
    double code;
  };
  // With a 2 s loop, 2.5 s wraps to 0.5 s and gives code 12, while exactly 2 s starts again at 0.
  // A time of -0.5 s counts back from the end to 1.5 s, which is code 36.
  for (const Case& c : {Case{2.5f, 12.0}, Case{2.0f, 0.0}, Case{-0.5f, 36.0}, Case{0.25f, 6.0}}) {
    EXPECT_DOUBLE_EQ(usd_time_code(state, c.t), c.code) << c.t;
  }
}

TEST(UsdAnimation, mode_follows_what_moves) {
  struct Case {
    const char* name;
    std::string metadata;
    std::string body;
    std::size_t frame_kind;  // index in AnimatedFrame; npos: no animation source
  };
  const std::size_t none = std::string::npos;
  // Index 1 is a frame of mesh transforms and index 0 a complete scene. Moving an opaque box needs
  // only transforms; a light anywhere in the stage, a moving part with opacity below one, or
  // changing points call for whole scenes. The still range has time samples too, but its start
  // equals its end, so there is nothing to play.
  const Case cases[] = {
      {"transforms_only", timing, mesh_prim("Box", moving_ops), 1},
      {"a_light_makes_whole_scenes", timing,
       mesh_prim("Box", moving_ops) + "def SphereLight \"L\" {}\n", 0},
      {"moving_see_through_part", timing,
       mesh_prim("Box", moving_ops + " float[] primvars:displayOpacity = [0.5]"), 0},
      {"animated_light_input", timing,
       mesh_prim("Box") +
           "def SphereLight \"L\" {\n float inputs:intensity.timeSamples = {0: 1, 48: 2}\n}\n",
       0},
      {"animated_points", timing,
       "def Mesh \"M\" {\n point3f[] points.timeSamples = {0: [(0,0,0), (1,0,0), (0,1,0)], 48: "
       "[(0,0,0), (2,0,0), (0,1,0)]}\n"
       " int[] faceVertexCounts = [3]\n int[] faceVertexIndices = [0, 1, 2]\n}\n",
       0},
      {"still_range", "startTimeCode = 0\n endTimeCode = 0", mesh_prim("Box", moving_ops), none},
      {"nothing_moves", timing, mesh_prim("Box"), none},
  };
  for (const Case& c : cases) {
    test_support::TempFolder folder;
    ImportedContent content = load(folder.text_file("a.usda", usda(c.metadata, c.body)));
    ASSERT_FALSE(content.failed()) << c.name << ": " << content.error;
    // Here the import itself must leave the animation out, so there is no source to evaluate.
    if (c.frame_kind == none) {
      EXPECT_FALSE(content.animation) << c.name;
      continue;
    }
    ASSERT_TRUE(content.animation) << c.name;
    // The cache starts empty for each case and stays in the same scope as the folder, because an
    // evaluation may open the stage file again.
    UsdStageCache cache;
    AnimatedFrame frame = evaluate_usd_animation(*content.animation, cache, 1.0f);
    ASSERT_FALSE(std::holds_alternative<AnimationError>(frame))
        << c.name << ": " << std::get<AnimationError>(frame).text;
    EXPECT_EQ(frame.index(), c.frame_kind) << c.name;
    if (auto* scene = std::get_if<Scene3d>(&frame)) test_support::expect_valid_scene(*scene);
  }
}

TEST(UsdAnimation, rigid_frames_move_the_parts_and_their_bounds) {
  test_support::TempFolder folder;
  ImportedContent content =
      load(folder.text_file("a.usda", usda(timing, mesh_prim("Box", moving_ops))));
  ASSERT_TRUE(content.animation) << content.error;
  UsdStageCache cache;
  AnimatedFrame frame = evaluate_usd_animation(*content.animation, cache, 1.0f);  // T = 24: x + 2
  auto* transforms = std::get_if<AnimatedMeshTransforms>(&frame);
  ASSERT_TRUE(transforms);
  ASSERT_EQ(transforms->transforms.size(), 1u);
  // Element 12 is the x translation of the matrix. The bounds have to follow it: the box spans 0
  // to 1 in x at rest, hence 2 to 3 here.
  EXPECT_FLOAT_EQ(transforms->transforms[0].model[12], 2.0f);
  EXPECT_DOUBLE_EQ(transforms->bounds.min[0], 2.0);
  EXPECT_DOUBLE_EQ(transforms->bounds.max[0], 3.0);
  // The evaluation records in the cache which file it opened.
  EXPECT_EQ(cache.path, folder.path() / "a.usda");
}

TEST(UsdAnimation, pop_in_groups_show_one_member_at_a_time) {
  std::string members;
  // Each member has scale zero until one time code before its own time t and full size from t on.
  // None of them shrinks again, so hiding the earlier members is left to the group handling.
  for (int t : {10, 20, 30}) {
    members += test_support::xform(
        "P" + std::to_string(t), mesh_prim("M"),
        " float3 xformOp:scale.timeSamples = {" + std::to_string(t - 1) + ": (0, 0, 0), " +
            std::to_string(t) +
            ": (1, 1, 1)}\n uniform token[] xformOpOrder = [\"xformOp:scale\"]\n");
  }
  test_support::TempFolder folder;
  ImportedContent content =
      load(folder.text_file("pop.usda", usda(timing, test_support::xform("Group", members))));
  ASSERT_TRUE(content.animation) << content.error;
  struct Case {
    double code;
    int shown;  // member index
  };
  UsdStageCache cache;
  // At code 5 all three scales are still zero, yet the first member must show. At code 25 members
  // 0 and 1 both have full size, and only the later one may show. At code 35 the last one takes
  // over.
  for (const Case& c : {Case{5, 0}, Case{25, 1}, Case{35, 2}}) {
    // The evaluation takes seconds, so the code is divided by the 24 codes per second. All three
    // times are below the 2 s duration and do not wrap.
    AnimatedFrame frame =
        evaluate_usd_animation(*content.animation, cache, static_cast<float>(c.code / 24.0));
    auto* transforms = std::get_if<AnimatedMeshTransforms>(&frame);
    ASSERT_TRUE(transforms) << c.code;
    ASSERT_EQ(transforms->transforms.size(), 3u);
    for (int m = 0; m < 3; ++m) {
      // A hidden member keeps its slot and gets an all-zero matrix, so index m means the same
      // member in every frame.
      const bool hidden = transforms->transforms[m].model == std::array<float, 16>{};
      EXPECT_EQ(hidden, m != c.shown) << "T " << c.code << " member " << m;
    }
  }
}

TEST(UsdAnimation, a_file_changed_since_the_import_gives_an_error_frame) {
  test_support::TempFolder folder;
  const fs::path path = folder.text_file("a.usda", usda(timing, mesh_prim("Box", moving_ops)));
  ImportedContent content = load(path);
  ASSERT_TRUE(content.animation) << content.error;
  // Same path and same motion, but the Box prim is now a transform without a mesh. The cache is
  // created only after this rewrite, so the evaluation opens the new contents against the state of
  // the old import.
  folder.text_file("a.usda", usda(timing, test_support::xform("Box", "", moving_ops)));
  UsdStageCache cache;
  AnimatedFrame frame = evaluate_usd_animation(*content.animation, cache, 0.5f);
  ASSERT_TRUE(std::holds_alternative<AnimationError>(frame));
  EXPECT_EQ(std::get<AnimationError>(frame).text, "USD mesh /Box is no longer available");
  fs::remove(path);
  // With the file removed, a second, empty cache makes the evaluation open the path again instead
  // of using what the first one left behind. The error must come back as a frame, not as an
  // exception.
  UsdStageCache fresh;
  frame = evaluate_usd_animation(*content.animation, fresh, 0.5f);
  ASSERT_TRUE(std::holds_alternative<AnimationError>(frame));
  EXPECT_TRUE(std::get<AnimationError>(frame).text.starts_with("could not parse USD file: "));
}

// KORVAINE_USD_FIXTURES is a macro that the build has to define as the path of the sample folder.
fs::path sample(const char* name) {
  return fs::path(KORVAINE_USD_FIXTURES) / name;
}

TEST(UsdAnimation, public_samples_animate) {
  struct Case {
    const char* file;
    std::size_t frame_kind;
    std::size_t textures;
  };
  // Kind 1 is a frame of mesh transforms and kind 2 one of skinned vertex updates, which the two
  // rigged samples need.
  const Case cases[] = {{"BoxAnimated.usdz", 1, 0},
                        {"AnimatedTriangle.usdz", 1, 0},
                        {"RiggedSimple.usdz", 2, 0},
                        {"RiggedFigure.usdz", 2, 0},
                        {"InterpolationTest.usdz", 1, 1}};
  for (const Case& c : cases) {
    ImportedContent content = load(sample(c.file));
    ASSERT_FALSE(content.failed()) << c.file << ": " << content.error;
    EXPECT_EQ(content.scene->textures.size(), c.textures) << c.file;
    ASSERT_TRUE(content.animation) << c.file;
    UsdStageCache cache;
    // The same cache serves all three times, so the later frames also test evaluation with a cache
    // already in use.
    for (float t : {0.0f, 0.4f, 1.3f}) {
      AnimatedFrame frame = evaluate_usd_animation(*content.animation, cache, t);
      ASSERT_FALSE(std::holds_alternative<AnimationError>(frame))
          << c.file << ": " << std::get<AnimationError>(frame).text;
      EXPECT_EQ(frame.index(), c.frame_kind) << c.file;
      if (auto* updates = std::get_if<AnimatedVertexUpdates>(&frame)) {
        // Updates run parallel to the imported meshes, one slot per mesh. A slot can be empty, so
        // it is tested before it is dereferenced.
        ASSERT_EQ(updates->meshes.size(), content.scene->meshes.size());
        ASSERT_TRUE(updates->meshes[0]);
        EXPECT_EQ(updates->meshes[0]->positions.size(), content.scene->meshes[0].positions.size())
            << c.file;
        // Normalising a zero-length normal would give NaN, which this catches.
        for (float n : updates->meshes[0]->normals) EXPECT_TRUE(std::isfinite(n));
      }
    }
  }
}

// Both frames share one cache, so a pose wrongly kept from the first evaluation would show up as
// equal positions. The bounds must be computed from the skinned points too, or they would not
// differ.
TEST(UsdAnimation, skinned_frames_differ_over_time) {
  ImportedContent content = load(sample("RiggedSimple.usdz"));
  ASSERT_TRUE(content.animation) << content.error;
  UsdStageCache cache;
  auto early =
      std::get<AnimatedVertexUpdates>(evaluate_usd_animation(*content.animation, cache, 0.1f));
  auto late =
      std::get<AnimatedVertexUpdates>(evaluate_usd_animation(*content.animation, cache, 1.0f));
  EXPECT_NE(early.meshes[0]->positions, late.meshes[0]->positions);
  EXPECT_NE(early.bounds, late.bounds);
}

TEST(UsdAnimation, skinning_plan) {
  struct Case {
    std::size_t jobs;
    std::uint64_t points;
    unsigned processors;
    unsigned threads;
    std::size_t chunk;
  };
  // Zero threads with chunk zero means that no workers are started. Otherwise the chunk is jobs
  // divided by threads, rounded up: 10 over 4 gives 3, and 20 over 8 also gives 3. Threads are
  // limited by the jobs as well as the processors, so two jobs on eight processors use two. The
  // cases with 60000 and 40000 points lie on either side of the work limit.
  const Case cases[] = {
      {10, 60000, 4, 4, 3},    // chunks of 3, 3, 3, 1
      {1, 1000000, 8, 0, 0},   // one job runs on the evaluating thread
      {2, 60000, 8, 2, 1},     // two threads of one job each
      {2, 40000, 8, 0, 0},     // too little work for threads
      {20, 100000, 16, 8, 3},  // at most eight threads
  };
  for (const Case& c : cases) {
    const UsdSkinningPlan plan = plan_usd_skinning(c.jobs, c.points, c.processors);
    EXPECT_EQ(plan.threads, c.threads) << c.jobs << " jobs";
    EXPECT_EQ(plan.chunk, c.chunk) << c.jobs << " jobs";
  }
}

// Ten jobs over RiggedSimple's one source, as a large frame would give them.
struct SkinningJobs {
  ImportedContent content;
  // The jobs hold pointers to a source and a binding inside this state, so it has to live as long
  // as they do. Moving the struct is harmless, since the shared state itself stays where it is.
  std::shared_ptr<const UsdAnimationState> state;
  std::vector<UsdSkinningJob> jobs;
};

SkinningJobs ten_jobs() {
  SkinningJobs out;
  out.content = load_usd_file(sample("RiggedSimple.usdz"));
  out.state = state_of(out.content);
  // Returns without jobs when there is no skinned animation; the caller's check for ten jobs then
  // fails before any worker runs.
  if (!out.state || !out.state->skinned_frames) return out;
  const SkinnedFrameSource& source = out.state->skinned_frames->sources.at(0);
  const SkinningBinding& binding = out.state->skin_bindings->at(source.mesh_path);
  auto stage = usd::Stage::open(sample("RiggedSimple.usdz"));
  auto transforms = sample_usd_skeletons(**stage, source.mesh_path, binding, 10.0);
  for (int j = 0; j < 10; ++j) out.jobs.push_back({&source, &binding, *transforms});
  return out;
}

TEST(UsdAnimation, skeleton_worker_keeps_job_order_and_reports_a_panic) {
  SkinningJobs jobs = ten_jobs();
  ASSERT_EQ(jobs.jobs.size(), 10u);
  // A chunk of 3 splits the ten jobs into 3, 3, 3 and 1, while the chunk of 10 below puts them all
  // together. The split must not change any result.
  auto threaded = usd_skeleton_worker(jobs.jobs, 3, false);
  ASSERT_TRUE(threaded.ok()) << threaded.error();
  ASSERT_EQ(threaded->size(), 10u);
  auto single = usd_skeleton_worker(jobs.jobs, 10, false);
  ASSERT_TRUE(single.ok());
  for (std::size_t j = 0; j < 10; ++j)
    EXPECT_EQ((*threaded)[j].positions, (*single)[j].positions) << j;

  UsdSkinningOptions options;
  // Job 7 lies in the third chunk, with jobs 6 and 8. The worker has to catch the exception
  // itself, because one that leaves a thread function ends the process. The whole call then fails
  // with a fixed text that does not carry the exception's own message.
  options.before_job = [](std::size_t job) {
    if (job == 7) throw std::runtime_error("job 7 fails");
  };
  auto panicked = usd_skeleton_worker(jobs.jobs, 3, false, options);
  ASSERT_FALSE(panicked.ok());
  EXPECT_EQ(panicked.error(), "USD skeleton animation worker panicked");
}

}  // namespace
}  // namespace korvaine::document

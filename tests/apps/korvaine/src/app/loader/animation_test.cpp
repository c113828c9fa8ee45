/*
 * Drives the animation worker through its request and result channels and checks what comes back.
 * The first test calls evaluate_animation directly; the others start a worker, send requests and
 * read the results in the order sent. Two tests pass their own evaluator, a lambda that branches
 * on time_s, so the time in a request chooses its outcome. A result holds either renderer data or
 * an error string.
 */
#include "apps/korvaine/src/app/loader/animation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "apps/korvaine/src/gpu_3d_renderer/scene_gpu_data.h"

namespace korvaine::app::loader {
namespace {

using namespace std::chrono_literals;

// The emplace index selects the alternative of the source variant, so it has to follow the order
// in which that variant lists its formats. The alternative is left default-constructed: it names a
// format but has nothing to play, which makes the evaluator answer with its own error text.
document::AnimationSource source_of(document::AnimationKind kind) {
  document::AnimationSource source;
  switch (kind) {
    case document::AnimationKind::Collada: source.source.emplace<0>(); break;
    case document::AnimationKind::Fbx: source.source.emplace<1>(); break;
    case document::AnimationKind::Gltf: source.source.emplace<2>(); break;
    case document::AnimationKind::Usd: source.source.emplace<3>(); break;
  }
  return source;
}

TEST(app_core_animation, each_kind_reaches_its_evaluator) {
  struct Case {
    document::AnimationKind kind;
    const char* text;
  };
  const Case cases[] = {
      {document::AnimationKind::Collada, "the animation source holds no COLLADA animation"},
      {document::AnimationKind::Fbx, "animation source is not an FBX animation"},
      {document::AnimationKind::Gltf, "glTF animation source is missing"},
      {document::AnimationKind::Usd, "USD animation is not available in this build"},
  };
  AnimationCache cache;
  for (const Case& c : cases) {
    // The texts differ per format, so a source sent to the wrong evaluator shows up as a wrong
    // message. One cache serves all four kinds in turn.
    document::AnimatedFrame frame = evaluate_animation(source_of(c.kind), cache, 0.5f);
    ASSERT_TRUE(std::holds_alternative<document::AnimationError>(frame));
    EXPECT_EQ(std::get<document::AnimationError>(frame).text, c.text);
  }
}

TEST(app_core_animation, results_carry_their_request_and_the_channel_end_stops_the_worker) {
  auto started = start_animation();
  ASSERT_TRUE(started) << started.error();
  for (std::uint64_t frame = 0; frame < 3; ++frame) {
    // The generation stays at 7 while the frame index counts 0, 1, 2, so the loop below can tell
    // both a lost result and a reordered one.
    ASSERT_TRUE(started->requests.send({.source = source_of(document::AnimationKind::Gltf),
                            .time_s = 0.1f * float(frame),
                            .frame_index = frame,
                            .animation_generation = 7}));
  }
  for (std::uint64_t frame = 0; frame < 3; ++frame) {
    // The wait is bounded: a worker that never answers fails the status check after five seconds
    // instead of hanging the test run.
    base::Received<AnimationResult> received = started->results.recv_timeout(5s);
    ASSERT_EQ(received.status, base::RecvStatus::value);
    EXPECT_EQ(received.value->frame_index, frame);
    EXPECT_EQ(received.value->animation_generation, 7u);
    // The empty glTF source cannot be evaluated, and the worker passes that error on as a plain
    // string in place of a frame.
    ASSERT_TRUE(std::holds_alternative<std::string>(received.value->frame));
  }
  started->requests = {};  // closing the channel ends the worker; the join returns
  started->worker.join();
}

TEST(app_core_animation, a_throwing_evaluation_is_reported_once_and_the_next_request_runs) {
  std::mutex mutex;
  std::vector<std::string> panics;
  // The hook is called on the worker's thread while the list belongs to the test's, hence the
  // lock. It captures both locals by reference, so the previous hook goes back before they leave
  // scope.
  base::PanicHook previous = base::replace_panic_hook([&](const base::PanicReport& report) {
    std::lock_guard lock(mutex);
    panics.push_back(report.message);
  });
  auto started = start_animation([](const document::AnimationSource&, AnimationCache&, float time_s) {
    // The request at 0.0 s throws and the one at 1.0 s returns "late", which proves the worker's
    // loop outlived the exception.
    if (time_s < 0.5f) throw std::bad_alloc();
    return document::AnimatedFrame(document::AnimationError{"late"});
  });
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(started->requests.send({.time_s = 0.0f, .frame_index = 1}));
  ASSERT_TRUE(started->requests.send({.time_s = 1.0f, .frame_index = 2}));
  base::Received<AnimationResult> first = started->results.recv_timeout(5s);
  base::Received<AnimationResult> second = started->results.recv_timeout(5s);
  ASSERT_EQ(first.status, base::RecvStatus::value);
  ASSERT_EQ(second.status, base::RecvStatus::value);
  // The exception's own text is not passed on; the frame holds the same fixed message that the
  // panic hook receives.
  EXPECT_EQ(std::get<std::string>(first.value->frame), "korvaine-animation worker panicked");
  EXPECT_EQ(std::get<std::string>(second.value->frame), "late");
  started->requests = {};  // the worker leaves its loop
  started->worker.join();
  base::set_panic_hook(previous);
  // Read without the lock, which is fine after the join since the worker can no longer append.
  // Comparing the whole vector also fails on a second report of the same panic.
  EXPECT_EQ(panics, std::vector<std::string>{"korvaine-animation worker panicked"});
}

TEST(app_core_animation, frames_become_renderer_data_of_the_displayed_scene) {
  document::Scene3d scene;
  document::Mesh3d mesh;
  mesh.positions = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  mesh.indices = {0, 1, 2};
  scene.push_mesh(mesh);
  // The atlases built here stand for the scene on screen. Both requests carry a copy of them, and
  // the worker derives the next frame from that copy.
  auto displayed = gpu_3d_renderer::build_material_atlases(scene);
  ASSERT_TRUE(displayed) << displayed.error();
  auto started = start_animation([](const document::AnimationSource&, AnimationCache&, float time_s) {
    // Request 1 at 0.5 s takes this rigid branch, with one transform for the scene's one mesh;
    // request 2 at 1.5 s falls through to the vertex update.
    if (time_s < 1.0f) return document::AnimatedFrame(document::AnimatedMeshTransforms{{document::MeshTransform{}}});
    document::AnimatedVertexUpdates updates;
    // The new positions are the same triangle lifted from z = 0 to z = 1, still nine numbers for
    // its three vertices, so the mesh keeps its vertex count and its indices stay valid.
    updates.meshes.push_back(document::AnimatedMeshVertices{{0, 0, 1, 1, 0, 1, 0, 1, 1}, {0, 0, 1, 0, 0, 1, 0, 0, 1}});
    updates.bounds.min = {0, 0, 1};
    updates.bounds.max = {1, 1, 1};
    return document::AnimatedFrame(std::move(updates));
  });
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(started->requests.send({.scene = *displayed, .has_geometry = true, .time_s = 0.5f, .frame_index = 1}));
  ASSERT_TRUE(started->requests.send({.scene = *displayed, .has_geometry = true, .time_s = 1.5f, .frame_index = 2}));
  base::Received<AnimationResult> rigid = started->results.recv_timeout(5s);
  base::Received<AnimationResult> deformed = started->results.recv_timeout(5s);
  ASSERT_EQ(rigid.status, base::RecvStatus::value);
  ASSERT_EQ(deformed.status, base::RecvStatus::value);
  const auto* transforms = std::get_if<AnimatedTransformsApplied>(&rigid.value->frame);
  ASSERT_TRUE(transforms);
  ASSERT_TRUE(transforms->scene.transforms);
  // This compares pointers, not contents: the displayed set may still be in use, so a frame has to
  // arrive with its own.
  EXPECT_NE(transforms->scene.transforms, displayed->transforms);  // a new transform set
  const auto* vertices = std::get_if<AnimatedVerticesApplied>(&deformed.value->frame);
  ASSERT_TRUE(vertices) << std::get<std::string>(deformed.value->frame);
  EXPECT_NE(vertices->scene.gpu_data, displayed->gpu_data);
  // The displayed mesh lay at z = 0, so a minimum of 1 can have come from the evaluator's updated
  // bounds but not from the old scene.
  EXPECT_EQ(vertices->scene.bounds.min[2], 1.0);
}

}  // namespace
}  // namespace korvaine::app::loader

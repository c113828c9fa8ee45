// The per-frame path-tracing driver: its pure parts (frame size, culling, the lighting hash,
// the accumulation bookkeeping with an injected clock), and whole frames on lavapipe with
// validation on through the 3D paint callback, against the real library and stand-ins that
// fail on their third render or record the environments and scene changes they are sent.
#include "apps/korvaine/src/gpu_3d_renderer/path_tracing/driver.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <chrono>
#include <thread>

#include "apps/korvaine/src/document/scene_bounds.h"
#include "apps/korvaine/src/document/surface_material.h"
#include "apps/korvaine/src/gpu_3d_renderer/path_tracing/preload.h"
#include "apps/korvaine/src/gpu_3d_renderer/path_tracing/status.h"
#include "apps/korvaine/src/gpu_3d_renderer/renderer_resources.h"
#include "apps/korvaine/src/gpu_3d_renderer/scene_edits.h"
#include "platform/shell/offscreen_frame.h"
#include "platform/shell/shell.h"
#include "tests/apps/korvaine/src/gpu_3d_renderer/path_tracing/client/test_renderers.h"
#include "tests/platform/gpu/gpu_test_support.h"
#include "tests/support/ultrahdr_fixtures.h"
#include "tests/platform/shell/validated_render_state.h"

namespace korvaine::gpu_3d_renderer::path_tracing {
namespace {

using namespace std::chrono_literals;
namespace client = korvaine::path_tracing::testing;

// The cases pin the order of the steps: points are first multiplied by pixels_per_point, then
// shrunk in proportion to fit 3840 x 2160 = 8,294,400 pixels, then each side is raised to 32 by
// itself. So 2560 x 1440 at 2 becomes 5120 x 2880, is scaled by 0.75 and ends at 3840 x 2160.
TEST(PathTracingDriver, frame_size_keeps_at_most_4k_pixels_and_32_a_side) {
  struct Case {
    float width_pt, height_pt, pixels_per_point;
    TargetSize expected;
  };
  // The small cases show that the lower limit does not keep the aspect ratio: 20 x 10 gives 32 x
  // 32, and a collapsed view of height 0 still gets a renderable 640 x 32.
  for (const Case& c : std::vector<Case>{{3840, 2160, 1, {3840, 2160}},
                                         {5120, 2880, 1, {3840, 2160}},
                                         {2560, 1440, 2, {3840, 2160}},
                                         {20, 10, 1, {32, 32}},
                                         {640, 0, 1, {640, 32}},
                                         {800, 600, 1, {800, 600}}}) {
    const TargetSize got = path_tracing_frame_size(c.width_pt, c.height_pt, c.pixels_per_point);
    EXPECT_EQ(got, c.expected) << c.width_pt << " x " << c.height_pt << " at " << c.pixels_per_point;
  }
}

TEST(PathTracingDriver, culling_codes) {
  EXPECT_EQ(path_tracing_culling(CullingMode3d::by_material), 1u);
  EXPECT_EQ(path_tracing_culling(CullingMode3d::cull_back), 2u);
  EXPECT_EQ(path_tracing_culling(CullingMode3d::none), 0u);
}

// Builds the frame the driver would send for a view at a fixed 96 x 64. The 1.5 passed to
// lighting_uniforms equals 96 / 64, so change both together. Both view and camera are passed by
// pointer and only have to live until the call returns.
korvaine::pt::Frame frame_of(const FrameView3d& view) {
  const Camera camera = lighting_uniforms(view, false, 1.5f, 1.0f);
  return build_path_tracing_frame({.view = &view, .camera = &camera, .size = {96, 64}});
}

// Separates two keys. The lighting hash covers what the light and culling settings decide and must
// ignore the camera, while the accumulation identity must also change with the camera, since
// samples from two viewpoints cannot be averaged.
TEST(PathTracingDriver, orbit_keeps_the_lighting_hash_and_a_lighting_change_resets) {
  FrameView3d view;
  view.orbit.radius = 2;
  view.settings.lighting_scene = LightingScene3d::studio_softbox;
  const korvaine::pt::Frame base = frame_of(view);
  const std::uint64_t hash = path_tracing_lighting_hash(base, view.settings);
  EXPECT_EQ(base.width, 96u);
  EXPECT_EQ(base.max_bounces, 6u);
  // With orbit.radius = 2 the distance is 3 * 2 = 6, and the offset below is 2 * 1.9 = 3.8, so
  // both lengths scale with the scene's radius.
  EXPECT_FLOAT_EQ(base.forward[3], 6.0f);  // the orbit distance, 3 R
  EXPECT_FLOAT_EQ(base.offset[2], 2 * 1.9f);

  FrameView3d orbited = view;
  orbited.orbit.yaw += 0.8f;
  orbited.orbit.pitch += 0.3f;
  const korvaine::pt::Frame moved = frame_of(orbited);
  // Proves that the orbit really moved the camera; without this check the equal hashes on the next
  // line would show nothing.
  EXPECT_NE(std::memcmp(moved.position, base.position, sizeof base.position), 0);
  EXPECT_EQ(path_tracing_lighting_hash(moved, orbited.settings), hash);
  EXPECT_NE(path_tracing_accumulation_identity(moved, {}), path_tracing_accumulation_identity(base, {}));

  FrameView3d relit = view;
  relit.settings.lighting_scene = LightingScene3d::golden_bay;
  EXPECT_NE(path_tracing_lighting_hash(frame_of(relit), relit.settings), hash);
  // Culling is part of the lighting hash although it is no light: it changes which surfaces are
  // hit, so old samples would no longer fit.
  FrameView3d culled = view;
  culled.settings.culling = CullingMode3d::none;
  EXPECT_NE(path_tracing_lighting_hash(frame_of(culled), culled.settings), hash);
}

// Runs the bookkeeping for `frames` frames spread evenly over `span`; returns the index of the
// frame that settled, or -1.
int settle_index(DriverCache& d, int frames, std::chrono::milliseconds span) {
  // A default time_point serves as time zero, so the result depends only on the injected times and
  // not on the machine's speed.
  const Clock::time_point start{};
  for (int i = 0; i < frames; ++i) {
    // Dividing by frames - 1 puts the last frame exactly at the end of the span: with 257 frames
    // in 2000 ms, frame 256 falls on 2000 ms and frame 255 on 1992 ms. The std::max keeps a single
    // frame from dividing by zero.
    const Clock::time_point now = start + span * i / std::max(frames - 1, 1);
    // The order matters: update_accumulation decides from the frames recorded so far whether this
    // one settles, and record_accumulated_frame then counts it and stores that decision. The
    // identity stays at 7, so no restart happens inside the loop.
    const bool settles = update_accumulation(d, {.identity = 7, .now = now});
    if (d.settled) continue;  // no render
    record_accumulated_frame(d, now, settles);
    if (settles) return i;
  }
  return -1;
}

// Both conditions must hold, and the cases make each one the limit in turn. 300 frames in 4 s pass
// two seconds at about frame 150 and then wait for the count; 1000 frames in 1 s have the count
// early but never the time.
TEST(PathTracingDriver, settles_after_256_frames_and_two_whole_seconds) {
  struct Case {
    const char* name;
    int frames;
    std::chrono::milliseconds span;
    int settles_at;
  };
  // The expected index is 256 and not 255 because 256 frames must already be recorded when the
  // settling frame is examined, which makes that frame the 257th.
  for (const Case& c : std::vector<Case>{{"256 frames in 1.9 s", 256, 1900ms, -1},
                                         {"257 frames in 2 s: the last one", 257, 2000ms, 256},
                                         {"300 frames in 4 s: the 257th", 300, 4000ms, 256},
                                         {"1000 frames in 1 s", 1000, 1000ms, -1}}) {
    SCOPED_TRACE(c.name);
    DriverCache d;
    EXPECT_EQ(settle_index(d, c.frames, c.span), c.settles_at);
    EXPECT_EQ(d.settled, c.settles_at >= 0);
  }
  // A new identity restarts, and so does a missing target.
  DriverCache d;
  ASSERT_EQ(settle_index(d, 300, 4000ms), 256);
  // Asking again with the same identity a second later returns false and leaves the cache settled:
  // the return value marks the moment of settling, not the state.
  EXPECT_FALSE(update_accumulation(d, {.identity = 7, .now = Clock::time_point{} + 5s}));
  EXPECT_TRUE(d.settled);
  // Another identity must clear the flag, the count and the start time together. A start time left
  // over from the old view would let the new one count seconds in which it was not yet
  // accumulating.
  update_accumulation(d, {.identity = 8, .now = Clock::time_point{} + 5s});
  EXPECT_FALSE(d.settled);
  EXPECT_EQ(d.accumulated_frames, 0u);
  EXPECT_FALSE(d.first_accumulated_frame.has_value());
}

// ---- whole frames on lavapipe ----

RendererScene lit_box_scene() {
  // Eight shared corners and twelve triangles. The bounds are finished after the mesh is pushed
  // and before the atlases are built, as the renderer scene is made from the completed document
  // scene.
  document::Scene3d scene;
  document::Mesh3d mesh;
  // A closed unit cube.
  mesh.positions = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 0, 0, 1, 1, 0, 1, 1, 1, 1, 0, 1, 1};
  mesh.indices = {0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4,
                  1, 2, 6, 1, 6, 5, 2, 3, 7, 2, 7, 6, 3, 0, 4, 3, 4, 7};
  mesh.material = document::default_surface_material();
  scene.push_mesh(std::move(mesh));
  document::finish_scene_bounds(scene);
  auto built = build_material_atlases(scene);
  // The message is evaluated only when the expectation fails, so error() is not called on a good
  // result. A failed build is reported here and yields an empty scene instead of dereferencing
  // nothing.
  EXPECT_TRUE(built) << built.error();
  return built ? *built : RendererScene{};
}

// Runs the 3D paint callback in a headless 64 x 48 window. A test first calls use_library, may
// change scene, lighting, yaw or selection, and then calls frame(), which reads these members anew
// each time. The driver's progress is read back with driver().
class PathTracingDriverGpu : public ::testing::Test {
 protected:
  void SetUp() override {
    // The shared messages object collects the validation output from device creation on, and
    // TearDown fails the test if it holds any text.
    auto made = shell::testing::validated_headless_render_state(messages);
    ASSERT_TRUE(made) << made.error();
    state = std::move(*made);
    // The ImGui context and its default font must exist before the renderer is created and
    // upload_fonts is called.
    context = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // A null name keeps ImGui from reading or writing a settings file, so no test depends on what
    // an earlier run left behind.
    io.IniFilename = nullptr;
    io.DisplaySize = {64, 48};
    io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
    io.Fonts->AddFontDefault();
    auto created = shell::ImGuiRenderer::create(state);
    ASSERT_TRUE(created) << created.error();
    renderer = std::move(*created);
    ASSERT_TRUE(renderer->upload_fonts());
    ASSERT_TRUE(install_3d_renderer(state, state.output_sample_count, 8));
  }
  // Releases things from the users down to the device: the ImGui renderer and path tracer first,
  // then the shared resources, a waiting poll, and finally the device state. The messages are read
  // last so that complaints raised during destruction count as well.
  void TearDown() override {
    if (context) ImGui::DestroyContext(context);
    renderer.reset();
    pt_state.reset();
    // SetUp can stop before there is a device, and then there is nothing further to release.
    if (!state.device) return;
    {
      // The inner block gives the lock back before the state that owns it is replaced below.
      std::unique_lock lock(state.resources->lock);
      state.resources->map.clear();
    }
    state.device.poll(true);
    state = shell::RenderState();
    const auto texts = messages->take();
    EXPECT_TRUE(texts.empty()) << gpu::testing::joined(texts);
  }

  // Puts a finished Ready into a new state, so a test skips the loading phase of the library and
  // starts with an empty DriverCache. An ASSERT here leaves only this function, not the calling
  // test.
  void use_library(const std::filesystem::path& folder) {
    pt_state = std::make_shared<PathTracingState>();
    auto ready = std::make_unique<Ready>();
    ready->renderer = client::make_renderer(folder);
    ASSERT_NE(ready->renderer, nullptr);
    pt_state->lock().status() = std::move(ready);
  }

  // Describes one frame's paint from the fixture's current members. Orbits are made by changing
  // yaw, which is added to the base angle of 0.6.
  std::shared_ptr<SceneCallback3d> callback() {
    Paint3dSceneInputs in;
    in.rect_max = {64, 48};
    in.yaw = 0.6f + yaw;
    in.pitch = 0.4f;
    in.settings.display_mode = DisplayMode3d::path_tracing;
    // Off, as the start-up quality probe leaves it on lavapipe: path tracing settles all the same.
    in.still_aa = false;
    in.view_still = true;
    in.scene = scene;
    in.cells = cells;
    in.settings.lighting_scene = lighting;
    in.hdr_selection = selection;
    auto cb = build_scene_callback(in);
    cb->path_tracing_state = pt_state;
    // Time advances 10 ms per frame drawn, however slow lavapipe is. 256 frames therefore span
    // about 2.5 s, so in these tests the frame count and not the two-second rule decides when a
    // view settles.
    cb->path_tracing_clock = [this] { return Clock::time_point{} + std::chrono::milliseconds(10 * index); };
    cb->stats = std::make_shared<FrameStats3d>();
    return cb;
  }

  // One window frame; `repainted` tells whether the frame asked for another.
  shell::OffscreenFrame frame(bool* repainted = nullptr) {
    auto cb = callback();
    // Each frame gets its own window context, so a repaint request seen afterwards can only come
    // from this frame. A timeout of zero or more means that one was made.
    auto window = std::make_shared<shell::Context>();
    cb->context = window;
    // The application's per-frame preload request for the displayed document.
    start_path_tracing_preload(pt_state, {.current = PreloadDocument{scene.gpu_data, scene.transforms}});
    ImGui::NewFrame();
    renderer->add_paint_callback(ImGui::GetBackgroundDrawList(), {0, 0}, {64, 48}, cb);
    ImGui::Render();
    // The post-increment gives each frame its own number and also moves the injected clock on by
    // one step.
    auto drawn = shell::render_offscreen_frame(state, *renderer, ImGui::GetDrawData(),
                                               {.width_px = 64, .height_px = 48, .frame_index = index++,
                                                .clear = {0, 0, 0, 1}});
    EXPECT_TRUE(drawn) << drawn.error();
    if (repainted) *repainted = window->repaint_timeout_ms() >= 0;
    return drawn ? std::move(*drawn) : shell::OffscreenFrame{};
  }

  // Returns a copy taken under the lock, so a test can compare it with later states. When the
  // state is not Ready it returns a default cache, which looks like one that has not started;
  // tests that depend on the difference check the status as well.
  DriverCache driver() {
    auto lock = pt_state->lock();
    auto* ready = std::get_if<std::unique_ptr<Ready>>(&lock.status());
    return ready ? (*ready)->driver : DriverCache{};
  }

  // Small generated panoramas in place of the built-in files (the sun elsewhere in each) and
  // small lighting textures, so that a change of HDR scene costs little on lavapipe; the
  // environment keeps its copy for the path tracer, whose state here is not the published one.
  void use_small_environments() {
    // Encoded once per process and shared by the tests. Being static, the array can be used by the
    // builtin_bytes hook without a capture and outlives every renderer that holds a span into it.
    static const std::array<std::vector<std::uint8_t>, builtin_panorama_count> files = [] {
      std::array<std::vector<std::uint8_t>, builtin_panorama_count> out;
      for (std::uint32_t i = 0; i < builtin_panorama_count; ++i) {
        const auto sky = test_support::sky_with_sun(64, 32, 8 + 10 * i, 6 + i, 2, 40.0f + 20 * i);
        auto file = ultrahdr::encode_ultrahdr_jpeg(sky.sdr_rgb, sky.hdr_rgba, 64, 32, {});
        EXPECT_TRUE(file) << file.error();
        if (file) out[i] = std::move(*file);
      }
      return out;
    }();
    std::unique_lock lock(state.resources->lock);
    auto* r = state.resources->map.get<Renderer3dResources>();
    // The resources are put in the map during SetUp, so this can only be called from a test body,
    // and it should run before the first frame so that no built-in panorama is read at full size.
    ASSERT_NE(r, nullptr);
    r->environment.hooks.specular_size = {32, 16, 1};
    r->environment.hooks.diffuse_size = {8, 4, 1};
    r->environment.hooks.builtin_bytes = [](std::uint32_t i) -> std::span<const std::uint8_t> { return files[i]; };
    r->environment.hooks.path_tracing_available = [] { return true; };
  }

  // A loader of custom files whose import makes a uniform 32 x 16 sky: red for "red.exr", blue
  // for any other name.
  static environment::HdrSelection loader_of_uniform_skies() {
    return environment::spawn_hdr_loader(
        {.import = [](const std::filesystem::path& file) -> base::Result<environment::PreparedEnvironment> {
          const bool red = file.filename() == "red.exr";
          std::vector<float> pixels;
          // 32 * 16 = 512 RGBA pixels with red at 2.0 or 0.1. Summed over the image, red is 1024
          // for one sky and about 51 for the other, so the two cannot be confused.
          for (int i = 0; i < 32 * 16; ++i) {
            pixels.insert(pixels.end(), {red ? 2.0f : 0.1f, 0.2f, red ? 0.1f : 2.0f, 1.0f});
          }
          return environment::estimate_environment_lights(environment::DecodedPanorama{32, 16, std::move(pixels)});
        }});
  }

  // Asks the loader for `file` and waits (bounded) for its answer.
  void choose_custom_file(const char* file) {
    // The loader is made on first use and then kept, so a second file replaces the first in the
    // same selection. From then on callback() passes it with each frame.
    if (!selection) selection = loader_of_uniform_skies();
    environment::request_custom_hdr(*selection, file);
    // Loading runs in the background; 2000 waits of 5 ms limit it to about ten seconds, and the
    // assertion below turns a loader that hangs into a failure.
    for (int i = 0; i < 2000 && environment::hdr_loading(*selection); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_FALSE(environment::hdr_loading(*selection));
    ASSERT_FALSE(environment::hdr_status_text(*selection).has_value()) << *environment::hdr_status_text(*selection);
  }

  // Counts pixels whose red, green and blue codes add up to more than 30, which leaves out the
  // black clear colour. An empty frame gives 0.
  static std::size_t lit_pixels(const shell::OffscreenFrame& f) {
    std::size_t n = 0;
    for (std::size_t i = 0; i + 3 < f.bytes.size(); i += 4) n += f.bytes[i] + f.bytes[i + 1] + f.bytes[i + 2] > 30;
    return n;
  }

  // Shared with the render state's validation callback, so it stays readable after TearDown has
  // dropped the state.
  std::shared_ptr<gpu::testing::Messages> messages = std::make_shared<gpu::testing::Messages>();
  shell::RenderState state;
  ImGuiContext* context = nullptr;
  std::unique_ptr<shell::ImGuiRenderer> renderer;
  std::shared_ptr<SceneStatusCells> cells = std::make_shared<SceneStatusCells>();
  std::shared_ptr<PathTracingState> pt_state;
  RendererScene scene = lit_box_scene();
  LightingScene3d lighting = LightingScene3d::studio_softbox;
  std::optional<environment::HdrSelection> selection;
  float yaw = 0;
  std::uint64_t index = 0;
};

TEST_F(PathTracingDriverGpu, accumulates_settles_and_then_stops_rendering) {
  use_library(client::kRealLibrary);
  bool repainted = false;
  shell::OffscreenFrame last;
  const auto deadline = std::chrono::steady_clock::now() + 300s;
  // The deadline is real time while the settling rule uses the injected clock; it only stops the
  // loop when the driver makes no progress.
  while (!driver().settled && std::chrono::steady_clock::now() < deadline) {
    last = frame(&repainted);
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<Ready>>(pt_state->lock().status()))
        << std::get<Failed>(pt_state->lock().status()).message;
    // The frame that settles is exempt, because it no longer needs a successor.
    if (!driver().settled) {
      EXPECT_TRUE(repainted) << "an accumulating view asks for the next frame";
    }
  }
  const DriverCache settled = driver();
  ASSERT_TRUE(settled.settled);
  EXPECT_GE(settled.accumulated_frames, 256u);
  EXPECT_EQ(settled.lighting_hash.has_value(), true);
  // At least a tenth of the view, more than 307 of 3072 pixels, must be lit, so an all-black
  // result cannot pass as settled.
  EXPECT_GT(lit_pixels(last), 64u * 48 / 10);
  EXPECT_EQ(cells->progress.load(), 32u);

  // Settled: no library render, no repaint, the cached display is shown.
  for (int i = 0; i < 3; ++i) {
    const shell::OffscreenFrame shown = frame(&repainted);
    EXPECT_FALSE(repainted);
    EXPECT_EQ(driver().accumulated_frames, settled.accumulated_frames);
    ASSERT_EQ(shown.bytes.size(), last.bytes.size());
    double difference = 0;
    // The mean difference per byte must stay below two codes. The sizes are asserted equal first,
    // as the loop indexes both frames.
    for (std::size_t b = 0; b < shown.bytes.size(); ++b) difference += std::abs(int(shown.bytes[b]) - int(last.bytes[b]));
    EXPECT_LT(difference / double(shown.bytes.size()), 2.0) << "the blit shows the settled frame";
  }
  {
    std::unique_lock lock(state.resources->lock);
    const auto* r = state.resources->map.get<Renderer3dResources>();
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(r->path_traced_display.has_value());
    EXPECT_TRUE(r->path_traced_display->used_this_frame);
  }

  // An orbit restarts the accumulation; the lighting hash stays.
  yaw = 0.3f;
  // One frame after the orbit the count is 0 or 1, depending on whether its render has already
  // been recorded. Any larger value would mean that samples of the old view were kept.
  frame(&repainted);
  EXPECT_TRUE(repainted);
  const DriverCache orbited = driver();
  EXPECT_FALSE(orbited.settled);
  EXPECT_LE(orbited.accumulated_frames, 1u);
  EXPECT_EQ(orbited.lighting_hash, settled.lighting_hash);
}

// Follows the library's error text from the failed render to the stored status and the text shown
// to the user, and checks that the mode is then no longer offered.
TEST_F(PathTracingDriverGpu, library_failure_ends_path_tracing_with_its_text) {
  use_library(client::kFakeLibraries / "third_render_fails");
  // The library loads and renders in the background: how many frames pass before its third
  // render depends on the machine's load, so the frames run until a deadline, not a count.
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!std::holds_alternative<Failed>(pt_state->lock().status()) && std::chrono::steady_clock::now() < deadline) {
    frame();
  }
  ASSERT_TRUE(std::holds_alternative<Failed>(pt_state->lock().status()));
  EXPECT_EQ(std::get<Failed>(pt_state->lock().status()).message, "render exploded");
  EXPECT_EQ(path_tracing_status_text(pt_state.get(), nullptr), "render exploded");
  EXPECT_FALSE(path_tracing_possible(pt_state.get()));
  // The upper 32 bits of the availability value must all be zero once path tracing is impossible,
  // even though the scene has surfaces.
  EXPECT_EQ(render_mode_availability({.has_surfaces = true}, path_tracing_possible(pt_state.get())) >> 32, 0u);
  // The next frames draw nothing more and ask for nothing.
  bool repainted = true;
  frame(&repainted);
  EXPECT_FALSE(repainted);
}

// What the recording stand-in library saw of the environment.
struct EnvironmentRecord {
  std::uint32_t calls = 0, width = 0, height = 0;
  double red_sum = 0;
  bool operator==(const EnvironmentRecord&) const = default;
};

// The query `symbol` of the loaded stand-in library `variant` (null with a test failure). The
// renderer keeps the library mapped, so the function stays valid after the handle is closed.
template <class Query>
Query fake_query(const char* variant, const char* symbol) {
  const std::filesystem::path library = client::kFakeLibraries / variant / "libkorvaine_pt.so";
  // RTLD_NOLOAD returns a handle only if the library is already mapped, so the query reads the
  // counters of the very copy the renderer uses. use_library must therefore come first. The handle
  // adds a reference, which dlclose below gives back.
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(handle, nullptr) << "the recording library is not loaded";
  if (handle == nullptr) return nullptr;
  const auto query = reinterpret_cast<Query>(dlsym(handle, symbol));
  dlclose(handle);
  EXPECT_NE(query, nullptr);
  return query;
}

EnvironmentRecord environment_record() {
  using Query = void (*)(std::uint32_t*, std::uint32_t*, std::uint32_t*, double*);
  EnvironmentRecord r;
  if (const auto query = fake_query<Query>("records_environment", "korv_pt_fake_environment_record")) {
    query(&r.calls, &r.width, &r.height, &r.red_sum);
  }
  return r;
}

// Runs the cases in order on one renderer, each starting from the state the previous one left, so
// they cannot be reordered freely. Five of the eight send something: one clears the environment
// and four carry an image.
TEST_F(PathTracingDriverGpu, the_environment_is_sent_when_its_source_changes_and_only_then) {
  use_library(client::kFakeLibraries / "records_environment");
  use_small_environments();
  struct Case {
    const char* name;
    // Applied before the case's frames, as are the custom files, which stay chosen in later cases.
    // That is why the last case sends nothing: the applied file overrides the scene's own lighting
    // image.
    LightingScene3d scene;
    const char* custom_file;  // chosen before the frames; null: none
    bool sends;
    std::uint32_t width = 0;  // of the image sent; 0: the environment cleared
  };
  const Case cases[] = {
      {"a scene without an image clears it", LightingScene3d::studio_softbox, nullptr, true, 0},
      {"the same scene again", LightingScene3d::studio_softbox, nullptr, false},
      {"another scene without an image", LightingScene3d::rim_light, nullptr, false},
      {"an HDR scene sends its panorama", LightingScene3d::golden_bay, nullptr, true, 64},
      {"another HDR scene sends another", LightingScene3d::flower_road, nullptr, true, 64},
      {"a custom file once applied", LightingScene3d::flower_road, "red.exr", true, 32},
      {"another custom file", LightingScene3d::flower_road, "blue.exr", true, 32},
      {"a scene change under the applied file", LightingScene3d::studio_softbox, nullptr, false},
  };
  EnvironmentRecord last = environment_record();
  ASSERT_EQ(last.calls, 0u);
  std::vector<double> sent_red_sums;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lighting = c.scene;
    if (c.custom_file) choose_custom_file(c.custom_file);
    // The first frames may wait for the background preload of the scene.
    int frames = 0;
    // Only cases that expect a send wait for it, for up to 400 frames. The others go straight to
    // the four frames below, which must leave the record unchanged.
    while (frames < 400 && c.sends && environment_record().calls == last.calls) {
      frame();
      ++frames;
      if (frames > 3) std::this_thread::sleep_for(5ms);
    }
    const EnvironmentRecord sent = environment_record();
    EXPECT_EQ(sent.calls, last.calls + (c.sends ? 1 : 0));
    if (c.sends) {
      EXPECT_EQ(sent.width, c.width);
      // The panoramas are twice as wide as high: 64 x 32 for the built-in ones and 32 x 16 for the
      // custom ones. A cleared environment gives 0 for both.
      EXPECT_EQ(sent.height, c.width / 2);
      if (c.width > 0) sent_red_sums.push_back(sent.red_sum);
    }
    // Frames without a change send nothing.
    for (int i = 0; i < 4; ++i) frame();
    EXPECT_EQ(environment_record(), sent);
    last = sent;
  }
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<Ready>>(pt_state->lock().status()));
  EXPECT_TRUE(driver().lighting_hash.has_value()) << "frames were rendered";
  // Each image sent was another one.
  ASSERT_EQ(sent_red_sums.size(), 4u);
  // Neighbouring sums must differ, which catches a send that is counted but still carries the
  // previous image.
  for (std::size_t i = 1; i < sent_red_sums.size(); ++i) EXPECT_NE(sent_red_sums[i], sent_red_sums[i - 1]) << i;
}

// What the recording stand-in library saw of the scene.
struct SceneRecord {
  std::uint32_t uploads = 0, geometry_updates = 0, material_updates = 0, updated_meshes = 0;
  bool operator==(const SceneRecord&) const = default;
};

SceneRecord scene_record() {
  using Query = void (*)(std::uint32_t*, std::uint32_t*, std::uint32_t*, std::uint32_t*);
  SceneRecord r;
  if (const auto query = fake_query<Query>("records_scene", "korv_pt_fake_scene_record")) {
    query(&r.uploads, &r.geometry_updates, &r.material_updates, &r.updated_meshes);
  }
  return r;
}

// Checks that each kind of edit takes its own way to the library: changed materials must not cause
// an upload of geometry, and moved vertices must not cause a material update.
TEST_F(PathTracingDriverGpu, a_material_slider_drag_updates_materials_and_uploads_no_geometry) {
  use_library(client::kFakeLibraries / "records_scene");
  ASSERT_FALSE(scene.gpu_data->editable_records.empty()) << "the box has the default material";
  // The first frames wait for the background preload, then upload the scene.
  for (int i = 0; i < 400 && !driver().scene_key; ++i) {
    frame();
    if (i > 3) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(driver().scene_key.has_value());
  const SceneRecord loaded = scene_record();
  EXPECT_GE(loaded.uploads, 1u);
  EXPECT_EQ(loaded.material_updates, 0u);

  // The roughness slider dragged over twelve frames, as the material editor applies it.
  document::DefaultMaterial3d material;
  constexpr std::uint32_t kSteps = 12;
  for (std::uint32_t step = 1; step <= kSteps; ++step) {
    // Runs from 0.25 at step 1 to 0.8 at step 12, so every frame has a new value and none can be
    // skipped as unchanged.
    material.roughness = 0.2f + 0.05f * float(step);
    refresh_edited_materials(scene, material);
    frame();
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<Ready>>(pt_state->lock().status()))
        << std::get<Failed>(pt_state->lock().status()).message;
    // The key must match within the same frame; a driver lagging one frame behind would show the
    // previous roughness and merge updates.
    EXPECT_EQ(driver().scene_key, path_tracing_scene_key(*scene.gpu_data)) << "step " << step;
  }
  const SceneRecord dragged = scene_record();
  EXPECT_EQ(dragged.uploads, loaded.uploads);
  EXPECT_EQ(dragged.geometry_updates, loaded.geometry_updates);
  // One update per step: twelve more material updates, each touching one mesh, so both counters
  // grow by twelve.
  EXPECT_EQ(dragged.material_updates, loaded.material_updates + kSteps);
  EXPECT_EQ(dragged.updated_meshes, loaded.updated_meshes + kSteps) << "the box's one mesh each time";

  // Moved vertices are geometry: they go to the library as such, materials unchanged.
  AnimatedVertexFrame moved(1);
  // The frame has one slot per mesh, and filling it marks that mesh as moved. The positions are
  // the cube's corners scaled by 1.5, in the same order, so the indices still fit.
  moved[0] = AnimatedMeshVertices{};
  const std::vector<float> cube = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 0, 0, 1, 1, 0, 1, 1, 1, 1, 0, 1, 1};
  for (std::size_t i = 0; i < cube.size(); ++i) moved[0]->positions.push_back(cube[i] * 1.5f);
  moved[0]->normals.assign(cube.size(), 0.0f);
  // Sets the y component of each of the eight normals, giving (0, 1, 0) throughout; the normals
  // need as many floats as the positions.
  for (std::size_t i = 0; i < cube.size(); i += 3) moved[0]->normals[i + 1] = 1.0f;
  auto animated = animated_scene_frame(moved, scene);
  ASSERT_TRUE(animated) << animated.error();
  scene = *animated;
  frame();
  const SceneRecord reshaped = scene_record();
  // Either a geometry update or a full upload is accepted, but exactly one of them may happen.
  EXPECT_EQ(reshaped.geometry_updates + reshaped.uploads, dragged.geometry_updates + dragged.uploads + 1);
  EXPECT_EQ(reshaped.material_updates, dragged.material_updates);
}

// The mean red and blue codes of the view's middle, where the box is.
std::array<double, 2> middle_red_and_blue(const shell::OffscreenFrame& f) {
  double red = 0, blue = 0;
  int n = 0;
  for (std::uint32_t y = 18; y < 30; ++y) {
    for (std::uint32_t x = 24; x < 40; ++x) {
      const std::uint8_t* p = &f.bytes[(std::size_t(y) * f.width + x) * 4];
      red += p[0];
      blue += p[2];
      ++n;
    }
  }
  return {red / n, blue / n};
}

// Uses the real library to show that the chosen panorama reaches the picture: the box has the same
// material both times, so only the sky can turn it red or blue.
TEST_F(PathTracingDriverGpu, the_path_traced_box_takes_the_colour_of_the_panorama_that_lights_it) {
  use_library(client::kRealLibrary);
  use_small_environments();
  std::array<double, 2> under[2];
  const char* files[2] = {"red.exr", "blue.exr"};
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(files[k]);
    choose_custom_file(files[k]);
    // A new panorama restarts the accumulation; a few samples show its colour.
    shell::OffscreenFrame last;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    bool restarted = false;
    while (std::chrono::steady_clock::now() < deadline) {
      last = frame();
      ASSERT_TRUE(std::holds_alternative<std::unique_ptr<Ready>>(pt_state->lock().status()))
          << std::get<Failed>(pt_state->lock().status()).message;
      const DriverCache d = driver();
      // For the second file the count may still be that of the first sky and already above 8. Only
      // after it has been seen at 0 or 1 do eight frames belong to the new panorama.
      restarted = restarted || d.accumulated_frames <= 1;
      if (restarted && d.accumulated_frames >= 8) break;
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_GE(driver().accumulated_frames, 8u);
    under[k] = middle_red_and_blue(last);
  }
  // The leading colour must win by more than 10 codes, so noise from only a few samples does not
  // decide the result.
  EXPECT_GT(under[0][0], under[0][1] + 10) << "red sky: " << under[0][0] << " red, " << under[0][1] << " blue";
  EXPECT_GT(under[1][1], under[1][0] + 10) << "blue sky: " << under[1][0] << " red, " << under[1][1] << " blue";
}

}  // namespace
}  // namespace korvaine::gpu_3d_renderer::path_tracing

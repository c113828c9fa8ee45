// The 3D paint callbacks: what paint_3d_scene computes from the view (aspect, light rotation,
// shadow cameras under an orbit), the capture hook's errors on a capture state, and on
// lavapipe with validation on the budget failure, the secondary callback, clipped paints, the
// first frame's pipelines and a mesh drawn from the scene's own vertex list.
#include "apps/korvaine/src/gpu_3d_renderer/scene_callback.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <chrono>
#include <memory>
#include <numbers>
#include <shared_mutex>
#include <thread>

#include "apps/korvaine/src/document/scene_bounds.h"
#include "apps/korvaine/src/gpu_3d_renderer/renderer_resources.h"
#include "apps/korvaine/src/gpu_3d_renderer/scene_pipeline_cache.h"
#include "apps/korvaine/src/gpu_3d_renderer/shadow_maps.h"
#include "apps/korvaine/src/document/surface_material.h"
#include "platform/shell/offscreen_frame.h"
#include "tests/apps/korvaine/src/gpu_3d_renderer/lavapipe_fixture.h"
#include "tests/platform/gpu/gpu_test_support.h"
#include "tests/platform/shell/validated_render_state.h"

namespace korvaine::gpu_3d_renderer {
namespace {

using gpu::testing::joined;

// A capture state with one request; the error text the frame stored, if any.
std::shared_ptr<HdrCaptureState> requested_capture() {
  auto capture = std::make_shared<HdrCaptureState>();
  gpu_2d_capture::request_hdr_capture(*capture);
  return capture;
}
std::optional<std::string> stored_error(HdrCaptureState& capture) {
  auto result = gpu_2d_capture::take_hdr_capture_result(capture);
  if (!result || *result) return std::nullopt;
  return result->error();
}

RendererScene unit_square_scene() {
  document::Scene3d scene;
  document::Mesh3d mesh;
  mesh.positions = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 0, 1};
  mesh.indices = {0, 1, 2, 0, 2, 3};
  mesh.material = document::default_surface_material();
  scene.push_mesh(std::move(mesh));
  document::finish_scene_bounds(scene);
  auto built = build_material_atlases(scene);
  EXPECT_TRUE(built) << built.error();
  return built ? *built : RendererScene{};
}

// A wavy square of side × side vertices over the unit square, double-sided (the view may meet
// either face).
RendererScene wavy_grid_scene(std::uint32_t side) {
  document::Scene3d scene;
  document::Mesh3d mesh;
  for (std::uint32_t y = 0; y < side; ++y) {
    for (std::uint32_t x = 0; x < side; ++x) {
      const double u = double(x) / (side - 1), v = double(y) / (side - 1);
      mesh.positions.insert(mesh.positions.end(), {u, v, 0.1 * std::sin(9 * u) * std::cos(7 * v)});
    }
  }
  for (std::uint32_t y = 0; y + 1 < side; ++y) {
    for (std::uint32_t x = 0; x + 1 < side; ++x) {
      const std::uint32_t a = y * side + x, b = a + 1, c = a + side, d = c + 1;
      mesh.indices.insert(mesh.indices.end(), {a, b, d, a, d, c});
    }
  }
  mesh.material = document::default_surface_material();
  mesh.double_sided = true;
  scene.push_mesh(std::move(mesh));
  document::finish_scene_bounds(scene);
  auto built = build_material_atlases(scene);
  EXPECT_TRUE(built) << built.error();
  return built ? *built : RendererScene{};
}

TEST(Paint3dScene, zero_height_rectangle_keeps_a_positive_aspect) {
  Paint3dSceneInputs in;
  in.rect_min = {10, 20};
  in.rect_max = {200, 20};
  const auto cb = build_scene_callback(in);
  EXPECT_GE(cb->aspect, 1.1920929e-7f);
  EXPECT_TRUE(std::isfinite(cb->aspect));
  EXPECT_EQ(cb->height_pt, 0.0f);
  EXPECT_TRUE(std::isfinite(cb->view.viewport_offset[1]));
}

TEST(Paint3dScene, golden_bay_at_300_degrees_turns_the_lights_by_30) {
  ViewSettings3d s;
  s.lighting_scene = LightingScene3d::golden_bay;
  s.environment_rotation_degrees = 300;
  const LightDirections d = frame_light_directions(s, false, nullptr);
  const Vec3 base = lighting_presets[std::size_t(LightingScene3d::golden_bay)].key_direction;
  const float a = 30.0f * std::numbers::pi_v<float> / 180.0f;
  EXPECT_NEAR(d.key[0], base[0] * std::cos(a) - base[1] * std::sin(a), 1e-5f);
  EXPECT_NEAR(d.key[1], base[0] * std::sin(a) + base[1] * std::cos(a), 1e-5f);
  EXPECT_FLOAT_EQ(d.key[2], base[2]);
  // With a custom HDR environment the 300 degrees apply unchanged, to the custom row.
  HdrSelection custom = environment::spawn_hdr_loader(
      {.import = [](const std::filesystem::path&) -> base::Result<environment::PreparedEnvironment> {
        return base::make_error("not read here");
      }});
  environment::request_custom_hdr(custom, "sky.exr");
  const LightDirections c = frame_light_directions(s, false, &custom);
  const Vec3 row = lighting_presets[custom_hdr_preset_row].key_direction;
  const float b = 300.0f * std::numbers::pi_v<float> / 180.0f;
  EXPECT_NEAR(c.key[0], row[0] * std::cos(b) - row[1] * std::sin(b), 1e-5f);
  // The About box's fixed key light.
  EXPECT_EQ(frame_light_directions(s, true, nullptr).key, (Vec3{0.35f, -0.65f, 0.28f}));
}

TEST(Paint3dScene, an_orbit_keeps_the_shadow_key_and_a_preset_rotation_changes_it) {
  Paint3dSceneInputs in;
  in.rect_max = {320, 240};
  in.scene = unit_square_scene();
  in.settings.lighting_scene = LightingScene3d::golden_bay;
  auto key_of = [](const SceneCallback3d& cb) {
    return shadow_cache_key({.material_generation = 1,
                             .lighting_scene = cb.view.settings.lighting_scene,
                             .environment_rotation_degrees = cb.view.settings.environment_rotation_degrees,
                             .key = cb.key_shadow,
                             .fill = cb.fill_shadow});
  };
  const std::uint64_t base = key_of(*build_scene_callback(in));
  Paint3dSceneInputs orbit = in;
  orbit.yaw += 0.7f;
  orbit.pitch += 0.2f;
  EXPECT_EQ(key_of(*build_scene_callback(orbit)), base);
  Paint3dSceneInputs turned = in;
  turned.settings.environment_rotation_degrees = 45;
  EXPECT_NE(key_of(*build_scene_callback(turned)), base);
}

TEST(PendingCapture, reports_no_visible_area_and_not_ready) {
  Renderer3dResources r;  // no HDR targets yet
  SceneCallback3d view;
  auto capture = requested_capture();
  view.capture = capture;
  gpu::testing::TestGpu gpu;
  ASSERT_TRUE(gpu.ok()) << gpu.error;
  const gpu::Device& device = gpu.device();
  auto encoder = device.create_command_encoder("korvaine test capture");
  run_pending_hdr_capture(view, device, encoder, r, {0, 240});
  EXPECT_EQ(stored_error(*capture), "The 3D viewport has no visible area");
  gpu_2d_capture::request_hdr_capture(*capture);
  run_pending_hdr_capture(view, device, encoder, r, {320, 240});
  EXPECT_EQ(stored_error(*capture), "The 3D viewport is not ready for HDR capture");
  run_pending_hdr_capture(view, device, encoder, r, {320, 240});  // none requested: nothing
  EXPECT_FALSE(gpu_2d_capture::take_hdr_capture_result(*capture));
  EXPECT_FALSE(capture->pending_readback);
  EXPECT_FALSE(gpu_2d_capture::hdr_capture_running(*capture));
  encoder.finish();
  const auto messages = gpu.finish();
  EXPECT_TRUE(messages.empty()) << joined(messages);
}

// Draws the installed display binding with a clip rectangle that starts left of the target.
class NegativeClipPaint : public shell::PaintCallback {
 public:
  void prepare(const gpu::Device&, const shell::ScreenDescriptor&, gpu::CommandEncoder&,
               shell::ResourceMap&) override {}
  void paint(const shell::PaintInfo& info, gpu::RenderPass& pass,
             const shell::ResourceMap& resources) override {
    shell::PaintInfo clipped = info;
    clipped.clip.x = -4;
    if (const auto* r = resources.get<Renderer3dResources>()) draw_resolved_image(clipped, pass, *r);
  }
};

class SceneCallbackGpu : public ::testing::Test {
 protected:
  void SetUp() override { open(true); }
  void TearDown() override { close(); }
  // A fresh render state and ImGui renderer; without host import the device copies every list.
  void open(bool host_memory_import) {
    auto made = shell::testing::validated_headless_render_state(
        messages, gpu::TextureFormat::rgba8_srgb, host_memory_import);
    ASSERT_TRUE(made) << made.error();
    ASSERT_TRUE(made->instance.validation_enabled());
    state = std::move(*made);
    context = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = {64, 48};
    io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
    io.Fonts->AddFontDefault();
    auto created = shell::ImGuiRenderer::create(state);
    ASSERT_TRUE(created) << created.error();
    renderer = std::move(*created);
    ASSERT_TRUE(renderer->upload_fonts());
  }
  void close() {
    if (context) ImGui::DestroyContext(context);
    context = nullptr;
    renderer.reset();
    if (!state.device) return;
    {
      std::unique_lock lock(state.resources->lock);
      state.resources->map.clear();
    }
    state.device.poll(true);
    state = shell::RenderState();
    const auto texts = messages->take();
    EXPECT_TRUE(texts.empty()) << joined(texts);
  }
  // One frame with `callback` over the whole 64 × 48 target.
  shell::OffscreenFrame frame(std::shared_ptr<shell::PaintCallback> callback) {
    ImGui::NewFrame();
    renderer->add_paint_callback(ImGui::GetBackgroundDrawList(), {0, 0}, {64, 48}, std::move(callback));
    ImGui::Render();
    auto drawn = shell::render_offscreen_frame(state, *renderer, ImGui::GetDrawData(),
                                               {.width_px = 64, .height_px = 48, .frame_index = index++,
                                                .clear = {0, 0, 0, 1}});
    EXPECT_TRUE(drawn) << drawn.error();
    return drawn ? std::move(*drawn) : shell::OffscreenFrame{};
  }
  // Frames of `callback` until its pipelines are ready (they compile on a worker).
  shell::OffscreenFrame settled_frame(const std::shared_ptr<SceneCallback3d>& callback) {
    callback->stats = std::make_shared<FrameStats3d>();
    for (int attempt = 0; attempt < 6000; ++attempt) {
      shell::OffscreenFrame f = frame(callback);
      if (!callback->stats->pipelines_pending) return f;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the scene pipelines never became ready";
    return {};
  }
  static std::size_t lit_pixels(const shell::OffscreenFrame& f) {
    std::size_t n = 0;
    for (std::size_t i = 0; i + 3 < f.bytes.size(); i += 4) n += f.bytes[i] + f.bytes[i + 1] + f.bytes[i + 2] > 0;
    return n;
  }
  std::shared_ptr<SceneCallback3d> cube_callback(
      const std::function<void(Paint3dSceneInputs&)>& change = {}) {
    Paint3dSceneInputs in;
    in.rect_max = {64, 48};
    in.yaw = 0.6f;
    in.pitch = 0.4f;
    in.settings.display_mode = DisplayMode3d::shaded_fill;
    in.settings.bloom = true;
    in.ssao_wanted = true;
    in.scene = unit_square_scene();
    in.cells = cells;
    if (change) change(in);
    return build_scene_callback(in);
  }
  std::shared_ptr<gpu::testing::Messages> messages = std::make_shared<gpu::testing::Messages>();
  shell::RenderState state;
  ImGuiContext* context = nullptr;
  std::unique_ptr<shell::ImGuiRenderer> renderer;
  std::shared_ptr<SceneStatusCells> cells = std::make_shared<SceneStatusCells>();
  std::uint64_t index = 0;
};

TEST_F(SceneCallbackGpu, secondary_before_installation_budget_failure_and_negative_clip_draw_nothing) {
  EXPECT_EQ(lit_pixels(frame(std::make_shared<SecondaryCallback3d>())), 0u);
  ASSERT_TRUE(install_3d_renderer(state, state.output_sample_count, 8));

  // A budget below one pixel's targets: nothing is drawn and everything reports the failure.
  auto starved = cube_callback();
  starved->budget_bytes = 10;  // below the 12 bytes of one single-sampled pixel
  auto capture = requested_capture();
  starved->capture = capture;
  EXPECT_EQ(lit_pixels(settled_frame(starved)), 0u);
  EXPECT_EQ(cells->ssao_status.load(), 4);
  EXPECT_EQ(cells->bloom_status.load(), 3);
  EXPECT_EQ(cells->progress.load(), 32u);
  EXPECT_EQ(stored_error(*capture), "The viewport exceeds the GPU render-target budget");

  // With the real budget the cube shows, and the secondary callback shows the same image.
  const std::size_t drawn = lit_pixels(settled_frame(cube_callback()));
  EXPECT_GT(drawn, 64u * 48 / 10);
  EXPECT_EQ(lit_pixels(frame(std::make_shared<SecondaryCallback3d>())), drawn);
  EXPECT_EQ(lit_pixels(frame(std::make_shared<NegativeClipPaint>())), 0u);
}

std::uint64_t slot_count(ScenePipelineSlots slots) {
  std::uint64_t n = 0;
  for (std::uint32_t i = 0; i < scene_pipeline_slot_count; ++i) n += slots.contains(ScenePipelineSlot(i));
  return n;
}

// Counted by the device: the pipelines compiled from the installed renderer to the first drawn
// frame of a document are the slots of that frame's one variant, nothing more (no second
// variant, no slot it does not draw with).
TEST_F(SceneCallbackGpu, the_first_frame_compiles_only_the_pipelines_it_draws_with) {
  ASSERT_TRUE(install_3d_renderer(state, state.output_sample_count, 8));
  ScenePipelineKey installed_key;
  ScenePipelineSlots installed_slots;
  auto resolves_built = [](const Renderer3dResources& r) {
    return std::size_t(std::count_if(r.hdr_resolve.specialised.begin(),
                                     r.hdr_resolve.specialised.end(),
                                     [](const gpu::RenderPipeline& p) { return bool(p); }));
  };
  std::size_t installed_resolves = 0;
  {
    std::shared_lock lock(state.resources->lock);
    const auto* r = state.resources->map.get<Renderer3dResources>();
    ASSERT_NE(r, nullptr);
    installed_key = current_scene_pipeline_key(*r);
    installed_slots = r->scene_pipelines.built;
    installed_resolves = resolves_built(*r);
  }
  const std::uint64_t before = state.device.pipelines_created();
  EXPECT_GT(lit_pixels(settled_frame(cube_callback())), 64u * 48 / 10);
  const std::uint64_t compiled = state.device.pipelines_created() - before;

  std::shared_lock lock(state.resources->lock);
  const auto* r = state.resources->map.get<Renderer3dResources>();
  const ScenePipelineSlots built = r->scene_pipelines.built;
  const bool same_variant = current_scene_pipeline_key(*r) == installed_key;
  // The display draws with the resolve specialised for the frame's flags; besides its scene
  // slots, the frame builds that one when the renderer did not build it ahead.
  EXPECT_TRUE(r->frame_resolve_pipeline);
  EXPECT_EQ(r->display_binding.pipeline.object(), r->frame_resolve_pipeline.object());
  const std::size_t resolves = resolves_built(*r) - installed_resolves;
  EXPECT_LE(resolves, 1u);
  // The cube's frame runs SSAO, so it builds the four depth prepasses the renderer left out.
  EXPECT_EQ(cells->ssao_status.load(), std::uint8_t(SsaoStatus::running));
  EXPECT_TRUE(r->depth_prepasses.opaque_culled && r->depth_prepasses.masked_culled);
  const std::uint64_t prepasses = 4;
  const std::uint64_t expected =
      slot_count(same_variant ? built.without(installed_slots) : built) + resolves + prepasses;
  EXPECT_EQ(compiled, expected);
  EXPECT_TRUE(built.contains(ScenePipelineSlot::surface_single_sided) ||
              built.contains(ScenePipelineSlot::surface_double_sided));
  EXPECT_LT(slot_count(built), scene_pipeline_slot_count);
  // The only other variant is the installed one, parked when the frame's replaced it.
  for (const auto& [key, set] : r->pipeline_variants.variants) {
    EXPECT_EQ(key, installed_key);
    EXPECT_EQ(set.built, installed_slots);
  }
}

// A variant built ahead (as the graphics start-up does once the quality choice is settled)
// serves the first frame: it compiles nothing (the renderer built the plain background's
// resolve) and draws. A second build of the same variant leaves it alone.
TEST_F(SceneCallbackGpu, a_variant_built_ahead_serves_the_first_frame) {
  ASSERT_TRUE(install_3d_renderer(state, state.output_sample_count, 8));
  const ScenePipelineSlots surfaces{ScenePipelineSlot::surface_single_sided,
                                    ScenePipelineSlot::surface_double_sided};
  // The studio lighting without a channel view over the untextured cube: no debug views, no
  // image lighting, no texture reads.
  const ScenePipelinePaths lean{
      .debug_views = false, .image_lighting = false, .material_textures = false};
  ASSERT_TRUE(build_scene_variant_ahead(*state.resources, state.device, 1, ShadowQuality3d::off,
                                        surfaces, true, lean));
  const std::uint64_t ahead = state.device.pipelines_created();
  ASSERT_TRUE(build_scene_variant_ahead(*state.resources, state.device, 1, ShadowQuality3d::off,
                                        surfaces, true, lean));
  EXPECT_EQ(state.device.pipelines_created(), ahead);

  // The fast defaults the probe picks on a CPU device.
  auto fast = cube_callback([](Paint3dSceneInputs& in) {
    in.settings.simple_shading = true;
    in.settings.msaa_samples = MsaaSamples3d::off;
    in.settings.shadow_quality = ShadowQuality3d::off;
    in.settings.bloom = false;
    in.ssao_wanted = false;
  });
  EXPECT_GT(lit_pixels(settled_frame(fast)), 0u);
  EXPECT_EQ(state.device.pipelines_created(), ahead);
  std::shared_lock lock(state.resources->lock);
  const auto* r = state.resources->map.get<Renderer3dResources>();
  EXPECT_EQ(current_scene_pipeline_key(*r),
            scene_pipeline_key(1, ShadowQuality3d::off, true, lean));
  EXPECT_FALSE(r->depth_prepasses.opaque_culled) << "a frame without SSAO or refraction";
}

// A mesh whose vertex list is large enough to be page-aligned: on the CPU device its vertex
// buffer is the scene's own list, which the upload keeps alive while it holds the buffer; on a
// device without host import the buffer is a copy. Both draw the same image.
TEST_F(SceneCallbackGpu, a_mesh_drawn_from_the_scenes_own_list_looks_as_drawn_from_a_copy) {
  struct Drawn {
    shell::OffscreenFrame frame;
    bool over_host = false;
  };
  const auto draw = [&]() -> Drawn {
    Drawn out;
    std::weak_ptr<const SceneGpuData> data;
    std::vector<SurfaceInput> vertices;
    {
      auto callback = cube_callback([](Paint3dSceneInputs& in) {
        in.scene = wavy_grid_scene(48);
        in.zoom = 2.5f;
        in.settings.simple_shading = true;
        in.settings.msaa_samples = MsaaSamples3d::off;
        in.settings.shadow_quality = ShadowQuality3d::off;
        in.settings.show_ground = false;
        in.settings.bloom = false;
        in.ssao_wanted = false;
      });
      data = callback->scene.gpu_data;
      const auto& batches = callback->scene.gpu_data->batches;
      EXPECT_EQ(batches.size(), 1u);
      if (batches.empty()) return out;
      vertices.assign(batches[0].vertices.begin(), batches[0].vertices.end());
      EXPECT_GE(vertices.size() * sizeof(SurfaceInput), SurfaceVertexList::allocator_type::page_aligned_from);
      out.frame = settled_frame(callback);
    }
    frame(std::make_shared<SecondaryCallback3d>());  // the frame's painter lets the callback go
    std::shared_lock lock(state.resources->lock);
    const auto* r = state.resources->map.get<Renderer3dResources>();
    EXPECT_NE(r, nullptr);
    if (r == nullptr || r->scene_upload.indexed_meshes.size() != 1) {
      ADD_FAILURE() << "the scene's one mesh is not installed";
      return out;
    }
    const GpuIndexedMesh& mesh = r->scene_upload.indexed_meshes[0];
    out.over_host = mesh.vertices_over_host;
    // Only the upload holds the scene now: over its own list, the buffer keeps it alive.
    EXPECT_EQ(data.expired(), !out.over_host);
    const auto read = testing::read_buffer<SurfaceInput>(state.device, mesh.vertex_buffer);
    EXPECT_EQ(read.size(), vertices.size());
    EXPECT_TRUE(read.size() == vertices.size() &&
                std::memcmp(read.data(), vertices.data(), read.size() * sizeof(SurfaceInput)) == 0);
    return out;
  };

  ASSERT_TRUE(install_3d_renderer(state, state.output_sample_count, 8));
  const Drawn in_place = draw();
  EXPECT_TRUE(in_place.over_host);
  EXPECT_GT(lit_pixels(in_place.frame), 64u * 48 / 4);

  close();
  ASSERT_NO_FATAL_FAILURE(open(false));
  ASSERT_TRUE(install_3d_renderer(state, state.output_sample_count, 8));
  const Drawn copied = draw();
  EXPECT_FALSE(copied.over_host);
  EXPECT_EQ(copied.frame.width, in_place.frame.width);
  EXPECT_TRUE(copied.frame.bytes == in_place.frame.bytes) << "the two images differ";
}

}  // namespace
}  // namespace korvaine::gpu_3d_renderer

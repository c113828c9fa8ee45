// The GPU preload: the reserve and budget rule, the hardware-GPU check, the state machine with an
// injected budget query, a fake preparation and a fake thread start, and on lavapipe the real
// worker (a next document is never prepared there; the current one is, and the frame takes it).
#include "apps/korvaine/src/gpu_3d_renderer/gpu_preload.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "apps/korvaine/src/gpu_3d_renderer/renderer_resources.h"
#include "tests/apps/korvaine/src/gpu_3d_renderer/lavapipe_fixture.h"
#include "tests/apps/korvaine/src/gpu_3d_renderer/upload_test_scenes.h"

namespace korvaine::gpu_3d_renderer {
namespace {

constexpr std::uint64_t mib = 1ull << 20;
constexpr std::uint64_t gib = 1ull << 30;
constexpr std::uint64_t max_u64 = ~0ull;

TEST(PreloadBudget, reserve_is_an_eighth_of_the_working_set_at_least_256_mib) {
  EXPECT_EQ(preload_reserve_bytes(2 * gib), 256 * mib);
  EXPECT_EQ(preload_reserve_bytes(4 * gib), 512 * mib);
  EXPECT_EQ(preload_reserve_bytes(0), 256 * mib);
}

TEST(PreloadBudget, allows_a_next_document_only_with_room) {
  const gpu::MemoryBudget four_gib{.known = true, .budget_bytes = 4 * gib, .usage_bytes = 1 * gib};
  // Free 3 GiB; reserve 512 MiB; so S up to 1280 MiB fits.
  struct Case {
    const char* name;
    PreloadBudgetCheck check;
    bool allowed;
  };
  const auto discrete = [&](std::uint64_t estimate) {
    return PreloadBudgetCheck{.device_type = gpu::DeviceType::discrete_gpu,
                              .sole_hardware_gpu = true,
                              .budget = four_gib,
                              .estimate_bytes = estimate};
  };
  auto unknown = discrete(mib);
  unknown.budget.known = false;
  auto two_gpus = discrete(mib);
  two_gpus.sole_hardware_gpu = false;
  auto discrete_unified = discrete(mib);
  discrete_unified.budget.unified_memory = true;
  auto integrated = discrete(mib);
  integrated.device_type = gpu::DeviceType::integrated_gpu;
  auto overdrawn = discrete(mib);
  overdrawn.budget.usage_bytes = 5 * gib;
  const Case cases[] = {
      {"exactly the reserve plus twice the estimate", discrete(1280 * mib), true},
      {"one byte short", discrete(1280 * mib + 1), false},
      {"unknown budget", unknown, false},
      {"another hardware GPU", two_gpus, false},
      {"discrete GPU reporting unified memory", discrete_unified, false},
      {"integrated GPU counts as unified", integrated, true},
      {"nothing to upload", discrete(0), false},
      {"more allocated than the working set", overdrawn, false},
      {"a huge estimate saturates", discrete(max_u64 / 2 + 1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(preload_budget_allows(c.check), c.allowed);
  }
}

TEST(PreloadBudget, sole_hardware_gpu_compares_vendor_and_device) {
  using gpu::DeviceType;
  const gpu::AdapterInfo mine{.device_type = DeviceType::discrete_gpu, .vendor_id = 0x10de, .device_id = 7};
  auto same = mine;
  same.name = "the same card through another driver";
  auto other = mine;
  other.device_id = 8;
  auto integrated = mine;
  integrated.device_type = DeviceType::integrated_gpu;
  integrated.vendor_id = 0x8086;
  const gpu::AdapterInfo cpu{.device_type = DeviceType::cpu, .vendor_id = 0x10005};
  struct Case {
    const char* name;
    gpu::AdapterInfo adapter;
    std::vector<gpu::AdapterInfo> all;
    bool sole;
  };
  const Case cases[] = {
      {"alone", mine, {mine}, true},
      {"beside a CPU adapter", mine, {cpu, mine}, true},
      {"listed twice", mine, {mine, same}, true},
      {"two different cards", mine, {mine, other}, false},
      {"beside an integrated GPU", mine, {integrated, mine}, false},
      {"a CPU adapter is no hardware GPU", cpu, {cpu}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sole_hardware_gpu_among(c.adapter, c.all), c.sole);
  }
  EXPECT_FALSE(sole_hardware_gpu(cpu)) << "decided without enumerating";
}

// The preload state machine over a render state without a GPU: the thread start, the budget
// query and the preparation are fakes; started bodies run when the test says so.
class PreloadMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    state_.resources->map.insert(Renderer3dResources{});
    hooks_.spawn = [this](std::function<void()> body) {
      if (!spawn_works_) return false;
      bodies_.push_back(std::move(body));
      return true;
    };
    hooks_.memory_budget = [this](const gpu::Adapter&) { return budget_; };
    hooks_.sole_hardware_gpu = [](const gpu::AdapterInfo&) { return true; };
    hooks_.prepare = [this](const GpuPreloadJob& job) -> base::Result<PreparedUpload> {
      prepared_.push_back(job.key);
      if (during_prepare_) during_prepare_();
      PreparedUpload upload;
      upload.material_generation = job.scene.gpu_data->generation;
      upload.texture_generation = job.scene.atlases->identity;
      upload.textures.built_for = job.prepare_pbr_textures ? TexturesBuiltFor::pbr : TexturesBuiltFor::simple;
      return upload;
    };
  }
  Renderer3dResources& r() { return *state_.resources->map.get<Renderer3dResources>(); }
  PreloadState& p() { return *r().preload; }
  std::optional<std::uint64_t> slot_key() {
    std::lock_guard lock(p().slot_lock);
    return p().slot ? std::optional(p().slot->material_generation) : std::nullopt;
  }
  void start(const RendererScene* next, const RendererScene* current) {
    start_gpu_preload(state_, next, current, false, hooks_);
  }
  // Runs the oldest started body, as its thread would.
  void run_next_body() {
    ASSERT_FALSE(bodies_.empty());
    auto body = std::move(bodies_.front());
    bodies_.erase(bodies_.begin());
    body();
  }
  static RendererScene document(std::uint64_t generation) {
    auto data = testing::scene_data({.opaque = 3});
    data->generation = generation;
    auto atlases = std::make_shared<MaterialAtlases>();
    atlases->identity = generation + 1000;
    atlases->diffuse_pages.pixels.assign(4, 255);
    return testing::renderer_scene(data, atlases);
  }

  shell::RenderState state_;
  GpuPreloadHooks hooks_;
  gpu::MemoryBudget budget_;  // unknown unless a test sets it
  bool spawn_works_ = true;
  std::vector<std::function<void()>> bodies_;
  std::vector<std::uint64_t> prepared_;
  std::function<void()> during_prepare_;
};

TEST_F(PreloadMachine, nothing_happens_without_a_renderer) {
  shell::RenderState bare;
  const RendererScene a = document(5);
  start_gpu_preload(bare, nullptr, &a, false, hooks_);
  EXPECT_TRUE(bodies_.empty());
}

TEST_F(PreloadMachine, the_current_document_skips_the_budget) {
  const RendererScene a = document(5);
  start(nullptr, &a);
  EXPECT_EQ(p().requested_key, 5u);
  EXPECT_EQ(p().started_key, 5u);
  EXPECT_TRUE(p().running);
  run_next_body();
  EXPECT_EQ(prepared_, std::vector<std::uint64_t>{5});
  EXPECT_EQ(slot_key(), 5u);
  EXPECT_FALSE(p().running);
  // Delivered: the same key is not started again while it stays requested.
  start(nullptr, &a);
  EXPECT_TRUE(bodies_.empty());
  EXPECT_FALSE(p().running);
}

TEST_F(PreloadMachine, a_next_document_needs_room_in_the_budget) {
  const RendererScene a = document(5), b = document(6);
  r().upload_key = 5;  // a is installed: b is the target
  const std::uint64_t estimate = estimate_upload_bytes(*b.gpu_data, *b.atlases, true);
  ASSERT_GT(estimate, 0u);
  struct Case {
    const char* name;
    std::uint64_t free_bytes;
    bool delivered;
  };
  const Case cases[] = {
      {"covers the reserve and twice the estimate", 256 * mib + 2 * estimate, true},
      {"one byte short", 256 * mib + 2 * estimate - 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A request for another document in between lets the same next document be retried.
    start(nullptr, nullptr);
    budget_ = {.known = true, .budget_bytes = 2 * gib, .usage_bytes = 2 * gib - c.free_bytes};
    prepared_.clear();
    start(&b, &a);
    run_next_body();
    EXPECT_EQ(slot_key().has_value(), c.delivered);
    EXPECT_EQ(prepared_.size(), c.delivered ? 1u : 0u);
    EXPECT_FALSE(p().running);
  }
  // Skipped, and still requested: not retried.
  start(&b, &a);
  EXPECT_TRUE(bodies_.empty());
}

TEST_F(PreloadMachine, a_system_with_two_hardware_gpus_never_preloads_a_next_document) {
  hooks_.sole_hardware_gpu = [](const gpu::AdapterInfo&) { return false; };
  budget_ = {.known = true, .budget_bytes = 64 * gib, .usage_bytes = 0};
  const RendererScene a = document(5), b = document(6);
  r().upload_key = 5;
  start(&b, &a);
  run_next_body();
  EXPECT_FALSE(slot_key());
  EXPECT_TRUE(prepared_.empty());
}

TEST_F(PreloadMachine, generation_7_finishing_after_8_leaves_the_slot_untouched) {
  const RendererScene seven = document(7), eight = document(8);
  start(nullptr, &seven);
  ASSERT_EQ(bodies_.size(), 1u);
  // The user opens another file while 7 is being prepared.
  during_prepare_ = [&] {
    during_prepare_ = nullptr;
    start(nullptr, &eight);
  };
  run_next_body();
  EXPECT_EQ(p().requested_key, 8u);
  EXPECT_FALSE(slot_key()) << "7's result is dropped";
  EXPECT_TRUE(bodies_.empty()) << "8 waits for 7's thread to finish";
  EXPECT_FALSE(p().running);
  start(nullptr, &eight);  // the first frame after it finished
  run_next_body();
  EXPECT_EQ(slot_key(), 8u);
  EXPECT_EQ(prepared_, (std::vector<std::uint64_t>{7, 8}));
}

TEST_F(PreloadMachine, a_new_request_empties_the_slot_at_once) {
  const RendererScene a = document(5), b = document(6);
  start(nullptr, &a);
  run_next_body();
  ASSERT_EQ(slot_key(), 5u);
  start(nullptr, &b);
  EXPECT_FALSE(slot_key());
  EXPECT_EQ(bodies_.size(), 1u);
  // No target at all: the request is withdrawn.
  start(nullptr, nullptr);
  EXPECT_EQ(p().requested_key, 0u);
  EXPECT_EQ(p().started_key, 0u);
  run_next_body();  // b's body finds its key withdrawn
  EXPECT_FALSE(slot_key());
  EXPECT_EQ(prepared_, std::vector<std::uint64_t>{5});
}

TEST_F(PreloadMachine, an_installed_current_document_hands_over_to_the_next) {
  const RendererScene a = document(5), b = document(6);
  budget_ = {.known = true, .budget_bytes = 64 * gib, .usage_bytes = 0};
  r().texture_key = a.atlases->identity;  // its textures count as installed
  start(&b, &a);
  run_next_body();
  EXPECT_EQ(slot_key(), 6u);
}

TEST_F(PreloadMachine, a_failed_thread_start_clears_the_running_flag) {
  spawn_works_ = false;
  const RendererScene a = document(5);
  start(nullptr, &a);
  EXPECT_FALSE(p().running);
  EXPECT_TRUE(bodies_.empty());
}

TEST_F(PreloadMachine, simple_shading_prepares_the_base_textures_only) {
  const RendererScene a = document(5);
  start_gpu_preload(state_, nullptr, &a, true, hooks_);
  run_next_body();
  std::lock_guard lock(p().slot_lock);
  ASSERT_TRUE(p().slot);
  EXPECT_EQ(p().slot->textures.built_for, TexturesBuiltFor::simple);
}

// The real worker on lavapipe: no budget query there, so a next document is never prepared;
// the current one is, and the frame takes it over.
class GpuPreloadThread : public testing::LavapipeSuite {};

TEST_F(GpuPreloadThread, lavapipe_skips_the_next_document_and_preloads_the_current_one) {
  shell::RenderState state;
  state.adapter = gpu_->adapter();
  state.device = device();
  state.queue = queue();
  ASSERT_EQ(state.adapter.info().device_type, gpu::DeviceType::cpu);
  ASSERT_FALSE(state.adapter.memory_budget().known);
  {
    auto r = create_renderer_3d(device(), queue(), {.target_format = gpu::TextureFormat::rgba8_srgb},
                                4, gpu::TextureFormat::rgba16f, 1, true);
    ASSERT_TRUE(r) << r.error();
    state.resources->map.insert(std::move(*r));
  }
  auto* r = state.resources->map.get<Renderer3dResources>();
  const auto atlases = build_material_atlas_set(testing::textured_document());
  const RendererScene next = testing::renderer_scene(testing::scene_data({.opaque = 30, .lines = 8}), atlases);
  const RendererScene current =
      testing::renderer_scene(testing::scene_data({.opaque = 12, .batches = {testing::indexed_soup(3)}}), atlases);
  const auto wait_idle = [&] {
    for (int i = 0; i < 30'000 && r->preload->running; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return !r->preload->running;
  };

  start_gpu_preload(state, &next, nullptr, false);
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(r->preload->started_key, next.gpu_data->generation);
  {
    std::lock_guard lock(r->preload->slot_lock);
    EXPECT_FALSE(r->preload->slot) << "no budget query: the next document waits";
  }

  start_gpu_preload(state, &next, &current, false);
  ASSERT_TRUE(wait_idle());
  {
    std::lock_guard lock(r->preload->slot_lock);
    ASSERT_TRUE(r->preload->slot);
    EXPECT_EQ(r->preload->slot->material_generation, current.gpu_data->generation);
  }
  auto frame = upload_frame_scene(*r, device(), queue(), {.scene = &current});
  ASSERT_TRUE(frame) << frame.error();
  EXPECT_TRUE(frame->took_preloaded);
  EXPECT_FALSE(frame->uploaded_in_frame);
  EXPECT_EQ(r->upload_key, current.gpu_data->generation);
  // Installed now: the next document becomes the target, and lavapipe skips it again.
  start_gpu_preload(state, &next, &current, false);
  ASSERT_TRUE(wait_idle());
  state.resources->map.clear();  // joins the worker
  device().poll(true);
}

}  // namespace
}  // namespace korvaine::gpu_3d_renderer

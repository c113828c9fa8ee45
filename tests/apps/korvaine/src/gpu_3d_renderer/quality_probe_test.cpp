// The quality probe on lavapipe with validation on: real workloads, and the timing and failure
// rules through the probe's hooks.
#include "apps/korvaine/src/gpu_3d_renderer/quality_probe.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/apps/korvaine/src/gpu_3d_renderer/lavapipe_fixture.h"

namespace korvaine::gpu_3d_renderer {
namespace {

using namespace std::chrono_literals;

class QualityProbe : public testing::LavapipeTest {
 protected:
  void SetUp() override {
    LavapipeTest::SetUp();
    if (HasFatalFailure()) return;
    state_.adapter = gpu_.adapter();
    state_.device = gpu_.device();
    state_.queue = gpu_.queue();
  }
  void TearDown() override {
    state_ = shell::RenderState();
    LavapipeTest::TearDown();
  }
  shell::RenderState state_;
};

std::uint32_t cpu_probe_value(std::uint32_t i) {
  std::uint32_t x = i ^ 0x9E3779B9u;
  for (std::uint32_t n = 0; n < 256; ++n) x = (x ^ (x >> 13)) * 1664525u + n;
  return x;
}

TEST_F(QualityProbe, measures_every_workload_and_computes_the_reference_values) {
  std::vector<std::uint32_t> output;
  std::vector<gpu::TextureDescriptor> textures;
  std::vector<QualityProbeResults> progress;
  const QualityProbeResults results = run_quality_probe(
      state_, true,
      {.on_texture = [&](const gpu::TextureDescriptor& d) { textures.push_back(d); },
       .on_compute_output =
           [&](std::span<const std::uint32_t> words) {
             output.assign(words.begin(), words.end());
           }},
      [&](const QualityProbeResults& so_far) {
        progress.push_back(so_far);
        return true;
      });
  // Told after the compute run and after the single-sample run, before the next one.
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[0].compute, results.compute);
  EXPECT_FALSE(progress[0].raster);
  EXPECT_EQ(progress[1].raster, results.raster);
  EXPECT_FALSE(progress[1].raster_msaa4);
  ASSERT_TRUE(results.compute);
  ASSERT_TRUE(results.raster);
  ASSERT_TRUE(results.raster_msaa4);
  EXPECT_GT(results.compute->count(), 0);
  EXPECT_GT(results.raster->count(), 0);
  EXPECT_GT(results.raster_msaa4->count(), 0);
  ASSERT_EQ(output.size(), compute_probe_invocations);
  for (std::uint32_t i = 0; i < compute_probe_invocations; ++i) {
    ASSERT_EQ(output[i], cpu_probe_value(i)) << "invocation " << i;
  }
  // Input, 1-sample target, 4-sample target and its resolve target.
  ASSERT_EQ(textures.size(), 4u);
  EXPECT_EQ(textures[1].label, "Korvaine raster probe target");
  EXPECT_EQ(textures[1].sample_count, 1u);
  EXPECT_EQ(textures[2].sample_count, 4u);
  EXPECT_EQ(textures[3].label, "Korvaine raster probe resolve target");
  EXPECT_EQ(textures[3].size.width, 1920u);
  EXPECT_EQ(textures[3].size.height, 1080u);
}

TEST_F(QualityProbe, timing_and_failure_rules) {
  EXPECT_EQ(raster_probe_duration(3ms, 9ms, 4500us), 1500us);
  EXPECT_EQ(raster_probe_duration(9ms, 3ms, 6ms), 2ms);

  struct Case {
    const char* name;
    bool with_msaa4;
    bool waits_fail;
    std::optional<std::uint32_t> workgroups;
    bool compute, raster, raster_msaa4, multisampled_target;
    std::size_t textures;  // created by the probe
    // The progress call (0: after the compute run, 1: after the single-sample one) that stops
    // the probe; -1: none does.
    int stop_at = -1;
  };
  const Case cases[] = {
      {"no 4x requested", false, false, std::nullopt, true, true, false, false, 2},
      {"compute limit below 1,024", false, false, 1023u, false, true, false, false, 2},
      {"every wait fails", true, true, std::nullopt, false, false, false, true, 4},
      {"stopped after the compute run", true, false, std::nullopt, true, false, false, false, 0, 0},
      {"stopped after the single-sample run", true, false, std::nullopt, true, true, false, false, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake clock advances 3 ms per reading: every timed run takes 3 ms.
    ProbeDuration clock{};
    bool multisampled = false;
    std::size_t textures = 0;
    int progress_calls = 0;
    const QualityProbeResults r = run_quality_probe(
        state_, c.with_msaa4,
        {.clock = [&] { return clock += 3ms; },
         .wait =
             [&](const gpu::Device& device, gpu::SubmissionIndex index) {
               device.wait_for(index);
               return !c.waits_fail;
             },
         .max_compute_workgroups = c.workgroups,
         .on_texture =
             [&](const gpu::TextureDescriptor& d) {
               ++textures;
               multisampled = multisampled || d.sample_count > 1;
             }},
        [&](const QualityProbeResults&) { return progress_calls++ != c.stop_at; });
    EXPECT_EQ(r.compute.has_value(), c.compute);
    EXPECT_EQ(r.raster.has_value(), c.raster);
    EXPECT_EQ(r.raster_msaa4.has_value(), c.raster_msaa4);
    EXPECT_EQ(multisampled, c.multisampled_target);
    EXPECT_EQ(textures, c.textures);
    if (c.stop_at >= 0) {
      EXPECT_EQ(progress_calls, c.stop_at + 1);
    }
    if (r.compute) {
      EXPECT_EQ(*r.compute, 3ms);
    }
    if (r.raster) {
      EXPECT_EQ(*r.raster, 1ms);  // one third of a 3 ms run
    }
  }
}

}  // namespace
}  // namespace korvaine::gpu_3d_renderer

/*
 * Checks how measured facts become 3D preferences, how the report words them, and when and where
 * it is delivered. Tests of the choice start from facts that pass every limit, alter them, and let
 * apply_quality_choice rewrite the preferences in place; quality_report_text prints from both, so
 * the choice has to come before the text. Tests of the delivery call write_quality_report with a
 * default RenderState and supply memory size, probe results and outputs themselves. What their
 * callbacks record shows the order: early choice, question whether to go on measuring, probe.
 */
#include "apps/korvaine/src/app/graphics_startup/quality_report.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

namespace korvaine::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Baseline that earns the realistic defaults; tests change single facts of it, so a different
// outcome comes from that change. If a value here stops passing its limit, the cases that expect
// the realistic choice fail with it.
QualityFacts fast_machine() {
  QualityFacts f;
  f.adapter.name = "llvmpipe (LLVM 15.0.6, 256 bits)";
  f.adapter.device_type = gpu::DeviceType::cpu;
  f.adapter.vendor_id = 0x10005;
  // Zero shows the padding of ids to four hex digits (0x0000), while the vendor id above shows
  // that a fifth digit is kept (0x10005).
  f.adapter.device_id = 0;
  f.adapter.driver = "llvmpipe";
  f.adapter.driver_info = "Mesa 22.3.6 (LLVM 15.0.6)";
  f.memory_bytes = 16ull << 30;
  f.msaa2 = false;
  f.msaa4 = true;
  // The raster time sits exactly on its 4 ms limit and must still pass; 842us checks that
  // microseconds come out as 0.842 ms.
  f.probe = {.compute = 842us, .raster = 4ms, .raster_msaa4 = 5ms};
  return f;
}

// getline drops the line feeds and yields no extra entry for the last one, but blank lines inside
// the text stay as empty entries. Fixed indexes into the result therefore count the blank lines
// between sections.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(QualityReport, golden_report_of_a_fast_machine) {
  Preferences p;
  const QualityFacts facts = fast_machine();
  // True means the realistic defaults were put in. The Selection section below is printed from p
  // as this call leaves it.
  EXPECT_TRUE(apply_quality_choice(p, facts));
  const std::string text = quality_report_text(facts, p);
  EXPECT_EQ(text,
            "Korvaine graphics quality report\n"
            "\n"
            "Adapter\n"
            "  Name: llvmpipe (LLVM 15.0.6, 256 bits)\n"
            "  Type: Cpu\n"
            "  Backend: Vulkan\n"
            "  Vendor: 0x10005\n"
            "  Device: 0x0000\n"
            "  Driver: llvmpipe\n"
            "  Driver version: Mesa 22.3.6 (LLVM 15.0.6)\n"
            "\n"
            "Measurements\n"
            "  Compute: 0.842 ms (maximum 2.000 ms) [PASS]\n"
            "  1080p textured shading: 4.000 ms (maximum 4.000 ms) [PASS]\n"
            "  1080p textured shading with 4x MSAA: 5.000 ms (maximum 6.000 ms) [PASS]\n"
            "  Available memory: 16384 MiB (requires at least 3072 MiB) [PASS]\n"
            "\n"
            "Capabilities\n"
            "  2x MSAA: false\n"
            "  4x MSAA: true\n"
            "\n"
            "Selection\n"
            "  Mode: Automatic\n"
            "  Lighting: Realistic lighting\n"
            "  MSAA: 4×\n"
            "  Shadows: Soft Low\n"
            "  Progressive AA: Enabled\n"
            "  Screen-space ambient occlusion: Disabled\n"
            "  Bloom: Disabled\n");
  // Other tests read lines by index, for example 12 for Compute, 22 for Mode and 24 for MSAA. A
  // line added or removed above shifts those indexes.
  EXPECT_EQ(lines_of(text).size(), 29u);
}

// Limits are inclusive and are compared before rounding: 2000001 ns prints as 2.000 ms, the same
// as the maximum beside it, yet is a FAIL. A 4x run that was not measured counts against the
// realistic choice just like one that is too slow.
TEST(QualityReport, choice_table) {
  struct Case {
    const char* name;
    std::function<void(QualityFacts&, Preferences&)> change;
    bool realistic;
    const char* line;  // a line the report must hold
  };
  const Case cases[] = {
      {"compute exactly 2 ms passes",
       [](QualityFacts& f, Preferences&) { f.probe.compute = 2ms; }, true,
       "  Compute: 2.000 ms (maximum 2.000 ms) [PASS]"},
      {"compute 2.000001 ms fails",
       [](QualityFacts& f, Preferences&) { f.probe.compute = 2000001ns; }, false,
       "  Compute: 2.000 ms (maximum 2.000 ms) [FAIL]"},
      {"shading over 4 ms fails",
       [](QualityFacts& f, Preferences&) { f.probe.raster = 4000001ns; }, false,
       "  1080p textured shading: 4.000 ms (maximum 4.000 ms) [FAIL]"},
      {"4x not measured fails",
       [](QualityFacts& f, Preferences&) { f.probe.raster_msaa4.reset(); }, false,
       "  1080p textured shading with 4x MSAA: not measured"},
      {"2 GiB fails", [](QualityFacts& f, Preferences&) { f.memory_bytes = 2ull << 30; },
       false, "  Available memory: 2048 MiB (requires at least 3072 MiB) [FAIL]"},
      {"exactly 3 GiB passes",
       [](QualityFacts& f, Preferences&) { f.memory_bytes = 3ull << 30; }, true,
       "  Available memory: 3072 MiB (requires at least 3072 MiB) [PASS]"},
      {"vendor 5", [](QualityFacts& f, Preferences&) { f.adapter.vendor_id = 5; }, true,
       "  Vendor: 0x0005"},
      {"vendor 106B", [](QualityFacts& f, Preferences&) { f.adapter.vendor_id = 0x106B; },
       true, "  Vendor: 0x106B"},
      {"bloom and SSAO reported",
       [](QualityFacts&, Preferences& p) {
         // Set before the choice is applied, so the Enabled line expected below also shows that
         // the choice leaves bloom as the user had it.
         p.bloom_3d = true;
         p.ssao_depth_diagnostic_3d = true;
       },
       true, "  Bloom: Enabled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Facts and preferences are built anew in each round, so one case's change cannot leak into
    // the next.
    QualityFacts facts = fast_machine();
    Preferences p;
    c.change(facts, p);
    // The settings move as one set: 4x MSAA, soft low shadows, pbr shading and still-view AA
    // together, or all of them off with simple shading. The return value must tell which set was
    // put in.
    EXPECT_EQ(apply_quality_choice(p, facts), c.realistic);
    EXPECT_EQ(p.msaa_samples_3d, c.realistic ? MsaaSamples3d::x4 : MsaaSamples3d::off);
    EXPECT_EQ(p.shadow_quality_3d,
              c.realistic ? ShadowQuality3d::soft_low : ShadowQuality3d::off);
    EXPECT_EQ(p.shading_mode_3d,
              c.realistic ? ShadingMode3d::pbr : ShadingMode3d::simple);
    EXPECT_EQ(p.still_view_aa_3d, c.realistic);
    const auto lines = lines_of(quality_report_text(facts, p));
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << c.line;
    EXPECT_NE(
        std::find(lines.begin(), lines.end(),
                  c.realistic ? "  Lighting: Realistic lighting" : "  Lighting: Faster lighting"),
        lines.end());
  }
}

TEST(QualityReport, manual_quality_keeps_the_preferences) {
  Preferences p;
  // 8x MSAA and soft ultra shadows belong to neither automatic outcome, so any write by the choice
  // would show in the comparison with the copy.
  p.manual_quality_3d = true;
  p.msaa_samples_3d = MsaaSamples3d::x8;
  p.shadow_quality_3d = ShadowQuality3d::soft_ultra;
  const Preferences before = p;
  QualityFacts slow = fast_machine();
  // With no measurement at all, the automatic mode would fall to the fast defaults; manual mode
  // must not.
  slow.probe = {};
  // False covers two outcomes: the fast defaults were put in, or, as here, nothing was touched. It
  // does not tell a caller that the preferences changed.
  EXPECT_FALSE(apply_quality_choice(p, slow));
  EXPECT_EQ(p, before);
  const auto lines = lines_of(quality_report_text(slow, p));
  EXPECT_EQ(lines[22], "  Mode: Manual (benchmark results do not replace saved choices)");
  EXPECT_EQ(lines[24], "  MSAA: 8×");
  EXPECT_EQ(lines[25], "  Shadows: Soft Ultra");
}

// The probe's measurements arrive in turn (compute, 1080p shading, with 4x MSAA). The choice
// is settled as early as the table says, and the early choice is the one the whole probe gives.
TEST(QualityReport, early_choice_is_settled_when_the_table_says_and_equals_the_final_one) {
  struct Case {
    const char* name;
    std::function<void(QualityFacts&, Preferences&)> change;
    int settled_after;  // measurements in when the choice is settled; 3: only at the end
  };
  const Case cases[] = {
      {"every measurement passes", [](QualityFacts&, Preferences&) {}, 3},
      {"only the 4x run fails", [](QualityFacts& f, Preferences&) { f.probe.raster_msaa4 = 7ms; }, 3},
      {"compute fails", [](QualityFacts& f, Preferences&) { f.probe.compute = 65ms; }, 1},
      {"compute could not run", [](QualityFacts& f, Preferences&) { f.probe.compute.reset(); }, 1},
      {"shading fails", [](QualityFacts& f, Preferences&) { f.probe.raster = 40ms; }, 2},
      {"2 GiB", [](QualityFacts& f, Preferences&) { f.memory_bytes = 2ull << 30; }, 0},
      {"no 4x MSAA (so no 4x run)",
       [](QualityFacts& f, Preferences&) {
         // The realistic choice needs a passing 4x run. Where 4x is not supported that run can
         // never come, so the fast defaults are certain with nothing measured.
         f.msaa4 = false;
         f.probe.raster_msaa4.reset();
       },
       0},
      {"manual quality",
       [](QualityFacts& f, Preferences& p) {
         // The failing compute time alone would settle the choice after one measurement; manual
         // mode settles it at 0, because no result can alter the saved values.
         p.manual_quality_3d = true;
         p.msaa_samples_3d = MsaaSamples3d::x8;
         f.probe.compute = 65ms;
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QualityFacts facts = fast_machine();
    Preferences start;
    c.change(facts, start);
    Preferences final_choice = start;
    apply_quality_choice(final_choice, facts);
    // Replays the probe with 0, 1 and 2 measurements in. For settled_after 1 the answers must be
    // no, yes, yes; for 3 they must be no throughout, as the third measurement is never reached
    // here.
    for (int measured = 0; measured < 3; ++measured) {
      QualityFacts so_far = facts;
      if (measured < 1) so_far.probe.compute.reset();
      if (measured < 2) so_far.probe.raster.reset();
      so_far.probe.raster_msaa4.reset();
      // An empty measurement may be still to come or may have failed to run, and the facts alone
      // look the same. The count separates them: with compute empty, 0 leaves the choice open and
      // 1 settles it.
      const bool settled = quality_choice_settled(start, so_far, measured);
      EXPECT_EQ(settled, measured >= c.settled_after) << measured;
      if (!settled) continue;
      // Applied to the untouched starting preferences with the later measurements still empty, so
      // equality shows that these cannot change the result.
      Preferences early = start;
      apply_quality_choice(early, so_far);
      EXPECT_EQ(early, final_choice) << measured;
    }
  }
  // Through the report, without an adapter (so without 4x MSAA): told before the probe runs,
  // with the preferences the report leaves.
  for (const bool manual : {true, false}) {
    Preferences p;
    p.manual_quality_3d = manual;
    std::optional<Preferences> told;
    bool probed = false;
    write_quality_report(p, shell::RenderState(),
                         {.memory_bytes = 16ull << 30,
                          .run_probe =
                              [&](bool) {
                                probed = true;
                                // Checked inside the probe, since after the call returns the order
                                // of the two callbacks could no longer be seen.
                                EXPECT_TRUE(told.has_value());
                                return QualityProbeResults{};
                              },
                          .write_log_file = false,
                          .on_early_choice = [&](const Preferences& chosen) { told = chosen; }});
    EXPECT_TRUE(probed);
    ASSERT_TRUE(told) << manual;
    EXPECT_EQ(*told, p) << manual;
  }
}

// Once the early choice is told, the measurements only fill the report: when they are no
// longer wanted they are left out (the probe does not run) and given as not measured, and the
// choice is the early one; still wanted, they are taken.
TEST(QualityReport, measurements_no_longer_wanted_after_the_early_choice_are_left_out) {
  for (const bool wanted : {false, true}) {
    SCOPED_TRACE(wanted ? "wanted" : "no longer wanted");
    Preferences p;
    std::optional<Preferences> told;
    bool asked_after_telling = false;
    bool probed = false;
    std::string report;
    // Too little memory settles the choice before any measurement.
    write_quality_report(p, shell::RenderState(),
                         {.memory_bytes = 1ull << 30,
                          .run_probe =
                              [&](bool) {
                                probed = true;
                                // Both times pass their limits, yet the choice must stay on the
                                // fast defaults because of the memory. The 4x time is left empty,
                                // so its line reads "not measured" in both rounds.
                                return QualityProbeResults{.compute = 1ms, .raster = 2ms};
                              },
                          .write_log_file = false,
                          .also_to = [&](std::string_view text) { report = text; },
                          .on_early_choice = [&](const Preferences& chosen) { told = chosen; },
                          .keep_measuring =
                              [&] {
                                // Stays false if the question is never asked or comes before the
                                // early choice, so the check after the call catches both.
                                asked_after_telling = told.has_value();
                                return wanted;
                              }});
    EXPECT_TRUE(asked_after_telling);
    EXPECT_EQ(probed, wanted);
    ASSERT_TRUE(told);
    EXPECT_EQ(*told, p);
    EXPECT_EQ(p.shading_mode_3d, ShadingMode3d::simple);
    const auto lines = lines_of(report);
    // Ends the test before the indexes up to 14 below could read past a report that is too short.
    ASSERT_GE(lines.size(), 15u) << report;
    EXPECT_EQ(lines[12], wanted ? "  Compute: 1.000 ms (maximum 2.000 ms) [PASS]" : "  Compute: not measured");
    EXPECT_EQ(lines[13], wanted ? "  1080p textured shading: 2.000 ms (maximum 4.000 ms) [PASS]"
                                : "  1080p textured shading: not measured");
    EXPECT_EQ(lines[14], "  1080p textured shading with 4x MSAA: not measured");
  }
}

// Gives each test a new folder of its own under /tmp and removes it with its contents afterwards.
class ReportFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // is copied to root_ only after the call.
    char pattern[] = "/tmp/korvaine-quality-report-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    // With an error code, remove_all reports a failed removal here instead of throwing out of
    // TearDown.
    std::error_code error;
    fs::remove_all(root_, error);
  }
  fs::path root_;
};

TEST_F(ReportFolder, writes_stderr_first_and_the_log_file) {
  struct Case {
    const char* name;
    std::uint64_t memory;
    // Puts a folder where the log file should go, so the file cannot be written; the copy handed
    // to also_to must arrive complete all the same.
    bool folder_in_the_way;
  };
  for (const Case& c : {Case{"16 GiB", 16ull << 30, false}, Case{"2 GiB", 2ull << 30, false},
                        Case{"quality.log is a folder", 16ull << 30, true}}) {
    SCOPED_TRACE(c.name);
    // Apart from the blocked case, this folder does not exist before the call, so
    // write_quality_report has to create it along with its parent.
    const fs::path logs = root_ / c.name / "logs";
    if (c.folder_in_the_way) fs::create_directories(logs / "quality.log");
    std::string err;
    // Optional, to tell a probe that never ran from one that was asked to run without 4x.
    std::optional<bool> asked_for_msaa4;
    Preferences p;
    write_quality_report(p, shell::RenderState(),
                         {.memory_bytes = c.memory,
                          .run_probe =
                              [&](bool with_msaa4) {
                                asked_for_msaa4 = with_msaa4;
                                return QualityProbeResults{};
                              },
                          .log_folder = logs,
                          .also_to = [&](std::string_view text) { err = text; }});
    ASSERT_TRUE(asked_for_msaa4);
    EXPECT_FALSE(*asked_for_msaa4);  // no adapter: no 4x support
    // Guards the subtraction below, which would wrap around for a text shorter than two
    // characters.
    ASSERT_GE(err.size(), 2u);
    EXPECT_EQ(err.substr(err.size() - 2), "\n\n");  // the report, then one line feed
    EXPECT_EQ(p.shading_mode_3d, ShadingMode3d::simple);
    if (c.folder_in_the_way) {
      EXPECT_TRUE(fs::is_directory(logs / "quality.log"));
      continue;
    }
    std::ifstream file(logs / "quality.log", std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    EXPECT_EQ(content.str() + "\n", err);
    EXPECT_EQ(lines_of(content.str()).size(), 29u);
    // The mask drops special bits such as set-group-ID, leaving the plain permissions: the owner
    // has full access, group and others none.
    EXPECT_EQ(fs::status(logs).permissions() & fs::perms::all, fs::perms::owner_all);
  }
}

// The amount depends on the machine, so the test asks for no more than a value that is present and
// above zero.
TEST(QualityReport, available_memory_is_read) {
  const auto memory = available_memory_bytes();
  ASSERT_TRUE(memory);
  EXPECT_GT(*memory, 0u);
}

}  // namespace
}  // namespace korvaine::app

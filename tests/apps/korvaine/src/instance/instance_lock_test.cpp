#include "apps/korvaine/src/instance/instance_lock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "tests/support/temp_folder.h"

namespace korvaine::instance {
namespace {
namespace fs = std::filesystem;

using test_support::TempFolder;

TEST(StartupArguments, follow_the_position_rules) {
  using Args = std::vector<std::string_view>;
  struct Case {
    Args arguments;
    StartupArguments expected;
  };
  const Case cases[] = {
      {{}, {}},
      {{"--register"}, {.register_file_types = true, .startup_path = {}}},
      {{"--register", "a.stl"}, {.register_file_types = true, .startup_path = {}}},
      {{"a.stl", "--register"}, {.startup_path = "a.stl"}},
      {{"--safe-mode"}, {.safe_mode = true, .startup_path = {}}},
      {{"--safe-mode", "--register"}, {.safe_mode = true, .startup_path = "--register"}},
      {{"--safe-mode", "b.dxf", "c.dxf"}, {.safe_mode = true, .startup_path = "b.dxf"}},
      {{"--verbose"}, {.startup_path = "--verbose"}},
      {{"--Safe-Mode"}, {.startup_path = "--Safe-Mode"}},
      {{"x.step", "--safe-mode"}, {.startup_path = "x.step"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_startup_arguments(c.arguments), c.expected)
        << (c.arguments.empty() ? "" : c.arguments[0]);
  }
}

TEST(StartupArguments, safe_mode_overrides_only_the_renderer_settings) {
  app::Preferences p;
  p.quality_profile_version = 0;
  p.bloom_3d = true;
  p.ssao_depth_diagnostic_3d = true;
  p.exposure_ev_3d = 2.0f;
  apply_safe_mode_overrides(p);
  app::Preferences expected;
  expected.msaa_samples_3d = app::MsaaSamples3d::off;
  expected.shadow_quality_3d = app::ShadowQuality3d::off;
  expected.shading_mode_3d = app::ShadingMode3d::simple;
  expected.still_view_aa_3d = false;
  expected.manual_quality_3d = true;
  expected.exposure_ev_3d = 2.0f;
  EXPECT_EQ(p, expected);
}

TEST(InstanceLock, only_one_holder_at_a_time) {
  TempFolder folder;
  std::string name = instance_lock_file_name();
  ASSERT_EQ(name.size(), 9u + 36u);
  EXPECT_EQ(name.rfind("Korvaine-", 0), 0u);
  for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(name[9 + i], '-');

  auto first = take_instance_lock(folder.path());
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(first->held());
  EXPECT_TRUE(fs::is_regular_file(folder.path() / name));
  // flock locks belong to the open file, so a second open in this process competes too.
  auto second = take_instance_lock(folder.path());
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second->held());
  first->close();
  auto third = take_instance_lock(folder.path());
  ASSERT_TRUE(third.ok());
  EXPECT_TRUE(third->held());
  EXPECT_TRUE(fs::exists(folder.path() / name)) << "the lock file is never removed";
}

TEST(InstanceLock, failures_have_their_texts) {
  TempFolder folder;
  auto missing = take_instance_lock(folder.path() / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "file open or create error");
  auto invalid = take_instance_lock(folder.path() / "\xff");
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error(), "invalid instance lock path");
}

TEST(InstanceLock, the_settings_folder_is_created_for_the_lock) {
  TempFolder folder;
  ::setenv("XDG_CONFIG_HOME", (folder.path() / "config").c_str(), 1);
  auto lock = check_for_running_instance();
  ::unsetenv("XDG_CONFIG_HOME");
  ASSERT_TRUE(lock.ok()) << lock.error();
  EXPECT_TRUE(lock->held());
  EXPECT_TRUE(fs::exists(folder.path() / "config/Korvaine" / instance_lock_file_name()));
}

TEST(InstanceLock, the_process_runs_as_the_application_unless_it_must_hand_over) {
  app::Preferences single;
  single.allow_multiple_instances = false;
  app::Preferences multiple;
  EXPECT_TRUE(runs_as_application(true, single, false));
  EXPECT_FALSE(runs_as_application(false, single, false));
  EXPECT_TRUE(runs_as_application(false, single, true));
  EXPECT_TRUE(runs_as_application(false, multiple, false));
}

}  // namespace
}  // namespace korvaine::instance

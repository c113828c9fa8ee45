#include "apps/korvaine/src/gpu_3d_renderer/path_tracing/client/library.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace korvaine::path_tracing {
namespace {

const std::filesystem::path kFakes = KORVAINE_FAKE_PT_FOLDER;

bool mapped(const std::filesystem::path& folder) {
  std::ifstream maps("/proc/self/maps");
  std::stringstream text;
  text << maps.rdbuf();
  return text.str().find((folder / kLibraryFileName).string()) != std::string::npos;
}

TEST(LoadLibrary, RefusesAMismatchedLibraryAndUnloadsIt) {
  struct Case {
    const char* variant;
    std::string expected;  // the whole text, or its start when `prefix`
    bool prefix;
  };
  const Case cases[] = {
      {"abi18", "Incompatible Korvaine path tracing ABI: expected 19, found 18", false},
      {"no_abi", "Incompatible Korvaine path tracing ABI: expected 19; rebuild libkorvaine_pt.so with the viewer",
       false},
      {"absent", "Path tracing backend could not be loaded: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant);
    const std::filesystem::path folder = kFakes / c.variant;
    auto loaded = load_library(folder);
    ASSERT_FALSE(loaded);
    if (c.prefix) {
      EXPECT_EQ(loaded.error().rfind(c.expected, 0), 0u) << loaded.error();
    } else {
      EXPECT_EQ(loaded.error(), c.expected);
    }
    EXPECT_FALSE(mapped(folder));
  }
}

TEST(LoadLibrary, AMissingRequiredEntryGivesTheLoadersText) {
  auto loaded = load_library(kFakes / "no_render");
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().find("korv_pt_render"), std::string::npos) << loaded.error();
  EXPECT_FALSE(mapped(kFakes / "no_render"));
}

TEST(LoadLibrary, TheMaterialUpdateEntryIsOptional) {
  auto loaded = load_library(kFakes / "no_update_materials");
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->entries.update_materials, nullptr);
  EXPECT_NE(loaded->entries.render, nullptr);
  EXPECT_NE(loaded->entries.create_with_progress, nullptr);
}

TEST(LoadLibrary, TheRealLibraryResolvesEveryEntry) {
  auto loaded = load_library(KORVAINE_PT_FOLDER);
  ASSERT_TRUE(loaded) << loaded.error();
  const EntryPoints& e = loaded->entries;
  for (const void* entry : {(const void*)e.abi_version, (const void*)e.gpu_outputs, (const void*)e.render_gpu,
                            (const void*)e.poll_gpu, (const void*)e.read_hdr, (const void*)e.destroy,
                            (const void*)e.upload, (const void*)e.preload, (const void*)e.scene_status,
                            (const void*)e.activate_scene, (const void*)e.mark_scene, (const void*)e.cache_stats,
                            (const void*)e.update_geometry, (const void*)e.update_materials,
                            (const void*)e.transforms, (const void*)e.render, (const void*)e.environment,
                            (const void*)e.release, (const void*)e.create_with_progress}) {
    EXPECT_NE(entry, nullptr);
  }
  loaded->handle->keep_mapped();  // the real library's worker pool may be running in this process
}

TEST(ExecutableFolder, IsTheRealFolderOfThisProgram) {
  auto folder = executable_folder();
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(*folder, std::filesystem::canonical("/proc/self/exe").parent_path());
}

}  // namespace
}  // namespace korvaine::path_tracing

#include "apps/korvaine/src/document/step/step_import.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <cctype>

#include "apps/korvaine/src/document/step/bridge/cad_samples.h"
#include "apps/korvaine/src/document/step/step_document.h"
#include "apps/korvaine/src/document/step_cache/step_cache.h"
#include "apps/korvaine/src/document/step_cache/step_cache_writer.h"
#include "tests/apps/korvaine/src/document/step_cache/step_cache_writer_gate.h"
#include "tests/apps/korvaine/src/document/step_cache/aged_cache_entries.h"
#include "tests/apps/korvaine/src/document/step/step_sandbox.h"
#include "tests/support/scene_invariants.h"
#include "tests/support/temp_folder.h"

namespace korvaine::document {
namespace {
namespace fs = std::filesystem;
using step::SamplePart;
using test_support::Sandbox;

std::vector<SamplePart> box_and_cylinder() {
  return {
      {SamplePart::Shape::box, "Box", std::array{1.0, 0.0, 0.0}, "Frame", {0, 0, 0}, 10},
      {SamplePart::Shape::cylinder, "Cylinder", std::array{0.8, 0.8, 0.8}, "", {30, 0, 0}, 10},
  };
}

// The shared scene invariants, plus what a CAD scene adds: every mesh has triangles, normals
// and an authored material, and a part node comes after its parent.
void expect_valid_cad_scene(const Scene3d& scene) {
  test_support::expect_valid_scene(scene);
  for (const Mesh3d& mesh : scene.meshes) {
    EXPECT_FALSE(mesh.indices.empty());
    EXPECT_EQ(mesh.normals.size(), mesh.positions.size());
    EXPECT_TRUE(mesh.material.authored);
  }
  for (std::size_t i = 0; i < scene.nodes.size(); ++i) {
    if (scene.nodes[i].parent) {
      EXPECT_LT(*scene.nodes[i].parent, i);
    }
  }
}

TEST(StepImport, opens_an_assembly_then_serves_the_second_open_from_the_cache) {
  Sandbox box;
  const fs::path file = box.file("assembly.step");
  ASSERT_TRUE(step::write_step_sample(file, "Assembly", box_and_cylinder()).ok());

  auto progress = LoadProgress::create();
  ImportedContent first = load_step_or_iges(file, progress);
  ASSERT_FALSE(first.failed()) << first.error;
  EXPECT_EQ(progress->value(), 3999u);
  ASSERT_TRUE(first.scene);
  const Scene3d& scene = *first.scene;
  expect_valid_cad_scene(scene);
  ASSERT_EQ(scene.meshes.size(), 2u);
  EXPECT_EQ(scene.meshes[0].material.base_color, (Rgba8{255, 0, 0, 255}));
  EXPECT_EQ(scene.meshes[1].material.base_color, (Rgba8{204, 204, 204, 255}));
  EXPECT_FALSE(scene.meshes[0].material.is_default);
  EXPECT_FALSE(scene.meshes[0].double_sided);
  ASSERT_EQ(scene.nodes.size(), 3u);
  EXPECT_EQ(scene.nodes[0].name, "Assembly");
  EXPECT_EQ(scene.nodes[1].name, "Box");
  EXPECT_EQ(scene.nodes[1].parent, 0u);
  EXPECT_EQ(scene.nodes[1].meshes, (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(scene.nodes[2].name, "Cylinder");
  EXPECT_EQ(scene.nodes[2].meshes, (std::vector<std::uint32_t>{1}));
  ASSERT_EQ(scene.layers.size(), 1u);
  EXPECT_EQ(scene.layers[0].name, "Frame");
  EXPECT_EQ(scene.layers[0].meshes, (std::vector<std::uint32_t>{0}));
  EXPECT_NEAR(scene.bounds.min[0], 0, 1e-6);
  EXPECT_NEAR(scene.bounds.max[0], 35, 1e-6);

  wait_for_step_cache_stores();
  auto entries = box.entries();
  ASSERT_EQ(entries.size(), 1u);
  struct stat before {};
  ASSERT_EQ(::stat(entries[0].c_str(), &before), 0);

  auto second_progress = LoadProgress::create();
  ImportedContent second = load_step_or_iges(file, second_progress);
  ASSERT_FALSE(second.failed()) << second.error;
  EXPECT_EQ(second_progress->value(), 3999u);
  // A fresh read would have stored the entry again, as a new file.
  struct stat after {};
  ASSERT_EQ(::stat(entries[0].c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  ASSERT_TRUE(second.scene);
  ASSERT_EQ(second.scene->meshes.size(), scene.meshes.size());
  for (std::size_t m = 0; m < scene.meshes.size(); ++m) {
    EXPECT_EQ(second.scene->meshes[m].positions, scene.meshes[m].positions);
    EXPECT_EQ(second.scene->meshes[m].indices, scene.meshes[m].indices);
    EXPECT_EQ(second.scene->meshes[m].material.base_color, scene.meshes[m].material.base_color);
  }
  EXPECT_EQ(second.scene->bounds, scene.bounds);

  // A damaged entry is a silent miss: the file is read again and the entry rewritten.
  {
    std::fstream damage(entries[0], std::ios::in | std::ios::out | std::ios::binary);
    damage.seekp(40);
    damage.put('\x7f');
  }
  ImportedContent third = load_step_or_iges(file, nullptr);
  ASSERT_FALSE(third.failed()) << third.error;
  EXPECT_EQ(third.scene->meshes.size(), 2u);
  wait_for_step_cache_stores();
  EXPECT_TRUE(step_cache_load(entries[0]));
}

TEST(StepImport, a_load_while_the_first_store_waits_reads_the_file_again_and_agrees) {
  Sandbox box;
  const fs::path file = box.file("assembly.step");
  ASSERT_TRUE(step::write_step_sample(file, "Assembly", box_and_cylinder()).ok());
  auto held = std::make_shared<CadTessellation>();
  held->positions = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  held->normals = {0, 0, 1, 0, 0, 1, 0, 0, 1};
  held->indices = {0, 1, 2};
  held->triangle_colors = {0};
  held->triangle_solids = {0};
  const fs::path held_entry = box.cache() / std::string(64, 'c');

  StepCacheWriterGate gate(held_entry, held);
  ASSERT_TRUE(gate.holding());
  // The load returns while its store still waits behind the held one.
  ImportedContent first = load_step_or_iges(file, nullptr);
  ASSERT_FALSE(first.failed()) << first.error;
  ASSERT_EQ(box.entries(), std::vector<fs::path>{held_entry});
  // With no entry yet, the second load reads the file again and builds the same document.
  auto progress = LoadProgress::create();
  ImportedContent second = load_step_or_iges(file, progress);
  ASSERT_FALSE(second.failed()) << second.error;
  EXPECT_EQ(progress->value(), 3999u);
  ASSERT_EQ(second.scene->meshes.size(), first.scene->meshes.size());
  for (std::size_t m = 0; m < first.scene->meshes.size(); ++m) {
    EXPECT_EQ(second.scene->meshes[m].positions, first.scene->meshes[m].positions);
    EXPECT_EQ(second.scene->meshes[m].indices, first.scene->meshes[m].indices);
  }
  EXPECT_EQ(second.scene->nodes.size(), first.scene->nodes.size());

  gate.release();
  wait_for_step_cache_stores();
  // Both queued stores wrote the same entry; it is complete and serves a third load.
  auto entries = box.entries();
  ASSERT_EQ(entries.size(), 2u);
  const fs::path entry = entries[0] == held_entry ? entries[1] : entries[0];
  EXPECT_TRUE(step_cache_load(entry));
  struct stat before {};
  ASSERT_EQ(::stat(entry.c_str(), &before), 0);
  ImportedContent third = load_step_or_iges(file, nullptr);
  ASSERT_FALSE(third.failed()) << third.error;
  EXPECT_EQ(third.scene->bounds, first.scene->bounds);
  wait_for_step_cache_stores();
  struct stat after {};
  ASSERT_EQ(::stat(entry.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);  // a hit: nothing was stored again
}

TEST(StepImport, shells_without_solids_are_shown_as_parts) {
  Sandbox box;
  const fs::path file = box.file("skin.stp");
  ASSERT_TRUE(step::write_step_sample(file, "", {{SamplePart::Shape::shell, "Skin",
                                                  std::array{0.0, 0.0, 1.0}, "", {0, 0, 0}, 4}})
                  .ok());
  ImportedContent content = load_step_or_iges(file, nullptr);
  ASSERT_FALSE(content.failed()) << content.error;
  expect_valid_cad_scene(*content.scene);
  ASSERT_EQ(content.scene->meshes.size(), 1u);
  EXPECT_EQ(content.scene->meshes[0].indices.size(), 36u);
  EXPECT_EQ(content.scene->meshes[0].material.base_color, (Rgba8{0, 0, 255, 255}));
  ASSERT_EQ(content.scene->nodes.size(), 1u);
  EXPECT_EQ(content.scene->nodes[0].name, "Skin");
}

TEST(StepImport, iges_meshes_are_double_sided_with_their_colours) {
  Sandbox box;
  const fs::path file = box.file("parts.IGS");
  ASSERT_TRUE(step::write_iges_sample(file, box_and_cylinder()).ok());
  ImportedContent content = load_step_or_iges(file, nullptr);
  ASSERT_FALSE(content.failed()) << content.error;
  const Scene3d& scene = *content.scene;
  expect_valid_cad_scene(scene);
  ASSERT_FALSE(scene.meshes.empty());
  bool red = false, grey = false;
  for (const Mesh3d& mesh : scene.meshes) {
    EXPECT_TRUE(mesh.double_sided);
    red = red || mesh.material.base_color == Rgba8{255, 0, 0, 255};
    grey = grey || mesh.material.base_color == Rgba8{204, 204, 204, 255};
  }
  EXPECT_TRUE(red && grey);
  wait_for_step_cache_stores();
  EXPECT_EQ(box.entries().size(), 1u);
}

TEST(StepImport, failures_carry_the_kind_word_and_store_nothing) {
  Sandbox box;
  std::ofstream(box.file("junk.step")) << "ISO-10303-21;\nnot really\n";
  std::ofstream(box.file("junk.iges")) << "nothing of IGES here\n";
  std::ofstream(box.file("empty.stp"))
      << "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION((''),'2;1');\nFILE_NAME('','',(''),(''),'','','');\n"
         "FILE_SCHEMA(('AUTOMOTIVE_DESIGN'));\nENDSEC;\nDATA;\n"
         "#1=CARTESIAN_POINT('',(0.,0.,0.));\nENDSEC;\nEND-ISO-10303-21;\n";
  ASSERT_EQ(::mkfifo(box.file("pipe.stp").c_str(), 0600), 0);
  {
    int fd = ::open(box.file("huge.igs").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 1'073'741'825), 0);  // sparse: one byte over the limit
    ::close(fd);
  }
  struct Case {
    const char* file;
    std::string expected_prefix;
  };
  const Case cases[] = {
      {"missing.stp", "could not inspect STEP file: No such file or directory"},
      {"pipe.stp", "could not inspect STEP file: not a regular file"},
      {"huge.igs", "IGES file exceeds the 1 GiB size limit"},
      {"junk.step", "could not read STEP: "},
      {"junk.iges", "could not read or tessellate IGES: "},
      {"empty.stp", "STEP contains no solid geometry"},
  };
  for (const Case& c : cases) {
    ImportedContent content = load_step_or_iges(box.file(c.file), nullptr);
    ASSERT_TRUE(content.failed()) << c.file;
    EXPECT_EQ(content.error.rfind(c.expected_prefix, 0), 0u) << c.file << ": " << content.error;
    EXPECT_FALSE(content.scene) << c.file;
  }
  wait_for_step_cache_stores();
  EXPECT_TRUE(box.entries().empty());
}

TEST(StepImport, profile_mode_bypasses_the_cache_and_prints_a_timing_line) {
  Sandbox box;
  const fs::path file = box.file("assembly.stp");
  ASSERT_TRUE(step::write_step_sample(file, "Assembly", box_and_cylinder()).ok());
  testing::internal::CaptureStderr();
  ImportedContent content = import_step_or_iges(file, nullptr, {.profile = true});
  const std::string printed = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(content.failed()) << content.error;
  // "STEP read + tessellation: <number><unit>, triangles: <count>\n"
  const std::string head = "STEP read + tessellation: ";
  const std::string middle = ", triangles: ";
  ASSERT_EQ(printed.rfind(head, 0), 0u) << printed;
  const auto at = printed.find(middle);
  ASSERT_NE(at, std::string::npos) << printed;
  const std::string duration = printed.substr(head.size(), at - head.size());
  const bool has_unit = duration.ends_with("ms") || duration.ends_with("µs") ||
                        duration.ends_with("ns") || duration.ends_with("s");
  EXPECT_TRUE(has_unit && std::isdigit(static_cast<unsigned char>(duration[0]))) << printed;
  const std::string count = printed.substr(at + middle.size());
  EXPECT_EQ(count, std::to_string(std::stoul(count)) + "\n") << printed;
  EXPECT_GT(std::stoul(count), 0u);
  wait_for_step_cache_stores();
  EXPECT_FALSE(fs::exists(box.cache()));
}

TEST(StepImport, a_store_evicts_to_the_limit_of_the_options) {
  Sandbox box;
  const AgedCacheEntries entries = make_aged_cache_entries(box.cache());
  ASSERT_TRUE(entries.made);

  const fs::path file = box.file("assembly.step");
  ASSERT_TRUE(step::write_step_sample(file, "Assembly", box_and_cylinder()).ok());
  StepImportOptions options;
  options.cache_limit_gib = [] { return std::optional<std::uint32_t>(0); };  // counts as 1 GiB
  ImportedContent content = import_step_or_iges(file, nullptr, options);
  ASSERT_FALSE(content.failed()) << content.error;
  wait_for_step_cache_stores();
  EXPECT_FALSE(fs::exists(entries.older));
  EXPECT_TRUE(fs::exists(entries.newer));
  EXPECT_EQ(box.entries().size(), 2u);
}

TEST(StepImport, profile_durations_use_their_largest_whole_unit) {
  struct Case {
    std::uint64_t ns;
    const char* text;
  };
  const Case cases[] = {{1'250'000'000, "1.25s"}, {2'000'000'000, "2s"}, {12'500'000, "12.5ms"},
                        {80'000, "80µs"},         {1'001, "1.001µs"},    {300, "300ns"},
                        {0, "0ns"}};
  for (const Case& c : cases) EXPECT_EQ(format_profile_duration(c.ns), c.text) << c.ns;
}

TEST(StepImport, iges_paths_by_extension) {
  struct Case {
    const char* path;
    bool iges;
  };
  const Case cases[] = {{"part.igs", true},   {"part.IGS", true},  {"part.Iges", true},
                        {"dir/a.iges", true}, {"part.igs2", false}, {"part", false},
                        {"part.step", false}, {"igs", false},       {"part.\xff", false}};
  for (const Case& c : cases) EXPECT_EQ(is_iges_path(c.path), c.iges) << c.path;
}

}  // namespace
}  // namespace korvaine::document

// The CAD import in its worker process: the messages, the limits and the failure texts, files
// that crash, hang or exhaust the CAD kernel, and assemblies whose parts are separate files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <regex>
#include <string_view>
#include <string>

#include "apps/korvaine/src/document/step/bridge/cad_samples.h"
#include "apps/korvaine/src/document/step/cad_worker_client.h"
#include "apps/korvaine/src/document/step/cad_worker_protocol.h"
#include "apps/korvaine/src/document/step/step_document.h"
#include "apps/korvaine/src/document/step/step_import.h"
#include "tests/apps/korvaine/src/document/step/step_sandbox.h"

namespace korvaine::document {
namespace {

namespace fs = std::filesystem;
using step::CadWorkerMessageKind;
using step::SamplePart;
using test_support::Sandbox;

const fs::path hostile = fs::path(KORVAINE_SOURCE_DIR) / "tests/fixtures/hostile";

std::vector<SamplePart> two_parts() {
  return {
      {SamplePart::Shape::box, "Bracket", std::array{0.0, 0.0, 1.0}, "", {0, 0, 0}, 10},
      {SamplePart::Shape::cylinder, "Pin", std::nullopt, "", {20, 0, 0}, 6},
  };
}

// True when this process has no child left (running or unreaped).
bool no_children() {
  int status = 0;
  return ::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

StepImportOptions options_with(step::CadWorkerLimits limits) {
  StepImportOptions options;
  options.worker_limits = limits;
  return options;
}

TEST(CadWorkerProtocol, RequestsRoundTripAndMessagesSplitAcrossReads) {
  const step::CadWorkerRequest request{"/a folder/part ü.step", true, {.linear_deflection = 0.01, .parallel = false}, 1ull << 33};
  auto decoded = step::decode_cad_worker_request(step::encode_cad_worker_request(request));
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(decoded->path, request.path);
  EXPECT_TRUE(decoded->iges);
  EXPECT_EQ(decoded->meshing.linear_deflection, 0.01);
  EXPECT_FALSE(decoded->meshing.parallel);
  EXPECT_EQ(decoded->address_space_limit_bytes, 1ull << 33);
  EXPECT_FALSE(step::decode_cad_worker_request(std::vector<std::uint8_t>(10)).ok());

  // Two messages fed one byte at a time come out whole, in order.
  const std::vector<std::uint8_t> text{'o', 'k'};
  auto bytes = step::frame_cad_worker_message(CadWorkerMessageKind::failure, text);
  const auto second = step::frame_cad_worker_message(CadWorkerMessageKind::out_of_memory, {});
  bytes.insert(bytes.end(), second.begin(), second.end());
  step::CadWorkerMessageReader reader(100);
  std::vector<step::CadWorkerMessage> got;
  for (std::uint8_t byte : bytes) {
    reader.append(std::span(&byte, 1));
    auto message = reader.next();
    ASSERT_TRUE(message.ok());
    if (*message) got.push_back(std::move(**message));
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].kind, CadWorkerMessageKind::failure);
  EXPECT_EQ(got[0].payload, text);
  EXPECT_EQ(got[1].kind, CadWorkerMessageKind::out_of_memory);
  EXPECT_TRUE(reader.empty());

  // An unknown kind and a payload over the limit are errors, not waits.
  step::CadWorkerMessageReader strict(1);
  strict.append(step::frame_cad_worker_message(CadWorkerMessageKind::result, text));
  EXPECT_FALSE(strict.next().ok());
  auto unknown = step::frame_cad_worker_message(CadWorkerMessageKind::result, {});
  unknown[0] = 77;
  step::CadWorkerMessageReader other(100);
  other.append(unknown);
  EXPECT_FALSE(other.next().ok());
}

TEST(CadWorkerLimits, MemoryLimitTexts) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  };
  for (const Case& c : {Case{8ull << 30, "8 GiB"}, Case{(48ull << 30) / 10, "4.8 GiB"}, Case{512ull << 20, "512 MiB"},
                        Case{0, "no limit"}}) {
    EXPECT_EQ(step::format_memory_limit(c.bytes), c.text);
  }
  // Small files get the smaller address space; time grows with the file up to 600 s.
  struct Limits {
    std::uint64_t file_bytes;
    std::uint64_t most_bytes;
    std::chrono::seconds time;
  };
  for (const Limits& l : {Limits{0, 4ull << 30, std::chrono::seconds(60)},
                          Limits{50'500'000, 4ull << 30, std::chrono::seconds(110)},
                          Limits{200'000'000, 4ull << 30, std::chrono::seconds(260)},
                          Limits{900'000'000, 8ull << 30, std::chrono::seconds(600)}}) {
    const auto limits = step::default_cad_worker_limits(l.file_bytes);
    EXPECT_GT(limits.address_space_bytes, 0u) << l.file_bytes;
    EXPECT_LE(limits.address_space_bytes, l.most_bytes) << l.file_bytes;
    EXPECT_EQ(limits.time_limit, l.time) << l.file_bytes;
  }
  EXPECT_LT(step::default_cad_worker_limits(1000).address_space_bytes,
            step::default_cad_worker_limits(300'000'000).address_space_bytes);
}

TEST(CadWorker, KilledWorkerGivesTheCrashTextAndLeavesNothing) {
  Sandbox box;
  const fs::path file = box.file("assembly.step");
  ASSERT_TRUE(step::write_step_sample(file, "Assembly", two_parts()).ok());
  StepImportOptions options;
  pid_t worker = 0;
  options.worker_started = [&worker](pid_t pid) {
    worker = pid;
    ::kill(pid, SIGKILL);
  };
  const ImportedContent content = import_step_or_iges(file, nullptr, options);
  ASSERT_TRUE(content.failed());
  EXPECT_GT(worker, 0);
  EXPECT_EQ(content.error, "STEP import failed: the CAD reader stopped unexpectedly (signal 9, Killed)");
  wait_for_step_cache_stores();
  EXPECT_TRUE(box.entries().empty());
  EXPECT_TRUE(no_children());
}

TEST(CadWorker, CancellingTheLoadStopsTheWorker) {
  Sandbox box;
  const fs::path file = box.file("assembly.step");
  ASSERT_TRUE(step::write_step_sample(file, "Assembly", two_parts()).ok());
  auto progress = LoadProgress::create();
  progress->cancel();
  const ImportedContent content = import_step_or_iges(file, progress, {});
  EXPECT_EQ(content.error, "STEP import was cancelled");
  EXPECT_TRUE(no_children());
}

TEST(CadWorker, HostileFilesEndInErrorTextsAndTheNextImportWorks) {
  Sandbox box;
  // Every file the kernel crashes or overflows its stack on ends in a text: the kernel's own
  // error where its signal handler turned the fault into one (the text named here), or the crash
  // text of the worker.
  struct Case {
    const char* file;
    const char* text;
  };
  const Case cases[] = {
      {"A_step_segv_transfer.stp", "STEP contains no drawable triangles"},
      {"B_iges_segv_asciistring.igs", "could not read or tessellate IGES: CAD kernel failure: OSD_SIGSEGV"},
      {"C_iges_segv_filereader.igs", "could not read or tessellate IGES: CAD kernel failure: OSD_SIGSEGV"},
      {"D_iges_segv_transfer.igs", "could not read or tessellate IGES: the IGES model could not be transferred"},
      {"E_step_segv_loadmodel.stp", "STEP contains no solid geometry"},
      {"F_step_segv_colors.stp", "could not read STEP: CAD kernel failure: OSD_SIGSEGV"},
      {"G_step_segv_materials.stp", "could not read STEP: CAD kernel failure: OSD_SIGSEGV"},
      {"H_step_stackoverflow_orientededge.stp", "STEP import failed: the CAD reader stopped unexpectedly (signal 11, Segmentation fault)"},
      {"I_step_segv_prepare.step", "STEP contains no solid geometry"},
      {"J_step_stackoverflow_makecurve.step", "STEP import failed: the CAD reader stopped unexpectedly (signal 11, Segmentation fault)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const ImportedContent content = import_step_or_iges(hostile / c.file, nullptr, {});
    ASSERT_TRUE(content.failed());
    const std::string crash = std::string(is_iges_path(c.file) ? "IGES" : "STEP") +
                              " import failed: the CAD reader stopped unexpectedly (";
    EXPECT_TRUE(content.error.starts_with(c.text) || content.error.starts_with(crash)) << content.error;
  }
  EXPECT_TRUE(no_children());

  const fs::path valid = box.file("valid.step");
  ASSERT_TRUE(step::write_step_sample(valid, "Assembly", two_parts()).ok());
  const ImportedContent content = import_step_or_iges(valid, nullptr, {});
  ASSERT_FALSE(content.failed()) << content.error;
  ASSERT_TRUE(content.scene);
  EXPECT_EQ(content.scene->meshes.size(), 2u);
}

TEST(CadWorker, AHangingReadEndsAtTheTimeLimit) {
  Sandbox box;
  const auto started = std::chrono::steady_clock::now();
  const ImportedContent content =
      import_step_or_iges(hostile / "L_step_hang_direction_1e308.step", nullptr,
                          options_with({.address_space_bytes = 0, .time_limit = std::chrono::milliseconds(2000)}));
  EXPECT_EQ(content.error, "STEP import failed: the CAD reader did not finish within 2 s");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  EXPECT_TRUE(no_children());
}

TEST(CadWorker, TextTheKernelWouldSpinOrSwellOnIsRefusedFirst) {
  Sandbox box;
  // One unterminated record opener repeated: the kernel's reader held gigabytes for it.
  const fs::path unclosed = box.file("unclosed.step");
  {
    std::ofstream out(unclosed, std::ios::binary);
    out << "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION((''),'2;1');\nFILE_NAME('','',(''),(''),'','','');\n"
           "FILE_SCHEMA(('AUTOMOTIVE_DESIGN'));\nENDSEC;\nDATA;\n";
    for (int i = 0; i < 20000; ++i) out << "#1=APPLICATION_CONTEXT(\n";
    out << "ENDSEC;\nEND-ISO-10303-21;\n";
  }
  struct Case {
    fs::path file;
    const char* text;
  };
  const Case cases[] = {
      {unclosed, "STEP file is malformed: 20000 records are unterminated or unbalanced (the first at line 9)"},
      {hostile / "step_cartesian_point_nan.step", "STEP file contains a non-finite number at line 37"},
      {hostile / "iges_line_coordinate_inf.igs", "IGES file contains a non-finite number at line 172"},
  };
  for (const Case& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    const ImportedContent content = import_step_or_iges(c.file, nullptr, {});
    EXPECT_EQ(content.error, c.text);
    // Refused by the worker's scan, not at a time limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << c.file;
  }
  EXPECT_TRUE(no_children());
}

#if !defined(__SANITIZE_ADDRESS__)
// The address sanitiser's shadow memory cannot live under an address-space limit, so the
// worker of that build runs without one.
TEST(CadWorker, AWorkerNeedingMoreThanItsAddressSpaceEndsAtTheLimit) {
  Sandbox box;
  const fs::path file = box.file("assembly.step");
  ASSERT_TRUE(step::write_step_sample(file, "Assembly", two_parts()).ok());
  const ImportedContent content = import_step_or_iges(
      file, nullptr, options_with({.address_space_bytes = 64ull << 20, .time_limit = std::chrono::seconds(120)}));
  ASSERT_TRUE(content.failed());
  // The allocation fails where the kernel catches it, or faults where it does not.
  const std::regex accepted(
      "STEP import failed: the CAD reader (ran out of memory \\(limit 64 MiB\\)|stopped unexpectedly \\(.+\\))"
      "|could not read STEP: .+");
  EXPECT_TRUE(std::regex_match(content.error, accepted)) << content.error;
  EXPECT_TRUE(no_children());
}
#endif

TEST(CadWorker, AssembliesReadTheirPartFilesAndNameAMissingOne) {
  Sandbox box;
  const fs::path folder = box.file("assembly");
  fs::create_directories(folder);
  const fs::path file = folder / "assembly.step";
  ASSERT_TRUE(step::write_step_sample_with_part_files(file, "Assembly", two_parts()).ok());
  std::vector<fs::path> part_files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path() != file) part_files.push_back(entry.path());
  }
  ASSERT_EQ(part_files.size(), 2u);

  const ImportedContent content = import_step_or_iges(file, nullptr, {});
  ASSERT_FALSE(content.failed()) << content.error;
  ASSERT_TRUE(content.scene);
  EXPECT_EQ(content.scene->meshes.size(), 2u);
  EXPECT_NEAR(content.scene->bounds.max[0], 23, 1e-6);  // the pin of radius 3 at x = 20

  // With a part file gone (and the cache emptied, so the assembly is read again) the import
  // names the missing file.
  wait_for_step_cache_stores();
  for (const auto& entry : box.entries()) fs::remove(entry);
  fs::remove(part_files[1]);
  const ImportedContent missing = import_step_or_iges(file, nullptr, {});
  EXPECT_EQ(missing.error, "STEP assembly references a missing file: " + part_files[1].filename().string());
}

}  // namespace
}  // namespace korvaine::document

namespace korvaine::document {
namespace {

// Writes `name` in `folder` as an assembly of `parts` with one file per part, and returns the
// part files it wrote.
std::vector<fs::path> write_assembly_files(const fs::path& folder, const std::string& name,
                                           const std::vector<SamplePart>& parts) {
  std::vector<fs::path> before;
  for (const auto& entry : fs::directory_iterator(folder)) before.push_back(entry.path());
  EXPECT_TRUE(step::write_step_sample_with_part_files(folder / name, name, parts).ok());
  std::vector<fs::path> written;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path() != folder / name && std::find(before.begin(), before.end(), entry.path()) == before.end()) {
      written.push_back(entry.path());
    }
  }
  std::sort(written.begin(), written.end());
  return written;
}

TEST(CadWorker, NestedAssembliesReadEveryLevelAndACycleIsAnError) {
  Sandbox box;
  const fs::path folder = box.file("nested");
  fs::create_directories(folder);
  // Level three: two part files under a sub-assembly.
  const std::vector<fs::path> leaves = write_assembly_files(
      folder, "sub.step",
      {{SamplePart::Shape::box, "Leaf", std::nullopt, "", {0, 0, 0}, 2},
       {SamplePart::Shape::box, "Tip", std::nullopt, "", {0, 0, 40}, 2}});
  ASSERT_EQ(leaves.size(), 2u);
  // Levels one and two: the top references a part file and a file that is replaced by the
  // sub-assembly, which itself references the leaves.
  const std::vector<fs::path> parts = write_assembly_files(
      folder, "top.step",
      {{SamplePart::Shape::box, "Base", std::nullopt, "", {0, 0, 0}, 10},
       {SamplePart::Shape::box, "Middle", std::nullopt, "", {100, 0, 0}, 10}});
  ASSERT_EQ(parts.size(), 2u);
  const fs::path middle = parts[0].filename().string().find("Middle") != std::string::npos ? parts[0] : parts[1];
  fs::rename(folder / "sub.step", middle);

  const ImportedContent content = import_step_or_iges(folder / "top.step", nullptr, {});
  ASSERT_FALSE(content.failed()) << content.error;
  ASSERT_TRUE(content.scene);
  EXPECT_EQ(content.scene->meshes.size(), 3u);  // Base, Leaf and Tip
  EXPECT_NEAR(content.scene->bounds.max[0], 102, 1e-6);  // the sub-assembly placed at x = 100
  EXPECT_NEAR(content.scene->bounds.max[2], 42, 1e-6);   // the tip at z = 40 inside it

  // The third level referencing the top again closes a cycle: an error, not an endless read.
  wait_for_step_cache_stores();
  for (const auto& entry : box.entries()) fs::remove(entry);
  const fs::path tip = leaves[0].filename().string().find("Tip") != std::string::npos ? leaves[0] : leaves[1];
  fs::copy_file(folder / "top.step", tip, fs::copy_options::overwrite_existing);
  const ImportedContent cycle = import_step_or_iges(folder / "top.step", nullptr, {});
  // Top → Middle → Tip (now a copy of the top) → Middle, which is still being read.
  EXPECT_EQ(cycle.error, "STEP assembly references form a cycle through " + middle.filename().string());
}

}  // namespace
}  // namespace korvaine::document

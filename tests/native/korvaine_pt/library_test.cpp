// The shared library through dlopen, as the application loads it: its exported names, the
// error-buffer convention and the checks at the boundary.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "native/korvaine_pt/api.h"
#include "tests/native/korvaine_pt/fixtures.h"

namespace korvaine::pt {
namespace {

const char* const kNames[] = {
    "korv_pt_abi_version",     "korv_pt_create_with_progress", "korv_pt_create",        "korv_pt_destroy",
    "korv_pt_upload",          "korv_pt_preload",              "korv_pt_scene_status",  "korv_pt_activate_scene",
    "korv_pt_mark_scene",      "korv_pt_cache_stats",          "korv_pt_update_geometry", "korv_pt_update_materials",
    "korv_pt_transforms",      "korv_pt_render",               "korv_pt_read_hdr",      "korv_pt_environment",
    "korv_pt_release",         "korv_pt_gpu_outputs",          "korv_pt_render_gpu",    "korv_pt_poll_gpu"};

class Library {
 public:
  // Loaded for good, as the application keeps it: worker threads of the task scheduler may
  // still leave the library's code after the last handle is destroyed.
  Library() : handle_(dlopen(KORVAINE_PT_LIBRARY, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE)) {}
  ~Library() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  bool loaded() const { return handle_ != nullptr; }
  template <class F>
  F* get(const char* name) const {
    return reinterpret_cast<F*>(dlsym(handle_, name));
  }

 private:
  void* handle_;
};

TEST(LibraryTest, ExportsExactlyTheInterface) {
  std::string command = std::string("nm -D --defined-only ") + KORVAINE_PT_LIBRARY;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> names;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    char address[64], kind[8], name[400];
    if (std::sscanf(line, "%63s %7s %399s", address, kind, name) == 3) names.insert(name);
  }
  ASSERT_EQ(pclose(pipe), 0);
  EXPECT_EQ(names, std::set<std::string>(std::begin(kNames), std::end(kNames)));
  Library library;
  ASSERT_TRUE(library.loaded()) << dlerror();
  for (const char* name : kNames) EXPECT_NE(library.get<void>(name), nullptr) << name;
  EXPECT_EQ(library.get<uint32_t()>("korv_pt_abi_version")(), 19u);
}

struct Stages {
  std::vector<uint32_t> seen;
  static void record(uint32_t stage, void* user) { static_cast<Stages*>(user)->seen.push_back(stage); }
};

TEST(LibraryTest, CreationReportsItsStagesAndRefusesOtherVersions) {
  Library library;
  ASSERT_TRUE(library.loaded()) << dlerror();
  auto create = library.get<decltype(korv_pt_create_with_progress)>("korv_pt_create_with_progress");
  auto destroy = library.get<decltype(korv_pt_destroy)>("korv_pt_destroy");
  char err[KORV_PT_ERROR_BUFFER_BYTES] = {};
  Stages stages;
  KorvPtBackend* backend = create(19, "any", "/nonexistent", &Stages::record, &stages, err, sizeof err);
  ASSERT_NE(backend, nullptr) << err;
  EXPECT_EQ(stages.seen, (std::vector<uint32_t>{3, 4, 7, 8}));
  SceneCacheStats stats{};
  library.get<decltype(korv_pt_cache_stats)>("korv_pt_cache_stats")(backend, &stats);
  EXPECT_EQ(stats.scenes_built, 1u);  // the probe
  EXPECT_EQ(stats.resident_scenes, 0u);
  destroy(backend);
  destroy(nullptr);

  EXPECT_EQ(create(18, "any", nullptr, nullptr, nullptr, err, sizeof err), nullptr);
  EXPECT_STREQ(err, "Incompatible CPU path-tracing ABI");
  // Null or empty buffers: still null, nothing written.
  EXPECT_EQ(create(18, nullptr, nullptr, nullptr, nullptr, nullptr, 0), nullptr);
  char guarded[8];
  std::memset(guarded, 'x', sizeof guarded);
  EXPECT_EQ(create(18, nullptr, nullptr, nullptr, nullptr, guarded, 0), nullptr);
  EXPECT_EQ(std::string(guarded, sizeof guarded), "xxxxxxxx");
  // A short buffer gets the start of the text, terminated.
  char shorter[9];
  EXPECT_EQ(create(18, nullptr, nullptr, nullptr, nullptr, shorter, sizeof shorter), nullptr);
  EXPECT_STREQ(shorter, "Incompat");
}

class LibraryHandleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(library_.loaded()) << dlerror();
    char err[KORV_PT_ERROR_BUFFER_BYTES] = {};
    backend_ = library_.get<decltype(korv_pt_create)>("korv_pt_create")(19, "any", nullptr, err, sizeof err);
    ASSERT_NE(backend_, nullptr) << err;
  }
  void TearDown() override { library_.get<decltype(korv_pt_destroy)>("korv_pt_destroy")(backend_); }
  template <class F>
  F* fn(const char* name) {
    return library_.get<F>(name);
  }

  Library library_;
  KorvPtBackend* backend_ = nullptr;
  char err_[KORV_PT_ERROR_BUFFER_BYTES] = {};
};

TEST_F(LibraryHandleTest, AnOverBudgetPreloadLeavesTheBufferEmpty) {
  test::MeshData floor = test::quad(0);
  test::add_instance(floor, test::translation(0, 0, 0));
  Mesh mesh = test::as_mesh(floor);
  mesh.vertex_count = 4294967295u;  // the estimate alone decides; nothing behind it is read
  test::Maps maps;
  auto preload = fn<decltype(korv_pt_preload)>("korv_pt_preload");
  EXPECT_EQ(preload(backend_, 5, &mesh, 1, maps.data(), true, err_, sizeof err_), 0);
  EXPECT_EQ(err_[0], 0);
  EXPECT_EQ(fn<decltype(korv_pt_scene_status)>("korv_pt_scene_status")(backend_, 5), 0);
}

TEST_F(LibraryHandleTest, DeliveryDescriptorsAreChecked) {
  auto outputs = fn<decltype(korv_pt_gpu_outputs)>("korv_pt_gpu_outputs");
  std::vector<uint16_t> staging(8 * 8 * 4);
  int token = 0;
  struct Case {
    const char* name;
    GpuDeliveryDescriptor descriptor;
    size_t count;
    const char* text;
  };
  const Case cases[] = {
      {"kind 2", {staging.data(), &token, 0, 0, 8 * 8 * 8, 64, 2}, 1, "Invalid GPU delivery descriptor"},
      {"count 2", {staging.data(), &token, 0, 0, 8 * 8 * 8, 64, 3}, 2, "Invalid GPU delivery descriptor"},
      {"no queue", {staging.data(), nullptr, 0, 0, 8 * 8 * 8, 64, 3}, 1, "Missing GPU delivery objects"},
      {"odd rows", {staging.data(), &token, 0, 0, 8 * 8 * 8, 60, 3}, 1, "Invalid CPU delivery extent"},
      {"short", {staging.data(), &token, 0, 0, 8 * 7 * 8 + 8, 64, 3}, 1, "Invalid CPU delivery extent"},
  };
  for (const Case& c : cases) {
    std::memset(err_, 0, sizeof err_);
    EXPECT_EQ(outputs(backend_, &c.descriptor, c.count, err_, sizeof err_), 0) << c.name;
    EXPECT_STREQ(err_, c.text) << c.name;
  }
  GpuDeliveryDescriptor good = {staging.data(), &token, 0, 0, 8 * 8 * 8, 64, 3};
  EXPECT_EQ(outputs(backend_, &good, 1, err_, sizeof err_), 1) << err_;
  EXPECT_EQ(outputs(backend_, nullptr, 0, err_, sizeof err_), 1) << err_;
}

TEST_F(LibraryHandleTest, CallsWithoutAHandleOrSceneGiveTheirTexts) {
  Frame frame{};
  frame.width = frame.height = 4;
  uint16_t out[64];
  auto render = fn<decltype(korv_pt_render)>("korv_pt_render");
  EXPECT_EQ(render(nullptr, &frame, out, 64, err_, sizeof err_), 0);
  EXPECT_STREQ(err_, "Missing CPU renderer");
  EXPECT_EQ(render(backend_, &frame, out, 64, err_, sizeof err_), 0);
  EXPECT_STREQ(err_, "No CPU path-tracing scene is active");
  EXPECT_EQ(render(backend_, &frame, out, 60, err_, sizeof err_), 0);
  EXPECT_STREQ(err_, "Invalid CPU output buffer");
  auto poll = fn<decltype(korv_pt_poll_gpu)>("korv_pt_poll_gpu");
  EXPECT_EQ(poll(backend_, 1, false, err_, sizeof err_), 0);
  EXPECT_STREQ(err_, "Invalid CPU frame slot");
  EXPECT_EQ(poll(backend_, 0, false, err_, sizeof err_), 1);
  auto environment = fn<decltype(korv_pt_environment)>("korv_pt_environment");
  EXPECT_EQ(environment(backend_, nullptr, err_, sizeof err_), 0);
  EXPECT_STREQ(err_, "Missing environment descriptor");
  auto transforms = fn<decltype(korv_pt_transforms)>("korv_pt_transforms");
  float t[12] = {};
  EXPECT_EQ(transforms(backend_, t, 1, err_, sizeof err_), 0);
  EXPECT_STREQ(err_, "Mismatched CPU instance transforms");
}

TEST_F(LibraryHandleTest, RendersReadBackAndTreatZeroBouncesAsSix) {
  test::MeshData floor = test::quad(0, 3);
  test::add_instance(floor, test::translation(0, 0, 0));
  Mesh mesh = test::as_mesh(floor);
  test::Maps maps;
  auto upload = fn<decltype(korv_pt_upload)>("korv_pt_upload");
  auto render = fn<decltype(korv_pt_render)>("korv_pt_render");
  auto read_hdr = fn<decltype(korv_pt_read_hdr)>("korv_pt_read_hdr");
  auto create = fn<decltype(korv_pt_create)>("korv_pt_create");
  auto destroy = fn<decltype(korv_pt_destroy)>("korv_pt_destroy");
  Frame frame = test::camera_frame(8, 8);
  const float position[4] = {0, 0, 4, 0}, forward[4] = {0, 0, -1, 4}, up[4] = {0, 1, 0, 1};
  std::memcpy(frame.position, position, sizeof position);
  std::memcpy(frame.forward, forward, sizeof forward);
  std::memcpy(frame.up, up, sizeof up);
  test::uniform_environment(frame, 1);
  std::vector<uint16_t> images[2];
  for (int i = 0; i < 2; ++i) {
    KorvPtBackend* backend = create(19, nullptr, nullptr, err_, sizeof err_);
    ASSERT_NE(backend, nullptr) << err_;
    ASSERT_EQ(upload(backend, &mesh, 1, maps.data(), err_, sizeof err_), 1) << err_;
    frame.max_bounces = i == 0 ? 0 : 6;
    images[i].resize(8 * 8 * 4);
    ASSERT_EQ(render(backend, &frame, images[i].data(), images[i].size(), err_, sizeof err_), 1) << err_;
    std::vector<uint16_t> copy(8 * 8 * 4);
    ASSERT_EQ(read_hdr(backend, 8, 8, copy.data(), copy.size(), err_, sizeof err_), 1) << err_;
    EXPECT_EQ(copy, images[i]);
    EXPECT_EQ(read_hdr(backend, 4, 16, copy.data(), copy.size(), err_, sizeof err_), 0);
    EXPECT_STREQ(err_, "No matching CPU HDR frame");
    destroy(backend);
  }
  EXPECT_EQ(images[0], images[1]);
}

}  // namespace
}  // namespace korvaine::pt

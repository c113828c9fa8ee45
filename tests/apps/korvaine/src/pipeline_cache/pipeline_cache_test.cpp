// The persistent pipeline cache: file validation, saving, the registry and the cached
// creators, on lavapipe with validation on and XDG_CACHE_HOME in a temporary folder.
#include "apps/korvaine/src/pipeline_cache/pipeline_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "libs/base/sha256.h"
#include "libs/base/version.h"
#include "tests/platform/gpu/gpu_test_support.h"

namespace korvaine::pipeline_cache {
namespace {

namespace fs = std::filesystem;
using gpu::testing::joined;
using gpu::testing::TestGpu;

// Checks a pipeline cache that survives restarts, first as plain files and then on a real device.
// write_cache_file builds files by hand for the reader to accept or refuse, while the GPU tests go
// through open, lookup, save and drop. CacheFolder points XDG_CACHE_HOME at a new folder, and
// PipelineCacheGpu adds a device and a render state whose resource map holds the entry. A test
// must drop the entry before an open reads the file again, because a live entry is reused. GPU
// tests finish with expect_clean, after their own pipelines and shaders are gone.
std::vector<std::byte> bytes_of(std::string_view text) {
  const auto span = std::as_bytes(std::span(text));
  return {span.begin(), span.end()};
}

// A cache file as the application writes it, with an optional wrong digest.
void write_cache_file(const fs::path& path, const std::vector<std::byte>& payload,
                      bool corrupt_digest = false) {
  fs::create_directories(path.parent_path());
  // The digest covers the payload alone, so a test can change the magic afterwards and still have
  // a matching digest.
  base::Sha256Digest digest = base::sha256(
      std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
  // Flipping a single bit is enough: the stored digest then differs from the computed one whatever
  // the payload is.
  if (corrupt_digest) digest[5] ^= 0x40;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // The layout is 8 magic bytes, the 32-byte SHA-256 digest, then the payload from offset 40. An
  // empty payload therefore gives a 40-byte file, and the 39-byte case below is one short of a
  // full header.
  out.write("KORVPC01", 8);
  out.write(reinterpret_cast<const char*>(digest.data()), digest.size());
  out.write(reinterpret_cast<const char*>(payload.data()), std::streamsize(payload.size()));
}

class CacheFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/korvaine-pipeline-cache-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    // The value is copied into a string before setenv runs, since setenv may invalidate the
    // pointer getenv returned. An unset variable leaves old_ empty, which TearDown restores by
    // unsetting it again.
    if (const char* old = std::getenv("XDG_CACHE_HOME")) old_ = old;
    ::setenv("XDG_CACHE_HOME", root_.c_str(), 1);
  }
  void TearDown() override {
    if (old_) {
      ::setenv("XDG_CACHE_HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CACHE_HOME");
    }
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::error_code error;
    fs::remove_all(root_, error);
  }
  // Spells out where the application should put its files under XDG_CACHE_HOME, so that tests can
  // plant files there and look for them without asking the code under test.
  fs::path folder() const { return root_ / "Korvaine" / "pipeline-cache"; }

  fs::path root_;
  std::optional<std::string> old_;
};

TEST_F(CacheFolder, file_validation) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    bool accepted;
    // Compared only for accepted files; the refused cases just carry 0.
    std::size_t expected_payload;
    bool reads;  // whether any byte is read
  };
  const std::vector<std::byte> hello = bytes_of("hello pipelines");
  const Case cases[] = {
      {"header only, empty payload", [](const fs::path& p) { write_cache_file(p, {}); }, true, 0,
       true},
      {"payload", [&](const fs::path& p) { write_cache_file(p, hello); }, true, hello.size(), true},
      {"39 bytes",
       [](const fs::path& p) {
         write_cache_file(p, {});
         fs::resize_file(p, 39);
       },
       false, 0, false},
      {"one byte over the limit (sparse)",
       [](const fs::path& p) {
         write_cache_file(p, {});
         // Growing the file by resize leaves a hole, so the case needs no real data on disk. The
         // size is exactly one byte more than a full header plus the largest payload, and must be
         // refused before any read.
         fs::resize_file(p, cache_file_header_bytes + max_cache_payload_bytes + 1);
       },
       false, 0, false},
      {"bad digest", [&](const fs::path& p) { write_cache_file(p, hello, true); }, false, 0, true},
      {"wrong magic",
       [&](const fs::path& p) {
         write_cache_file(p, hello);
         // Opening for both in and out keeps the existing content, so only the first 8 bytes
         // change. Length and digest stay valid, which leaves the magic as the sole reason to
         // refuse the file.
         std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
         f.write("KORVPC02", 8);
       },
       false, 0, true},
      {"missing", [](const fs::path&) {}, false, 0, false},
      {"FIFO",
       [](const fs::path& p) {
         fs::create_directories(p.parent_path());
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
       },
       false, 0, false},
      {"folder", [](const fs::path& p) { fs::create_directories(p); }, false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own file name, so no case sees another's leftovers, and "payload.bin" is
    // still there for the check after the loop.
    const fs::path path = folder() / (std::string(c.name) + ".bin");
    c.make(path);
    std::size_t reads = 0;
    const auto started = std::chrono::steady_clock::now();
    const auto data =
        read_pipeline_cache_file(path, {.on_file_read = [&](std::size_t) { ++reads; }});
    // A FIFO without a writer would block a plain open for ever.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(data.has_value(), c.accepted);
    if (data && c.accepted) {
      EXPECT_EQ(data->size(), c.expected_payload);
    }
    // Separates refusals made from the file's size or kind, with no read at all, from those that
    // need the content, such as a bad digest or wrong magic.
    EXPECT_EQ(reads > 0, c.reads) << reads;
  }
  // The loop compares only sizes; this compares the payload bytes themselves.
  EXPECT_EQ(*read_pipeline_cache_file(folder() / "payload.bin"), hello);
}

TEST(PipelineCacheFile, name_is_version_and_key) {
  // With version 1.2.3 the result would be /c/1.2.3-korvaine-pipeline-cache-Vulkan-4-5.bin. Having
  // the version in the name keeps one application version from loading another's file.
  EXPECT_EQ(pipeline_cache_file_path("/c", "korvaine-pipeline-cache-Vulkan-4-5"),
            fs::path("/c") / (std::string(base::application_version()) +
                              "-korvaine-pipeline-cache-Vulkan-4-5.bin"));
}

class PipelineCacheGpu : public CacheFolder {
 protected:
  void SetUp() override {
    CacheFolder::SetUp();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use the
    // device without checking it again.
    if (!gpu_.ok()) GTEST_FAIL() << "no CPU Vulkan device: " << gpu_.error;
    ASSERT_TRUE(gpu_.validation()) << "the Vulkan validation layer is not installed";
    state_.instance = gpu::Instance();
    state_.adapter = gpu_.adapter();
    state_.device = gpu_.device();
    state_.queue = gpu_.queue();
  }
  // Drops every entry and GPU object, then checks the validation layer said nothing.
  void expect_clean() {
    // Order matters: the entries go first, then the state's own handles, and only then are the
    // messages collected. A GPU object still held by the test at this point could be reported as
    // leaked.
    state_.resources->map.clear();
    state_ = shell::RenderState();
    const auto messages = gpu_.finish();
    EXPECT_TRUE(messages.empty()) << joined(messages);
  }
  // Returns a new strong reference. Used as a temporary it is gone at the end of the statement,
  // but a test that stores it keeps the entry alive beyond drop_entry.
  std::shared_ptr<PersistentPipelineCache> entry() { return pipeline_cache_lookup(state_.device); }
  fs::path cache_path() const {
    return pipeline_cache_file_path(folder(), state_.adapter.pipeline_cache_key());
  }
  // Drops the callback resources' strong reference, as the shell does at exit.
  void drop_entry() {
    // Erasing changes the map, so it needs the exclusive lock; the caller must not already hold
    // this lock, even shared.
    std::unique_lock lock(state_.resources->lock);
    state_.resources->map.erase<PipelineCacheResource>();
  }

  TestGpu gpu_;
  // Declared after gpu_ and so destroyed before it, which releases these handles first even when a
  // test stops early and never reaches expect_clean.
  shell::RenderState state_;
};

TEST_F(PipelineCacheGpu, round_trip_through_the_driver) {
  {
    pipeline_cache_open(state_);
    ASSERT_TRUE(entry());
    EXPECT_FALSE(entry()->cache.was_rejected());
    {
      // The extra block ends the shared lock here. Were it still held, drop_entry further down
      // would block on the same lock for ever.
      std::shared_lock lock(state_.resources->lock);
      const auto* held = state_.resources->map.get<PipelineCacheResource>();
      ASSERT_NE(held, nullptr);
      EXPECT_EQ(held->entry, entry());
    }
    auto layout = state_.device.create_pipeline_layout({});
    auto vs = state_.device.create_shader_module(
        {.label = "korvaine test vertex",
         .stage = gpu::ShaderStageKind::vertex,
         .source = "#version 450\nvoid main() { gl_Position = vec4(0.0); }\n"});
    ASSERT_TRUE(vs) << vs.error();
    // A vertex stage with a depth-stencil state is enough for a valid pipeline, so the test needs
    // no fragment shader or colour target.
    auto pipeline =
        create_render_pipeline_cached(state_.device, {.label = "korvaine test cached",
                                                      .layout = &*layout,
                                                      .vertex = &*vs,
                                                      .depth_stencil = gpu::DepthStencilState{}});
    ASSERT_TRUE(pipeline) << pipeline.error();
    EXPECT_FALSE(fs::exists(cache_path()));  // the render creator never saves
    pipeline_cache_save(state_.device);
    const auto saved = read_pipeline_cache_file(cache_path());
    ASSERT_TRUE(saved);
    // lavapipe returns only the 32-byte header, so check the round trip, not a speed-up.
    EXPECT_GE(saved->size(), 32u);
    // Masking with perms::all leaves the nine rwx bits: 0700 is expected for the folder and 0600
    // for the file, so other users can neither list nor read the cache.
    EXPECT_EQ(fs::status(folder()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(cache_path()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // Without this the next open would find the live entry and never touch the file just saved.
    drop_entry();
    EXPECT_FALSE(entry());  // the registry forgets an entry when its last holder goes
    std::size_t reads = 0;
    pipeline_cache_open(state_, {.on_file_read = [&](std::size_t) { ++reads; }});
    ASSERT_TRUE(entry());
    EXPECT_GT(reads, 0u);
    EXPECT_FALSE(entry()->cache.was_rejected());

    // A live entry is reused: the file is not read again.
    reads = 0;
    // Holding the old entry while comparing makes pointer equality meaningful: a newly made entry
    // could not have the same address.
    const auto first = entry();
    pipeline_cache_open(state_, {.on_file_read = [&](std::size_t) { ++reads; }});
    EXPECT_EQ(reads, 0u);
    EXPECT_EQ(entry(), first);
  }
  // The block above has ended, so the layout, shader, pipeline and the stored entry reference are
  // already released.
  expect_clean();
}

TEST_F(PipelineCacheGpu, bad_and_foreign_files_give_an_empty_cache_that_the_next_save_replaces) {
  struct Case {
    const char* name;
    bool corrupt_digest;
    bool foreign_header;
    // A bad digest stops the file in our own reader, so the driver gets nothing to reject. The
    // foreign header has a correct digest, reaches the driver and is rejected there.
    bool rejected;
  };
  const Case cases[] = {
      {"bad digest", true, false, false},
      {"foreign Vulkan header", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A cache header of another vendor and device: length 32, version 1, then a UUID.
    std::vector<std::byte> payload(32, std::byte{0x11});
    const std::uint32_t header[4] = {32, 1, 0x1234, 0x5678};
    // Copies 16 bytes, the four header words; the other 16 bytes keep 0x11 and stand as the UUID.
    std::memcpy(payload.data(), header, sizeof header);
    if (!c.foreign_header) payload = bytes_of("not what the driver wrote");
    write_cache_file(cache_path(), payload, c.corrupt_digest);
    pipeline_cache_open(state_);
    ASSERT_TRUE(entry());
    EXPECT_EQ(entry()->cache.was_rejected(), c.rejected);
    pipeline_cache_save(state_.device);
    const auto saved = read_pipeline_cache_file(cache_path());
    ASSERT_TRUE(saved);
    // The save must have replaced the planted payload, and the reopening below shows that the
    // driver accepts what was written instead.
    EXPECT_NE(*saved, payload);
    drop_entry();
    pipeline_cache_open(state_);
    ASSERT_TRUE(entry());
    EXPECT_FALSE(entry()->cache.was_rejected());
    // Lets the next case's open read its own planted file instead of reusing this entry.
    drop_entry();
  }
  expect_clean();
}

TEST_F(PipelineCacheGpu, payload_limit_applies_to_saves) {
  struct Case {
    std::uint64_t size;
    bool written;
  };
  for (const Case c :
       {Case{max_cache_payload_bytes, true}, Case{max_cache_payload_bytes + 1, false}}) {
    SCOPED_TRACE(c.size);
    std::error_code ignored;
    // The first case leaves a full-size file behind. If it stayed, the second case would find a
    // file although its save wrote none.
    fs::remove(cache_path(), ignored);
    // The hook supplies the data to save in place of the driver's, which makes the exact size
    // possible. It refers to the loop's c, so the entry is dropped before the iteration ends.
    pipeline_cache_open(state_, {.cache_data = [&]() -> base::Result<std::vector<std::byte>> {
                          std::vector<std::byte> data(c.size, std::byte{0x5A});
                          data.back() = std::byte{0x01};
                          return data;
                        }});
    ASSERT_TRUE(entry());
    pipeline_cache_save(state_.device);
    EXPECT_EQ(fs::exists(cache_path()), c.written);
    if (c.written) {
      EXPECT_EQ(fs::file_size(cache_path()), cache_file_header_bytes + c.size);
      const auto read = read_pipeline_cache_file(cache_path());
      ASSERT_TRUE(read);
      EXPECT_EQ(read->size(), c.size);
    }
    drop_entry();
  }
  expect_clean();
}

TEST_F(PipelineCacheGpu, no_key_means_no_folder_and_no_entry) {
  // An empty key stands for an adapter that cannot name its cache. Open then registers nothing,
  // and the save that follows must be harmless and create no folder, not even the parent.
  pipeline_cache_open(state_, {.cache_key = [](const gpu::Adapter&) { return std::string(); }});
  EXPECT_FALSE(entry());
  pipeline_cache_save(state_.device);
  EXPECT_FALSE(fs::exists(folder()));
  EXPECT_FALSE(fs::exists(root_ / "Korvaine"));
  expect_clean();
}

TEST_F(PipelineCacheGpu, stale_temporary_files_are_removed_fresh_ones_kept) {
  fs::create_directories(folder());
  const fs::path stale = folder() / ".1.7.4-key.bin.tmp-123-0";
  const fs::path fresh = folder() / ".1.7.4-key.bin.tmp-456-1";
  const fs::path other = folder() / "notes.txt";
  // Each stream is a temporary that closes at the end of its statement, so no late flush can
  // overwrite the times set below.
  for (const fs::path& p : {stale, fresh, other}) std::ofstream(p) << "partial";
  const auto two_hours_ago = fs::file_time_type::clock::now() - std::chrono::hours(2);
  fs::last_write_time(stale, two_hours_ago);
  // This file is as old as the stale one but lacks the temporary-file name, which shows that age
  // alone does not get a file deleted.
  fs::last_write_time(other, two_hours_ago);
  pipeline_cache_open(state_);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(other));
  expect_clean();
}

TEST_F(PipelineCacheGpu, concurrent_saves_leave_one_complete_file) {
  // Each save returns a payload filled with one thread's byte; a mixture would show two.
  thread_local std::uint8_t fill = 0;
  // The hook needs no capture because fill is thread_local: it reads the copy of whichever thread
  // runs the save. The main thread's copy stays 0, a value the check below would refuse.
  pipeline_cache_open(state_, {.cache_data = []() -> base::Result<std::vector<std::byte>> {
                        return std::vector<std::byte>(64 * 1024, std::byte{fill});
                      }});
  ASSERT_TRUE(entry());
  auto saver = [&](std::uint8_t value) {
    fill = value;
    for (int i = 0; i < 200; ++i) pipeline_cache_save(state_.device);
  };
  std::thread a(saver, std::uint8_t{0xA1});
  std::thread b(saver, std::uint8_t{0xB2});
  a.join();
  b.join();
  const auto saved = read_pipeline_cache_file(cache_path());
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->size(), 64u * 1024u);
  const std::byte first = saved->front();
  EXPECT_TRUE(first == std::byte{0xA1} || first == std::byte{0xB2});
  // All 65536 bytes must equal the first one, so a file mixed from both threads' saves fails here.
  EXPECT_EQ(std::count(saved->begin(), saved->end(), first), std::ptrdiff_t(saved->size()));
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder())) ++files;
  EXPECT_EQ(files, 1u);  // no temporary file left behind
  expect_clean();
}

TEST_F(PipelineCacheGpu, only_the_compute_creator_saves) {
  {
    int saves = 0;
    // The counter is captured by reference, so it has to outlive the entry; drop_entry below comes
    // well before the block ends.
    pipeline_cache_open(state_, {.on_save = [&] { ++saves; }});
    auto layout = state_.device.create_pipeline_layout({});
    auto vs = state_.device.create_shader_module(
        {.label = "korvaine test vertex",
         .stage = gpu::ShaderStageKind::vertex,
         .source = "#version 450\nvoid main() { gl_Position = vec4(0.0); }\n"});
    auto cs = state_.device.create_shader_module(
        {.label = "korvaine test compute",
         .stage = gpu::ShaderStageKind::compute,
         .source = "#version 450\nlayout(local_size_x = 1) in;\nvoid main() {}\n"});
    ASSERT_TRUE(vs && cs);
    for (int i = 0; i < 2; ++i) {
      auto render =
          create_render_pipeline_cached(state_.device, {.label = "korvaine test cached",
                                                        .layout = &*layout,
                                                        .vertex = &*vs,
                                                        .depth_stencil = gpu::DepthStencilState{}});
      ASSERT_TRUE(render) << render.error();
    }
    EXPECT_EQ(saves, 0);
    // The description is the same each time, yet the count must rise by exactly one per creation:
    // 1, 2, 3.
    for (int i = 1; i <= 3; ++i) {
      auto compute = create_compute_pipeline_cached(
          state_.device,
          {.label = "korvaine test cached compute", .layout = &*layout, .compute = &*cs});
      ASSERT_TRUE(compute) << compute.error();
      EXPECT_EQ(saves, i);
    }
    EXPECT_TRUE(read_pipeline_cache_file(cache_path()));

    // Without an entry both creators still build, uncached.
    drop_entry();
    EXPECT_TRUE(
        create_render_pipeline_cached(state_.device, {.label = "korvaine test uncached",
                                                      .layout = &*layout,
                                                      .vertex = &*vs,
                                                      .depth_stencil = gpu::DepthStencilState{}}));
    EXPECT_TRUE(create_compute_pipeline_cached(
        state_.device,
        {.label = "korvaine test uncached compute", .layout = &*layout, .compute = &*cs}));
    // Still 3, so the uncached compute creation triggered no save.
    EXPECT_EQ(saves, 3);
  }
  expect_clean();
}

}  // namespace
}  // namespace korvaine::pipeline_cache

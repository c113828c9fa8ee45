#include "apps/korvaine/src/document/step_cache/step_cache.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>

#include "libs/base/sha256.h"
#include "tests/support/temp_folder.h"

namespace korvaine::document {
namespace {
namespace fs = std::filesystem;

using test_support::TempFolder;

// Points the user caches at a temporary folder for one test.
class CacheHome {
 public:
  CacheHome() {
    const char* old = std::getenv("XDG_CACHE_HOME");
    if (old) old_ = old;
    ::setenv("XDG_CACHE_HOME", temp_.path().c_str(), 1);
  }
  ~CacheHome() {
    if (old_) {
      ::setenv("XDG_CACHE_HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CACHE_HOME");
    }
  }
  fs::path folder() const { return temp_.path() / "Korvaine" / "step-mesh-v4"; }

 private:
  TempFolder temp_;
  std::optional<std::string> old_;
};

// Two triangles of two solids, one coloured, with a small hierarchy.
CadTessellation sample_mesh() {
  CadTessellation mesh;
  mesh.positions = {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0};
  mesh.normals = {0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1};
  mesh.indices = {0, 1, 2, 1, 3, 2};
  mesh.triangle_colors = {0xff0000ffu, 0};
  mesh.triangle_solids = {0, 1};
  mesh.nodes = {{std::nullopt, "Assembly", {}}, {0, "Box", {0}}, {0, "Cylinder", {1}}};
  mesh.layers = {{"Layer A", {0, 1}}};
  return mesh;
}

void write_bytes(const fs::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Replaces the trailing digest so a deliberately inconsistent body still passes the digest.
void redigest(std::vector<std::uint8_t>& bytes) {
  auto digest = base::sha256(std::span<const std::uint8_t>(bytes.data(), bytes.size() - 32));
  std::memcpy(bytes.data() + bytes.size() - 32, digest.data(), 32);
}

void put_u32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
  std::memcpy(bytes.data() + at, &value, 4);
}

void put_f64(std::vector<std::uint8_t>& bytes, std::size_t at, double value) {
  std::memcpy(bytes.data() + at, &value, 8);
}

TEST(StepCache, round_trips_the_record_in_the_documented_layout) {
  CadTessellation mesh = sample_mesh();
  auto bytes = encode_step_cache_entry(mesh);
  ASSERT_TRUE(bytes);
  const std::string json =
      R"({"nodes":[{"parent":null,"name":"Assembly","solids":[]},{"parent":0,"name":"Box",)"
      R"("solids":[0]},{"parent":0,"name":"Cylinder","solids":[1]}],)"
      R"("layers":[{"name":"Layer A","solids":[0,1]}]})";
  // 56 + 8P + 8N + 4I + 8T + J
  EXPECT_EQ(bytes->size(), 56u + 8 * 12 + 8 * 12 + 4 * 6 + 8 * 2 + json.size());
  EXPECT_EQ(std::string(bytes->begin(), bytes->begin() + 8), "KVSTEP05");
  const std::size_t json_at = 24 + 8 * 12 + 8 * 12 + 4 * 6 + 8 * 2;
  EXPECT_EQ(std::string(bytes->begin() + json_at, bytes->begin() + json_at + json.size()), json);

  auto back = decode_step_cache_entry(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, mesh);
}

TEST(StepCache, every_damaged_or_inconsistent_entry_is_a_miss) {
  const auto good = *encode_step_cache_entry(sample_mesh());
  const std::size_t positions_at = 20, normals_at = 20 + 96, indices_at = 20 + 192;
  const std::size_t json_length_at = indices_at + 24 + 16;
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    bool redigest;
  };
  const Case cases[] = {
      {"truncated by one byte", [](auto& b) { b.pop_back(); }, false},
      {"one extra byte", [](auto& b) { b.push_back(0); }, false},
      {"one extra byte, digest fixed", [](auto& b) { b.insert(b.end() - 32, 0); }, true},
      {"foreign magic", [](auto& b) { b[7] = '4'; }, true},
      {"normal count differs", [](auto& b) { put_u32(b, 12, 9); }, true},
      {"index count not a multiple of 3", [](auto& b) { put_u32(b, 16, 5); }, true},
      {"no positions", [](auto& b) { put_u32(b, 8, 0); }, true},
      {"huge position count", [](auto& b) { put_u32(b, 8, 0xfffffff0u); }, true},
      {"NaN position", [&](auto& b) { put_f64(b, positions_at + 8, std::nan("")); }, true},
      {"infinite normal",
       [&](auto& b) { put_f64(b, normals_at, std::numeric_limits<double>::infinity()); }, true},
      {"index equal to the vertex count", [&](auto& b) { put_u32(b, indices_at + 4, 4); }, true},
      {"JSON longer than its limit",
       [&](auto& b) { put_u32(b, json_length_at, 16'777'217); }, true},
      {"JSON of another shape",
       [&](auto& b) { std::memcpy(b.data() + json_length_at + 6, "nodez", 5); }, true},
      {"node 0 is its own parent",
       [&](auto& b) {
         std::string json(b.begin() + json_length_at + 4, b.end() - 32);
         auto at = json.find("\"parent\":null");
         json.replace(at, 13, "\"parent\":0   ");
         std::memcpy(b.data() + json_length_at + 4, json.data(), json.size());
       },
       true},
      {"parent after the node",
       [&](auto& b) {
         std::string json(b.begin() + json_length_at + 4, b.end() - 32);
         auto at = json.find("\"parent\":0");
         json.replace(at, 10, "\"parent\":2");
         std::memcpy(b.data() + json_length_at + 4, json.data(), json.size());
       },
       true},
  };
  for (const Case& c : cases) {
    auto bytes = good;
    c.damage(bytes);
    if (c.redigest) redigest(bytes);
    EXPECT_FALSE(decode_step_cache_entry(bytes)) << c.name;
  }
  // One changed byte anywhere before the digest.
  for (std::size_t at = 0; at + 32 < good.size(); ++at) {
    auto bytes = good;
    bytes[at] ^= 0x5a;
    ASSERT_FALSE(decode_step_cache_entry(bytes)) << "byte " << at;
  }
  for (std::size_t size = 0; size < good.size(); ++size) {
    ASSERT_FALSE(decode_step_cache_entry(std::span(good).first(size))) << "cut to " << size;
  }
}

TEST(StepCache, accepts_a_hierarchy_without_parent_fields_and_refuses_bad_records_to_store) {
  CadTessellation mesh = sample_mesh();
  auto bytes = *encode_step_cache_entry(mesh);
  // A node without a parent key reads as a root: rewrite "parent":null, as a field the reader
  // may not see, by re-encoding the JSON by hand.
  const std::string json = R"({"nodes":[{"name":"A","solids":[0]}],"layers":[]})";
  const std::size_t json_length_at = 20 + 192 + 24 + 16;
  bytes.resize(json_length_at);
  std::uint32_t length = static_cast<std::uint32_t>(json.size());
  bytes.insert(bytes.end(), reinterpret_cast<std::uint8_t*>(&length),
               reinterpret_cast<std::uint8_t*>(&length) + 4);
  bytes.insert(bytes.end(), json.begin(), json.end());
  bytes.resize(bytes.size() + 32);
  redigest(bytes);
  auto back = decode_step_cache_entry(bytes);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->nodes.size(), 1u);
  EXPECT_FALSE(back->nodes[0].parent);

  CadTessellation short_colors = sample_mesh();
  short_colors.triangle_colors.pop_back();
  EXPECT_FALSE(encode_step_cache_entry(short_colors));
  CadTessellation long_json = sample_mesh();
  long_json.nodes[0].name.assign(step_cache_max_json_bytes, 'x');
  EXPECT_FALSE(encode_step_cache_entry(long_json));
}

TEST(StepCache, keys_cover_the_kind_the_salt_and_the_bytes) {
  CacheHome home;
  TempFolder temp;
  for (const char* name : {"part.stp", "part.igs", "copy.stp"}) {
    std::ofstream(temp.path() / name) << "ISO-10303-21; same bytes";
  }
  auto stp = step_cache_path(temp.path() / "part.stp", false, "bridge 1");
  auto igs = step_cache_path(temp.path() / "part.igs", true, "bridge 1");
  auto copy = step_cache_path(temp.path() / "copy.stp", false, "bridge 1");
  auto other_bridge = step_cache_path(temp.path() / "part.stp", false, "bridge 2");
  ASSERT_TRUE(stp && igs && copy && other_bridge);
  EXPECT_EQ(stp->parent_path(), home.folder());
  EXPECT_TRUE(is_step_cache_entry_name(stp->filename().string()));
  EXPECT_NE(*stp, *igs);
  EXPECT_EQ(*stp, *copy);
  EXPECT_NE(*stp, *other_bridge);
  EXPECT_FALSE(step_cache_path(temp.path() / "missing.stp", false, "bridge 1"));
  EXPECT_FALSE(step_cache_path(temp.path(), false, "bridge 1"));
  EXPECT_FALSE(fs::exists(home.folder()));  // computing a path creates nothing
}

TEST(StepCache, store_then_load_is_a_hit_and_damaged_files_are_misses) {
  CacheHome home;
  const fs::path entry = home.folder() / std::string(64, 'a');
  step_cache_store(entry, sample_mesh(), default_step_cache_limit_gib);
  auto hit = step_cache_load(entry);
  ASSERT_TRUE(hit);
  EXPECT_EQ(*hit, sample_mesh());
  struct stat info {};
  ASSERT_EQ(::stat(home.folder().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(std::distance(fs::directory_iterator(home.folder()), {}), 1);  // no temporary left

  // A header promising more than the file holds is refused before the body is read.
  auto bytes = *encode_step_cache_entry(sample_mesh());
  put_u32(bytes, 8, 0x7ffffffdu);
  put_u32(bytes, 12, 0x7ffffffdu);
  write_bytes(entry, bytes);
  EXPECT_FALSE(step_cache_load(entry));
  EXPECT_FALSE(step_cache_load(home.folder() / std::string(64, 'b')));
  EXPECT_FALSE(step_cache_load(home.folder()));

  // A store over an existing entry replaces it.
  step_cache_store(entry, sample_mesh(), std::nullopt);
  EXPECT_TRUE(step_cache_load(entry));
  ASSERT_EQ(::stat(entry.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // An entry that became a directory is a miss once, then the store heals it.
  fs::remove(entry);
  fs::create_directories(entry / "inside");
  EXPECT_FALSE(step_cache_load(entry));
  step_cache_store(entry, sample_mesh(), std::nullopt);
  auto healed = step_cache_load(entry);
  ASSERT_TRUE(healed);
  EXPECT_EQ(*healed, sample_mesh());
}

void write_aged(const fs::path& path, std::size_t size, std::time_t mtime_s) {
  std::ofstream(path, std::ios::binary) << std::string(size, 'x');
  timespec times[2] = {{mtime_s, 0}, {mtime_s, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(StepCache, eviction_removes_the_oldest_entries_and_stale_temporaries_only) {
  TempFolder temp;
  const fs::path& folder = temp.path();
  const std::time_t now = std::time(nullptr);
  const std::string oldest(64, '1'), middle(64, '2'), newest(64, 'F');
  write_aged(folder / oldest, 400, now - 300);
  write_aged(folder / middle, 400, now - 200);
  write_aged(folder / newest, 400, now - 100);
  write_aged(folder / "notes.txt", 5000, now - 9000);
  write_aged(folder / std::string(63, '3'), 5000, now - 9000);
  write_aged(folder / (std::string(64, '4') + ".bin"), 5000, now - 9000);
  const std::string stale_temp = "." + std::string(64, '5') + ".tmp-123-0";
  const std::string young_temp = "." + std::string(64, '6') + ".tmp-123-1";
  write_aged(folder / stale_temp, 100, now - 7200);
  write_aged(folder / young_temp, 100, now - 60);
  fs::create_symlink(folder / "notes.txt", folder / std::string(64, '7'));

  EXPECT_EQ(evict_step_cache(folder, 1024), 800u);  // 1200 > 1024: the oldest goes
  EXPECT_FALSE(fs::exists(folder / oldest));
  EXPECT_TRUE(fs::exists(folder / middle));
  EXPECT_TRUE(fs::exists(folder / newest));
  EXPECT_FALSE(fs::exists(folder / stale_temp));
  EXPECT_TRUE(fs::exists(folder / young_temp));
  for (const char* kept : {"notes.txt"}) EXPECT_TRUE(fs::exists(folder / kept));
  EXPECT_TRUE(fs::exists(folder / std::string(63, '3')));
  EXPECT_TRUE(fs::is_symlink(folder / std::string(64, '7')));

  EXPECT_EQ(evict_step_cache(folder, 800), 800u);  // exactly the limit stays
  EXPECT_EQ(evict_step_cache(folder, 100), 0u);    // an entry larger than the limit goes too
  EXPECT_FALSE(fs::exists(folder / newest));
}

TEST(StepCache, names_of_entries_and_temporaries) {
  struct Case {
    std::string name;
    bool entry;
    bool temp;
  };
  const std::string hex(64, 'a');
  const Case cases[] = {
      {hex, true, false},
      {std::string(64, 'E'), true, false},
      {std::string(63, 'a'), false, false},
      {std::string(65, 'a'), false, false},
      {std::string(63, 'a') + "g", false, false},
      {hex + ".bin", false, false},
      {"." + hex + ".tmp-42-7", false, true},
      {"." + hex + ".tmp-42", false, false},
      {hex + ".42.tmp", false, true},
      {hex + "..tmp", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_step_cache_entry_name(c.name), c.entry) << c.name;
    EXPECT_EQ(is_step_cache_temp_name(c.name), c.temp) << c.name;
  }
}

}  // namespace
}  // namespace korvaine::document

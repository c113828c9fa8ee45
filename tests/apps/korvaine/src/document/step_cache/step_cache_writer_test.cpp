#include "apps/korvaine/src/document/step_cache/step_cache_writer.h"

#include <gtest/gtest.h>

#include <memory>

#include "apps/korvaine/src/document/step_cache/step_cache.h"
#include "tests/apps/korvaine/src/document/step_cache/step_cache_writer_gate.h"
#include "tests/support/temp_folder.h"

namespace korvaine::document {
namespace {
namespace fs = std::filesystem;

std::shared_ptr<const CadTessellation> triangle(double lift) {
  auto mesh = std::make_shared<CadTessellation>();
  mesh->positions = {0, 0, lift, 1, 0, lift, 0, 1, lift};
  mesh->normals = {0, 0, 1, 0, 0, 1, 0, 0, 1};
  mesh->indices = {0, 1, 2};
  mesh->triangle_colors = {0xff00ff00u};
  mesh->triangle_solids = {0};
  mesh->nodes = {{std::nullopt, "Part", {0}}};
  return mesh;
}

TEST(StepCacheWriter, stores_in_the_background_in_order_and_releases_the_record) {
  test_support::TempFolder temp;
  const fs::path folder = temp.path() / "cache";
  const fs::path first = folder / std::string(64, '1');
  const fs::path second = folder / std::string(64, '2');
  const fs::path third = folder / std::string(64, '3');

  StepCacheWriterGate gate(first, triangle(0));
  ASSERT_TRUE(gate.holding());
  // Queued behind the held store: the call returns before anything is written.
  auto shared = triangle(1);
  queue_step_cache_store(second, shared, [] { return std::optional<std::uint32_t>{}; });
  queue_step_cache_store(third, triangle(2), [] { return std::optional<std::uint32_t>{}; });
  EXPECT_TRUE(fs::exists(first));
  EXPECT_FALSE(fs::exists(second));
  EXPECT_FALSE(fs::exists(third));
  EXPECT_GT(shared.use_count(), 1);  // shared with the queued job, not copied

  gate.release();
  wait_for_step_cache_stores();
  for (const auto& [entry, lift] : {std::pair{first, 0.0}, {second, 1.0}, {third, 2.0}}) {
    auto hit = step_cache_load(entry);
    ASSERT_TRUE(hit) << entry;
    EXPECT_EQ(*hit, *triangle(lift));
  }
  EXPECT_EQ(shared.use_count(), 1);
  // Written in queue order: each later entry is at least as new as the one before.
  EXPECT_LE(fs::last_write_time(first), fs::last_write_time(second));
  EXPECT_LE(fs::last_write_time(second), fs::last_write_time(third));
}

TEST(StepCacheWriter, a_failed_store_leaves_nothing_and_later_stores_still_run) {
  test_support::TempFolder temp;
  // A file where the cache folder should be: the store cannot create its folder.
  const fs::path blocked = temp.text_file("blocked", "not a folder");
  queue_step_cache_store(blocked / std::string(64, 'a'), triangle(0), {});
  const fs::path good = temp.path() / "cache" / std::string(64, 'b');
  queue_step_cache_store(good, triangle(0), {});
  wait_for_step_cache_stores();
  EXPECT_TRUE(fs::is_regular_file(blocked));
  EXPECT_TRUE(step_cache_load(good));
  EXPECT_EQ(std::distance(fs::directory_iterator(temp.path() / "cache"), {}), 1);
}

}  // namespace
}  // namespace korvaine::document

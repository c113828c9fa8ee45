// The ZIP archive reader: directory, lookup, stored and deflated reads, limits and hostile bytes.
#include "formats/zip/zip_archive.h"

#include <gtest/gtest.h>

#include "libs/base/files.h"
#include "tests/support/hostile_bytes.h"
#include "tests/support/refused_or_valid.h"
#include "tests/support/temp_folder.h"
#include "tests/support/zip_writer.h"

namespace korvaine::zip {
namespace {

using test_support::TempFolder;

std::string repeated(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + i % 7));
  return s;
}

std::filesystem::path sample(const TempFolder& folder) {
  const auto path = folder.path() / "sample.zip";
  EXPECT_TRUE(test_support::write_zip(path, {{"root.usda", "#usda 1.0\n", false},
                                             {"textures/wood.png", repeated(5000), true},
                                             {"empty.txt", "", false}}));
  return path;
}

std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(ZipArchive, lists_finds_and_reads_stored_and_deflated_entries) {
  TempFolder folder;
  auto archive = ZipArchive::open_file(sample(folder));
  ASSERT_TRUE(archive.ok()) << archive.error();
  ASSERT_EQ(archive->entries().size(), 3u);
  EXPECT_EQ(archive->entries()[0].name, "root.usda");
  EXPECT_TRUE(archive->entries()[0].stored);
  EXPECT_TRUE(archive->entries()[1].deflated);
  EXPECT_EQ(archive->entries()[1].size, 5000u);
  EXPECT_LT(archive->entries()[1].compressed_size, 5000u);
  EXPECT_EQ(archive->find("textures/wood.png"), 1u);
  EXPECT_FALSE(archive->find("textures/WOOD.png").has_value());
  EXPECT_EQ(text_of(*archive->read(0)), "#usda 1.0\n");
  EXPECT_EQ(text_of(*archive->read(1)), repeated(5000));
  EXPECT_TRUE(archive->read(2)->empty());
  auto view = archive->stored_bytes(0);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(view->data()), view->size()), "#usda 1.0\n");
  EXPECT_FALSE(archive->stored_bytes(1).has_value());
}

TEST(ZipArchive, a_checked_view_of_a_stored_entry_fails_on_a_damaged_byte) {
  TempFolder folder;
  auto bytes = base::read_file(sample(folder), 1 << 20);
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  auto intact = ZipArchive::open_bytes(std::make_shared<const std::vector<std::uint8_t>>(*bytes), {.label = "USDZ"});
  ASSERT_TRUE(intact.ok()) << intact.error();
  auto view = intact->checked_stored_bytes(0);
  ASSERT_TRUE(view.ok()) << view.error();
  ASSERT_TRUE(view->has_value());
  EXPECT_EQ((**view).size(), 10u);
  EXPECT_EQ(intact->bytes_owner()->data() + intact->entries()[0].data_offset, (**view).data());
  EXPECT_FALSE(intact->checked_stored_bytes(1)->has_value());  // deflated: no view

  // The same archive with one byte of the stored entry changed: its CRC no longer matches.
  std::vector<std::uint8_t> damaged = *bytes;
  damaged[intact->entries()[0].data_offset + 1] ^= 0x20;
  auto archive = ZipArchive::open_bytes(std::make_shared<const std::vector<std::uint8_t>>(damaged), {.label = "USDZ"});
  ASSERT_TRUE(archive.ok()) << archive.error();
  EXPECT_EQ(archive->checked_stored_bytes(0).error(), "USDZ entry root.usda fails its CRC check");
}

TEST(ZipArchive, limits_have_their_own_texts) {
  TempFolder folder;
  const auto path = sample(folder);
  auto small = ZipArchive::open_file(path, {.max_entry_bytes = 4096, .label = "USDZ"});
  ASSERT_TRUE(small.ok()) << small.error();
  EXPECT_EQ(small->read(1).error(), "USDZ entry textures/wood.png exceeds the limit of 4096 bytes");
  EXPECT_TRUE(small->read(0).ok());
  auto few = ZipArchive::open_file(path, {.max_entries = 2});
  ASSERT_FALSE(few.ok());
  EXPECT_EQ(few.error(), "ZIP archive has 3 entries, over the limit of 2");
  auto tiny = ZipArchive::open_file(path, {.max_archive_bytes = 10});
  ASSERT_FALSE(tiny.ok());
  EXPECT_EQ(tiny.error(), "sample.zip exceeds the safety limit of 10 bytes");
}

TEST(ZipArchive, an_entry_that_inflates_past_its_declared_size_is_an_error) {
  TempFolder folder;
  const auto path = folder.path() / "bomb.zip";
  ASSERT_TRUE(test_support::write_zip(path, {{"big.bin", std::string(100000, 'x'), true}}));
  auto bytes = *base::read_file(path);
  // Declare 100 bytes in the local header and the central directory.
  for (std::size_t at = 0; at + 30 <= bytes.size(); ++at) {
    const bool local = bytes[at] == 'P' && bytes[at + 1] == 'K' && bytes[at + 2] == 3 && bytes[at + 3] == 4;
    const bool central = bytes[at] == 'P' && bytes[at + 1] == 'K' && bytes[at + 2] == 1 && bytes[at + 3] == 2;
    const std::size_t field = local ? at + 22 : central ? at + 24 : 0;
    if (field == 0) continue;
    bytes[field] = 100;
    bytes[field + 1] = bytes[field + 2] = bytes[field + 3] = 0;
  }
  auto archive = ZipArchive::open_bytes(std::make_shared<const std::vector<std::uint8_t>>(bytes));
  if (!archive.ok()) {
    EXPECT_FALSE(archive.error().empty());
    return;
  }
  EXPECT_EQ(archive->entries()[0].size, 100u);
  auto read = archive->read(0);
  ASSERT_FALSE(read.ok());
  EXPECT_TRUE(read.error().starts_with("ZIP entry big.bin")) << read.error();
}

TEST(ZipArchive, every_truncation_and_corruption_fails_cleanly_or_reads_bounded_entries) {
  TempFolder folder;
  const auto valid = *base::read_file(sample(folder));
  test_support::for_each_hostile_variant(valid, [&](const test_support::HostileVariant& v) {
    auto archive = ZipArchive::open_bytes(std::make_shared<const std::vector<std::uint8_t>>(v.bytes.begin(), v.bytes.end()),
                                          {.max_entry_bytes = 1 << 20});
    test_support::expect_refused_or_valid(archive, v.label, [&](const ZipArchive& opened) {
      for (std::size_t i = 0; i < opened.entries().size(); ++i) {
        auto read = opened.read(i);
        if (read.ok()) {
          EXPECT_EQ(read->size(), opened.entries()[i].size) << v.label;
        }
        (void)opened.stored_bytes(i);
      }
    });
  });
}

}  // namespace
}  // namespace korvaine::zip

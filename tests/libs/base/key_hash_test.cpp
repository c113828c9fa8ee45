#include "libs/base/key_hash.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "libs/base/version.h"

namespace korvaine::base {
namespace {

std::uint64_t hash_texts(const std::vector<std::string>& texts) {
  KeyHasher hasher;
  for (const auto& text : texts) hasher.add_text(text);
  return hasher.digest();
}

TEST(KeyHasher, feeds_each_value_as_length_then_bytes_through_xxh3) {
  KeyHasher hasher;
  hasher.add_text("abc");
  const std::array<std::uint8_t, 11> expected_stream = {3, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 'c'};
  EXPECT_EQ(hasher.digest(), XXH3_64bits(expected_stream.data(), expected_stream.size()));
}

TEST(KeyHasher, value_boundaries_and_every_byte_change_the_hash) {
  EXPECT_EQ(hash_texts({"ab", "c"}), hash_texts({"ab", "c"}));
  EXPECT_NE(hash_texts({"ab", "c"}), hash_texts({"a", "bc"}));
  EXPECT_NE(hash_texts({"abc"}), hash_texts({"abc", ""}));
  EXPECT_NE(hash_texts({"abc"}), hash_texts({"abd"}));

  struct Record {
    float a;
    std::uint32_t b;
  };
  KeyHasher one, two;
  one.add(Record{1.0f, 7});
  two.add(Record{1.0f, 8});
  EXPECT_NE(one.digest(), two.digest());
  // digest() does not end the stream.
  const std::uint64_t before = one.digest();
  one.add(std::uint8_t{0});
  EXPECT_NE(one.digest(), before);
}

TEST(ApplicationVersion, is_the_three_part_project_version) {
  const std::string_view version = application_version();
  int dots = 0;
  for (char c : version) {
    if (c == '.') {
      ++dots;
    } else {
      EXPECT_TRUE(c >= '0' && c <= '9') << version;
    }
  }
  EXPECT_EQ(dots, 2) << version;
}

}  // namespace
}  // namespace korvaine::base

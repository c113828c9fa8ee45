#include "libs/base/release_pages.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

namespace korvaine::base {
namespace {

constexpr std::size_t mib = std::size_t{1} << 20;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// Whether each 4 KiB page of [from, from + bytes) is resident.
std::vector<unsigned char> residency(const std::byte* from, std::size_t bytes) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> pages((bytes + page - 1) / page);
  EXPECT_EQ(::mincore(const_cast<std::byte*>(from), bytes, pages.data()), 0);
  return pages;
}

// Over a list that starts on a 2 MiB boundary, so whole pages fall where the cases put them:
// only the 2 MiB pages inside the part are given back and read as zero; every byte outside
// them keeps its value.
TEST(ReleaseListPages, gives_back_only_whole_pages_inside_the_part) {
  constexpr std::size_t total = 12 * mib;
  struct Case {
    std::size_t from, to;                    // the part, in bytes from the list's start
    std::size_t released_from, released_to;  // what is given back
  };
  const Case cases[] = {
      {0, 2 * mib, 0, 2 * mib},              // exactly one page
      {1, 4 * mib + 5, 2 * mib, 4 * mib},    // ragged ends: the page between them
      {0, 2 * mib - 1, 0, 0},                // one byte short of a page: nothing
      {3 * mib, 9 * mib, 4 * mib, 8 * mib},  // two pages in the middle
      {5 * mib, 5 * mib, 0, 0},              // empty
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << ".." << c.to);
    std::unique_ptr<std::byte, FreeDeleter> memory(
        static_cast<std::byte*>(std::aligned_alloc(released_page_bytes, total)));
    ASSERT_TRUE(memory);
    std::byte* list = memory.get();
    std::fill(list, list + total, std::byte{0x5a});
    const std::size_t released =
        release_list_pages(std::span<std::byte>(list + c.from, c.to - c.from));
    EXPECT_EQ(released, c.released_to - c.released_from);
    for (std::size_t at = 0; at < total; at += 4096) {
      const bool inside = at >= c.released_from && at < c.released_to;
      ASSERT_EQ(list[at], inside ? std::byte{0} : std::byte{0x5a}) << at;
      ASSERT_EQ(list[at + 4095], inside ? std::byte{0} : std::byte{0x5a}) << at;
    }
  }
}

// Residency before any read of the released part: its pages are gone, the rest stays.
TEST(ReleaseListPages, released_pages_leave_the_resident_set) {
  constexpr std::size_t total = 8 * mib;
  std::unique_ptr<std::byte, FreeDeleter> memory(
      static_cast<std::byte*>(std::aligned_alloc(released_page_bytes, total)));
  ASSERT_TRUE(memory);
  std::byte* list = memory.get();
  std::fill(list, list + total, std::byte{1});
  ASSERT_EQ(release_list_pages(std::span<std::byte>(list + 2 * mib, 4 * mib)), 4 * mib);
  const std::vector<unsigned char> pages = residency(list, total);
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  for (std::size_t k = 0; k < pages.size(); ++k) {
    const bool released = k * page >= 2 * mib && k * page < 6 * mib;
    ASSERT_EQ(pages[k] & 1, released ? 0 : 1) << "page " << k;
  }
}

}  // namespace
}  // namespace korvaine::base

#include "libs/base/page_aligned.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace korvaine::base {
namespace {

constexpr std::size_t mib = std::size_t{1} << 20;

// Whether the page at `p` is resident; an address no longer mapped is not.
bool is_resident(const void* p) {
  unsigned char resident = 0;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  void* start = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(p) & ~(page - 1));
  if (::mincore(start, page, &resident) == 0) return (resident & 1) != 0;
  EXPECT_EQ(errno, ENOMEM);
  return false;
}

// Lists of every size class hold their values and start on a page from 64 KiB on.
TEST(PageAlignedAllocator, lists_of_every_size_are_usable_and_page_aligned_from_64_kib) {
  for (const std::size_t bytes : {std::size_t{64}, std::size_t{65536}, std::size_t{512} * 1024, mib, 9 * mib + 12}) {
    SCOPED_TRACE(bytes);
    std::vector<std::uint32_t, PageAlignedAllocator<std::uint32_t>> list(bytes / 4);
    for (std::size_t i = 0; i < list.size(); ++i) list[i] = static_cast<std::uint32_t>(i * 2654435761u);
    for (std::size_t i = 0; i < list.size(); ++i) ASSERT_EQ(list[i], static_cast<std::uint32_t>(i * 2654435761u));
    if (bytes >= 65536) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(list.data()) % 4096, 0u);
    }
  }
}

// After glibc has freed a large block its mapping threshold has grown, and a list of a few MiB
// then comes from a heap, where a freed block stays resident; a list of 1 MiB and more gives its
// pages back as it is freed.
TEST(PageAlignedAllocator, a_freed_large_list_leaves_its_pages_to_the_system) {
  // Raises glibc's dynamic mapping threshold past the list's size, as a program's first large
  // free does.
  std::free(std::malloc(24 * mib));
  // Something above the list keeps the heap from shrinking when it is freed.
  std::vector<std::byte, PageAlignedAllocator<std::byte>>* list =
      new std::vector<std::byte, PageAlignedAllocator<std::byte>>(8 * mib, std::byte{1});
  std::vector<std::byte> above(256 * 1024, std::byte{2});
  const std::byte* middle = list->data() + 4 * mib;
  ASSERT_TRUE(is_resident(middle));
  delete list;
  EXPECT_FALSE(is_resident(middle));
  EXPECT_EQ(above[1000], std::byte{2});
}

}  // namespace
}  // namespace korvaine::base

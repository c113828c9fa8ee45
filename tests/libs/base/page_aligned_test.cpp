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

// Whether the first page at `p` is mapped: mincore fails with ENOMEM on an unmapped address.
bool is_mapped(const void* p) {
  unsigned char resident = 0;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  void* start = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(p) & ~(page - 1));
  if (::mincore(start, page, &resident) == 0) return true;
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
    if (bytes >= 65536) EXPECT_EQ(reinterpret_cast<std::uintptr_t>(list.data()) % 4096, 0u);
  }
}

// After glibc has freed a large block its mapping threshold has grown, and a heap-served list
// of a few MiB would stay resident after it is freed; a list of 1 MiB and more is unmapped.
TEST(PageAlignedAllocator, a_freed_large_list_leaves_no_mapping_behind) {
  // Raises glibc's dynamic mapping threshold past the list's size, as a program's first large
  // free does.
  std::free(std::malloc(24 * mib));
  const void* data = nullptr;
  {
    std::vector<std::byte, PageAlignedAllocator<std::byte>> list(8 * mib, std::byte{1});
    data = list.data();
    ASSERT_TRUE(is_mapped(data));
  }
  EXPECT_FALSE(is_mapped(data));
}

}  // namespace
}  // namespace korvaine::base

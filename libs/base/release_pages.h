// Memory of a list's part that will not be read again, given back to the system while the list
// stays allocated: a large list converted front to back need not stay resident whole until the
// conversion ends. Only whole 2 MiB pages inside the part are released, so a huge page backing
// the list is freed at once and the mapping is not cut into small pieces; a part smaller than
// that may release nothing. The bytes of a released page read as zero afterwards (heap memory is
// private and anonymous). Any thread; the caller owns the part and reads nothing of it later
// except as zeros.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace korvaine::base {

inline constexpr std::uintptr_t released_page_bytes = std::uintptr_t{2} << 20;

// The bytes given back (0 when the part holds no whole 2 MiB page).
template <class T>
std::size_t release_list_pages(std::span<T> part) {
  constexpr std::uintptr_t page = released_page_bytes;
  const auto begin = (reinterpret_cast<std::uintptr_t>(part.data()) + page - 1) & ~(page - 1);
  const auto end = reinterpret_cast<std::uintptr_t>(part.data() + part.size()) & ~(page - 1);
  if (end <= begin) return 0;
  if (::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED) != 0) return 0;
  return end - begin;
}

}  // namespace korvaine::base

// A hint for large lists: the unused capacity of a vector may be backed by 2 MiB pages. Lists
// of hundreds of megabytes (the records of a big drawing) otherwise spend as long in 4 KiB
// page faults as in the work that fills them. Only a hint: nothing depends on it being
// honoured, and a list that later grows past its capacity moves to memory without it. Any
// thread; the vector must not be resized while the call runs.
#pragma once

#include <sys/mman.h>

#include <cstdint>
#include <vector>

namespace korvaine::base {

template <class T>
void advise_huge_pages(std::vector<T>& list) {
  constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
  auto begin = reinterpret_cast<std::uintptr_t>(list.data() + list.size());
  auto end = reinterpret_cast<std::uintptr_t>(list.data() + list.capacity());
  begin = (begin + huge - 1) & ~(huge - 1);
  end &= ~(huge - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace korvaine::base

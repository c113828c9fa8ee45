// An allocator for lists a device sharing host memory may read in place: lists of 64 KiB and
// more start on a 4 KiB page (a heap block of that size otherwise starts 16 bytes into one,
// which a GPU buffer bound over it cannot use). Smaller lists are plain allocations. Lists of
// 1 MiB and more are mappings of their own, so that freeing one gives its pages back at once:
// glibc serves such sizes from its heaps once its mapping threshold has grown past them (it
// does after the first large block is freed), and a freed heap block stays resident while
// anything lies above it, so a large list copied into another and freed piece by piece would
// keep both resident. Stateless; any thread.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <limits>
#include <memory>
#include <new>

namespace korvaine::base {

template <class T>
struct PageAlignedAllocator : std::allocator<T> {
  static constexpr std::size_t page_aligned_from = 65536;
  static constexpr std::size_t mapped_from = std::size_t{1} << 20;
  static constexpr std::align_val_t page{4096};
  template <class U>
  struct rebind {
    using other = PageAlignedAllocator<U>;
  };
  PageAlignedAllocator() = default;
  template <class U>
  PageAlignedAllocator(const PageAlignedAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    const std::size_t bytes = n * sizeof(T);
    if (bytes < page_aligned_from) return std::allocator<T>::allocate(n);
    if (bytes < mapped_from) return static_cast<T*>(::operator new(bytes, page));
    void* mapped = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(mapped);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < page_aligned_from) {
      std::allocator<T>::deallocate(p, n);
    } else if (bytes < mapped_from) {
      ::operator delete(p, bytes, page);
    } else {
      ::munmap(p, bytes);
    }
  }
};

template <class T, class U>
bool operator==(const PageAlignedAllocator<T>&, const PageAlignedAllocator<U>&) noexcept {
  return true;
}

}  // namespace korvaine::base

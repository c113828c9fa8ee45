// An allocator for lists a device sharing host memory may read in place: lists of 64 KiB and
// more start on a 4 KiB page (a heap block of that size otherwise starts 16 bytes into one,
// which a GPU buffer bound over it cannot use). Smaller lists are plain allocations. A list of
// 1 MiB and more gives its whole pages back to the system as it is freed: glibc serves such
// sizes from its heaps once its mapping threshold has grown past them (it does after the first
// large block is freed), and a freed heap block stays resident while anything lies above it, so
// a large list copied into another and freed piece by piece would keep both resident. (Mapping
// such lists directly would do the same, but would keep glibc's threshold from growing, and the
// CPU device's own large allocations would then fault in fresh pages every frame.) Stateless;
// any thread.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>

namespace korvaine::base {

template <class T>
struct PageAlignedAllocator : std::allocator<T> {
  static constexpr std::size_t page_aligned_from = 65536;
  static constexpr std::size_t released_from = std::size_t{1} << 20;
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
    if (n * sizeof(T) < page_aligned_from) return std::allocator<T>::allocate(n);
    return static_cast<T*>(::operator new(n * sizeof(T), page));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < page_aligned_from) {
      std::allocator<T>::deallocate(p, n);
      return;
    }
    if (bytes >= released_from) {
      // The list starts on a page; its last partial page may share a heap block's neighbour.
      ::madvise(static_cast<void*>(p), bytes & ~std::size_t{4095}, MADV_DONTNEED);
    }
    // The unsized form: clang before 19 declares the sized aligned one only with
    // -fsized-deallocation, and the size would tell the library nothing it uses.
    ::operator delete(p, page);
  }
};

template <class T, class U>
bool operator==(const PageAlignedAllocator<T>&, const PageAlignedAllocator<U>&) noexcept {
  return true;
}

}  // namespace korvaine::base

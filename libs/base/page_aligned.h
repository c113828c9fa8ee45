// An allocator for lists a device sharing host memory may read in place: lists of 64 KiB and
// more start on a 4 KiB page (a heap block of that size otherwise starts 16 bytes into one,
// which a GPU buffer bound over it cannot use). Smaller lists are plain allocations. Stateless;
// any thread.
#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <new>

namespace korvaine::base {

template <class T>
struct PageAlignedAllocator : std::allocator<T> {
  static constexpr std::size_t page_aligned_from = 65536;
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
    if (n * sizeof(T) < page_aligned_from) {
      std::allocator<T>::deallocate(p, n);
    } else {
      ::operator delete(p, n * sizeof(T), page);
    }
  }
};

template <class T, class U>
bool operator==(const PageAlignedAllocator<T>&, const PageAlignedAllocator<U>&) noexcept {
  return true;
}

}  // namespace korvaine::base

// The geometry list of a drawing item: a contiguous list of NativeGeometry with room for one
// geometry inside the list itself, so the many single-geometry items of a large drawing
// allocate nothing for their list. Larger lists live on the heap and grow by doubling.
//
// The interface is the part of std::vector that items use: size, iteration over contiguous
// storage, indexing, front/back, push_back/emplace_back, reserve, clear and equality. A list
// converts to std::span<const NativeGeometry>, and a std::vector converts to a list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "libs/geometry2d/geometry.h"

namespace korvaine::geometry2d {

class GeometryList {
 public:
  using value_type = NativeGeometry;
  using size_type = std::size_t;
  using reference = NativeGeometry&;
  using const_reference = const NativeGeometry&;
  using iterator = NativeGeometry*;
  using const_iterator = const NativeGeometry*;

  GeometryList() noexcept = default;
  GeometryList(std::initializer_list<NativeGeometry> items) {
    reserve(items.size());
    for (const NativeGeometry& g : items) push_back(g);
  }
  // Implicit so that code building a std::vector of geometries can hand it to an item.
  GeometryList(std::vector<NativeGeometry>&& items) {  // NOLINT(google-explicit-constructor)
    reserve(items.size());
    for (NativeGeometry& g : items) push_back(std::move(g));
    items.clear();
  }
  GeometryList(const std::vector<NativeGeometry>& items) {  // NOLINT(google-explicit-constructor)
    reserve(items.size());
    for (const NativeGeometry& g : items) push_back(g);
  }
  GeometryList(const GeometryList& other) {
    reserve(other.size_);
    for (const NativeGeometry& g : other) push_back(g);
  }
  GeometryList(GeometryList&& other) noexcept { take(other); }
  GeometryList& operator=(const GeometryList& other) {
    if (this != &other) {
      GeometryList copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  GeometryList& operator=(GeometryList&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  ~GeometryList() { release(); }

  NativeGeometry* data() noexcept { return on_heap() ? heap_ : inline_slot(); }
  const NativeGeometry* data() const noexcept { return on_heap() ? heap_ : inline_slot(); }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return size_ == 0; }

  iterator begin() noexcept { return data(); }
  iterator end() noexcept { return data() + size_; }
  const_iterator begin() const noexcept { return data(); }
  const_iterator end() const noexcept { return data() + size_; }

  NativeGeometry& operator[](std::size_t i) noexcept { return data()[i]; }
  const NativeGeometry& operator[](std::size_t i) const noexcept { return data()[i]; }
  NativeGeometry& at(std::size_t i) {
    if (i >= size_) throw std::out_of_range("GeometryList::at");
    return data()[i];
  }
  const NativeGeometry& at(std::size_t i) const {
    if (i >= size_) throw std::out_of_range("GeometryList::at");
    return data()[i];
  }
  NativeGeometry& front() noexcept { return data()[0]; }
  const NativeGeometry& front() const noexcept { return data()[0]; }
  NativeGeometry& back() noexcept { return data()[size_ - 1]; }
  const NativeGeometry& back() const noexcept { return data()[size_ - 1]; }

  void push_back(const NativeGeometry& g) { emplace_back(g); }
  void push_back(NativeGeometry&& g) { emplace_back(std::move(g)); }
  template <class... Args>
  NativeGeometry& emplace_back(Args&&... args) {
    if (size_ == capacity_) {
      // Built first: an argument may refer to an element of this list.
      NativeGeometry value(std::forward<Args>(args)...);
      grow(capacity_ * 2);
      return *std::construct_at(data() + size_++, std::move(value));
    }
    return *std::construct_at(data() + size_++, std::forward<Args>(args)...);
  }

  void reserve(std::size_t n) {
    if (n > capacity_) grow(n);
  }
  // Moves heap elements into a block of exactly their count (back inline for one or none).
  void shrink_to_fit() {
    if (!on_heap() || size_ == capacity_) return;
    GeometryList exact;
    exact.reserve(size_);
    for (NativeGeometry& g : *this) exact.emplace_back(std::move(g));
    *this = std::move(exact);
  }
  void clear() noexcept {
    std::destroy_n(data(), size_);
    size_ = 0;
  }

  operator std::span<const NativeGeometry>() const noexcept {  // NOLINT(google-explicit-constructor)
    return {data(), size_};
  }
  operator std::span<NativeGeometry>() noexcept { return {data(), size_}; }  // NOLINT

  friend bool operator==(const GeometryList& a, const GeometryList& b) {
    if (a.size_ != b.size_) return false;
    for (std::size_t i = 0; i < a.size_; ++i) {
      if (!(a[i] == b[i])) return false;
    }
    return true;
  }

 private:
  // A heap block always has room for two or more, so capacity 1 means the inline slot.
  bool on_heap() const noexcept { return capacity_ > 1; }
  NativeGeometry* inline_slot() noexcept { return std::launder(reinterpret_cast<NativeGeometry*>(inline_)); }
  const NativeGeometry* inline_slot() const noexcept {
    return std::launder(reinterpret_cast<const NativeGeometry*>(inline_));
  }

  // Moves the elements into a heap block of `n` slots (n > capacity).
  void grow(std::size_t n) {
    if (n > std::size_t{UINT32_MAX}) throw std::length_error("GeometryList: too many geometries");
    std::allocator<NativeGeometry> alloc;
    NativeGeometry* block = alloc.allocate(n);
    NativeGeometry* old = data();
    for (std::size_t i = 0; i < size_; ++i) {
      std::construct_at(block + i, std::move(old[i]));
      std::destroy_at(old + i);
    }
    if (on_heap()) alloc.deallocate(heap_, capacity_);
    heap_ = block;
    capacity_ = static_cast<std::uint32_t>(n);
  }

  // Destroys the elements and frees the heap block; the list is left empty and inline.
  void release() noexcept {
    std::destroy_n(data(), size_);
    if (on_heap()) std::allocator<NativeGeometry>().deallocate(heap_, capacity_);
    size_ = 0;
    capacity_ = 1;
  }

  // Takes the contents of `other` (this list is empty and inline); `other` is left empty.
  void take(GeometryList& other) noexcept {
    if (other.on_heap()) {
      heap_ = other.heap_;
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 1);
    } else if (other.size_ == 1) {
      std::construct_at(inline_slot(), std::move(*other.inline_slot()));
      std::destroy_at(other.inline_slot());
      other.size_ = 0;
      size_ = 1;
    }
  }

  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = 1;  // 1: the element (if any) lives in inline_, else heap_ holds them
  // The heap pointer shares the inline slot's bytes: only one of them is ever in use.
  union {
    NativeGeometry* heap_ = nullptr;
    alignas(NativeGeometry) std::byte inline_[sizeof(NativeGeometry)];
  };
};

}  // namespace korvaine::geometry2d

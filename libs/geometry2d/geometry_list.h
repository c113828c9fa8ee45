// The geometry list of a drawing item: a contiguous list of NativeGeometry with room for one
// geometry inside the list itself, so the many single-geometry items of a large drawing
// allocate nothing for their list. Larger lists live on the heap.
//
// Boost.Container's small_vector with one inline element, plus what items need beyond it: a
// std::vector converts to a list, a list converts to std::span<const NativeGeometry>, and
// lists compare equal element by element.
#pragma once

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "libs/geometry2d/geometry.h"

namespace korvaine::geometry2d {

class GeometryList : public boost::container::small_vector<NativeGeometry, 1> {
  using Base = boost::container::small_vector<NativeGeometry, 1>;

 public:
  GeometryList() noexcept = default;
  GeometryList(std::initializer_list<NativeGeometry> items) : Base(items) {}
  // Implicit so that code building a std::vector of geometries can hand it to an item.
  GeometryList(std::vector<NativeGeometry>&& items)  // NOLINT(google-explicit-constructor)
      : Base(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end())) {
    items.clear();
  }
  GeometryList(const std::vector<NativeGeometry>& items)  // NOLINT(google-explicit-constructor)
      : Base(items.begin(), items.end()) {}

  // Moving never allocates (a heap list hands over its buffer; the inline element is moved,
  // and geometries move without throwing), but Boost 1.74 does not say so: without noexcept a
  // std::vector of items would copy every item, geometry and all, each time it regrows.
  static_assert(std::is_nothrow_move_constructible_v<NativeGeometry>);
  GeometryList(GeometryList&& other) noexcept : Base(std::move(other)) {}
  GeometryList(const GeometryList&) = default;
  GeometryList& operator=(GeometryList&& other) noexcept {
    Base::operator=(std::move(other));
    return *this;
  }
  GeometryList& operator=(const GeometryList&) = default;

  // An argument may refer to an element of this list: when the list must regrow, the value is
  // built before the elements move (the small_vector of Boost 1.74 would read the moved-from
  // element).
  template <class... Args>
  NativeGeometry& emplace_back(Args&&... args) {
    if (size() == capacity()) {
      NativeGeometry value(std::forward<Args>(args)...);
      return Base::emplace_back(std::move(value));
    }
    return Base::emplace_back(std::forward<Args>(args)...);
  }
  void push_back(const NativeGeometry& g) { emplace_back(g); }
  void push_back(NativeGeometry&& g) { emplace_back(std::move(g)); }

  operator std::span<const NativeGeometry>() const noexcept {  // NOLINT(google-explicit-constructor)
    return {data(), size()};
  }
  operator std::span<NativeGeometry>() noexcept { return {data(), size()}; }  // NOLINT

  friend bool operator==(const GeometryList& a, const GeometryList& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
};

}  // namespace korvaine::geometry2d

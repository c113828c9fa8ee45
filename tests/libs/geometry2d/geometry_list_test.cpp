#include "libs/geometry2d/geometry_list.h"

#include <gtest/gtest.h>

#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

namespace korvaine::geometry2d {
namespace {

// Geometries owning heap lists, so moves and copies of the stored values are visible.
NativeGeometry polyline(double x) { return Polyline{{{x, 0}, {x + 1, 1}, {x + 2, 0}}, {0.5, 0}, false}; }

std::vector<NativeGeometry> sample(std::size_t n) {
  std::vector<NativeGeometry> out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i % 2 == 0) out.push_back(polyline(static_cast<double>(i)));
    else out.push_back(Line{{static_cast<double>(i), 0}, {0, static_cast<double>(i)}});
  }
  return out;
}

TEST(GeometryList, holds_one_geometry_inline_and_more_on_the_heap) {
  for (std::size_t n : {0u, 1u, 2u, 3u, 5u, 17u}) {
    SCOPED_TRACE(n);
    const std::vector<NativeGeometry> want = sample(n);
    GeometryList list;
    for (const NativeGeometry& g : want) list.push_back(g);
    ASSERT_EQ(list.size(), n);
    EXPECT_EQ(list.empty(), n == 0);
    EXPECT_EQ(list.capacity() == 1, n <= 1);  // inline until a second geometry arrives
    const auto* self = reinterpret_cast<const unsigned char*>(&list);
    const auto* first = reinterpret_cast<const unsigned char*>(list.data());
    EXPECT_EQ(first >= self && first < self + sizeof list, n <= 1);
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(list[i], want[i]);
    EXPECT_TRUE(std::equal(list.begin(), list.end(), want.begin(), want.end()));
    const std::span<const NativeGeometry> view = list;
    EXPECT_EQ(view.size(), n);
    if (n > 0) {
      EXPECT_EQ(list.front(), want.front());
      EXPECT_EQ(list.back(), want.back());
      EXPECT_EQ(list.at(n - 1), want.back());
    }
    EXPECT_THROW((void)list.at(n), std::out_of_range);

    // Copies are equal and independent; a move leaves the source empty and usable.
    GeometryList copy = list;
    EXPECT_EQ(copy, list);
    GeometryList assigned;
    assigned.push_back(Line{});
    assigned = list;
    EXPECT_EQ(assigned, list);
    GeometryList moved = std::move(copy);
    EXPECT_EQ(moved, list);
    EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is specified
    copy.push_back(Line{});
    EXPECT_EQ(copy.size(), 1u);
    GeometryList target = sample(3);
    target = std::move(moved);
    EXPECT_EQ(target, list);
    EXPECT_TRUE(moved.empty());  // NOLINT(bugprone-use-after-move)

    // Built from a vector, lvalue or rvalue, the list has the same elements.
    std::vector<NativeGeometry> source = want;
    EXPECT_EQ(GeometryList(source), list);
    EXPECT_EQ(GeometryList(std::move(source)), list);

    // Shrinking keeps the elements in a block of exactly their count (an empty list may give
    // its block back entirely).
    GeometryList roomy = list;
    roomy.reserve(n + 3);
    roomy.shrink_to_fit();
    EXPECT_EQ(roomy, list);
    EXPECT_LE(roomy.capacity(), n <= 1 ? 1u : n);
    EXPECT_GE(roomy.capacity(), n);
    roomy.shrink_to_fit();
    EXPECT_EQ(roomy, list);

    list.clear();
    EXPECT_TRUE(list.empty());
  }
}

TEST(GeometryList, equality_reserve_and_appending_its_own_element) {
  EXPECT_EQ(GeometryList({polyline(0), Line{{1, 0}, {0, 1}}}), GeometryList(sample(2)));
  EXPECT_NE(GeometryList({Line{}}), GeometryList({Line{}, Line{}}));
  EXPECT_NE(GeometryList({polyline(0)}), GeometryList({polyline(1)}));

  GeometryList list;
  list.reserve(10);
  EXPECT_EQ(list.capacity(), 10u);
  list.reserve(4);
  EXPECT_EQ(list.capacity(), 10u);

  // Appending an element of the list itself while it regrows copies the value first.
  GeometryList one{polyline(7)};
  one.push_back(one.front());
  one.emplace_back(one[1]);
  ASSERT_EQ(one.size(), 3u);
  for (const NativeGeometry& g : one) EXPECT_EQ(g, polyline(7));
}

}  // namespace
}  // namespace korvaine::geometry2d

// round_to_f32 in the shapes the optimiser packs into vectors: neighbouring struct members,
// returned pairs, a scaled pair stored through a pointer, a triple rounded in place. Each shape
// is its own out-of-line function so that the compiler sees it as production code does.
#include "libs/base/f32_rounding.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

namespace korvaine::base {
namespace {

struct Pair {
  double x, y;
};

[[gnu::noinline]] Pair rounded_pair(double a, double b) {
  return {round_to_f32(a), round_to_f32(b)};
}

[[gnu::noinline]] void store_scaled_pair(const Pair& p, double t, Pair* out) {
  *out = {round_to_f32(p.x * t), round_to_f32(p.y * t)};
}

[[gnu::noinline]] void round_in_place(std::array<double, 3>& v) {
  for (double& c : v) c = round_to_f32(c);
}

// The f32 nearest to `value`, through f32 storage (a store to a float is never elided).
double stored_as_f32(double value) {
  const float stored = static_cast<float>(value);
  return stored;
}

TEST(F32Rounding, every_shape_gives_the_nearest_f32_for_each_value) {
  const double max_f32 = std::numeric_limits<float>::max();
  const double values[][3] = {
      {0.1, 0.2, 0.3},
      // a subnormal f32, an underflow to zero, a value between two f32s
      {-1e-40, 1e-46, 3.0000001},
      // rounds down to the largest f32, overflows, ties to even
      {max_f32 * 1.00000002, -1e39, 16777217.0},
  };
  for (const auto& v : values) {
    const Pair pair = rounded_pair(v[0], v[1]);
    EXPECT_EQ(pair.x, stored_as_f32(v[0])) << v[0];
    EXPECT_EQ(pair.y, stored_as_f32(v[1])) << v[1];

    Pair scaled{};
    store_scaled_pair({v[1], v[2]}, 1.0, &scaled);
    EXPECT_EQ(scaled.x, stored_as_f32(v[1])) << v[1];
    EXPECT_EQ(scaled.y, stored_as_f32(v[2])) << v[2];

    std::array<double, 3> triple{v[0], v[1], v[2]};
    round_in_place(triple);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(triple[i], stored_as_f32(v[i])) << v[i];
  }
}

TEST(F32Rounding, keeps_nan_and_infinities) {
  const Pair pair = rounded_pair(std::numeric_limits<double>::quiet_NaN(),
                                 -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(pair.x));
  EXPECT_EQ(pair.y, -std::numeric_limits<double>::infinity());
}

}  // namespace
}  // namespace korvaine::base

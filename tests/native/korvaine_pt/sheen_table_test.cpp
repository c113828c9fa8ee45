#include <gtest/gtest.h>

#include <cmath>

#include "native/korvaine_pt/bsdf.h"
#include "tools/gen_brdf_tables/sheen_albedo.h"

namespace korvaine::pt {
namespace {

TEST(SheenTableTest, TheEmbeddedTableHasTheKnownRows) {
  struct Row {
    int row;
    float values[6];  // columns 0, 1, 2, 3, 8, 15
  };
  const int columns[6] = {0, 1, 2, 3, 8, 15};
  const Row rows[] = {
      {0, {1, 0, 0, 0, 0, 0}},
      {1, {1, 0.7715f, 0.2013f, 0.0475f, 0, 0}},
      {4, {0.8303f, 0.6600f, 0.4566f, 0.3260f, 0.0568f, 0.0003f}},
      {8, {0.6564f, 0.6471f, 0.5224f, 0.4348f, 0.1867f, 0.0353f}},
      {15, {0.7810f, 0.7868f, 0.6673f, 0.5842f, 0.3382f, 0.1638f}},
  };
  for (const Row& r : rows) {
    for (int i = 0; i < 6; ++i) {
      EXPECT_NEAR(sheen_energy_lut[r.row * 16 + columns[i]], r.values[i], 0.002f)
          << "row " << r.row << " column " << columns[i];
    }
  }
}

TEST(SheenTableTest, TheEmbeddedTableIsWhatTheGeneratorWrites) {
  // A coarser quadrature than the generator's: agreement to 1e-3 shows the committed data
  // came from this formula and has not drifted.
  for (int row : {2, 7, 12}) {
    for (int column : {0, 4, 9, 14}) {
      double value = brdf_tables::sheen_albedo(column / 15.0, row / 15.0, 160);
      EXPECT_NEAR(sheen_energy_lut[row * 16 + column], value, 1e-3) << row << " " << column;
    }
  }
  for (float value : sheen_energy_lut) {
    EXPECT_GE(value, 0.0f);
    EXPECT_LE(value, 1.0f);
  }
}

}  // namespace
}  // namespace korvaine::pt

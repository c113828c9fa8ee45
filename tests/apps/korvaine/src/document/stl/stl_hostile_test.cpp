// Every truncation and a few corruptions of a small binary and a small ASCII STL: each one is
// refused with an error text or loads a valid scene.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "apps/korvaine/src/document/stl/stl_import.h"
#include "tests/support/hostile_bytes.h"
#include "tests/support/refused_or_valid.h"
#include "tests/support/scene_invariants.h"
#include "tests/support/temp_folder.h"

namespace korvaine::document {
namespace {

// Little-endian layout: 80 header bytes, a 4-byte count, then 50 bytes per facet, so 80 + 4 + 4 *
// 50 = 284 bytes. Each row holds the normal followed by three corners.
std::string binary_tetrahedron() {
  const float facets[4][12] = {
      {0, 0, -1, 0, 0, 0, 0, 1, 0, 1, 0, 0},  {0, -1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1},
      {-1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0}, {1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 0, 1},
  };
  std::string bytes(80, ' ');
  const std::uint32_t count = 4;
  bytes.append(reinterpret_cast<const char*>(&count), 4);
  for (const auto& f : facets) {
    bytes.append(reinterpret_cast<const char*>(f), sizeof f);
    // The two-byte attribute field that ends each facet record; without it every later facet would
    // be read from a shifted position.
    bytes.append(2, '\0');
  }
  return bytes;
}

// The second facet has a zero normal, so the sweep also covers facets whose normal must come from
// the winding.
const char* const ascii_triangles =
    "solid part\n"
    "facet normal 0 0 1\n outer loop\n  vertex 0 0 0\n  vertex 1 0 0\n  vertex 0 1 0\n endloop\nendfacet\n"
    "facet normal 0 0 0\n outer loop\n  vertex 1 0 0\n  vertex 1 1 0.5\n  vertex 0 1 0\n endloop\nendfacet\n"
    "endsolid part\n";

// Loads the unmodified input first: if that were refused, every variant could be refused too and
// the sweep would pass without testing anything.
void sweep(const std::string& valid) {
  test_support::TempFolder folder;
  {
    ImportedContent content = load_stl(folder.text_file("valid.stl", valid));
    ASSERT_FALSE(content.failed()) << content.error;
    ASSERT_TRUE(content.scene);
    test_support::expect_valid_scene(*content.scene);
  }
  test_support::for_each_hostile_variant(valid, [&](const test_support::HostileVariant& v) {
    // Adds the variant's label to any failure reported inside the helper.
    SCOPED_TRACE(v.label);
    test_support::expect_refused_or_valid(load_stl(folder.text_file("hostile.stl", v.text())));
  });
}

TEST(StlHostile, binary_variants_are_refused_or_load_a_valid_scene) { sweep(binary_tetrahedron()); }

TEST(StlHostile, ascii_variants_are_refused_or_load_a_valid_scene) { sweep(ascii_triangles); }

}  // namespace
}  // namespace korvaine::document

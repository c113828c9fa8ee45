// World matrices over ancestors (Xform and SkelRoot only), resets, and the animation test.
#include "apps/korvaine/src/document/usd/usd_transforms.h"

#include <gtest/gtest.h>

#include "tests/support/temp_folder.h"

namespace korvaine::document {
namespace {

using test_support::TempFolder;

// Adds the header line, so callers pass only prims. ASSERT cannot be used in a function that
// returns a value; a failed open is recorded and yields null, which each test must check before
// using the stage.
std::shared_ptr<usd::Stage> open_text(const TempFolder& folder, const std::string& text) {
  auto stage = usd::Stage::open(folder.text_file("t.usda", "#usda 1.0\n" + text));
  EXPECT_TRUE(stage.ok()) << stage.error();
  return stage.ok() ? *stage : nullptr;
}

// Shared by the tests below. The Scope has large translations that would be obvious if they leaked
// into a world matrix, and two time samples that the animation test must find. Still has one
// sample only. Reset and ResetLate differ just in the position of the reset token.
const char* const scene = R"(
def Xform "A" {
  double3 xformOp:translate = (10, 0, 0)
  uniform token[] xformOpOrder = ["xformOp:translate"]
  def Scope "S" {
    double3 xformOp:translate.timeSamples = { 0: (0, 100, 0), 1: (0, 200, 0) }
    uniform token[] xformOpOrder = ["xformOp:translate"]
    def Xform "B" {
      double3 xformOp:translate = (0, 1, 0)
      uniform token[] xformOpOrder = ["xformOp:translate"]
      def Mesh "Plain" {}
      def Mesh "Reset" {
        double3 xformOp:translate = (0, 0, 5)
        uniform token[] xformOpOrder = ["!resetXformStack!", "xformOp:translate"]
      }
      def Mesh "ResetLate" {
        double3 xformOp:translate = (0, 0, 5)
        uniform token[] xformOpOrder = ["xformOp:translate", "!resetXformStack!"]
      }
    }
  }
  def SkelRoot "Root" {
    float xformOp:rotateZ = 90
    uniform token[] xformOpOrder = ["xformOp:rotateZ"]
    def Mesh "Turned" {
      double3 xformOp:translate = (1, 0, 0)
      uniform token[] xformOpOrder = ["xformOp:translate"]
    }
  }
  def Mesh "MeshParent" {
    double3 xformOp:translate = (0, 0, 7)
    uniform token[] xformOpOrder = ["xformOp:translate"]
    def Mesh "Child" {}
  }
}
def Xform "Still" {
  double3 xformOp:translate.timeSamples = { 0: (0, 1, 0) }
  uniform token[] xformOpOrder = ["xformOp:translate"]
  def Mesh "M" {}
}
def Mesh "Bare" {}
)";

struct WorldCase {
  const char* prim;
  std::array<double, 3> origin;  // where the prim's local origin lands
};

// Plain adds 10 from A and 1 from B. Reset drops both and keeps only its own (0, 0, 5). For
// Turned, the local (1, 0, 0) is rotated by 90° to (0, 1, 0) and then moved by A to (10, 1, 0).
TEST(UsdTransforms, world_matrices_count_only_xform_and_skel_root_ancestors) {
  TempFolder folder;
  auto stage = open_text(folder, scene);
  ASSERT_TRUE(stage);
  for (const WorldCase& c : {WorldCase{"/Bare", {0, 0, 0}}, WorldCase{"/A/S/B/Plain", {10, 1, 0}},  // the Scope's ops do not count
                             WorldCase{"/A/S/B/Reset", {0, 0, 5}}, WorldCase{"/A/Root/Turned", {10, 1, 0}},
                             WorldCase{"/A/MeshParent/Child", {10, 0, 0}}}) {  // a Mesh ancestor does not place
    SCOPED_TRACE(c.prim);
    // Time 0 is where the Scope's first sample is (0, 100, 0), so counting it would move Plain to
    // y = 101.
    auto world = evaluate_world_transform(*stage, *stage->prim_at(*usd::Path::parse(c.prim)), 0.0);
    ASSERT_TRUE(world.ok()) << world.error();
    const auto origin = usd::transform_point(*world, {0, 0, 0});
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(origin[i], c.origin[i], 1e-12);
  }
  // The SkelRoot's rotation turns its descendants: the child's +X points along +Y.
  auto turned = evaluate_world_transform(*stage, *stage->prim_at(*usd::Path::parse("/A/Root/Turned")), 0.0);
  // The origin alone cannot show the prim's own orientation. The point (1, 0, 0) moves to (2, 0,
  // 0) in the parent, turns to (0, 2, 0) and ends at (10, 2, 0).
  const auto tip = usd::transform_point(*turned, {1, 0, 0});
  EXPECT_NEAR(tip[0], 10, 1e-12);
  EXPECT_NEAR(tip[1], 2, 1e-12);
}

// A misplaced reset is an error and not an ignored entry, so no matrix comes back for the prim.
TEST(UsdTransforms, a_reset_after_the_first_entry_fails_with_the_index) {
  TempFolder folder;
  auto stage = open_text(folder, scene);
  ASSERT_TRUE(stage);
  auto world = evaluate_world_transform(*stage, *stage->prim_at(*usd::Path::parse("/A/S/B/ResetLate")), 0.0);
  ASSERT_FALSE(world.ok());
  // The whole text is compared, because it has to name both the prim and the offending index. Its
  // prefix is the one for the prim's own operations; a failing ancestor has a different one.
  EXPECT_EQ(world.error(),
            "could not evaluate transform: xformOpOrder on `/A/S/B/ResetLate`: `!resetXformStack!` is only valid at index 0, "
            "found at index 1");
  // Below that prim (a Mesh), the error does not arise: Mesh ancestors are skipped.
}

// The mesh has no operations of its own, so the failure can only come from walking up to A, and
// the message must point there and not to /A/M.
TEST(UsdTransforms, an_ancestor_error_names_the_ancestor) {
  TempFolder folder;
  auto stage = open_text(folder, "def Xform \"A\" {\n uniform token[] xformOpOrder = [\"xformOp:shear\"]\n def Mesh \"M\" {}\n}\n");
  ASSERT_TRUE(stage);
  auto world = evaluate_world_transform(*stage, *stage->prim_at(*usd::Path::parse("/A/M")), 0.0);
  ASSERT_FALSE(world.ok());
  EXPECT_EQ(world.error(), "could not evaluate ancestor transform /A: `xformOp:shear` is not an xformOp kind");
}

// The animation test follows a wider rule than the world matrices: it looks at each ancestor, even
// a Scope whose operations do not place anything. A single time sample, as on Still, is constant
// and does not count.
TEST(UsdTransforms, animation_needs_two_samples_on_the_prim_or_any_ancestor) {
  TempFolder folder;
  auto stage = open_text(folder, scene);
  ASSERT_TRUE(stage);
  struct Case {
    const char* prim;
    bool animated;
  };
  for (const Case& c : {Case{"/A/S/B/Plain", true},  // the Scope's samples count here
                        Case{"/A/Root/Turned", false}, Case{"/Still/M", false}, Case{"/Bare", false}}) {
    SCOPED_TRACE(c.prim);
    auto animated = transform_might_be_animated(*stage, *usd::Path::parse(c.prim));
    ASSERT_TRUE(animated.ok()) << animated.error();
    EXPECT_EQ(*animated, c.animated);
  }
  // A path without a prim is an error and not a plain "not animated".
  EXPECT_EQ(transform_might_be_animated(*stage, *usd::Path::parse("/Nope")).error(), "could not inspect transform /Nope: no prim at /Nope");
}

}  // namespace
}  // namespace korvaine::document

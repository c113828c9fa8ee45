// Hostile 3MF input: every truncation and a few corruptions of a small package and of a model
// part; each ends in a clear error or a valid scene.
#include <gtest/gtest.h>

#include "libs/base/files.h"
#include "tests/apps/korvaine/src/document/threemf/threemf_test_package.h"
#include "tests/support/hostile_bytes.h"
#include "tests/support/refused_or_valid.h"

namespace korvaine::document {
namespace {

// One small part mixes a colour group reached through the object's pid, plain triangles, a beam
// lattice and a component that lifts object 1 by 2, so cuts and corruptions land in the middle of
// many kinds of element.
const std::string part = test_support::model_xml(
    "<m:colorgroup id='3'><m:color color='#ff000080'/></m:colorgroup><object id='1' pid='3' "
    "pindex='0'>" +
        test_support::mesh_xml({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {"0 1 2", "0 1 3"},
                               "<b:beamlattice minlength='0' radius='0.1' "
                               "cap='hemisphere'><b:beams><b:beam v1='0' v2='3'/>"
                               "</b:beams></b:beamlattice>") +
        "</object><object id='2'><components><component objectid='1' transform='1 0 0 0 1 0 0 0 1 "
        "0 0 2'/></components></object>",
    "<item objectid='2'/>");

TEST(ThreemfHostile, every_variant_of_a_model_part_fails_cleanly_or_loads) {
  test_support::TempFolder folder;
  // The damage is done to the XML before it is packaged, so the archive around it stays well
  // formed and the variant reaches the model parser.
  test_support::for_each_hostile_variant(part, [&](const test_support::HostileVariant& v) {
    test_support::expect_refused_or_valid(
        load_3mf_file(test_support::write_package(folder, std::string(v.text()))), v.label);
  });
}

TEST(ThreemfHostile, every_variant_of_a_package_fails_cleanly_or_loads) {
  test_support::TempFolder folder;
  // Here the finished archive is damaged instead, so variants hit the ZIP structures and the
  // stored entries.
  const auto valid = *base::read_file(test_support::write_package(folder, part));
  const auto path = folder.path() / "variant.3mf";
  test_support::for_each_hostile_variant(valid, [&](const test_support::HostileVariant& v) {
    // Each variant overwrites the previous one at the same path. A failed write returns from this
    // lambda only, so that variant is not loaded from stale bytes.
    ASSERT_TRUE(base::write_file_atomic(path, v.bytes).ok());
    test_support::expect_refused_or_valid(load_3mf_file(path), v.label);
  });
}

}  // namespace
}  // namespace korvaine::document

// Every truncation and a few corruptions of a small OBJ and of its material library: each one
// is refused with an error text or loads a valid scene.
#include <gtest/gtest.h>

#include <string>

#include "apps/korvaine/src/document/obj/obj_import.h"
#include "tests/support/hostile_bytes.h"
#include "tests/support/refused_or_valid.h"
#include "tests/support/scene_invariants.h"
#include "tests/support/temp_folder.h"

namespace korvaine::document {
namespace {

const char* const obj_text =
    "mtllib parts.mtl\n"
    "o part\nv 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nv 0.5 0.5 1\n"
    "vt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\nvn 0 0 1\nvn 0 -1 0\n"
    "usemtl red\nf 1/1/1 2/2/1 3/3/1 4/4/1\n"
    "g side\nusemtl blue\nf 1/1/2 2/2/2 5/3/2\nf -5 -2 -1\n"
    "g wire\nl 1 5 3\n";

const char* const mtl_text =
    "newmtl red\nKd 1 0 0\nKs 0.5 0.5 0.5\nNs 20\nd 0.75\n"
    "newmtl blue\nKd 0 0 1\nillum 4\nPr 0.3\nPm 0.2\n";

TEST(ObjHostile, obj_variants_are_refused_or_load_a_valid_scene) {
  test_support::TempFolder folder;
  folder.text_file("parts.mtl", mtl_text);
  {
    ImportedContent content = load_obj_file(folder.text_file("valid.obj", obj_text), LoadProgress::create());
    ASSERT_FALSE(content.failed()) << content.error;
    ASSERT_TRUE(content.scene);
    ASSERT_FALSE(content.scene->meshes.empty());
    ASSERT_FALSE(content.scene->segments.empty());
    test_support::expect_valid_scene(*content.scene);
  }
  // Counts the accepted variants: a truncated OBJ is often still an OBJ.
  std::size_t accepted = 0;
  test_support::for_each_hostile_variant(obj_text, [&](const test_support::HostileVariant& v) {
    SCOPED_TRACE(v.label);
    accepted += test_support::expect_refused_or_valid(
        load_obj_file(folder.text_file("hostile.obj", v.text()), LoadProgress::create()));
  });
  EXPECT_GT(accepted, 0u);
}

TEST(ObjHostile, material_library_variants_are_refused_or_load_a_valid_scene) {
  test_support::TempFolder folder;
  const auto obj = folder.text_file("model.obj", obj_text);
  std::size_t accepted = 0;
  test_support::for_each_hostile_variant(mtl_text, [&](const test_support::HostileVariant& v) {
    SCOPED_TRACE(v.label);
    folder.text_file("parts.mtl", v.text());
    accepted += test_support::expect_refused_or_valid(load_obj_file(obj, nullptr));
  });
  EXPECT_GT(accepted, 0u);
}

}  // namespace
}  // namespace korvaine::document

// The outcome every hostile or mutated input must have: the importer refuses it with an error
// text, or it returns a valid model (tests/support/scene_invariants.h for a 3D scene,
// tests/support/drawing_invariants.h for 2D items). For the sweeps over
// tests/support/hostile_bytes.h variants:
//
//   test_support::for_each_hostile_variant(valid, [&](const test_support::HostileVariant& v) {
//     SCOPED_TRACE(v.label);
//     test_support::expect_refused_or_valid(load_thing(v.bytes));
//   });
//
// Readers that return a result (ok(), error(), the value by *) take the check of an accepted
// value as a function:
//
//   test_support::expect_refused_or_valid(read_layer(v.bytes), v.label,
//                                         [&](const Layer& layer) { EXPECT_EQ(check(layer), ""); });
//
// Test code only; single-thread.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "apps/korvaine/src/document/document.h"
#include "tests/support/drawing_invariants.h"
#include "tests/support/scene_invariants.h"

namespace korvaine::test_support {

// What an accepted model must carry: a 3D scene (a mesh importer), or whatever it holds.
enum class Accepted { scene, any };

// Checks `content` and tells whether it was accepted, so that a sweep can count either kind.
inline bool expect_refused_or_valid(const document::ImportedContent& content, const std::string& label = {},
                                    Accepted accepted = Accepted::scene) {
  if (content.failed()) {
    EXPECT_FALSE(content.error.empty()) << label << ": refused without an error text";
    return false;
  }
  if (accepted == Accepted::scene) {
    EXPECT_TRUE(content.scene) << label << ": accepted without a scene";
    if (!content.scene) return true;
  }
  expect_valid_drawing(content, label);
  return true;
}

// The same for a reader's result; `expect_valid` checks the value of an accepted one.
template <class Result, class Check>
bool expect_refused_or_valid(const Result& result, const std::string& label, Check&& expect_valid) {
  if (!result.ok()) {
    EXPECT_FALSE(result.error().empty()) << label << ": refused without an error text";
    return false;
  }
  expect_valid(*result);
  return true;
}

}  // namespace korvaine::test_support

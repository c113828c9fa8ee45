// World placement of USD prims at a time code, and whether a prim's placement can change over
// time. Matrices are usd::Matrix4d: 4 × 4 f64, row-major, row-vector convention (a point p maps
// to p · M, translation in elements 12, 13, 14; applying A then B is A · B).
//
// World matrix: the prim's ancestors below "/" from the top-most down, then the prim itself.
// The prim's own local transformation always counts, whatever its type; an ancestor counts
// only when it is a Xform or a SkelRoot (other types are skipped even with xformOp
// attributes). Each counted local matrix L combines as accumulated ← L · accumulated, or
// accumulated ← L when that prim resets the transform stack.
//
// Animation test: the prim and every ancestor below "/" (here of any type): true as soon as
// one of their authored `xformOp:` attributes might vary over time.
//
// Pure functions of (stage, prim, time code); one thread at a time per stage.
#pragma once

#include <string>

#include "formats/usd/stage.h"
#include "formats/usd/xform.h"
#include "libs/base/result.h"

namespace korvaine::document {

// Fails with "could not evaluate transform: {}", "could not evaluate transform reset: {}" (the
// prim's own), "could not evaluate ancestor transform {}: {}" or "could not evaluate transform
// reset {}: {}" (an ancestor's path first). Looking up an ancestor cannot fail on a composed
// stage (every ancestor of a prim exists), so no lookup error arises.
base::Result<usd::Matrix4d> evaluate_world_transform(const usd::Stage& stage, const usd::Prim& prim, double time_code);

// Fails with "could not inspect transform {}: {}" (path, reader error).
base::Result<bool> transform_might_be_animated(const usd::Stage& stage, const usd::Path& prim_path);

// The texts of a placement walk over Xform and SkelRoot prims.
struct PlacementTexts {
  const char* local;      // "could not evaluate ancestor transform "
  const char* reset;      // "could not evaluate transform reset "
};

// Combines the Xform and SkelRoot prims among `path` and its ancestors below "/", top-most
// first (as the world matrix does for ancestors). Errors are "<text><path>: <reader error>".
base::Result<usd::Matrix4d> place_by_xform_ancestors(const usd::Stage& stage, const usd::Path& path, double time_code,
                                                     const PlacementTexts& texts);

}  // namespace korvaine::document

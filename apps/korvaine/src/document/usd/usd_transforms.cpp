/*
 * Computes where a prim stands in the world by folding local matrices from the top-most ancestor
 * down, and tells whether that placement may change over time. The ancestor walk filters by prim
 * type, while the prim itself is added afterwards without that filter. No state is kept between
 * calls.
 */
#include "apps/korvaine/src/document/usd/usd_transforms.h"

#include <algorithm>

namespace korvaine::document {
namespace {

// A local matrix combined into the accumulated one.
void combine(usd::Matrix4d& accumulated, const usd::Matrix4d& local, bool resets) {
  // The local matrix goes on the left because points are row vectors: a child moved by 1 under a
  // parent scaled by 2 lands at 2, where the opposite order would give 1.
  accumulated = resets ? local : usd::multiply(local, accumulated);
}

// The prim at `path` when its placement counts for its descendants.
std::optional<usd::Prim> placing_ancestor(const usd::Stage& stage, const usd::Path& path) {
  auto prim = stage.prim_at(path);
  if (prim && (prim->is_a("Xform") || prim->is_a("SkelRoot"))) return prim;
  return std::nullopt;
}

}  // namespace

base::Result<usd::Matrix4d> place_by_xform_ancestors(const usd::Stage& stage, const usd::Path& path, double time_code,
                                                     const PlacementTexts& texts) {
  std::vector<usd::Path> chain = path.ancestors();
  // Top-most first is required: a reset must discard only what lies above its prim, and the
  // matrices below it must still be applied.
  std::reverse(chain.begin(), chain.end());
  usd::Matrix4d accumulated = usd::identity_matrix();
  for (const usd::Path& ancestor : chain) {
    auto prim = placing_ancestor(stage, ancestor);
    if (!prim) continue;
    auto local = usd::local_transformation(*prim, time_code);
    if (!local.ok()) return base::make_error(texts.local + ancestor.text() + ": " + local.error());
    auto resets = usd::resets_transform_stack(*prim);
    if (!resets.ok()) return base::make_error(texts.reset + ancestor.text() + ": " + resets.error());
    combine(accumulated, *local, *resets);
  }
  return accumulated;
}

base::Result<usd::Matrix4d> evaluate_world_transform(const usd::Stage& stage, const usd::Prim& prim, double time_code) {
  if (prim.is_pseudo_root()) return usd::identity_matrix();
  usd::Matrix4d accumulated = usd::identity_matrix();
  const usd::Path parent = prim.path().parent();
  if (!parent.is_absolute_root()) {
    auto above = place_by_xform_ancestors(stage, parent, time_code,
                                          {"could not evaluate ancestor transform ", "could not evaluate transform reset "});
    if (!above.ok()) return std::move(above).take_error();
    accumulated = *above;
  }
  auto local = usd::local_transformation(prim, time_code);
  if (!local.ok()) return base::make_error("could not evaluate transform: " + local.error());
  auto resets = usd::resets_transform_stack(prim);
  if (!resets.ok()) return base::make_error("could not evaluate transform reset: " + resets.error());
  // A reset on the prim itself throws away the whole ancestor product, yet an ancestor that fails
  // to evaluate has already ended the call with an error.
  combine(accumulated, *local, *resets);
  return accumulated;
}

base::Result<bool> transform_might_be_animated(const usd::Stage& stage, const usd::Path& prim_path) {
  for (const usd::Path& path : prim_path.ancestors()) {
    auto prim = stage.prim_at(path);
    if (!prim) return base::make_error("could not inspect transform " + path.text() + ": no prim at " + path.text());
    for (const usd::Attribute& attribute : prim->authored_attributes()) {
      // The leading dot and trailing colon limit the match to transform operations; "xformOpOrder"
      // has no colon at that place and is passed over.
      if (attribute.path().text().find(".xformOp:") == std::string::npos) continue;
      if (attribute.might_vary()) return true;
    }
  }
  return false;
}

}  // namespace korvaine::document

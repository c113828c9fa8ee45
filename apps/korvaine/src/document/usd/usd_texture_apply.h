// The texture application pass of the USD import: for every preview-surface material of the
// scene (by material path, once per pass), each texture input (diffuse, specular, glossiness,
// roughness, metallic, normal, emissive, opacity) that names a decoded texture becomes a
// texture slot of the mesh's authored material with its texture-coordinate set, UsdTransform2d,
// sampler and colour space. A texture whose declared colour space does not suit its input gets
// a converted variant ("<key>#korvaine-srgb" or "#korvaine-linear"), made once and found again
// by key. Runs on the importing thread; the stage's thread rule holds.
#pragma once

#include "apps/korvaine/src/document/authored_material.h"
#include "apps/korvaine/src/document/scene.h"
#include "formats/usd/stage.h"
#include "libs/base/result.h"

namespace korvaine::document {

struct UsdTextureApplyOptions {
  std::uint64_t budget_pixels = 0;  // 0: decoded_image_budget_pixels()
};

// Fails with "unsupported USD texture sourceColorSpace {}", "missing USD surface {}", the
// value-type texts of the inputs it reads, or the budget text labelled "USD texture
// color-space variants".
base::Result<void> usd_preview_material(const usd::Stage& stage, Scene3d& scene,
                                        const UsdTextureApplyOptions& options = {});

// wrapS / wrapT, minFilter / magFilter of a UsdUVTexture.
base::Result<Sampler3d> read_uv_texture_sampler(const usd::Prim& texture);

}  // namespace korvaine::document

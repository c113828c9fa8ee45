// The per-material part of a surface vertex. build_material_template gathers one surface
// material's parameters, registers its MaterialRecord in the upload's material table and
// returns a SurfaceInput with the material fields (colour, material index, specular and surface
// words) filled and every geometric field zero; the vertex builder copies it into each vertex.
//
// Pure apart from the table it appends to; the table belongs to one upload (one thread).
#pragma once

#include <cstdint>

#include "apps/korvaine/src/document/scene_texture.h"
#include "apps/korvaine/src/document/surface_material.h"
#include "apps/korvaine/src/gpu_3d_renderer/gpu_records.h"

namespace korvaine::gpu_3d_renderer {

// The factor word: roughness, metallic and texture-blend bytes, then the flag byte (the
// material_flag bits). A texture bit is set only when the material names the texture and
// `textures` holds that name.
std::uint32_t material_factor_word(const document::SurfaceMaterial3d& surface,
                                   const document::TextureLookup& textures);

// The anisotropy group of the material's record: the authored strength clamped to [0, 1] (0
// when not finite), cos and sin of the authored rotation (0 when not finite), 0; (0, 1, 0, 0)
// without an authored material.
Vec4 material_anisotropy_group(const document::SurfaceMaterial3d& surface);

// Registers the material's record (with `base`, the base-colour atlas fields the caller
// encoded from the diffuse atlas entry and texture transform) and returns the template. A
// default material gets its own private record so editing it never touches shared records.
// `anisotropy` is the record's anisotropy group (strength, cos, sin of the direction, 0).
SurfaceInput build_material_template(const document::SurfaceMaterial3d& surface,
                                     const document::TextureLookup& textures, MaterialTable& table,
                                     const BaseFields& base, const Vec4& anisotropy = {0, 1, 0, 0});

}  // namespace korvaine::gpu_3d_renderer

// The surface material of an FBX material: its classic channels and PBR view (see
// formats/fbx/fbx_scene.h for how the reader fills them) turned into a SurfaceMaterial3d with a
// shared authored Material3d, and the key by which materials name an FBX texture. Pure
// functions; safe from any thread; they cannot fail.
#pragma once

#include <string>

#include "apps/korvaine/src/document/surface_material.h"
#include "formats/fbx/fbx_scene.h"

namespace korvaine::document {

// The texture's file name, else its relative file name, else "fbx-texture-<element id>".
std::string fbx_texture_key(const fbx::FbxTexture& texture);

SurfaceMaterial3d convert_fbx_material(const fbx::FbxScene& scene, const fbx::FbxMaterial& material);

}  // namespace korvaine::document

// The glTF importer entry: glTF 2.0 JSON and GLB files through Korvaine's document layer, and
// glTF 1.0 through its adapter. The result is a scene (meshes, instance lists, line segments,
// lights, textures); an animation source once clips are imported.
//
// Safe to call from any worker thread; keeps no state between calls and never throws. Every
// failure is an ImportedContent with outcome Failed and one error text (the dispatch adds the
// file name in front); nothing partial is returned.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "apps/korvaine/src/document/document.h"
#include "libs/base/result.h"

namespace korvaine::document {

ImportedContent load_gltf_file(const std::filesystem::path& path);
// A GLB or glTF JSON held in memory; no size limit, no glTF 1.0 detection, no base folder.
ImportedContent load_gltf_from_slice(std::span<const std::uint8_t> bytes);
// The scene of an in-memory GLB, or an error text.
base::Result<Scene3d> load_embedded_glb(std::span<const std::uint8_t> bytes);

}  // namespace korvaine::document

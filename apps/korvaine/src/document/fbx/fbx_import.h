// The FBX importer entry (binary and ASCII): reads the file with the FBX reader
// (formats/fbx), decodes its embedded textures, converts meshes, lines, lights and materials,
// loads the external textures the materials name, attaches companion opacity images and clears
// texture-alpha flags of fully opaque diffuse textures. A file with an animation stack longer
// than 2^-23 s gets an FBX animation source (fbx_animation.h) that keeps the read scene.
//
// Safe to call from any worker thread; never throws and never crashes on bad input: every
// failure is an ImportedContent with outcome Failed and one error text (the dispatch adds the
// file name in front). Nothing partial is returned.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "apps/korvaine/src/document/document.h"
#include "apps/korvaine/src/document/load_progress.h"

namespace korvaine::document {

inline constexpr std::uint64_t fbx_max_file_bytes = std::uint64_t{1} << 30;
inline constexpr std::uint64_t fbx_max_embedded_texture_bytes = std::uint64_t{64} << 20;

struct FbxImportOptions {
  // The decoded-image budget in pixels; none: the machine's (decoded_image_budget_pixels).
  std::optional<std::uint64_t> budget_pixels;
};

ImportedContent load_fbx_file(const std::filesystem::path& path);
ImportedContent load_fbx_file_with(const std::filesystem::path& path, const FbxImportOptions& options);

}  // namespace korvaine::document

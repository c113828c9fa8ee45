// glTF 1.0 files for the glTF importer: the file is read, its JSON rewritten as glTF 2.0 by the
// document layer's adapter, then validated and its buffers and images imported like any 2.0
// file, into the same GltfImport the scene conversion takes. Keeps no state; any thread.
#pragma once

#include <filesystem>

#include "apps/korvaine/src/document/gltf/gltf_import_internal.h"

namespace korvaine::document {

// The 2.0 root of a rewritten 1.0 file, validated, with its buffers (relative URIs resolve
// against `base_folder`; a binary file's body is its BIN chunk) and decoded images.
base::Result<GltfImport> import_gltf1_root(gltf::ParsedGltf parsed,
                                           const std::optional<std::filesystem::path>& base_folder);

}  // namespace korvaine::document

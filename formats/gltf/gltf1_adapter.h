// glTF 1.0 input rewritten as glTF 2.0 JSON, for the same validation, buffer import and scene
// conversion as any 2.0 file. Geometry, flat or textured base colours, the node hierarchy and
// scenes are kept; shaders, programs, techniques, cameras, animations and skins are dropped
// (nodes lose their `camera`, `skin` and `skeletons` references with them).
//
// The result is an unvalidated 2.0 root: pass it to validate_gltf. The binary container's body
// becomes the root's BIN chunk, and every buffer of a binary file refers to it. Error texts are
// the whole messages of the glTF 1.0 import ("invalid binary glTF 1.0 length", "missing glTF
// 1.0 images reference: img"), unlike the rest of this layer. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "formats/gltf/gltf_document.h"

namespace korvaine::gltf {

// A glTF 1.0 JSON text.
Result<ParsedGltf> rewrite_gltf1_text(std::span<const std::uint8_t> text,
                                      const ParseOptions& options = {});

// A binary glTF 1.0 container (magic "glTF", version 1, total length, content length, content
// format, JSON content, binary body), held in a shared block the body then refers into.
Result<ParsedGltf> rewrite_binary_gltf1(std::shared_ptr<const std::vector<std::uint8_t>> file,
                                        const ParseOptions& options = {});

}  // namespace korvaine::gltf

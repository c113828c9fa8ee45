// The glTF importer's stages, shared by the files of the importer and its tests: the decoded
// images and the import record the scene conversion takes, the image and WebP readers, the
// texture-budget hooks and the glTF 1.0 adapter routes. Callers outside the importer use
// gltf_import.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/korvaine/src/document/gltf/gltf_import.h"
#include "formats/gltf/gltf_document.h"

namespace korvaine::document {

// One decoded glTF image as the image decoder delivers it.
enum class GltfPixelFormat : std::uint8_t {
  R8,
  R8G8,
  R8G8B8,
  R8G8B8A8,
  R16,
  R16G16,
  R16G16B16,
  R16G16B16A16,
  R32G32B32Float,
  R32G32B32A32Float,
};

struct GltfImageData {
  std::vector<std::uint8_t> pixels;  // 16-bit values little-endian, floats as f32
  GltfPixelFormat format = GltfPixelFormat::R8G8B8A8;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// What a successful front end hands to the scene conversion: the validated document, one byte
// block per buffer and one decoded image per glTF image, in index order.
struct GltfImport {
  gltf::Document document;
  gltf::BufferData buffers;
  std::vector<GltfImageData> images;
};

// Validates a parsed root, imports its buffers and images. The validation accepts the
// extensions the importer handles itself as required, and takes every texture's
// EXT_texture_webp source (a JSON non-negative integer below the image count) in place of its
// regular source; an invalid one fails first, with "glTF texture <t> has an invalid
// EXT_texture_webp source". `base_folder` is absent for in-memory input.
base::Result<GltfImport> import_gltf_images(gltf::ParsedGltf parsed,
                                            const std::optional<std::filesystem::path>& base_folder);

// One flag per image: true for the images that some texture takes as its WebP source.
std::vector<bool> gltf_webp_images(const gltf::Document& document);

// Reads every image's encoded bytes in index order and admits its size, read from the header,
// against `budget_pixels`: first every image with the label "glTF textures", then, image by
// image, the channel textures the materials derive from it ("glTF material textures"). Only
// then are the images decoded (in parallel). The first failing image in index order decides
// the error: "could not import glTF image <i>: <reason>", "could not import glTF WebP image
// <i>: <reason>" for images flagged in `webp_flags`, or the budget's own text. File URIs
// resolve against `base_folder` (regular files only); absent for in-memory input.
base::Result<std::vector<GltfImageData>> collect_gltf_image_data(
    const gltf::Document& document, const gltf::BufferData& buffers,
    const std::optional<std::filesystem::path>& base_folder, const std::vector<bool>& webp_flags,
    std::uint64_t budget_pixels);

// One image read as WebP into RGBA8: a buffer-view source is checked against its buffer
// ("WebP buffer view length overflow", "WebP buffer view exceeds its buffer") before any byte
// is read; a URI source is read like any image's. The error is the bare reason.
base::Result<GltfImageData> read_gltf_webp_image(
    const gltf::Document& document, const gltf::BufferData& buffers, std::uint32_t image,
    const std::optional<std::filesystem::path>& base_folder);

// The decoded-image budget of glTF imports: the override when one is set (tests lower it
// through this hook), else the machine's budget, queried on every call.
void set_gltf_texture_budget_override(std::optional<std::uint64_t> pixels);
std::uint64_t gltf_texture_budget_pixels();
// How many image decodes glTF imports of this process have started (for tests that show a
// refused image is never decoded).
std::uint64_t gltf_image_decode_count();

// "could not parse glTF 2.0 file: <reader error>; <adapter message>".
std::string combine_gltf_parse_errors(std::string_view reader_error,
                                      std::string_view adapter_message);

// False for the extension names the importer implements itself (exact, case-sensitive), as the
// required-extension table of the glTF layer marks them.
bool is_unhandled_gltf_extension(std::string_view name);

// The glTF 1.0 adapter routes: a GltfImport or an error text.
base::Result<GltfImport> read_binary_gltf1(const std::filesystem::path& path);
base::Result<GltfImport> load_gltf1_text(const std::filesystem::path& path);

}  // namespace korvaine::document

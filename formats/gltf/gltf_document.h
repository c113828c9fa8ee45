// The glTF 2.0 document layer: the GLB container and JSON text, validation of a parsed root
// into a typed `Document`, buffer import (GLB chunk, base64 data URIs, files beside the
// document) and accessor readers. This layer is the security boundary of every glTF import:
// whatever `validate_gltf` returns has every index in range, every accessor inside its view and
// every view inside its buffer, and a node graph that is a forest no deeper than the limit, so
// consumers walk it without re-checking.
//
// The extensions the layer reads arrive as typed records (gltf_extensions.h); the JSON stays
// inside this layer. Everything here is plain data owned by the caller; functions are pure
// apart from the file reads of `import_gltf_buffers` and `read_gltf_image_source`, and are safe
// from any thread.
// Error texts are full sentences without a "glTF" prefix; the importer puts its own in front.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "formats/gltf/gltf_extensions.h"
#include "libs/base/result.h"

namespace korvaine::gltf {

using base::Result;

// ---- Parsing -----------------------------------------------------------------------------

struct ParseOptions {
  // Deeper JSON is refused so that no later walk over the raw tree can exhaust the stack.
  std::uint32_t max_json_depth = 256;
};

// Bytes owned through a shared block; a GLB chunk or a buffer points into the block it was
// read with instead of copying it.
struct SharedBytes {
  std::shared_ptr<const std::vector<std::uint8_t>> storage;
  std::size_t offset = 0;
  std::size_t size = 0;

  std::span<const std::uint8_t> span() const {
    if (!storage) return {};
    return {storage->data() + offset, size};
  }
};

struct JsonRoot;  // the parsed JSON, private to this layer

// The raw result of a parse, before validation; what validation reads of it is steered by its
// options, never by edits to the root.
struct ParsedGltf {
  std::unique_ptr<JsonRoot> root;  // always a JSON object
  std::optional<SharedBytes> bin_chunk;  // the GLB BIN chunk, when the container has one
  ParsedGltf();
  ParsedGltf(ParsedGltf&&) noexcept;
  ParsedGltf& operator=(ParsedGltf&&) noexcept;
  ~ParsedGltf();
};

// Parses without validating: bytes starting with "glTF" are a GLB container (12-byte header,
// version 2, total length equal to the input size, JSON chunk first, optional BIN chunk,
// chunk lengths inside the input); anything else is JSON text.
Result<ParsedGltf> parse_gltf(std::span<const std::uint8_t> bytes, const ParseOptions& options = {});
// The same over bytes held in a shared block; a BIN chunk then refers to the block.
Result<ParsedGltf> parse_gltf(std::shared_ptr<const std::vector<std::uint8_t>> bytes,
                              const ParseOptions& options = {});

// ---- The typed document ------------------------------------------------------------------

enum class ComponentType : std::uint16_t {
  i8 = 5120,
  u8 = 5121,
  i16 = 5122,
  u16 = 5123,
  u32 = 5125,
  f32 = 5126,
};
std::uint32_t component_size(ComponentType type);

enum class AccessorType : std::uint8_t { scalar, vec2, vec3, vec4, mat2, mat3, mat4 };
std::uint32_t component_count(AccessorType type);
// Bytes of one element, with the column padding that matrices of 1- and 2-byte components get.
std::uint32_t element_size(ComponentType component, AccessorType type);

struct SparseAccessor {
  std::uint32_t count = 0;
  std::uint32_t indices_view = 0;
  std::uint64_t indices_offset = 0;
  ComponentType indices_type = ComponentType::u32;  // u8, u16 or u32
  std::uint32_t values_view = 0;
  std::uint64_t values_offset = 0;
};

struct Accessor {
  std::optional<std::uint32_t> buffer_view;  // absent: zeros (before sparse substitution)
  std::uint64_t byte_offset = 0;
  ComponentType component_type = ComponentType::f32;
  bool normalized = false;
  std::uint64_t count = 0;  // at least 1
  AccessorType type = AccessorType::scalar;
  std::optional<SparseAccessor> sparse;
};

struct BufferView {
  std::uint32_t buffer = 0;
  std::uint64_t byte_offset = 0;
  std::uint64_t byte_length = 0;
  std::optional<std::uint32_t> byte_stride;  // 4..252, a multiple of 4
};

struct Buffer {
  std::uint64_t byte_length = 0;
  std::optional<std::string> uri;  // absent: the GLB BIN chunk (buffer 0 only)
};

enum class PrimitiveMode : std::uint8_t {
  points = 0,
  lines = 1,
  line_loop = 2,
  line_strip = 3,
  triangles = 4,
  triangle_strip = 5,
  triangle_fan = 6,
};

struct Attribute {
  std::string name;
  std::uint32_t accessor = 0;
};

struct MorphTarget {
  std::optional<std::uint32_t> position, normal, tangent;
};

struct Primitive {
  std::vector<Attribute> attributes;  // ascending byte order of the names
  std::optional<std::uint32_t> indices;
  std::optional<std::uint32_t> material;
  PrimitiveMode mode = PrimitiveMode::triangles;
  std::vector<MorphTarget> targets;

  std::optional<std::uint32_t> find_attribute(std::string_view name) const;
};

struct Mesh {
  std::vector<Primitive> primitives;
  std::vector<float> weights;
};

struct Node {
  std::vector<std::uint32_t> children;
  std::optional<std::uint32_t> mesh, skin, camera, light;
  std::optional<std::array<float, 16>> matrix;  // column-major
  std::array<float, 3> translation{0, 0, 0};
  std::array<float, 4> rotation{0, 0, 0, 1};  // x, y, z, w
  std::array<float, 3> scale{1, 1, 1};
  std::optional<std::vector<float>> weights;
  std::optional<GpuInstancing> gpu_instancing;  // the node lists EXT_mesh_gpu_instancing
};

struct Scene {
  std::vector<std::uint32_t> nodes;
};

struct Skin {
  std::vector<std::uint32_t> joints;  // at least one
  std::optional<std::uint32_t> inverse_bind_matrices;
  std::optional<std::uint32_t> skeleton;
};

enum class AlphaMode : std::uint8_t { opaque, mask, blend };

struct Material {
  std::optional<std::string> name;
  std::array<float, 4> base_color_factor{1, 1, 1, 1};
  std::optional<TextureInfo> base_color_texture;
  float metallic_factor = 1;
  float roughness_factor = 1;
  std::optional<TextureInfo> metallic_roughness_texture;
  std::optional<TextureInfo> normal_texture;
  std::optional<TextureInfo> occlusion_texture;
  std::optional<TextureInfo> emissive_texture;
  std::array<float, 3> emissive_factor{0, 0, 0};
  AlphaMode alpha_mode = AlphaMode::opaque;
  float alpha_cutoff = 0.5f;
  bool double_sided = false;
  MaterialExtensions extensions;
};

struct Texture {
  std::optional<std::uint32_t> sampler;
  std::optional<std::uint32_t> source;
  bool webp = false;  // the source is the texture's EXT_texture_webp image
};

struct Image {
  std::optional<std::string> uri;
  std::optional<std::uint32_t> buffer_view;
  std::optional<std::string> mime_type;
};

// Filter and wrap values are the GL enumerants of the file; absent filters stay absent.
struct Sampler {
  std::optional<std::uint32_t> mag_filter, min_filter;
  std::uint32_t wrap_s = 10497, wrap_t = 10497;
};

enum class AnimationPath : std::uint8_t { translation, rotation, scale, weights };
enum class Interpolation : std::uint8_t { linear, step, cubic_spline };

struct AnimationChannel {
  std::uint32_t sampler = 0;  // index into the animation's samplers
  std::optional<std::uint32_t> node;
  AnimationPath path = AnimationPath::translation;
};

struct AnimationSampler {
  std::uint32_t input = 0;
  std::uint32_t output = 0;
  Interpolation interpolation = Interpolation::linear;
};

struct Animation {
  std::vector<AnimationChannel> channels;  // channels with paths this layer does not know are left out
  std::vector<AnimationSampler> samplers;
};

struct Document {
  std::vector<Accessor> accessors;
  std::vector<BufferView> buffer_views;
  std::vector<Buffer> buffers;
  std::vector<Mesh> meshes;
  std::vector<Node> nodes;
  std::vector<Scene> scenes;
  std::optional<std::uint32_t> scene;
  std::vector<Skin> skins;
  std::vector<Light> lights;
  std::vector<Material> materials;
  std::vector<Texture> textures;
  std::vector<Image> images;
  std::vector<Sampler> samplers;
  std::vector<Animation> animations;
  std::vector<std::string> extensions_used;
  std::vector<std::string> extensions_required;
  // Whether the document came from a GLB container with a BIN chunk, and that chunk's size.
  std::optional<std::uint64_t> bin_chunk_bytes;
};

struct ValidateOptions {
  std::uint32_t max_node_depth = 1024;
  // True for the required extensions the caller implements itself, accepted besides the ones
  // this layer reads. Empty: none.
  std::function<bool(std::string_view name)> caller_handles_extension;
  // Per texture, the image that replaces its "source" (read_webp_sources); the texture's own
  // "source" is then not read. Empty: every texture keeps its own.
  std::vector<std::optional<std::uint32_t>> webp_sources;
};

// One table names the extensions a document may require (exact, case-sensitive names) and who
// reads each. True for those this layer reads, which it accepts as required by itself.
bool is_supported_required_extension(std::string_view name);
// True for those the importer reads from the members this layer keeps; a caller that imports
// them accepts them through ValidateOptions::caller_handles_extension.
bool is_importer_required_extension(std::string_view name);

// Validates a parsed root into a document; reports the first problem. Consumes the root.
Result<Document> validate_gltf(ParsedGltf parsed, const ValidateOptions& options = {});

// ---- Buffers -----------------------------------------------------------------------------

// One byte block per glTF buffer, in buffer order, each exactly `byteLength` bytes.
using BufferData = std::vector<SharedBytes>;

// The sum of the declared buffer lengths; none when the 64-bit sum overflows.
std::optional<std::uint64_t> declared_buffer_bytes(const Document& document);

// Loads every buffer: the BIN chunk, base64 data URIs (decoding at most `byteLength` bytes)
// and relative file URIs below `base_folder` (regular files only, at most `byteLength` bytes
// read, shorter files fail). Any other URI scheme fails, and so does a file URI without a base
// folder. After loading, every sparse index is checked against its accessor's count.
Result<BufferData> import_gltf_buffers(const Document& document,
                                       const std::optional<SharedBytes>& bin_chunk,
                                       const std::optional<std::filesystem::path>& base_folder);

// ---- Accessor readers --------------------------------------------------------------------

// Every element as f32 values, `component_count` per element, stride and sparse substitution
// applied. Normalised integers follow the glTF rules (signed: max(v / max, -1)); other integers
// convert by value.
Result<std::vector<float>> read_accessor_f32(const Document& document, const BufferData& buffers,
                                             std::uint32_t accessor);
// Every element as u32 values; integer component types only.
Result<std::vector<std::uint32_t>> read_accessor_u32(const Document& document,
                                                     const BufferData& buffers,
                                                     std::uint32_t accessor);

// The same values read in place, without a copy, when the accessor's bytes already are what
// the reader above would return: f32 (or u32) components, tightly packed, aligned, in a buffer
// view and not sparse. None otherwise, and also where the reader would fail; the caller then
// reads a copy and gets the reader's result. The span points into `buffers` and is valid as
// long as they are.
std::optional<std::span<const float>> packed_accessor_f32(const Document& document,
                                                         const BufferData& buffers,
                                                         std::uint32_t accessor);
std::optional<std::span<const std::uint32_t>> packed_accessor_u32(const Document& document,
                                                                 const BufferData& buffers,
                                                                 std::uint32_t accessor);

// ---- Images ------------------------------------------------------------------------------

struct ImageSource {
  std::vector<std::uint8_t> bytes;
  std::string mime_type;  // the image's mimeType, else the data URI's media type, else empty
};

struct ImageSourceOptions {
  std::uint64_t max_file_bytes = 1ull << 30;
};

// The encoded bytes of one image: its buffer view, a data URI or a regular file relative to
// `base_folder`, by the same URI rules as buffers.
Result<ImageSource> read_gltf_image_source(const Document& document, const BufferData& buffers,
                                           std::uint32_t image,
                                           const std::optional<std::filesystem::path>& base_folder,
                                           const ImageSourceOptions& options = {});

// Decodes the payload of a "data:" URI: base64 when it says ";base64", else percent-encoded.
// At most `max_bytes` bytes are decoded; `media_type` receives the media type.
Result<std::vector<std::uint8_t>> decode_data_uri(std::string_view uri, std::uint64_t max_bytes,
                                                  std::string* media_type = nullptr);

}  // namespace korvaine::gltf

// Plain data of the GPU layer: formats, usage flags, states and the descriptors every create
// call takes. Enum value 0 means "default"; an omitted descriptor field means the common case.
// No Vulkan type appears here or in any other public header of the layer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korvaine::gpu {

class Buffer;
class Texture;
class TextureView;
class Sampler;
class BindGroupLayout;
class PipelineLayout;
class ShaderModule;
class PipelineCache;
class QuerySet;

enum class TextureFormat : uint32_t {
  undefined = 0,
  rgba16f,
  rgba8_unorm,
  rgba8_srgb,
  bgra8_unorm,
  bgra8_srgb,
  r8_unorm,
  rg16f,
  r16f,
  r32f,
  d32f,
  rgba32f,
};

// Bytes per texel of an uncompressed format (0 for undefined).
uint32_t bytes_per_texel(TextureFormat format);
bool is_depth_format(TextureFormat format);
bool is_srgb_format(TextureFormat format);
const char* format_name(TextureFormat format);

struct BufferUsage {
  enum : uint32_t {
    map_read = 1u << 0,
    map_write = 1u << 1,
    copy_src = 1u << 2,
    copy_dst = 1u << 3,
    index = 1u << 4,
    vertex = 1u << 5,
    uniform = 1u << 6,
    storage = 1u << 7,
    indirect = 1u << 8,
    query_resolve = 1u << 9,
  };
};

struct TextureUsage {
  enum : uint32_t {
    copy_src = 1u << 0,
    copy_dst = 1u << 1,
    texture_binding = 1u << 2,
    storage_binding = 1u << 3,
    render_attachment = 1u << 4,
  };
};

struct ShaderStage {
  enum : uint32_t {
    vertex = 1u << 0,
    fragment = 1u << 1,
    compute = 1u << 2,
  };
};

struct ColorWrite {
  enum : uint32_t { red = 1, green = 2, blue = 4, alpha = 8, all = 15 };
};

struct Extent3d {
  uint32_t width = 1;
  uint32_t height = 1;
  uint32_t depth_or_array_layers = 1;
};

struct Origin3d {
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t z = 0;  // array layer for 2D-array textures
};

struct Color {
  double r = 0, g = 0, b = 0, a = 0;
};

// ---- buffers ----

struct BufferDescriptor {
  std::string label;
  uint64_t size_bytes = 0;
  uint32_t usage = 0;  // BufferUsage bits
};

// ---- textures ----

enum class TextureViewDimension : uint32_t { default_ = 0, d2, d2_array, cube };

struct TextureDescriptor {
  std::string label;
  Extent3d size;  // depth_or_array_layers = array layers
  uint32_t mip_level_count = 1;
  uint32_t sample_count = 1;
  TextureFormat format = TextureFormat::rgba8_unorm;
  uint32_t usage = 0;  // TextureUsage bits
};

struct TextureViewDescriptor {
  std::string label;
  TextureViewDimension dimension = TextureViewDimension::default_;  // d2, or d2_array for layers > 1
  uint32_t base_mip_level = 0;
  uint32_t mip_level_count = 0;  // 0: all remaining
  uint32_t base_array_layer = 0;
  uint32_t array_layer_count = 0;  // 0: all remaining
};

// ---- samplers ----

enum class AddressMode : uint32_t { clamp_to_edge = 0, repeat, mirror_repeat };
enum class FilterMode : uint32_t { nearest = 0, linear };
enum class CompareFunction : uint32_t {
  undefined = 0,
  never,
  less,
  equal,
  less_equal,
  greater,
  not_equal,
  greater_equal,
  always,
};

struct SamplerDescriptor {
  std::string label;
  AddressMode address_mode_u = AddressMode::clamp_to_edge;
  AddressMode address_mode_v = AddressMode::clamp_to_edge;
  AddressMode address_mode_w = AddressMode::clamp_to_edge;
  FilterMode mag_filter = FilterMode::nearest;
  FilterMode min_filter = FilterMode::nearest;
  FilterMode mipmap_filter = FilterMode::nearest;
  float lod_min_clamp = 0.0f;
  float lod_max_clamp = 32.0f;
  CompareFunction compare = CompareFunction::undefined;  // set: a comparison sampler
  uint16_t max_anisotropy = 1;
};

// ---- bind groups ----

enum class BindingType : uint32_t {
  uniform_buffer = 0,
  storage_buffer,
  read_only_storage_buffer,
  filtering_sampler,
  non_filtering_sampler,
  comparison_sampler,
  sampled_texture,
  storage_texture,
};

enum class TextureSampleType : uint32_t { float_ = 0, unfilterable_float, depth, sint, uint };

struct BindGroupLayoutEntry {
  uint32_t binding = 0;
  uint32_t visibility = 0;  // ShaderStage bits
  BindingType type = BindingType::uniform_buffer;
  // Uniform buffers only: the bound range starts at an offset given with every
  // RenderPass::set_bind_group, so one bind group serves many slots of one buffer.
  bool has_dynamic_offset = false;
  // Textures only.
  TextureSampleType sample_type = TextureSampleType::float_;
  TextureViewDimension view_dimension = TextureViewDimension::d2;
  bool multisampled = false;
  // Storage textures only (write-only access).
  TextureFormat storage_format = TextureFormat::undefined;
};

struct BindGroupLayoutDescriptor {
  std::string label;
  std::vector<BindGroupLayoutEntry> entries;
};

// One resource per entry: a buffer range, a sampler or a texture view. The bind group keeps
// every resource it names alive.
struct BindGroupEntry {
  uint32_t binding = 0;
  const Buffer* buffer = nullptr;
  uint64_t offset = 0;
  uint64_t size = 0;  // 0: the rest of the buffer; with a dynamic offset, the size of one slot
  const Sampler* sampler = nullptr;
  const TextureView* texture_view = nullptr;
};

struct BindGroupDescriptor {
  std::string label;
  const BindGroupLayout* layout = nullptr;
  std::vector<BindGroupEntry> entries;
};

struct PipelineLayoutDescriptor {
  std::string label;
  std::vector<const BindGroupLayout*> bind_group_layouts;
};

// ---- shaders ----

enum class ShaderStageKind : uint32_t { vertex = 0, fragment, compute };

// GLSL 4.50 source for one stage, entry point `main`. `preamble` is inserted after the
// #version line (defines selecting one entry of a shared source, for example).
struct ShaderModuleDescriptor {
  std::string label;
  ShaderStageKind stage = ShaderStageKind::vertex;
  std::string source;
  std::string preamble;
};

// ---- render pipelines ----

enum class VertexFormat : uint32_t {
  undefined = 0,
  float32,
  float32x2,
  float32x3,
  float32x4,
  uint32,
  uint32x2,
  uint32x4,
  sint32,
  float16x2,
  float16x4,
  unorm8x4,
  snorm8x4,
  uint8x4,
  unorm16x2,
  unorm16x4,
  snorm16x2,
  snorm16x4,
  uint16x2,
  uint16x4,
};

enum class VertexStepMode : uint32_t { vertex = 0, instance };
enum class PrimitiveTopology : uint32_t {
  triangle_list = 0,
  triangle_strip,
  line_list,
  line_strip,
  point_list,
};
enum class FrontFace : uint32_t { ccw = 0, cw };
enum class CullMode : uint32_t { none = 0, front, back };
enum class IndexFormat : uint32_t { uint32 = 0, uint16 };

enum class BlendFactor : uint32_t {
  zero = 0,
  one,
  src,
  one_minus_src,
  src_alpha,
  one_minus_src_alpha,
  dst,
  one_minus_dst,
  dst_alpha,
  one_minus_dst_alpha,
  constant,
  one_minus_constant,
};
enum class BlendOperation : uint32_t { add = 0, subtract, reverse_subtract, min, max };

struct VertexAttribute {
  VertexFormat format = VertexFormat::undefined;
  uint64_t offset = 0;
  uint32_t shader_location = 0;
};

struct VertexBufferLayout {
  uint64_t array_stride = 0;
  VertexStepMode step_mode = VertexStepMode::vertex;
  std::vector<VertexAttribute> attributes;
};

struct BlendComponent {
  BlendFactor src_factor = BlendFactor::one;
  BlendFactor dst_factor = BlendFactor::zero;
  BlendOperation operation = BlendOperation::add;
};

struct BlendState {
  BlendComponent color;
  BlendComponent alpha;
  // Premultiplied-alpha "over": one, one-minus-source-alpha, add, for colour and alpha.
  static BlendState premultiplied();
  // Straight alpha "over" on colour, premultiplied on alpha.
  static BlendState alpha_blending();
};

struct ColorTargetState {
  TextureFormat format = TextureFormat::undefined;
  std::optional<BlendState> blend;  // none: blending off
  uint32_t write_mask = ColorWrite::all;
};

struct DepthStencilState {
  TextureFormat format = TextureFormat::d32f;
  bool depth_write_enabled = false;
  CompareFunction depth_compare = CompareFunction::always;
  int32_t depth_bias = 0;
  float depth_bias_slope_scale = 0.0f;
  float depth_bias_clamp = 0.0f;
};

struct PrimitiveState {
  PrimitiveTopology topology = PrimitiveTopology::triangle_list;
  FrontFace front_face = FrontFace::ccw;
  CullMode cull_mode = CullMode::none;
};

struct MultisampleState {
  uint32_t count = 1;
  uint32_t mask = 0xFFFFFFFFu;
  bool alpha_to_coverage_enabled = false;
};

// The value of one specialization constant (`layout(constant_id = id)`), 32 bits wide (an
// int, a uint or a bool: 0 or 1).
struct SpecializationConstant {
  std::uint32_t id = 0;
  std::uint32_t value = 0;
};

struct RenderPipelineDescriptor {
  std::string label;
  const PipelineLayout* layout = nullptr;
  const ShaderModule* vertex = nullptr;
  std::vector<VertexBufferLayout> buffers;
  const ShaderModule* fragment = nullptr;  // none: depth-only pipeline
  std::vector<ColorTargetState> targets;
  PrimitiveState primitive;
  std::optional<DepthStencilState> depth_stencil;
  MultisampleState multisample;
  const PipelineCache* cache = nullptr;  // none: compiled uncached
  // Given to both stages; the compiler folds them, so a branch they decide costs nothing.
  std::vector<SpecializationConstant> constants;
};

struct ComputePipelineDescriptor {
  std::string label;
  const PipelineLayout* layout = nullptr;
  const ShaderModule* compute = nullptr;
  const PipelineCache* cache = nullptr;
};

struct PipelineCacheDescriptor {
  std::string label;
  // Bytes a previous run saved (read during the create call only); empty: an empty cache.
  std::span<const std::byte> initial_data;
};

// ---- passes ----

enum class LoadOp : uint32_t { clear = 0, load };
enum class StoreOp : uint32_t { store = 0, discard };

struct RenderPassColorAttachment {
  const TextureView* view = nullptr;
  const TextureView* resolve_target = nullptr;  // single-sampled view the samples resolve to
  LoadOp load_op = LoadOp::clear;
  StoreOp store_op = StoreOp::store;
  Color clear_value;
};

struct RenderPassDepthAttachment {
  const TextureView* view = nullptr;
  LoadOp depth_load_op = LoadOp::clear;
  StoreOp depth_store_op = StoreOp::store;
  float depth_clear_value = 1.0f;
  bool depth_read_only = false;
};

// A rectangle of a pass's attachments in pixels, origin at the top left.
struct PixelArea {
  uint32_t x = 0, y = 0, width = 0, height = 0;
};

struct RenderPassDescriptor {
  std::string label;
  std::vector<RenderPassColorAttachment> color_attachments;
  std::optional<RenderPassDepthAttachment> depth_stencil_attachment;
  // The pixels the pass may touch: clears, draws and resolves stay inside it and every texel
  // outside keeps its contents (the scissor is clamped to it). None: the whole attachments. It
  // must lie inside them and not be empty.
  std::optional<PixelArea> render_area;
};

struct ComputePassDescriptor {
  std::string label;
};

struct ImageCopyBuffer {
  const Buffer* buffer = nullptr;
  uint64_t offset = 0;
  uint32_t bytes_per_row = 0;   // a multiple of the texel size; 0 for tightly packed
  uint32_t rows_per_image = 0;  // 0: the copy height
};

struct ImageCopyTexture {
  const Texture* texture = nullptr;
  uint32_t mip_level = 0;
  Origin3d origin;
};

// Layout of CPU bytes handed to Queue::write_texture.
struct TextureDataLayout {
  uint64_t offset = 0;
  uint32_t bytes_per_row = 0;  // 0 for tightly packed rows
  uint32_t rows_per_image = 0;
};

// ---- queries ----

struct QuerySetDescriptor {
  std::string label;
  uint32_t count = 0;  // timestamp queries
};

// ---- asynchronous completion ----

// Asynchronous work completes with one status and a message that is empty on success.
enum class WorkStatus : uint32_t { success = 0, error, device_lost };
using CompletionCallback = std::function<void(WorkStatus status, const std::string& message)>;

}  // namespace korvaine::gpu

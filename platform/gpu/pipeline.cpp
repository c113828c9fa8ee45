// GLSL compilation through glslang's C interface, shader modules, pipelines and the
// pipeline cache.
#include "platform/gpu/pipeline.h"

#include <glslang/Include/glslang_c_interface.h>
#include <glslang/Public/resource_limits_c.h>

#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "platform/gpu/device.h"
#include "platform/gpu/vk_internal.h"

namespace korvaine::gpu {

using base::make_error;
using base::Result;
using namespace detail;

namespace detail {

ShaderModuleObject::~ShaderModuleObject() { vkDestroyShaderModule(core->device, module, nullptr); }
RenderPipelineObject::~RenderPipelineObject() { vkDestroyPipeline(core->device, pipeline, nullptr); }
ComputePipelineObject::~ComputePipelineObject() { vkDestroyPipeline(core->device, pipeline, nullptr); }
PipelineCacheObject::~PipelineCacheObject() { vkDestroyPipelineCache(core->device, cache, nullptr); }

VkCompareOp to_vk_compare(CompareFunction compare) {
  switch (compare) {
    case CompareFunction::never: return VK_COMPARE_OP_NEVER;
    case CompareFunction::less: return VK_COMPARE_OP_LESS;
    case CompareFunction::equal: return VK_COMPARE_OP_EQUAL;
    case CompareFunction::less_equal: return VK_COMPARE_OP_LESS_OR_EQUAL;
    case CompareFunction::greater: return VK_COMPARE_OP_GREATER;
    case CompareFunction::not_equal: return VK_COMPARE_OP_NOT_EQUAL;
    case CompareFunction::greater_equal: return VK_COMPARE_OP_GREATER_OR_EQUAL;
    case CompareFunction::always:
    case CompareFunction::undefined: break;
  }
  return VK_COMPARE_OP_ALWAYS;
}

}  // namespace detail

namespace {

std::once_flag glslang_once;

// Places the preamble after the #version line so that it may use any GLSL construct.
std::string with_preamble(const ShaderModuleDescriptor& d) {
  if (d.preamble.empty()) return d.source;
  const size_t version = d.source.find("#version");
  if (version == std::string::npos) return d.preamble + "\n#line 1\n" + d.source;
  const size_t end = d.source.find('\n', version);
  if (end == std::string::npos) return d.source + "\n" + d.preamble + "\n";
  // Count the lines up to the #version line so #line keeps error line numbers honest.
  size_t line = 1;
  for (size_t i = 0; i < end; ++i) line += d.source[i] == '\n';
  return d.source.substr(0, end + 1) + d.preamble + "\n#line " + std::to_string(line + 1) + "\n" +
         d.source.substr(end + 1);
}

// The SPIR-V of the texts compiled lately, by stage and full text (preamble included): the
// scene shaders build the same entry points for every pipeline variant. Bounded; the oldest
// text goes first.
constexpr std::size_t spirv_memo_capacity = 64;

struct SpirvMemo {
  std::mutex mutex;
  std::map<std::pair<ShaderStageKind, std::string>, std::vector<uint32_t>> words;
  std::deque<std::pair<ShaderStageKind, std::string>> order;
};

SpirvMemo& spirv_memo() {
  static SpirvMemo memo;
  return memo;
}

Result<std::vector<uint32_t>> compile_text(const ShaderModuleDescriptor& descriptor,
                                           const std::string& source);

}  // namespace

Result<std::vector<uint32_t>> compile_glsl(const ShaderModuleDescriptor& descriptor) {
  std::pair<ShaderStageKind, std::string> key{descriptor.stage, with_preamble(descriptor)};
  SpirvMemo& memo = spirv_memo();
  {
    std::lock_guard lock(memo.mutex);
    if (auto found = memo.words.find(key); found != memo.words.end()) return found->second;
  }
  // Compiled outside the lock: two threads may compile one text at once, and both keep one copy.
  auto words = compile_text(descriptor, key.second);
  if (!words) return words;
  std::lock_guard lock(memo.mutex);
  if (memo.words.emplace(key, *words).second) {
    memo.order.push_back(std::move(key));
    if (memo.order.size() > spirv_memo_capacity) {
      memo.words.erase(memo.order.front());
      memo.order.pop_front();
    }
  }
  return words;
}

void prepare_shader_compiler() {
  // Every shader of the program is "#version 450"; its tables serve all stages.
  static const std::string text = "#version 450\nvoid main() { gl_Position = vec4(0.0); }\n";
  (void)compile_text({.label = "korvaine shader compiler preparation",
                      .stage = ShaderStageKind::vertex,
                      .source = text},
                     text);
}

namespace {

Result<std::vector<uint32_t>> compile_text(const ShaderModuleDescriptor& descriptor,
                                           const std::string& source) {
  std::call_once(glslang_once, [] { glslang_initialize_process(); });
  glslang_input_t input{};
  input.language = GLSLANG_SOURCE_GLSL;
  input.stage = descriptor.stage == ShaderStageKind::vertex     ? GLSLANG_STAGE_VERTEX
                : descriptor.stage == ShaderStageKind::fragment ? GLSLANG_STAGE_FRAGMENT
                                                                : GLSLANG_STAGE_COMPUTE;
  input.client = GLSLANG_CLIENT_VULKAN;
  input.client_version = GLSLANG_TARGET_VULKAN_1_3;
  input.target_language = GLSLANG_TARGET_SPV;
  input.target_language_version = GLSLANG_TARGET_SPV_1_6;
  input.code = source.c_str();
  input.default_version = 450;
  input.default_profile = GLSLANG_CORE_PROFILE;
  input.force_default_version_and_profile = false;
  input.forward_compatible = false;
  input.messages = glslang_messages_t(GLSLANG_MSG_SPV_RULES_BIT | GLSLANG_MSG_VULKAN_RULES_BIT);
  input.resource = glslang_default_resource();

  const std::string prefix = "Shader \"" + descriptor.label + "\" failed to compile: ";
  glslang_shader_t* shader = glslang_shader_create(&input);
  if (!shader) return make_error(prefix + "the compiler could not start");
  auto fail = [&](const char* log) {
    std::string text = prefix + (log ? log : "");
    while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.pop_back();
    return make_error(std::move(text));
  };
  if (!glslang_shader_preprocess(shader, &input) || !glslang_shader_parse(shader, &input)) {
    auto error = fail(glslang_shader_get_info_log(shader));
    glslang_shader_delete(shader);
    return error;
  }
  glslang_program_t* program = glslang_program_create();
  glslang_program_add_shader(program, shader);
  if (!glslang_program_link(program, GLSLANG_MSG_SPV_RULES_BIT | GLSLANG_MSG_VULKAN_RULES_BIT)) {
    auto error = fail(glslang_program_get_info_log(program));
    glslang_program_delete(program);
    glslang_shader_delete(shader);
    return error;
  }
  glslang_program_SPIRV_generate(program, input.stage);
  std::vector<uint32_t> words(glslang_program_SPIRV_get_size(program));
  glslang_program_SPIRV_get(program, words.data());
  glslang_program_delete(program);
  glslang_shader_delete(shader);
  if (words.empty()) return make_error(prefix + "no SPIR-V was produced");
  return words;
}

}  // namespace

ShaderStageKind ShaderModule::stage() const { return object_->stage; }

Result<ShaderModule> Device::create_shader_module(const ShaderModuleDescriptor& descriptor) const {
  auto words = compile_glsl(descriptor);
  if (!words) return std::move(words).take_error();
  const auto& core = object_->core;
  VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
  info.codeSize = words->size() * sizeof(uint32_t);
  info.pCode = words->data();
  auto module = std::make_shared<ShaderModuleObject>();
  module->core = core;
  module->stage = descriptor.stage;
  VkResult result = vkCreateShaderModule(core->device, &info, nullptr, &module->module);
  if (result != VK_SUCCESS) {
    module->module = VK_NULL_HANDLE;
    return make_error(vk_error("Creating shader module \"" + descriptor.label + "\"", result));
  }
  core->name_object(VK_OBJECT_TYPE_SHADER_MODULE, uint64_t(module->module), descriptor.label);
  return ShaderModule(std::move(module));
}

namespace {

VkFormat vertex_format(VertexFormat format) {
  switch (format) {
    case VertexFormat::float32: return VK_FORMAT_R32_SFLOAT;
    case VertexFormat::float32x2: return VK_FORMAT_R32G32_SFLOAT;
    case VertexFormat::float32x3: return VK_FORMAT_R32G32B32_SFLOAT;
    case VertexFormat::float32x4: return VK_FORMAT_R32G32B32A32_SFLOAT;
    case VertexFormat::uint32: return VK_FORMAT_R32_UINT;
    case VertexFormat::uint32x2: return VK_FORMAT_R32G32_UINT;
    case VertexFormat::uint32x4: return VK_FORMAT_R32G32B32A32_UINT;
    case VertexFormat::sint32: return VK_FORMAT_R32_SINT;
    case VertexFormat::float16x2: return VK_FORMAT_R16G16_SFLOAT;
    case VertexFormat::float16x4: return VK_FORMAT_R16G16B16A16_SFLOAT;
    case VertexFormat::unorm8x4: return VK_FORMAT_R8G8B8A8_UNORM;
    case VertexFormat::snorm8x4: return VK_FORMAT_R8G8B8A8_SNORM;
    case VertexFormat::uint8x4: return VK_FORMAT_R8G8B8A8_UINT;
    case VertexFormat::unorm16x2: return VK_FORMAT_R16G16_UNORM;
    case VertexFormat::unorm16x4: return VK_FORMAT_R16G16B16A16_UNORM;
    case VertexFormat::snorm16x2: return VK_FORMAT_R16G16_SNORM;
    case VertexFormat::snorm16x4: return VK_FORMAT_R16G16B16A16_SNORM;
    case VertexFormat::uint16x2: return VK_FORMAT_R16G16_UINT;
    case VertexFormat::uint16x4: return VK_FORMAT_R16G16B16A16_UINT;
    case VertexFormat::undefined: break;
  }
  return VK_FORMAT_UNDEFINED;
}

VkBlendFactor blend_factor(BlendFactor f) {
  switch (f) {
    case BlendFactor::zero: return VK_BLEND_FACTOR_ZERO;
    case BlendFactor::one: return VK_BLEND_FACTOR_ONE;
    case BlendFactor::src: return VK_BLEND_FACTOR_SRC_COLOR;
    case BlendFactor::one_minus_src: return VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR;
    case BlendFactor::src_alpha: return VK_BLEND_FACTOR_SRC_ALPHA;
    case BlendFactor::one_minus_src_alpha: return VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    case BlendFactor::dst: return VK_BLEND_FACTOR_DST_COLOR;
    case BlendFactor::one_minus_dst: return VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR;
    case BlendFactor::dst_alpha: return VK_BLEND_FACTOR_DST_ALPHA;
    case BlendFactor::one_minus_dst_alpha: return VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA;
    case BlendFactor::constant: return VK_BLEND_FACTOR_CONSTANT_COLOR;
    case BlendFactor::one_minus_constant: return VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_COLOR;
  }
  return VK_BLEND_FACTOR_ONE;
}

VkBlendOp blend_op(BlendOperation op) {
  switch (op) {
    case BlendOperation::subtract: return VK_BLEND_OP_SUBTRACT;
    case BlendOperation::reverse_subtract: return VK_BLEND_OP_REVERSE_SUBTRACT;
    case BlendOperation::min: return VK_BLEND_OP_MIN;
    case BlendOperation::max: return VK_BLEND_OP_MAX;
    case BlendOperation::add: break;
  }
  return VK_BLEND_OP_ADD;
}

VkPrimitiveTopology topology(PrimitiveTopology t) {
  switch (t) {
    case PrimitiveTopology::triangle_strip: return VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
    case PrimitiveTopology::line_list: return VK_PRIMITIVE_TOPOLOGY_LINE_LIST;
    case PrimitiveTopology::line_strip: return VK_PRIMITIVE_TOPOLOGY_LINE_STRIP;
    case PrimitiveTopology::point_list: return VK_PRIMITIVE_TOPOLOGY_POINT_LIST;
    case PrimitiveTopology::triangle_list: break;
  }
  return VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
}

// The modules a render pipeline needs: a layout, a vertex shader and, when given, a fragment
// shader; `where` names the pipeline in the error.
Result<void> check_render_modules(const RenderPipelineDescriptor& descriptor, const std::string& where) {
  if (!descriptor.layout || !*descriptor.layout) return make_error(where + "no layout was given");
  if (!descriptor.vertex || !*descriptor.vertex || descriptor.vertex->stage() != ShaderStageKind::vertex) {
    return make_error(where + "a vertex shader module is required");
  }
  if (descriptor.fragment &&
      (!*descriptor.fragment || descriptor.fragment->stage() != ShaderStageKind::fragment)) {
    return make_error(where + "the fragment module is not a fragment shader");
  }
  return {};
}

// The shader stages with the descriptor's specialization constants, which both stages see; the
// stage infos point into this object, so it neither copies nor moves.
struct ShaderStages {
  std::vector<VkSpecializationMapEntry> constant_entries;
  std::vector<uint32_t> constant_values;
  VkSpecializationInfo specialization{};
  std::vector<VkPipelineShaderStageCreateInfo> stages;

  explicit ShaderStages(const RenderPipelineDescriptor& descriptor) {
    for (const SpecializationConstant& constant : descriptor.constants) {
      constant_entries.push_back({constant.id, uint32_t(constant_values.size() * sizeof(uint32_t)),
                                  sizeof(uint32_t)});
      constant_values.push_back(constant.value);
    }
    specialization = {uint32_t(constant_entries.size()), constant_entries.data(),
                      constant_values.size() * sizeof(uint32_t), constant_values.data()};
    const VkSpecializationInfo* constants = constant_entries.empty() ? nullptr : &specialization;
    stages.push_back({VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_VERTEX_BIT,
                      descriptor.vertex->object()->module, "main", constants});
    if (descriptor.fragment) {
      stages.push_back({VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_FRAGMENT_BIT,
                        descriptor.fragment->object()->module, "main", constants});
    }
  }
  ShaderStages(const ShaderStages&) = delete;
  ShaderStages& operator=(const ShaderStages&) = delete;
};

// The vertex buffers' bindings and attributes; the create info points into them.
struct VertexInput {
  std::vector<VkVertexInputBindingDescription> bindings;
  std::vector<VkVertexInputAttributeDescription> attributes;

  VkPipelineVertexInputStateCreateInfo info() const {
    VkPipelineVertexInputStateCreateInfo out{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    out.vertexBindingDescriptionCount = uint32_t(bindings.size());
    out.pVertexBindingDescriptions = bindings.data();
    out.vertexAttributeDescriptionCount = uint32_t(attributes.size());
    out.pVertexAttributeDescriptions = attributes.data();
    return out;
  }
};

Result<VertexInput> vertex_input(const RenderPipelineDescriptor& descriptor, const std::string& where) {
  VertexInput input;
  for (uint32_t i = 0; i < descriptor.buffers.size(); ++i) {
    const auto& buffer = descriptor.buffers[i];
    input.bindings.push_back({i, uint32_t(buffer.array_stride),
                              buffer.step_mode == VertexStepMode::instance ? VK_VERTEX_INPUT_RATE_INSTANCE
                                                                           : VK_VERTEX_INPUT_RATE_VERTEX});
    for (const auto& attribute : buffer.attributes) {
      const VkFormat format = vertex_format(attribute.format);
      if (format == VK_FORMAT_UNDEFINED) {
        return make_error(where + "vertex attribute " + std::to_string(attribute.shader_location) + " has no format");
      }
      input.attributes.push_back({attribute.shader_location, i, format, uint32_t(attribute.offset)});
    }
  }
  return input;
}

VkPipelineRasterizationStateCreateInfo rasterization_state(const RenderPipelineDescriptor& descriptor) {
  VkPipelineRasterizationStateCreateInfo raster{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
  raster.polygonMode = VK_POLYGON_MODE_FILL;
  raster.cullMode = descriptor.primitive.cull_mode == CullMode::back    ? VK_CULL_MODE_BACK_BIT
                    : descriptor.primitive.cull_mode == CullMode::front ? VK_CULL_MODE_FRONT_BIT
                                                                        : VK_CULL_MODE_NONE;
  // Viewports are flipped (clip y up), which keeps the WebGPU sense of winding.
  raster.frontFace = descriptor.primitive.front_face == FrontFace::ccw ? VK_FRONT_FACE_COUNTER_CLOCKWISE
                                                                       : VK_FRONT_FACE_CLOCKWISE;
  raster.lineWidth = 1.0f;
  if (descriptor.depth_stencil) {
    const auto& ds = *descriptor.depth_stencil;
    raster.depthBiasEnable = ds.depth_bias != 0 || ds.depth_bias_slope_scale != 0.0f;
    raster.depthBiasConstantFactor = float(ds.depth_bias);
    raster.depthBiasSlopeFactor = ds.depth_bias_slope_scale;
    raster.depthBiasClamp = ds.depth_bias_clamp;
  }
  return raster;
}

// The depth test of the descriptor's depth attachment, with that attachment's format; the
// undefined format and no test without one.
struct DepthState {
  VkPipelineDepthStencilStateCreateInfo info{VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
  VkFormat format = VK_FORMAT_UNDEFINED;
};

Result<DepthState> depth_state(const RenderPipelineDescriptor& descriptor, const std::string& where) {
  DepthState depth;
  if (!descriptor.depth_stencil) return depth;
  const auto& ds = *descriptor.depth_stencil;
  if (!is_depth_format(ds.format)) return make_error(where + "the depth format is not a depth format");
  depth.format = to_vk_format(ds.format);
  depth.info.depthTestEnable = VK_TRUE;
  depth.info.depthWriteEnable = ds.depth_write_enabled;
  depth.info.depthCompareOp = to_vk_compare(ds.depth_compare);
  depth.info.front.compareOp = VK_COMPARE_OP_ALWAYS;
  depth.info.back.compareOp = VK_COMPARE_OP_ALWAYS;
  return depth;
}

// The colour targets' formats and blend states, in target order.
struct ColorTargets {
  std::vector<VkFormat> formats;
  std::vector<VkPipelineColorBlendAttachmentState> blends;
};

Result<ColorTargets> color_targets(const RenderPipelineDescriptor& descriptor, const std::string& where) {
  ColorTargets targets;
  for (const auto& target : descriptor.targets) {
    const VkFormat format = to_vk_format(target.format);
    if (format == VK_FORMAT_UNDEFINED || is_depth_format(target.format)) {
      return make_error(where + "a colour target has no colour format");
    }
    targets.formats.push_back(format);
    VkPipelineColorBlendAttachmentState blend{};
    blend.colorWriteMask = target.write_mask & 0xF;
    if (target.blend) {
      blend.blendEnable = VK_TRUE;
      blend.srcColorBlendFactor = blend_factor(target.blend->color.src_factor);
      blend.dstColorBlendFactor = blend_factor(target.blend->color.dst_factor);
      blend.colorBlendOp = blend_op(target.blend->color.operation);
      blend.srcAlphaBlendFactor = blend_factor(target.blend->alpha.src_factor);
      blend.dstAlphaBlendFactor = blend_factor(target.blend->alpha.dst_factor);
      blend.alphaBlendOp = blend_op(target.blend->alpha.operation);
    }
    targets.blends.push_back(blend);
  }
  return targets;
}

}  // namespace

Result<RenderPipeline> Device::create_render_pipeline(
    const RenderPipelineDescriptor& descriptor) const {
  const auto& core = object_->core;
  const std::string where = "Render pipeline \"" + descriptor.label + "\": ";
  if (auto checked = check_render_modules(descriptor, where); !checked) return std::move(checked).take_error();
  const uint32_t samples = std::max(descriptor.multisample.count, 1u);
  const ShaderStages shaders(descriptor);
  auto vertex = vertex_input(descriptor, where);
  if (!vertex) return std::move(vertex).take_error();
  auto depth = depth_state(descriptor, where);
  if (!depth) return std::move(depth).take_error();
  auto targets = color_targets(descriptor, where);
  if (!targets) return std::move(targets).take_error();

  const VkPipelineVertexInputStateCreateInfo vertex_info = vertex->info();
  VkPipelineInputAssemblyStateCreateInfo assembly{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
  assembly.topology = topology(descriptor.primitive.topology);
  VkPipelineViewportStateCreateInfo viewport{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
  viewport.viewportCount = 1;
  viewport.scissorCount = 1;
  const VkPipelineRasterizationStateCreateInfo raster = rasterization_state(descriptor);
  VkPipelineMultisampleStateCreateInfo multisample{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
  multisample.rasterizationSamples = VkSampleCountFlagBits(samples);
  const VkSampleMask mask = descriptor.multisample.mask;
  multisample.pSampleMask = &mask;
  multisample.alphaToCoverageEnable = descriptor.multisample.alpha_to_coverage_enabled;
  VkPipelineColorBlendStateCreateInfo blend_state{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
  blend_state.attachmentCount = uint32_t(targets->blends.size());
  blend_state.pAttachments = targets->blends.data();
  const VkDynamicState dynamic_states[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR,
                                           VK_DYNAMIC_STATE_BLEND_CONSTANTS};
  VkPipelineDynamicStateCreateInfo dynamic{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
  dynamic.dynamicStateCount = 3;
  dynamic.pDynamicStates = dynamic_states;
  VkPipelineRenderingCreateInfo rendering{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
  rendering.colorAttachmentCount = uint32_t(targets->formats.size());
  rendering.pColorAttachmentFormats = targets->formats.data();
  rendering.depthAttachmentFormat = depth->format;

  VkGraphicsPipelineCreateInfo info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO, &rendering};
  info.stageCount = uint32_t(shaders.stages.size());
  info.pStages = shaders.stages.data();
  info.pVertexInputState = &vertex_info;
  info.pInputAssemblyState = &assembly;
  info.pViewportState = &viewport;
  info.pRasterizationState = &raster;
  info.pMultisampleState = &multisample;
  info.pDepthStencilState = descriptor.depth_stencil ? &depth->info : nullptr;
  info.pColorBlendState = &blend_state;
  info.pDynamicState = &dynamic;
  info.layout = descriptor.layout->object()->layout;

  auto pipeline = std::make_shared<RenderPipelineObject>();
  pipeline->core = core;
  pipeline->layout = descriptor.layout->object();
  pipeline->sample_count = samples;
  const VkPipelineCache cache = descriptor.cache && *descriptor.cache
                                    ? descriptor.cache->object()->cache
                                    : VK_NULL_HANDLE;
  VkResult result =
      vkCreateGraphicsPipelines(core->device, cache, 1, &info, nullptr, &pipeline->pipeline);
  if (result != VK_SUCCESS) {
    pipeline->pipeline = VK_NULL_HANDLE;
    return make_error(vk_error(where + "creating the pipeline", result));
  }
  core->name_object(VK_OBJECT_TYPE_PIPELINE, uint64_t(pipeline->pipeline), descriptor.label);
  object_->pipelines_created.fetch_add(1, std::memory_order_relaxed);
  return RenderPipeline(std::move(pipeline));
}

Result<ComputePipeline> Device::create_compute_pipeline(
    const ComputePipelineDescriptor& descriptor) const {
  const auto& core = object_->core;
  const std::string where = "Compute pipeline \"" + descriptor.label + "\": ";
  if (!descriptor.layout || !*descriptor.layout) return make_error(where + "no layout was given");
  if (!descriptor.compute || !*descriptor.compute ||
      descriptor.compute->stage() != ShaderStageKind::compute) {
    return make_error(where + "a compute shader module is required");
  }
  VkComputePipelineCreateInfo info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
  info.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0,
                VK_SHADER_STAGE_COMPUTE_BIT, descriptor.compute->object()->module, "main", nullptr};
  info.layout = descriptor.layout->object()->layout;
  auto pipeline = std::make_shared<ComputePipelineObject>();
  pipeline->core = core;
  pipeline->layout = descriptor.layout->object();
  const VkPipelineCache cache = descriptor.cache && *descriptor.cache
                                    ? descriptor.cache->object()->cache
                                    : VK_NULL_HANDLE;
  VkResult result =
      vkCreateComputePipelines(core->device, cache, 1, &info, nullptr, &pipeline->pipeline);
  if (result != VK_SUCCESS) {
    pipeline->pipeline = VK_NULL_HANDLE;
    return make_error(vk_error(where + "creating the pipeline", result));
  }
  core->name_object(VK_OBJECT_TYPE_PIPELINE, uint64_t(pipeline->pipeline), descriptor.label);
  object_->pipelines_created.fetch_add(1, std::memory_order_relaxed);
  return ComputePipeline(std::move(pipeline));
}

std::uint64_t Device::pipelines_created() const {
  return object_->pipelines_created.load(std::memory_order_relaxed);
}

std::uint64_t Device::swapchains_created() const {
  return object_->swapchains_created.load(std::memory_order_relaxed);
}

// ---- pipeline cache ----

namespace {

// The driver validates the header itself, but a header of another device or driver must not
// even be offered: check it here so a stale file gives an empty cache, not undefined data.
bool header_matches(const AdapterObject& adapter, std::span<const std::byte> data) {
  VkPhysicalDeviceProperties props;
  vkGetPhysicalDeviceProperties(adapter.physical, &props);
  if (data.size() < 16 + VK_UUID_SIZE) return false;
  uint32_t length = 0, version = 0, vendor = 0, device = 0;
  std::memcpy(&length, data.data(), 4);
  std::memcpy(&version, data.data() + 4, 4);
  std::memcpy(&vendor, data.data() + 8, 4);
  std::memcpy(&device, data.data() + 12, 4);
  return length >= 16 + VK_UUID_SIZE && version == VK_PIPELINE_CACHE_HEADER_VERSION_ONE &&
         vendor == props.vendorID && device == props.deviceID &&
         std::memcmp(data.data() + 16, props.pipelineCacheUUID, VK_UUID_SIZE) == 0;
}

}  // namespace

Result<PipelineCache> Device::create_pipeline_cache(
    const PipelineCacheDescriptor& descriptor) const {
  const auto& core = object_->core;
  const std::span<const std::byte> initial_data = descriptor.initial_data;
  auto cache = std::make_shared<PipelineCacheObject>();
  cache->core = core;
  VkPipelineCacheCreateInfo info{VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO};
  if (!initial_data.empty()) {
    if (header_matches(*core->adapter, initial_data)) {
      info.initialDataSize = initial_data.size();
      info.pInitialData = initial_data.data();
    } else {
      cache->rejected = true;
    }
  }
  VkResult result = vkCreatePipelineCache(core->device, &info, nullptr, &cache->cache);
  if (result != VK_SUCCESS && info.initialDataSize != 0) {
    // The driver refused the data: start empty.
    cache->rejected = true;
    info.initialDataSize = 0;
    info.pInitialData = nullptr;
    result = vkCreatePipelineCache(core->device, &info, nullptr, &cache->cache);
  }
  if (result != VK_SUCCESS) {
    cache->cache = VK_NULL_HANDLE;
    return make_error(vk_error("Creating the pipeline cache", result));
  }
  core->name_object(VK_OBJECT_TYPE_PIPELINE_CACHE, uint64_t(cache->cache), descriptor.label);
  return PipelineCache(std::move(cache));
}

bool PipelineCache::was_rejected() const { return object_->rejected; }

Result<std::vector<std::byte>> PipelineCache::data() const {
  const VkDevice device = object_->core->device;
  for (int attempt = 0; attempt < 4; ++attempt) {
    size_t size = 0;
    VkResult result = vkGetPipelineCacheData(device, object_->cache, &size, nullptr);
    if (result != VK_SUCCESS) return make_error(vk_error("Reading the pipeline cache", result));
    std::vector<std::byte> bytes(size);
    result = vkGetPipelineCacheData(device, object_->cache, &size, bytes.data());
    if (result == VK_SUCCESS) {
      bytes.resize(size);
      return bytes;
    }
    // VK_INCOMPLETE: another thread added a pipeline between the two calls; read again.
    if (result != VK_INCOMPLETE) return make_error(vk_error("Reading the pipeline cache", result));
  }
  return make_error("Reading the pipeline cache failed: it kept growing while being read");
}

}  // namespace korvaine::gpu

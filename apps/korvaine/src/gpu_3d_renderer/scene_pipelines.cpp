/*
 * Creates the GPU objects that draw the 3D scene: the surface, ground and line pipelines, the
 * depth prepasses and the shadow map with its pass. build_scene_pipelines starts an empty set,
 * records the variant's parameters in it, and hands it to add_scene_pipelines, which compiles the
 * slots that are asked for and not yet built; merge_scene_pipelines later moves separately built
 * slots into an existing set. The set's `built` mask is the state these three share, and says
 * which slots hold a pipeline. Scene shaders come from one GLSL source, where a define picks the
 * entry point and specialization constants pick the variant. Failures return as results, at the
 * first step that fails.
 */
#include "apps/korvaine/src/gpu_3d_renderer/scene_pipelines.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "apps/korvaine/shaders/embedded_shaders.h"
#include "apps/korvaine/src/pipeline_cache/pipeline_cache.h"

namespace korvaine::gpu_3d_renderer {

namespace {

using gpu::BindingType;
using gpu::ShaderStage;
using gpu::TextureSampleType;
using gpu::TextureViewDimension;
using gpu::VertexFormat;

std::string pbr_shader_source() {
  return std::string(shaders::shader_source("pbr.glsl").value_or(""));
}

// Compiles one entry point of a shared source by putting defines in its preamble. For example
// "COVERAGE_FRAGMENT" with the variant "COVERAGE_DITHER" gives the two lines "#define
// COVERAGE_FRAGMENT 1" and "#define COVERAGE_DITHER 1"; with a null variant only the first line is
// there.
base::Result<gpu::ShaderModule> module_of(const gpu::Device& device, const std::string& source,
                                          const char* label, gpu::ShaderStageKind stage,
                                          const char* define, const char* variant = nullptr) {
  std::string preamble = std::string("#define ") + define + " 1";
  if (variant) preamble += std::string("\n#define ") + variant + " 1";
  return device.create_shader_module(
      {.label = label, .stage = stage, .source = source, .preamble = std::move(preamble)});
}

// Uses less_equal rather than less, so that geometry drawn again at exactly the depth already
// stored still passes. Passing false keeps the depth test and stops only the writes.
gpu::DepthStencilState depth_state(bool write) {
  return {.format = gpu::TextureFormat::d32f,
          .depth_write_enabled = write,
          .depth_compare = gpu::CompareFunction::less_equal};
}

// The state that differs between scene pipelines. The shader modules are borrowed: they must
// outlive the create_surface_pipeline call that reads this.
struct SurfacePipeline {
  const char* label;
  const gpu::ShaderModule* vertex;
  const gpu::ShaderModule* fragment;  // none: depth only
  std::optional<gpu::BlendState> blend;
  gpu::CullMode cull = gpu::CullMode::none;
  bool depth_write = true;
  bool alpha_to_coverage = false;
  gpu::PrimitiveTopology topology = gpu::PrimitiveTopology::triangle_list;
  // Line pipelines must replace this together with the topology, since their shaders take other
  // attributes.
  gpu::VertexBufferLayout buffer = surface_vertex_layout();
  std::uint32_t samples = 1;
};

// Turns the description into a full descriptor and creates the pipeline through the pipeline
// cache. The descriptor points at the caller's layout and modules, so both have to stay alive
// until this returns. A sample count of 0 is raised to 1.
base::Result<gpu::RenderPipeline> create_surface_pipeline(const gpu::Device& device,
                                                          const gpu::PipelineLayout& layout,
                                                          gpu::TextureFormat color_format,
                                                          const SurfacePipeline& p,
                                                          const std::vector<gpu::SpecializationConstant>& constants) {
  gpu::RenderPipelineDescriptor d{
      .label = p.label,
      .layout = &layout,
      .vertex = p.vertex,
      .buffers = {p.buffer},
      .fragment = p.fragment,
      .primitive = {.topology = p.topology, .front_face = gpu::FrontFace::ccw, .cull_mode = p.cull},
      .depth_stencil = depth_state(p.depth_write),
      .multisample = {.count = std::max(p.samples, 1u),
                      .alpha_to_coverage_enabled = p.alpha_to_coverage}};
  // A colour target is declared only when a fragment stage exists to write it; without one the
  // pipeline writes depth alone.
  if (p.fragment) d.targets = {{.format = color_format, .blend = p.blend}};
  d.constants = constants;
  return pipeline_cache::create_render_pipeline_cached(device, d);
}

// How one slot's pipeline is made: its entry points and fixed state.
struct SlotRecipe {
  const char* label;
  const char* vertex;    // the define selecting the vertex entry point
  const char* fragment;  // and the fragment one
  // A second define for the fragment module only, or null when the entry point needs none.
  const char* variant = nullptr;
  bool blend = true;  // premultiplied
  gpu::CullMode cull = gpu::CullMode::none;
  bool depth_write = true;
  bool alpha_to_coverage = false;
  bool lines = false;
  // Read only when `lines` is set; it then picks the 56-byte surface vertex stride instead of the
  // 16-byte line one.
  bool indexed_lines = false;
  bool refractive = false;  // with the snapshot group
};

// Maps a slot to its recipe. Fields a case doesn't name keep the SlotRecipe defaults:
// premultiplied blending, no culling, depth writes on, triangles. The sample count matters to the
// coverage slots alone.
SlotRecipe slot_recipe(ScenePipelineSlot slot, std::uint32_t samples) {
  using Slot = ScenePipelineSlot;
  constexpr auto none = gpu::CullMode::none, back = gpu::CullMode::back;
  // Both sidedness slots of a kind share one case below and differ only in the cull mode worked
  // out here, so a new single-sided slot has to be added to this test or it would draw its back
  // faces.
  const bool single = slot == Slot::surface_single_sided || slot == Slot::coverage_single_sided ||
                      slot == Slot::transparent_single_sided ||
                      slot == Slot::refractive_single_sided;
  const gpu::CullMode cull = single ? back : none;
  switch (slot) {
    case Slot::surface_single_sided:
    case Slot::surface_double_sided:
      return {.label = "korvaine 3D PBR pipeline",
              .vertex = "SURFACE_VERTEX",
              .fragment = "SURFACE_FRAGMENT",
              .cull = cull};
    // With 4 samples the variant is null and alpha to coverage is on; with 1 sample
    // COVERAGE_DITHER is defined and alpha to coverage is off. Blending is off in both cases, as
    // alpha here decides which samples are covered and is not a mix factor.
    case Slot::coverage_single_sided:
    case Slot::coverage_double_sided:
      // Alpha to coverage needs samples to cover; at one sample the shader's cutoff decides, or
      // a blue-noise discard where there is no cutoff.
      return {.label = "korvaine 3D alpha-to-coverage PBR pipeline",
              .vertex = "SURFACE_VERTEX",
              .fragment = "COVERAGE_FRAGMENT",
              .variant = samples > 1 ? nullptr : "COVERAGE_DITHER",
              .blend = false,
              .cull = cull,
              .alpha_to_coverage = samples > 1};
    // Still depth tested, so opaque surfaces in front hide it, but it writes no depth: otherwise a
    // near transparent surface drawn first would reject those behind it.
    case Slot::transparent_single_sided:
    case Slot::transparent_double_sided:
      return {.label = "korvaine 3D transparent PBR pipeline",
              .vertex = "SURFACE_VERTEX",
              .fragment = "TRANSPARENT_FRAGMENT",
              .cull = cull,
              .depth_write = false};
    // `refractive` makes add_scene_pipelines use the layout with a second bind group, the opaque
    // snapshot, which must then be bound when these pipelines draw.
    case Slot::refractive_single_sided:
    case Slot::refractive_double_sided:
      return {.label = "korvaine 3D refractive pipeline",
              .vertex = "SURFACE_VERTEX",
              .fragment = "REFRACTIVE_FRAGMENT",
              .cull = cull,
              .depth_write = false,
              .refractive = true};
    // Culls back faces whatever `cull` says, because this slot has no double-sided twin. It is
    // tested against depth but leaves the depth buffer unchanged.
    case Slot::ground:
      return {.label = "korvaine 3D dithered ground pipeline",
              .vertex = "GROUND_VERTEX",
              .fragment = "GROUND_FRAGMENT",
              .cull = back,
              .depth_write = false};
    case Slot::wire:
      // Lines are never culled: one pipeline each serves both sidedness settings.
      return {.label = "korvaine 3D wire pipeline",
              .vertex = "LINE_VERTEX",
              .fragment = "LINE_FRAGMENT",
              .lines = true};
    // Shares the vertex entry point with `wire`, but takes its vertices from the surface vertex
    // format and has its own fragment entry point.
    case Slot::indexed_wire:
      return {.label = "korvaine 3D wire pipeline",
              .vertex = "LINE_VERTEX",
              .fragment = "INDEXED_LINE_FRAGMENT",
              .lines = true,
              .indexed_lines = true};
  }
  // Reached only by a value with no case above. Its define names are null, so nothing can be built
  // from it: a new slot needs a case here as well as in ScenePipelines::pipeline.
  return {};
}

}  // namespace

// Gives the blocker count first, then the filter count. The default serves the qualities without a
// case, soft_high and off among them; off therefore has the same counts as soft_high and is told
// apart by constant 3 in scene_pipeline_constants.
ShadowSampleCounts shadow_sample_counts(ShadowQuality3d quality) {
  switch (quality) {
    case ShadowQuality3d::soft_low:
      return {4, 8};
    case ShadowQuality3d::soft_medium:
      return {8, 12};
    case ShadowQuality3d::soft_ultra:
      return {12, 16};
    default:
      return {8, 16};
  }
}

ScenePipelinePaths scene_pipeline_paths(const Camera& camera, bool material_textures) {
  return {.debug_views = camera.material_debug_view[0] != 0 || camera.material_debug_view[1] != 0,
          .image_lighting = camera.lighting_ambient_high[3] > 0.5f,
          .material_textures = material_textures};
}

// Answers true when it can't tell from the materials alone: with no list, or with any grid rects.
// An existing but empty list without grid rects gives false. Otherwise one material with the
// base_texture bit is enough.
bool materials_read_textures(const std::vector<MaterialRecord>* materials,
                             std::size_t grid_rects) {
  if (!materials || grid_rects > 0) return true;
  return std::any_of(materials->begin(), materials->end(), [](const MaterialRecord& m) {
    // The flags travel as a byte scaled to 0..1, so they are scaled back and rounded to the
    // nearest integer. A flag value of 5 is stored as 5/255 and may come back slightly under 5;
    // without the added 0.5 the cast would cut it to 4 and change the bits.
    const auto flags = std::uint32_t(m.factors[3] * 255.0f + 0.5f);
    return (flags & material_flag::base_texture) != 0;
  });
}

// The ids have to match the constant ids declared in the shader. For soft_low with simple shading
// off, ids 0 to 3 get 0, 4, 8 and 0; for shadow quality off they get 0, 8, 16 and 1. Whatever is
// added here must also be part of ScenePipelineKey, or two different variants would share one
// cache entry.
std::vector<gpu::SpecializationConstant> scene_pipeline_constants(ShadowQuality3d quality,
                                                                  bool simple_shading,
                                                                  ScenePipelinePaths paths) {
  const ShadowSampleCounts counts = shadow_sample_counts(quality);
  return {{.id = 0, .value = simple_shading ? 1u : 0u},
          {.id = 1, .value = std::uint32_t(counts.blocker)},
          {.id = 2, .value = std::uint32_t(counts.filter)},
          {.id = 3, .value = quality == ShadowQuality3d::off ? 1u : 0u},
          {.id = 4, .value = paths.debug_views ? 1u : 0u},
          {.id = 5, .value = paths.image_lighting ? 1u : 0u},
          {.id = 6, .value = paths.material_textures ? 1u : 0u}};
}

// Each attribute is format, byte offset, shader location. They are packed without gaps: the
// position takes bytes 0 to 11, the next attribute starts at 12, and the last one, 4 bytes at 52,
// ends at the stride of 56. Moving a field means changing the vertex data too, and also the
// indexed line and shadow layouts, which read the same stride.
gpu::VertexBufferLayout surface_vertex_layout() {
  return {.array_stride = 56,
          .attributes = {{VertexFormat::float32x3, 0, 0},
                         {VertexFormat::snorm16x2, 12, 1},
                         {VertexFormat::float16x2, 16, 2},
                         {VertexFormat::unorm8x4, 20, 3},
                         {VertexFormat::uint32, 24, 4},
                         {VertexFormat::unorm8x4, 28, 5},
                         {VertexFormat::float16x2, 32, 6},
                         {VertexFormat::unorm16x4, 36, 7},
                         {VertexFormat::uint16x2, 44, 8},
                         {VertexFormat::float16x2, 48, 9},
                         {VertexFormat::snorm8x4, 52, 10}}};
}

// Position in 12 bytes and a packed four-byte value after it, which gives the stride of 16.
gpu::VertexBufferLayout line_vertex_layout() {
  return {.array_stride = 16,
          .attributes = {{VertexFormat::float32x3, 0, 0}, {VertexFormat::unorm8x4, 12, 1}}};
}

// Reads a surface vertex as a line vertex: the position at 0 and the four bytes at offset 20,
// which the surface layout has at location 3, arrive at the locations 0 and 1 that LINE_VERTEX
// uses. Wires can thus index surface vertices without a second vertex buffer.
gpu::VertexBufferLayout indexed_line_vertex_layout() {
  return {.array_stride = 56,
          .attributes = {{VertexFormat::float32x3, 0, 0}, {VertexFormat::unorm8x4, 20, 1}}};
}

// Steps over whole 56-byte surface vertices but fetches only the position, which is all the shadow
// pass takes from the vertex.
gpu::VertexBufferLayout shadow_vertex_layout() {
  return {.array_stride = 56, .attributes = {{VertexFormat::float32x3, 0, 0}}};
}

// Declares the types and stage visibility of the 23 bindings; build_scene_bind_group has to supply
// a matching resource for each. The list gives bindings 0 to 13, the loop adds the eight from 14
// to 21, and the albedo table closes it at 22.
base::Result<gpu::BindGroupLayout> create_scene_bind_group_layout(const gpu::Device& device) {
  const std::uint32_t fragment = ShaderStage::fragment;
  const std::uint32_t both = ShaderStage::vertex | ShaderStage::fragment;
  auto texture = [&](std::uint32_t binding,
                     TextureViewDimension dimension = TextureViewDimension::d2,
                     TextureSampleType type = TextureSampleType::float_) {
    return gpu::BindGroupLayoutEntry{.binding = binding,
                                     .visibility = fragment,
                                     .type = BindingType::sampled_texture,
                                     .sample_type = type,
                                     .view_dimension = dimension};
  };
  auto entry = [](std::uint32_t binding, std::uint32_t visibility, BindingType type) {
    return gpu::BindGroupLayoutEntry{.binding = binding, .visibility = visibility, .type = type};
  };
  // Visibility follows use: the camera and the material records are read in both stages, the mesh
  // transforms in the vertex stage alone. The two shadow maps are declared as depth so that the
  // comparison sampler at 4 can read them. Binding 6 is unfilterable, so it can't be paired with a
  // filtering sampler.
  std::vector<gpu::BindGroupLayoutEntry> entries = {
      entry(0, both, BindingType::uniform_buffer),
      texture(1, TextureViewDimension::d2_array),
      entry(2, fragment, BindingType::filtering_sampler),
      texture(3, TextureViewDimension::d2, TextureSampleType::depth),
      entry(4, fragment, BindingType::comparison_sampler),
      texture(5),
      texture(6, TextureViewDimension::d2, TextureSampleType::unfilterable_float),
      texture(7, TextureViewDimension::d2, TextureSampleType::depth),
      texture(8, TextureViewDimension::d2_array),
      texture(9, TextureViewDimension::d2_array),
      entry(10, fragment, BindingType::filtering_sampler),
      entry(11, ShaderStage::vertex, BindingType::read_only_storage_buffer),
      texture(12),
      entry(13, both, BindingType::read_only_storage_buffer),
  };
  // These are plain 2D float textures read in the fragment stage, so the defaults of `texture` fit
  // them all.
  for (std::uint32_t binding = 14; binding <= 21; ++binding) entries.push_back(texture(binding));
  entries.push_back(entry(22, fragment, BindingType::read_only_storage_buffer));
  return device.create_bind_group_layout(
      {.label = "korvaine 3D bind group layout", .entries = std::move(entries)});
}

// The second bind group of the refractive pipelines: the opaque colour, its sampler, and the
// opaque depth. The depth entry is typed as depth and not as a filterable float texture.
base::Result<gpu::BindGroupLayout> create_opaque_snapshot_layout(const gpu::Device& device) {
  const std::uint32_t fragment = ShaderStage::fragment;
  return device.create_bind_group_layout(
      {.label = "korvaine 3D opaque snapshot layout",
       .entries = {{.binding = 0, .visibility = fragment, .type = BindingType::sampled_texture},
                   {.binding = 1, .visibility = fragment, .type = BindingType::filtering_sampler},
                   {.binding = 2,
                    .visibility = fragment,
                    .type = BindingType::sampled_texture,
                    .sample_type = TextureSampleType::depth}}});
}

// The one mapping from slot to member, used for both reading and storing. It returns a reference
// whether or not the slot has been built, so check `built` before drawing with the result.
gpu::RenderPipeline& ScenePipelines::pipeline(ScenePipelineSlot slot) {
  switch (slot) {
    case ScenePipelineSlot::surface_single_sided: return culled.opaque;
    case ScenePipelineSlot::surface_double_sided: return double_sided.opaque;
    case ScenePipelineSlot::coverage_single_sided: return culled.alpha_to_coverage;
    case ScenePipelineSlot::coverage_double_sided: return double_sided.alpha_to_coverage;
    case ScenePipelineSlot::transparent_single_sided: return culled.transparent;
    case ScenePipelineSlot::transparent_double_sided: return double_sided.transparent;
    case ScenePipelineSlot::refractive_single_sided: return refractive_culled;
    case ScenePipelineSlot::refractive_double_sided: return refractive_double_sided;
    case ScenePipelineSlot::ground: return ground;
    case ScenePipelineSlot::wire: return wire;
    case ScenePipelineSlot::indexed_wire: return indexed_wire;
  }
  // Only a value outside the enumerators gets here; the function has to return some reference.
  return ground;
}

// Reuses the switch above instead of repeating it. The cast is sound because that overload changes
// nothing, and the result is const again for the caller.
const gpu::RenderPipeline& ScenePipelines::pipeline(ScenePipelineSlot slot) const {
  return const_cast<ScenePipelines&>(*this).pipeline(slot);
}

// Makes a set holding only the requested slots. If a step fails, the partly filled set is dropped
// and only the error comes back.
base::Result<ScenePipelines> build_scene_pipelines(const gpu::Device& device,
                                                   const gpu::BindGroupLayout& scene_layout,
                                                   gpu::TextureFormat color_format,
                                                   std::uint32_t sample_count,
                                                   ShadowQuality3d shadow_quality,
                                                   ScenePipelineSlots slots, bool save_cache,
                                                   const gpu::BindGroupLayout* snapshot_layout,
                                                   bool simple_shading, ScenePipelinePaths paths) {
  ScenePipelines s;
  // These must be set before add_scene_pipelines runs, since it takes the sample count and the
  // specialization constants from the set and not from parameters.
  s.shadow_quality = shadow_quality;
  s.sample_count = sample_count;
  s.simple_shading = simple_shading;
  s.paths = paths;
  // When the result is to join an existing set, its refractive pipelines must be built against
  // that set's layout object, so the handle is shared instead of a new layout being made.
  if (snapshot_layout) {
    s.opaque_snapshot_layout = gpu::BindGroupLayout(snapshot_layout->object());
  } else {
    auto made = create_opaque_snapshot_layout(device);
    if (!made) return std::move(made).take_error();
    s.opaque_snapshot_layout = std::move(*made);
  }
  auto snapshot_sampler = device.create_sampler({.label = "korvaine 3D opaque snapshot sampler",
                                                 .mag_filter = gpu::FilterMode::linear,
                                                 .min_filter = gpu::FilterMode::linear,
                                                 .mipmap_filter = gpu::FilterMode::linear});
  if (!snapshot_sampler) return std::move(snapshot_sampler).take_error();
  s.opaque_snapshot_sampler = std::move(*snapshot_sampler);
  if (auto added = add_scene_pipelines(device, scene_layout, color_format, s, slots, save_cache);
      !added) {
    return std::move(added).take_error();
  }
  return s;
}

// Compiles what `slots` asks for beyond `set.built`: asked for ground and wire with ground already
// built, it compiles wire alone. If one slot fails, those finished before it stay in the set and
// are marked, so a later call continues with the rest.
base::Result<void> add_scene_pipelines(const gpu::Device& device,
                                       const gpu::BindGroupLayout& scene_layout,
                                       gpu::TextureFormat color_format, ScenePipelines& set,
                                       ScenePipelineSlots slots, bool save_cache) {
  const ScenePipelineSlots missing = slots.without(set.built);
  // Leaves before any GPU object is made or the cache is saved, so calling this for a complete set
  // costs almost nothing.
  if (missing.empty()) return {};
  const std::string source = pbr_shader_source();
  const std::vector<gpu::SpecializationConstant> constants =
      scene_pipeline_constants(set.shadow_quality, set.simple_shading, set.paths);
  auto layout = device.create_pipeline_layout(
      {.label = "korvaine 3D pipeline layout", .bind_group_layouts = {&scene_layout}});
  if (!layout) return std::move(layout).take_error();
  // Made when the first refractive slot comes up and reused by the second; sets without refractive
  // slots never need it.
  std::optional<gpu::PipelineLayout> refractive_layout;
  // Visits slots by number, which requires the enumerators to run from 0 to
  // scene_pipeline_slot_count - 1 without gaps.
  for (std::uint32_t i = 0; i < scene_pipeline_slot_count; ++i) {
    const auto slot = ScenePipelineSlot(i);
    if (!missing.contains(slot)) continue;
    const SlotRecipe recipe = slot_recipe(slot, set.sample_count);
    if (recipe.refractive && !refractive_layout) {
      auto made = device.create_pipeline_layout(
          {.label = "korvaine 3D refractive pipeline layout",
           .bind_group_layouts = {&scene_layout, &set.opaque_snapshot_layout}});
      if (!made) return std::move(made).take_error();
      refractive_layout = std::move(*made);
    }
    const char* label = "korvaine 3D PBR shader";
    // Both modules live until the end of this iteration, long enough for the create call below,
    // which gets pointers to them.
    auto vertex = module_of(device, source, label, gpu::ShaderStageKind::vertex, recipe.vertex);
    if (!vertex) return std::move(vertex).take_error();
    auto fragment = module_of(device, source, label, gpu::ShaderStageKind::fragment,
                              recipe.fragment, recipe.variant);
    if (!fragment) return std::move(fragment).take_error();
    SurfacePipeline p{.label = recipe.label,
                      .vertex = &*vertex,
                      .fragment = &*fragment,
                      .cull = recipe.cull,
                      .depth_write = recipe.depth_write,
                      .alpha_to_coverage = recipe.alpha_to_coverage,
                      .samples = set.sample_count};
    // Left empty for the coverage slots, so their colour replaces the target's value instead of
    // being mixed with it.
    if (recipe.blend) p.blend = gpu::BlendState::premultiplied();
    if (recipe.lines) {
      p.topology = gpu::PrimitiveTopology::line_list;
      p.buffer = recipe.indexed_lines ? indexed_line_vertex_layout() : line_vertex_layout();
    }
    auto pipeline = create_surface_pipeline(
        device, recipe.refractive ? *refractive_layout : *layout, color_format, p, constants);
    if (!pipeline) return std::move(pipeline).take_error();
    // The pipeline is stored before its slot is marked, so `built` doesn't name a slot that has no
    // pipeline.
    set.pipeline(slot) = std::move(*pipeline);
    set.built.add(slot);
  }
  // Saved once after all slots and not per pipeline. An earlier error return skips it.
  if (save_cache) pipeline_cache::pipeline_cache_save(device);
  return {};
}

// Moves over the slots that `into` lacks; where both have one, the pipeline already in `into`
// stays. Sample count, quality and paths are not compared, so the caller must pass a part of the
// same variant. The part's own snapshot layout and sampler are not taken over.
void merge_scene_pipelines(ScenePipelines& into, ScenePipelines&& part) {
  for (std::uint32_t i = 0; i < scene_pipeline_slot_count; ++i) {
    const auto slot = ScenePipelineSlot(i);
    if (part.built.contains(slot) && !into.built.contains(slot)) {
      into.pipeline(slot) = std::move(part.pipeline(slot));
      into.built.add(slot);
    }
  }
}

// Builds four pipelines from two choices, opaque or masked and culled or double-sided. No
// specialization constants are passed, so the result doesn't depend on the shadow quality or the
// compiled paths and one set serves all scene variants.
base::Result<DepthPrepasses> create_depth_prepasses(const gpu::Device& device,
                                                    const gpu::BindGroupLayout& scene_layout) {
  const std::string source = pbr_shader_source();
  auto vertex = module_of(device, source, "korvaine 3D PBR shader", gpu::ShaderStageKind::vertex,
                          "SURFACE_VERTEX");
  auto masked = module_of(device, source, "korvaine 3D PBR shader", gpu::ShaderStageKind::fragment,
                          "COVERAGE_DEPTH_FRAGMENT");
  if (!vertex) return std::move(vertex).take_error();
  if (!masked) return std::move(masked).take_error();
  auto layout = device.create_pipeline_layout(
      {.label = "korvaine 3D pipeline layout", .bind_group_layouts = {&scene_layout}});
  if (!layout) return std::move(layout).take_error();
  DepthPrepasses d;
  struct Pass {
    gpu::RenderPipeline* out;
    const char* label;
    const gpu::ShaderModule* fragment;
    gpu::CullMode cull;
  };
  // Each row points at the member of `d` it fills. The opaque rows have no fragment stage, as
  // depth comes from rasterization alone; the masked rows need one, because the shader must decide
  // which fragments leave depth.
  const Pass passes[] = {
      {&d.opaque_double_sided, "korvaine 3D sampleable opaque depth prepass", nullptr,
       gpu::CullMode::none},
      {&d.opaque_culled, "korvaine 3D sampleable opaque depth prepass", nullptr,
       gpu::CullMode::back},
      {&d.masked_double_sided, "korvaine 3D masked depth prepass", &*masked, gpu::CullMode::none},
      {&d.masked_culled, "korvaine 3D masked depth prepass", &*masked, gpu::CullMode::back},
  };
  for (const Pass& p : passes) {
    // Depth only, always single-sampled: the prepass feeds sampled depth, not the MSAA pass.
    gpu::RenderPipelineDescriptor descriptor{.label = p.label,
                                             .layout = &*layout,
                                             .vertex = &*vertex,
                                             .buffers = {surface_vertex_layout()},
                                             .fragment = p.fragment,
                                             .primitive = {.cull_mode = p.cull},
                                             .depth_stencil = depth_state(true)};
    auto pipeline = pipeline_cache::create_render_pipeline_cached(device, descriptor);
    if (!pipeline) return std::move(pipeline).take_error();
    *p.out = std::move(*pipeline);
  }
  return d;
}

// Builds what one shadow map needs, in order of dependence: the layout before the pipeline, the
// texture before its view, and the bind group last. The transform buffer is used only for that
// bind group and stays the caller's.
base::Result<ShadowResources> create_shadow_resources(const gpu::Device& device,
                                                      const gpu::Buffer& transform_buffer) {
  const auto source = shaders::shader_source("shadow.glsl");
  if (!source) return base::make_error("The shader shadow.glsl is not embedded");
  auto module = device.create_shader_module({.label = "korvaine 3D shadow shader",
                                             .stage = gpu::ShaderStageKind::vertex,
                                             .source = std::string(*source)});
  if (!module) return std::move(module).take_error();
  ShadowResources r;
  auto camera =
      device.create_buffer({.label = "korvaine 3D shadow camera",
                            .size_bytes = 128,
                            .usage = gpu::BufferUsage::uniform | gpu::BufferUsage::copy_dst});
  if (!camera) return std::move(camera).take_error();
  r.camera_buffer = std::move(*camera);
  auto layout = device.create_bind_group_layout(
      {.label = "korvaine 3D shadow bind group layout",
       .entries = {
           {.binding = 0, .visibility = ShaderStage::vertex, .type = BindingType::uniform_buffer},
           {.binding = 1,
            .visibility = ShaderStage::vertex,
            .type = BindingType::read_only_storage_buffer}}});
  if (!layout) return std::move(layout).take_error();
  r.layout = std::move(*layout);
  auto pipeline_layout = device.create_pipeline_layout(
      {.label = "korvaine 3D shadow pipeline layout", .bind_group_layouts = {&r.layout}});
  if (!pipeline_layout) return std::move(pipeline_layout).take_error();
  // There is no fragment stage or colour target, only depth. The constant and slope-scaled bias
  // push the stored depth away from the light, so that a lit surface doesn't shadow itself through
  // rounding; the slope part grows on surfaces seen at a grazing angle. A clamp of 0 sets no limit
  // on the bias.
  auto pipeline = pipeline_cache::create_render_pipeline_cached(
      device,
      {.label = "korvaine 3D shadow pipeline",
       .layout = &*pipeline_layout,
       .vertex = &*module,
       .buffers = {shadow_vertex_layout()},
       .depth_stencil = gpu::DepthStencilState{.format = gpu::TextureFormat::d32f,
                                               .depth_write_enabled = true,
                                               .depth_compare = gpu::CompareFunction::less_equal,
                                               .depth_bias = 2,
                                               .depth_bias_slope_scale = 2.0f,
                                               .depth_bias_clamp = 0.0f}});
  if (!pipeline) return std::move(pipeline).take_error();
  r.pipeline = std::move(*pipeline);
  // Needs both usages: the shadow pass renders into it and the scene shaders then sample it.
  auto map = device.create_texture(
      {.label = "korvaine 3D shadow map",
       .size = {shadow_map_size_px, shadow_map_size_px, 1},
       .format = gpu::TextureFormat::d32f,
       .usage = gpu::TextureUsage::texture_binding | gpu::TextureUsage::render_attachment});
  if (!map) return std::move(map).take_error();
  r.map = std::move(*map);
  auto view = r.map.create_view();
  if (!view) return std::move(view).take_error();
  r.map_view = std::move(*view);
  // With a compare function the sampler returns the result of the depth test instead of the depth.
  // Linear filtering then blends the results of neighbouring texels, which softens the shadow's
  // edge.
  auto sampler = device.create_sampler({.label = "korvaine 3D shadow sampler",
                                        .mag_filter = gpu::FilterMode::linear,
                                        .min_filter = gpu::FilterMode::linear,
                                        .compare = gpu::CompareFunction::less_equal});
  if (!sampler) return std::move(sampler).take_error();
  r.sampler = std::move(*sampler);
  if (auto group = rebuild_shadow_bind_group(device, r, transform_buffer); !group) {
    return std::move(group).take_error();
  }
  return r;
}

// A bind group stays tied to the buffers it was made with, so this has to be called again when the
// transform buffer is replaced by another one; writing new contents into the same buffer needs no
// rebuild. On failure the previous group stays in place.
base::Result<void> rebuild_shadow_bind_group(const gpu::Device& device, ShadowResources& shadow,
                                             const gpu::Buffer& transform_buffer) {
  auto group = device.create_bind_group({.label = "korvaine 3D shadow bind group",
                                         .layout = &shadow.layout,
                                         .entries = {{.binding = 0, .buffer = &shadow.camera_buffer},
                                                     {.binding = 1, .buffer = &transform_buffer}}});
  if (!group) return std::move(group).take_error();
  shadow.bind_group = std::move(*group);
  return {};
}

}  // namespace korvaine::gpu_3d_renderer

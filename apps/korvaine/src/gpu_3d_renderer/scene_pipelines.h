// The 3D scene's pipelines: the PBR shader text specialised for the shadow quality, the one
// group-0 bind group layout all its entry points share (23 entries) and the refractive group-1
// layout, the surface, line and shadow vertex layouts, and every pipeline drawn with them:
// opaque, alpha-to-coverage and transparent sets per cull mode, refractive, dithered ground,
// wire and indexed wire, the depth prepasses and the shadow-map pipelines. Every pipeline goes
// through the persistent pipeline cache; build_scene_pipelines saves it once at the end.
//
// Entry points are modules of one GLSL source selected by a define. Pipelines are immutable and
// usable from any thread; building runs on any thread (the scene-shader thread rebuilds the set
// when the shadow quality changes while the GUI thread draws with the old one).
#pragma once

#include <cstdint>
#include <string>

#include "apps/korvaine/src/app/preferences/preferences.h"
#include "libs/base/result.h"
#include "platform/gpu/device.h"

namespace korvaine::gpu_3d_renderer {

inline constexpr std::uint32_t scene_group0_entry_count = 23;
inline constexpr std::uint32_t shadow_map_size_px = 2048;

// The embedded PBR text with the two soft-shadow sample counts of `quality` (off, hard and
// soft_high keep the text unchanged: 8 and 16).
std::string assemble_pbr_shader(app::ShadowQuality3d quality);
// The blocker and filter sample counts a quality compiles with.
struct ShadowSampleCounts {
  int blocker;
  int filter;
};
ShadowSampleCounts shadow_sample_counts(app::ShadowQuality3d quality);

gpu::VertexBufferLayout surface_vertex_layout();       // SurfaceInput, stride 56
gpu::VertexBufferLayout line_vertex_layout();          // LineInput, stride 16
gpu::VertexBufferLayout indexed_line_vertex_layout();  // SurfaceInput read as lines
gpu::VertexBufferLayout shadow_vertex_layout();        // SurfaceInput positions only

base::Result<gpu::BindGroupLayout> create_scene_bind_group_layout(const gpu::Device& device);
base::Result<gpu::BindGroupLayout> create_opaque_snapshot_layout(const gpu::Device& device);

// The PBR shader's entry points, compiled from one assembled text.
struct PbrShaderModules {
  gpu::ShaderModule surface_vertex, ground_vertex, line_vertex;
  gpu::ShaderModule surface_fragment, coverage_fragment, transparent_fragment, refractive_fragment,
      ground_fragment, line_fragment, indexed_line_fragment, coverage_depth_fragment;
  gpu::ShaderModule coverage_dither_fragment;  // the single-sample coverage variant
};
base::Result<PbrShaderModules> create_pbr_shader_modules(const gpu::Device& device,
                                                         const std::string& source);

struct PbrPipelineSet {
  gpu::RenderPipeline opaque;
  gpu::RenderPipeline alpha_to_coverage;
  gpu::RenderPipeline transparent;
};

struct ScenePipelines {
  gpu::BindGroupLayout opaque_snapshot_layout;
  gpu::Sampler opaque_snapshot_sampler;
  gpu::RenderPipeline refractive_double_sided;
  gpu::RenderPipeline refractive_culled;
  PbrPipelineSet double_sided;
  PbrPipelineSet culled;
  gpu::RenderPipeline ground;
  gpu::RenderPipeline wire;          // LineInput lines
  gpu::RenderPipeline indexed_wire;  // the edges of indexed meshes, from their surface vertices
  app::ShadowQuality3d shadow_quality = app::ShadowQuality3d::soft_high;
  std::uint32_t sample_count = 1;
};

// Builds the whole set for one shadow quality and sample count, then saves the pipeline cache
// (unless `save_cache` is false: the renderer's constructor leaves saving to its installer).
base::Result<ScenePipelines> build_scene_pipelines(const gpu::Device& device,
                                                   const gpu::BindGroupLayout& scene_layout,
                                                   gpu::TextureFormat color_format,
                                                   std::uint32_t sample_count,
                                                   app::ShadowQuality3d shadow_quality,
                                                   bool save_cache = true);

struct DepthPrepasses {
  gpu::RenderPipeline opaque_double_sided, opaque_culled;
  gpu::RenderPipeline masked_double_sided, masked_culled;
};
base::Result<DepthPrepasses> create_depth_prepasses(const gpu::Device& device,
                                                    const gpu::BindGroupLayout& scene_layout);

// One light's shadow map with what renders it.
struct ShadowResources {
  gpu::Buffer camera_buffer;  // one ShadowCamera
  gpu::BindGroupLayout layout;
  gpu::RenderPipeline pipeline;
  gpu::Texture map;
  gpu::TextureView map_view;
  gpu::Sampler sampler;       // comparison, less-equal
  gpu::BindGroup bind_group;  // the camera and the mesh transforms; rebuilt with the buffer
};
base::Result<ShadowResources> create_shadow_resources(const gpu::Device& device,
                                                      const gpu::Buffer& transform_buffer);
// The light's "korvaine 3D shadow bind group" over its camera and `transform_buffer` (again
// whenever the transform buffer is replaced).
base::Result<void> rebuild_shadow_bind_group(const gpu::Device& device, ShadowResources& shadow,
                                             const gpu::Buffer& transform_buffer);

}  // namespace korvaine::gpu_3d_renderer

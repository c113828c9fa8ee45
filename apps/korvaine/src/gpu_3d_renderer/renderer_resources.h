// The 3D renderer's long-lived GPU state: one Renderer3dResources record per installed view,
// kept in the GUI shell's callback resources under its type (the 3D view) or under
// AboutRenderResources (the About scene), so both can exist at once. It holds the configuration
// chosen from the adapter's format capabilities, the camera, transform and material buffers,
// the built-in textures, samplers and albedo tables, the size- and document-dependent state the
// frame fills, and the preload state shared with background threads.
//
// Records are built without any lock (graphics start-up thread, About loader) and inserted
// under the callback resources' write lock; the queries take the read lock and answer false
// when no record is installed. The preload state is shared (its own lock and atomics).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "apps/korvaine/src/gpu_3d_renderer/render_settings.h"
#include "apps/korvaine/src/gpu_3d_renderer/display_cache.h"
#include "apps/korvaine/src/gpu_3d_renderer/environment/environment_resources.h"
#include "apps/korvaine/src/gpu_3d_renderer/frame_state.h"
#include "apps/korvaine/src/gpu_3d_renderer/frame_uploads.h"
#include "apps/korvaine/src/gpu_3d_renderer/hdr_resolve.h"
#include "apps/korvaine/src/gpu_3d_renderer/hdr_targets.h"
#include "apps/korvaine/src/gpu_3d_renderer/post_pipelines.h"
#include "apps/korvaine/src/gpu_3d_renderer/scene_pipeline_cache.h"
#include "apps/korvaine/src/gpu_3d_renderer/scene_pipelines.h"
#include "apps/korvaine/src/gpu_3d_renderer/scene_upload.h"
#include "libs/base/result.h"
#include "libs/base/worker.h"
#include "platform/gpu/device.h"
#include "platform/shell/render_state.h"

namespace korvaine::gpu_3d_renderer {

// What the adapter's format capabilities allow.
struct RendererConfiguration {
  gpu::TextureFormat color_format = gpu::TextureFormat::rgba8_unorm;  // HDR scene colour
  std::uint32_t sample_count = 1;
  bool hdr_capable = false;
  bool ssao_supported = false;
  bool linear_export_supported = false;  // rgba16float can be rendered to and copied from
  gpu::FormatCapabilities color_features;
  gpu::FormatCapabilities depth_features;
};

// The configuration for an output pass of `output_samples` samples: rgba16float colour when it
// is filterable, blendable, sampleable and renderable (else rgba8unorm); the largest of 8, 4
// and 2 samples not above the output's that the colour format supports with resolve (else 1).
RendererConfiguration choose_renderer_configuration(const gpu::FormatCapabilities& rgba16f,
                                                    const gpu::FormatCapabilities& depth32f,
                                                    const gpu::FormatCapabilities& r8unorm,
                                                    const gpu::FormatCapabilities& rgba8unorm,
                                                    std::uint32_t output_samples);

// Shared between the GUI thread and the preload threads. Lock order: the callback resources'
// lock may be held when slot_lock is taken, never the reverse.
struct PreloadState {
  std::mutex slot_lock;  // guards slot; never held across GPU calls
  std::optional<PreparedUpload> slot;  // tagged with the generations it was built from
  std::atomic<std::uint64_t> requested_key{0};  // 0: none
  std::atomic<std::uint64_t> started_key{0};
  std::atomic<bool> running{false};
};

// The display pipeline and bind group the paint step draws with (shares of the chosen ones),
// and what they were made for.
inline constexpr std::uint32_t no_display_binding = 0xFFFFFFFFu;
struct DisplayBinding {
  gpu::RenderPipeline pipeline;
  gpu::BindGroup bind_group;
  std::uint64_t source_id = 0;
  std::uint32_t display_mode = no_display_binding;
};

struct Renderer3dResources {
  // Configuration.
  gpu::TextureFormat color_format = gpu::TextureFormat::rgba8_unorm;
  std::uint32_t sample_count = 1;
  std::uint32_t output_sample_count = 4;
  std::uint32_t max_still_samples = 8;
  gpu::TextureFormat target_format = gpu::TextureFormat::bgra8_srgb;
  float sdr_white_scale = 1.0f;
  bool hdr_capable = false;
  bool ssao_supported = false;
  bool linear_export_supported = false;
  gpu::FormatCapabilities color_features;
  gpu::FormatCapabilities depth_features;
  ShadowQuality3d compiled_shadow_quality = ShadowQuality3d::soft_high;
  bool scene_shaders_compiling = false;

  // Layouts and pipelines (the scene set is replaced when the shadow quality changes).
  gpu::BindGroupLayout scene_bind_group_layout;
  ScenePipelines scene_pipelines;
  ScenePipelineCache pipeline_variants;  // the other variants and the compile in flight
  // Built by the first frame that runs the depth prepass, that is with SSAO or refraction
  // (ensure_depth_prepasses).
  DepthPrepasses depth_prepasses;
  ShadowResources key_shadow;
  ShadowResources fill_shadow;
  RoughTransmissionPipeline rough_transmission_pipeline;
  HdrResolvePipelines hdr_resolve;      // the window's output format and sample count
  // Built by the first HDR capture (ensure_export_pipelines): no view's frame draws with them.
  gpu::RenderPipeline export_linear_pipeline;  // empty without a usable rgba16float
  gpu::RenderPipeline export_sdr_pipeline;
  TextureTarget bloom_fallback_texture;
  std::optional<BloomPipelines> bloom_pipelines;  // none: bloom unavailable
  ProgressiveAa progressive_aa;
  SsaoPipelines ssao_pipelines;

  // Buffers.
  gpu::Buffer camera_buffer;     // one Camera
  gpu::Buffer transform_buffer;  // MeshTransform records, starting with the identity
  std::uint64_t transform_capacity = 1;
  std::optional<std::uint64_t> transform_generation;
  gpu::Buffer material_buffer;  // MaterialRecord records, starting with the default
  std::uint64_t material_capacity = 1;
  std::optional<std::uint64_t> material_generation;
  gpu::Buffer sheen_ggx_table;

  // Built-in textures and samplers.
  gpu::Texture blue_noise_texture;
  gpu::TextureView blue_noise_view;
  gpu::Texture environment_placeholder;  // bound while no environment is prepared
  gpu::TextureView environment_placeholder_view;
  gpu::Sampler environment_sampler;
  gpu::Sampler diffuse_sampler;

  // Filled by the frame.
  std::optional<HdrTargetSet> frame_targets;
  std::optional<ProgressiveHistory> progressive_history;
  std::optional<SettledImage> settled_image;
  bool showing_settled = false;
  std::optional<CachedDisplay> path_traced_display;  // the settled path-traced frame's cache
  gpu::BindGroup path_traced_output_group;               // filled by the lighting side
  bool path_traced_output_active = false;
  gpu::BindGroup scene_bind_group;      // "korvaine 3D bind group"; empty until built
  bool scene_bind_group_stale = false;  // something it binds changed: rebuild before use
  // The lighting environment: the image-lighting maps and background the scene and the
  // resolve bind (2D arrays; the placeholder while a view is empty) and its caches.
  EnvironmentResources environment;
  bool resolve_params_written = false;  // cleared when the targets go
  // The resolve specialised for the flags the raster frame last wrote into the ResolveParams
  // buffer; empty (the general pipeline draws) when another writer wrote it last.
  gpu::RenderPipeline frame_resolve_pipeline;
  DisplayBinding display_binding;
  std::optional<std::uint64_t> upload_key;   // material generation of the installed scene
  std::optional<std::uint64_t> texture_key;  // texture-set generation of its textures
  UploadedScene3d scene_upload;              // the installed scene's GPU objects
  TransparentOrder transparent_order;

  std::shared_ptr<PreloadState> preload = std::make_shared<PreloadState>();
  // The korvaine-gpu-preload worker last started (GUI thread, under the write lock). Declared
  // last, so dropping the record joins it before anything else goes.
  base::Worker preload_worker;

  FrameState3d frame_state;  // the 3D frame's keys and marks between frames

  // Drops the size-dependent targets and the display binding (release_gpu_targets).
  void release_gpu_targets();
};

// The About scene's record: the same fields under a second type key.
struct AboutRenderResources : Renderer3dResources {
  AboutRenderResources() = default;
  explicit AboutRenderResources(Renderer3dResources&& resources)
      : Renderer3dResources(std::move(resources)) {}
};

struct RendererOutput {
  gpu::TextureFormat target_format = gpu::TextureFormat::bgra8_srgb;
  float sdr_white_scale = 1.0f;
};

// The constructor proper: buffers, the scene layout and the base slots of the scene pipelines
// (the unchanged shader text, that is soft_high), the rough-transmission mip pipeline, the HDR resolve for the output
// format and sample count, the bloom and progressive-AA pipelines, the SSAO pipelines, both
// shadow resources, built-in textures and tables, samplers and the initial state.
base::Result<Renderer3dResources> create_renderer_3d(const gpu::Device& device,
                                                     const gpu::Queue& queue,
                                                     const RendererOutput& output,
                                                     std::uint32_t output_samples,
                                                     gpu::TextureFormat color_format,
                                                     std::uint32_t sample_count, bool hdr_capable);

// The export pipelines of `r` (the linear one only where linear export is supported), built
// now on the calling thread unless they are; needs the caller's exclusive access to `r`.
base::Result<void> ensure_export_pipelines(Renderer3dResources& r, const gpu::Device& device);

// The four depth prepass pipelines of `r`, built now on the calling thread unless they are;
// needs the caller's exclusive access to `r`.
base::Result<void> ensure_depth_prepasses(Renderer3dResources& r, const gpu::Device& device);

// Chooses the configuration from the render state's adapter and builds the record.
base::Result<Renderer3dResources> create_renderer_resources(const shell::RenderState& render_state,
                                                            std::uint32_t output_samples,
                                                            std::uint32_t max_still_samples);

struct InstallOptions {
  // Started first: the path tracer's availability probe (the lighting side's hook).
  std::function<void(const shell::RenderState&)> start_path_tracing_probe;
};

// Builds the 3D view's record and inserts it, replacing an earlier one.
base::Result<void> install_3d_renderer(const shell::RenderState& render_state,
                                       std::uint32_t output_samples,
                                       std::uint32_t max_still_samples,
                                       const InstallOptions& options = {});
void install_about_resources(const shell::RenderState& render_state, Renderer3dResources record);

void release_3d_gpu_targets(const shell::RenderState& render_state);
void release_about_gpu_targets(const shell::RenderState& render_state);

// True when the 3D record has no display binding, or one made for another source or mode.
bool resolve_bind_group_stale(const shell::RenderState& render_state, std::uint64_t source_id,
                              std::uint32_t display_mode);
// True while the document's scene is not installed and a preload of exactly it still runs.
bool scene_upload_outdated(const shell::RenderState& render_state,
                           std::uint64_t material_generation, std::uint64_t texture_generation);
bool scene_shaders_compiling(const shell::RenderState& render_state);

// A width × height 2D texture (one mip, one sample, texture binding and copy destination)
// holding `pixels` of a 4-byte-texel format, rows of 4 × width bytes.
base::Result<gpu::Texture> create_texture_from_pixels(const gpu::Device& device,
                                                      const gpu::Queue& queue,
                                                      const std::string& label,
                                                      std::span<const std::uint8_t> pixels,
                                                      std::uint32_t width, std::uint32_t height,
                                                      gpu::TextureFormat format);

}  // namespace korvaine::gpu_3d_renderer

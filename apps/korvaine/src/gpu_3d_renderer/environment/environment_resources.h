// The 3D renderer's lighting environment on the GPU: the prefiltered specular,
// diffuse-and-sheen and background textures the scene and the HDR resolve sample, the
// panorama handed to the path tracer, and what the per-frame apply step keeps between frames
// (the built-in panorama in use, one set of lighting textures per built-in panorama, and the
// least-recently-used cache of full-resolution backgrounds).
//
// One record per 3D renderer, a member of Renderer3dResources; only the GUI thread touches it,
// inside the renderer's prepare step. The path-tracing image is shared (reference-counted) with
// the path-tracing client, which reads it on the same thread.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "apps/korvaine/src/environment/environment_preparation.h"
#include "platform/gpu/device.h"

namespace korvaine::gpu_3d_renderer {

inline constexpr std::uint32_t builtin_panorama_count = 5;
// The background cache holds at most 192 MiB.
inline constexpr std::uint64_t background_cache_limit_bytes = 201'326'592;

// The compute kernel of the convolution with its explicit layout, created on first use.
struct ConvolutionKernel {
  gpu::BindGroupLayout bind_group_layout;
  gpu::PipelineLayout pipeline_layout;
  gpu::ComputePipeline pipeline;
};

// One built-in panorama's lighting textures, kept once made.
struct LightingSlot {
  gpu::Texture specular_texture;
  gpu::TextureView specular_view;
  gpu::Texture diffuse_texture;
  gpu::TextureView diffuse_view;
  float scale = 1;
};

struct BackgroundCacheEntry {
  gpu::Texture texture;
  gpu::TextureView view;
  std::optional<std::string> notice;
  std::uint64_t bytes = 0;
  std::uint32_t panorama = 0;
};

// What tests replace; the program keeps the defaults.
struct EnvironmentHooks {
  // Size of the specular texture's first mip (1024 × 512) and of the diffuse-and-sheen texture
  // (64 × 32); smaller sizes keep GPU tests fast.
  gpu::Extent3d specular_size{1024, 512, 1};
  gpu::Extent3d diffuse_size{64, 32, 1};
  // The Ultra HDR bytes of built-in panorama i; unset: the ones compiled into the program.
  std::function<std::span<const std::uint8_t>(std::uint32_t)> builtin_bytes;
  // Whether the path tracer can run; unset: the published path-tracing state's answer.
  std::function<bool()> path_tracing_available;
  // The device's largest 2D texture side; unset: the device's limit.
  std::optional<std::uint32_t> max_texture_dimension;
};

struct EnvironmentResources {
  std::optional<ConvolutionKernel> kernel;

  // The active lighting textures: specular 3 layers × 6 mips, diffuse-and-sheen 6 layers × 4
  // mips (layers 0 to 2 mip 0 diffuse irradiance, 3 to 5 sheen); views cover every mip and layer.
  gpu::Texture specular_texture;
  gpu::TextureView specular_view;
  gpu::Texture diffuse_texture;
  gpu::TextureView diffuse_view;
  // The background: its own full-resolution texture, or a share of the specular texture.
  gpu::Texture background_texture;
  gpu::TextureView background_view;
  bool background_full_resolution = false;
  std::uint64_t background_bytes = 0;
  std::optional<std::string> background_notice;
  // The normalised working panorama (at most 2048 × 1024) for the path tracer.
  std::shared_ptr<const environment::RgbaFloatImage> path_tracing_image;
  float scale = 1;
  bool lighting_ready = false;

  bool custom_applied = false;
  std::uint64_t applied_generation = 0;
  std::optional<std::uint32_t> current_panorama;
  std::optional<std::uint32_t> path_tracing_image_index;
  std::array<std::optional<LightingSlot>, builtin_panorama_count> lighting_slots;
  std::deque<BackgroundCacheEntry> background_cache;  // least recently used first

  EnvironmentHooks hooks;
  // Built-in panorama files decoded so far (lighting and background alike).
  std::uint64_t builtin_decodes = 0;
};

// Another handle to the same GPU object (the handles are move-only).
gpu::Texture share_texture(const gpu::Texture& texture);
gpu::TextureView share_view(const gpu::TextureView& view);

}  // namespace korvaine::gpu_3d_renderer

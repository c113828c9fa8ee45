// Environment convolution: turns a PreparedEnvironment into the lighting textures the renderer
// samples (six GGX roughness levels, diffuse irradiance, four sheen levels, each split into
// room, key and fill layers) and the background texture. Eleven dispatches of the `convolve`
// kernel (environment_convolve.glsl) are recorded into one encoder and submitted without
// waiting; the renderer's passes of the same frame are submitted later and see the results.
//
// GUI thread only (the renderer's prepare step). Errors are texts from the GPU layer; on an
// error the previous textures stay active.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "apps/korvaine/src/environment/environment_preparation.h"
#include "apps/korvaine/src/gpu_3d_renderer/environment/environment_resources.h"
#include "libs/base/result.h"
#include "platform/gpu/device.h"

namespace korvaine::gpu_3d_renderer {

inline constexpr std::uint32_t specular_mip_count = 6;
inline constexpr std::uint32_t diffuse_mip_count = 4;
inline constexpr std::uint32_t convolution_sample_count = 512;
// The full-resolution background chain is bounded to 352 MiB.
inline constexpr std::uint64_t background_chain_limit_bytes = 369'098'752;

// The 48-byte uniform record of the kernel.
struct ConvolutionParameters {
  std::array<float, 4> convolution{};  // roughness, mode, sample count, source mips - 1
  std::array<float, 4> key{};
  std::array<float, 4> fill{};
};
static_assert(sizeof(ConvolutionParameters) == 48);

enum class ConvolutionMode : std::uint32_t { specular = 0, diffuse = 1, sheen = 2 };

// One dispatch: which texture, which mip, the first of its three layers, and the parameters.
struct ConvolutionPass {
  bool diffuse_texture = false;  // false: the specular texture
  std::uint32_t mip = 0;
  std::uint32_t base_layer = 0;
  float roughness = 0;
  ConvolutionMode mode = ConvolutionMode::specular;
};
// Passes 0-5: specular mip p, roughness p/5; 6: diffuse mip 0; 7-10: sheen mip p-7 in layers
// 3-5, roughness (p-7)/3.
std::array<ConvolutionPass, 11> convolution_passes();

base::Result<void> ensure_convolution_kernel(EnvironmentResources& env, const gpu::Device& device);

// The inputs every pass binds.
struct ConvolutionInputs {
  const gpu::TextureView* source = nullptr;  // every source mip, rgba32f
  std::uint32_t source_mip_count = 1;
  const gpu::Buffer* diffuse_samples = nullptr;
  const gpu::Buffer* importance_samples = nullptr;
  environment::EnvironmentRegions regions;
};

// Records one pass into `encoder`: its parameters buffer, a view of `output` restricted to the
// pass's mip and three layers, the bind group and one compute pass of ⌈w/8⌉ × ⌈h/8⌉ groups.
base::Result<void> record_convolution_pass(const ConvolutionKernel& kernel,
                                           const gpu::Device& device, gpu::CommandEncoder& encoder,
                                           const ConvolutionInputs& inputs,
                                           const gpu::Texture& output, const ConvolutionPass& pass);

// The source mips as an rgba32f texture "normalized environment source mips" (sampled, copy
// destination), every level written.
base::Result<gpu::Texture> upload_source_mips(const gpu::Device& device, const gpu::Queue& queue,
                                              std::span<const environment::RgbaFloatImage> mips);

// Convolves `prepared` (consumed) with `regions`: fills the lighting textures, the
// path-tracing image (level 0 of the source when the path tracer can run, else none), the
// background, the scale and lighting ready.
base::Result<void> convolve_environment(EnvironmentResources& env, const gpu::Device& device,
                                        const gpu::Queue& queue,
                                        environment::PreparedEnvironment prepared,
                                        const environment::EnvironmentRegions& regions);

// Where the background goes for a chain of background mips on a device whose largest 2D
// texture side is `max_dimension`: the first fitting level (tried at full size, then halved
// while the side is above 2048 and the height at least 1025) and the notice.
struct BackgroundFit {
  std::optional<std::size_t> first_level;  // none: the filtered specular texture
  std::uint32_t width = 0, height = 0;
  std::uint64_t bytes = 0;
  std::optional<std::string> notice;
};
BackgroundFit fit_environment_background(std::span<const environment::HalfFloatLevel> mips,
                                         std::uint32_t max_dimension);
// The bytes of a rgba16f chain from width × height down to 1 × 1.
std::uint64_t background_chain_bytes(std::uint32_t width, std::uint32_t height);

// Sets the background fields: without mips (or when none fits) a share of the specular
// texture; otherwise "custom full-resolution HDR background" from the fitting level down.
base::Result<void> environment_background_texture(
    EnvironmentResources& env, const gpu::Device& device, const gpu::Queue& queue,
    std::optional<std::span<const environment::HalfFloatLevel>> mips,
    std::uint32_t max_dimension);

}  // namespace korvaine::gpu_3d_renderer

/*
 * Uploads a prepared environment to the GPU, filters it with one compute kernel into a specular
 * texture and a diffuse-and-sheen texture, and selects the background. convolve_environment drives
 * the sequence: sources, kernel, new output textures, recording, views, one submission, and then
 * the move into EnvironmentResources. The kernel is built on first use and kept there for later
 * environments. The lighting textures must be stored before the background is chosen, because a
 * background that fits no GPU limit becomes a second handle to the specular texture. The
 * background functions can also be called alone, for lighting textures that are already in place.
 */
#include "apps/korvaine/src/gpu_3d_renderer/environment/convolution.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "apps/korvaine/shaders/embedded_shaders.h"
#include "apps/korvaine/src/gpu_3d_renderer/lighting_services.h"
#include "apps/korvaine/src/pipeline_cache/pipeline_cache.h"

namespace korvaine::gpu_3d_renderer {
namespace {

using gpu::TextureUsage;
namespace env_cpu = environment;

// Views the values as bytes without copying, so the values must outlive the call that reads them.
// Callers write the span type out because T cannot be deduced from a vector.
template <class T>
std::span<const std::byte> bytes_of(std::span<const T> values) {
  return std::as_bytes(values);
}

// Halves both sides once per mip and stops at 1, where a plain shift would give 0: a 4 × 2 base at
// mip 2 is 1 × 1. The third component is forced to 1 so that the layer count in a texture's size
// does not pass for depth.
gpu::Extent3d mip_size(gpu::Extent3d base, std::uint32_t mip) {
  return {std::max(base.width >> mip, 1u), std::max(base.height >> mip, 1u), 1};
}

// Fills in what the five bindings have in common; texture bindings need their sample type or
// storage format set afterwards by the caller.
gpu::BindGroupLayoutEntry kernel_entry(std::uint32_t binding, gpu::BindingType type) {
  return {.binding = binding, .visibility = gpu::ShaderStage::compute, .type = type};
}

// The third size component is the number of array layers. The rgba16f format has to agree with the
// storage format in the kernel's bind group layout, or the passes could not bind these textures as
// output.
base::Result<gpu::Texture> lighting_texture(const gpu::Device& device, const std::string& label,
                                            gpu::Extent3d size, std::uint32_t layers,
                                            std::uint32_t mips) {
  return device.create_texture({.label = label,
                                .size = {size.width, size.height, layers},
                                .mip_level_count = mips,
                                .format = gpu::TextureFormat::rgba16f,
                                // Copy destination for the clear; copy source for read-back.
                                .usage = TextureUsage::texture_binding |
                                         TextureUsage::storage_binding |
                                         TextureUsage::copy_dst | TextureUsage::copy_src});
}

// Used for the one-layer background as well as the layered lighting textures, so a background view
// has the same dimension whether it shows its own texture or the shared specular one.
base::Result<gpu::TextureView> array_view(const gpu::Texture& texture) {
  return texture.create_view({.dimension = gpu::TextureViewDimension::d2_array});
}

// Declared early because hand_source_to_path_tracer calls it; the definition stands at the end of
// the file.
bool path_tracing_can_run(const EnvironmentResources& env);

}  // namespace

// A second handle to the same GPU object: no texels are duplicated, and a write through one handle
// shows through the other.
gpu::Texture share_texture(const gpu::Texture& texture) { return gpu::Texture(texture.object()); }
gpu::TextureView share_view(const gpu::TextureView& view) {
  return gpu::TextureView(view.object());
}

// The loop bounds and divisors are tied to specular_mip_count (6) and diffuse_mip_count (4), so a
// change to either constant must be made here too. Dividing by the count minus one makes the last
// level exactly roughness 1: specular pass 2 gets 0.4 and pass 5 gets 1.0.
std::array<ConvolutionPass, 11> convolution_passes() {
  std::array<ConvolutionPass, 11> passes{};
  for (std::uint32_t p = 0; p < 6; ++p) {
    passes[p] = {.mip = p, .roughness = float(p) / 5.0f, .mode = ConvolutionMode::specular};
  }
  // Mip 0, base layer 0 and roughness 0 come from the defaults, so this pass fills layers 0-2 of
  // the texture it shares with sheen.
  passes[6] = {.diffuse_texture = true, .mode = ConvolutionMode::diffuse};
  // Pass 8, for example, writes mip 1 with roughness 1/3. Starting at layer 3 keeps sheen mip 0
  // clear of the diffuse result, which occupies the same mip in layers 0-2.
  for (std::uint32_t p = 7; p < 11; ++p) {
    passes[p] = {.diffuse_texture = true,
                 .mip = p - 7,
                 .base_layer = 3,
                 .roughness = float(p - 7) / 3.0f,
                 .mode = ConvolutionMode::sheen};
  }
  return passes;
}

// Does nothing once the kernel exists. The parts are gathered in a local object and stored in
// `env` at the very end, so a failure halfway leaves no partial kernel and the next call starts
// again.
base::Result<void> ensure_convolution_kernel(EnvironmentResources& env, const gpu::Device& device) {
  if (env.kernel) return {};
  const auto source = shaders::shader_source("environment_convolve.glsl");
  if (!source) return base::make_error("environment_convolve.glsl is not embedded");
  auto module = device.create_shader_module({.label = "GGX and cosine HDR convolution",
                                             .stage = gpu::ShaderStageKind::compute,
                                             .source = std::string(*source)});
  if (!module) return std::move(module).take_error();
  ConvolutionKernel kernel;
  gpu::BindGroupLayoutEntry source_entry = kernel_entry(0, gpu::BindingType::sampled_texture);
  // The source texture is rgba32f, and the layout has no sampler: the shader reads its texels
  // unfiltered.
  source_entry.sample_type = gpu::TextureSampleType::unfilterable_float;
  gpu::BindGroupLayoutEntry output_entry = kernel_entry(1, gpu::BindingType::storage_texture);
  output_entry.view_dimension = gpu::TextureViewDimension::d2_array;
  output_entry.storage_format = gpu::TextureFormat::rgba16f;
  // Binding numbers 0 to 4 form a contract with both the shader and the bind group in
  // record_convolution_pass; a change in one place has to be made in the others.
  auto layout = device.create_bind_group_layout(
      {.label = "korvaine environment convolution layout",
       .entries = {source_entry, output_entry,
                   kernel_entry(2, gpu::BindingType::uniform_buffer),
                   kernel_entry(3, gpu::BindingType::read_only_storage_buffer),
                   kernel_entry(4, gpu::BindingType::read_only_storage_buffer)}});
  if (!layout) return std::move(layout).take_error();
  kernel.bind_group_layout = std::move(*layout);
  auto pipeline_layout =
      device.create_pipeline_layout({.label = "korvaine environment convolution layout",
                                     .bind_group_layouts = {&kernel.bind_group_layout}});
  if (!pipeline_layout) return std::move(pipeline_layout).take_error();
  kernel.pipeline_layout = std::move(*pipeline_layout);
  auto pipeline = pipeline_cache::create_compute_pipeline_cached(
      device, {.label = "korvaine environment convolution",
               .layout = &kernel.pipeline_layout,
               .compute = &*module});
  if (!pipeline) return std::move(pipeline).take_error();
  kernel.pipeline = std::move(*pipeline);
  env.kernel = std::move(kernel);
  return {};
}

// Creates its own uniform buffer, view and bind group for the pass, since the parameters and the
// output mip differ from one dispatch to the next. Nothing runs until the caller submits the
// encoder.
base::Result<void> record_convolution_pass(const ConvolutionKernel& kernel,
                                           const gpu::Device& device, gpu::CommandEncoder& encoder,
                                           const ConvolutionInputs& inputs,
                                           const gpu::Texture& output, const ConvolutionPass& pass) {
  const auto& r = inputs.regions;
  // The mode and counts travel as floats, which hold such small integers exactly. Sheen pass 8
  // with a 12-level source gives {0.333, 2, 512, 11}. The source mip count must be at least 1,
  // otherwise the unsigned subtraction wraps; upload_source_mips ensures this by refusing an empty
  // chain.
  const ConvolutionParameters parameters{
      .convolution = {pass.roughness, float(static_cast<std::uint32_t>(pass.mode)),
                      float(convolution_sample_count), float(inputs.source_mip_count - 1)},
      .key = {r.key.min_u, r.key.min_v, r.key.max_u, r.key.max_v},
      .fill = {r.fill.min_u, r.fill.min_v, r.fill.max_u, r.fill.max_v}};
  auto uniform = device.create_buffer_with_contents(
      {.label = "HDR convolution parameters", .usage = gpu::BufferUsage::uniform},
      bytes_of(std::span<const ConvolutionParameters>(&parameters, 1)));
  if (!uniform) return std::move(uniform).take_error();
  // A storage binding takes a single mip level, hence one view per pass. With base layer 3 the
  // shader's layers 0, 1 and 2 land in texture layers 3, 4 and 5.
  auto view = output.create_view({.dimension = gpu::TextureViewDimension::d2_array,
                                  .base_mip_level = pass.mip,
                                  .mip_level_count = 1,
                                  .base_array_layer = pass.base_layer,
                                  .array_layer_count = 3});
  if (!view) return std::move(view).take_error();
  auto group = device.create_bind_group(
      {.label = "HDR convolution inputs",
       .layout = &kernel.bind_group_layout,
       .entries = {{.binding = 0, .texture_view = inputs.source},
                   {.binding = 1, .texture_view = &*view},
                   {.binding = 2, .buffer = &*uniform},
                   {.binding = 3, .buffer = inputs.diffuse_samples},
                   {.binding = 4, .buffer = inputs.importance_samples}}});
  if (!group) return std::move(group).take_error();
  // The dispatch has to follow the size of the mip being written, not that of the whole texture.
  const gpu::Extent3d size = mip_size(output.size(), pass.mip);
  gpu::ComputePass compute = encoder.begin_compute_pass({.label = "HDR convolution"});
  compute.set_pipeline(kernel.pipeline);
  compute.set_bind_group(0, *group);
  // Rounding up covers the texels left over at the edge: a 100-texel side needs 13 groups, which
  // span 104, and a 1-texel side still gets one group.
  compute.dispatch_workgroups((size.width + 7) / 8, (size.height + 7) / 8, 1);
  compute.end();
  return {};
}

// Level 0 sets the texture size, so the caller must pass levels whose sizes follow that texture's
// mip chain. An error returns before the texture is handed out.
base::Result<gpu::Texture> upload_source_mips(const gpu::Device& device, const gpu::Queue& queue,
                                              std::span<const env_cpu::RgbaFloatImage> mips) {
  // Has to come first, because the texture description below reads mips[0].
  if (mips.empty() || mips[0].width == 0 || mips[0].height == 0) {
    return base::make_error("the environment has no source levels");
  }
  auto texture = device.create_texture(
      {.label = "normalized environment source mips",
       .size = {mips[0].width, mips[0].height, 1},
       .mip_level_count = std::uint32_t(mips.size()),
       .format = gpu::TextureFormat::rgba32f,
       .usage = TextureUsage::copy_dst | TextureUsage::texture_binding});
  if (!texture) return texture;
  for (std::uint32_t level = 0; level < mips.size(); ++level) {
    const env_cpu::RgbaFloatImage& image = mips[level];
    // Four floats per texel. The product is formed in size_t so that it cannot wrap at 32 bits,
    // and the check precedes the upload, which reads the pixel data according to the stated width
    // and height.
    if (image.pixels.size() != std::size_t(image.width) * image.height * 4) {
      return base::make_error("environment source level " + std::to_string(level) + " has the wrong size");
    }
    // A row is 16 bytes per texel (four 4-byte floats) without padding: 16,384 bytes for a width
    // of 1024.
    queue.write_texture({.texture = &*texture, .mip_level = level},
                        bytes_of(std::span<const float>(image.pixels)),
                        {.bytes_per_row = 16 * image.width, .rows_per_image = image.height},
                        {image.width, image.height, 1});
  }
  return texture;
}

namespace {

// What every convolution pass reads: the source mips and the two sample tables.
struct ConvolutionSources {
  // Owned together with its view, so both last until the passes that read them have been
  // submitted.
  gpu::Texture texture;
  gpu::TextureView view;
  std::uint32_t mip_count = 1;
  gpu::Buffer diffuse_samples;
  gpu::Buffer importance_samples;
};

// Collects the results in one object that the caller keeps for the duration of the recording. An
// empty source chain is reported here, before anything else is created.
base::Result<ConvolutionSources> upload_convolution_sources(const gpu::Device& device, const gpu::Queue& queue,
                                                            const env_cpu::PreparedEnvironment& prepared) {
  ConvolutionSources out;
  auto source = upload_source_mips(device, queue, prepared.source_mips);
  if (!source) return std::move(source).take_error();
  // The view is made before the texture is moved into `out`, since the move empties `source`.
  auto source_view = source->create_view();
  if (!source_view) return std::move(source_view).take_error();
  out.texture = std::move(*source);
  out.view = std::move(*source_view);
  out.mip_count = std::uint32_t(prepared.source_mips.size());
  // Both sample tables are uploaded byte for byte, so the C++ records must have the memory layout
  // that the shader declares for bindings 3 and 4.
  auto diffuse_samples = device.create_buffer_with_contents(
      {.label = "energy-preserving diffuse environment quadrature",
       .usage = gpu::BufferUsage::storage},
      bytes_of(std::span<const env_cpu::DiffuseSample>(prepared.diffuse_samples)));
  if (!diffuse_samples) return std::move(diffuse_samples).take_error();
  auto importance_samples = device.create_buffer_with_contents(
      {.label = "environment luminance alias table", .usage = gpu::BufferUsage::storage},
      bytes_of(std::span<const env_cpu::ImportanceSample>(prepared.importance_samples)));
  if (!importance_samples) return std::move(importance_samples).take_error();
  out.diffuse_samples = std::move(*diffuse_samples);
  out.importance_samples = std::move(*importance_samples);
  return out;
}

// The textures the passes write: specular levels in three layers, diffuse and sheen in six.
struct LightingTextures {
  gpu::Texture specular;
  gpu::Texture diffuse;
};

// Makes new textures for each environment instead of overwriting the current ones, which a
// panorama's lighting slot or the background may still share.
base::Result<LightingTextures> create_lighting_textures(const EnvironmentResources& env,
                                                        const gpu::Device& device) {
  auto specular = lighting_texture(device, "korvaine environment specular",
                                   env.hooks.specular_size, 3, specular_mip_count);
  if (!specular) return std::move(specular).take_error();
  auto diffuse = lighting_texture(device, "korvaine environment diffuse and sheen",
                                  env.hooks.diffuse_size, 6, diffuse_mip_count);
  if (!diffuse) return std::move(diffuse).take_error();
  return LightingTextures{.specular = std::move(*specular), .diffuse = std::move(*diffuse)};
}

// Clears both textures and records every convolution pass into them.
base::Result<void> record_convolution(const ConvolutionKernel& kernel, const gpu::Device& device,
                                      gpu::CommandEncoder& encoder, const ConvolutionSources& sources,
                                      const env_cpu::EnvironmentRegions& regions,
                                      const LightingTextures& textures) {
  // The mirror pass writes one layer per texel and the diffuse pass only mip 0 of its layers;
  // what they leave must read as no light, not as whatever the memory held before.
  encoder.clear_texture(textures.specular);
  encoder.clear_texture(textures.diffuse);
  const ConvolutionInputs inputs{.source = &sources.view,
                                 .source_mip_count = sources.mip_count,
                                 .diffuse_samples = &sources.diffuse_samples,
                                 .importance_samples = &sources.importance_samples,
                                 .regions = regions};
  // The order of the passes is free: each reads the shared sources and writes a mip and layer
  // range that no other pass touches.
  for (const ConvolutionPass& pass : convolution_passes()) {
    auto recorded = record_convolution_pass(kernel, device, encoder, inputs,
                                            pass.diffuse_texture ? textures.diffuse : textures.specular, pass);
    if (!recorded) return recorded;
  }
  return {};
}

// Level 0 of the source goes to the path tracer (when it can run); the other CPU levels are
// released.
void hand_source_to_path_tracer(EnvironmentResources& env, std::vector<env_cpu::RgbaFloatImage>& source_mips) {
  // source_mips[0] exists at this point because upload_source_mips has already refused an empty
  // chain.
  if (path_tracing_can_run(env)) {
    // The pixels are moved, not copied. Shared ownership lets a holder of the old image keep it
    // while `env` takes the new one.
    env.path_tracing_image = std::make_shared<const env_cpu::RgbaFloatImage>(std::move(source_mips[0]));
  } else {
    // Drops the previous environment's image, which would no longer match the lighting. For a
    // built-in panorama path_tracing_environment_image makes a new one on request.
    env.path_tracing_image.reset();
  }
  // clear() frees the levels' pixels; the shrink then asks for the vector's own storage to be
  // released as well.
  source_mips.clear();
  source_mips.shrink_to_fit();
}

}  // namespace

// `prepared` is taken by value because its source levels are moved out or released on the way,
// while its background mips are still needed after the submission.
base::Result<void> convolve_environment(EnvironmentResources& env, const gpu::Device& device,
                                        const gpu::Queue& queue,
                                        env_cpu::PreparedEnvironment prepared,
                                        const env_cpu::EnvironmentRegions& regions) {
  auto sources = upload_convolution_sources(device, queue, prepared);
  if (!sources) return std::move(sources).take_error();
  if (auto kernel = ensure_convolution_kernel(env, device); !kernel) return kernel;
  auto textures = create_lighting_textures(env, device);
  if (!textures) return std::move(textures).take_error();
  gpu::CommandEncoder encoder =
      device.create_command_encoder("korvaine environment convolution");
  // A failure here returns before the encoder is finished, so the passes recorded so far are not
  // submitted.
  if (auto recorded = record_convolution(*env.kernel, device, encoder, *sources, regions, *textures);
      !recorded) {
    return recorded;
  }
  // The views are made before the submission, so a failure leaves the previous textures active.
  auto specular_view = array_view(textures->specular);
  if (!specular_view) return std::move(specular_view).take_error();
  auto diffuse_view = array_view(textures->diffuse);
  if (!diffuse_view) return std::move(diffuse_view).take_error();
  std::vector<gpu::CommandBuffer> work;
  work.push_back(encoder.finish());
  queue.submit(std::move(work));
  hand_source_to_path_tracer(env, prepared.source_mips);
  // The specular texture and view must be in `env` before environment_background_texture runs,
  // because its fallback shares them; otherwise the background would show the previous
  // environment.
  env.specular_texture = std::move(textures->specular);
  env.specular_view = std::move(*specular_view);
  env.diffuse_texture = std::move(textures->diffuse);
  env.diffuse_view = std::move(*diffuse_view);
  // A limit set in the hooks replaces the device's own.
  const std::uint32_t max_dimension =
      env.hooks.max_texture_dimension.value_or(device.limits().max_texture_dimension_2d);
  if (auto background = environment_background_texture(
          env, device, queue, std::span<const env_cpu::HalfFloatLevel>(prepared.background_mips),
          max_dimension);
      !background) {
    return background;
  }
  // Kept so that a panorama decoded again later, for its background or for the path tracer, can be
  // scaled to match this lighting.
  env.scale = prepared.scale;
  env.lighting_ready = true;
  return {};
}

// A texel takes 8 bytes, four 16-bit floats. For 4 × 2 the sum is 64 + 16 + 8 = 88 bytes. The
// 64-bit sum matters because large chains exceed what 32 bits can hold.
std::uint64_t background_chain_bytes(std::uint32_t width, std::uint32_t height) {
  std::uint64_t bytes = 0;
  while (true) {
    bytes += std::uint64_t(width) * height * 8;
    if (width == 1 && height == 1) return bytes;
    // The clamp holds the shorter side at 1 while the longer one goes on halving, so the loop does
    // reach 1 × 1.
    width = std::max(width / 2, 1u);
    height = std::max(height / 2, 1u);
  }
}

// Tries candidate sizes from the largest down and looks for a level of exactly that size. With a
// limit of 4096, an 8192 × 4096 source fails at full size and then fits at 4096 × 2048, giving
// first_level 1 and a notice. An empty chain returns neither a level nor a notice.
BackgroundFit fit_environment_background(std::span<const env_cpu::HalfFloatLevel> mips,
                                         std::uint32_t max_dimension) {
  BackgroundFit fit;
  if (mips.empty()) return fit;
  const std::uint32_t w0 = mips[0].width, h0 = mips[0].height;
  std::uint32_t s = w0, q = h0;
  // Checks that the levels from `first` on halve, rounding down, until 1 × 1 and that nothing
  // follows. The GPU derives mip sizes from the base size, so a chain with other sizes could not
  // be uploaded level by level.
  auto chain_matches = [&](std::size_t first) {
    std::uint32_t w = s, h = q;
    for (std::size_t i = first; i < mips.size(); ++i) {
      if (mips[i].width != w || mips[i].height != h) return false;
      if (w == 1 && h == 1) return i + 1 == mips.size();
      w = std::max(w / 2, 1u);
      h = std::max(h / 2, 1u);
    }
    return false;  // the chain stops before 1 × 1
  };
  while (true) {
    // Both sides and the total size must fit. An 8192 × 4096 chain takes about 341 MiB and stays
    // under the bound; 16384 × 8192 needs over 1 GiB for its first level alone and is halved even
    // where the device allows that side.
    const bool within_limit = max_dimension >= s && max_dimension >= q &&
                              background_chain_bytes(s, q) <= background_chain_limit_bytes;
    if (within_limit) {
      for (std::size_t i = 0; i < mips.size(); ++i) {
        if (mips[i].width == s && mips[i].height == q && chain_matches(i)) {
          fit.first_level = i;
          fit.width = s;
          fit.height = q;
          fit.bytes = background_chain_bytes(s, q);
          if (s != w0) {
            fit.notice = "HDR background reduced from " + std::to_string(w0) + " × " + std::to_string(h0) +
                         " to " + std::to_string(s) + " × " + std::to_string(q) + " to fit GPU limits";
          }
          return fit;
        }
      }
    }
    // Tested after the fit, so a small source such as 1024 × 512 still gets its try at full size.
    // From 4096 × 2048 one more halving is allowed, to 2048 × 1024, and there the search ends.
    if (s <= 2048 || q < 1025) break;
    s /= 2;
    q /= 2;
  }
  fit.notice = "HDR background limited to filtered 1K because the GPU cannot fit a 2K source";
  return fit;
}

// Absent mips ask for the specular fallback without a notice, while mips that do not fit give the
// same fallback with one. The fallback requires env.specular_texture and its view to be set
// already.
base::Result<void> environment_background_texture(
    EnvironmentResources& env, const gpu::Device& device, const gpu::Queue& queue,
    std::optional<std::span<const env_cpu::HalfFloatLevel>> mips, std::uint32_t max_dimension) {
  // Zero bytes and a false full-resolution flag mark the background as borrowed, which keeps
  // cache_current_background from storing it.
  auto use_specular = [&](std::optional<std::string> notice) {
    env.background_texture = share_texture(env.specular_texture);
    env.background_view = share_view(env.specular_view);
    env.background_full_resolution = false;
    env.background_bytes = 0;
    env.background_notice = std::move(notice);
  };
  if (!mips) {
    use_specular(std::nullopt);
    return {};
  }
  const BackgroundFit fit = fit_environment_background(*mips, max_dimension);
  if (!fit.first_level) {
    use_specular(fit.notice);
    return {};
  }
  // The fit has checked that the chain ends at 1 × 1, so the remaining levels form a complete mip
  // chain: 14 levels from 8192 × 4096 with first_level 1 leave 13.
  const auto levels = std::uint32_t(mips->size() - *fit.first_level);
  auto texture = device.create_texture({.label = "custom full-resolution HDR background",
                                        .size = {fit.width, fit.height, 1},
                                        .mip_level_count = levels,
                                        .format = gpu::TextureFormat::rgba16f,
                                        .usage = TextureUsage::copy_dst |
                                                 TextureUsage::texture_binding});
  if (!texture) return std::move(texture).take_error();
  for (std::uint32_t level = 0; level < levels; ++level) {
    // `level` counts from the top of the new texture, so the source index is offset by the levels
    // skipped.
    const env_cpu::HalfFloatLevel& m = (*mips)[*fit.first_level + level];
    if (m.texels.size() != std::size_t(m.width) * m.height * 4) {
      return base::make_error("HDR background level " + std::to_string(level) + " has the wrong size");
    }
    queue.write_texture({.texture = &*texture, .mip_level = level},
                        bytes_of(std::span<const std::uint16_t>(m.texels)),
                        {.bytes_per_row = 8 * m.width, .rows_per_image = m.height},
                        {m.width, m.height, 1});
  }
  auto view = array_view(*texture);
  if (!view) return std::move(view).take_error();
  // The fields change after the uploads and the view have succeeded, so an error above leaves the
  // old background in place.
  env.background_texture = std::move(*texture);
  env.background_view = std::move(*view);
  env.background_full_resolution = true;
  env.background_bytes = fit.bytes;
  env.background_notice = fit.notice;
  return {};
}

namespace {
// A hook, when set, answers in place of the renderer's own query.
bool path_tracing_can_run(const EnvironmentResources& env) {
  return env.hooks.path_tracing_available ? env.hooks.path_tracing_available()
                                          : path_tracing_available();
}
}  // namespace

}  // namespace korvaine::gpu_3d_renderer

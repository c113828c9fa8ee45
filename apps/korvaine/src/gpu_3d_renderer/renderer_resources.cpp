/*
 * Builds the GPU record that a 3D view draws with, puts it into the render state's resource map,
 * and answers questions about it. The adapter's format capabilities first become a configuration;
 * the configuration then drives the creation of buffers, pipelines, textures and samplers, and
 * only the finished record goes into the map. Building takes no lock, whereas inserting and
 * releasing hold the map's lock exclusively and the queries share it. Two kinds of pipelines are
 * left out of the build and made on first need by the ensure functions.
 */
#include "apps/korvaine/src/gpu_3d_renderer/renderer_resources.h"

#include <mutex>
#include <shared_mutex>

#include "apps/korvaine/src/gpu_3d_renderer/builtin_data.h"
#include "apps/korvaine/src/gpu_3d_renderer/gpu_records.h"
#include "formats/images/image_codecs.h"

namespace korvaine::gpu_3d_renderer {

namespace {

using gpu::TextureUsage;

// Every requested bit must be present: comparing with the mask itself, not with zero, rejects a
// format that allows only some of the usages.
bool has_usages(const gpu::FormatCapabilities& caps, std::uint32_t usages) {
  return (caps.allowed_usages & usages) == usages;
}

// A view, not a copy: the object behind the pointer must outlive the use of the span.
std::span<const std::byte> bytes_of(const void* data, std::size_t size) {
  return {static_cast<const std::byte*>(data), size};
}

// T is the key of the record in the map, so the same code serves the 3D view and the About scene.
// The lock is exclusive because the release changes the record. Without a resource map or a record
// of type T nothing happens.
template <class T>
void release_targets_of(const shell::RenderState& render_state) {
  if (!render_state.resources) return;
  std::unique_lock lock(render_state.resources->lock);
  if (auto* record = render_state.resources->map.get<T>()) record->release_gpu_targets();
}

}  // namespace

// The namespace qualification is needed: inside the member function the plain name would find the
// member itself, which takes no argument, and hide the free function.
void Renderer3dResources::release_gpu_targets() { gpu_3d_renderer::release_gpu_targets(*this); }

// Works from its arguments alone and touches no device, so it can be run with made-up
// capabilities. Fields it does not reach keep the defaults of RendererConfiguration, such as one
// sample.
RendererConfiguration choose_renderer_configuration(const gpu::FormatCapabilities& rgba16f,
                                                    const gpu::FormatCapabilities& depth32f,
                                                    const gpu::FormatCapabilities& r8unorm,
                                                    const gpu::FormatCapabilities& rgba8unorm,
                                                    std::uint32_t output_samples) {
  RendererConfiguration c;
  const bool float_usable =
      has_usages(rgba16f, TextureUsage::texture_binding | TextureUsage::render_attachment) &&
      rgba16f.filterable && rgba16f.blendable;
  c.color_format = float_usable ? gpu::TextureFormat::rgba16f : gpu::TextureFormat::rgba8_unorm;
  const bool depth_usable =
      has_usages(depth32f, TextureUsage::texture_binding | TextureUsage::render_attachment);
  // Stricter than the choice of rgba16f as the colour format: the depth format must also be usable
  // and the colour must be copyable both ways. A record can therefore render in rgba16f and still
  // not be HDR capable.
  c.hdr_capable = float_usable && depth_usable &&
                  has_usages(rgba16f, TextureUsage::copy_src | TextureUsage::copy_dst);
  // Follows the chosen colour format, since the sample counts below must hold for the format that
  // is really rendered to.
  c.color_features = float_usable ? rgba16f : rgba8unorm;
  c.depth_features = depth32f;
  const auto& f = c.color_features;
  // Tried from the largest down, so the first hit is the best one. With 4 output samples, 8 is
  // skipped because 4 < 8, and 4 is taken if the format supports and resolves it, else 2 is tried.
  // With 1 output sample no candidate passes and the count stays 1.
  for (std::uint32_t samples : {8u, 4u, 2u}) {
    if (output_samples >= samples && f.supports_samples(samples) && f.multisample_resolve) {
      c.sample_count = samples;
      break;
    }
  }
  // Independent of the colour format chosen above: an rgba16f that cannot be filtered or blended
  // can still serve the linear export.
  c.linear_export_supported =
      has_usages(rgba16f, TextureUsage::copy_src | TextureUsage::render_attachment);
  c.ssao_supported =
      has_usages(r8unorm, TextureUsage::texture_binding | TextureUsage::render_attachment) &&
      depth_usable;
  return c;
}

// Checks the format and the byte count before it creates anything, so a wrong call yields an error
// naming the texture and leaves no GPU object behind.
base::Result<gpu::Texture> create_texture_from_pixels(const gpu::Device& device,
                                                      const gpu::Queue& queue,
                                                      const std::string& label,
                                                      std::span<const std::uint8_t> pixels,
                                                      std::uint32_t width, std::uint32_t height,
                                                      gpu::TextureFormat format) {
  if (gpu::bytes_per_texel(format) != 4) {
    return base::make_error("Texture \"" + label + "\": the format must have 4-byte texels");
  }
  // The product is taken in size_t, so it does not wrap at 32 bits where size_t is wider. For 128
  // × 128 texels exactly 65,536 bytes are expected; both shorter and longer data are refused.
  if (pixels.size() != std::size_t(width) * height * 4) {
    return base::make_error("Texture \"" + label + "\": " + std::to_string(pixels.size()) +
                            " bytes given for " + std::to_string(width) + " × " +
                            std::to_string(height) + " texels");
  }
  auto texture =
      device.create_texture({.label = label,
                             .size = {width, height, 1},
                             .format = format,
                             .usage = TextureUsage::texture_binding | TextureUsage::copy_dst});
  if (!texture) return texture;
  // Rows are tightly packed, 4 bytes a texel: a width of 128 gives 512 bytes per row.
  queue.write_texture({.texture = &*texture}, bytes_of(pixels.data(), pixels.size()),
                      {.bytes_per_row = 4 * width, .rows_per_image = height}, {width, height, 1});
  return texture;
}

// Each step either moves its result into the record or returns its error at once, and the objects
// made so far go with the local record. The order matters where a later step takes an earlier
// one's result: the scene layout feeds the scene pipelines, and the transform buffer feeds the
// shadow resources. The support flags for SSAO and linear export are not set here;
// create_renderer_resources adds them.
base::Result<Renderer3dResources> create_renderer_3d(const gpu::Device& device,
                                                     const gpu::Queue& queue,
                                                     const RendererOutput& output,
                                                     std::uint32_t output_samples,
                                                     gpu::TextureFormat color_format,
                                                     std::uint32_t sample_count, bool hdr_capable) {
  Renderer3dResources r;
  r.color_format = color_format;
  r.sample_count = sample_count;
  r.output_sample_count = output_samples;
  r.target_format = output.target_format;
  r.sdr_white_scale = output.sdr_white_scale;
  r.hdr_capable = hdr_capable;

  auto camera =
      device.create_buffer({.label = "korvaine 3D camera",
                            .size_bytes = 1008,
                            .usage = gpu::BufferUsage::uniform | gpu::BufferUsage::copy_dst});
  if (!camera) return std::move(camera).take_error();
  r.camera_buffer = std::move(*camera);
  const MeshTransform identity;
  // Sized for exactly one record, which agrees with the initial transform_capacity of 1; the
  // material buffer below is made the same way. Changing the initial contents means changing those
  // capacities too.
  auto transforms = device.create_buffer_with_contents(
      {.label = "korvaine 3D mesh transforms",
       .usage = gpu::BufferUsage::storage | gpu::BufferUsage::copy_dst},
      bytes_of(&identity, sizeof identity));
  if (!transforms) return std::move(transforms).take_error();
  r.transform_buffer = std::move(*transforms);
  const MaterialRecord material = default_material_record();
  auto materials = device.create_buffer_with_contents(
      {.label = "korvaine 3D material records",
       .usage = gpu::BufferUsage::storage | gpu::BufferUsage::copy_dst},
      bytes_of(&material, sizeof material));
  if (!materials) return std::move(materials).take_error();
  r.material_buffer = std::move(*materials);

  // Kept in the record because ensure_depth_prepasses builds its pipelines against the same layout
  // later.
  auto layout = create_scene_bind_group_layout(device);
  if (!layout) return std::move(layout).take_error();
  r.scene_bind_group_layout = std::move(*layout);
  // Only the base slots: the surface pipelines are compiled for the first frame that draws
  // with them, on the scene-shader worker.
  auto pipelines =
      build_scene_pipelines(device, r.scene_bind_group_layout, color_format, sample_count,
                            ShadowQuality3d::soft_high, base_scene_pipeline_slots, false);
  // The quality passed above, soft_high, must agree with the initial compiled_shadow_quality of
  // the record, which this function leaves at its default.
  if (!pipelines) return std::move(pipelines).take_error();
  r.scene_pipelines = std::move(*pipelines);

  auto rough = create_rough_transmission_pipeline(device, color_format);
  if (!rough) return std::move(rough).take_error();
  r.rough_transmission_pipeline = std::move(*rough);
  // The window pass has a depth attachment; the resolve neither tests nor writes it.
  auto resolve = build_hdr_resolve_pipelines(device, output.target_format, output_samples, true,
                                             output.sdr_white_scale);
  if (!resolve) return std::move(resolve).take_error();
  r.hdr_resolve = std::move(*resolve);
  // The resolve of a plain background without bloom, which a default view's first frame draws
  // with; other combinations are built when a frame first asks for them.
  if (auto plain = hdr_resolve_pipeline_for(device, r.hdr_resolve, {}); !plain) {
    return std::move(plain).take_error();
  }
  auto bloom_fallback = create_bloom_fallback(device, queue);
  if (!bloom_fallback) return std::move(bloom_fallback).take_error();
  r.bloom_fallback_texture = std::move(*bloom_fallback);
  // The record's field is optional, but here a failure to build bloom fails the whole record.
  auto bloom = create_bloom_pipelines(device, color_format);
  if (!bloom) return std::move(bloom).take_error();
  r.bloom_pipelines = std::move(*bloom);
  auto progressive = create_progressive_aa(device, color_format);
  if (!progressive) return std::move(progressive).take_error();
  r.progressive_aa = std::move(*progressive);

  auto ssao = create_ssao_pipelines(device, queue);
  if (!ssao) return std::move(ssao).take_error();
  r.ssao_pipelines = std::move(*ssao);
  // The key and fill lights get separate resources of the same make, both created from the one
  // transform buffer, which must exist by now.
  for (ShadowResources* shadow : {&r.key_shadow, &r.fill_shadow}) {
    auto resources = create_shadow_resources(device, r.transform_buffer);
    if (!resources) return std::move(resources).take_error();
    *shadow = std::move(*resources);
  }

  // The embedded image is checked by the build's tests; a failure here is a programming error.
  auto noise = images::decode_image(blue_noise_png(), {.rgba8 = true});
  // The size is tested here because the upload below passes 128 × 128 as fixed numbers.
  if (!noise || noise->width != 128 || noise->height != 128) {
    return base::make_error("embedded blue-noise texture must be a valid image");
  }
  auto blue_noise =
      create_texture_from_pixels(device, queue, "korvaine 3D blue noise", noise->pixels, 128, 128,
                                 gpu::TextureFormat::rgba8_unorm);
  if (!blue_noise) return std::move(blue_noise).take_error();
  r.blue_noise_texture = std::move(*blue_noise);
  auto blue_noise_view = r.blue_noise_texture.create_view();
  if (!blue_noise_view) return std::move(blue_noise_view).take_error();
  r.blue_noise_view = std::move(*blue_noise_view);

  auto diffuse = device.create_sampler({.label = "korvaine 3D diffuse sampler",
                                        .mag_filter = gpu::FilterMode::linear,
                                        .min_filter = gpu::FilterMode::linear,
                                        .mipmap_filter = gpu::FilterMode::linear});
  if (!diffuse) return std::move(diffuse).take_error();
  r.diffuse_sampler = std::move(*diffuse);
  // One texel in each of six layers. Nothing is written to it here.
  auto placeholder = device.create_texture(
      {.label = "blue studio filtered HDR",
       .size = {1, 1, 6},
       .format = gpu::TextureFormat::rgba16f,
       .usage = TextureUsage::texture_binding | TextureUsage::storage_binding});
  if (!placeholder) return std::move(placeholder).take_error();
  r.environment_placeholder = std::move(*placeholder);
  // The view takes in the layers as a 2D array, the form in which the environment maps are bound,
  // so the placeholder can stand in for them.
  auto placeholder_view =
      r.environment_placeholder.create_view({.dimension = gpu::TextureViewDimension::d2_array});
  if (!placeholder_view) return std::move(placeholder_view).take_error();
  r.environment_placeholder_view = std::move(*placeholder_view);
  // Repeating in u lets filtering run across the seam where the left and right edges of a panorama
  // meet. The other axes keep the descriptor's default mode.
  auto environment = device.create_sampler({.label = "HDR longitude wrap / latitude clamp",
                                            .address_mode_u = gpu::AddressMode::repeat,
                                            .mag_filter = gpu::FilterMode::linear,
                                            .min_filter = gpu::FilterMode::linear,
                                            .mipmap_filter = gpu::FilterMode::linear});
  if (!environment) return std::move(environment).take_error();
  r.environment_sampler = std::move(*environment);

  // The table stays in a named local so that its bytes are alive during the buffer creation. The
  // buffer has no copy_dst usage, unlike the transform and material buffers, so its contents are
  // fixed from here on.
  const auto table = sheen_ggx_table_bytes();
  auto sheen_ggx = device.create_buffer_with_contents(
      {.label = "korvaine sheen and GGX directional albedo", .usage = gpu::BufferUsage::storage},
      bytes_of(table.data(), table.size()));
  if (!sheen_ggx) return std::move(sheen_ggx).take_error();
  r.sheen_ggx_table = std::move(*sheen_ggx);
  return r;
}

// The SDR pipeline marks the work as done, because the linear one may rightly stay empty. It is
// stored last and only on success, so after a failure the next call tries again.
base::Result<void> ensure_export_pipelines(Renderer3dResources& r, const gpu::Device& device) {
  if (r.export_sdr_pipeline) return {};
  auto exports = create_export_pipelines(device, r.hdr_resolve.bind_group_layout, r.color_format);
  if (!exports) return std::move(exports).take_error();
  // linear_export_supported must be final before the first call: once the SDR pipeline is stored,
  // a later change of the flag builds nothing.
  if (r.linear_export_supported) r.export_linear_pipeline = std::move(exports->linear);
  r.export_sdr_pipeline = std::move(exports->sdr);
  return {};
}

// One pipeline of the set stands for all, since the set is moved in as a whole. A failure leaves
// the record unchanged and the next call retries.
base::Result<void> ensure_depth_prepasses(Renderer3dResources& r, const gpu::Device& device) {
  if (r.depth_prepasses.opaque_culled) return {};
  auto prepasses = create_depth_prepasses(device, r.scene_bind_group_layout);
  if (!prepasses) return std::move(prepasses).take_error();
  r.depth_prepasses = std::move(*prepasses);
  return {};
}

// Joins the two halves: the configuration is chosen first, then the record is built from it.
base::Result<Renderer3dResources> create_renderer_resources(const shell::RenderState& render_state,
                                                            std::uint32_t output_samples,
                                                            std::uint32_t max_still_samples) {
  const gpu::Adapter& adapter = render_state.adapter;
  const RendererConfiguration c = choose_renderer_configuration(
      adapter.format_capabilities(gpu::TextureFormat::rgba16f),
      adapter.format_capabilities(gpu::TextureFormat::d32f),
      adapter.format_capabilities(gpu::TextureFormat::r8_unorm),
      adapter.format_capabilities(gpu::TextureFormat::rgba8_unorm), output_samples);
  auto record = create_renderer_3d(render_state.device, render_state.queue,
                                   {.target_format = render_state.target_format,
                                    .sdr_white_scale = render_state.sdr_white_scale},
                                   output_samples, c.color_format, c.sample_count, c.hdr_capable);
  if (!record) return record;
  // These values are not parameters of create_renderer_3d, so until here the record holds its
  // defaults, with both support flags false.
  record->linear_export_supported = c.linear_export_supported;
  record->color_features = c.color_features;
  record->depth_features = c.depth_features;
  record->max_still_samples = max_still_samples;
  record->ssao_supported = c.ssao_supported;
  return record;
}

// The record is built before the lock is taken, so other users of the map are not held up by
// pipeline creation. If building fails, the map is not touched and an earlier record stays in
// place. The resource map must exist, as it is used without a test.
base::Result<void> install_3d_renderer(const shell::RenderState& render_state,
                                       std::uint32_t output_samples,
                                       std::uint32_t max_still_samples,
                                       const InstallOptions& options) {
  // Runs even if the record cannot be built afterwards; an empty hook is skipped.
  if (options.start_path_tracing_probe) options.start_path_tracing_probe(render_state);
  auto record = create_renderer_resources(render_state, output_samples, max_still_samples);
  if (!record) return std::move(record).take_error();
  std::unique_lock lock(render_state.resources->lock);
  render_state.resources->map.insert(std::move(*record));
  return {};
}

// Wrapping the record in the derived type gives it its own key in the map, so it does not replace
// the 3D view's record. The caller hands over the record, and the resource map must exist.
void install_about_resources(const shell::RenderState& render_state, Renderer3dResources record) {
  std::unique_lock lock(render_state.resources->lock);
  render_state.resources->map.insert(AboutRenderResources(std::move(record)));
}

void release_3d_gpu_targets(const shell::RenderState& render_state) {
  release_targets_of<Renderer3dResources>(render_state);
}

void release_about_gpu_targets(const shell::RenderState& render_state) {
  release_targets_of<AboutRenderResources>(render_state);
}

// A missing record gives false, but a record without a binding gives true: there is then something
// to draw with, and its binding still has to be made.
bool resolve_bind_group_stale(const shell::RenderState& render_state, std::uint64_t source_id,
                              std::uint32_t display_mode) {
  if (!render_state.resources) return false;
  std::shared_lock lock(render_state.resources->lock);
  const auto* r = render_state.resources->map.get<Renderer3dResources>();
  if (!r) return false;
  // Tested first so that a fresh binding counts as stale whatever the arguments are, even if they
  // equal its initial values.
  if (r->display_binding.display_mode == no_display_binding) return true;
  return r->display_binding.source_id != source_id ||
         r->display_binding.display_mode != display_mode;
}

// For example, with material generation 7 requested, upload_key 6, other textures installed, the
// preload running and its slot empty, the answer is true. Once the slot holds an upload tagged 7
// the answer turns false, as the upload is ready to be taken. An upload_key that was never set
// differs from every generation.
bool scene_upload_outdated(const shell::RenderState& render_state,
                           std::uint64_t material_generation, std::uint64_t texture_generation) {
  if (!render_state.resources) return false;
  std::shared_lock lock(render_state.resources->lock);
  const auto* r = render_state.resources->map.get<Renderer3dResources>();
  if (!r) return false;
  if (r->upload_key == material_generation) return false;
  // With the document's texture set already installed the answer is false, even though the
  // material generation differs.
  if (r->texture_key == texture_generation) return false;
  const PreloadState& p = *r->preload;
  // Both atomics are read without slot_lock, so the mutex is taken only when a preload of this
  // very generation is running.
  if (p.requested_key.load() != material_generation || !p.running.load()) return false;
  // Taken while the map's lock is held, which is the permitted order. It goes through r->preload
  // because p is a const reference, through which the mutex could not be locked.
  std::lock_guard slot_lock(r->preload->slot_lock);
  // A slot left over from another generation counts as empty.
  return !p.slot || p.slot->material_generation != material_generation;
}

// The flag is a plain bool, so it is read under the shared lock; the answer is a snapshot that may
// change as soon as the lock is released.
bool scene_shaders_compiling(const shell::RenderState& render_state) {
  if (!render_state.resources) return false;
  std::shared_lock lock(render_state.resources->lock);
  const auto* r = render_state.resources->map.get<Renderer3dResources>();
  return r && r->scene_shaders_compiling;
}

}  // namespace korvaine::gpu_3d_renderer

/*
 * Decides which environment lights the 3D scene and switches the renderer's textures to it.
 * apply_environment_selection prefers a custom HDR image whose load has finished and otherwise
 * goes to environment_panorama_cache for the scene's built-in panorama. A panorama is decoded and
 * convolved on first use; its lighting textures then stay in a slot, while backgrounds share a
 * cache bounded by bytes. The fields current_panorama, custom_applied and applied_generation
 * record what is active, so asking again for the same environment costs no GPU work. The path
 * tracer's CPU image is made separately, when requested.
 */
#include "apps/korvaine/src/gpu_3d_renderer/environment/environment_apply.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "apps/korvaine/src/environment/hdr_import.h"
#include "apps/korvaine/src/gpu_3d_renderer/environment/builtin_panoramas.h"
#include "apps/korvaine/src/gpu_3d_renderer/environment/convolution.h"
#include "apps/korvaine/src/gpu_3d_renderer/frame_uniforms.h"

namespace korvaine::gpu_3d_renderer {
namespace {

namespace env_cpu = environment;

void write_error_line(const std::string& text) {
  std::fputs((text + "\n").c_str(), stderr);
}

// The neutral stand-in for a built-in file that does not decode.
env_cpu::DecodedPanorama grey_panorama() {
  // Two texels by one keep the 2:1 shape of an equirectangular image, so the grey passes through
  // the same preparation as a real panorama.
  return {.width = 2, .height = 1, .pixels = {0.5f, 0.5f, 0.5f, 1.0f, 0.5f, 0.5f, 0.5f, 1.0f}};
}

// The counter goes up before the decode, so failed attempts count too.
base::Result<env_cpu::DecodedPanorama> decode_builtin(EnvironmentResources& env,
                                                      std::uint32_t index) {
  ++env.builtin_decodes;
  const std::span<const std::uint8_t> bytes =
      env.hooks.builtin_bytes ? env.hooks.builtin_bytes(index) : builtin_panorama_bytes(index);
  return env_cpu::decode_ultra_hdr_environment(bytes);
}

// The same rule as in convolve_environment, so a rebuilt background is fitted to the same limit as
// the first one.
std::uint32_t max_dimension(const EnvironmentResources& env, const gpu::Device& device) {
  return env.hooks.max_texture_dimension.value_or(device.limits().max_texture_dimension_2d);
}

// Shares the slot's handles so that the slot stays filled for the next visit. The background is
// left as it was, and the caller must set it next.
void use_slot(EnvironmentResources& env, const LightingSlot& slot) {
  env.specular_texture = share_texture(slot.specular_texture);
  env.specular_view = share_view(slot.specular_view);
  env.diffuse_texture = share_texture(slot.diffuse_texture);
  env.diffuse_view = share_view(slot.diffuse_view);
  env.scale = slot.scale;
}

// A background for a panorama whose lighting textures are kept but whose background is not.
void rebuild_background(EnvironmentResources& env, const gpu::Device& device,
                        const gpu::Queue& queue, std::uint32_t index, float scale) {
  const BuiltinPanorama& panorama = builtin_panoramas[index];
  auto decoded = decode_builtin(env, index);
  if (!decoded) {
    write_error_line("could not decode bundled " + std::string(panorama.name) + " Ultra HDR background: " + decoded.error());
    (void)environment_background_texture(env, device, queue, std::nullopt, 0);
    // Set after the fallback call, which resets the notice to none.
    env.background_notice = "Bundled " + std::string(panorama.name) + " HDR background is invalid";
    return;
  }
  // Uses the scale stored with the slot, so the new background matches the lighting convolved
  // earlier.
  const auto mips = env_cpu::background_half_float_mips(*decoded, scale);
  if (auto made = environment_background_texture(
          env, device, queue, std::span<const env_cpu::HalfFloatLevel>(mips),
          max_dimension(env, device));
      !made) {
    write_error_line("could not upload bundled " + std::string(panorama.name) + " HDR background: " + made.error());
    (void)environment_background_texture(env, device, queue, std::nullopt, 0);
    return;
  }
  // Has no effect when the background fell back to the specular texture.
  cache_current_background(env, index);
}

}  // namespace

// Adds the active background as the newest entry, dropping entries from the front, the least
// recently used, until it fits. It does not look for an existing entry, so callers use it when the
// panorama has none.
void cache_current_background(EnvironmentResources& env, std::uint32_t index) {
  const std::uint64_t b = env.background_bytes;
  // A background larger than the whole limit is turned away here; otherwise the loop below would
  // empty the cache for it in vain.
  if (!env.background_full_resolution || b > background_cache_limit_bytes) return;
  std::uint64_t total = 0;
  for (const BackgroundCacheEntry& entry : env.background_cache) total += entry.bytes;
  // With a limit of 100 for illustration, entries of 60 and 30 and a new one of 40, the first is
  // dropped and the total becomes 30 + 40 = 70.
  while (!env.background_cache.empty() && total + b > background_cache_limit_bytes) {
    total -= env.background_cache.front().bytes;
    env.background_cache.pop_front();
  }
  env.background_cache.push_back({.texture = share_texture(env.background_texture),
                                  .view = share_view(env.background_view),
                                  .notice = env.background_notice,
                                  .bytes = b,
                                  .panorama = index});
}

namespace {

// First use of built-in panorama `index`: decodes, prepares and convolves it in this frame and
// keeps its lighting textures in its slot. False when the GPU refused the textures (the
// previous environment then stays active).
bool convolve_first_use(EnvironmentResources& env, const gpu::Device& device, const gpu::Queue& queue,
                        std::uint32_t index) {
  const BuiltinPanorama& panorama = builtin_panoramas[index];
  auto decoded = decode_builtin(env, index);
  env_cpu::DecodedPanorama image;
  if (decoded) {
    image = std::move(*decoded);
  } else {
    write_error_line("could not decode bundled " + std::string(panorama.name) + " Ultra HDR environment: " + decoded.error());
    // The grey result is stored in the slot like any other, so the lighting of a file that does
    // not decode is prepared just once.
    image = grey_panorama();
  }
  // Preparation and convolution must receive the same regions, since both work on this panorama's
  // key and fill areas.
  auto prepared = env_cpu::prepare_environment(std::move(image), panorama.regions);
  if (auto convolved =
          convolve_environment(env, device, queue, std::move(prepared), panorama.regions);
      !convolved) {
    write_error_line("could not prepare bundled " + std::string(panorama.name) + " HDR environment: " + convolved.error());
    return false;
  }
  // convolve_environment has just replaced or cleared the path-tracing image; the index records
  // which panorama it belongs to.
  env.path_tracing_image_index = index;
  cache_current_background(env, index);
  env.lighting_slots[index] = LightingSlot{.specular_texture = share_texture(env.specular_texture),
                                           .specular_view = share_view(env.specular_view),
                                           .diffuse_texture = share_texture(env.diffuse_texture),
                                           .diffuse_view = share_view(env.diffuse_view),
                                           .scale = env.scale};
  return true;
}

// A panorama seen before: its slot's lighting textures, and its background from the cache when
// there (made again otherwise).
void reuse_panorama(EnvironmentResources& env, const gpu::Device& device, const gpu::Queue& queue,
                    std::uint32_t index, const LightingSlot& slot) {
  // Comes first because rebuild_background may fall back to sharing env.specular_texture, which
  // must already be this panorama's.
  use_slot(env, slot);
  auto cached = std::find_if(env.background_cache.begin(), env.background_cache.end(),
                             [&](const BackgroundCacheEntry& e) { return e.panorama == index; });
  if (cached != env.background_cache.end()) {
    // Taking the entry out and appending it again marks it as most recently used. It is moved out
    // before the erase, which invalidates the iterator; the total size does not change, so nothing
    // needs dropping.
    BackgroundCacheEntry entry = std::move(*cached);
    env.background_cache.erase(cached);
    env.background_texture = share_texture(entry.texture);
    env.background_view = share_view(entry.view);
    // Holds for every cached entry, as cache_current_background refuses the others.
    env.background_full_resolution = true;
    env.background_bytes = entry.bytes;
    env.background_notice = entry.notice;
    env.background_cache.push_back(std::move(entry));
  } else {
    rebuild_background(env, device, queue, index, slot.scale);
  }
}

}  // namespace

// Returns without a result: the caller sees success by current_panorama being equal to `index`. An
// unknown or already active index changes nothing, and a failed first use leaves the slot empty,
// so a later call tries again.
void environment_panorama_cache(EnvironmentResources& env, const gpu::Device& device,
                                const gpu::Queue& queue, std::uint32_t index) {
  if (index >= builtin_panorama_count || env.current_panorama == index) return;
  if (const std::optional<LightingSlot>& slot = env.lighting_slots[index]) {
    reuse_panorama(env, device, queue, index, *slot);
  } else if (!convolve_first_use(env, device, queue, index)) {
    return;
  }
  env.current_panorama = index;
  // Clearing this lets a custom image of an unchanged generation be applied again after a built-in
  // one was shown.
  env.custom_applied = false;
  env.lighting_ready = true;
}

// A result from an older generation belongs to a selection that has since been replaced, so it is
// discarded and false is returned.
bool apply_loaded_environment(EnvironmentResources& env, const env_cpu::HdrSelection& selection,
                              std::uint64_t generation,
                              std::optional<env_cpu::LoadedEnvironment> loaded,
                              const gpu::Device& device, const gpu::Queue& queue) {
  if (!loaded || loaded->generation != generation) return false;
  // The lighting slots stay, so going back to a built-in panorama skips the convolution but
  // decodes the file again for its background.
  env.background_cache.clear();
  // Copied out first, because the environment that holds the regions is moved away in the call
  // below.
  const env_cpu::EnvironmentRegions regions = loaded->environment.regions;
  std::optional<std::string> notice;
  if (auto convolved =
          convolve_environment(env, device, queue, std::move(loaded->environment), regions);
      convolved) {
    notice = env.background_notice;
  } else {
    // Marked applied all the same: requesting the file again would fail the same way.
    notice = "could not prepare the HDR environment on the GPU: " + convolved.error();
    write_error_line(*notice);
  }
  // With no current panorama, path_tracing_environment_image returns the stored image as it is and
  // does not decode a built-in file over it.
  env.current_panorama.reset();
  env.path_tracing_image_index.reset();
  env.custom_applied = true;
  env.applied_generation = generation;
  env_cpu::publish_hdr_selection_notice(selection, generation, std::move(notice));
  return true;
}

// Returns true when this call applied an environment, or marked a custom one as applied after a
// GPU failure. While a custom image is still loading, control falls through and the scene's
// built-in panorama is used.
bool apply_environment_selection(EnvironmentResources& env, LightingScene3d scene,
                                 const env_cpu::HdrSelection* selection,
                                 const gpu::Device& device, const gpu::Queue& queue) {
  // A custom image is applied once its load for the current generation has finished.
  const std::optional<std::uint64_t> generation =
      selection ? env_cpu::hdr_selection_generation(*selection) : std::nullopt;
  if (generation) {
    // Returning here also keeps the scene's built-in panorama from replacing the custom image.
    if (env.custom_applied && env.applied_generation == *generation) return false;
    if (apply_loaded_environment(env, *selection, *generation,
                                 env_cpu::take_loaded_environment(*selection), device, queue)) {
      return true;
    }
  }
  // A custom path with nothing loading, loaded or failed is asked for again (the renderer lost
  // what it had applied).
  if (selection && (generation || env.custom_applied)) env_cpu::resend_idle_custom_hdr(*selection);
  // Otherwise the lighting scene's built-in panorama.
  const std::optional<std::uint32_t> index = builtin_panorama_index(scene);
  // A scene without a panorama leaves the environment untouched.
  if (!index || env.current_panorama == *index) return false;
  environment_panorama_cache(env, device, queue, *index);
  return env.current_panorama == *index;
}

// Makes the image on request, so switching panoramas does not pay for a decode that the path
// tracer may not need. The result can be null when no built-in panorama is current and no image
// was kept.
std::shared_ptr<const env_cpu::RgbaFloatImage> path_tracing_environment_image(
    EnvironmentResources& env) {
  // The index comparison catches an image left over from another panorama, as happens after
  // reuse_panorama, which does not touch it.
  if (env.current_panorama &&
      (!env.path_tracing_image || env.path_tracing_image_index != env.current_panorama)) {
    const std::uint32_t index = *env.current_panorama;
    auto decoded = decode_builtin(env, index);
    // A file that does not decode lights the path tracer as it lights the rasteriser: grey.
    env_cpu::DecodedPanorama image = decoded ? std::move(*decoded) : grey_panorama();
    // Larger files are reduced to the width limit and half of it in height, which keeps the 2:1
    // shape.
    if (image.width > env_cpu::working_width_limit) {
      image = env_cpu::downsample_equirectangular(image, env_cpu::working_width_limit,
                                                  env_cpu::working_width_limit / 2);
    }
    // env.scale belongs to the current panorama, because use_slot and convolve_environment set it
    // along with the textures; it must not be zero.
    env.path_tracing_image = std::make_shared<const env_cpu::RgbaFloatImage>(
        env_cpu::scaled_environment_copy(image, 1.0f / env.scale));
    env.path_tracing_image_index = index;
  }
  return env.path_tracing_image;
}

std::array<std::uint8_t, 3> flat_background_color(LightingScene3d scene) {
  // Scene values above 10 use row 10, so the index stays in range as long as the table has at
  // least 11 rows.
  const auto row = std::min<std::size_t>(static_cast<std::size_t>(scene), 10);
  return lighting_presets[row].background;
}

}  // namespace korvaine::gpu_3d_renderer

/*
 * Draws a 3D view by path tracing, one sample per call, until the accumulated image settles.
 * path_tracing_frame try-locks the shared state and passes its Ready renderer to drive, which
 * syncs the scene and environment, builds the Frame, tracks accumulation, ensures targets,
 * renders, resolves and finishes. That order matters: the accumulation identity reads the scene
 * key and atlas identity that sync_scene records, and the Frame reads the environment that the HDR
 * selection has just set. The DriverCache in Ready outlives the frame and remembers what the
 * library was last given, so unchanged data is not sent again. Errors travel up as base::Result to
 * path_tracing_frame, which swaps the Ready state for Failed.
 */
#include "apps/korvaine/src/gpu_3d_renderer/path_tracing/driver.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>

#include "apps/korvaine/src/color_space/srgb_tables.h"
#include "apps/korvaine/src/gpu_3d_renderer/display_cache.h"
#include "apps/korvaine/src/gpu_3d_renderer/lighting_services.h"
#include "apps/korvaine/src/gpu_3d_renderer/path_tracing/frame_transfer.h"
#include "apps/korvaine/src/gpu_3d_renderer/path_tracing/preload.h"
#include "apps/korvaine/src/gpu_3d_renderer/path_tracing/scene_packing.h"
#include "apps/korvaine/src/gpu_3d_renderer/path_tracing/status.h"
#include "apps/korvaine/src/gpu_3d_renderer/renderer_resources.h"
#include "apps/korvaine/src/gpu_3d_renderer/scene_pipeline_cache.h"
#include "libs/base/key_hash.h"
#include "platform/shell/shell.h"

namespace korvaine::gpu_3d_renderer::path_tracing {

namespace pt = korvaine::pt;

namespace {

constexpr std::uint32_t kBounces = 6;
constexpr std::uint32_t kStillSamplesComplete = 32;

void copy4(float* to, const Vec4& from) { std::memcpy(to, from.data(), 16); }

// std::clamp passes NaN through, so finiteness is tested first. Infinity takes the fallback too,
// not the nearer bound: an infinite ground_fade becomes 0.68, not 0.95.
float clamp_finite(float v, float lo, float hi, float fallback) {
  return std::isfinite(v) ? std::clamp(v, lo, hi) : fallback;
}

void repaint_after(const SceneCallback3d& view, std::uint32_t ms) {
  if (view.context) view.context->request_repaint_after(ms);
}

}  // namespace

TargetSize path_tracing_frame_size(float width_pt, float height_pt, float pixels_per_point) {
  // NaN, infinity and anything that rounds below one pixel become 1, so the area divided by below
  // is at least 1.
  const auto pixels = [&](float points) {
    const float p = std::round(points * pixels_per_point);
    return std::isfinite(p) && p >= 1.0f ? double(p) : 1.0;
  };
  const double w0 = pixels(width_pt), h0 = pixels(height_pt);
  // The square root spreads the area limit over both sides and so keeps the aspect ratio. With a
  // limit of 3840 x 2160, a 7680 x 4320 view has four times the area, k is 0.5 and the result is
  // 3840 x 2160. The cap of 1.0 keeps small views from being enlarged.
  const double k = std::min(std::sqrt(double(korvaine::path_tracing::kMaxFramePixels) / (w0 * h0)), 1.0);
  // Rounding down keeps the scaled area from creeping over the limit. The minimum comes last: 100
  // x 10 pixels become 100 x 32.
  const auto side = [&](double v) { return std::max<std::uint32_t>(std::uint32_t(std::floor(k * v)), 32); };
  return {side(w0), side(h0)};
}

std::uint32_t path_tracing_culling(CullingMode3d culling) {
  switch (culling) {
    case CullingMode3d::by_material: return 1;
    case CullingMode3d::cull_back: return 2;
    default: return 0;
  }
}

// Both pointers in `source` must be set. `reset` stays 0 here; build_frame sets it afterwards,
// because it depends on the hash of the finished frame.
pt::Frame build_path_tracing_frame(const FrameSource& source) {
  const FrameView3d& view = *source.view;
  const ViewSettings3d& s = view.settings;
  const Camera& c = *source.camera;
  pt::Frame f{};
  copy4(f.position, c.camera_position_projection);
  copy4(f.right, c.right_tan_half_fov);
  copy4(f.up, c.up_aspect);
  copy4(f.forward, c.forward_mode);
  // Must follow the copy of `forward`: it replaces the camera mode that copy4 has just put in the
  // fourth slot.
  f.forward[3] = c.center_distance[3];
  f.offset[0] = c.viewport_offset[0];
  f.offset[1] = c.viewport_offset[1];
  copy4(f.key_direction, c.shadow_light_inverse_extent);
  copy4(f.key_color, c.lighting_key_color);
  copy4(f.fill_direction, c.lighting_fill_direction);
  copy4(f.fill_color, c.lighting_fill_color);
  // Three components only, since the fourth slots of the two ambient vectors carry the
  // environment's angle and intensity, set just below.
  for (int k = 0; k < 3; ++k) {
    f.ambient_low[k] = c.lighting_ambient_low[k];
    f.ambient_high[k] = c.lighting_ambient_high[k];
  }
  // Degrees to radians: 90 becomes about 1.571.
  f.ambient_low[3] = environment_angle_degrees(s, source.custom_applied) * std::numbers::pi_v<float> / 180.0f;
  // The scale counts only when an image lights the scene. An intensity of 2 with a scale of 0.5
  // gives 1.0 with an image and 2.0 without one.
  f.ambient_high[3] = clamp_finite(s.environment_intensity, 0.0f, 8.0f, 1.0f) *
                      (source.environment_image ? source.environment_scale : 1.0f);
  const auto background = flat_background_color(s.lighting_scene);
  // The flat colour has components from 0 to 255; they are brought to 0..1 and decoded from sRGB
  // to linear, so 255 becomes 1.0.
  for (int k = 0; k < 3; ++k) f.background[k] = float(color_space::srgb_decode(background[k] / 255.0));
  // The fourth slot is hashed with the colour in path_tracing_lighting_hash, so toggling the
  // environment background also sends a reset.
  f.background[3] = s.show_environment_background ? 2.0f : 0.0f;
  f.ground[0] = view.ground_origin[0];
  f.ground[1] = view.ground_origin[1];
  f.ground[2] = view.ground_base_height;
  f.ground[3] = c.ground_center_inverse_radius[2];
  f.ground_style[0] = clamp_finite(s.ground_fade, 0.0f, 0.95f, 0.68f);
  f.ground_style[1] = clamp_finite(source.ground_roughness, 0.05f, 1.0f, 0.5f);
  const float size = view.orbit.radius;
  // The ground's extent follows the orbit radius: radius 10 with size 1 gives 19, and a size of 3
  // is clamped to 2 and gives 38. This slot is part of the lighting hash, so a new radius resets
  // the lighting as well.
  f.offset[2] = size * 1.9f * clamp_finite(s.ground_size, 0.25f, 2.0f, 1.0f);
  // Proportional to the scene, with a floor that keeps it above zero: radius 10 gives 0.0001,
  // while radius 0.001 would give 0.00000001 and is raised to 0.0000001.
  f.offset[3] = std::max(size * 0.00001f, 0.0000001f);
  // Each light takes 16 floats, four vectors of four. Slots past the light count are copied too,
  // and since the lighting hash covers the whole array, their contents must stay stable between
  // frames.
  for (std::size_t i = 0; i < max_authored_lights; ++i) {
    const PunctualLight& light = c.authored_lights[i];
    float* to = f.authored_lights[i];
    copy4(to, light.position_kind);
    copy4(to + 4, light.direction_range);
    copy4(to + 8, light.color_intensity);
    copy4(to + 12, light.cone);
  }
  f.authored_light_count = std::min<std::uint32_t>(c.authored_light_count[0], KORV_PT_MAX_AUTHORED_LIGHTS);
  f.width = source.size.width;
  f.height = source.size.height;
  f.backface_culling = path_tracing_culling(s.culling);
  f.max_bounces = kBounces;
  f.stationary = 0;
  return f;
}

// Leaves out position, orientation and viewport offset, so a plain camera move keeps the hash and
// sends no reset. The accumulation identity includes this hash, so a lighting change restarts
// accumulation too.
std::uint64_t path_tracing_lighting_hash(const pt::Frame& f, const ViewSettings3d& settings) {
  base::KeyHasher h;
  for (const float* v : {f.key_direction, f.key_color, f.fill_direction, f.fill_color, f.ambient_low, f.ambient_high}) {
    h.add_bytes(std::as_bytes(std::span(v, 4)));
  }
  const float ground_opacity = settings.show_ground ? clamp_finite(settings.ground_opacity, 0.0f, 1.0f, 0.0f) : 0.0f;
  // Opacity takes the place of f.ground[3], which enters the accumulation identity instead.
  const float ground[4] = {f.ground[0], f.ground[1], f.ground[2], ground_opacity};
  h.add(ground);
  h.add(f.background);
  h.add(f.ground_style);
  h.add(f.authored_lights);
  h.add(f.authored_light_count);
  // Just the ground's extent: the other offset slots hold the viewport offset and a tiny length
  // derived from the orbit radius, and those belong to the accumulation identity.
  h.add(f.offset[2]);
  h.add(f.backface_culling);
  return h.digest();
}

// Any difference in these inputs makes the samples gathered so far unusable for the new view, so
// update_accumulation starts over. An input that alters the traced image has to be added here or
// to the lighting hash, or old and new samples would be mixed.
std::uint64_t path_tracing_accumulation_identity(const pt::Frame& f, const AccumulationKey& key) {
  base::KeyHasher h;
  for (const float* v : {f.position, f.right, f.up, f.forward, f.offset, f.ground}) {
    h.add_bytes(std::as_bytes(std::span(v, 4)));
  }
  h.add(f.width);
  h.add(f.height);
  h.add(kBounces);
  h.add(key.lighting_hash);
  h.add(key.scene_key);
  h.add(key.atlas_identity);
  h.add(key.transforms_hash);
  h.add(key.panorama_index != 255);
  h.add(key.panorama_index);
  h.add(key.custom_applied);
  // The flag hashed just before keeps the two cases apart, so the generation can be left out when
  // no user file is applied.
  if (key.custom_applied) h.add(key.custom_generation);
  return h.digest();
}

std::uint64_t path_tracing_transforms_hash(std::span<const float> transforms) {
  base::KeyHasher h;
  h.add_bytes(std::as_bytes(transforms));
  return h.digest();
}

bool update_accumulation(DriverCache& d, const AccumulationStep& step) {
  // Leaves the identity alone; both callers below deal with it themselves.
  const auto clear = [&] {
    d.first_accumulated_frame.reset();
    d.accumulated_frames = 0;
    d.settled = false;
  };
  // Dropping the identity makes the next test fail to match, so this frame's identity is stored
  // even if it equals the old one.
  if (step.restart) {
    d.accumulation_identity.reset();
    clear();
  }
  // The path tracer's own accumulation settles whatever the rasteriser's still-view flag: the
  // view renders until its sample target and then rests.
  if (!d.accumulation_identity || *d.accumulation_identity != step.identity) {
    d.accumulation_identity = step.identity;
    clear();
  }
  // A settled view returns false here and draws no more samples. `settled` is not set yet:
  // record_accumulated_frame does that once the sample has gone through, so a sample that could
  // not be drawn is asked for again next frame.
  return !d.settled && path_tracing_frame_settled(d, step.now);
}

void record_accumulated_frame(DriverCache& d, Clock::time_point now, bool settles) {
  if (!d.accumulation_identity) return;
  // Set by the first counted sample, not at the restart, so time spent waiting before that sample
  // does not count towards settling.
  if (!d.first_accumulated_frame) d.first_accumulated_frame = now;
  if (d.accumulated_frames < UINT32_MAX) ++d.accumulated_frames;
  if (settles) d.settled = true;
}

namespace {

// Brings the library's scene up to date: true when the library holds this document's scene now;
// false when the driver waits for the background preload.
base::Result<bool> sync_scene(Ready& ready, const SceneCallback3d& view, std::span<const float> transforms,
                              std::uint64_t transforms_hash) {
  korvaine::path_tracing::Renderer& renderer = *ready.renderer;
  DriverCache& d = ready.driver;
  const SceneGpuData& scene = *view.scene.gpu_data;
  // The key stands for the scene without this view's orientation, which is tracked by
  // `transforms_hash`. The routes below go from cheapest to dearest, and each one that succeeds
  // leaves the cache describing what the library now holds.
  const std::uint64_t key = path_tracing_scene_key(scene);
  const std::uint64_t generation = geometry_generation_of(scene);
  const std::uint64_t identity = scene.atlases->identity;
  // `packed`: the scene's per-mesh materials when already packed.
  const auto record = [&](std::optional<std::vector<pt::MaterialUpdate>> packed = std::nullopt) {
    d.scene_key = key;
    d.geometry_generation = generation;
    d.atlas_identity = identity;
    d.transforms_hash = transforms_hash;
    if (!packed) {
      // A failure to pack is not an error here. It leaves material_records null, which closes the
      // material-only route next time.
      auto all = pack_all_material_updates(scene);
      if (all) packed = std::move(*all);
    }
    // Without them a later material edit uploads the geometry again.
    d.material_records = packed ? scene.materials : nullptr;
    d.mesh_materials = packed ? std::move(*packed) : std::vector<pt::MaterialUpdate>();
  };
  const auto send_transforms = [&]() -> base::Result<void> {
    // Turning the model changes this hash but not the scene key, so it costs one transforms
    // update. The hash is stored after the send has succeeded.
    if (d.transforms_hash && *d.transforms_hash == transforms_hash) return {};
    auto sent = renderer.set_transforms(transforms);
    if (!sent) return std::move(sent).take_error();
    d.transforms_hash = transforms_hash;
    return {};
  };
  if (d.scene_key && *d.scene_key == key) {
    if (auto sent = send_transforms(); !sent) return std::move(sent).take_error();
    return true;
  }
  // a. A preloaded scene.
  const PathTracingAtlases atlases = pack_path_tracing_atlases(scene.atlases);
  // The transforms list holds 12 floats for each instance, so 36 floats mean 3 instances. A false
  // result is no error: the scene was not activated and the next route is tried.
  auto activated = renderer.activate_cached_scene(key, transforms.size() / 12, base_page_count(atlases));
  if (!activated) return std::move(activated).take_error();
  if (*activated) {
    // The preload packed the instances without this view's orientation: send this frame's.
    d.transforms_hash.reset();
    if (auto sent = send_transforms(); !sent) return std::move(sent).take_error();
    record();
    return true;
  }
  // b. Await a preload of this document rather than packing it on the GUI thread.
  const bool same_atlases = d.atlas_identity && *d.atlas_identity == identity;
  if (!same_atlases) {
    const auto preload = path_tracing_preload_state();
    // Waits while a preload runs and also while the last finished one was for another key;
    // path_tracing_frame then tries again in 16 ms. If this key's preload has finished but could
    // not be activated, or there is no preload state, the scene is packed here after all.
    if (preload && (preload->running.load() || preload->finished_key.load() != key)) return false;
  }
  // c. Only materials changed (same geometry and atlases): update the meshes whose material did.
  if (same_atlases && d.geometry_generation && *d.geometry_generation == generation && d.material_records) {
    auto updates = material_only_updates(scene, *d.material_records, d.mesh_materials);
    if (!updates) return std::move(updates).take_error();
    // No value means that the change cannot be made through materials alone, and the geometry
    // route takes over.
    if (*updates) {
      // An empty list means the key changed but no mesh's packed material did. Nothing is sent,
      // and the library's scene just takes the new key.
      auto updated = (*updates)->empty() ? base::Result<bool>(true) : renderer.update_materials(**updates);
      if (!updated) return std::move(updated).take_error();
      if (*updated) {
        // Patches a copy of the full list, so the next comparison still has an entry for each
        // mesh: with five meshes and one update for mesh 3, only entry 3 is replaced.
        std::vector<pt::MaterialUpdate> packed = d.mesh_materials;
        for (const pt::MaterialUpdate& u : **updates) packed[u.mesh_index] = u;
        if (auto sent = send_transforms(); !sent) return std::move(sent).take_error();
        renderer.mark_scene_key(key);
        record(std::move(packed));
        return true;
      }
    }
  }
  // d. Geometry in place when the atlases are the same, else everything.
  auto geometry = pack_path_tracing_geometry(scene, transforms);
  if (!geometry) return std::move(geometry).take_error();
  const std::vector<PathTracingMesh> meshes = geometry->views();
  if (same_atlases) {
    auto updated = renderer.update_geometry(meshes);
    if (!updated) return std::move(updated).take_error();
    // When the library declines the update in place, the full upload below still runs.
    if (*updated) {
      renderer.mark_scene_key(key);
      record();
      return true;
    }
  }
  // Built this late because only the full upload sends textures.
  const PathTracingMips mips = build_path_tracing_mips(atlases);
  auto uploaded = renderer.upload_full_materials_with_mips(meshes, texture_map_slices(atlases, mips));
  if (!uploaded) return std::move(uploaded).take_error();
  renderer.mark_scene_key(key);
  record();
  return true;
}

// The environment: the path tracer's copy of the panorama when an HDR image lights the
// scene (a built-in HDR scene, or the user's file once applied), else none (the library then
// lights with its ambient gradient). Sent only when the source changed.
struct EnvironmentUse {
  bool image = false;
  bool custom = false;
  // 255 means no panorama, so sync_environment maps indices of 255 and above to it.
  std::uint8_t panorama_index = 255;
  // Stays 0 unless the user's own file is in use.
  std::uint64_t generation = 0;
};

base::Result<EnvironmentUse> sync_environment(Ready& ready, const ViewSettings3d& settings, Renderer3dResources& r) {
  DriverCache& d = ready.driver;
  EnvironmentResources& env = r.environment;
  EnvironmentUse use;
  use.custom = env.custom_applied;
  use.image = is_hdr_preset(settings.lighting_scene) || use.custom;
  use.panorama_index = env.current_panorama && *env.current_panorama < 255 ? std::uint8_t(*env.current_panorama) : 255;
  use.generation = use.custom ? env.applied_generation : 0;
  using Kind = DriverCache::EnvironmentKind;
  const Kind kind = use.image ? Kind::image : Kind::no_image;
  // Built-in panorama 3 is cached as kind image with source 3, the user's file as image with 255,
  // and no image as no_image with 255.
  const std::uint8_t source = use.image ? (use.custom ? 255 : use.panorama_index) : 255;
  // The generation tells one user file from the next, since they share source 255; for other
  // sources it is ignored.
  const bool unchanged = d.environment_kind == kind && d.environment_source == source &&
                         (kind != Kind::image || !use.custom || d.environment_generation == use.generation);
  if (unchanged) return use;
  if (use.image) {
    const auto image = path_tracing_environment_image(env);
    // This is an error and not a wait: it travels up to path_tracing_frame and ends path tracing.
    if (!image) return base::make_error("HDR environment is not ready for path tracing");
    auto sent = ready.renderer->set_environment(image->pixels, image->width, image->height);
    if (!sent) return std::move(sent).take_error();
  } else {
    auto sent = ready.renderer->set_environment({}, 0, 0);
    if (!sent) return std::move(sent).take_error();
  }
  // Written after the library has accepted the environment, so the cache describes what was really
  // sent.
  d.environment_kind = kind;
  d.environment_source = source;
  d.environment_generation = use.generation;
  return use;
}

// drive sets `waiting` for the preload alone. Its other early ends, pending pipelines and missing
// targets, return the default, and path_tracing_frame then asks for no repaint.
struct StepOutcome {
  bool waiting = false;  // nothing drawn: try again in 16 ms
};

// Whether the frame can be traced: an error without a floating-point scene target; false while
// the display pipeline compiles or the scene has no GPU data yet. A running capture's read-back
// is waited for first.
base::Result<bool> ready_to_trace(const SceneCallback3d& view, const gpu::Device& device, Renderer3dResources& r) {
  if (r.color_format != gpu::TextureFormat::rgba16f) {
    return base::make_error("Path tracing requires a floating-point HDR scene target");
  }
  if (view.capture && gpu_2d_capture::hdr_capture_running(*view.capture)) device.poll(true);
  // The same sample count and shadow quality go to ensure_scene_pipelines in ensure_trace_targets;
  // keep the two calls in step, so that the pipelines waited for here are the ones used there.
  if (!poll_scene_pipeline_compile(r, device, 1, ShadowQuality3d::soft_high, view.context)) {
    r.frame_state.pipelines_pending = true;
    if (view.stats) view.stats->pipelines_pending = true;
    return false;
  }
  // A true result is what lets drive and sync_scene dereference the GPU data, transforms and
  // atlases without further tests.
  return view.scene.gpu_data && view.scene.transforms && view.scene.gpu_data->atlases;
}

// Applies the HDR selection to the rasteriser's environment, then sends it to the library.
base::Result<EnvironmentUse> update_environment(Ready& ready, const SceneCallback3d& view, const gpu::Device& device,
                                                const gpu::Queue& queue, Renderer3dResources& r) {
  const ViewSettings3d& s = view.view.settings;
  const HdrSelection* selection = view.hdr_selection ? &*view.hdr_selection : nullptr;
  // Must come before sync_environment, which reads the applied file, its generation and the
  // current panorama from the same resources.
  apply_hdr_selection(s, selection, device, queue, r);
  return sync_environment(ready, s, r);
}

// One traced frame: what drive was given and the values one part of the frame hands to the next.
struct TracedFrame {
  // The references are bound to drive's arguments, so a TracedFrame must not outlive that call.
  Ready& ready;
  const SceneCallback3d& view;
  const gpu::Device& device;
  gpu::CommandEncoder& encoder;
  const gpu::Queue& queue;
  Renderer3dResources& r;
  Clock::time_point now;
  std::uint64_t transforms_hash = 0;
  EnvironmentUse environment;
  TargetSize size;
  Camera camera{};
  pt::Frame frame{};
  std::uint64_t lighting_hash = 0;
  bool settles = false;  // this frame's sample settles the view
  // Set by render_sample when a new sample was drawn or the resolve parameters have not been
  // written; it makes update_resolve write even if the inputs hash is unchanged.
  bool resolve_dirty = false;
  FrameStats3d::PathTracing stats;
};

// The library's Frame from this frame's camera; a lighting change since the last sample sets
// `reset`.
void build_frame(TracedFrame& f, const shell::ScreenDescriptor& screen) {
  const SceneCallback3d& view = f.view;
  Renderer3dResources& r = f.r;
  const bool custom_applied = f.environment.custom;
  f.size = path_tracing_frame_size(view.width_pt, view.height_pt, screen.pixels_per_point);
  f.camera = lighting_uniforms(view.view, custom_applied, view.aspect, r.environment.scale);
  f.frame = build_path_tracing_frame({.view = &view.view,
                                      .camera = &f.camera,
                                      .size = f.size,
                                      .environment_image = f.environment.image,
                                      .custom_applied = custom_applied,
                                      .environment_scale = r.environment.scale,
                                      .ground_roughness = view.view.settings.ground_roughness});
  f.lighting_hash = path_tracing_lighting_hash(f.frame, view.view.settings);
  const DriverCache& d = f.ready.driver;
  // The cached hash is stored in render_sample once a sample has been taken. Until then `reset`
  // stays 1 on each further frame, so a reset is not lost while an earlier frame is in flight. The
  // first frame, with no cached hash, resets as well.
  f.frame.reset = d.lighting_hash && *d.lighting_hash == f.lighting_hash ? 0 : 1;
}

// Keeps or restarts the accumulation for the frame's identity; a view that is not settled shows
// no cached display.
void track_accumulation(TracedFrame& f) {
  DriverCache& d = f.ready.driver;
  Renderer3dResources& r = f.r;
  const std::uint64_t identity = path_tracing_accumulation_identity(
      f.frame, {.lighting_hash = f.lighting_hash,
                .scene_key = d.scene_key.value_or(0),
                .atlas_identity = d.atlas_identity.value_or(0),
                .transforms_hash = f.transforms_hash,
                .panorama_index = f.environment.panorama_index,
                .custom_applied = f.environment.custom,
                .custom_generation = f.environment.generation});
  // Compared before ensure_trace_targets allocates, so a resize is still visible here and restarts
  // the accumulation.
  const bool targets_match = r.frame_targets && r.frame_targets->size == f.size;
  // render_sample drops the progressive history, so the restart it causes does not repeat on the
  // next frame.
  f.settles = update_accumulation(
      d, {.identity = identity, .restart = !targets_match || r.progressive_history.has_value(), .now = f.now});
  if (!d.settled && r.path_traced_display) r.path_traced_display->invalidate();
}

// The scene pipelines and the HDR targets of the frame's size (the rasteriser's bloom targets
// go while its progressive history is still held); false when no targets could be made.
base::Result<bool> ensure_trace_targets(const TracedFrame& f) {
  Renderer3dResources& r = f.r;
  if (auto current = ensure_scene_pipelines(r, f.device, 1, ShadowQuality3d::soft_high); !current) {
    return std::move(current).take_error();
  }
  if (auto targets = allocate_hdr_targets(r, f.device, f.size); !targets) return std::move(targets).take_error();
  // Has to run before render_sample, which drops the history that this test looks for.
  if (r.frame_targets && r.progressive_history) {
    if (auto released = release_bloom_targets(r, f.device); !released) return std::move(released).take_error();
  }
  // Having no targets is not an error: drive ends the frame without drawing.
  return bool(r.frame_targets);
}

// Until the view settles, renders one more sample into the HDR scene target and counts it once
// the previous frame has been delivered.
base::Result<void> render_sample(TracedFrame& f) {
  DriverCache& d = f.ready.driver;
  Renderer3dResources& r = f.r;
  // Read before the early return, so that a settled view whose parameters still have to be written
  // gets its resolve.
  f.resolve_dirty = !r.resolve_params_written;
  f.stats = {.reset = f.frame.reset != 0};
  if (d.settled) return {};
  r.progressive_history.reset();
  const auto started = std::chrono::steady_clock::now();
  auto rendered = render_to_texture(*f.ready.renderer, f.frame, f.queue, r.frame_targets->scene_color.texture, f.settles);
  f.stats.library_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  // Set before the error test, and true even when the previous frame was in flight; `delivered`
  // and the sample count tell more.
  f.stats.rendered = true;
  if (!rendered) return std::move(rendered).take_error();
  f.stats.delivered = rendered->delivered;
  // The sample does not count in this case: neither the lighting hash nor the accumulation is
  // touched, so the next frame asks for the same reset and the same settling again.
  if (rendered->previous_frame_in_flight) {
    repaint_after(f.view, 16);  // the previous frame is still being delivered
  } else {
    d.lighting_hash = f.lighting_hash;
    f.resolve_dirty = true;
    if (r.path_traced_display) r.path_traced_display->invalidate();
    // When this sample settles the view, d.settled is true from here on, so show_settled_display
    // and finish_frame already treat this same frame as settled.
    record_accumulated_frame(d, f.now, f.settles);
  }
  return {};
}

// The bloom targets and the resolve parameters of the path-traced image, written (with the bloom
// passes) when the image or its inputs changed. Returns the hash of the frame's inputs.
base::Result<std::uint64_t> update_resolve(TracedFrame& f) {
  const DriverCache& d = f.ready.driver;
  const ViewSettings3d& s = f.view.view.settings;
  Renderer3dResources& r = f.r;
  auto bloom = update_bloom_targets(r, f.device, {.bloom_wanted = s.bloom, .status_cell = &f.view.cells->bloom_status, .size = f.size});
  if (!bloom) return std::move(bloom).take_error();
  const bool bloom_active = *bloom == BloomStatus::active;
  ResolveParams resolve = resolve_params(f.view.view, f.camera,
                                         {.panorama_available = r.environment.lighting_ready,
                                          .custom_background_in_use = r.environment.background_full_resolution,
                                          .custom_environment = f.environment.custom,
                                          .bloom_active = bloom_active,
                                          .radiance_scale = r.environment.scale});
  resolve.exposure[1] = 0.0f;
  // The atmospheric background gives way when the environment itself is shown as the background.
  resolve.resolve_flags[1] = s.atmospheric_background && !s.show_environment_background ? 1.0f : 0.0f;
  resolve.resolve_flags[3] = 1.0f;  // dither the path-traced image on display
  // The sample count serves as the id of the traced image, so each newly counted sample changes
  // the hash, up to the count's saturation.
  const std::uint64_t inputs_hash =
      frame_inputs_hash(f.view.view, f.camera, resolve,
                        {.scene_upload_id = d.scene_key.value_or(0),
                         .transform_generation = f.transforms_hash,
                         .path_traced_output_id = d.accumulated_frames},
                        f.size.width, f.size.height, {.bloom_status = std::uint8_t(*bloom)});
  // A settled view with unchanged inputs skips the bloom passes and the buffer write.
  if (f.resolve_dirty || !r.frame_state.last_frame_hash || *r.frame_state.last_frame_hash != inputs_hash) {
    if (bloom_active) {
      if (auto group = bloom_source_bind_group(r, f.device); !group) return std::move(group).take_error();
      encode_bloom_passes(f.encoder, r);
    }
    f.queue.write_buffer(r.hdr_resolve.exposure_buffer, 0, std::as_bytes(std::span(&resolve, 1)));
    r.frame_resolve_pipeline = {};
    r.resolve_params_written = true;
    if (auto refreshed = refresh_hdr_resolve_bind_group(r, f.device); !refreshed) return std::move(refreshed).take_error();
    // Stored last, after the steps that can fail.
    r.frame_state.last_frame_hash = inputs_hash;
  }
  return inputs_hash;
}

// A settled view is shown from the display cache, built on first use.
base::Result<void> show_settled_display(const TracedFrame& f, std::uint64_t inputs_hash) {
  Renderer3dResources& r = f.r;
  // Runs after update_resolve because the cached image is drawn with the resolve parameters
  // written there. An unsettled view is no error; it simply has nothing to cache.
  if (!f.ready.driver.settled || !r.frame_targets) return {};
  if (!r.path_traced_display) {
    auto built = build_cached_display_pipeline(
        f.device, {.format = r.target_format,
                   .sample_count = r.output_sample_count,
                   .sdr_white_scale = r.sdr_white_scale,
                   .with_depth = true});
    if (!built) return std::move(built).take_error();
    r.path_traced_display = std::move(*built);
  }
  return settle_path_traced_display(*r.path_traced_display, f.device, f.encoder,
                                    r.frame_targets->resolve_bind_group, f.size.width, f.size.height,
                                    inputs_hash);
}

// The frame's statistics and progress, a pending capture, the next repaint while accumulating
// and the display's source.
void finish_frame(TracedFrame& f) {
  const DriverCache& d = f.ready.driver;
  const SceneCallback3d& view = f.view;
  Renderer3dResources& r = f.r;
  if (view.stats) {
    // Filled in this late so that the count and the settled flag include the sample just recorded.
    f.stats.samples = d.accumulated_frames;
    f.stats.settled = d.settled;
    f.stats.transfer = f.ready.renderer->frame_transfer_status();
    view.stats->path_tracing = f.stats;
    view.stats->target_size = f.size;
  }
  run_pending_hdr_capture(view, f.device, f.encoder, r, f.size);
  // Marked complete on each traced frame, however few samples there are; the path tracer's own
  // count goes out through the statistics.
  view.cells->progress.store(kStillSamplesComplete);
  // This keeps the samples coming without user input; once the view settles, no further repaint is
  // asked for here.
  if (!d.settled) repaint_after(view, 16);
  resolve_bind_group_for_source(r, r.texture_key.value_or(0), std::uint32_t(DisplayMode3d::path_tracing));
}

// One frame once the state is held; an error ends path tracing (done by the caller).
base::Result<StepOutcome> drive(Ready& ready, const SceneCallback3d& view, const gpu::Device& device,
                                const shell::ScreenDescriptor& screen, gpu::CommandEncoder& encoder,
                                Renderer3dResources& r, Clock::time_point now) {
  const gpu::Queue queue = device.queue();
  auto can_trace = ready_to_trace(view, device, r);
  if (!can_trace) return std::move(can_trace).take_error();
  if (!*can_trace) return StepOutcome{};

  // Computed afresh each frame because the model's orientation belongs to the view, not to the
  // scene data.
  const std::vector<float> transforms =
      path_tracing_transforms(*view.scene.gpu_data, *view.scene.transforms, model_orientation_of(view.view));
  const std::uint64_t transforms_hash = path_tracing_transforms_hash(transforms);
  auto synced = sync_scene(ready, view, transforms, transforms_hash);
  if (!synced) return std::move(synced).take_error();
  if (!*synced) return StepOutcome{.waiting = true};

  auto environment = update_environment(ready, view, device, queue, r);
  if (!environment) return std::move(environment).take_error();

  // Built after both syncs have succeeded; the members not named here are filled in by the steps
  // below, in order.
  TracedFrame f{.ready = ready,
                .view = view,
                .device = device,
                .encoder = encoder,
                .queue = queue,
                .r = r,
                .now = now,
                .transforms_hash = transforms_hash,
                .environment = *environment};
  build_frame(f, screen);
  track_accumulation(f);
  auto targets = ensure_trace_targets(f);
  if (!targets) return std::move(targets).take_error();
  if (!*targets) return StepOutcome{};
  if (auto rendered = render_sample(f); !rendered) return std::move(rendered).take_error();
  auto inputs_hash = update_resolve(f);
  if (!inputs_hash) return std::move(inputs_hash).take_error();
  if (auto shown = show_settled_display(f, *inputs_hash); !shown) return std::move(shown).take_error();
  finish_frame(f);
  return StepOutcome{};
}

}  // namespace

void path_tracing_frame(const SceneCallback3d& view, const gpu::Device& device, const shell::ScreenDescriptor& screen,
                        gpu::CommandEncoder& encoder, Renderer3dResources& r, const DriverOptions& options) {
  const std::shared_ptr<PathTracingState> state = options.state ? options.state : published_path_tracing_state();
  if (!state) return;
  auto lock = state->try_lock();
  // The lock is held elsewhere. Waiting would block the GUI thread, so this frame draws nothing
  // and another is requested.
  if (!lock) {
    repaint_after(view, 16);
    return;
  }
  if (lock->poisoned()) return;
  // Null when the state holds something other than a ready renderer, Failed included, so calls
  // after a failure return here without drawing.
  auto* ready = std::get_if<std::unique_ptr<Ready>>(&lock->status());
  if (ready == nullptr) return;
  const Clock::time_point now = options.clock ? options.clock() : Clock::now();
  auto outcome = drive(**ready, view, device, screen, encoder, r, now);
  if (!outcome) {
    // Path tracing ends; destroying the ready renderer destroys the library's backend.
    lock->status() = Failed{outcome.error()};
    // From the assignment above on, `ready` points at a destroyed object and must not be used. The
    // cached display goes too, and the repaint comes without delay so that the view is drawn again
    // after the failure.
    r.path_traced_display.reset();
    if (view.context) view.context->request_repaint();
    return;
  }
  if (outcome->waiting) repaint_after(view, 16);
}

}  // namespace korvaine::gpu_3d_renderer::path_tracing

/*
 * Keeps one set of scene pipelines current in the renderer resources and parks other variants in a
 * map, keyed by sample count, shadow sampling, shading flag and paths. Missing sets or slots are
 * built by a worker that the poll starts and collects, by a build ahead on the caller's thread
 * that releases the resource lock while building, or synchronously in ensure_scene_pipelines.
 * Parts are merged into a set that already exists for their key. Only ensure_scene_pipelines
 * changes which set is current; it then drops the frame targets that no longer fit and rebuilds
 * the scene bind group when that is stale.
 */
#include "apps/korvaine/src/gpu_3d_renderer/scene_pipeline_cache.h"

#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <utility>

#include "apps/korvaine/src/gpu_3d_renderer/renderer_resources.h"
#include "libs/base/crash_log.h"
#include "platform/shell/paint_callback.h"
#include "platform/shell/shell.h"

namespace korvaine::gpu_3d_renderer {

namespace {

// A builder stored in the cache replaces the standard build entirely. The standard build gets a
// null snapshot layout unless the input extends an existing set.
base::Result<ScenePipelines> run_builder(const ScenePipelineBuilder& builder,
                                         const ScenePipelineBuildInput& input) {
  if (builder) return builder(input);
  return build_scene_pipelines(input.device, input.scene_layout, input.color_format,
                               input.sample_count, input.shadow_quality, input.slots, true,
                               input.snapshot_layout ? &input.snapshot_layout : nullptr,
                               input.simple_shading, input.paths);
}

// The build of `slots` for the variant: what `existing` (the variant's set, when there is one)
// lacks, else a new set with the base slots too.
ScenePipelineBuildInput build_input(const Renderer3dResources& r, const gpu::Device& device,
                                    const ScenePipelineKey& key, ShadowQuality3d quality,
                                    ScenePipelineSlots slots, const ScenePipelines* existing) {
  // The input carries its own layout handles, not references into `r`, because it is used after
  // the resource lock is released and on the worker thread.
  ScenePipelineBuildInput input{.device = device,
                                .scene_layout = gpu::BindGroupLayout(r.scene_bind_group_layout.object()),
                                .color_format = r.color_format,
                                .sample_count = key.sample_count,
                                .shadow_quality = quality,
                                .simple_shading = key.simple_shading,
                                .paths = key.paths,
                                .slots = slots | base_scene_pipeline_slots};
  // Replaces the slot list set above: if the set has A and the caller wants A and B, only B is
  // requested. Passing on the set's snapshot layout keeps the added pipelines compatible with
  // snapshot groups made for that set.
  if (existing) {
    input.slots = slots.without(existing->built);
    input.snapshot_layout = gpu::BindGroupLayout(existing->opaque_snapshot_layout.object());
  }
  return input;
}

// The variant's set: the current one or a cached one; null when there is none.
ScenePipelines* find_variant(Renderer3dResources& r, const ScenePipelineKey& key) {
  // The current set is not in the map, so it has to be tested separately. The returned pointer
  // refers to storage in `r` and is good only until the map entry is erased or the map is cleared.
  if (key == current_scene_pipeline_key(r)) return &r.scene_pipelines;
  auto found = r.pipeline_variants.variants.find(key);
  return found == r.pipeline_variants.variants.end() ? nullptr : &found->second;
}

std::string build_failure(const ScenePipelineBuildInput& input, const std::string& error) {
  const ShadowSampleCounts counts = shadow_sample_counts(input.shadow_quality);
  return "Scene pipelines for " + std::to_string(input.sample_count) + " samples and shadow samples " +
         std::to_string(counts.blocker) + "/" + std::to_string(counts.filter) +
         " could not be built: " + error;
}

// Ends the pending compile; its worker has sent or given up, so the join is short.
void finish_pending(ScenePipelineCache& cache) {
  // The join comes before the reset, which destroys the worker and receiver along with the key.
  // Callers must have a pending compile and must copy out what they still need.
  if (cache.pending->worker.joinable()) cache.pending->worker.join();
  cache.pending.reset();
}

// A full map is emptied completely instead of evicting one entry, so inserting at capacity leaves
// exactly one variant. Pointers from find_variant into the map do not survive that; the current
// set is unaffected because it lives outside.
void insert_variant(ScenePipelineCache& cache, const ScenePipelineKey& key, ScenePipelines set) {
  if (cache.variants.size() > scene_pipeline_cache_capacity - 1) cache.variants.clear();
  cache.variants.insert_or_assign(key, std::move(set));
}

// Starts a worker for the slots the variant lacks. Everything the worker needs from `r` is
// gathered here on the calling thread, so its body never touches the resources; the result travels
// back through the channel to poll_scene_pipeline_compile.
void start_compile(Renderer3dResources& r, const gpu::Device& device, const ScenePipelineKey& key,
                   ShadowQuality3d quality, ScenePipelineSlots slots,
                   const std::shared_ptr<shell::Context>& context) {
  ScenePipelineCache& cache = r.pipeline_variants;
  auto [sender, receiver] = base::make_channel<ScenePipelines>();
  auto report = cache.report_error;
  // Shared: the worker's body must be copyable and the layout handle is not.
  auto input = std::make_shared<const ScenePipelineBuildInput>(
      build_input(r, device, key, quality, slots, find_variant(r, key)));
  const ScenePipelineSlots building = input->slots;
  auto body = [input, builder = cache.builder, report, sender = std::move(sender),
               context]() mutable {
    // Held here, not in the closure, so the channel closes as soon as the body ends.
    const base::Sender<ScenePipelines> out = std::move(sender);
    auto built = run_builder(builder, *input);
    if (!built) {
      const std::string text = build_failure(*input, built.error());
      if (report) {
        report(text);
      } else {
        base::write_crash_log(text);
      }
      // Leaving without a send destroys the sender, and the poll sees the closed channel as
      // disconnected and clears the pending compile.
      return;
    }
    (void)out.send(std::move(*built));  // a closed channel: nobody waits any more
    // Requested after the send, so the frame it triggers can already find the result in the
    // channel.
    if (context) context->request_repaint();
  };
  auto worker = base::Worker::spawn("scene-shaders", std::move(body));
  if (!worker) {
    const std::string text = "Could not start korvaine-scene-shaders: " + worker.error();
    if (report) {
      report(text);
    } else {
      base::write_crash_log(text);
    }
    // `pending` is still empty here, so a later poll can try to start a worker again.
    return;
  }
  cache.pending.emplace(PendingSceneCompile{key, building, std::move(receiver), std::move(*worker)});
}

// A changed sample count invalidates all frame targets. The scene bind group may hold the view of
// their ambient occlusion target, so it is marked stale first, while that target can still be
// examined. With the same sample count only the frozen snapshot goes.
void drop_targets_for_new_set(Renderer3dResources& r, bool samples_changed) {
  if (!r.frame_targets) return;
  if (samples_changed) {
    if (r.frame_targets->ssao) r.scene_bind_group_stale = true;
    r.frame_targets.reset();
  } else {
    // Its snapshot group was made with the replaced set's snapshot layout.
    r.frame_targets->frozen_opaque.reset();
  }
}

[[noreturn]] void missing_upload(const char* what) { throw std::logic_error(what); }

}  // namespace

// Shadow quality enters the key as its two sample counts plus an off flag. Qualities with equal
// counts therefore share one variant, while off stays distinct even if its counts match another
// quality's.
ScenePipelineKey scene_pipeline_key(std::uint32_t sample_count, ShadowQuality3d quality,
                                    bool simple_shading, ScenePipelinePaths paths) {
  const ShadowSampleCounts counts = shadow_sample_counts(quality);
  return {sample_count, std::uint32_t(counts.blocker), std::uint32_t(counts.filter),
          simple_shading, quality == ShadowQuality3d::off, paths};
}

// Describes the set that is actually installed, from the recorded quality and the set's own flags,
// so it must be read before either is replaced.
ScenePipelineKey current_scene_pipeline_key(const Renderer3dResources& r) {
  return scene_pipeline_key(r.sample_count, r.compiled_shadow_quality,
                            r.scene_pipelines.simple_shading, r.scene_pipelines.paths);
}

// Works in three steps: claim the key under the lock, build without it, then take the lock again
// to store the result. The claim in `building_ahead` stops the poll and other callers from
// starting the same build, while frames can go on using the resources.
base::Result<void> build_scene_variant_ahead(shell::CallbackResources& resources,
                                             const gpu::Device& device, std::uint32_t sample_count,
                                             ShadowQuality3d quality, ScenePipelineSlots slots,
                                             bool simple_shading, ScenePipelinePaths paths) {
  const ScenePipelineKey key = scene_pipeline_key(sample_count, quality, simple_shading, paths);
  std::optional<ScenePipelineBuildInput> input;
  ScenePipelineBuilder builder;
  {
    std::unique_lock lock(resources.lock);
    Renderer3dResources* r = resources.map.get<Renderer3dResources>();
    if (!r) return {};
    ScenePipelineCache& cache = r->pipeline_variants;
    // A variant that exists, or whose build runs, is left to the frames, which add what it
    // lacks.
    if (key == current_scene_pipeline_key(*r) || cache.variants.contains(key) ||
        cache.building_ahead.contains(key) || (cache.pending && cache.pending->key == key)) {
      return {};
    }
    // No set exists for this key, so the build includes the base slots and yields a complete set.
    // Input and builder are copied out because the record may be replaced during the build.
    input = build_input(*r, device, key, quality, slots, nullptr);
    builder = cache.builder;
    cache.building_ahead.insert(key);
  }
  auto built = run_builder(builder, *input);
  std::unique_lock lock(resources.lock);
  Renderer3dResources* r = resources.map.get<Renderer3dResources>();
  // A record installed meanwhile has its own (empty) set of builds ahead.
  if (r) r->pipeline_variants.building_ahead.erase(key);
  // The key is already released at this point, on failure too; a leftover claim would make the
  // poll wait for a build that has ended.
  if (!built) return base::make_error(build_failure(*input, built.error()));
  if (!r) return {};
  // ensure_scene_pipelines does not look at `building_ahead`, so it may have built and installed
  // this variant in the meantime.
  if (ScenePipelines* existing = find_variant(*r, key)) {
    merge_scene_pipelines(*existing, std::move(*built));
  } else {
    insert_variant(r->pipeline_variants, key, std::move(*built));
  }
  return {};
}

// Returns true once the variant has all requested slots, without making it current. A finished
// compile is collected before the look-up, so its result counts in the same call. One worker
// compile is pending at a time, and a request for another key waits its turn.
bool poll_scene_pipeline_compile(Renderer3dResources& r, const gpu::Device& device,
                                 std::uint32_t sample_count, ShadowQuality3d quality,
                                 const std::shared_ptr<shell::Context>& context,
                                 ScenePipelineSlots slots, bool simple_shading,
                                 ScenePipelinePaths paths) {
  ScenePipelineCache& cache = r.pipeline_variants;
  if (cache.pending) {
    auto received = cache.pending->receiver.try_recv();
    if (received.status == base::RecvStatus::value) {
      // Copied because finish_pending destroys the pending record; the pipelines themselves are
      // already held by `received`.
      const ScenePipelineKey key = cache.pending->key;
      finish_pending(cache);
      // A variant that exists meanwhile (made current, or built synchronously) takes the part's
      // slots; it is not cached twice.
      if (ScenePipelines* existing = find_variant(r, key)) {
        merge_scene_pipelines(*existing, std::move(*received.value));
      } else {
        insert_variant(cache, key, std::move(*received.value));
      }
    } else if (received.status == base::RecvStatus::disconnected) {
      finish_pending(cache);
    }
  }
  const ScenePipelineKey key = scene_pipeline_key(sample_count, quality, simple_shading, paths);
  const ScenePipelines* existing = find_variant(r, key);
  // A set with only some of the slots is not ready. If it has A and the request is A and B, the
  // compile started below builds B and a later poll merges it.
  const bool ready = existing && existing->built.contains(slots);
  // The build ahead is not awaited (it may run for a while): the repaints poll for its set.
  const bool waits_for_ahead = !ready && cache.building_ahead.contains(key);
  if (!ready) {
    // Keeps the polls coming while nothing else repaints, which matters for a build ahead because
    // it requests no repaint itself.
    if (context) context->request_repaint_after(16);
    if (!cache.pending && !waits_for_ahead) start_compile(r, device, key, quality, slots, context);
  }
  // Read after start_compile, so a worker that failed to start does not count as compiling. A
  // pending compile for another key does count, even when this variant is ready.
  r.scene_shaders_compiling = cache.pending.has_value() || waits_for_ahead;
  return ready;
}

// Blocks until the requested variant is complete, then makes it current. A failed pipeline build
// returns before the switch, leaving the current set and its recorded settings in place.
base::Result<void> ensure_scene_pipelines(Renderer3dResources& r, const gpu::Device& device,
                                          std::uint32_t sample_count,
                                          ShadowQuality3d quality, ScenePipelineSlots slots,
                                          bool simple_shading, ScenePipelinePaths paths) {
  const ScenePipelineKey current = current_scene_pipeline_key(r);
  const ScenePipelineKey key = scene_pipeline_key(sample_count, quality, simple_shading, paths);
  ScenePipelineCache& cache = r.pipeline_variants;
  // The slots `set` lacks, built now and joined to it.
  auto complete = [&](ScenePipelines& set) -> base::Result<void> {
    if (set.built.contains(slots)) return {};
    const ScenePipelineBuildInput input = build_input(r, device, key, quality, slots, &set);
    auto part = run_builder(cache.builder, input);
    if (!part) return base::make_error(build_failure(input, part.error()));
    merge_scene_pipelines(set, std::move(*part));
    return {};
  };
  if (key == current) {
    if (auto done = complete(r.scene_pipelines); !done) return done;
    // Equal keys can still come from different qualities with the same sample counts, so the
    // recorded quality is updated although no set is exchanged.
    r.compiled_shadow_quality = quality;
    return {};
  }
  ScenePipelines next;
  if (auto found = cache.variants.find(key); found != cache.variants.end()) {
    if (auto done = complete(found->second); !done) return done;
    // Taken out before the old set is inserted, because that insertion may clear the map. It also
    // frees a place: with a full map, one variant leaves and one enters, so switching between
    // cached variants clears nothing.
    next = std::move(found->second);
    cache.variants.erase(found);
  } else {
    const ScenePipelineBuildInput input = build_input(r, device, key, quality, slots, nullptr);
    auto built = run_builder(cache.builder, input);
    if (!built) return base::make_error(build_failure(input, built.error()));
    next = std::move(*built);
  }
  // `current` was computed before any change, so the outgoing set is filed under the settings it
  // was built for.
  insert_variant(cache, current, std::exchange(r.scene_pipelines, std::move(next)));
  const bool samples_changed = r.sample_count != sample_count;
  r.sample_count = sample_count;
  r.compiled_shadow_quality = quality;
  drop_targets_for_new_set(r, samples_changed);
  // Without uploaded textures the group cannot be built, so the stale flag simply stays set.
  if (r.scene_bind_group_stale && r.scene_upload.textures.built_for != TexturesBuiltFor::none) {
    return rebuild_scene_bind_group(r, device);
  }
  return {};
}

// Returns a reference into `r`, which dangles once the frame targets are reset; that is why
// dropping them marks the bind group stale.
const gpu::TextureView& scene_ambient_occlusion_view(const Renderer3dResources& r) {
  return r.frame_targets && r.frame_targets->ssao ? r.frame_targets->ssao->targets[1].view
                                                  : r.ssao_pipelines.neutral.view;
}

// A missing atlas view throws std::logic_error, whereas a device failure comes back as an error
// result. Missing environment views are no error: the placeholder takes their bindings.
base::Result<gpu::BindGroup> build_scene_bind_group(const gpu::Device& device,
                                                    const Renderer3dResources& r) {
  const MaterialTextureSet& t = r.scene_upload.textures;
  struct Needed {
    MaterialTexture texture;
    const char* message;
  };
  static constexpr Needed needed[] = {
      {MaterialTexture::diffuse, "uploaded diffuse atlas"},
      {MaterialTexture::bump, "uploaded bump atlas"},
      {MaterialTexture::specular, "uploaded specular atlas"},
      {MaterialTexture::occlusion_clearcoat, "uploaded occlusion and clearcoat atlas"},
      {MaterialTexture::clearcoat_normal, "uploaded clearcoat normal atlas"},
      {MaterialTexture::emissive, "uploaded emissive atlas"},
      {MaterialTexture::diffuse_transmission_color, "uploaded diffuse transmission color atlas"},
      {MaterialTexture::iridescence, "uploaded iridescence atlas"},
      {MaterialTexture::anisotropy, "uploaded anisotropy atlas"},
      {MaterialTexture::sheen, "uploaded sheen atlas"},
  };
  for (const Needed& n : needed) {
    if (!t.view(n.texture)) missing_upload(n.message);
  }
  const gpu::TextureView& specular_ibl =
      r.environment.specular_view ? r.environment.specular_view : r.environment_placeholder_view;
  const gpu::TextureView& diffuse_ibl =
      r.environment.diffuse_view ? r.environment.diffuse_view : r.environment_placeholder_view;
  const gpu::TextureView& ambient_occlusion = scene_ambient_occlusion_view(r);
  // The entries store addresses, so the views, buffers and samplers passed in must outlive the
  // create call; the references above bind to members of `r`, not to temporaries.
  auto texture = [&](std::uint32_t binding, const gpu::TextureView& view) {
    return gpu::BindGroupEntry{.binding = binding, .texture_view = &view};
  };
  auto buffer = [](std::uint32_t binding, const gpu::Buffer& b) {
    return gpu::BindGroupEntry{.binding = binding, .buffer = &b};
  };
  auto sampler = [](std::uint32_t binding, const gpu::Sampler& s) {
    return gpu::BindGroupEntry{.binding = binding, .sampler = &s};
  };
  using M = MaterialTexture;
  // Binding numbers and resource kinds must agree with `scene_bind_group_layout`. Replacing a
  // resource listed here calls for a new group.
  return device.create_bind_group(
      {.label = "korvaine 3D bind group",
       .layout = &r.scene_bind_group_layout,
       .entries = {buffer(0, r.camera_buffer),
                   texture(1, t.view(M::diffuse)),
                   sampler(2, r.diffuse_sampler),
                   texture(3, r.key_shadow.map_view),
                   sampler(4, r.key_shadow.sampler),
                   texture(5, t.view(M::bump)),
                   texture(6, r.blue_noise_view),
                   texture(7, r.fill_shadow.map_view),
                   texture(8, specular_ibl),
                   texture(9, diffuse_ibl),
                   sampler(10, r.environment_sampler),
                   buffer(11, r.transform_buffer),
                   texture(12, t.view(M::specular)),
                   buffer(13, r.material_buffer),
                   texture(14, t.view(M::occlusion_clearcoat)),
                   texture(15, t.view(M::clearcoat_normal)),
                   texture(16, t.view(M::emissive)),
                   texture(17, ambient_occlusion),
                   texture(18, t.view(M::diffuse_transmission_color)),
                   texture(19, t.view(M::iridescence)),
                   texture(20, t.view(M::anisotropy)),
                   texture(21, t.view(M::sheen)),
                   buffer(22, r.sheen_ggx_table)}});
}

// The old group and the stale flag are kept until the new group exists, so a failure leaves both
// unchanged.
base::Result<void> rebuild_scene_bind_group(Renderer3dResources& r, const gpu::Device& device) {
  auto group = build_scene_bind_group(device, r);
  if (!group) return std::move(group).take_error();
  r.scene_bind_group = std::move(*group);
  r.scene_bind_group_stale = false;
  return {};
}

}  // namespace korvaine::gpu_3d_renderer

#include "apps/korvaine/src/gpu_3d_renderer/scene_callback.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

#include "apps/korvaine/src/gpu_3d_renderer/frame_passes.h"
#include "apps/korvaine/src/gpu_3d_renderer/frame_uploads.h"
#include "apps/korvaine/src/gpu_3d_renderer/path_tracing/driver.h"
#include "apps/korvaine/src/gpu_3d_renderer/renderer_resources.h"
#include "apps/korvaine/src/gpu_3d_renderer/scene_pipeline_cache.h"
#include "apps/korvaine/src/gpu_3d_renderer/shadow_maps.h"
#include "apps/korvaine/src/gpu_3d_renderer/temporal_aa/history.h"
#include "platform/shell/shell.h"

namespace korvaine::gpu_3d_renderer {

namespace {

constexpr float pi = std::numbers::pi_v<float>;
constexpr float float_epsilon = 1.1920929e-7f;

Vec3 rotate_about_z(const Vec3& v, float angle) {
  const float c = std::cos(angle), s = std::sin(angle);
  return {v[0] * c - v[1] * s, v[0] * s + v[1] * c, v[2]};
}

// The frame's fatal problems (missing resources, a failed GPU creation) end the frame; the view
// then keeps its last image. They go to standard error, as the crash log's sink does.
void report_frame_error(const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); }

Renderer3dResources* find_resources(shell::ResourceMap& map, bool about) {
  if (about) return map.get<AboutRenderResources>();
  return map.get<Renderer3dResources>();
}
const Renderer3dResources* find_resources(const shell::ResourceMap& map, bool about) {
  if (about) return map.get<AboutRenderResources>();
  return map.get<Renderer3dResources>();
}
const char* missing_resources_text(bool about) {
  return about ? "Korvaine About resources must be installed"
               : "Korvaine 3D resources must be installed";
}

// The render size: the view in pixels, scaled down uniformly to the largest texture.
TargetSize render_size(float width_pt, float height_pt, float pixels_per_point,
                       std::uint32_t max_dimension) {
  auto side = [&](float pt) {
    const float px = std::round(pt * pixels_per_point);
    return std::isfinite(px) && px > 0 ? std::uint32_t(std::min(px, 4.0e9f)) : 0u;
  };
  std::uint32_t w = side(width_pt), h = side(height_pt);
  const double D = max_dimension;
  const double s = std::min(D / std::max(w, 1u), D / std::max(h, 1u));
  if (s < 1.0) {
    w = std::max<std::uint32_t>(std::uint32_t(std::floor(s * w)), 1);
    h = std::max<std::uint32_t>(std::uint32_t(std::floor(s * h)), 1);
  }
  return {w, h};
}

// The completion callback of an accumulation step (runs inside Device::poll).
gpu::CompletionCallback on_gpu_work_done(std::shared_ptr<SceneStatusCells> cells,
                                         std::shared_ptr<shell::Context> context) {
  return [cells = std::move(cells), context = std::move(context)](gpu::WorkStatus,
                                                                   const std::string&) {
    request_repaint_on_gpu_callback(*cells, context.get());
  };
}

void repaint_after_16_ms(const SceneCallback3d& view) {
  if (view.context) view.context->request_repaint_after(16);
}

bool scene_has_refractive_content(const Renderer3dResources& r) {
  return !r.transparent_order.refractive.empty();
}

// Drops everything the budget cannot hold and publishes the failure.
void fail_over_budget(const SceneCallback3d& view, const gpu::Device& device,
                      Renderer3dResources& r) {
  view.cells->progress.store(accumulation_frame_count);
  if (view.capture && gpu_2d_capture::begin_hdr_capture(*view.capture)) {
    gpu_2d_capture::store_hdr_capture_result(
        *view.capture,
        base::make_error(std::string("The viewport exceeds the GPU render-target budget")));
  }
  const bool had_ssao = r.frame_targets && r.frame_targets->ssao;
  r.frame_targets.reset();
  r.progressive_history.reset();
  r.display_binding = {};
  r.frame_state.last_frame_hash.reset();
  if (had_ssao && r.scene_upload.textures.built_for != TexturesBuiltFor::none) {
    if (auto rebuilt = rebuild_scene_bind_group(r, device); !rebuilt) report_frame_error(rebuilt.error());
  }
  view.cells->ssao_status.store(std::uint8_t(SsaoStatus::over_budget));
  view.cells->bloom_status.store(std::uint8_t(BloomStatus::over_budget));
}

SceneDrawInputs draw_inputs(const SceneCallback3d& view, const Renderer3dResources& r) {
  SceneDrawInputs in;
  const ViewSettings3d& s = view.view.settings;
  in.display_mode = s.display_mode;
  in.has_surfaces = view.has_surfaces;
  in.culling = s.culling;
  in.ground_enabled = s.show_ground;
  in.ground_opacity_setting = s.ground_opacity;
  in.pitch = view.view.orbit.pitch;
  in.target_z = view.view.orbit.target[2];
  in.radius = view.view.orbit.radius;
  in.ground_base_height = view.view.ground_base_height;
  if (const SceneGpuData* data = view.scene.gpu_data.get()) {
    in.surface_vertex_count = data->ground_first_vertex;
    in.ground_first_vertex = data->ground_first_vertex;
    in.ground_vertex_count = data->ground_vertex_count;
    in.coverage_vertex_count =
        data->coverage_vertices ? std::uint32_t(data->coverage_vertices->size()) : 0;
    in.line_vertex_count = data->line_vertices ? std::uint32_t(data->line_vertices->size()) : 0;
  }
  for (const GpuIndexedMesh& m : r.scene_upload.indexed_meshes) {
    in.any_coverage_mesh |= m.flags.alpha_coverage && !m.flags.sorted_transparent;
    in.any_edge_mesh |= m.edge_index_count > 0;
  }
  in.sorted_all = !r.transparent_order.sorted.empty();
  in.sorted_refractive = !r.transparent_order.refractive.empty();
  in.sorted_other = !r.transparent_order.others.empty();
  return in;
}

}  // namespace

void request_repaint_on_gpu_callback(SceneStatusCells& cells, shell::Context* context) {
  cells.gpu_work_pending.store(false, std::memory_order_seq_cst);
  if (context) context->request_repaint();
}

LightDirections frame_light_directions(const ViewSettings3d& settings, bool fixed_light,
                                       const HdrSelection* selection) {
  const std::optional<std::uint64_t> custom = hdr_selection_generation(selection);
  const float angle = environment_angle_degrees(settings, custom.has_value()) * pi / 180.0f;
  const std::size_t row = custom ? custom_hdr_preset_row
                                 : std::min<std::size_t>(std::size_t(settings.lighting_scene), 10);
  const LightingPreset& preset = lighting_presets[row];
  LightDirections out{rotate_about_z(preset.key_direction, angle),
                      rotate_about_z(preset.fill_direction, angle)};
  if (const auto estimate = custom_hdr_light_estimate(selection)) {
    auto replace = [&](const EstimatedLight& light, Vec3& direction) {
      if (!light.present) return;
      const Vec3 r = rotate_about_z({light.direction[0], light.direction[1], 0}, angle);
      direction = {r[0], r[1], light.direction[2]};
    };
    replace(estimate->key, out.key);
    replace(estimate->fill, out.fill);
  }
  if (fixed_light) out.key = {0.35f, -0.65f, 0.28f};
  return out;
}

std::shared_ptr<SceneCallback3d> build_scene_callback(const Paint3dSceneInputs& in) {
  auto cb = std::make_shared<SceneCallback3d>();
  const ViewSettings3d& s = in.settings;
  const RendererScene& scene = in.scene;
  cb->about = in.about;
  cb->scene = scene;
  cb->hdr_selection = in.hdr_selection;
  cb->capture = in.capture;
  if (in.cells) cb->cells = in.cells;
  cb->context = in.context;

  // 1-3: light directions.
  const HdrSelection* selection = in.hdr_selection ? &*in.hdr_selection : nullptr;
  const LightDirections lights = frame_light_directions(s, in.fixed_light, selection);
  // 4: the scene's bounds in world axes.
  const std::size_t up = std::min<std::size_t>(std::size_t(s.up_axis), 5);
  const auto& columns = model_orientation_columns[up];
  document::Bounds3d bounds = scene.bounds;
  if (!(bounds.min[0] <= bounds.max[0])) bounds = {{0, 0, 0}, {0, 0, 0}};
  const document::Bounds3d oriented = oriented_bounds(bounds, s.up_axis);
  // 5: the ground base height.
  const float R = scene.radius > 0 ? scene.radius : 1.0f;
  const double dx = oriented.max[0] - oriented.min[0], dy = oriented.max[1] - oriented.min[1],
               dz = oriented.max[2] - oriented.min[2];
  const double diagonal = std::sqrt(dx * dx + dy * dy + dz * dz);
  const float offset = std::isfinite(s.ground_height) ? std::clamp(s.ground_height, -0.5f, 0.5f) : 0.0f;
  const float ground_base = float(oriented.min[2] - 0.00005 * diagonal) + R * offset;
  // 6: the shadow cameras.
  cb->key_shadow = fit_shadow_camera(oriented, lights.key, ground_base, in.model_rotation, columns);
  cb->fill_shadow = fit_shadow_camera(oriented, lights.fill, ground_base, in.model_rotation, columns);
  // 7: projection values.
  const float w = in.rect_max.x - in.rect_min.x, h = in.rect_max.y - in.rect_min.y;
  const float wd = std::max(w, 1.0f), hd = std::max(h, 1.0f);
  cb->width_pt = std::max(w, 0.0f);
  cb->height_pt = std::max(h, 0.0f);
  cb->aspect = std::max(w / hd, float_epsilon);
  if (!std::isfinite(cb->aspect)) cb->aspect = 1.0f;
  // 8: the record.
  FrameView3d& view = cb->view;
  view.settings = s;
  const Vec3 centre{float(oriented.min[0] / 2 + oriented.max[0] / 2),
                    float(oriented.min[1] / 2 + oriented.max[1] / 2),
                    float(oriented.min[2] / 2 + oriented.max[2] / 2)};
  view.orbit.target = centre;
  view.orbit.radius = R;
  view.orbit.yaw = in.yaw;
  view.orbit.pitch = in.pitch;
  view.orbit.zoom = in.zoom;
  view.orbit.model_rotation = in.model_rotation;
  view.orbit.camera_offset = in.camera_offset;
  view.key_shadow = shadow_frame_of(cb->key_shadow);
  view.fill_shadow = shadow_frame_of(cb->fill_shadow);
  view.ground_base_height = ground_base;
  view.ground_origin = {centre[0], centre[1]};
  view.viewport_offset = {2.0f * in.offset_pt[0] / wd, -2.0f * in.offset_pt[1] / hd};
  view.fixed_light = in.fixed_light;
  view.lights = in.lights;
  view.custom_light_estimate = custom_hdr_light_estimate(selection);

  const bool wireframe = s.display_mode == DisplayMode3d::wireframe;
  cb->has_surfaces = scene.has_geometry && scene.statistics.triangle_count > 0;
  cb->ssao_wanted = in.ssao_wanted;
  cb->still_aa = in.still_aa && !wireframe;
  cb->view_still = in.view_still;
  cb->effective_shadow_quality = wireframe ? ShadowQuality3d::off : s.shadow_quality;
  cb->warmup_shadow_quality = in.warmup_shadow_quality;
  return cb;
}

void paint_3d_scene(const Painter3d& painter, const Paint3dSceneInputs& inputs) {
  if (!painter.renderer || !painter.list) return;
  painter.renderer->add_paint_callback(painter.list, inputs.rect_min, inputs.rect_max,
                                       build_scene_callback(inputs));
}

void add_secondary_3d_callback(const Painter3d& painter) {
  if (!painter.renderer || !painter.list) return;
  painter.renderer->add_paint_callback(painter.list, painter.clip_min, painter.clip_max,
                                       std::make_shared<SecondaryCallback3d>());
}

void draw_resolved_image(const shell::PaintInfo& info, gpu::RenderPass& pass,
                         const Renderer3dResources& r) {
  const DisplayBinding& display = r.display_binding;
  if (!display.pipeline || !display.bind_group) return;
  const shell::PixelRect& v = info.viewport;
  const shell::PixelRect& c = info.clip;
  if (!(v.width > 0) || !(v.height > 0) || !(c.width > 0) || !(c.height > 0)) return;
  pass.set_viewport(v.x, v.y, v.width, v.height, 0.0f, 1.0f);
  if (c.x < 0 || c.y < 0 || c.width < 0 || c.height < 0) return;
  pass.set_scissor_rect(std::uint32_t(c.x), std::uint32_t(c.y), std::uint32_t(c.width),
                        std::uint32_t(c.height));
  pass.set_pipeline(display.pipeline);
  pass.set_bind_group(0, display.bind_group);
  pass.draw(3, 1);
}

void SecondaryCallback3d::paint(const shell::PaintInfo& info, gpu::RenderPass& pass,
                                const shell::ResourceMap& resources) {
  if (const Renderer3dResources* r = resources.get<Renderer3dResources>()) {
    draw_resolved_image(info, pass, *r);
  }
}

void SceneCallback3d::paint(const shell::PaintInfo& info, gpu::RenderPass& pass,
                            const shell::ResourceMap& resources) {
  const Renderer3dResources* r = find_resources(resources, about);
  if (!r) {
    report_frame_error(missing_resources_text(about));
    return;
  }
  draw_resolved_image(info, pass, *r);
}

void run_pending_hdr_capture(const SceneCallback3d& view, const gpu::Device& device,
                             gpu::CommandEncoder& encoder, Renderer3dResources& r,
                             TargetSize size) {
  if (!view.capture || !gpu_2d_capture::begin_hdr_capture(*view.capture)) return;
  HdrCaptureState& capture = *view.capture;
  if (size.width == 0 || size.height == 0) {
    gpu_2d_capture::store_hdr_capture_result(
        capture, base::make_error(std::string("The 3D viewport has no visible area")));
    return;
  }
  if (!r.frame_targets && !(r.showing_settled && r.settled_image)) {
    gpu_2d_capture::store_hdr_capture_result(
        capture, base::make_error(std::string("The 3D viewport is not ready for HDR capture")));
    return;
  }
  const gpu::BindGroup* source = r.showing_settled && r.settled_image
                                     ? &r.settled_image->bind_group
                                     : &r.frame_targets->resolve_bind_group;
  std::function<void()> repaint;
  if (view.context) repaint = [context = view.context] { context->request_repaint(); };
  auto rendered = render_hdr_export(
      capture, device, encoder,
      {.linear_pipeline = r.export_linear_pipeline ? &r.export_linear_pipeline : nullptr,
       .sdr_pipeline = &r.export_sdr_pipeline,
       .resolve_group = source,
       .width = size.width,
       .height = size.height},
      repaint);
  if (!rendered) {
    gpu_2d_capture::store_hdr_capture_result(capture, base::make_error(rendered.error()));
    return;
  }
  repaint_after_16_ms(view);
}

void SceneCallback3d::prepare(const gpu::Device& device, const shell::ScreenDescriptor& screen,
                              gpu::CommandEncoder& encoder, shell::ResourceMap& resources) {
  // 1.
  Renderer3dResources* found = find_resources(resources, about);
  if (!found) {
    report_frame_error(missing_resources_text(about));
    return;
  }
  Renderer3dResources& r = *found;
  FrameState3d& state = r.frame_state;
  state.pipelines_pending = false;
  const ViewSettings3d& s = view.settings;
  FrameStats3d scratch_stats;
  FrameStats3d& out = stats ? *stats : scratch_stats;
  out = {};
  const gpu::Queue queue = device.queue();

  // 2.
  if (!about && s.display_mode == DisplayMode3d::path_tracing) {
    path_tracing::path_tracing_frame(*this, device, screen, encoder, r,
                                     {.clock = path_tracing_clock, .state = path_tracing_state});
    return;
  }
  release_path_tracing_scene();
  r.path_traced_display.reset();
  r.path_traced_output_group = {};
  r.path_traced_output_active = false;

  // 3.
  state.view_still = view_still;
  if (capture && gpu_2d_capture::hdr_capture_running(*capture)) device.poll(false);

  // 4.
  const HdrSelection* selection = hdr_selection ? &*hdr_selection : nullptr;
  const bool environment_changed = apply_hdr_selection(s, selection, device, queue, r);
  const std::optional<std::uint64_t> custom = hdr_selection_generation(selection);

  // 5.
  if (!scene.gpu_data || !scene.transforms) return;
  auto uploaded = upload_frame_scene(r, device, queue,
                                     {.scene = &scene,
                                      .simple_shading = s.simple_shading,
                                      .environment_changed = environment_changed});
  if (!uploaded) {
    report_frame_error("The 3D scene upload failed: " + uploaded.error());
    return;
  }
  if (uploaded->took_preloaded) {
    out.upload_path = "preloaded";
  } else if (uploaded->uploaded_in_frame) {
    out.upload_path = "in_frame";
  }
  if (uploaded->scene_replaced) {
    state.shadow_cache_key.reset();
    state.last_frame_hash.reset();
  }

  // 6.
  if (still_aa && view_still && cells->gpu_work_pending.load()) {
    device.poll(false);
    if (cells->gpu_work_pending.load()) {
      repaint_after_16_ms(*this);
      return;
    }
  }

  // 7.
  if (s.display_mode == DisplayMode3d::wireframe || s.display_mode == DisplayMode3d::shaded_wire) {
    if (auto edges = build_lazy_edge_indices(device, r.scene_upload.indexed_meshes); !edges) {
      report_frame_error(edges.error());
      return;
    }
  }

  // 8.
  Camera camera = lighting_uniforms(view, custom.has_value(), aspect, r.environment.scale);

  // 9.
  const std::span<const MeshTransform> transforms = scene.transforms->transforms;
  update_transparent_order(r, queue, transforms,
                           model_view_direction(s.up_axis, view.orbit.yaw, view.orbit.pitch,
                                                view.orbit.model_rotation),
                           !view_still);

  // 10.
  const TargetSize base = render_size(width_pt, height_pt, screen.pixels_per_point,
                                      device.limits().max_texture_dimension_2d);

  // 11.
  const std::uint64_t environment_identity = custom ? *custom : 0;
  const std::uint64_t material_generation = scene.gpu_data->generation;
  const std::uint64_t transform_generation = scene.transforms->generation;
  ShadowCacheInputs shadow_inputs{.material_generation = material_generation,
                                  .transform_generation = transform_generation,
                                  .lighting_scene = s.lighting_scene,
                                  .environment_rotation_degrees = s.environment_rotation_degrees,
                                  .custom_environment_generation = custom,
                                  .key = key_shadow,
                                  .fill = fill_shadow};
  const ResolveInputs resolve_inputs{
      .panorama_available = r.environment.lighting_ready,
      .custom_background_in_use = r.environment.background_full_resolution,
      .custom_environment = custom.has_value(),
      .radiance_scale = r.environment.scale};
  const ResolveParams settled_resolve = resolve_params(view, camera, resolve_inputs);
  SettledKeyInputs settled_inputs{
      .camera = &camera,
      .resolve = &settled_resolve,
      .render_size = base,
      .material_generation = material_generation,
      .transform_generation = transform_generation,
      .upload_key = r.upload_key.value_or(0),
      .texture_key = r.texture_key.value_or(0),
      .shadow_cache_key = shadow_cache_key(shadow_inputs),
      .textures_built_for = std::uint8_t(r.scene_upload.textures.built_for),
      .environment_identity = environment_identity,
      .display_mode = std::uint8_t(s.display_mode),
      .projection = std::uint8_t(s.projection),
      .simple_shading = s.simple_shading,
      .shadow_quality = std::uint8_t(effective_shadow_quality),
      .culling = std::uint8_t(s.culling),
      .lighting_scene = std::uint8_t(s.lighting_scene),
      .show_ground = s.show_ground,
      .lighting_values = {s.key_light_intensity, s.fill_light_intensity, s.exposure_ev,
                          s.environment_intensity, s.environment_rotation_degrees,
                          s.environment_background_blur},
      .msaa_wanted = msaa_sample_count(s.msaa_samples),
      .bloom_wanted = s.bloom,
      .ssao_wanted = ssao_wanted};
  const std::uint64_t settled_key = settled_image_key(settled_inputs);
  if (still_aa && view_still && r.settled_image && r.settled_image->key == settled_key) {
    r.showing_settled = true;
    out.settled_shown = true;
    cells->progress.store(accumulation_frame_count);
    run_pending_hdr_capture(*this, device, encoder, r, base);
    resolve_bind_group_for_source(r, r.texture_key.value_or(0), std::uint32_t(s.display_mode));
    return;
  }

  // 12.
  r.showing_settled = false;
  const bool refraction = !s.simple_shading && s.display_mode != DisplayMode3d::wireframe &&
                          has_surfaces && scene_has_refractive_content(r);

  // 13.
  TargetBudgetInputs budget{.base = base,
                            .sample_limit = std::min(r.max_still_samples, msaa_sample_count(s.msaa_samples)),
                            .max_texture_dimension_2d = device.limits().max_texture_dimension_2d,
                            .color_features = r.color_features,
                            .depth_features = r.depth_features,
                            .refraction = refraction,
                            .ssao_wanted = ssao_wanted,
                            .ssao_supported = r.ssao_supported,
                            .bloom_wanted = s.bloom,
                            .bloom_pipelines = r.bloom_pipelines.has_value(),
                            .has_surfaces = has_surfaces,
                            .wireframe = s.display_mode == DisplayMode3d::wireframe,
                            .still_aa = still_aa,
                            .view_still = view_still,
                            .budget_bytes = budget_bytes};
  const TargetBudgetChoice choice = choose_frame_targets(budget);

  // 14. Only the slots this frame's draws use are waited for (and compiled).
  const ScenePipelineSlots slots =
      scene_pipeline_slots(draw_inputs(*this, r), refraction,
                           {.meshes = r.scene_upload.indexed_meshes,
                            .sorted_all = r.transparent_order.sorted,
                            .sorted_refractive = r.transparent_order.refractive,
                            .sorted_other = r.transparent_order.others}) |
      base_scene_pipeline_slots;
  // Only this frame's own variant is waited for. The one a moving view draws with (when a
  // still view supersamples at another sample count) compiles next, on the scene-shader thread,
  // while this frame is shown; a later poll takes it up, so it asks for no repaints.
  if (!poll_scene_pipeline_compile(r, device, choice.sample_count, effective_shadow_quality,
                                   context, slots, s.simple_shading)) {
    state.pipelines_pending = true;
    out.pipelines_pending = true;
    return;
  }
  if (auto current = ensure_scene_pipelines(r, device, choice.sample_count,
                                            effective_shadow_quality, slots, s.simple_shading);
      !current) {
    report_frame_error(current.error());
    return;
  }
  if (const std::uint32_t plain = choice.aware_samples; plain != choice.sample_count) {
    (void)poll_scene_pipeline_compile(r, device, plain, effective_shadow_quality, nullptr, slots,
                                      s.simple_shading);
  }
  if (warmup_shadow_quality &&
      poll_scene_pipeline_compile(r, device, choice.sample_count, *warmup_shadow_quality, nullptr,
                                  slots, s.simple_shading)) {
    if (cells->warmup.exchange(2) != 2 && context) context->request_repaint();
  }

  // 15.
  out.sample_count = choice.sample_count;
  out.supersampled = choice.supersampled;
  if (!choice.target_size) {
    out.over_budget = true;
    fail_over_budget(*this, device, r);
    return;
  }
  if (auto targets = allocate_hdr_targets(r, device, *choice.target_size); !targets) {
    report_frame_error(targets.error());
    return;
  }
  cells->ssao_status.store(std::uint8_t(choice.ssao_status));
  out.target_size = *choice.target_size;

  // 16.
  bool accumulate = false;
  if (choice.supersampled) {
    if (!r.progressive_history || !(r.progressive_history->size == base)) {
      auto textures = create_history_textures(device, base, r.color_format);
      if (!textures) {
        report_frame_error(textures.error());
        return;
      }
      r.progressive_history = ProgressiveHistory{.textures = std::move(*textures), .size = base};
      state.accumulation = {};
    }
    auto groups = create_history_input_groups({0, 1}, device, r.progressive_aa,
                                              r.progressive_history->textures,
                                              r.frame_targets->scene_color.view);
    if (!groups) {
      report_frame_error(groups.error());
      return;
    }
    r.progressive_history->input_groups = std::move(*groups);
    const std::uint64_t key = accumulation_key({.camera = &camera,
                                                .material_generation = material_generation,
                                                .transform_generation = transform_generation,
                                                .environment_identity = environment_identity,
                                                .bloom_wanted = s.bloom});
    const AccumulationPlan plan = plan_accumulation_step(state.accumulation, key, base);
    r.progressive_history->accumulated_frames = state.accumulation.steps;
    apply_jitter(camera, plan, choice.sample_count);
    cells->progress.store(plan.progress);
    accumulate = plan.accumulate;
    if (!accumulate) {
      // Complete for this key: only a pending capture is served.
      run_pending_hdr_capture(*this, device, encoder, r, base);
      resolve_bind_group_for_source(r, r.texture_key.value_or(0), std::uint32_t(s.display_mode));
      return;
    }
  } else {
    if (r.progressive_history) {
      r.progressive_history.reset();
      if (auto refreshed = refresh_hdr_resolve_bind_group(r, device); !refreshed) {
        report_frame_error(refreshed.error());
        return;
      }
    }
    cells->progress.store(accumulation_frame_count);
  }

  // 17.
  auto bloom = update_bloom_targets(r, device,
                                    {.bloom_wanted = s.bloom,
                                     .status_cell = &cells->bloom_status,
                                     .size = *choice.target_size,
                                     .refraction = refraction,
                                     .ssao = choice.ssao_runs,
                                     .budget_bytes = budget_bytes});
  if (!bloom) {
    report_frame_error(bloom.error());
    return;
  }

  // 18.
  if (refraction) {
    if (auto made = ensure_sampleable_opaque_depth(r, device); !made) return report_frame_error(made.error());
    if (auto made = ensure_frozen_opaque_color(r, device); !made) return report_frame_error(made.error());
  } else if (r.frame_targets) {
    r.frame_targets->frozen_opaque.reset();
  }

  // 19.
  ResolveInputs frame_resolve = resolve_inputs;
  frame_resolve.bloom_active = *bloom == BloomStatus::active;
  const ResolveParams resolve = resolve_params(view, camera, frame_resolve);
  FrameRendererState renderer_state{
      .scene_upload_id = r.upload_key.value_or(0),
      .transform_generation = transform_generation,
      .sample_count = choice.sample_count,
      .scene_pipeline_variant = std::uint8_t(effective_shadow_quality),
      .resolve_source = std::uint8_t(resolve_source_kind(r)),
      .transparent_sort_direction = r.transparent_order.valid
                                        ? std::optional<Vec3>(r.transparent_order.direction)
                                        : std::nullopt};
  const std::uint64_t hash =
      frame_inputs_hash(view, camera, resolve, renderer_state, choice.target_size->width,
                        choice.target_size->height,
                        {.refraction = refraction,
                         .ssao_status = std::uint8_t(choice.ssao_status),
                         .bloom_status = std::uint8_t(*bloom)});

  // 20.
  std::optional<AccumulationAdvance> advance;
  if (choice.supersampled || !state.last_frame_hash || *state.last_frame_hash != hash) {
    if (choice.supersampled) {
      state.last_frame_hash.reset();
    } else {
      state.last_frame_hash = hash;
    }
    queue.write_buffer(r.camera_buffer, 0, std::as_bytes(std::span(&camera, 1)));
    queue.write_buffer(r.hdr_resolve.exposure_buffer, 0, std::as_bytes(std::span(&resolve, 1)));
    FramePassInputs passes{.draws = draw_inputs(*this, r),
                           .transforms = transforms,
                           .camera = &camera,
                           .refraction = refraction,
                           .ssao_runs = choice.ssao_runs,
                           .shadows = s.display_mode != DisplayMode3d::wireframe && has_surfaces &&
                                      effective_shadow_quality != ShadowQuality3d::off,
                           .shadow_key = shadow_inputs,
                           .key_shadow = key_shadow,
                           .fill_shadow = fill_shadow,
                           .shadow_caster_vertex_count = scene.gpu_data->ground_first_vertex,
                           .accumulate = accumulate,
                           .bloom = *bloom == BloomStatus::active,
                           .timer = pass_timer.get()};
    auto report = encode_frame_passes(encoder, r, device, passes);
    if (!report) {
      report_frame_error(report.error());
      return;
    }
    out.passes = report->passes;
    out.encoded = true;
    advance = report->accumulation;
  }

  // 21.
  if (advance) {
    cells->gpu_work_pending.store(true);
    screen.on_submitted_work_done(on_gpu_work_done(cells, context));
    cells->progress.store(advance->progress);
    if (auto refreshed = refresh_hdr_resolve_bind_group(r, device); !refreshed) {
      report_frame_error(refreshed.error());
      return;
    }
    if (advance->repaint_soon) repaint_after_16_ms(*this);
  }
  if (!advance || advance->settles) run_pending_hdr_capture(*this, device, encoder, r, base);
  if (advance && advance->settles && r.frame_targets) {
    // The finished average becomes the settled image; the large supersampled targets go, and
    // the next moving frame allocates the plain ones again.
    r.settled_image = SettledImage{
        .bind_group = gpu::BindGroup(r.frame_targets->resolve_bind_group.object()),
        .key = settled_key};
    r.showing_settled = true;
    state.last_frame_hash.reset();
    r.frame_targets.reset();
    r.scene_bind_group_stale = true;
  }

  // 22.
  resolve_bind_group_for_source(r, r.texture_key.value_or(0), std::uint32_t(s.display_mode));
}

}  // namespace korvaine::gpu_3d_renderer

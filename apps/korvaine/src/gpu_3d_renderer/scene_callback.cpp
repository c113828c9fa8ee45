/*
 * Turns the inputs of a 3D view into a paint callback and renders it in two stages: prepare
 * records the offscreen passes and chooses the image to show, and paint draws that image into the
 * viewport. prepare is a chain of steps that hand values on through one RasterFrame, and a step
 * returning false ends the frame. Targets, caches and the settled image live in
 * Renderer3dResources and outlast the frame, while SceneStatusCells carries progress and the
 * pending flag between frames and the GPU completion callback. Order matters: the cache keys are
 * taken before the accumulation plan jitters the camera, and targets exist before passes are
 * encoded.
 */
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

// Positive angles turn x towards y and leave the third component alone: (1, 0, 5) turned by pi / 2
// becomes (0, 1, 5). The angle is in radians.
Vec3 rotate_about_z(const Vec3& v, float angle) {
  const float c = std::cos(angle), s = std::sin(angle);
  return {v[0] * c - v[1] * s, v[0] * s + v[1] * c, v[2]};
}

// The frame's fatal problems (missing resources, a failed GPU creation) end the frame; the view
// then keeps its last image. They go to standard error, as the crash log's sink does.
void report_frame_error(const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); }

// The About view has its own resource type in the map, so it never shares targets or caches with
// the main view. Both callers test the result for null before using it.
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
    // A non-finite, zero or negative side becomes 0, which later code treats as no visible area.
    // The cap at 4.0e9 keeps the value inside the range of a 32-bit unsigned integer, where the
    // conversion is defined.
    return std::isfinite(px) && px > 0 ? std::uint32_t(std::min(px, 4.0e9f)) : 0u;
  };
  std::uint32_t w = side(width_pt), h = side(height_pt);
  const double D = max_dimension;
  // One factor serves both sides, so the proportions hold: 16384 x 4096 with a limit of 8192 gives
  // 0.5 and so 8192 x 2048. Raising each divisor to at least 1 avoids dividing by zero for an
  // empty side.
  const double s = std::min(D / std::max(w, 1u), D / std::max(h, 1u));
  if (s < 1.0) {
    // Rounding down keeps the side within the limit, and the minimum of 1 stops a very thin view
    // from losing a dimension: a side of 1 scaled by 0.5 would otherwise become 0.
    w = std::max<std::uint32_t>(std::uint32_t(std::floor(s * w)), 1);
    h = std::max<std::uint32_t>(std::uint32_t(std::floor(s * h)), 1);
  }
  return {w, h};
}

// The completion callback of an accumulation step (runs inside Device::poll).
gpu::CompletionCallback on_gpu_work_done(std::shared_ptr<SceneStatusCells> cells,
                                         std::shared_ptr<shell::Context> context) {
  // The lambda owns shared pointers to the cells and the context, so both are still alive whenever
  // the GPU finishes. The work status is ignored on purpose of the flag: failed work must clear it
  // too, or a still view would go on waiting.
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
  // Progress is published as complete because no accumulation goes on once the targets are
  // dropped.
  view.cells->progress.store(accumulation_frame_count);
  if (view.capture && gpu_2d_capture::begin_hdr_capture(*view.capture)) {
    gpu_2d_capture::store_hdr_capture_result(
        *view.capture,
        base::make_error(std::string("The viewport exceeds the GPU render-target budget")));
  }
  // This has to be read before the reset below, because it decides whether the scene bind group is
  // rebuilt after the targets have gone.
  const bool had_ssao = r.frame_targets && r.frame_targets->ssao;
  r.frame_targets.reset();
  r.progressive_history.reset();
  r.display_binding = {};
  // With no stored hash, the next plain frame that fits the budget encodes its passes instead of
  // being taken for an unchanged one.
  r.frame_state.last_frame_hash.reset();
  // A failed rebuild is only reported, so the two status cells below are still published.
  if (had_ssao && r.scene_upload.textures.built_for != TexturesBuiltFor::none) {
    if (auto rebuilt = rebuild_scene_bind_group(r, device); !rebuilt) report_frame_error(rebuilt.error());
  }
  view.cells->ssao_status.store(std::uint8_t(SsaoStatus::over_budget));
  view.cells->bloom_status.store(std::uint8_t(BloomStatus::over_budget));
}

// Used both to pick the pipeline slots to compile and to encode the passes, so the two agree on
// what will be drawn. It reads the uploaded meshes and the transparent lists, so it must run after
// the upload and after set_up_view.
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
    // Ground vertices follow the surface vertices, so the first ground index is also the surface
    // vertex count. With a first ground vertex of 3000 and 6 ground vertices, surfaces use 0 to
    // 2999 and the ground 3000 to 3005.
    in.surface_vertex_count = data->ground_first_vertex;
    in.ground_first_vertex = data->ground_first_vertex;
    in.ground_vertex_count = data->ground_vertex_count;
    in.coverage_vertex_count =
        data->coverage_vertices ? std::uint32_t(data->coverage_vertices->size()) : 0;
    in.line_vertex_count = data->line_vertices ? std::uint32_t(data->line_vertices->size()) : 0;
  }
  for (const GpuIndexedMesh& m : r.scene_upload.indexed_meshes) {
    // A sorted transparent mesh does not count here even when it has alpha coverage. One matching
    // mesh is enough to set the flag for the whole frame.
    in.any_coverage_mesh |= m.flags.alpha_coverage && !m.flags.sorted_transparent;
    in.any_edge_mesh |= m.edge_index_count > 0;
  }
  in.sorted_all = !r.transparent_order.sorted.empty();
  in.sorted_refractive = !r.transparent_order.refractive.empty();
  in.sorted_other = !r.transparent_order.others.empty();
  return in;
}

}  // namespace

// The flag is cleared before the repaint is requested. In the other order, the new frame could
// still find the step pending and put itself off for another 16 ms.
void request_repaint_on_gpu_callback(SceneStatusCells& cells, shell::Context* context) {
  cells.gpu_work_pending.store(false, std::memory_order_seq_cst);
  if (context) context->request_repaint();
}

// Starts from a preset's two directions, turns them with the environment, then lets an estimate
// from a custom HDR image override them. Shadow cameras are fitted to the result, so the
// environment's rotation also moves the shadows.
LightDirections frame_light_directions(const ViewSettings3d& settings, bool fixed_light,
                                       const HdrSelection* selection) {
  const std::optional<std::uint64_t> custom = hdr_selection_generation(selection);
  const float angle = environment_angle_degrees(settings, custom.has_value()) * pi / 180.0f;
  // A custom image has a preset row of its own; otherwise the setting is held to at most 10 so
  // that it cannot index past the rows meant for it.
  const std::size_t row = custom ? custom_hdr_preset_row
                                 : std::min<std::size_t>(std::size_t(settings.lighting_scene), 10);
  const LightingPreset& preset = lighting_presets[row];
  LightDirections out{rotate_about_z(preset.key_direction, angle),
                      rotate_about_z(preset.fill_direction, angle)};
  if (const auto estimate = custom_hdr_light_estimate(selection)) {
    // A light missing from the estimate keeps its preset direction, so the key can come from the
    // image while the fill stays with the preset. The rotation applies to the horizontal part
    // only, and the height is taken over unchanged.
    auto replace = [&](const EstimatedLight& light, Vec3& direction) {
      if (!light.present) return;
      const Vec3 r = rotate_about_z({light.direction[0], light.direction[1], 0}, angle);
      direction = {r[0], r[1], light.direction[2]};
    };
    replace(estimate->key, out.key);
    replace(estimate->fill, out.fill);
  }
  // Applied last, so the fixed key wins over both the preset and the estimate and ignores the
  // environment's rotation. The fill light still follows them.
  if (fixed_light) out.key = {0.35f, -0.65f, 0.28f};
  return out;
}

// Works out everything that needs no GPU: lights, oriented bounds, ground height, shadow cameras
// and the view record. The order follows the dependencies, since fitting a shadow camera needs the
// light direction, the bounds and the ground height.
std::shared_ptr<SceneCallback3d> build_scene_callback(const Paint3dSceneInputs& in) {
  auto cb = std::make_shared<SceneCallback3d>();
  const ViewSettings3d& s = in.settings;
  const RendererScene& scene = in.scene;
  cb->about = in.about;
  cb->scene = scene;
  cb->hdr_selection = in.hdr_selection;
  cb->capture = in.capture;
  // With no cells passed in, the callback keeps the ones it was constructed with.
  if (in.cells) cb->cells = in.cells;
  cb->context = in.context;

  // Light directions.
  const HdrSelection* selection = in.hdr_selection ? &*in.hdr_selection : nullptr;
  const LightDirections lights = frame_light_directions(s, in.fixed_light, selection);
  // The scene's bounds in world axes.
  const std::size_t up = std::min<std::size_t>(std::size_t(s.up_axis), 5);
  const auto& columns = model_orientation_columns[up];
  document::Bounds3d bounds = scene.bounds;
  // Empty bounds, whose minimum lies above the maximum, collapse to a point at the origin. The
  // negated test also catches NaN, which would fail a plain greater-than comparison and spread
  // into the shadow cameras and the orbit target.
  if (!(bounds.min[0] <= bounds.max[0])) bounds = {{0, 0, 0}, {0, 0, 0}};
  const document::Bounds3d oriented = oriented_bounds(bounds, s.up_axis);
  // The ground base height.
  const float R = scene.radius > 0 ? scene.radius : 1.0f;
  const double dx = oriented.max[0] - oriented.min[0], dy = oriented.max[1] - oriented.min[1],
               dz = oriented.max[2] - oriented.min[2];
  const double diagonal = std::sqrt(dx * dx + dy * dy + dz * dz);
  // The setting is a fraction of the scene radius, limited to half a radius either way. A
  // non-finite value counts as no offset.
  const float offset = std::isfinite(s.ground_height) ? std::clamp(s.ground_height, -0.5f, 0.5f) : 0.0f;
  // The small drop, a fixed fraction of the diagonal, keeps the ground from coinciding with the
  // lowest point of the model when the offset is 0. With a minimum of -1, a diagonal of 4, a
  // radius of 2 and a setting of 0.1, the result is -1 - 0.0002 + 0.2 = -0.8002.
  const float ground_base = float(oriented.min[2] - 0.00005 * diagonal) + R * offset;
  // The shadow cameras.
  cb->key_shadow = fit_shadow_camera(oriented, lights.key, ground_base, in.model_rotation, columns);
  cb->fill_shadow = fit_shadow_camera(oriented, lights.fill, ground_base, in.model_rotation, columns);
  // Projection values.
  const float w = in.rect_max.x - in.rect_min.x, h = in.rect_max.y - in.rect_min.y;
  // These floored sizes are only for dividing. The callback keeps the real width and height,
  // clamped at 0, so a collapsed view still yields a render size of 0.
  const float wd = std::max(w, 1.0f), hd = std::max(h, 1.0f);
  cb->width_pt = std::max(w, 0.0f);
  cb->height_pt = std::max(h, 0.0f);
  // The lower bound keeps the aspect above zero for a view with no width, and the check below
  // replaces an infinite or NaN aspect with 1. A view of 200 x 0.5 points is divided by the
  // floored height and gives 200.
  cb->aspect = std::max(w / hd, float_epsilon);
  if (!std::isfinite(cb->aspect)) cb->aspect = 1.0f;
  // The record.
  FrameView3d& view = cb->view;
  view.settings = s;
  // Halving each bound before adding gives the midpoint without the sum overflowing for very large
  // coordinates.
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
  // Converts points to clip units, where the full width or height spans 2. An offset of 50 points
  // in x on a 400-point width gives 0.25, and 50 in y on a 200-point height gives -0.5, the sign
  // flipping because clip space has y pointing up.
  view.viewport_offset = {2.0f * in.offset_pt[0] / wd, -2.0f * in.offset_pt[1] / hd};
  view.fixed_light = in.fixed_light;
  view.lights = in.lights;
  view.custom_light_estimate = custom_hdr_light_estimate(selection);

  const bool wireframe = s.display_mode == DisplayMode3d::wireframe;
  // Geometry without triangles counts as having no surfaces, which later turns off shadows and
  // refraction for the frame.
  cb->has_surfaces = scene.has_geometry && scene.statistics.triangle_count > 0;
  cb->ssao_wanted = in.ssao_wanted;
  // Wireframe drops still anti-aliasing here, so such a view neither waits for an accumulation
  // step nor shows a settled image.
  cb->still_aa = in.still_aa && !wireframe;
  cb->view_still = in.view_still;
  // Forcing shadows off for wireframe also keeps the user's shadow setting out of its pipeline
  // choice and its settled key, as both read this value.
  cb->effective_shadow_quality = wireframe ? ShadowQuality3d::off : s.shadow_quality;
  cb->warmup_shadow_quality = in.warmup_shadow_quality;
  return cb;
}

// Without a renderer or a draw list nothing is queued, and the callback is not even built.
void paint_3d_scene(const Painter3d& painter, const Paint3dSceneInputs& inputs) {
  if (!painter.renderer || !painter.list) return;
  painter.renderer->add_paint_callback(painter.list, inputs.rect_min, inputs.rect_max,
                                       build_scene_callback(inputs));
}

// Queues a second view of the image the main view has already resolved. It covers the painter's
// clip rectangle and prepares nothing itself.
void add_secondary_3d_callback(const Painter3d& painter) {
  if (!painter.renderer || !painter.list) return;
  painter.renderer->add_paint_callback(painter.list, painter.clip_min, painter.clip_max,
                                       std::make_shared<SecondaryCallback3d>());
}

void draw_resolved_image(const shell::PaintInfo& info, gpu::RenderPass& pass,
                         const Renderer3dResources& r) {
  const DisplayBinding& display = r.display_binding;
  // The binding is empty until a frame has set it, and again after the budget failure clears it.
  // Nothing is drawn then, and the area keeps what was painted beneath.
  if (!display.pipeline || !display.bind_group) return;
  const shell::PixelRect& v = info.viewport;
  const shell::PixelRect& c = info.clip;
  if (!(v.width > 0) || !(v.height > 0) || !(c.width > 0) || !(c.height > 0)) return;
  pass.set_viewport(v.x, v.y, v.width, v.height, 0.0f, 1.0f);
  // The scissor takes unsigned values, and a negative origin converted to unsigned would not name
  // a valid position. Such a clip skips the draw.
  if (c.x < 0 || c.y < 0 || c.width < 0 || c.height < 0) return;
  pass.set_scissor_rect(std::uint32_t(c.x), std::uint32_t(c.y), std::uint32_t(c.width),
                        std::uint32_t(c.height));
  pass.set_pipeline(display.pipeline);
  pass.set_bind_group(0, display.bind_group);
  // Three vertices and one instance, with no vertex buffer bound here: the positions have to come
  // from the display pipeline's own shader.
  pass.draw(3, 1);
}

// Reads the main view's resources, never the About ones. Missing resources are passed over
// silently, whereas the main callback reports them.
void SecondaryCallback3d::paint(const shell::PaintInfo& info, gpu::RenderPass& pass,
                                const shell::ResourceMap& resources) {
  if (const Renderer3dResources* r = resources.get<Renderer3dResources>()) {
    draw_resolved_image(info, pass, *r);
  }
}

// Only draws from the display binding that prepare left behind. When prepare ended early without
// binding anything new, this shows the earlier image again.
void SceneCallback3d::paint(const shell::PaintInfo& info, gpu::RenderPass& pass,
                            const shell::ResourceMap& resources) {
  const Renderer3dResources* r = find_resources(resources, about);
  if (!r) {
    report_frame_error(missing_resources_text(about));
    return;
  }
  draw_resolved_image(info, pass, *r);
}

// Once begin_hdr_capture has returned true, each failure path below stores an error as the
// capture's result, so whoever asked for it is not left waiting. On success the read-back is still
// running, and later frames move it on.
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
  // There must be an image to read: either the live targets or a settled image that is currently
  // shown. After settling the live targets are freed, so only the second remains.
  if (!r.frame_targets && !(r.showing_settled && r.settled_image)) {
    gpu_2d_capture::store_hdr_capture_result(
        capture, base::make_error(std::string("The 3D viewport is not ready for HDR capture")));
    return;
  }
  if (auto exports = ensure_export_pipelines(r, device); !exports) {
    gpu_2d_capture::store_hdr_capture_result(capture, base::make_error(exports.error()));
    return;
  }
  // The settled image takes precedence while it is shown. The check above guarantees that the live
  // targets exist whenever the other branch is taken.
  const gpu::BindGroup* source = r.showing_settled && r.settled_image
                                     ? &r.settled_image->bind_group
                                     : &r.frame_targets->resolve_bind_group;
  std::function<void()> repaint;
  // The lambda holds its own copy of the context pointer. Without a context the function stays
  // empty.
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
  // The repaint brings up another frame, in which apply_frame_environment polls the device so that
  // the read-back can complete.
  repaint_after_16_ms(view);
}

namespace {

// One rasterised frame of prepare: what the step was given and the values one part of the frame
// hands to the next.
struct RasterFrame {
  const SceneCallback3d& cb;
  const gpu::Device& device;
  const shell::ScreenDescriptor& screen;
  gpu::CommandEncoder& encoder;
  const gpu::Queue& queue;
  Renderer3dResources& r;
  FrameStats3d& out;
  const ViewSettings3d& s;
  std::optional<std::uint64_t> custom;  // the generation of the custom HDR image in use
  bool environment_changed = false;
  // Holds the unjittered camera until plan_supersampled_step applies the jitter. Both cache keys
  // are computed before that point.
  Camera camera{};
  // Views the array owned by the callback's scene, which lives as long as the callback and so
  // longer than this record.
  std::span<const MeshTransform> transforms;
  TargetSize base;  // the render size before supersampling
  std::uint64_t environment_identity = 0;
  std::uint64_t material_generation = 0;
  std::uint64_t transform_generation = 0;
  ShadowCacheInputs shadow_inputs;
  ResolveInputs resolve_inputs;
  // Fixed before jitter and target choice, so it stays the same from step to step of one average
  // and can be compared again on later frames.
  std::uint64_t settled_key = 0;
  bool refraction = false;
  TargetBudgetChoice choice;
  // Stays false for a plain frame; only a supersampled plan with steps left turns it on.
  bool accumulate = false;
  BloomStatus bloom = BloomStatus::off;
  // Filled from the encoding report. While it is empty, publishing and settling have nothing to
  // do.
  std::optional<AccumulationAdvance> advance;
};

// Leaving the path-tracing mode frees the library's scene and its display.
void leave_path_tracing(Renderer3dResources& r) {
  // Runs on each rasterised frame and not only on the switch of mode, so the state released here
  // is often empty already.
  release_path_tracing_scene();
  r.path_traced_display.reset();
  r.path_traced_output_group = {};
  r.path_traced_output_active = false;
}

// Points the display at the frame's resolve source.
void bind_display_source(const RasterFrame& f) {
  // Called at the end of a full frame and on the two early exits that still have a finished image.
  // The other early exits leave the previous binding in place.
  resolve_bind_group_for_source(f.r, f.r.texture_key.value_or(0), std::uint32_t(f.s.display_mode));
}

// Lets a running capture's read-back progress and applies the HDR selection.
void apply_frame_environment(RasterFrame& f) {
  f.r.frame_state.view_still = f.cb.view_still;
  // Polling lets completion callbacks run, which is how a capture started in an earlier frame gets
  // to its result.
  if (f.cb.capture && gpu_2d_capture::hdr_capture_running(*f.cb.capture)) f.device.poll(false);
  const HdrSelection* selection = f.cb.hdr_selection ? &*f.cb.hdr_selection : nullptr;
  // Must come before the scene upload, which is told whether the environment changed.
  f.environment_changed = apply_hdr_selection(f.s, selection, f.device, f.queue, f.r);
  f.custom = hdr_selection_generation(selection);
}

// Uploads what changed in the scene; false ends the frame (no scene, or a failed upload).
bool upload_changed_scene(RasterFrame& f) {
  const RendererScene& scene = f.cb.scene;
  // Later steps dereference both pointers without checking them, so this test has to stay ahead of
  // them.
  if (!scene.gpu_data || !scene.transforms) return false;
  auto uploaded = upload_frame_scene(f.r, f.device, f.queue,
                                     {.scene = &scene,
                                      .simple_shading = f.s.simple_shading,
                                      .environment_changed = f.environment_changed});
  if (!uploaded) {
    report_frame_error("The 3D scene upload failed: " + uploaded.error());
    return false;
  }
  if (uploaded->took_preloaded) {
    f.out.upload_path = "preloaded";
  } else if (uploaded->uploaded_in_frame) {
    f.out.upload_path = "in_frame";
  }
  // A replaced scene drops the shadow key and the frame hash, so neither the shadow maps nor the
  // passes of the old scene can be taken as current.
  if (uploaded->scene_replaced) {
    f.r.frame_state.shadow_cache_key.reset();
    f.r.frame_state.last_frame_hash.reset();
  }
  return true;
}

// A still view's next accumulation step waits for the GPU work of the previous one; false (and a
// repaint in 16 ms) while it runs.
bool previous_accumulation_step_done(const RasterFrame& f) {
  const SceneCallback3d& cb = f.cb;
  if (cb.still_aa && cb.view_still && cb.cells->gpu_work_pending.load()) {
    // The poll may run the completion callback that clears the flag, so the flag is read a second
    // time. If the work has finished, this frame goes straight on instead of losing 16 ms.
    f.device.poll(false);
    if (cb.cells->gpu_work_pending.load()) {
      repaint_after_16_ms(cb);
      return false;
    }
  }
  return true;
}

// The display modes that draw edges build their index lists on first use; false on a failure.
bool ensure_edge_indices(const RasterFrame& f) {
  if (f.s.display_mode == DisplayMode3d::wireframe || f.s.display_mode == DisplayMode3d::shaded_wire) {
    // Works on the meshes the upload has put in place, so it has to follow upload_changed_scene in
    // the same frame.
    if (auto edges = build_lazy_edge_indices(f.device, f.r.scene_upload.indexed_meshes); !edges) {
      report_frame_error(edges.error());
      return false;
    }
  }
  return true;
}

// The camera record, the transparent draw order for this view direction and the render size.
void set_up_view(RasterFrame& f) {
  const FrameView3d& view = f.cb.view;
  f.camera = lighting_uniforms(view, f.custom.has_value(), f.cb.aspect, f.r.environment.scale);
  f.transforms = f.cb.scene.transforms->transforms;
  // The order depends on the view direction in model space, so turning the model matters as much
  // as moving the camera. The last argument is true while the view is moving.
  update_transparent_order(f.r, f.queue, f.transforms,
                           model_view_direction(f.s.up_axis, view.orbit.yaw, view.orbit.pitch,
                                                view.orbit.model_rotation),
                           !f.cb.view_still);
  // The view's size in points becomes pixels here, limited by the largest 2D texture the device
  // accepts.
  f.base = render_size(f.cb.width_pt, f.cb.height_pt, f.screen.pixels_per_point,
                       f.device.limits().max_texture_dimension_2d);
}

// The identities the frame's caches are keyed by, up to the key of the settled image this frame
// would produce.
void compute_frame_keys(RasterFrame& f) {
  const SceneCallback3d& cb = f.cb;
  const ViewSettings3d& s = f.s;
  Renderer3dResources& r = f.r;
  // Zero stands for having no custom image in this identity, whereas the shadow inputs below keep
  // the optional itself.
  f.environment_identity = f.custom ? *f.custom : 0;
  f.material_generation = cb.scene.gpu_data->generation;
  f.transform_generation = cb.scene.transforms->generation;
  f.shadow_inputs = {.material_generation = f.material_generation,
                     .transform_generation = f.transform_generation,
                     .lighting_scene = s.lighting_scene,
                     .environment_rotation_degrees = s.environment_rotation_degrees,
                     .custom_environment_generation = f.custom,
                     .key = cb.key_shadow,
                     .fill = cb.fill_shadow};
  f.resolve_inputs = {.panorama_available = r.environment.lighting_ready,
                      .custom_background_in_use = r.environment.background_full_resolution,
                      .custom_environment = f.custom.has_value(),
                      .radiance_scale = r.environment.scale};
  // Resolved before it is known whether bloom will run. The key therefore records bloom as wanted
  // or not, and encode_passes_if_changed derives its own parameters once the real status is known.
  const ResolveParams settled_resolve = resolve_params(cb.view, f.camera, f.resolve_inputs);
  // Anything that can alter the finished picture belongs in this key. A setting left out would let
  // a still view go on showing its settled image after that setting had changed.
  SettledKeyInputs settled_inputs{
      .camera = &f.camera,
      .resolve = &settled_resolve,
      .render_size = f.base,
      .material_generation = f.material_generation,
      .transform_generation = f.transform_generation,
      .upload_key = r.upload_key.value_or(0),
      .texture_key = r.texture_key.value_or(0),
      .shadow_cache_key = shadow_cache_key(f.shadow_inputs),
      .textures_built_for = std::uint8_t(r.scene_upload.textures.built_for),
      .environment_identity = f.environment_identity,
      .display_mode = std::uint8_t(s.display_mode),
      .projection = std::uint8_t(s.projection),
      .simple_shading = s.simple_shading,
      .shadow_quality = std::uint8_t(cb.effective_shadow_quality),
      .culling = std::uint8_t(s.culling),
      .lighting_scene = std::uint8_t(s.lighting_scene),
      .show_ground = s.show_ground,
      .lighting_values = {s.key_light_intensity, s.fill_light_intensity, s.exposure_ev,
                          s.environment_intensity, s.environment_rotation_degrees,
                          s.environment_background_blur},
      .msaa_wanted = msaa_sample_count(s.msaa_samples),
      .bloom_wanted = s.bloom,
      .ssao_wanted = cb.ssao_wanted};
  f.settled_key = settled_image_key(settled_inputs);
}

// A still view whose settled image is current shows it (and serves a pending capture from it);
// true when it did, which ends the frame.
bool show_current_settled_image(RasterFrame& f) {
  const SceneCallback3d& cb = f.cb;
  Renderer3dResources& r = f.r;
  // All conditions must hold: still anti-aliasing on, the view at rest, and a settled image whose
  // key equals this frame's. On a match the frame ends before any pipeline or target work.
  if (!(cb.still_aa && cb.view_still && r.settled_image && r.settled_image->key == f.settled_key)) {
    return false;
  }
  // Set before the capture and the binding below, because the capture chooses its source by this
  // flag.
  r.showing_settled = true;
  f.out.settled_shown = true;
  cb.cells->progress.store(accumulation_frame_count);
  run_pending_hdr_capture(cb, f.device, f.encoder, r, f.base);
  bind_display_source(f);
  return true;
}

// Whether refraction runs, and the sample count and target size the budget allows.
void choose_targets(RasterFrame& f) {
  const SceneCallback3d& cb = f.cb;
  const ViewSettings3d& s = f.s;
  Renderer3dResources& r = f.r;
  // From here on the frame draws its own targets. Leaving the flag set would make a capture read
  // the old settled image.
  r.showing_settled = false;
  // Simple shading, wireframe, a scene without surfaces or one without refractive content each
  // switch refraction off, which also saves the copies it samples.
  f.refraction = !s.simple_shading && s.display_mode != DisplayMode3d::wireframe &&
                 cb.has_surfaces && scene_has_refractive_content(r);
  // The sample limit is the lower of what the renderer allows for still views and what the setting
  // asks for: 4 allowed and 8 requested gives 4.
  TargetBudgetInputs budget{.base = f.base,
                            .sample_limit = std::min(r.max_still_samples, msaa_sample_count(s.msaa_samples)),
                            .max_texture_dimension_2d = f.device.limits().max_texture_dimension_2d,
                            .color_features = r.color_features,
                            .depth_features = r.depth_features,
                            .refraction = f.refraction,
                            .ssao_wanted = cb.ssao_wanted,
                            .ssao_supported = r.ssao_supported,
                            .bloom_wanted = s.bloom,
                            .bloom_pipelines = r.bloom_pipelines.has_value(),
                            .has_surfaces = cb.has_surfaces,
                            .wireframe = s.display_mode == DisplayMode3d::wireframe,
                            .still_aa = cb.still_aa,
                            .view_still = cb.view_still,
                            .budget_bytes = cb.budget_bytes};
  f.choice = choose_frame_targets(budget);
}

// The scene pipelines of the chosen sample count; false while they compile or on a failure.
// Only the slots this frame's draws use are waited for (and compiled).
bool scene_pipelines_ready(RasterFrame& f) {
  const SceneCallback3d& cb = f.cb;
  Renderer3dResources& r = f.r;
  const bool simple = f.s.simple_shading;
  // Grid cells come from the atlases the scene data was built over and the upload binds; no
  // atlas counts as one that may have cells.
  const SceneGpuData& data = *cb.scene.gpu_data;
  // The counts of the two atlas sets are added: a missing scene atlas and data atlases with 3
  // cells give 1 + 3 = 4.
  auto grid_rects = [](const std::shared_ptr<const MaterialAtlases>& atlases) {
    return atlases ? atlases->grid_layout.rects.size() : std::size_t(1);
  };
  const ScenePipelinePaths paths = scene_pipeline_paths(
      f.camera, materials_read_textures(data.materials.get(),
                                        grid_rects(cb.scene.atlases) + grid_rects(data.atlases)));
  const ShadowQuality3d quality = cb.effective_shadow_quality;
  // The base slots are added whatever the draws need. The transparent lists passed in are those
  // set_up_view has just updated for this view direction.
  const ScenePipelineSlots slots =
      scene_pipeline_slots(draw_inputs(cb, r), f.refraction,
                           {.meshes = r.scene_upload.indexed_meshes,
                            .sorted_all = r.transparent_order.sorted,
                            .sorted_refractive = r.transparent_order.refractive,
                            .sorted_other = r.transparent_order.others}) |
      base_scene_pipeline_slots;
  // Only this frame's own variant is waited for. The one a moving view draws with (when a
  // still view supersamples at another sample count) compiles next, on the scene-shader thread,
  // while this frame is shown; a later poll takes it up, so it asks for no repaints.
  if (!poll_scene_pipeline_compile(r, f.device, f.choice.sample_count, quality, cb.context, slots,
                                   simple, paths)) {
    // Recorded both in the persistent state and in the frame's statistics. prepare clears the
    // persistent flag at the start of the next frame, so it stays set only while the wait lasts.
    r.frame_state.pipelines_pending = true;
    f.out.pipelines_pending = true;
    return false;
  }
  // Reached only after the poll has reported the variant ready. An error here ends the frame,
  // since there would be no pipelines to draw with.
  if (auto current =
          ensure_scene_pipelines(r, f.device, f.choice.sample_count, quality, slots, simple, paths);
      !current) {
    report_frame_error(current.error());
    return false;
  }
  if (const std::uint32_t plain = f.choice.aware_samples; plain != f.choice.sample_count) {
    (void)poll_scene_pipeline_compile(r, f.device, plain, quality, nullptr, slots, simple, paths);
  }
  // Compiles the variant for another shadow quality ahead of its use, and only after this frame's
  // own pipelines are in place.
  if (cb.warmup_shadow_quality &&
      poll_scene_pipeline_compile(r, f.device, f.choice.sample_count, *cb.warmup_shadow_quality,
                                  nullptr, slots, simple, paths)) {
    // exchange returns the previous value, so only the frame that first moves the cell to 2 asks
    // for a repaint. A plain store and request would repaint on each frame and the view would
    // never come to rest.
    if (cb.cells->warmup.exchange(2) != 2 && cb.context) cb.context->request_repaint();
  }
  return true;
}

// The HDR targets of the chosen size; false over the budget (which drops them) or on a failure.
bool allocate_targets(RasterFrame& f) {
  // Written before the budget test, so the statistics of a frame that did not fit still show what
  // was chosen.
  f.out.sample_count = f.choice.sample_count;
  f.out.supersampled = f.choice.supersampled;
  // An empty size means that no choice fitted the budget. Later steps dereference the size
  // unchecked and rely on this exit.
  if (!f.choice.target_size) {
    f.out.over_budget = true;
    fail_over_budget(f.cb, f.device, f.r);
    return false;
  }
  if (auto targets = allocate_hdr_targets(f.r, f.device, *f.choice.target_size); !targets) {
    report_frame_error(targets.error());
    return false;
  }
  f.cb.cells->ssao_status.store(std::uint8_t(f.choice.ssao_status));
  f.out.target_size = *f.choice.target_size;
  return true;
}

// The supersampled view's history textures at the render size (a new size starts the
// accumulation again) and the groups reading them; false on a failure.
bool ensure_progressive_history(RasterFrame& f) {
  Renderer3dResources& r = f.r;
  // Compared with the base size and not the target size, because the average is kept at the
  // resolution before supersampling.
  if (!r.progressive_history || !(r.progressive_history->size == f.base)) {
    auto textures = create_history_textures(f.device, f.base, r.color_format);
    if (!textures) {
      report_frame_error(textures.error());
      return false;
    }
    r.progressive_history = ProgressiveHistory{.textures = std::move(*textures), .size = f.base};
    // New textures hold none of the earlier steps, so the step count has to begin again with them.
    r.frame_state.accumulation = {};
  }
  // Made anew on each supersampled frame, since they refer to the scene colour view, which belongs
  // to the frame targets and goes away when those are replaced.
  auto groups = create_history_input_groups({0, 1}, f.device, r.progressive_aa,
                                            r.progressive_history->textures,
                                            r.frame_targets->scene_color.view);
  if (!groups) {
    report_frame_error(groups.error());
    return false;
  }
  r.progressive_history->input_groups = std::move(*groups);
  return true;
}

// The next supersampled accumulation step: its jitter and progress. False ends the frame: on a
// failure, or when the average for this view is complete (then only a pending capture is served).
bool plan_supersampled_step(RasterFrame& f) {
  Renderer3dResources& r = f.r;
  FrameState3d& state = r.frame_state;
  if (!ensure_progressive_history(f)) return false;
  // Built from the camera before its jitter. Were the jitter included, each step would look like a
  // new view and the average could never complete.
  const std::uint64_t key = accumulation_key({.camera = &f.camera,
                                              .material_generation = f.material_generation,
                                              .transform_generation = f.transform_generation,
                                              .environment_identity = f.environment_identity,
                                              .bloom_wanted = f.s.bloom});
  const AccumulationPlan plan = plan_accumulation_step(state.accumulation, key, f.base);
  r.progressive_history->accumulated_frames = state.accumulation.steps;
  // From this line the record's camera is the jittered one, and that is what gets hashed and
  // written to the GPU.
  apply_jitter(f.camera, plan, f.choice.sample_count);
  f.cb.cells->progress.store(plan.progress);
  f.accumulate = plan.accumulate;
  // The average is already complete: nothing is encoded, but the display is bound so that paint
  // has a current source.
  if (!f.accumulate) {
    run_pending_hdr_capture(f.cb, f.device, f.encoder, r, f.base);
    bind_display_source(f);
    return false;
  }
  return true;
}

// A frame drawn without supersampling drops the history; false on a failure.
bool drop_progressive_history(RasterFrame& f) {
  Renderer3dResources& r = f.r;
  // The resolve group is refreshed only when a history was really dropped, so a run of plain
  // frames pays nothing here.
  if (r.progressive_history) {
    r.progressive_history.reset();
    if (auto refreshed = refresh_hdr_resolve_bind_group(r, f.device); !refreshed) {
      report_frame_error(refreshed.error());
      return false;
    }
  }
  // A plain frame is complete by itself, so it reports full progress.
  f.cb.cells->progress.store(accumulation_frame_count);
  return true;
}

// The bloom targets, and the opaque depth and colour copies refraction samples; false on a
// failure.
bool update_effect_targets(RasterFrame& f) {
  Renderer3dResources& r = f.r;
  // Takes the refraction and SSAO decisions along with the byte budget, so bloom is judged against
  // what the other effects already use. Its status can differ from the wish in the settings, and
  // the passes follow the status.
  auto bloom = update_bloom_targets(r, f.device,
                                    {.bloom_wanted = f.s.bloom,
                                     .status_cell = &f.cb.cells->bloom_status,
                                     .size = *f.choice.target_size,
                                     .refraction = f.refraction,
                                     .ssao = f.choice.ssao_runs,
                                     .budget_bytes = f.cb.budget_bytes});
  if (!bloom) {
    report_frame_error(bloom.error());
    return false;
  }
  f.bloom = *bloom;
  // The colour copy is freed as soon as refraction does not run, so a scene without refractive
  // content does not keep its memory.
  if (f.refraction) {
    if (auto made = ensure_sampleable_opaque_depth(r, f.device); !made) {
      report_frame_error(made.error());
      return false;
    }
    if (auto made = ensure_frozen_opaque_color(r, f.device); !made) {
      report_frame_error(made.error());
      return false;
    }
  } else if (r.frame_targets) {
    r.frame_targets->frozen_opaque.reset();
  }
  return true;
}

// The hash of everything the frame's image depends on.
std::uint64_t frame_hash(const RasterFrame& f, const ResolveParams& resolve) {
  const Renderer3dResources& r = f.r;
  // The sort direction counts only while the transparent order is valid; otherwise a leftover
  // direction could make identical frames look different.
  FrameRendererState renderer_state{
      .scene_upload_id = r.upload_key.value_or(0),
      .transform_generation = f.transform_generation,
      .sample_count = f.choice.sample_count,
      .scene_pipeline_variant = std::uint8_t(f.cb.effective_shadow_quality),
      .resolve_source = std::uint8_t(resolve_source_kind(r)),
      .transparent_sort_direction = r.transparent_order.valid
                                        ? std::optional<Vec3>(r.transparent_order.direction)
                                        : std::nullopt};
  return frame_inputs_hash(f.cb.view, f.camera, resolve, renderer_state, f.choice.target_size->width,
                           f.choice.target_size->height,
                           {.refraction = f.refraction,
                            .ssao_status = std::uint8_t(f.choice.ssao_status),
                            .bloom_status = std::uint8_t(f.bloom)});
}

// Writes the uniforms and records every pass of the frame when its inputs changed (always while
// supersampling); false on a failure.
bool encode_passes_if_changed(RasterFrame& f) {
  const SceneCallback3d& cb = f.cb;
  Renderer3dResources& r = f.r;
  FrameState3d& state = r.frame_state;
  // A copy, so that adding the bloom state does not alter the shared inputs.
  ResolveInputs frame_resolve = f.resolve_inputs;
  frame_resolve.bloom_active = f.bloom == BloomStatus::active;
  const ResolveParams resolve = resolve_params(cb.view, f.camera, frame_resolve);
  const std::uint64_t hash = frame_hash(f, resolve);
  // An unchanged plain frame records nothing and still returns true. With no accumulation advance
  // set, the remaining steps go on to serve a pending capture and bind the display.
  if (!(f.choice.supersampled || !state.last_frame_hash || *state.last_frame_hash != hash)) {
    return true;
  }
  // Each accumulation step differs by its jitter, so supersampled frames keep no hash. Clearing it
  // also makes the first plain frame afterwards encode its passes.
  if (f.choice.supersampled) {
    state.last_frame_hash.reset();
  } else {
    state.last_frame_hash = hash;
  }
  f.queue.write_buffer(r.camera_buffer, 0, std::as_bytes(std::span(&f.camera, 1)));
  f.queue.write_buffer(r.hdr_resolve.exposure_buffer, 0, std::as_bytes(std::span(&resolve, 1)));
  // Failing to get the specialised resolve pipeline does not end the frame: the slot is emptied,
  // the error is reported and the passes are still encoded.
  if (auto specialised = hdr_resolve_pipeline_for(f.device, r.hdr_resolve, resolve_flags_of(resolve));
      specialised) {
    r.frame_resolve_pipeline = std::move(*specialised);
  } else {
    r.frame_resolve_pipeline = {};
    report_frame_error(specialised.error());
  }
  // Shadow passes need surfaces, a mode other than wireframe and a shadow quality other than off.
  // Casters stop at the first ground vertex, so the ground casts no shadow.
  FramePassInputs passes{.draws = draw_inputs(cb, r),
                         .transforms = f.transforms,
                         .camera = &f.camera,
                         .refraction = f.refraction,
                         .ssao_runs = f.choice.ssao_runs,
                         .shadows = f.s.display_mode != DisplayMode3d::wireframe && cb.has_surfaces &&
                                    cb.effective_shadow_quality != ShadowQuality3d::off,
                         .shadow_key = f.shadow_inputs,
                         .key_shadow = cb.key_shadow,
                         .fill_shadow = cb.fill_shadow,
                         .shadow_caster_vertex_count = cb.scene.gpu_data->ground_first_vertex,
                         .accumulate = f.accumulate,
                         .bloom = f.bloom == BloomStatus::active,
                         .timer = cb.pass_timer.get()};
  auto report = encode_frame_passes(f.encoder, r, f.device, passes);
  if (!report) {
    report_frame_error(report.error());
    return false;
  }
  f.out.passes = report->passes;
  f.out.encoded = true;
  f.advance = report->accumulation;
  return true;
}

// A recorded accumulation step repaints when its GPU work is done and publishes its progress;
// false on a failure.
bool publish_accumulation_step(const RasterFrame& f) {
  if (!f.advance) return true;
  const SceneCallback3d& cb = f.cb;
  // Set before the callback is registered. If the work finished first and the flag were stored
  // afterwards, it would stay true and the still view would wait for a step that had long ended.
  cb.cells->gpu_work_pending.store(true);
  f.screen.on_submitted_work_done(on_gpu_work_done(cb.cells, cb.context));
  cb.cells->progress.store(f.advance->progress);
  if (auto refreshed = refresh_hdr_resolve_bind_group(f.r, f.device); !refreshed) {
    report_frame_error(refreshed.error());
    return false;
  }
  // This timed repaint comes on top of the one the completion callback requests.
  if (f.advance->repaint_soon) repaint_after_16_ms(cb);
  return true;
}

// Serves a pending capture unless an unfinished average is on screen; the finished average
// becomes the settled image.
void capture_or_settle(const RasterFrame& f) {
  Renderer3dResources& r = f.r;
  // Must run before the settling below, which frees the live targets the capture reads. While an
  // average is unfinished the capture stays pending, and the step that completes it serves it.
  if (!f.advance || f.advance->settles) run_pending_hdr_capture(f.cb, f.device, f.encoder, r, f.base);
  if (f.advance && f.advance->settles && r.frame_targets) {
    // The large supersampled targets go, and the next moving frame allocates the plain ones
    // again.
    r.settled_image = SettledImage{
        .bind_group = gpu::BindGroup(r.frame_targets->resolve_bind_group.object()),
        .key = f.settled_key};
    // Captures and the display must turn to the settled image now, as the live targets go two
    // lines further down. The image holds its own handle to the resolve bind group and so outlasts
    // them.
    r.showing_settled = true;
    // Without a hash, the next plain frame has to encode into its newly allocated targets, even if
    // its inputs match an earlier frame.
    r.frame_state.last_frame_hash.reset();
    r.frame_targets.reset();
    r.scene_bind_group_stale = true;
  }
}

}  // namespace

void SceneCallback3d::prepare(const gpu::Device& device, const shell::ScreenDescriptor& screen,
                              gpu::CommandEncoder& encoder, shell::ResourceMap& resources) {
  Renderer3dResources* found = find_resources(resources, about);
  if (!found) {
    report_frame_error(missing_resources_text(about));
    return;
  }
  Renderer3dResources& r = *found;
  r.frame_state.pipelines_pending = false;
  FrameStats3d scratch_stats;
  // Statistics are optional. The scratch record lets each step write its values without testing
  // for a caller who wants them.
  FrameStats3d& out = stats ? *stats : scratch_stats;
  out = {};
  const gpu::Queue queue = device.queue();

  // The About view is left out, so there the path-tracing setting falls through to the rasterised
  // route.
  if (!about && view.settings.display_mode == DisplayMode3d::path_tracing) {
    path_tracing::path_tracing_frame(*this, device, screen, encoder, r,
                                     {.clock = path_tracing_clock, .state = path_tracing_state});
    return;
  }
  leave_path_tracing(r);

  RasterFrame f{.cb = *this,
                .device = device,
                .screen = screen,
                .encoder = encoder,
                .queue = queue,
                .r = r,
                .out = out,
                .s = view.settings};
  apply_frame_environment(f);
  // Short-circuiting keeps the order: the upload fills the meshes whose edges may be built, and a
  // pending accumulation step stops the frame before that work starts.
  if (!upload_changed_scene(f) || !previous_accumulation_step_done(f) || !ensure_edge_indices(f)) {
    return;
  }
  set_up_view(f);
  compute_frame_keys(f);
  if (show_current_settled_image(f)) return;
  choose_targets(f);
  if (!scene_pipelines_ready(f) || !allocate_targets(f)) return;
  // Each branch also publishes the progress, so exactly one of them must run before the effect
  // targets are updated.
  if (!(f.choice.supersampled ? plan_supersampled_step(f) : drop_progressive_history(f))) return;
  if (!update_effect_targets(f) || !encode_passes_if_changed(f) || !publish_accumulation_step(f)) {
    return;
  }
  capture_or_settle(f);
  // Comes last because settling may just have changed the source from the live targets to the
  // settled image.
  bind_display_source(f);
}

}  // namespace korvaine::gpu_3d_renderer

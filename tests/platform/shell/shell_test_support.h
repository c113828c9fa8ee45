// A paint callback for the shell tests: prepare() clears an offscreen target to red in its
// own pass, paint() draws a triangle over the lower-left half of its viewport that samples
// that target. Red pixels in the window therefore prove both steps ran, in order.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/shell/imgui_renderer.h"
#include "platform/shell/paint_callback.h"
#include "platform/shell/render_state.h"

namespace korvaine::shell::testing {

// Draws the test window and checks its pixels, for tests with and without a real window.
// install_triangle_resources has to run before the first frame, because TrianglePaint looks its
// GPU objects up in the render state's resource map and silently draws nothing when they are
// absent. draw_test_window is called between ImGui's NewFrame and Render, queues the paint
// callback among ordinary items and returns where each item landed. pixel_at and bright_pixels
// then read the finished image at those places.
struct TriangleResources {
  gpu::Texture offscreen;
  gpu::TextureView offscreen_view;
  gpu::Sampler sampler;
  gpu::BindGroupLayout layout;
  gpu::BindGroup group;
  gpu::PipelineLayout pipeline_layout;
  gpu::RenderPipeline pipeline;
  // Counts the calls to TrianglePaint::prepare that found these resources, so a test can compare
  // it with the number of frames drawn.
  int prepared = 0;
};

// Builds everything in a local and inserts it only at the end, so a returned error leaves the map
// as it was. Installing again replaces the earlier set.
inline base::Result<void> install_triangle_resources(const RenderState& state) {
  const gpu::Device& device = state.device;
  TriangleResources r;
  // Needs both usages: prepare() renders into it and paint() samples it.
  auto offscreen = device.create_texture({.label = "korvaine test offscreen",
                                          .size = {8, 8, 1},
                                          .format = gpu::TextureFormat::rgba8_unorm,
                                          .usage = gpu::TextureUsage::render_attachment |
                                                   gpu::TextureUsage::texture_binding});
  if (!offscreen) return std::move(offscreen).take_error();
  r.offscreen = std::move(*offscreen);
  r.offscreen_view = std::move(*r.offscreen.create_view());
  r.sampler = std::move(*device.create_sampler({.label = "korvaine test sampler"}));
  // Bindings 0 and 1 have to match the fragment shader's declarations and the bind group below.
  r.layout = std::move(*device.create_bind_group_layout(
      {.label = "korvaine test layout",
       .entries = {{.binding = 0, .visibility = gpu::ShaderStage::fragment,
                    .type = gpu::BindingType::sampled_texture},
                   {.binding = 1, .visibility = gpu::ShaderStage::fragment,
                    .type = gpu::BindingType::filtering_sampler}}}));
  r.group = std::move(*device.create_bind_group(
      {.label = "korvaine test group",
       .layout = &r.layout,
       .entries = {{.binding = 0, .texture_view = &r.offscreen_view},
                   {.binding = 1, .sampler = &r.sampler}}}));
  r.pipeline_layout = std::move(*device.create_pipeline_layout({.bind_group_layouts = {&r.layout}}));
  // The corners come from a constant array indexed by gl_VertexIndex, so no vertex buffer has to
  // be bound.
  auto vs = device.create_shader_module({.label = "korvaine test triangle vertex",
                                         .stage = gpu::ShaderStageKind::vertex,
                                         .source = R"(#version 450
const vec2 p[3] = vec2[](vec2(-1.0, -1.0), vec2(1.0, -1.0), vec2(-1.0, 1.0));
void main() { gl_Position = vec4(p[gl_VertexIndex], 0.0, 1.0); }
)"});
  // Samples the centre for every fragment; the target is one flat colour, so the triangle comes
  // out uniformly in it.
  auto fs = device.create_shader_module({.label = "korvaine test triangle fragment",
                                         .stage = gpu::ShaderStageKind::fragment,
                                         .source = R"(#version 450
layout(set = 0, binding = 0) uniform texture2D offscreen;
layout(set = 0, binding = 1) uniform sampler offscreen_sampler;
layout(location = 0) out vec4 out_color;
void main() { out_color = texture(sampler2D(offscreen, offscreen_sampler), vec2(0.5)); }
)"});
  if (!vs || !fs) return base::make_error(vs ? fs.error() : vs.error());
  // Runs inside the window's own pass, so colour format, depth format and sample count must equal
  // that pass's, even though the triangle has no use for depth.
  auto pipeline = device.create_render_pipeline(
      {.label = "korvaine test triangle",
       .layout = &r.pipeline_layout,
       .vertex = &*vs,
       .fragment = &*fs,
       .targets = {{.format = state.target_format}},
       .depth_stencil = gpu::DepthStencilState{.format = state.depth_format},
       .multisample = {.count = state.output_sample_count}});
  if (!pipeline) return std::move(pipeline).take_error();
  r.pipeline = std::move(*pipeline);
  // Exclusive, since inserting changes a map that others may be reading under a shared lock.
  std::unique_lock lock(state.resources->lock);
  state.resources->map.insert(std::move(r));
  return {};
}

class TrianglePaint : public PaintCallback {
 public:
  void prepare(const gpu::Device&, const ScreenDescriptor&, gpu::CommandEncoder& encoder,
               ResourceMap& resources) override {
    auto* r = resources.get<TriangleResources>();
    if (!r) return;
    ++r->prepared;
    // Records no draws: the clear alone turns the target red. The pass is ended at once because
    // the window pass is opened later on the same encoder.
    encoder.begin_render_pass({.label = "korvaine test offscreen pass",
                               .color_attachments = {{.view = &r->offscreen_view,
                                                      .clear_value = {1, 0, 0, 1}}}})
        .end();
  }
  void paint(const PaintInfo& info, gpu::RenderPass& pass, const ResourceMap& resources) override {
    const auto* r = resources.get<TriangleResources>();
    // A callback that is clipped away has nothing to draw, and a negative extent would become a
    // huge number in the unsigned casts below.
    if (!r || info.clip.width <= 0 || info.clip.height <= 0) return;
    // The viewport takes the callback's full rectangle and the scissor only its visible part, so
    // clipping cuts the triangle off instead of squeezing it.
    pass.set_viewport(info.viewport.x, info.viewport.y, info.viewport.width, info.viewport.height);
    pass.set_scissor_rect(uint32_t(info.clip.x), uint32_t(info.clip.y), uint32_t(info.clip.width),
                          uint32_t(info.clip.height));
    pass.set_pipeline(r->pipeline);
    pass.set_bind_group(0, r->group);
    pass.draw(3);
  }
};

// A solid-colour 4 × 4 RGBA8 texture for ImGui::Image.
inline base::Result<std::pair<gpu::Texture, gpu::TextureView>> solid_texture(
    const RenderState& state, uint8_t r, uint8_t g, uint8_t b) {
  auto texture = state.device.create_texture({.label = "korvaine test image",
                                              .size = {4, 4, 1},
                                              .format = gpu::TextureFormat::rgba8_unorm,
                                              .usage = gpu::TextureUsage::texture_binding |
                                                       gpu::TextureUsage::copy_dst});
  if (!texture) return std::move(texture).take_error();
  std::vector<uint8_t> texels;
  // 16 texels of 4 bytes make the 64 bytes that a 4 × 4 RGBA8 upload needs.
  for (int i = 0; i < 16; ++i) texels.insert(texels.end(), {r, g, b, 255});
  state.queue.write_texture({.texture = &*texture},
                            {reinterpret_cast<const std::byte*>(texels.data()), texels.size()}, {},
                            {4, 4, 1});
  auto view = texture->create_view();
  if (!view) return std::move(view).take_error();
  return std::pair{std::move(*texture), std::move(*view)};
}

// The max edge is exclusive in bright_pixels, which stops before reaching it.
struct Rect {
  ImVec2 min, max;
};

// The test window: text, an image, the paint callback and text after the callback.
struct TestWindowLayout {
  // In ImGui points as reported during the frame; multiply by pixels per point before indexing a
  // captured image.
  Rect text, image, paint, after;
};

inline TestWindowLayout draw_test_window(ImGuiRenderer& renderer, ImTextureID image,
                                         const std::shared_ptr<PaintCallback>& paint) {
  TestWindowLayout layout;
  ImGui::SetNextWindowPos({16, 16});
  // Fixed position and size keep the rectangles predictable: the window ends at (316, 276),
  // leaving a target's far corner free for background checks.
  ImGui::SetNextWindowSize({300, 260});
  ImGui::Begin("Korvaine test", nullptr, ImGuiWindowFlags_NoCollapse);
  ImGui::TextUnformatted("WWWW Korvaine \u25C0 \u25B6 \u2192 \u2026");
  // ImGui reports the rectangle of the last item only, so it has to be read before the next item
  // is submitted.
  layout.text = {ImGui::GetItemRectMin(), ImGui::GetItemRectMax()};
  ImGui::Image(image, {48, 48});
  layout.image = {ImGui::GetItemRectMin(), ImGui::GetItemRectMax()};
  // Taken before Dummy, which moves the cursor on. Dummy reserves the 64 × 64 area so that the
  // following text lands below the callback, not over it.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy({64, 64});
  layout.paint = {at, {at.x + 64, at.y + 64}};
  // Goes into the window's own draw list, between the image and the last text, so that text is
  // drawn after the callback has changed the pass state.
  renderer.add_paint_callback(ImGui::GetWindowDrawList(), layout.paint.min, layout.paint.max, paint);
  ImGui::TextUnformatted("WWWW after the callback");
  layout.after = {ImGui::GetItemRectMin(), ImGui::GetItemRectMax()};
  ImGui::End();
  return layout;
}

// Pixel checks on an RGBA8 image of the test window at `scale` pixels per point.
struct Rgba {
  uint8_t r, g, b, a;
};

// Assumes tightly packed rows and a point inside the image; fractions are cut off. With width 340,
// point (20.7, 30.2) gives (30 × 340 + 20) × 4 = 40880.
inline Rgba pixel_at(const std::vector<uint8_t>& rgba, uint32_t width, float x, float y) {
  const size_t i = (size_t(y) * width + size_t(x)) * 4;
  return {rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]};
}

inline int bright_pixels(const std::vector<uint8_t>& rgba, uint32_t width, Rect rect, float scale) {
  int count = 0;
  // Scales the rectangle to pixels first, then steps one pixel at a time. A 10-point height at
  // scale 2 visits 20 rows.
  for (float y = rect.min.y * scale; y < rect.max.y * scale; ++y) {
    for (float x = rect.min.x * scale; x < rect.max.x * scale; ++x) {
      const Rgba p = pixel_at(rgba, width, x, y);
      // Adds 1 only when all three channels are bright, so white text counts while the pure blue
      // image and red triangle do not.
      count += p.r > 180 && p.g > 180 && p.b > 180;
    }
  }
  return count;
}

}  // namespace korvaine::shell::testing

/*
 * Turns ImGui draw data into buffer uploads before a render pass and indexed draws inside it. One
 * Impl owns the pipelines, samplers and texture table, while each FrameDraw holds the buffers and
 * callbacks of one draw list set, so the window and the layers run through the same prepare and
 * render code. A frame goes in a fixed order: callbacks are registered while the list is built,
 * then come prepare, render and end_frame. Prepare packs the lists back to back and render works
 * out the same offsets again by walking them, so both must get the same, unchanged draw data.
 */
#include "platform/shell/imgui_renderer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>

namespace korvaine::shell {

using base::make_error;
using base::Result;

namespace {

// Positions arrive in points; xy of scale_translate scales them and zw shifts them into clip
// space. Prepare computes the four values from the display rectangle.
constexpr const char* kVertexShader = R"(#version 450
layout(set = 0, binding = 0) uniform Transform { vec4 scale_translate; } transform;
layout(location = 0) in vec2 position;
layout(location = 1) in vec2 uv;
layout(location = 2) in vec4 color;
layout(location = 0) out vec2 v_uv;
layout(location = 1) out vec4 v_color;
void main() {
  v_uv = uv;
  v_color = color;
  gl_Position = vec4(position * transform.scale_translate.xy + transform.scale_translate.zw, 0.0, 1.0);
}
)";

// ImGui's colours are sRGB-encoded; an sRGB target wants linear values.
constexpr const char* kFragmentShader = R"(#version 450
layout(set = 1, binding = 0) uniform texture2D image;
layout(set = 1, binding = 1) uniform sampler image_sampler;
layout(location = 0) in vec2 v_uv;
layout(location = 1) in vec4 v_color;
layout(location = 0) out vec4 out_color;
vec3 linear_from_gamma(vec3 c) {
  return mix(c / 12.92, pow((c + 0.055) / 1.055, vec3(2.4)), greaterThanEqual(c, vec3(0.04045)));
}
void main() {
#if LINEAR_OUTPUT
  vec4 color = vec4(linear_from_gamma(v_color.rgb), v_color.a);
#else
  vec4 color = v_color;
#endif
  out_color = color * texture(sampler2D(image, image_sampler), v_uv);
}
)";

// Marks a paint callback in a draw list; the renderer dispatches it, ImGui never calls it.
void paint_callback_marker(const ImDrawList*, const ImDrawCmd*) {}

}  // namespace

// What one draw list set needs per frame: its vertices, indices, transform and paint callbacks.
// The window's frame has one, every layer its own, so a layer drawn into another pass in the
// same frame leaves the window's buffers and callbacks alone.
struct FrameDraw {
  // Exactly one vec4. The bind group refers to this buffer for good, so a new frame rewrites the
  // contents and never the group.
  gpu::Buffer transform_buffer;
  gpu::BindGroup transform_group;
  // Empty until the first prepare that has vertices, and replaced by a larger one when a frame
  // outgrows it.
  gpu::Buffer vertex_buffer;
  gpu::Buffer index_buffer;
  struct Callback {
    // In points, in the same space as the draw list; render converts them to pixels.
    ImVec2 min, max;
    std::shared_ptr<PaintCallback> callback;
  };
  // A callback's position here is the index stored in its draw command, so entries are only
  // appended until the whole vector is cleared at the end of the frame.
  std::vector<Callback> callbacks;
};

// Shared by the window and the layers. The FrameDraw passed to prepare and render decides whose
// buffers and callbacks are used; the rest of the state is common.
struct ImGuiRenderer::Impl {
  RenderState state;
  gpu::BindGroupLayout transform_layout;
  gpu::BindGroupLayout texture_layout;
  gpu::PipelineLayout pipeline_layout;
  gpu::RenderPipeline pipeline;
  // Uploaded images hold premultiplied colour: the same shader with premultiplied "over".
  gpu::RenderPipeline premultiplied_pipeline;
  gpu::Sampler linear_sampler;
  gpu::Sampler nearest_sampler;
  FrameDraw window;
  gpu::Texture font_texture;
  struct TextureEntry {
    gpu::BindGroup group;
    // Selects the pipeline in render: false for views bound through add_texture, true for uploaded
    // images.
    bool premultiplied = false;
  };
  // Keyed by the integer value of the ImTextureID. Ids from add_texture and ids from the upload
  // registrations share this map, so the two must not overlap.
  std::unordered_map<uintptr_t, TextureEntry> textures;
  // Uploaded textures whose last handle went during the previous frame; released at the next
  // prepare, so a draw list built before the drop still finds them.
  std::vector<uintptr_t> pending_releases;
  // Starts at 1 because an id of 0 would equal the null ImTextureID that add_texture returns on
  // failure. It only grows, so a removed id is not handed out again.
  uintptr_t next_texture_id = 1;
  // Also the fallback in render for commands whose texture is not in the table.
  ImTextureID font_id = nullptr;

  // Binding 0 is the image and binding 1 the sampler, matching set 1 of the fragment shader. The
  // filter is fixed per group, so changing it means binding the view again.
  Result<gpu::BindGroup> texture_group(const gpu::TextureView& view, bool linear) {
    return state.device.create_bind_group(
        {.label = "korvaine imgui texture",
         .layout = &texture_layout,
         .entries = {{.binding = 0, .texture_view = &view},
                     {.binding = 1, .sampler = linear ? &linear_sampler : &nearest_sampler}}});
  }

  // The order gives a dropped texture one more frame. An id collected at the prepare of frame 6 is
  // still drawable in that frame and is erased at the prepare of frame 7. Taking the new releases
  // before erasing the old ones would lose that delay.
  void sync_uploaded_textures() {
    for (uintptr_t id : pending_releases) textures.erase(id);
    pending_releases = state.textures->take_releases();
    bind_uploaded_textures();
  }

  // New uploads only: a layer drawn in the middle of a frame must not release textures the
  // window's draw lists of that frame may still use.
  void bind_uploaded_textures() {
    // If the group cannot be created, the id stays out of the table and commands using it are
    // drawn with the font atlas instead.
    for (auto& registration : state.textures->take_registrations()) {
      auto group = texture_group(registration.view, registration.linear_filter);
      if (group) textures[registration.id] = {std::move(*group), true};
    }
  }

  // Leaves the ordinary, non-premultiplied pipeline bound, so render must clear its premultiplied
  // flag whenever it calls this again. Either buffer may still be empty when a frame holds only
  // paint callbacks.
  void bind_state(const FrameDraw& draw, gpu::RenderPass& pass, const ScreenDescriptor& screen) {
    pass.set_pipeline(pipeline);
    pass.set_bind_group(0, draw.transform_group);
    if (draw.vertex_buffer) pass.set_vertex_buffer(0, draw.vertex_buffer);
    if (draw.index_buffer) {
      pass.set_index_buffer(draw.index_buffer,
                            sizeof(ImDrawIdx) == 2 ? gpu::IndexFormat::uint16 : gpu::IndexFormat::uint32);
    }
    pass.set_viewport(0, 0, float(screen.width_px), float(screen.height_px));
  }

  // Grows in doublings from 64 KiB and never shrinks: a request for 100,000 bytes gives 131,072.
  // Old contents are not copied over, which is fine because prepare rewrites the data in full. On
  // failure the previous buffer is kept and false is returned.
  bool ensure_buffer(gpu::Buffer& buffer, uint64_t size, uint32_t usage, const char* label) {
    if (buffer && buffer.size_bytes() >= size) return true;
    uint64_t capacity = 64 * 1024;
    while (capacity < size) capacity *= 2;
    auto made = state.device.create_buffer(
        {.label = label, .size_bytes = capacity, .usage = usage | gpu::BufferUsage::copy_dst});
    if (!made) return false;
    buffer = std::move(*made);
    return true;
  }

  Result<void> create_transform(FrameDraw& draw, const char* label) {
    auto transform = state.device.create_buffer(
        {.label = label, .size_bytes = 16, .usage = gpu::BufferUsage::uniform | gpu::BufferUsage::copy_dst});
    if (!transform) return std::move(transform).take_error();
    // Move the buffer into the draw before making the group, since the group is created from the
    // address of this member.
    draw.transform_buffer = std::move(*transform);
    auto group = state.device.create_bind_group({.label = "korvaine imgui transform group",
                                                 .layout = &transform_layout,
                                                 .entries = {{.binding = 0, .buffer = &draw.transform_buffer}}});
    if (!group) return std::move(group).take_error();
    draw.transform_group = std::move(*group);
    return {};
  }

  void add_paint_callback(FrameDraw& draw, ImDrawList* list, ImVec2 min, ImVec2 max,
                          std::shared_ptr<PaintCallback> callback);
  void prepare(FrameDraw& draw, const ImDrawData* data, const ScreenDescriptor& screen,
               gpu::CommandEncoder& encoder, CallbackResources& resources);
  void render(const FrameDraw& draw, const ImDrawData* data, const ScreenDescriptor& screen,
              gpu::RenderPass& pass, CallbackResources& resources);
};

ImGuiRenderer::ImGuiRenderer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ImGuiRenderer::~ImGuiRenderer() = default;

// Each step needs the members stored by the steps before it, such as the layouts the pipeline
// layout points at. The first failure returns its error and drops everything built so far.
Result<std::unique_ptr<ImGuiRenderer>> ImGuiRenderer::create(const RenderState& state) {
  auto impl = std::make_unique<Impl>();
  impl->state = state;
  const gpu::Device& device = state.device;
  auto transform_layout = device.create_bind_group_layout(
      {.label = "korvaine imgui transform layout",
       .entries = {{.binding = 0, .visibility = gpu::ShaderStage::vertex,
                    .type = gpu::BindingType::uniform_buffer}}});
  if (!transform_layout) return std::move(transform_layout).take_error();
  impl->transform_layout = std::move(*transform_layout);
  auto texture_layout = device.create_bind_group_layout(
      {.label = "korvaine imgui texture layout",
       .entries = {{.binding = 0, .visibility = gpu::ShaderStage::fragment,
                    .type = gpu::BindingType::sampled_texture},
                   {.binding = 1, .visibility = gpu::ShaderStage::fragment,
                    .type = gpu::BindingType::filtering_sampler}}});
  if (!texture_layout) return std::move(texture_layout).take_error();
  impl->texture_layout = std::move(*texture_layout);
  auto pipeline_layout = device.create_pipeline_layout(
      {.label = "korvaine imgui pipeline layout",
       .bind_group_layouts = {&impl->transform_layout, &impl->texture_layout}});
  if (!pipeline_layout) return std::move(pipeline_layout).take_error();
  impl->pipeline_layout = std::move(*pipeline_layout);

  auto vs = device.create_shader_module(
      {.label = "korvaine imgui vertex shader", .stage = gpu::ShaderStageKind::vertex,
       .source = kVertexShader});
  if (!vs) return std::move(vs).take_error();
  // ImGui's colours must be decoded when the target encodes on write or stores linear values. An
  // encoded 0.5 becomes about 0.214, which an sRGB target turns back into 0.5. Alpha is not
  // converted. The choice is compiled into the shader, so the renderer fits only this target
  // format.
  const bool linear_output = gpu::is_srgb_format(state.target_format) ||
                             state.target_format == gpu::TextureFormat::rgba16f;
  auto fs = device.create_shader_module(
      {.label = "korvaine imgui fragment shader", .stage = gpu::ShaderStageKind::fragment,
       .source = kFragmentShader,
       .preamble = std::string("#define LINEAR_OUTPUT ") + (linear_output ? "1" : "0")});
  if (!fs) return std::move(fs).take_error();
  // The vertex layout is taken from ImDrawVert with offsetof, so it follows that struct. The depth
  // state is there to match the pass: the test always succeeds and nothing is written, so the UI
  // draws in submission order.
  gpu::RenderPipelineDescriptor descriptor{
       .label = "korvaine imgui pipeline",
       .layout = &impl->pipeline_layout,
       .vertex = &*vs,
       .buffers = {{.array_stride = sizeof(ImDrawVert),
                    .attributes = {{gpu::VertexFormat::float32x2, offsetof(ImDrawVert, pos), 0},
                                   {gpu::VertexFormat::float32x2, offsetof(ImDrawVert, uv), 1},
                                   {gpu::VertexFormat::unorm8x4, offsetof(ImDrawVert, col), 2}}}},
       .fragment = &*fs,
       .targets = {{.format = state.target_format, .blend = gpu::BlendState::alpha_blending()}},
       .depth_stencil = gpu::DepthStencilState{.format = state.depth_format,
                                               .depth_write_enabled = false,
                                               .depth_compare = gpu::CompareFunction::always},
       .multisample = {.count = state.output_sample_count}};
  auto pipeline = device.create_render_pipeline(descriptor);
  if (!pipeline) return std::move(pipeline).take_error();
  impl->pipeline = std::move(*pipeline);
  // The same descriptor is reused, so the two pipelines differ only in label and blending and can
  // be swapped in mid-pass without binding groups or buffers again.
  descriptor.label = "korvaine imgui premultiplied pipeline";
  descriptor.targets[0].blend = gpu::BlendState::premultiplied();
  auto premultiplied = device.create_render_pipeline(descriptor);
  if (!premultiplied) return std::move(premultiplied).take_error();
  impl->premultiplied_pipeline = std::move(*premultiplied);

  auto linear = device.create_sampler({.label = "korvaine imgui linear sampler",
                                       .mag_filter = gpu::FilterMode::linear,
                                       .min_filter = gpu::FilterMode::linear,
                                       .mipmap_filter = gpu::FilterMode::linear});
  auto nearest = device.create_sampler({.label = "korvaine imgui nearest sampler"});
  if (!linear || !nearest) return make_error("The ImGui samplers could not be created");
  impl->linear_sampler = std::move(*linear);
  impl->nearest_sampler = std::move(*nearest);
  if (auto made = impl->create_transform(impl->window, "korvaine imgui transform"); !made) {
    return std::move(made).take_error();
  }
  return std::unique_ptr<ImGuiRenderer>(new ImGuiRenderer(std::move(impl)));
}

// Needs a current ImGui context whose atlas already has its fonts. It can be called again after
// the atlas is rebuilt: the new texture then takes the place of the old one under a new id.
Result<void> ImGuiRenderer::upload_fonts() {
  ImGuiIO& io = ImGui::GetIO();
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
  if (!pixels || width <= 0 || height <= 0) return make_error("ImGui built no font atlas");
  auto texture = impl_->state.device.create_texture(
      {.label = "korvaine imgui font atlas",
       .size = {uint32_t(width), uint32_t(height), 1},
       .format = gpu::TextureFormat::rgba8_unorm,
       .usage = gpu::TextureUsage::texture_binding | gpu::TextureUsage::copy_dst});
  if (!texture) return std::move(texture).take_error();
  // Rows are tightly packed at 4 bytes per pixel, so a 512 by 256 atlas is 524,288 bytes.
  impl_->state.queue.write_texture(
      {.texture = &*texture},
      {reinterpret_cast<const std::byte*>(pixels), size_t(width) * size_t(height) * 4}, {},
      {uint32_t(width), uint32_t(height), 1});
  auto view = texture->create_view();
  if (!view) return std::move(view).take_error();
  if (impl_->font_id) remove_texture(impl_->font_id);
  impl_->font_id = add_texture(*view, true);
  if (!impl_->font_id) return make_error("The ImGui font atlas could not be bound");
  impl_->font_texture = std::move(*texture);
  // Draw lists take the texture id from the atlas, and a layer's begin reads it too, so lists must
  // be started after this for their text to use the new atlas.
  io.Fonts->SetTexID(impl_->font_id);
  return {};
}

ImTextureID ImGuiRenderer::add_texture(const gpu::TextureView& view, bool linear_filter) {
  auto group = impl_->texture_group(view, linear_filter);
  if (!group) return nullptr;
  const uintptr_t id = impl_->next_texture_id++;
  impl_->textures.emplace(id, Impl::TextureEntry{std::move(*group), false});
  return reinterpret_cast<ImTextureID>(id);
}

// Takes effect at once, unlike the delayed release of uploaded images: a command not yet rendered
// that still uses the id falls back to the font atlas. An unknown id is ignored.
void ImGuiRenderer::remove_texture(ImTextureID id) {
  impl_->textures.erase(reinterpret_cast<uintptr_t>(id));
}

void ImGuiRenderer::Impl::add_paint_callback(FrameDraw& draw, ImDrawList* list, ImVec2 min, ImVec2 max,
                                             std::shared_ptr<PaintCallback> callback) {
  if (!list || !callback) return;
  const size_t index = draw.callbacks.size();
  draw.callbacks.push_back({min, max, std::move(callback)});
  // The user data carries the index itself, not an address. The first callback has index 0 and so
  // a null pointer, which means null cannot be read as "no callback".
  list->AddCallback(paint_callback_marker, reinterpret_cast<void*>(index));
  // Without the reset, what the callback bound would draw the widgets that follow.
  list->AddCallback(ImDrawCallback_ResetRenderState, nullptr);
}

void ImGuiRenderer::Impl::prepare(FrameDraw& draw, const ImDrawData* data, const ScreenDescriptor& screen,
                                  gpu::CommandEncoder& encoder, CallbackResources& resources) {
  // Runs before the early return below, so callbacks are prepared even in a frame without
  // vertices. The lock is exclusive and held across the whole loop, because callbacks may change
  // the shared resource map.
  if (!draw.callbacks.empty()) {
    std::unique_lock lock(resources.lock);
    for (auto& c : draw.callbacks) {
      c.callback->prepare(state.device, screen, encoder, resources.map);
    }
  }
  if (!data || data->TotalVtxCount == 0) return;
  const uint64_t vertex_bytes = uint64_t(data->TotalVtxCount) * sizeof(ImDrawVert);
  // Rounded up to a multiple of 4: three 16-bit indices take 6 bytes, and (6 + 3) & ~3 gives 8.
  // The vector starts zeroed, so the padding is zero.
  const uint64_t index_bytes = (uint64_t(data->TotalIdxCount) * sizeof(ImDrawIdx) + 3) & ~3ull;
  if (!ensure_buffer(draw.vertex_buffer, vertex_bytes, gpu::BufferUsage::vertex, "korvaine imgui vertices") ||
      !ensure_buffer(draw.index_buffer, index_bytes, gpu::BufferUsage::index, "korvaine imgui indices")) {
    return;
  }
  std::vector<std::byte> vertices(vertex_bytes), indices(index_bytes);
  size_t vertex_at = 0, index_at = 0;
  // Lists are packed in order without gaps, and their indices stay relative to their own list.
  // Render adds the base offsets when drawing.
  for (int i = 0; i < data->CmdListsCount; ++i) {
    const ImDrawList* list = data->CmdLists[i];
    std::memcpy(vertices.data() + vertex_at, list->VtxBuffer.Data,
                size_t(list->VtxBuffer.Size) * sizeof(ImDrawVert));
    std::memcpy(indices.data() + index_at, list->IdxBuffer.Data,
                size_t(list->IdxBuffer.Size) * sizeof(ImDrawIdx));
    vertex_at += size_t(list->VtxBuffer.Size) * sizeof(ImDrawVert);
    index_at += size_t(list->IdxBuffer.Size) * sizeof(ImDrawIdx);
  }
  state.queue.write_buffer(draw.vertex_buffer, 0, vertices);
  state.queue.write_buffer(draw.index_buffer, 0, indices);
  // Points to clip space with y up.
  const float sx = 2.0f / data->DisplaySize.x, sy = -2.0f / data->DisplaySize.y;
  // For an 800 by 600 display at the origin, sx is 0.0025 and sy about -0.00333, so (0, 0) maps to
  // (-1, 1) and (400, 300) to (0, 0). Subtracting DisplayPos lets a display that starts elsewhere
  // map the same way. The framebuffer scale plays no part here, only in the pixel rectangles of
  // render.
  const float transform[4] = {sx, sy, -1.0f - data->DisplayPos.x * sx,
                              1.0f - data->DisplayPos.y * sy};
  state.queue.write_buffer(draw.transform_buffer, 0,
                           {reinterpret_cast<const std::byte*>(transform), sizeof(transform)});
  (void)screen;
}

void ImGuiRenderer::Impl::render(const FrameDraw& draw, const ImDrawData* data, const ScreenDescriptor& screen,
                                 gpu::RenderPass& pass, CallbackResources& resources) {
  // A frame of paint callbacks alone has no vertices (and maybe no vertex buffer yet): its
  // callbacks still draw.
  if (!data || data->CmdListsCount == 0 || data->DisplaySize.x <= 0 || data->DisplaySize.y <= 0) {
    return;
  }
  const ImVec2 origin = data->DisplayPos;
  const ImVec2 scale = data->FramebufferScale;
  const float width = float(screen.width_px), height = float(screen.height_px);
  bind_state(draw, pass, screen);
  // Tracks which of the two pipelines is bound, so a switch is issued only when the blending
  // changes between commands.
  bool premultiplied = false;
  uint32_t global_vertex = 0, global_index = 0;
  for (int i = 0; i < data->CmdListsCount; ++i) {
    const ImDrawList* list = data->CmdLists[i];
    for (const ImDrawCmd& cmd : list->CmdBuffer) {
      // Must be compared before the general callback branch below, because this value is ImGui's
      // marker and not a function that can be called.
      if (cmd.UserCallback == ImDrawCallback_ResetRenderState) {
        bind_state(draw, pass, screen);
        premultiplied = false;
        continue;
      }
      // Points to pixels, then limited to the target: at scale 2 a clip edge at 50 points becomes
      // pixel 100. The clamp also keeps negative values away from the unsigned scissor conversion.
      const float x0 = std::clamp((cmd.ClipRect.x - origin.x) * scale.x, 0.0f, width);
      const float y0 = std::clamp((cmd.ClipRect.y - origin.y) * scale.y, 0.0f, height);
      const float x1 = std::clamp((cmd.ClipRect.z - origin.x) * scale.x, 0.0f, width);
      const float y1 = std::clamp((cmd.ClipRect.w - origin.y) * scale.y, 0.0f, height);
      if (cmd.UserCallback == paint_callback_marker) {
        const size_t index = reinterpret_cast<size_t>(cmd.UserCallbackData);
        // Skips a marker whose callback list was cleared or is shorter than when the marker was
        // added.
        if (index >= draw.callbacks.size()) continue;
        const auto& c = draw.callbacks[index];
        PaintInfo info;
        // The viewport is not clamped, unlike the clip. A callback area scrolled partly off the
        // screen keeps its full size and may start at a negative position, so its content is cut
        // off and not squeezed.
        info.viewport = {(c.min.x - origin.x) * scale.x, (c.min.y - origin.y) * scale.y,
                         (c.max.x - c.min.x) * scale.x, (c.max.y - c.min.y) * scale.y};
        info.clip = {x0, y0, std::max(x1 - x0, 0.0f), std::max(y1 - y0, 0.0f)};
        info.screen = screen;
        // Shared and taken per callback, so it is released before the next command; paint must
        // only read the map.
        std::shared_lock lock(resources.lock);
        c.callback->paint(info, pass, resources.map);
        continue;
      }
      if (cmd.UserCallback) {
        // Other callbacks run directly, and no state is bound again after them unless the list
        // also holds a reset command.
        cmd.UserCallback(list, &cmd);
        continue;
      }
      if (x1 <= x0 || y1 <= y0 || cmd.ElemCount == 0 || !draw.vertex_buffer) continue;
      auto it = textures.find(reinterpret_cast<uintptr_t>(cmd.TextureId));
      if (it == textures.end()) it = textures.find(reinterpret_cast<uintptr_t>(font_id));
      if (it == textures.end()) continue;
      if (it->second.premultiplied != premultiplied) {
        premultiplied = it->second.premultiplied;
        pass.set_pipeline(premultiplied ? premultiplied_pipeline : pipeline);
      }
      pass.set_bind_group(1, it->second.group);
      // Rounds outwards so partly covered edge pixels are kept: x from 10.4 to 20.2 gives offset
      // 10 and width 21 - 10 = 11.
      pass.set_scissor_rect(uint32_t(x0), uint32_t(y0), uint32_t(std::ceil(x1) - uint32_t(x0)),
                            uint32_t(std::ceil(y1) - uint32_t(y0)));
      // After a first list with 400 vertices and 600 indices, a command in the second with
      // IdxOffset 30 starts at index 630 and adds 400 to each vertex index. This is how 16-bit
      // indices can reach beyond 65,535 vertices.
      pass.draw_indexed(cmd.ElemCount, 1, cmd.IdxOffset + global_index,
                        int32_t(cmd.VtxOffset + global_vertex), 0);
    }
    // Advances by the list's full size, including commands that were skipped, to stay in step with
    // the packing in prepare.
    global_vertex += uint32_t(list->VtxBuffer.Size);
    global_index += uint32_t(list->IdxBuffer.Size);
  }
}

void ImGuiRenderer::add_paint_callback(ImDrawList* list, ImVec2 min, ImVec2 max,
                                       std::shared_ptr<PaintCallback> callback) {
  impl_->add_paint_callback(impl_->window, list, min, max, std::move(callback));
}

void ImGuiRenderer::prepare(const ImDrawData* data, const ScreenDescriptor& screen, gpu::CommandEncoder& encoder,
                            CallbackResources& resources) {
  // Comes first so images uploaded since the last prepare are in the table when render looks them
  // up. Only this window path also releases textures.
  impl_->sync_uploaded_textures();
  impl_->prepare(impl_->window, data, screen, encoder, resources);
}

void ImGuiRenderer::render(const ImDrawData* data, const ScreenDescriptor& screen, gpu::RenderPass& pass,
                           CallbackResources& resources) {
  impl_->render(impl_->window, data, screen, pass, resources);
}

// Call it after render and before the next frame registers callbacks, since indices start from 0
// again. It also drops the renderer's references to the callbacks.
void ImGuiRenderer::end_frame() { impl_->window.callbacks.clear(); }

// Lives on the heap and does not move, so the draw data can keep pointing at list_pointer inside
// it.
struct ImGuiRenderLayer::State {
  // Not owned; prepare, render and callback registration all go through it.
  ImGuiRenderer::Impl* renderer = nullptr;
  std::string name;
  FrameDraw draw;
  std::optional<ImDrawList> list;
  // ImDrawData wants an array of list pointers, and this single member serves as an array of one.
  ImDrawList* list_pointer = nullptr;
  ImDrawData data;
};

Result<std::unique_ptr<ImGuiRenderLayer>> ImGuiRenderer::create_layer(std::string name) {
  auto state = std::make_unique<ImGuiRenderLayer::State>();
  state->renderer = impl_.get();
  state->name = std::move(name);
  // Only the transform is made up front. The vertex and index buffers appear at the first prepare
  // that has something to draw.
  const std::string label = "korvaine imgui " + state->name + " transform";
  if (auto made = impl_->create_transform(state->draw, label.c_str()); !made) return std::move(made).take_error();
  return std::unique_ptr<ImGuiRenderLayer>(new ImGuiRenderLayer(std::move(state)));
}

ImGuiRenderLayer::ImGuiRenderLayer(std::unique_ptr<State> state) : state_(std::move(state)) {}
ImGuiRenderLayer::~ImGuiRenderLayer() = default;

const std::string& ImGuiRenderLayer::name() const { return state_->name; }

// Starting again without end_frame is fine: the old callbacks and list are dropped first. The
// returned pointer is valid until the next begin or end_frame.
ImDrawList* ImGuiRenderLayer::begin(ImVec2 size_pt) {
  state_->draw.callbacks.clear();
  state_->list.emplace(ImGui::GetDrawListSharedData());
  ImDrawList& list = *state_->list;
  // The reset clears the texture and clip stacks and adds the first command, so it must come
  // before the two pushes.
  list._ResetForNewFrame();
  list.PushTextureID(ImGui::GetIO().Fonts->TexID);
  list.PushClipRect({0, 0}, size_pt);
  state_->list_pointer = &list;
  state_->data = ImDrawData();
  state_->data.DisplayPos = {0, 0};
  state_->data.DisplaySize = size_pt;
  return &list;
}

// Call it once painting is finished, as the totals are copied here and later additions would not
// be counted. The result is the layer's own storage, overwritten by the next call and emptied by
// end_frame.
const ImDrawData* ImGuiRenderLayer::draw_data(float pixels_per_point) {
  ImDrawData& data = state_->data;
  if (!state_->list) return nullptr;
  ImDrawList& list = *state_->list;
  // ImGui leaves a trailing empty command after the last primitive; drop it as Render() does.
  if (!list.CmdBuffer.empty() && list.CmdBuffer.back().ElemCount == 0 && list.CmdBuffer.back().UserCallback == nullptr) {
    list.CmdBuffer.pop_back();
  }
  data.Valid = true;
  data.CmdLists = &state_->list_pointer;
  data.CmdListsCount = 1;
  data.TotalVtxCount = list.VtxBuffer.Size;
  data.TotalIdxCount = list.IdxBuffer.Size;
  // Sizes stay in points, so a 400 by 300 layer at factor 2 is meant for an 800 by 600 pixel pass.
  data.FramebufferScale = {pixels_per_point, pixels_per_point};
  return &data;
}

void ImGuiRenderLayer::add_paint_callback(ImDrawList* list, ImVec2 min, ImVec2 max,
                                          std::shared_ptr<PaintCallback> callback) {
  state_->renderer->add_paint_callback(state_->draw, list, min, max, std::move(callback));
}

void ImGuiRenderLayer::prepare(const ImDrawData* data, const ScreenDescriptor& screen, gpu::CommandEncoder& encoder,
                               CallbackResources& resources) {
  state_->renderer->bind_uploaded_textures();
  state_->renderer->prepare(state_->draw, data, screen, encoder, resources);
}

void ImGuiRenderLayer::render(const ImDrawData* data, const ScreenDescriptor& screen, gpu::RenderPass& pass,
                              CallbackResources& resources) {
  state_->renderer->render(state_->draw, data, screen, pass, resources);
}

// Destroys the list, so pointers from begin are dead and draw_data returns null until the next
// begin. The GPU buffers stay for reuse by later frames.
void ImGuiRenderLayer::end_frame() {
  state_->draw.callbacks.clear();
  state_->list.reset();
  state_->list_pointer = nullptr;
  state_->data = ImDrawData();
}

}  // namespace korvaine::shell

// Korvaine's ImGui renderer on the GPU layer: draws ImGui's draw data into a render pass
// (4x MSAA with a depth attachment in the window), with user textures, clip rectangles and
// 16-bit indices with vertex offsets, and runs paint callbacks: their prepare() before the
// pass, their paint() inside it. After every paint callback ImGui's state is bound again,
// so whatever the callback bound does not leak into the widgets drawn after it. Textures
// uploaded through texture_upload.h are bound at the start of the next prepare and drawn with
// premultiplied blending. GUI thread only.
//
// Layers (create_layer) draw another draw list into a pass of their own during the same frame,
// such as the export layer of a view capture: each has its own draw list, vertex, index and
// transform buffers and paint callbacks, and shares the renderer's pipelines and textures.
#pragma once

#include <imgui.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "libs/base/result.h"
#include "platform/gpu/device.h"
#include "platform/shell/paint_callback.h"
#include "platform/shell/render_state.h"

namespace korvaine::shell {

// Where the paint callbacks of a draw list are registered for the frame: the renderer's window
// frame or one of its layers.
class PaintCallbackRegistry {
 public:
  virtual ~PaintCallbackRegistry() = default;
  // Registers a paint callback covering [min, max] (points) in `list` for this frame.
  virtual void add_paint_callback(ImDrawList* list, ImVec2 min, ImVec2 max,
                                  std::shared_ptr<PaintCallback> callback) = 0;
};

class ImGuiRenderLayer;

class ImGuiRenderer : public PaintCallbackRegistry {
 public:
  // A renderer for passes of the render state's target format, sample count and depth format.
  static base::Result<std::unique_ptr<ImGuiRenderer>> create(const RenderState& state);
  ~ImGuiRenderer();

  // Uploads the current context's font atlas and sets its texture id.
  base::Result<void> upload_fonts();

  // Makes a texture view drawable with ImGui::Image. The renderer keeps the texture alive
  // until remove_texture. Colours are sampled as the format says: sRGB images belong in an
  // rgba8_srgb texture. Null when the view cannot be bound (not a sampled 2D colour view).
  ImTextureID add_texture(const gpu::TextureView& view, bool linear_filter = true);
  void remove_texture(ImTextureID id);

  void add_paint_callback(ImDrawList* list, ImVec2 min, ImVec2 max,
                          std::shared_ptr<PaintCallback> callback) override;

  // Uploads the frame's vertices and runs every prepare step (resources held for writing).
  void prepare(const ImDrawData* data, const ScreenDescriptor& screen, gpu::CommandEncoder& encoder,
               CallbackResources& resources);
  // Draws inside `pass`; paint steps run with the resources held for reading.
  void render(const ImDrawData* data, const ScreenDescriptor& screen, gpu::RenderPass& pass,
              CallbackResources& resources);
  // Drops the frame's callbacks.
  void end_frame();

  // A layer named `name` (the name goes into its buffers' labels). It must not outlive the
  // renderer. Errors: its buffers could not be created.
  base::Result<std::unique_ptr<ImGuiRenderLayer>> create_layer(std::string name);

 private:
  friend class ImGuiRenderLayer;
  struct Impl;
  explicit ImGuiRenderer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// One frame of a layer: begin() gives a fresh draw list of the given size (points; clipped to
// it, with the font texture bound) for painters to fill, draw_data() turns it into ImGui draw
// data at a pixels-per-point factor, prepare() and render() draw it into the caller's pass as
// the renderer draws the window, and end_frame() drops the list and its callbacks. Uploaded
// textures are bound at prepare, none is released there. GUI thread only.
class ImGuiRenderLayer : public PaintCallbackRegistry {
 public:
  ~ImGuiRenderLayer() override;
  ImGuiRenderLayer(const ImGuiRenderLayer&) = delete;
  ImGuiRenderLayer& operator=(const ImGuiRenderLayer&) = delete;

  const std::string& name() const;
  // Needs a current ImGui context.
  ImDrawList* begin(ImVec2 size_pt);
  // Null before begin().
  const ImDrawData* draw_data(float pixels_per_point);
  void add_paint_callback(ImDrawList* list, ImVec2 min, ImVec2 max,
                          std::shared_ptr<PaintCallback> callback) override;
  void prepare(const ImDrawData* data, const ScreenDescriptor& screen, gpu::CommandEncoder& encoder,
               CallbackResources& resources);
  void render(const ImDrawData* data, const ScreenDescriptor& screen, gpu::RenderPass& pass,
              CallbackResources& resources);
  void end_frame();

 private:
  friend class ImGuiRenderer;
  struct State;
  explicit ImGuiRenderLayer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace korvaine::shell

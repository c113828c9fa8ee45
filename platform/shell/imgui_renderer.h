// Korvaine's ImGui renderer on the GPU layer: draws ImGui's draw data into a render pass
// (4x MSAA with a depth attachment in the window), with user textures, clip rectangles and
// 16-bit indices with vertex offsets, and runs paint callbacks: their prepare() before the
// pass, their paint() inside it. After every paint callback ImGui's state is bound again,
// so whatever the callback bound does not leak into the widgets drawn after it. Textures
// uploaded through texture_upload.h are bound at the start of the next prepare and drawn with
// premultiplied blending. GUI thread only.
#pragma once

#include <imgui.h>

#include <memory>
#include <unordered_map>
#include <vector>

#include "libs/base/result.h"
#include "platform/gpu/device.h"
#include "platform/shell/paint_callback.h"
#include "platform/shell/render_state.h"

namespace korvaine::shell {

class ImGuiRenderer {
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

  // Registers a paint callback covering [min, max] (points) in `list` for this frame.
  void add_paint_callback(ImDrawList* list, ImVec2 min, ImVec2 max,
                          std::shared_ptr<PaintCallback> callback);

  // Uploads the frame's vertices and runs every prepare step (resources held for writing).
  void prepare(const ImDrawData* data, const ScreenDescriptor& screen, gpu::CommandEncoder& encoder,
               CallbackResources& resources);
  // Draws inside `pass`; paint steps run with the resources held for reading.
  void render(const ImDrawData* data, const ScreenDescriptor& screen, gpu::RenderPass& pass,
              CallbackResources& resources);
  // Drops the frame's callbacks.
  void end_frame();

 private:
  struct Impl;
  explicit ImGuiRenderer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvaine::shell

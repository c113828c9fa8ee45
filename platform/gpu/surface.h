// Presentation to a window: a surface made from an SDL2 window and its swapchain.
// The swapchain prefers sRGB BGRA8, presents first-in-first-out (vertical sync) and is
// recreated by configure() on resize; acquire() reports an out-of-date swapchain so the
// caller configures again. Used on one thread (the GUI thread).
#pragma once

#include <cstdint>
#include <memory>

#include "libs/base/result.h"
#include "platform/gpu/device.h"
#include "platform/gpu/instance.h"
#include "platform/gpu/resources.h"

namespace korvaine::gpu {

namespace detail {
struct SurfaceObject;
}

class Surface;

// One acquired swapchain image; render into `texture` (render attachment, copy source), then
// Surface::present.
struct SurfaceTexture {
  Texture texture;
  uint32_t image_index = 0;
};

enum class AcquireStatus : uint32_t { success = 0, outdated, lost };

class Surface {
 public:
  Surface();
  // `sdl_window` is an SDL_Window* created with SDL_WINDOW_VULKAN; the instance must have
  // been created with window_system on.
  static base::Result<Surface> create_for_sdl_window(const Instance& instance, void* sdl_window);
  Surface(Surface&&) noexcept;
  Surface& operator=(Surface&&) noexcept;
  ~Surface();

  explicit operator bool() const { return object_ != nullptr; }
  bool is_supported_by(const Adapter& adapter) const;
  // (Re)creates the swapchain at the size in pixels; a zero size leaves it unconfigured
  // (a minimised window) and acquire() then answers outdated.
  base::Result<void> configure(const Device& device, uint32_t width_px, uint32_t height_px);
  TextureFormat format() const;
  uint32_t width_px() const;
  uint32_t height_px() const;

  // The next image; waits for it (FIFO). Submissions after acquire wait for the image.
  AcquireStatus acquire(SurfaceTexture& out);
  // Presents the image after the work submitted so far; outdated means configure again.
  AcquireStatus present(SurfaceTexture& texture);

 private:
  std::unique_ptr<detail::SurfaceObject> object_;
};

}  // namespace korvaine::gpu

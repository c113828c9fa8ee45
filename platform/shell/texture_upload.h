// Named RGBA8 images uploaded as GUI textures from any thread (loaders, the preloader, the GUI
// thread). The texture is created and filled on the calling thread; the ImGui renderer binds it
// before the next frame it draws, so the returned handle's id may be used in draw lists at
// once. The handle is shared: when the last holder drops it, the renderer releases the texture
// one frame later, and the GPU objects live on until the frames in flight that drew it have
// finished.
//
// Images hold premultiplied sRGB-encoded colour. They are sampled so that they reach the target
// as a vector fill of the same premultiplied colour does: decoded to linear light on sRGB and
// 16-bit float targets, raw on others, blended as premultiplied "over".
#pragma once

#include <imgui.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "libs/base/result.h"
#include "platform/gpu/device.h"

namespace korvaine::shell {

struct RenderState;

struct TextureUpload {
  std::string name;  // becomes the texture's label
  uint32_t width = 0;
  uint32_t height = 0;
  std::span<const uint8_t> rgba;  // width × height × 4 bytes, rows top first; copied
  bool linear_filter = true;      // else nearest
};

class TextureRegistry;

// One uploaded texture. Immutable; destroyed when the last shared handle goes.
class UploadedTexture {
 public:
  UploadedTexture(std::shared_ptr<TextureRegistry> registry, ImTextureID id, std::string name,
                  uint32_t width, uint32_t height);
  ~UploadedTexture();
  UploadedTexture(const UploadedTexture&) = delete;
  UploadedTexture& operator=(const UploadedTexture&) = delete;

  ImTextureID id() const { return id_; }
  const std::string& name() const { return name_; }
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }

 private:
  std::shared_ptr<TextureRegistry> registry_;
  ImTextureID id_;
  std::string name_;
  uint32_t width_, height_;
};
using TextureHandle = std::shared_ptr<const UploadedTexture>;

// The hand-over between uploading threads and the ImGui renderer. Thread-safe.
class TextureRegistry {
 public:
  struct Registration {
    uintptr_t id = 0;
    gpu::TextureView view;
    bool linear_filter = true;
  };
  // Ids of uploaded textures are kept apart from the renderer's own (they have the top bit set).
  uintptr_t next_id();
  void add_registration(Registration registration);
  void add_release(uintptr_t id);
  // Renderer side, GUI thread.
  std::vector<Registration> take_registrations();
  std::vector<uintptr_t> take_releases();

 private:
  std::mutex mutex_;  // guards everything below
  uintptr_t counter_ = 0;
  std::vector<Registration> registrations_;
  std::vector<uintptr_t> releases_;
};

// Creates and fills the texture on the calling thread. Errors: an empty image, a byte count
// other than width × height × 4, a side past the device's limit, GPU creation failures.
base::Result<TextureHandle> upload_texture(const RenderState& state, const TextureUpload& upload);

}  // namespace korvaine::shell

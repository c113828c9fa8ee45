// Paint callbacks: how an area of the window draws with the GPU inside the GUI's frame.
// A callback's prepare() runs before the window's render pass, on the frame's command
// encoder (it may record its own passes, copies and readbacks); paint() runs inside the
// window's pass with the callback's viewport and clip rectangle in pixels. Both run on the
// GUI thread. Long-lived GPU objects of a callback live in CallbackResources, a map from a
// type to one value guarded by a read-write lock: prepare holds it for writing, paint for
// reading; other threads (start-up, loaders) insert values under the write lock.
#pragma once

#include <any>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <typeindex>
#include <unordered_map>

#include "platform/gpu/command_encoder.h"
#include "platform/gpu/device.h"

namespace korvaine::shell {

// A map from a type to one value of that type. Not synchronised itself: hold the lock of
// the CallbackResources that owns it.
class ResourceMap {
 public:
  template <class T>
  void insert(T value) {
    values_[std::type_index(typeid(T))] = std::make_shared<T>(std::move(value));
  }
  template <class T>
  T* get() {
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : std::static_pointer_cast<T>(it->second).get();
  }
  template <class T>
  const T* get() const {
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : std::static_pointer_cast<T>(it->second).get();
  }
  template <class T>
  bool erase() {
    return values_.erase(std::type_index(typeid(T))) > 0;
  }
  void clear() { values_.clear(); }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

// The renderer's callback resources with their lock; shared by every thread that installs
// or uses GPU resources for paint callbacks.
struct CallbackResources {
  std::shared_mutex lock;  // guards map
  ResourceMap map;
};

// What a prepare step gets: the frame's target size and scale and the frame's encoder.
struct ScreenDescriptor {
  uint32_t width_px = 0;
  uint32_t height_px = 0;
  float pixels_per_point = 1.0f;
  // Counts frames; every prepare of one frame sees the same value (an offscreen capture made
  // during a window frame passes that frame's index), and a new frame a different one.
  uint64_t frame_index = 0;
};

struct PixelRect {
  float x = 0, y = 0, width = 0, height = 0;
};

struct PaintInfo {
  PixelRect viewport;   // the callback's rectangle in pixels
  PixelRect clip;       // its clip rectangle in pixels (may be empty)
  ScreenDescriptor screen;
};

class PaintCallback {
 public:
  virtual ~PaintCallback() = default;
  virtual void prepare(const gpu::Device& device, const ScreenDescriptor& screen,
                       gpu::CommandEncoder& encoder, ResourceMap& resources) = 0;
  virtual void paint(const PaintInfo& info, gpu::RenderPass& pass, const ResourceMap& resources) = 0;
};

}  // namespace korvaine::shell

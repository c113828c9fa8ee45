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
#include <vector>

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

// Completion callbacks for the frame's own submission. A prepare step that must learn when
// the work it recorded has finished adds a callback here; the shell hands them all to
// Queue::on_submitted_work_done right after it submits the frame (registering on the queue
// from inside prepare would fire once the previous frame's work is done). The callbacks then
// run inside Device::poll, on the thread that polls (the GUI thread in the window's loop).
class SubmissionCallbacks {
 public:
  void add(gpu::CompletionCallback done) { callbacks_.push_back(std::move(done)); }
  bool empty() const { return callbacks_.empty(); }
  // Registers every callback with `queue` and forgets them.
  void register_on(const gpu::Queue& queue) {
    for (auto& done : callbacks_) queue.on_submitted_work_done(std::move(done));
    callbacks_.clear();
  }

 private:
  std::vector<gpu::CompletionCallback> callbacks_;
};

// Lets a paint callback cut the frame's pass in two, so that a draw of millions of triangles
// reaches the device in pieces and the driver never queues more than one piece. A prepare step
// that will split calls request(): the pass then begins storing its attachments (a pass whose
// owner offers no splitter, or whose splitting was not requested, cannot be split). split() ends
// the pass, submits everything the frame has recorded so far, waits until the GPU has finished
// it and begins in the same RenderPass object a pass on the same attachments that loads them
// (so the pixels equal one pass's, multisamples included); the new pass has no state bound.
// flush(), for prepare steps that draw their own passes in pieces, submits and waits likewise
// between two of their passes (no pass may be open), leaving a fresh encoder in the frame's.
class PassSplitter {
 public:
  virtual ~PassSplitter() = default;
  void request() { requested_ = true; }
  bool requested() const { return requested_; }
  virtual void split(gpu::RenderPass& pass) = 0;
  virtual void flush() = 0;

 private:
  bool requested_ = false;
};

// What a prepare step gets: the frame's target size and scale and the frame's encoder.
struct ScreenDescriptor {
  uint32_t width_px = 0;
  uint32_t height_px = 0;
  float pixels_per_point = 1.0f;
  // Counts frames; every prepare of one frame sees the same value (an offscreen capture made
  // during a window frame passes that frame's index), and a new frame a different one.
  uint64_t frame_index = 0;
  // Where prepare steps register callbacks for the completion of this frame's submission;
  // null when the caller submits nothing it could report (the callbacks are then dropped).
  SubmissionCallbacks* after_submit = nullptr;
  // The frame pass's splitter; null when the pass cannot be split.
  PassSplitter* splitter = nullptr;
  void on_submitted_work_done(gpu::CompletionCallback done) const {
    if (after_submit) after_submit->add(std::move(done));
  }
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

// GPU resources: buffers, textures, texture views, samplers and timestamp query sets.
// Callers hold move-only handles; the GPU objects behind them live until the last handle,
// bind group or command buffer that names them is gone and the GPU has finished with them,
// so dropping a handle right after a submit is safe. Handles may be moved between threads;
// creating them through a Device is safe from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "libs/base/result.h"
#include "platform/gpu/types.h"

namespace korvaine::gpu {

namespace detail {
struct BufferObject;
struct TextureObject;
struct TextureViewObject;
struct SamplerObject;
struct QuerySetObject;
}  // namespace detail

class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(std::shared_ptr<detail::BufferObject> object) : object_(std::move(object)) {}
  Buffer(Buffer&&) noexcept = default;
  Buffer& operator=(Buffer&&) noexcept = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  explicit operator bool() const { return object_ != nullptr; }
  uint64_t size_bytes() const;
  uint32_t usage() const;
  const std::string& label() const;

  // Buffers with BufferUsage::map_read: calls `done` (from Device::poll) once all work
  // submitted so far has finished; after a success status mapped_bytes() holds the buffer's
  // contents as the GPU left them. The bytes belong to the buffer and stay valid until the
  // buffer is dropped or mapped again. Another map request before the callback fails.
  void map_read_async(CompletionCallback done);
  std::span<const std::byte> mapped_bytes() const;

  const std::shared_ptr<detail::BufferObject>& object() const { return object_; }

 private:
  std::shared_ptr<detail::BufferObject> object_;
};

class TextureView {
 public:
  TextureView() = default;
  explicit TextureView(std::shared_ptr<detail::TextureViewObject> object)
      : object_(std::move(object)) {}
  TextureView(TextureView&&) noexcept = default;
  TextureView& operator=(TextureView&&) noexcept = default;
  TextureView(const TextureView&) = delete;
  TextureView& operator=(const TextureView&) = delete;

  explicit operator bool() const { return object_ != nullptr; }
  // The view's size at its base mip level.
  Extent3d size() const;
  TextureFormat format() const;
  uint32_t sample_count() const;

  const std::shared_ptr<detail::TextureViewObject>& object() const { return object_; }

 private:
  std::shared_ptr<detail::TextureViewObject> object_;
};

class Texture {
 public:
  Texture() = default;
  explicit Texture(std::shared_ptr<detail::TextureObject> object) : object_(std::move(object)) {}
  Texture(Texture&&) noexcept = default;
  Texture& operator=(Texture&&) noexcept = default;
  Texture(const Texture&) = delete;
  Texture& operator=(const Texture&) = delete;

  explicit operator bool() const { return object_ != nullptr; }
  Extent3d size() const;
  TextureFormat format() const;
  uint32_t mip_level_count() const;
  uint32_t sample_count() const;
  uint32_t usage() const;
  const std::string& label() const;

  base::Result<TextureView> create_view(const TextureViewDescriptor& descriptor = {}) const;

  const std::shared_ptr<detail::TextureObject>& object() const { return object_; }

 private:
  std::shared_ptr<detail::TextureObject> object_;
};

class Sampler {
 public:
  Sampler() = default;
  explicit Sampler(std::shared_ptr<detail::SamplerObject> object) : object_(std::move(object)) {}
  Sampler(Sampler&&) noexcept = default;
  Sampler& operator=(Sampler&&) noexcept = default;
  Sampler(const Sampler&) = delete;
  Sampler& operator=(const Sampler&) = delete;

  explicit operator bool() const { return object_ != nullptr; }
  bool is_comparison() const;
  const std::shared_ptr<detail::SamplerObject>& object() const { return object_; }

 private:
  std::shared_ptr<detail::SamplerObject> object_;
};

// Timestamp queries written by CommandEncoder::write_timestamp and resolved into a buffer
// as u64 ticks; Device::timestamp_period_ns converts ticks to nanoseconds.
class QuerySet {
 public:
  QuerySet() = default;
  explicit QuerySet(std::shared_ptr<detail::QuerySetObject> object)
      : object_(std::move(object)) {}
  QuerySet(QuerySet&&) noexcept = default;
  QuerySet& operator=(QuerySet&&) noexcept = default;
  QuerySet(const QuerySet&) = delete;
  QuerySet& operator=(const QuerySet&) = delete;

  explicit operator bool() const { return object_ != nullptr; }
  uint32_t count() const;
  const std::shared_ptr<detail::QuerySetObject>& object() const { return object_; }

 private:
  std::shared_ptr<detail::QuerySetObject> object_;
};

}  // namespace korvaine::gpu

// Bind group layouts, bind groups and pipeline layouts. A bind group is one descriptor set
// taken from the device's recycled pools; it keeps the buffers, views and samplers it names
// alive. Immutable after creation and usable from any thread.
#pragma once

#include <memory>

#include "platform/gpu/types.h"

namespace korvaine::gpu {

namespace detail {
struct BindGroupLayoutObject;
struct BindGroupObject;
struct PipelineLayoutObject;
}  // namespace detail

class BindGroupLayout {
 public:
  BindGroupLayout() = default;
  explicit BindGroupLayout(std::shared_ptr<detail::BindGroupLayoutObject> object)
      : object_(std::move(object)) {}
  BindGroupLayout(BindGroupLayout&&) noexcept = default;
  BindGroupLayout& operator=(BindGroupLayout&&) noexcept = default;
  BindGroupLayout(const BindGroupLayout&) = delete;
  BindGroupLayout& operator=(const BindGroupLayout&) = delete;

  explicit operator bool() const { return object_ != nullptr; }
  size_t entry_count() const;
  const std::shared_ptr<detail::BindGroupLayoutObject>& object() const { return object_; }

 private:
  std::shared_ptr<detail::BindGroupLayoutObject> object_;
};

class BindGroup {
 public:
  BindGroup() = default;
  explicit BindGroup(std::shared_ptr<detail::BindGroupObject> object)
      : object_(std::move(object)) {}
  BindGroup(BindGroup&&) noexcept = default;
  BindGroup& operator=(BindGroup&&) noexcept = default;
  BindGroup(const BindGroup&) = delete;
  BindGroup& operator=(const BindGroup&) = delete;

  explicit operator bool() const { return object_ != nullptr; }
  const std::shared_ptr<detail::BindGroupObject>& object() const { return object_; }

 private:
  std::shared_ptr<detail::BindGroupObject> object_;
};

class PipelineLayout {
 public:
  PipelineLayout() = default;
  explicit PipelineLayout(std::shared_ptr<detail::PipelineLayoutObject> object)
      : object_(std::move(object)) {}
  PipelineLayout(PipelineLayout&&) noexcept = default;
  PipelineLayout& operator=(PipelineLayout&&) noexcept = default;
  PipelineLayout(const PipelineLayout&) = delete;
  PipelineLayout& operator=(const PipelineLayout&) = delete;

  explicit operator bool() const { return object_ != nullptr; }
  const std::shared_ptr<detail::PipelineLayoutObject>& object() const { return object_; }

 private:
  std::shared_ptr<detail::PipelineLayoutObject> object_;
};

}  // namespace korvaine::gpu

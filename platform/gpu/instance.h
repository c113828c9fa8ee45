// The GPU instance and its adapters (physical devices). An Instance is a shared handle:
// copies refer to the same instance, which lives until the last copy, adapter and device are
// gone. Safe to use from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libs/base/result.h"
#include "platform/gpu/types.h"

namespace korvaine::gpu {

class Device;
struct DeviceDescriptor;

namespace detail {
struct InstanceObject;
struct AdapterObject;
}  // namespace detail

enum class DeviceType : uint32_t { other = 0, integrated_gpu, discrete_gpu, virtual_gpu, cpu };
const char* device_type_name(DeviceType type);

struct AdapterInfo {
  std::string name;
  DeviceType device_type = DeviceType::other;
  std::string backend = "Vulkan";
  uint32_t vendor_id = 0;
  uint32_t device_id = 0;
  std::string driver;       // driver name, "llvmpipe" for example
  std::string driver_info;  // driver version text
};

// What an adapter can do with one format.
struct FormatCapabilities {
  uint32_t allowed_usages = 0;  // TextureUsage bits
  bool filterable = false;
  bool blendable = false;
  bool multisample_resolve = false;
  uint32_t sample_counts = 0;  // bit n set: 2^n samples (1 = 1 sample only)
  bool supports_samples(uint32_t count) const { return (sample_counts & count) != 0; }
};

struct Limits {
  uint32_t max_texture_dimension_2d = 0;
  uint32_t max_texture_array_layers = 0;
  uint64_t max_buffer_size = 0;
  uint64_t max_storage_buffer_binding_size = 0;
  uint64_t max_uniform_buffer_binding_size = 0;
  // Dynamic offsets of uniform bindings are multiples of this.
  uint32_t min_uniform_buffer_offset_alignment = 256;
  uint32_t max_sampled_textures_per_shader_stage = 0;
  uint32_t max_samplers_per_shader_stage = 0;
  uint32_t max_storage_buffers_per_shader_stage = 0;
  uint32_t max_bind_groups = 0;
  uint32_t max_compute_workgroups_per_dimension = 0;
  uint32_t max_compute_workgroup_size_x = 0;
  uint32_t max_compute_invocations_per_workgroup = 0;
};

// Device-local memory use as the driver reports it; `known` is false where the driver has no
// budget query, and callers then treat the budget as "unknown".
struct MemoryBudget {
  bool known = false;
  uint64_t budget_bytes = 0;
  uint64_t usage_bytes = 0;
  bool unified_memory = false;  // every device-local heap is also host-visible
};

enum class MessageSeverity : uint32_t { info = 0, warning, error };
// Receives validation messages and device errors as texts. Runs on whichever thread hit the
// problem; must not call back into the GPU layer.
using ErrorCallback = std::function<void(MessageSeverity severity, const std::string& text)>;

struct InstanceDescriptor {
  std::string application_name = "Korvaine";
  // Loads the validation layer when it is installed (tests); messages go to error_callback.
  bool validation = false;
  // Enables the surface extensions needed to present to a window.
  bool window_system = false;
  ErrorCallback error_callback;
};

class Adapter {
 public:
  Adapter() = default;
  explicit Adapter(std::shared_ptr<detail::AdapterObject> object) : object_(std::move(object)) {}

  explicit operator bool() const { return object_ != nullptr; }
  const AdapterInfo& info() const;
  const Limits& limits() const;
  FormatCapabilities format_capabilities(TextureFormat format) const;
  MemoryBudget memory_budget() const;
  bool has_memory_budget_query() const;
  // The key under which this adapter's pipeline cache data may be stored:
  // "korvaine-pipeline-cache-Vulkan-<vendor>-<device>" with both numbers in decimal.
  std::string pipeline_cache_key() const;

  base::Result<Device> request_device(const DeviceDescriptor& descriptor) const;

  const std::shared_ptr<detail::AdapterObject>& object() const { return object_; }

 private:
  std::shared_ptr<detail::AdapterObject> object_;
};

struct AdapterOptions {
  bool prefer_low_power = false;
  // Picks an adapter of this type when one exists (lavapipe in tests: DeviceType::cpu).
  std::optional<DeviceType> device_type;
};

class Instance {
 public:
  Instance() = default;
  // Fails when no Vulkan 1.3 loader or driver is present, with the driver's reason.
  static base::Result<Instance> create(const InstanceDescriptor& descriptor = {});

  explicit operator bool() const { return object_ != nullptr; }
  std::vector<Adapter> enumerate_adapters() const;
  // Discrete over integrated over virtual over CPU unless the options say otherwise.
  base::Result<Adapter> request_adapter(const AdapterOptions& options = {}) const;
  bool validation_enabled() const;

  const std::shared_ptr<detail::InstanceObject>& object() const { return object_; }

 private:
  std::shared_ptr<detail::InstanceObject> object_;
};

}  // namespace korvaine::gpu

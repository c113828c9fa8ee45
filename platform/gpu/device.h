// The logical device and its one queue. Device and Queue are shared handles: copies refer to
// the same device, usable from several threads at once (a preload thread creating buffers
// and textures, a shader thread compiling pipelines, the GUI thread recording and
// submitting). Submission is serialised by one queue lock; command pools are per thread.
// Completion callbacks (submitted work done, buffer mapped) run inside Device::poll on the
// thread that polls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "libs/base/result.h"
#include "platform/gpu/bind_group.h"
#include "platform/gpu/command_encoder.h"
#include "platform/gpu/instance.h"
#include "platform/gpu/pipeline.h"
#include "platform/gpu/resources.h"
#include "platform/gpu/types.h"

namespace korvaine::gpu {

namespace detail {
struct DeviceObject;
}

struct DeviceDescriptor {
  std::string label = "korvaine device";
  // Requested sampled textures per shader stage; creation fails when the adapter has fewer.
  uint32_t min_sampled_textures_per_shader_stage = 16;
  // Off: buffers are never made over host bytes, as on a device that cannot import host memory
  // (so that the copying path runs on a CPU device too).
  bool host_memory_import = true;
};

// What the device holds in GPU memory, for tests and diagnostics.
struct DeviceStatistics {
  uint64_t memory_allocations = 0;       // device memory allocations made so far
  uint64_t live_memory_allocations = 0;  // device memory allocations held now
  uint64_t live_memory_bytes = 0;        // their bytes
  uint64_t staging_buffers_created = 0;  // staging buffers made so far
  uint64_t idle_staging_bytes = 0;       // staging buffers waiting in the pool for reuse
};

// Identifies one submission; completed_submission() reaches it when its work has finished.
using SubmissionIndex = uint64_t;

class Queue {
 public:
  Queue() = default;
  explicit Queue(std::shared_ptr<detail::DeviceObject> device) : device_(std::move(device)) {}

  // Submits in order. Writes queued with write_buffer / write_texture go first.
  SubmissionIndex submit(std::vector<CommandBuffer> command_buffers) const;
  // Copies `bytes` into the buffer before the next submitted work (through a pooled staging
  // buffer, reused once the submission that read it has completed; the bytes are copied at
  // once and may be freed on return).
  void write_buffer(const Buffer& buffer, uint64_t offset, std::span<const std::byte> bytes) const;
  void write_texture(const ImageCopyTexture& destination, std::span<const std::byte> bytes,
                     const TextureDataLayout& layout, Extent3d size) const;
  // `done` runs from Device::poll once everything submitted so far has finished.
  void on_submitted_work_done(CompletionCallback done) const;

 private:
  std::shared_ptr<detail::DeviceObject> device_;
};

class Device {
 public:
  Device() = default;
  explicit Device(std::shared_ptr<detail::DeviceObject> object) : object_(std::move(object)) {}

  explicit operator bool() const { return object_ != nullptr; }
  Queue queue() const { return Queue(object_); }
  const Adapter& adapter() const;
  const Limits& limits() const;

  base::Result<Buffer> create_buffer(const BufferDescriptor& descriptor) const;
  // The buffer with its initial contents (usage gains copy_dst); the bytes are copied, straight
  // into the buffer's memory when the host sees it coherently, else through a staging write.
  base::Result<Buffer> create_buffer_with_contents(const BufferDescriptor& descriptor,
                                                   std::span<const std::byte> bytes) const;
  // A buffer whose memory is `bytes` themselves, without a copy, where host memory is the
  // device's own (a CPU or integrated device that imports host pointers). The bytes must stay
  // unchanged while the buffer lives; the buffer holds `owner` until it is gone. An error where
  // the device cannot, or the bytes' address does not suit it: the caller then copies them.
  base::Result<Buffer> create_buffer_over_host_bytes(const BufferDescriptor& descriptor,
                                                     std::span<const std::byte> bytes,
                                                     std::shared_ptr<const void> owner) const;
  base::Result<Texture> create_texture(const TextureDescriptor& descriptor) const;
  base::Result<Sampler> create_sampler(const SamplerDescriptor& descriptor) const;
  base::Result<BindGroupLayout> create_bind_group_layout(
      const BindGroupLayoutDescriptor& descriptor) const;
  base::Result<BindGroup> create_bind_group(const BindGroupDescriptor& descriptor) const;
  base::Result<PipelineLayout> create_pipeline_layout(
      const PipelineLayoutDescriptor& descriptor) const;
  base::Result<ShaderModule> create_shader_module(const ShaderModuleDescriptor& descriptor) const;
  base::Result<RenderPipeline> create_render_pipeline(
      const RenderPipelineDescriptor& descriptor) const;
  base::Result<ComputePipeline> create_compute_pipeline(
      const ComputePipelineDescriptor& descriptor) const;
  // Render and compute pipelines this device has created so far (from any thread): what a
  // start-up or a frame costs in compiles, for tests and diagnostics.
  std::uint64_t pipelines_created() const;
  // Swapchains made for this device so far (every configuration of a surface makes one): how
  // often a window rebuilt its output, for tests.
  std::uint64_t swapchains_created() const;
  // From bytes a previous run saved; empty bytes give an empty cache, rejected bytes too.
  base::Result<PipelineCache> create_pipeline_cache(
      const PipelineCacheDescriptor& descriptor) const;
  base::Result<QuerySet> create_query_set(const QuerySetDescriptor& descriptor) const;
  CommandEncoder create_command_encoder(const std::string& label = {}) const;

  // Runs the callbacks of finished work; with `wait`, first blocks until everything
  // submitted so far has finished. Returns true when no submitted work is pending.
  bool poll(bool wait = false) const;
  // Blocks until the given submission has finished, then runs finished callbacks.
  void wait_for(SubmissionIndex index) const;
  SubmissionIndex completed_submission() const;
  double timestamp_period_ns() const;
  bool is_lost() const;
  DeviceStatistics statistics() const;
  // Replaces the error callback given to the instance for messages about this device.
  void set_error_callback(ErrorCallback callback) const;

  const std::shared_ptr<detail::DeviceObject>& object() const { return object_; }

 private:
  std::shared_ptr<detail::DeviceObject> object_;
};

// Whether command encoders record debug groups. Off until the application turns them on; the
// process entry sets it from KORVAINE_GPU_MARKERS through `markers_requested`. Any thread.
void set_markers_enabled(bool on);
bool markers_enabled();

// The KORVAINE_GPU_MARKERS rule: on for any value but exactly "0" (an empty value included),
// off when the variable is unset (null).
bool markers_requested(const char* value);

}  // namespace korvaine::gpu

// The Vulkan objects behind the public handles of the GPU layer. Only the layer's own sources
// include this header.
//
// Lifetime: every resource object holds the DeviceCore (the VkDevice) alive; the DeviceObject
// (queue, submissions in flight) holds references to the resources that work in flight uses,
// so a resource is destroyed only after the GPU is done with it and no cycle forms.
//
// Resource state: each texture subresource has a global layout, guarded by the queue lock
// and valid for the work submitted so far. An encoder tracks its own first and last use of
// every subresource; at submit, a fix-up command buffer moves each one from the global
// layout into the layout the encoder expects, then the global layout becomes the encoder's
// last. Inside an encoder, barriers are placed where the use changes.
#pragma once

#include <vulkan/vulkan.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "platform/gpu/device.h"
#include "platform/gpu/instance.h"
#include "platform/gpu/types.h"

namespace korvaine::gpu::detail {

const char* vk_result_name(VkResult result);
std::string vk_error(const std::string& what, VkResult result);

VkFormat to_vk_format(TextureFormat format);
TextureFormat from_vk_format(VkFormat format);
VkImageAspectFlags aspect_of(TextureFormat format);
VkCompareOp to_vk_compare(CompareFunction compare);

struct DeviceObject;

struct InstanceObject {
  VkInstance instance = VK_NULL_HANDLE;
  VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
  bool validation = false;
  bool debug_utils = false;
  bool window_system = false;
  PFN_vkSetDebugUtilsObjectNameEXT set_object_name = nullptr;
  PFN_vkCmdBeginDebugUtilsLabelEXT cmd_begin_label = nullptr;
  PFN_vkCmdEndDebugUtilsLabelEXT cmd_end_label = nullptr;
  PFN_vkCmdInsertDebugUtilsLabelEXT cmd_insert_label = nullptr;

  std::mutex callback_mutex;  // guards callback
  ErrorCallback callback;

  void report(MessageSeverity severity, const std::string& text);
  ~InstanceObject();
};

struct AdapterObject {
  std::shared_ptr<InstanceObject> instance;
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  AdapterInfo info;
  Limits limits;
  VkPhysicalDeviceMemoryProperties memory{};
  float timestamp_period_ns = 1.0f;
  bool timestamps = false;
  uint32_t queue_family = 0;
  bool memory_budget_extension = false;
  bool pipeline_cache_control = false;
};

// One range of device memory a buffer or image is bound to: a piece of a shared block, or a
// dedicated allocation of its own when it is large. `mapped` points at the range's first byte
// when the memory is host-visible (blocks stay mapped for their whole life).
struct MemoryAllocation {
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkDeviceSize offset = 0;
  VkDeviceSize size = 0;
  void* mapped = nullptr;
  struct MemoryBlock* block = nullptr;  // null for a dedicated allocation
};

// A VkDeviceMemory that resources of one memory type and one kind (buffers, or optimally tiled
// images) share. Buffers and images never share a block, so bufferImageGranularity never
// applies between neighbours. `free_ranges` maps offset to length, coalesced.
struct MemoryBlock {
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkDeviceSize size = 0;
  void* mapped = nullptr;
  uint32_t type = 0;
  bool images = false;
  VkDeviceSize used = 0;
  std::map<VkDeviceSize, VkDeviceSize> free_ranges;
};

// Sub-allocates device memory from blocks per (memory type, kind); requests above half a block
// get memory of their own. An emptied block is freed unless it is the last of its kind, which
// stays for the next resource. Thread-safe.
class MemoryAllocator {
 public:
  static constexpr VkDeviceSize kBlockSize = VkDeviceSize(32) << 20;

  base::Result<MemoryAllocation> allocate(VkDevice device, const VkPhysicalDeviceMemoryProperties& properties,
                                          const VkMemoryRequirements& requirements, uint32_t type, bool image);
  // Device memory over `size` bytes of host memory at `host` (both aligned to the device's
  // host-pointer alignment), without a copy: a dedicated allocation, freed by release.
  base::Result<MemoryAllocation> import_host(VkDevice device, void* host, VkDeviceSize size, uint32_t type);
  void release(VkDevice device, MemoryAllocation& allocation);
  // Frees every block (the device is going away).
  void destroy(VkDevice device);
  DeviceStatistics statistics() const;

 private:
  base::Result<VkDeviceMemory> allocate_memory(VkDevice device, VkDeviceSize size, uint32_t type, bool map,
                                               void** mapped, const void* next = nullptr);
  void free_memory(VkDevice device, VkDeviceMemory memory, VkDeviceSize size, bool mapped);

  mutable std::mutex mutex_;  // guards everything below
  std::vector<std::unique_ptr<MemoryBlock>> blocks_;
  uint64_t allocations_ = 0;
  uint64_t live_allocations_ = 0;
  uint64_t live_bytes_ = 0;
};

struct DeviceCore {
  std::shared_ptr<AdapterObject> adapter;
  std::shared_ptr<InstanceObject> instance;
  VkDevice device = VK_NULL_HANDLE;

  std::mutex descriptor_mutex;  // guards descriptor_pools
  std::vector<VkDescriptorPool> descriptor_pools;
  MemoryAllocator memory;
  // Host-pointer import (a CPU or integrated device offering it): buffers over host memory.
  VkDeviceSize host_pointer_alignment = 0;  // zero when import is not enabled
  PFN_vkGetMemoryHostPointerPropertiesEXT get_host_pointer_properties = nullptr;

  void report(MessageSeverity severity, const std::string& text) const {
    instance->report(severity, text);
  }
  void name_object(VkObjectType type, uint64_t handle, const std::string& label) const;
  // Memory of a type in `type_bits` with `wanted` flags, falling back to `fallback`.
  int32_t find_memory_type(uint32_t type_bits, VkMemoryPropertyFlags wanted,
                           VkMemoryPropertyFlags fallback) const;
  ~DeviceCore();
};

struct BufferObject {
  std::shared_ptr<DeviceCore> core;
  std::weak_ptr<DeviceObject> device;  // for map requests; weak so no cycle forms
  std::string label;
  VkBuffer buffer = VK_NULL_HANDLE;
  MemoryAllocation memory;
  uint64_t size = 0;
  uint32_t usage = 0;
  void* mapped = nullptr;  // persistently mapped when host-visible
  bool host_visible = false;
  bool host_coherent = false;  // mapped writes are visible to the device without a flush
  std::shared_ptr<const void> host_owner;  // keeps the imported host memory alive
  std::atomic<bool> map_pending{false};
  std::atomic<bool> map_ready{false};
  ~BufferObject();
};

struct SubresourceState {
  VkImageLayout layout = VK_IMAGE_LAYOUT_UNDEFINED;
};

struct TextureObject {
  std::shared_ptr<DeviceCore> core;
  std::string label;
  VkImage image = VK_NULL_HANDLE;
  MemoryAllocation memory;
  bool owned = true;  // false for swapchain images
  TextureDescriptor descriptor;
  // Global layout per (layer × mip_level_count + mip), guarded by the device's queue lock.
  std::vector<SubresourceState> global;
  uint32_t subresource_index(uint32_t mip, uint32_t layer) const {
    return layer * descriptor.mip_level_count + mip;
  }
  ~TextureObject();
};

struct TextureViewObject {
  std::shared_ptr<TextureObject> texture;
  VkImageView view = VK_NULL_HANDLE;
  uint32_t base_mip = 0, mip_count = 1, base_layer = 0, layer_count = 1;
  TextureViewDimension dimension = TextureViewDimension::d2;
  ~TextureViewObject();
};

struct SamplerObject {
  std::shared_ptr<DeviceCore> core;
  VkSampler sampler = VK_NULL_HANDLE;
  bool comparison = false;
  ~SamplerObject();
};

struct QuerySetObject {
  std::shared_ptr<DeviceCore> core;
  VkQueryPool pool = VK_NULL_HANDLE;
  uint32_t count = 0;
  ~QuerySetObject();
};

struct BindGroupLayoutObject {
  std::shared_ptr<DeviceCore> core;
  std::string label;
  VkDescriptorSetLayout layout = VK_NULL_HANDLE;
  std::vector<BindGroupLayoutEntry> entries;
  ~BindGroupLayoutObject();
};

// One resource a bind group names, with the use it gets in a pass.
struct BoundResource {
  std::shared_ptr<BufferObject> buffer;
  uint64_t offset = 0, size = 0;  // the bound range of a buffer
  bool dynamic = false;           // the range moves by a dynamic offset
  uint32_t binding = 0;
  std::shared_ptr<TextureViewObject> view;
  std::shared_ptr<SamplerObject> sampler;
  uint32_t visibility = 0;
  bool writable = false;
};

struct BindGroupObject {
  std::shared_ptr<DeviceCore> core;
  std::shared_ptr<BindGroupLayoutObject> layout;
  VkDescriptorPool pool = VK_NULL_HANDLE;
  VkDescriptorSet set = VK_NULL_HANDLE;
  std::vector<BoundResource> resources;
  ~BindGroupObject();
};

struct PipelineLayoutObject {
  std::shared_ptr<DeviceCore> core;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  std::vector<std::shared_ptr<BindGroupLayoutObject>> groups;
  ~PipelineLayoutObject();
};

struct ShaderModuleObject {
  std::shared_ptr<DeviceCore> core;
  VkShaderModule module = VK_NULL_HANDLE;
  ShaderStageKind stage = ShaderStageKind::vertex;
  ~ShaderModuleObject();
};

struct RenderPipelineObject {
  std::shared_ptr<DeviceCore> core;
  std::shared_ptr<PipelineLayoutObject> layout;
  VkPipeline pipeline = VK_NULL_HANDLE;
  uint32_t sample_count = 1;
  ~RenderPipelineObject();
};

struct ComputePipelineObject {
  std::shared_ptr<DeviceCore> core;
  std::shared_ptr<PipelineLayoutObject> layout;
  VkPipeline pipeline = VK_NULL_HANDLE;
  ~ComputePipelineObject();
};

struct PipelineCacheObject {
  std::shared_ptr<DeviceCore> core;
  VkPipelineCache cache = VK_NULL_HANDLE;
  bool rejected = false;
  ~PipelineCacheObject();
};

// A command pool used by one thread; retired command buffers come back from whichever thread
// polls and are freed by the owner on its next allocation.
struct ThreadCommandPool {
  VkCommandPool pool = VK_NULL_HANDLE;
  std::mutex retired_mutex;  // guards retired
  std::vector<VkCommandBuffer> retired;
};

// What an encoder knows about one texture subresource.
struct TrackedSubresource {
  bool used = false;
  VkImageLayout first_layout = VK_IMAGE_LAYOUT_UNDEFINED;
  VkImageLayout layout = VK_IMAGE_LAYOUT_UNDEFINED;
  VkPipelineStageFlags2 stages = 0;
  VkAccessFlags2 access = 0;
  bool written = false;
};

struct TrackedBuffer {
  VkPipelineStageFlags2 stages = 0;
  VkAccessFlags2 access = 0;
  bool written = false;
};

struct EncoderState {
  std::shared_ptr<DeviceObject> device;
  ThreadCommandPool* pool = nullptr;
  VkCommandBuffer command_buffer = VK_NULL_HANDLE;
  std::string label;
  bool pass_open = false;
  bool recording_ended = false;  // finish() ended the command buffer
  bool markers = false;
  std::map<std::shared_ptr<TextureObject>, std::vector<TrackedSubresource>> textures;
  std::map<std::shared_ptr<BufferObject>, TrackedBuffer> buffers;
  std::vector<std::shared_ptr<void>> keep_alive;
  std::vector<VkImageMemoryBarrier2> pending_image_barriers;
  std::vector<VkBufferMemoryBarrier2> pending_buffer_barriers;

  void report(const std::string& text);
  void use_texture(const std::shared_ptr<TextureObject>& texture, uint32_t base_mip,
                   uint32_t mip_count, uint32_t base_layer, uint32_t layer_count,
                   VkImageLayout layout, VkPipelineStageFlags2 stages, VkAccessFlags2 access,
                   bool write);
  void use_buffer(const std::shared_ptr<BufferObject>& buffer, VkPipelineStageFlags2 stages,
                  VkAccessFlags2 access, bool write);
  // Resources of a bind group used by the given shader stages.
  void use_bind_group(const BindGroupObject& group, bool compute);
  void flush_barriers();
  ~EncoderState();
};

// A buffer on sub-allocated memory; host-visible (and mapped) when asked or when its usage maps.
base::Result<std::shared_ptr<BufferObject>> make_buffer(const std::shared_ptr<DeviceCore>& core,
                                                        const BufferDescriptor& descriptor, bool host_visible);

class StagingPool;

// A pooled host-visible staging buffer in use. Whoever holds the lease (the writer, the pending
// writes, then the submission that copies from it) keeps the buffer out of the pool; the last
// holder lets go when that submission has completed, and the buffer goes back to the pool.
struct StagingLease {
  std::shared_ptr<BufferObject> buffer;
  std::weak_ptr<StagingPool> pool;
  ~StagingLease();
};

// Where one write's bytes go: `bytes` (mapped) at `offset` in the lease's buffer.
struct StagingRange {
  std::shared_ptr<StagingLease> lease;
  uint64_t offset = 0;
  std::byte* bytes = nullptr;
};

// Staging buffers reused by size class. Small writes share chunks bump-allocated in order;
// a larger write takes a whole buffer of its class (sizes rounded up to a quarter of their
// power of two). Buffers idle for more than kIdleSubmissions submissions (the open chunk
// included), and the oldest idle ones past kMaxIdleBytes, are freed. Thread-safe.
class StagingPool : public std::enable_shared_from_this<StagingPool> {
 public:
  static constexpr uint64_t kChunkSize = uint64_t(1) << 20;
  static constexpr uint64_t kSmallWrite = uint64_t(64) << 10;
  static constexpr uint64_t kIdleSubmissions = 120;
  static constexpr uint64_t kMaxIdleBytes = uint64_t(256) << 20;

  explicit StagingPool(std::shared_ptr<DeviceCore> core) : core_(std::move(core)) {}
  base::Result<StagingRange> acquire(uint64_t size);
  // A buffer whose lease ended.
  void give_back(std::shared_ptr<BufferObject> buffer);
  // Frees what stayed idle too long; `submission` is the latest submission index.
  void trim(uint64_t submission);
  void add_statistics(DeviceStatistics& statistics) const;

  // The buffer size a request of `size` bytes gets.
  static uint64_t class_size(uint64_t size);

 private:
  struct Idle {
    std::shared_ptr<BufferObject> buffer;
    uint64_t since = 0;  // submission index when it came back
  };
  base::Result<std::shared_ptr<StagingLease>> lease_locked(uint64_t size);

  std::shared_ptr<DeviceCore> core_;
  mutable std::mutex mutex_;  // guards everything below
  std::multimap<uint64_t, Idle> idle_;  // by buffer size
  uint64_t idle_bytes_ = 0;
  std::shared_ptr<StagingLease> chunk_;  // the open chunk of small writes
  uint64_t chunk_used_ = 0;
  uint64_t chunk_last_use_ = 0;  // submission index of its last write
  uint64_t submission_ = 0;
  uint64_t created_ = 0;
};

struct InFlight {
  uint64_t value = 0;
  std::vector<std::shared_ptr<void>> keep_alive;
  std::vector<std::pair<ThreadCommandPool*, VkCommandBuffer>> command_buffers;
  std::vector<CompletionCallback> callbacks;
};

struct DeviceObject : std::enable_shared_from_this<DeviceObject> {
  std::shared_ptr<DeviceCore> core;
  Adapter adapter;
  VkQueue queue = VK_NULL_HANDLE;
  VkSemaphore timeline = VK_NULL_HANDLE;
  std::atomic<bool> lost{false};
  std::atomic<std::uint64_t> pipelines_created{0};
  std::atomic<std::uint64_t> swapchains_created{0};

  std::mutex queue_mutex;  // guards the queue, everything below and every texture's `global`
  uint64_t last_submitted = 0;
  std::vector<InFlight> in_flight;
  ThreadCommandPool queue_pool;  // pending writes and fix-ups, used under queue_mutex
  VkCommandBuffer pending_writes = VK_NULL_HANDLE;
  std::vector<std::shared_ptr<void>> pending_keep_alive;
  std::shared_ptr<StagingPool> staging;
  std::vector<CompletionCallback> pending_callbacks;  // run after the next submission
  std::vector<VkSemaphore> pending_waits;             // swapchain acquires

  std::mutex pools_mutex;  // guards pools
  std::unordered_map<std::thread::id, std::unique_ptr<ThreadCommandPool>> pools;

  ThreadCommandPool* thread_pool();
  // Allocates and begins a primary command buffer from `pool` (caller synchronises pool).
  VkCommandBuffer begin_command_buffer(ThreadCommandPool& pool);
  VkCommandBuffer pending_writes_buffer();  // under queue_mutex
  // Submits under queue_mutex; `signal` is an extra binary semaphore (present) or null.
  uint64_t submit_locked(std::vector<std::unique_ptr<EncoderState>> encoders,
                         VkSemaphore signal, std::vector<std::shared_ptr<void>> keep_alive);
  void record_global_barrier(VkCommandBuffer cb, VkPipelineStageFlags2 dst_stages,
                             VkAccessFlags2 dst_access);
  void transition_global(VkCommandBuffer cb, TextureObject& texture, uint32_t subresource,
                         VkImageLayout layout);
  bool poll(bool wait);
  void mark_lost(VkResult result, const char* where);
  ~DeviceObject();
};

}  // namespace korvaine::gpu::detail

// Device creation, the queue (submission, staging writes, completion) and resource creation.
#include "platform/gpu/device.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string_view>

#include "platform/gpu/vk_internal.h"

namespace korvaine::gpu {

using base::make_error;
using base::Result;
using namespace detail;

namespace {
// Process-wide switch for debug markers. create_command_encoder copies it into the encoder state,
// so a change reaches encoders made afterwards and leaves existing ones as they were.
std::atomic<bool> markers_on{false};
}  // namespace

// Relaxed order is enough: the flag stands alone and publishes no other data to the threads that
// read it.
void set_markers_enabled(bool on) { markers_on.store(on, std::memory_order_relaxed); }

bool markers_enabled() { return markers_on.load(std::memory_order_relaxed); }

// Null means the setting is absent and gives false. Beyond that, the exact text "0" alone turns
// markers off, so "00" or "false" turns them on.
bool markers_requested(const char* value) {
  return value != nullptr && std::string_view(value) != "0";
}

namespace detail {

// Gives a Vulkan object a label for debugging tools. It does nothing without a label, without a
// naming function in the instance or for a zero handle, so create_command_encoder can call it even
// when its command buffer could not be allocated.
void DeviceCore::name_object(VkObjectType type, uint64_t handle, const std::string& label) const {
  if (label.empty() || !instance->set_object_name || handle == 0) return;
  VkDebugUtilsObjectNameInfoEXT info{VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT};
  info.objectType = type;
  info.objectHandle = handle;
  info.pObjectName = label.c_str();
  instance->set_object_name(device, &info);
}

// Returns the lowest memory type index that type_bits allows and that has the wanted flags; if
// there is none, it searches again with the fallback flags, and then gives -1. A fallback of 0
// accepts the first allowed type: with type_bits 0b110 and device-local memory wanted, type 2 wins
// if it is device-local and type 1 is not, and type 1 is taken if neither is.
int32_t DeviceCore::find_memory_type(uint32_t type_bits, VkMemoryPropertyFlags wanted,
                                     VkMemoryPropertyFlags fallback) const {
  const auto& memory = adapter->memory;
  for (VkMemoryPropertyFlags flags : {wanted, fallback}) {
    for (uint32_t i = 0; i < memory.memoryTypeCount; ++i) {
      if ((type_bits & (1u << i)) && (memory.memoryTypes[i].propertyFlags & flags) == flags) {
        return int32_t(i);
      }
    }
  }
  return -1;
}

// Vulkan requires a device's children to be gone before the device itself. Buffers, textures,
// samplers, query sets and the DeviceObject hold a reference to this core, so this runs after the
// last of them; the pools and memory blocks that the core owns then go before the device.
DeviceCore::~DeviceCore() {
  for (VkDescriptorPool pool : descriptor_pools) vkDestroyDescriptorPool(device, pool, nullptr);
  memory.destroy(device);
  if (device != VK_NULL_HANDLE) vkDestroyDevice(device, nullptr);
}

// The buffer goes before the memory it is bound to. This also runs for a buffer whose creation
// stopped halfway; vkDestroyBuffer ignores a null handle, which is why the creation paths reset
// the handle on failure.
BufferObject::~BufferObject() {
  vkDestroyBuffer(core->device, buffer, nullptr);
  core->memory.release(core->device, memory);
}

// An image that is not owned, as with swapchain images, belongs to someone else, so neither the
// image nor any memory is released here.
TextureObject::~TextureObject() {
  if (owned) {
    vkDestroyImage(core->device, image, nullptr);
    core->memory.release(core->device, memory);
  }
}

// The view has no core of its own and reaches the device through its texture. The destructor body
// runs before the members are destroyed, so the texture is still there when the view goes.
TextureViewObject::~TextureViewObject() {
  vkDestroyImageView(texture->core->device, view, nullptr);
}

SamplerObject::~SamplerObject() { vkDestroySampler(core->device, sampler, nullptr); }
QuerySetObject::~QuerySetObject() { vkDestroyQueryPool(core->device, pool, nullptr); }

// Returns the calling thread's command pool, made on first use. Vulkan command pools must not be
// used by two threads at once, so one pool per thread lets encoders record in parallel without a
// lock. The mutex guards the map alone; the pool sits behind a unique_ptr, so the returned pointer
// stays valid when other threads add entries.
ThreadCommandPool* DeviceObject::thread_pool() {
  std::lock_guard lock(pools_mutex);
  auto& slot = pools[std::this_thread::get_id()];
  if (!slot) {
    slot = std::make_unique<ThreadCommandPool>();
    VkCommandPoolCreateInfo info{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    // Transient tells the driver that the buffers are short-lived. There is no per-buffer reset
    // flag, so a used command buffer is freed and a new one allocated instead of being recorded
    // again.
    info.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
    info.queueFamilyIndex = adapter.object()->queue_family;
    vkCreateCommandPool(core->device, &info, nullptr, &slot->pool);
  }
  return slot.get();
}

// Starts a one-time command buffer from `pool` after freeing those the GPU has finished with. poll
// may run on any thread and so just lists finished buffers in pool.retired; freeing touches the
// pool itself and therefore happens here, on the side that may use the pool. For queue_pool that
// means holding queue_mutex. Returns a null handle when the allocation fails, which callers must
// check.
VkCommandBuffer DeviceObject::begin_command_buffer(ThreadCommandPool& pool) {
  std::vector<VkCommandBuffer> retired;
  {
    std::lock_guard lock(pool.retired_mutex);
    // Swapping the list out keeps the lock short, so a poll on another thread is not held up while
    // the buffers are freed.
    retired.swap(pool.retired);
  }
  if (!retired.empty()) {
    vkFreeCommandBuffers(core->device, pool.pool, uint32_t(retired.size()), retired.data());
  }
  VkCommandBufferAllocateInfo info{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  info.commandPool = pool.pool;
  info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  info.commandBufferCount = 1;
  VkCommandBuffer cb = VK_NULL_HANDLE;
  if (vkAllocateCommandBuffers(core->device, &info, &cb) != VK_SUCCESS) return VK_NULL_HANDLE;
  VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  vkBeginCommandBuffer(cb, &begin);
  return cb;
}

// Makes earlier writes on the queue visible to the given later stages. A barrier's first scope
// reaches back over previous submissions to the same queue, so one of these at the start of a
// command buffer covers hazards between command buffers without tracking single resources.
void DeviceObject::record_global_barrier(VkCommandBuffer cb, VkPipelineStageFlags2 dst_stages,
                                         VkAccessFlags2 dst_access) {
  VkMemoryBarrier2 barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
  barrier.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  barrier.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
  barrier.dstStageMask = dst_stages;
  barrier.dstAccessMask = dst_access;
  VkDependencyInfo dependency{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
  dependency.memoryBarrierCount = 1;
  dependency.pMemoryBarriers = &barrier;
  vkCmdPipelineBarrier2(cb, &dependency);
}

// Moves one subresource from the layout recorded in texture.global to `layout` and updates the
// record. texture.global describes the state at the end of what has been put in queue order so
// far, so calls must come in that order and under queue_mutex.
void DeviceObject::transition_global(VkCommandBuffer cb, TextureObject& texture,
                                     uint32_t subresource, VkImageLayout layout) {
  SubresourceState& state = texture.global[subresource];
  // No barrier is recorded when the layout already matches. Memory visibility is then left to the
  // global barrier at the start of the same command buffer.
  if (state.layout == layout) return;
  const uint32_t mips = texture.descriptor.mip_level_count;
  VkImageMemoryBarrier2 barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
  barrier.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  barrier.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
  barrier.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  barrier.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
  barrier.oldLayout = state.layout;
  barrier.newLayout = layout;
  // The device has a single queue, so ownership never passes between queue families.
  barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.image = texture.image;
  // Subresources are numbered mip first, then layer. With 4 mip levels, index 9 is mip 9 % 4 = 1
  // of layer 9 / 4 = 2.
  barrier.subresourceRange = {aspect_of(texture.descriptor.format), subresource % mips, 1,
                              subresource / mips, 1};
  VkDependencyInfo dependency{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
  dependency.imageMemoryBarrierCount = 1;
  dependency.pImageMemoryBarriers = &barrier;
  vkCmdPipelineBarrier2(cb, &dependency);
  state.layout = layout;
}

// Returns the open command buffer that gathers staging copies between submissions, starting one
// when needed. submit_locked puts it ahead of the encoders, so a queue write takes effect before
// the commands of the next submission, even if those were recorded earlier. Call it with
// queue_mutex held; the result is null when no command buffer could be allocated.
VkCommandBuffer DeviceObject::pending_writes_buffer() {
  if (pending_writes == VK_NULL_HANDLE) {
    pending_writes = begin_command_buffer(queue_pool);
    if (pending_writes != VK_NULL_HANDLE) {
      // Lets the copies that follow wait for work already submitted, which may still be reading or
      // writing the same buffers and textures.
      record_global_barrier(pending_writes, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                            VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
    }
  }
  return pending_writes;
}

// Reports a failed Vulkan call and, for a lost device, sets `lost`, which poll, wait_for and
// submit_locked check.
void DeviceObject::mark_lost(VkResult result, const char* where) {
  // The exchange lets just the first thread that sees the loss report it. Later loss results match
  // neither branch and stay silent, while other errors are reported whenever they occur.
  if (result == VK_ERROR_DEVICE_LOST && !lost.exchange(true)) {
    core->report(MessageSeverity::error, std::string("GPU device lost during ") + where);
  } else if (result != VK_ERROR_DEVICE_LOST) {
    core->report(MessageSeverity::error, vk_error(where, result));
  }
}

// Sends one batch to the queue and returns its number on the timeline. The order is pending
// writes, then for each encoder a fix-up buffer followed by its own commands. The caller holds
// queue_mutex, which protects the pending lists, in_flight, last_submitted and the textures'
// global layouts, and makes numbering and queue order agree.
uint64_t DeviceObject::submit_locked(std::vector<std::unique_ptr<EncoderState>> encoders,
                                     VkSemaphore signal,
                                     std::vector<std::shared_ptr<void>> keep_alive) {
  InFlight flight;
  std::vector<VkCommandBufferSubmitInfo> buffers;
  if (pending_writes != VK_NULL_HANDLE) {
    vkEndCommandBuffer(pending_writes);
    buffers.push_back({VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO, nullptr, pending_writes, 0});
    flight.command_buffers.emplace_back(&queue_pool, pending_writes);
    // Clearing the handle makes the next queue write open a fresh buffer; this one may not be
    // recorded into again.
    pending_writes = VK_NULL_HANDLE;
  }
  // Staging memory and destinations of the queued copies must outlive the GPU's use of them, so
  // their references move into the flight and are dropped by poll.
  for (auto& keep : pending_keep_alive) flight.keep_alive.push_back(std::move(keep));
  pending_keep_alive.clear();
  for (auto& keep : keep_alive) flight.keep_alive.push_back(std::move(keep));

  bool uses_swapchain_image = false;
  for (auto& encoder : encoders) {
    // Textures that are not owned are swapchain images. This has to be known before the semaphore
    // waits are chosen below.
    for (auto& [texture, tracked] : encoder->textures) uses_swapchain_image |= !texture->owned;
  }
  for (auto& encoder : encoders) {
    // Fix-up: move every subresource the encoder uses into the layout it expects first.
    VkCommandBuffer fixup = begin_command_buffer(queue_pool);
    if (fixup == VK_NULL_HANDLE) continue;
    // Orders the encoder after everything before it on the queue, including the previous encoder
    // of the same batch.
    record_global_barrier(fixup, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                          VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
    // An encoder is recorded without knowing what layouts other work will leave behind, so it
    // notes the layout it expects first, and the gap is closed here at submission. If the global
    // layout is TRANSFER_DST and the encoder starts with SHADER_READ_ONLY, one transition is
    // recorded; if they match, none is.
    for (auto& [texture, tracked] : encoder->textures) {
      for (uint32_t i = 0; i < tracked.size(); ++i) {
        if (tracked[i].used) transition_global(fixup, *texture, i, tracked[i].first_layout);
      }
    }
    vkEndCommandBuffer(fixup);
    buffers.push_back({VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO, nullptr, fixup, 0});
    flight.command_buffers.emplace_back(&queue_pool, fixup);
    // The global record now takes the layouts the encoder ends with. This must happen before the
    // next encoder's fix-up is built, since that one starts from these layouts.
    for (auto& [texture, tracked] : encoder->textures) {
      for (uint32_t i = 0; i < tracked.size(); ++i) {
        if (tracked[i].used) texture->global[i].layout = tracked[i].layout;
      }
      flight.keep_alive.push_back(texture);
    }
    buffers.push_back(
        {VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO, nullptr, encoder->command_buffer, 0});
    // The pool travels with the command buffer because it may belong to another thread, and poll
    // must hand the buffer back to that same pool.
    flight.command_buffers.emplace_back(encoder->pool, encoder->command_buffer);
    // The flight is now responsible for the command buffer, so the encoder state must no longer
    // refer to it when it is destroyed.
    encoder->command_buffer = VK_NULL_HANDLE;
    for (auto& [buffer, tracked] : encoder->buffers) flight.keep_alive.push_back(buffer);
    for (auto& keep : encoder->keep_alive) flight.keep_alive.push_back(std::move(keep));
  }

  // The number is taken even if the submission fails below, so numbers follow call order and the
  // returned value can still be waited for.
  const uint64_t value = ++last_submitted;
  // Swapchain acquires are waited for only by work that touches a swapchain image, so a
  // worker thread's submission cannot take the wait away from the frame that needs it.
  std::vector<VkSemaphoreSubmitInfo> waits;
  if (uses_swapchain_image) {
    for (VkSemaphore s : pending_waits) {
      waits.push_back({VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO, nullptr, s, 0,
                       VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0});
    }
    pending_waits.clear();
  }
  std::vector<VkSemaphoreSubmitInfo> signals;
  // The timeline reaches `value` when the batch is complete; poll and wait_for learn of progress
  // from this signal.
  signals.push_back({VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO, nullptr, timeline, value,
                     VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0});
  // This semaphore is passed with value 0, which Vulkan ignores for binary semaphores.
  if (signal != VK_NULL_HANDLE) {
    signals.push_back({VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO, nullptr, signal, 0,
                       VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0});
  }
  VkSubmitInfo2 submit{VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
  submit.waitSemaphoreInfoCount = uint32_t(waits.size());
  submit.pWaitSemaphoreInfos = waits.data();
  submit.commandBufferInfoCount = uint32_t(buffers.size());
  submit.pCommandBufferInfos = buffers.data();
  submit.signalSemaphoreInfoCount = uint32_t(signals.size());
  submit.pSignalSemaphoreInfos = signals.data();
  // Once the device is lost nothing more is sent. The flight is still recorded below, so its
  // callbacks run with the device_lost status at the next poll.
  VkResult result = lost ? VK_ERROR_DEVICE_LOST : vkQueueSubmit2(queue, 1, &submit, VK_NULL_HANDLE);
  if (result != VK_SUCCESS) {
    mark_lost(result, "queue submission");
    // Nothing will signal this value: signal it from the host so waits and callbacks end.
    VkSemaphoreSignalInfo host{VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO, nullptr, timeline, value};
    if (!lost) vkSignalSemaphore(core->device, &host);
  }
  flight.value = value;
  // Callbacks collected so far are tied to this batch, which comes after the work they were
  // waiting for.
  flight.callbacks = std::move(pending_callbacks);
  pending_callbacks.clear();
  in_flight.push_back(std::move(flight));
  return value;
}

// Retires finished submissions: returns their command buffers, runs their callbacks on the calling
// thread and drops their references. With `wait` it first blocks until everything submitted before
// the call is done. Returns true when no submission was left in flight.
bool DeviceObject::poll(bool wait) {
  uint64_t target = 0;
  {
    std::lock_guard lock(queue_mutex);
    // The target is copied and the lock released before waiting, so other threads can go on
    // submitting. Their newer work is not waited for.
    target = last_submitted;
  }
  uint64_t done = 0;
  if (lost) {
    // A lost device makes no more progress. The highest value counts every flight as finished, so
    // that no callback is left hanging.
    done = UINT64_MAX;
  } else {
    if (wait && target > 0) {
      VkSemaphoreWaitInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
      info.semaphoreCount = 1;
      info.pSemaphores = &timeline;
      info.pValues = &target;
      VkResult result = vkWaitSemaphores(core->device, &info, UINT64_MAX);
      if (result != VK_SUCCESS) mark_lost(result, "waiting for the GPU");
    }
    VkResult result = vkGetSemaphoreCounterValue(core->device, timeline, &done);
    if (result != VK_SUCCESS) {
      mark_lost(result, "polling the GPU");
      // After an error other than a loss, 0 retires nothing and a later poll can try again.
      done = lost ? UINT64_MAX : 0;
    }
  }
  std::vector<InFlight> finished;
  bool idle = false;
  uint64_t submitted = 0;
  {
    std::lock_guard lock(queue_mutex);
    // A flight is finished when its number is at or below the timeline's value: with 5, 6 and 7 in
    // flight and the timeline at 6, the first two are taken and 7 stays. The stable partition
    // keeps submission order, so callbacks run in that order.
    auto split = std::stable_partition(in_flight.begin(), in_flight.end(),
                                       [&](const InFlight& f) { return f.value <= done; });
    finished.assign(std::make_move_iterator(in_flight.begin()), std::make_move_iterator(split));
    in_flight.erase(in_flight.begin(), split);
    idle = in_flight.empty();
    submitted = last_submitted;
  }
  const WorkStatus status = lost ? WorkStatus::device_lost : WorkStatus::success;
  const std::string message = lost ? "The GPU device was lost" : "";
  for (auto& flight : finished) {
    // This loop runs without queue_mutex, so a callback may submit or write to the queue itself.
    // Flights were moved out under the lock, so two threads polling at once never handle the same
    // one.
    for (auto& [pool, cb] : flight.command_buffers) {
      // The buffers are listed, not freed, because the pool may be in use by its own thread at
      // this moment; begin_command_buffer frees them there.
      std::lock_guard lock(pool->retired_mutex);
      pool->retired.push_back(cb);
    }
    for (auto& callback : flight.callbacks) callback(status, message);
    flight.keep_alive.clear();  // staging leases among them go back to the pool here
  }
  // There is no staging pool when request_device gave up before making one and the half-built
  // device is being destroyed.
  if (staging) staging->trim(submitted);
  return idle;
}

// Shuts down in dependency order: wait for the GPU, retire the flights, answer leftover callbacks,
// release the references, then destroy the staging pool, command pools and timeline. The Vulkan
// device itself belongs to the core and lives on while buffers or textures still refer to it.
DeviceObject::~DeviceObject() {
  if (core && core->device) {
    {
      std::lock_guard lock(queue_mutex);
      vkDeviceWaitIdle(core->device);
      if (pending_writes != VK_NULL_HANDLE) {
        // Queue writes that were not submitted before this point are dropped. The command buffer
        // is freed along with queue_pool.
        vkEndCommandBuffer(pending_writes);
        pending_writes = VK_NULL_HANDLE;
      }
    }
    // Nothing else can submit now; finish every callback.
    poll(false);
    // These callbacks were not attached to a submission, so poll cannot reach them; they are told
    // of the end here.
    for (auto& callback : pending_callbacks) callback(WorkStatus::error, "The GPU device was dropped");
    pending_callbacks.clear();
    // Staging leases in this list return to the staging pool, so the list is emptied while that
    // pool still exists.
    pending_keep_alive.clear();
    staging.reset();
    // Destroying a pool also frees its command buffers, including those poll has just put on the
    // retired lists.
    for (auto& [id, pool] : pools) vkDestroyCommandPool(core->device, pool->pool, nullptr);
    vkDestroyCommandPool(core->device, queue_pool.pool, nullptr);
    vkDestroySemaphore(core->device, timeline, nullptr);
  }
}

}  // namespace detail

// ---- device creation ----

Result<Device> Adapter::request_device(const DeviceDescriptor& descriptor) const {
  const AdapterObject& adapter = *object_;
  // Checked before anything is created, so the caller gets a message with both numbers instead of
  // a failure when a pipeline is built later.
  if (adapter.limits.max_sampled_textures_per_shader_stage <
      descriptor.min_sampled_textures_per_shader_stage) {
    return make_error("The GPU adapter \"" + adapter.info.name + "\" offers " +
                      std::to_string(adapter.limits.max_sampled_textures_per_shader_stage) +
                      " sampled textures per shader stage, fewer than the " +
                      std::to_string(descriptor.min_sampled_textures_per_shader_stage) +
                      " required");
  }
  // The structures are chained through pNext, so one query fills the 1.0, 1.2 and 1.3 features
  // together.
  VkPhysicalDeviceVulkan13Features features13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
  VkPhysicalDeviceVulkan12Features features12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES,
                                              &features13};
  VkPhysicalDeviceFeatures2 features{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &features12};
  vkGetPhysicalDeviceFeatures2(adapter.physical, &features);
  // These three carry the whole design: passes begin without render pass objects, barriers and
  // submissions use the "2" calls, and completion is tracked on a timeline semaphore. There is no
  // alternative path, so a lack of one refuses the adapter.
  if (!features13.dynamicRendering || !features13.synchronization2 || !features12.timelineSemaphore) {
    return make_error("The GPU adapter \"" + adapter.info.name +
                      "\" lacks dynamic rendering, synchronization2 or timeline semaphores");
  }
  // A separate chain starts with everything off, so just the features named here are enabled and
  // not all that the adapter offers.
  VkPhysicalDeviceVulkan13Features enable13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
  enable13.dynamicRendering = VK_TRUE;
  enable13.synchronization2 = VK_TRUE;
  // Optional features are copied from the query. Asking for one the adapter lacks would make
  // vkCreateDevice fail.
  enable13.maintenance4 = features13.maintenance4;
  VkPhysicalDeviceVulkan12Features enable12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES,
                                            &enable13};
  enable12.timelineSemaphore = VK_TRUE;
  enable12.hostQueryReset = features12.hostQueryReset;
  VkPhysicalDeviceFeatures2 enable{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &enable12};
  enable.features.samplerAnisotropy = features.features.samplerAnisotropy;
  enable.features.independentBlend = features.features.independentBlend;
  enable.features.depthBiasClamp = features.features.depthBiasClamp;
  enable.features.fillModeNonSolid = features.features.fillModeNonSolid;

  uint32_t ext_count = 0;
  vkEnumerateDeviceExtensionProperties(adapter.physical, nullptr, &ext_count, nullptr);
  std::vector<VkExtensionProperties> available(ext_count);
  vkEnumerateDeviceExtensionProperties(adapter.physical, nullptr, &ext_count, available.data());
  auto offered = [&](const char* name) {
    return std::any_of(available.begin(), available.end(), [&](const VkExtensionProperties& p) {
      return std::strcmp(p.extensionName, name) == 0;
    });
  };
  std::vector<const char*> extensions;
  // Requesting an extension the driver does not offer makes device creation fail, so the swapchain
  // is asked for when the instance has a window system and the driver lists it.
  if (adapter.instance->window_system && offered(VK_KHR_SWAPCHAIN_EXTENSION_NAME)) {
    extensions.push_back(VK_KHR_SWAPCHAIN_EXTENSION_NAME);
  }
  if (adapter.memory_budget_extension) extensions.push_back(VK_EXT_MEMORY_BUDGET_EXTENSION_NAME);
  // Where host memory is the device's memory, buffers can be made over host lists directly.
  VkDeviceSize host_pointer_alignment = 0;
  // On a discrete GPU, buffers over host memory would be read across the bus, so importing is
  // limited to devices that share the host's memory.
  const bool shared_memory = adapter.info.device_type == DeviceType::cpu ||
                             adapter.info.device_type == DeviceType::integrated_gpu;
  if (shared_memory && descriptor.host_memory_import &&
      offered(VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME)) {
    VkPhysicalDeviceExternalMemoryHostPropertiesEXT host{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_MEMORY_HOST_PROPERTIES_EXT};
    VkPhysicalDeviceProperties2 properties{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &host};
    vkGetPhysicalDeviceProperties2(adapter.physical, &properties);
    // A nonzero alignment here also records, for the code below, that the extension was enabled.
    if (host.minImportedHostPointerAlignment > 0) {
      extensions.push_back(VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME);
      host_pointer_alignment = host.minImportedHostPointerAlignment;
    }
  }

  const float priority = 1.0f;
  VkDeviceQueueCreateInfo queue_info{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
  queue_info.queueFamilyIndex = adapter.queue_family;
  queue_info.queueCount = 1;
  queue_info.pQueuePriorities = &priority;
  VkDeviceCreateInfo info{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO, &enable};
  info.queueCreateInfoCount = 1;
  info.pQueueCreateInfos = &queue_info;
  info.enabledExtensionCount = uint32_t(extensions.size());
  info.ppEnabledExtensionNames = extensions.data();

  // The core is filled in before the device is made. From here on, an early return lets the
  // destructors clean up what exists so far.
  auto core = std::make_shared<DeviceCore>();
  core->adapter = object_;
  core->instance = adapter.instance;
  VkResult result = vkCreateDevice(adapter.physical, &info, nullptr, &core->device);
  if (result != VK_SUCCESS) return make_error(vk_error("Creating the Vulkan device", result));
  core->name_object(VK_OBJECT_TYPE_DEVICE, uint64_t(core->device), descriptor.label);
  if (host_pointer_alignment > 0) {
    core->get_host_pointer_properties = reinterpret_cast<PFN_vkGetMemoryHostPointerPropertiesEXT>(
        vkGetDeviceProcAddr(core->device, "vkGetMemoryHostPointerPropertiesEXT"));
    // host_pointer_alignment is set just when the function was found. A nonzero value therefore
    // promises create_buffer_over_host_bytes that it can call get_host_pointer_properties.
    if (core->get_host_pointer_properties) core->host_pointer_alignment = host_pointer_alignment;
  }

  auto device = std::make_shared<DeviceObject>();
  device->core = core;
  device->adapter = *this;
  vkGetDeviceQueue(core->device, adapter.queue_family, 0, &device->queue);
  VkSemaphoreTypeCreateInfo type{VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO};
  type.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
  VkSemaphoreCreateInfo semaphore{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, &type};
  result = vkCreateSemaphore(core->device, &semaphore, nullptr, &device->timeline);
  if (result != VK_SUCCESS) return make_error(vk_error("Creating the GPU timeline", result));
  VkCommandPoolCreateInfo pool{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  pool.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
  pool.queueFamilyIndex = adapter.queue_family;
  // This pool serves pending writes and layout fix-ups. Whichever thread holds queue_mutex uses
  // it, unlike the pools made by thread_pool.
  result = vkCreateCommandPool(core->device, &pool, nullptr, &device->queue_pool.pool);
  if (result != VK_SUCCESS) return make_error(vk_error("Creating a command pool", result));
  device->staging = std::make_shared<StagingPool>(core);
  return Device(std::move(device));
}

// ---- Device ----

const Adapter& Device::adapter() const { return object_->adapter; }
const Limits& Device::limits() const { return object_->adapter.limits(); }
bool Device::poll(bool wait) const { return object_->poll(wait); }

// Blocks until the submission with this number is complete, then retires finished work. Pass a
// number returned by submit: the timeline moves forward through submissions, and the wait has no
// time limit.
void Device::wait_for(SubmissionIndex index) const {
  // Index 0 stands for no submission. A lost device is not waited on, and the poll below then
  // finishes its flights.
  if (index > 0 && !object_->lost) {
    VkSemaphoreWaitInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
    info.semaphoreCount = 1;
    info.pSemaphores = &object_->timeline;
    info.pValues = &index;
    VkResult result = vkWaitSemaphores(object_->core->device, &info, UINT64_MAX);
    if (result != VK_SUCCESS) object_->mark_lost(result, "waiting for the GPU");
  }
  // The wait itself runs no callbacks; this poll delivers them before the function returns.
  object_->poll(false);
}
bool Device::is_lost() const { return object_->lost; }

DeviceStatistics Device::statistics() const {
  DeviceStatistics out = object_->core->memory.statistics();
  object_->staging->add_statistics(out);
  return out;
}
double Device::timestamp_period_ns() const { return object_->adapter.object()->timestamp_period_ns; }

// Reads the timeline directly. A finished number does not mean that its callbacks have run, since
// those wait for a poll.
SubmissionIndex Device::completed_submission() const {
  uint64_t value = 0;
  vkGetSemaphoreCounterValue(object_->core->device, object_->timeline, &value);
  return value;
}

// The callback is stored in the instance, so setting it through one device replaces the one set
// through another device of the same instance. The lock is needed because errors can be reported
// from other threads.
void Device::set_error_callback(ErrorCallback callback) const {
  auto& instance = *object_->core->instance;
  std::lock_guard lock(instance.callback_mutex);
  instance.callback = std::move(callback);
}

namespace {

VkBufferUsageFlags to_vk_buffer_usage(uint32_t usage) {
  VkBufferUsageFlags flags = 0;
  if (usage & BufferUsage::copy_src) flags |= VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
  if (usage & BufferUsage::copy_dst) flags |= VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  if (usage & BufferUsage::index) flags |= VK_BUFFER_USAGE_INDEX_BUFFER_BIT;
  if (usage & BufferUsage::vertex) flags |= VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
  if (usage & BufferUsage::uniform) flags |= VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT;
  if (usage & BufferUsage::storage) flags |= VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
  if (usage & BufferUsage::indirect) flags |= VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT;
  // Resolved query results and data to be read back arrive by GPU copies, so both usages need the
  // transfer destination bit. map_write is the reverse: its bytes are copied out of the buffer.
  if (usage & BufferUsage::query_resolve) flags |= VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  if (usage & BufferUsage::map_read) flags |= VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  if (usage & BufferUsage::map_write) flags |= VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
  return flags;
}

}  // namespace

// Creates a buffer, finds memory for it and binds the two. It takes the core and not the
// DeviceObject, so the result has no device link yet; create_buffer adds that. If a later step
// fails, the shared_ptr destroys what was already made.
Result<std::shared_ptr<BufferObject>> detail::make_buffer(const std::shared_ptr<DeviceCore>& core,
                                                  const BufferDescriptor& descriptor,
                                                  bool host_visible) {
  if (descriptor.size_bytes == 0) {
    return make_error("Buffer \"" + descriptor.label + "\": the size is 0 bytes");
  }
  const Limits& limits = core->adapter->limits;
  // A limit of 0 means that none is known, and the check is skipped.
  if (limits.max_buffer_size && descriptor.size_bytes > limits.max_buffer_size) {
    return make_error("Buffer \"" + descriptor.label + "\": " +
                      std::to_string(descriptor.size_bytes) + " bytes exceed the limit of " +
                      std::to_string(limits.max_buffer_size) + " bytes");
  }
  auto buffer = std::make_shared<BufferObject>();
  buffer->core = core;
  buffer->label = descriptor.label;
  buffer->size = descriptor.size_bytes;
  buffer->usage = descriptor.usage;
  VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  info.size = descriptor.size_bytes;
  info.usage = to_vk_buffer_usage(descriptor.usage);
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  VkResult result = vkCreateBuffer(core->device, &info, nullptr, &buffer->buffer);
  if (result != VK_SUCCESS) {
    // The handle's value is not defined after a failed create call, so it is reset before the
    // destructor passes it to vkDestroyBuffer.
    buffer->buffer = VK_NULL_HANDLE;
    return make_error(vk_error("Creating buffer \"" + descriptor.label + "\"", result));
  }
  VkMemoryRequirements requirements;
  vkGetBufferMemoryRequirements(core->device, buffer->buffer, &requirements);
  // A map usage needs memory the host can reach, whatever the caller asked for.
  host_visible = host_visible || (descriptor.usage & (BufferUsage::map_read | BufferUsage::map_write));
  // Reading back from uncached memory is slow, so map_read prefers cached memory. Other mapped
  // buffers are mostly written by the host and need visible, coherent memory. The rest go to
  // device-local memory.
  const VkMemoryPropertyFlags wanted =
      host_visible ? ((descriptor.usage & BufferUsage::map_read)
                          ? VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT |
                                VK_MEMORY_PROPERTY_HOST_CACHED_BIT
                          : VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT)
                   : VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
  // Host buffers may give up caching but not visibility or coherence. For the others, 0 accepts
  // whatever type the buffer allows.
  const VkMemoryPropertyFlags fallback =
      host_visible ? VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT : 0;
  const int32_t type = core->find_memory_type(requirements.memoryTypeBits, wanted, fallback);
  if (type < 0) return make_error("Buffer \"" + descriptor.label + "\": no suitable GPU memory");
  auto memory = core->memory.allocate(core->device, core->adapter->memory, requirements, uint32_t(type), false);
  if (!memory) return make_error("Buffer \"" + descriptor.label + "\": " + memory.error());
  buffer->memory = *memory;
  vkBindBufferMemory(core->device, buffer->buffer, buffer->memory.memory, buffer->memory.offset);
  buffer->mapped = buffer->memory.mapped;
  // The allocator's pointer decides, not the request: device-local memory that came back mapped
  // counts as host-visible too, which allows the direct copy in create_buffer_with_contents.
  buffer->host_visible = buffer->mapped != nullptr;
  buffer->host_coherent =
      buffer->host_visible &&
      (core->adapter->memory.memoryTypes[type].propertyFlags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) != 0;
  core->name_object(VK_OBJECT_TYPE_BUFFER, uint64_t(buffer->buffer), descriptor.label);
  return buffer;
}

Result<Buffer> Device::create_buffer(const BufferDescriptor& descriptor) const {
  // The link to the device set below is weak; map_read_async locks it to reach the queue. A strong
  // one would form a cycle, since the device's flights hold buffers.
  auto buffer = make_buffer(object_->core, descriptor, false);
  if (!buffer) return std::move(buffer).take_error();
  (*buffer)->device = object_;
  return Buffer(std::move(*buffer));
}

// Creates a buffer and fills its start with `bytes`. A size of 0 in the descriptor takes the size
// of the contents; a larger size leaves the remaining bytes unset. Failures of the staging write
// go to the error callback, not into the returned result.
Result<Buffer> Device::create_buffer_with_contents(const BufferDescriptor& descriptor,
                                                   std::span<const std::byte> bytes) const {
  BufferDescriptor with_copy = descriptor;
  // The contents may have to arrive through a GPU copy, so copy_dst is added even if the caller
  // did not ask for it. The returned buffer's usage therefore shows it.
  with_copy.usage |= BufferUsage::copy_dst;
  if (with_copy.size_bytes == 0) with_copy.size_bytes = bytes.size();
  if (bytes.size() > with_copy.size_bytes) {
    return make_error("Buffer \"" + descriptor.label + "\": " + std::to_string(bytes.size()) +
                      " bytes of contents do not fit its " +
                      std::to_string(with_copy.size_bytes) + " bytes");
  }
  auto made = create_buffer(with_copy);
  if (!made) return made;
  const auto& object = made->object();
  // Coherent memory needs no flush, and host writes made before a submission are visible to the
  // submitted work.
  if (object->host_coherent && !bytes.empty()) {
    // Memory the host sees coherently (a unified-memory or CPU device): no work has used the
    // new buffer yet, so the bytes go straight in, without a staging copy of the same size.
    std::memcpy(object->mapped, bytes.data(), bytes.size());
    return made;
  }
  // Not on the GPU yet after this call: the copy waits in the pending writes and goes out ahead of
  // the next submission.
  queue().write_buffer(*made, 0, bytes);
  return made;
}

// Makes a buffer that uses the caller's memory in place, without a copy. The size comes from
// `bytes`, not from the descriptor. The bytes must stay valid as long as the buffer or GPU work
// refers to them, which is what `owner` is for.
Result<Buffer> Device::create_buffer_over_host_bytes(const BufferDescriptor& descriptor,
                                                    std::span<const std::byte> bytes,
                                                    std::shared_ptr<const void> owner) const {
  const auto& core = object_->core;
  const std::string where = "Buffer \"" + descriptor.label + "\": ";
  const VkDeviceSize alignment = core->host_pointer_alignment;
  if (alignment == 0) return make_error(where + "this device cannot use host memory directly");
  if (bytes.empty()) return make_error(where + "the size is 0 bytes");
  // The import covers whole aligned units around the bytes; the buffer is bound at the bytes'
  // offset in them.
  const auto address = reinterpret_cast<std::uintptr_t>(bytes.data());
  // Rounds the start down and the end up to the import alignment. With an alignment of 4096, 5000
  // bytes at address 10000 give start 8192, end 16384 and offset 1808.
  const std::uintptr_t start = address / alignment * alignment;
  const std::uintptr_t end = (address + bytes.size() + alignment - 1) / alignment * alignment;
  const VkDeviceSize offset = address - start;
  void* host = reinterpret_cast<void*>(start);
  VkMemoryHostPointerPropertiesEXT host_properties{VK_STRUCTURE_TYPE_MEMORY_HOST_POINTER_PROPERTIES_EXT};
  // Reports which memory types can import this pointer; the mask is combined with the buffer's own
  // below.
  VkResult result = core->get_host_pointer_properties(
      core->device, VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT, host, &host_properties);
  if (result != VK_SUCCESS) return make_error(vk_error(where + "reading the host memory's properties", result));

  auto buffer = std::make_shared<BufferObject>();
  buffer->core = core;
  buffer->label = descriptor.label;
  buffer->size = bytes.size();
  buffer->usage = descriptor.usage;
  VkExternalMemoryBufferCreateInfo external{VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_BUFFER_CREATE_INFO};
  // Vulkan requires the buffer to be created for the same handle type as the memory it will be
  // bound to.
  external.handleTypes = VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT;
  VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO, &external};
  info.size = bytes.size();
  info.usage = to_vk_buffer_usage(descriptor.usage);
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  result = vkCreateBuffer(core->device, &info, nullptr, &buffer->buffer);
  if (result != VK_SUCCESS) {
    buffer->buffer = VK_NULL_HANDLE;
    return make_error(vk_error("Creating buffer \"" + descriptor.label + "\"", result));
  }
  VkMemoryRequirements requirements;
  vkGetBufferMemoryRequirements(core->device, buffer->buffer, &requirements);
  // The offset follows from the caller's address and cannot be moved without copying. An offset of
  // 1808 fits a required alignment of 16 but not one of 256, which is refused.
  if (offset % std::max<VkDeviceSize>(requirements.alignment, 1) != 0 || offset + bytes.size() > end - start) {
    return make_error(where + "the bytes are not aligned for the buffer");
  }
  // The type must suit both the buffer and the imported pointer. Device-local is preferred, and
  // any other common type is accepted.
  const int32_t type = core->find_memory_type(requirements.memoryTypeBits & host_properties.memoryTypeBits,
                                              VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0);
  if (type < 0) return make_error(where + "no GPU memory type takes this host memory");
  auto memory = core->memory.import_host(core->device, host, end - start, uint32_t(type));
  if (!memory) return make_error(where + memory.error());
  buffer->memory = *memory;
  buffer->memory.offset = offset;
  // Members are destroyed after the destructor's body, so the owner is let go after the buffer and
  // the imported memory have been released.
  buffer->host_owner = std::move(owner);
  result = vkBindBufferMemory(core->device, buffer->buffer, buffer->memory.memory, offset);
  if (result != VK_SUCCESS) return make_error(vk_error(where + "binding the host memory", result));
  core->name_object(VK_OBJECT_TYPE_BUFFER, uint64_t(buffer->buffer), descriptor.label);
  buffer->device = object_;
  return Buffer(std::move(buffer));
}

// Checks the descriptor, creates the image, and allocates and binds its memory. The image is
// always 2D, and depth_or_array_layers counts array layers. The contents start undefined.
Result<Texture> Device::create_texture(const TextureDescriptor& descriptor) const {
  const auto& core = object_->core;
  const std::string where = "Texture \"" + descriptor.label + "\": ";
  const Extent3d& size = descriptor.size;
  const Limits& limits = core->adapter->limits;
  if (size.width == 0 || size.height == 0 || size.depth_or_array_layers == 0) {
    return make_error(where + "the size " + std::to_string(size.width) + " × " +
                      std::to_string(size.height) + " × " +
                      std::to_string(size.depth_or_array_layers) + " is empty");
  }
  if (size.width > limits.max_texture_dimension_2d || size.height > limits.max_texture_dimension_2d) {
    return make_error(where + std::to_string(size.width) + " × " + std::to_string(size.height) +
                      " exceeds the limit of " + std::to_string(limits.max_texture_dimension_2d) +
                      " pixels per side");
  }
  const VkFormat format = to_vk_format(descriptor.format);
  if (format == VK_FORMAT_UNDEFINED) return make_error(where + "the format is undefined");
  // Counts the halvings of the longer side down to 1, plus the full size: 5 × 3 goes 5, 2, 1 and
  // allows 3 levels, and 1024 × 256 allows 11.
  uint32_t max_mips = 1;
  for (uint32_t side = std::max(size.width, size.height); side > 1; side /= 2) ++max_mips;
  if (descriptor.mip_level_count == 0 || descriptor.mip_level_count > max_mips) {
    return make_error(where + std::to_string(descriptor.mip_level_count) +
                      " mip levels, the size allows 1 to " + std::to_string(max_mips));
  }
  // A sample count of 0 is taken as 1, and the stored descriptor gets the corrected number, so
  // later code can rely on it.
  const uint32_t samples = std::max(descriptor.sample_count, 1u);
  const FormatCapabilities caps = object_->adapter.format_capabilities(descriptor.format);
  // Fails if a requested usage bit is missing from those the format allows on this adapter.
  if ((descriptor.usage & caps.allowed_usages) != descriptor.usage) {
    return make_error(where + "format " + format_name(descriptor.format) +
                      " does not allow the requested usages");
  }
  // Vulkan allows a multisampled image a single mip level.
  if (samples > 1 && (!caps.supports_samples(samples) || descriptor.mip_level_count != 1)) {
    return make_error(where + std::to_string(samples) + " samples are not supported for " +
                      format_name(descriptor.format));
  }

  VkImageUsageFlags usage = 0;
  const bool depth = is_depth_format(descriptor.format);
  if (descriptor.usage & TextureUsage::copy_src) usage |= VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
  if (descriptor.usage & TextureUsage::copy_dst) usage |= VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  if (descriptor.usage & TextureUsage::texture_binding) usage |= VK_IMAGE_USAGE_SAMPLED_BIT;
  if (descriptor.usage & TextureUsage::storage_binding) usage |= VK_IMAGE_USAGE_STORAGE_BIT;
  if (descriptor.usage & TextureUsage::render_attachment) {
    usage |= depth ? VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT : VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  }
  // A usage of 0 passes the format check above, because no bit is missing, but Vulkan does not
  // accept an image without a usage.
  if (usage == 0) return make_error(where + "no usage was given");

  auto texture = std::make_shared<TextureObject>();
  texture->core = core;
  texture->label = descriptor.label;
  texture->descriptor = descriptor;
  texture->descriptor.sample_count = samples;
  // One layout record per mip level and layer, in the order that transition_global decodes: 6
  // layers with 4 levels make 24 entries.
  texture->global.resize(size.depth_or_array_layers * descriptor.mip_level_count);
  VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  info.imageType = VK_IMAGE_TYPE_2D;
  info.format = format;
  info.extent = {size.width, size.height, 1};
  info.mipLevels = descriptor.mip_level_count;
  info.arrayLayers = size.depth_or_array_layers;
  // The cast works because Vulkan's sample flags have the value of the count they stand for, such
  // as 4 for four samples.
  info.samples = VkSampleCountFlagBits(samples);
  info.tiling = VK_IMAGE_TILING_OPTIMAL;
  info.usage = usage;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  // Cube views need this flag at image creation, and Vulkan allows it for square images with at
  // least 6 layers. It is set whenever those conditions hold, as the descriptor does not say
  // whether a cube view will follow.
  if (size.depth_or_array_layers >= 6 && size.width == size.height) {
    info.flags |= VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT;
  }
  VkResult result = vkCreateImage(core->device, &info, nullptr, &texture->image);
  if (result != VK_SUCCESS) {
    texture->image = VK_NULL_HANDLE;
    return make_error(vk_error(where + "creating the image", result));
  }
  VkMemoryRequirements requirements;
  vkGetImageMemoryRequirements(core->device, texture->image, &requirements);
  const int32_t type = core->find_memory_type(requirements.memoryTypeBits,
                                              VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0);
  if (type < 0) return make_error(where + "no suitable GPU memory");
  auto memory = core->memory.allocate(core->device, core->adapter->memory, requirements, uint32_t(type), true);
  if (!memory) return make_error(where + memory.error());
  texture->memory = *memory;
  vkBindImageMemory(core->device, texture->image, texture->memory.memory, texture->memory.offset);
  core->name_object(VK_OBJECT_TYPE_IMAGE, uint64_t(texture->image), descriptor.label);
  return Texture(std::move(texture));
}

Result<Sampler> Device::create_sampler(const SamplerDescriptor& descriptor) const {
  auto address = [](AddressMode mode) {
    switch (mode) {
      case AddressMode::repeat: return VK_SAMPLER_ADDRESS_MODE_REPEAT;
      case AddressMode::mirror_repeat: return VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
      case AddressMode::clamp_to_edge: break;
    }
    // Clamping also serves as the result for a value outside the enumeration.
    return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  };
  auto filter = [](FilterMode mode) {
    return mode == FilterMode::linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
  };
  VkSamplerCreateInfo info{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
  info.magFilter = filter(descriptor.mag_filter);
  info.minFilter = filter(descriptor.min_filter);
  info.mipmapMode = descriptor.mipmap_filter == FilterMode::linear ? VK_SAMPLER_MIPMAP_MODE_LINEAR
                                                                   : VK_SAMPLER_MIPMAP_MODE_NEAREST;
  info.addressModeU = address(descriptor.address_mode_u);
  info.addressModeV = address(descriptor.address_mode_v);
  info.addressModeW = address(descriptor.address_mode_w);
  info.minLod = descriptor.lod_min_clamp;
  info.maxLod = descriptor.lod_max_clamp;
  // 0 and 1 both leave anisotropic filtering off.
  if (descriptor.max_anisotropy > 1) {
    info.anisotropyEnable = VK_TRUE;
    info.maxAnisotropy = float(descriptor.max_anisotropy);
  }
  // A defined compare function makes a comparison sampler, which returns the result of a depth
  // test and not the texel. `comparison` keeps that fact with the object.
  if (descriptor.compare != CompareFunction::undefined) {
    info.compareEnable = VK_TRUE;
    info.compareOp = to_vk_compare(descriptor.compare);
  }
  auto sampler = std::make_shared<SamplerObject>();
  sampler->core = object_->core;
  sampler->comparison = info.compareEnable == VK_TRUE;
  VkResult result = vkCreateSampler(object_->core->device, &info, nullptr, &sampler->sampler);
  if (result != VK_SUCCESS) {
    sampler->sampler = VK_NULL_HANDLE;
    return make_error(vk_error("Creating sampler \"" + descriptor.label + "\"", result));
  }
  object_->core->name_object(VK_OBJECT_TYPE_SAMPLER, uint64_t(sampler->sampler), descriptor.label);
  return Sampler(std::move(sampler));
}

// Query sets hold timestamps and nothing else, so an adapter without timestamp support is refused
// outright.
Result<QuerySet> Device::create_query_set(const QuerySetDescriptor& descriptor) const {
  if (!object_->adapter.object()->timestamps) {
    return make_error("The GPU adapter does not support timestamp queries");
  }
  if (descriptor.count == 0) return make_error("Query set \"" + descriptor.label + "\" is empty");
  VkQueryPoolCreateInfo info{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
  info.queryType = VK_QUERY_TYPE_TIMESTAMP;
  info.queryCount = descriptor.count;
  auto set = std::make_shared<QuerySetObject>();
  set->core = object_->core;
  set->count = descriptor.count;
  VkResult result = vkCreateQueryPool(object_->core->device, &info, nullptr, &set->pool);
  if (result != VK_SUCCESS) {
    set->pool = VK_NULL_HANDLE;
    return make_error(vk_error("Creating query set \"" + descriptor.label + "\"", result));
  }
  object_->core->name_object(VK_OBJECT_TYPE_QUERY_POOL, uint64_t(set->pool), descriptor.label);
  return QuerySet(std::move(set));
}

// Opens an encoder on a command buffer from the calling thread's pool. Vulkan wants a pool and its
// command buffers used by one thread at a time, so recording should stay on the thread that called
// this.
CommandEncoder Device::create_command_encoder(const std::string& label) const {
  auto state = std::make_unique<EncoderState>();
  state->device = object_;
  state->label = label;
  state->markers = markers_enabled();
  state->pool = object_->thread_pool();
  // The handle is null when the allocation failed. The encoder is returned all the same, and
  // Queue::submit skips a state without a command buffer.
  state->command_buffer = object_->begin_command_buffer(*state->pool);
  object_->core->name_object(VK_OBJECT_TYPE_COMMAND_BUFFER, uint64_t(state->command_buffer), label);
  return CommandEncoder(std::move(state));
}

// ---- Queue ----

SubmissionIndex Queue::submit(std::vector<CommandBuffer> command_buffers) const {
  std::vector<std::unique_ptr<EncoderState>> encoders;
  for (auto& cb : command_buffers) {
    auto state = cb.take_state();
    // Skips command buffers that are empty, for instance after a recording error. The remaining
    // ones keep their order.
    if (!state || state->command_buffer == VK_NULL_HANDLE) continue;
    // Handles and layouts belong to the device that made them, so another device's commands must
    // not reach this queue. The rest of the batch still goes through.
    if (state->device != device_) {
      device_->core->report(MessageSeverity::error,
                            "A command buffer of another device was submitted; it is skipped");
      continue;
    }
    encoders.push_back(std::move(state));
  }
  uint64_t value = 0;
  {
    std::lock_guard lock(device_->queue_mutex);
    // Runs even when no encoder is left: the submission then carries pending writes and callbacks
    // and still gets its own number.
    value = device_->submit_locked(std::move(encoders), VK_NULL_HANDLE, {});
  }
  // Encoder states die here, outside the lock; their command buffers belong to the flight.
  return value;
}

// Copies the bytes into staging memory and records a GPU copy into the pending writes. The
// caller's bytes are free for reuse on return; the GPU copy runs ahead of the next submission's
// commands. The offset must be a multiple of 4. Errors go to the error callback.
void Queue::write_buffer(const Buffer& buffer, uint64_t offset,
                         std::span<const std::byte> bytes) const {
  if (bytes.empty()) return;
  const auto& object = buffer.object();
  if (!object || offset + bytes.size() > object->size || offset % 4 != 0) {
    device_->core->report(MessageSeverity::error,
                          "Writing " + std::to_string(bytes.size()) + " bytes at offset " +
                              std::to_string(offset) + " into buffer \"" +
                              (object ? object->label : std::string()) +
                              "\" is out of range or misaligned; nothing was written");
    return;
  }
  auto staging = device_->staging->acquire(bytes.size());
  if (!staging) {
    device_->core->report(MessageSeverity::error, staging.error());
    return;
  }
  // The host copy can be long, so it is done before queue_mutex is taken.
  std::memcpy(staging->bytes, bytes.data(), bytes.size());
  // Held to the end, so no submission can close the pending buffer between recording the copy and
  // storing the references it needs.
  std::lock_guard lock(device_->queue_mutex);
  VkCommandBuffer cb = device_->pending_writes_buffer();
  if (cb == VK_NULL_HANDLE) return;
  VkBufferCopy region{staging->offset, offset, bytes.size()};
  vkCmdCopyBuffer(cb, staging->lease->buffer->buffer, object->buffer, 1, &region);
  // The lease keeps the staging range from being reused, and the line after it keeps the
  // destination alive, until poll retires the submission that carries the copy.
  device_->pending_keep_alive.push_back(std::move(staging->lease));
  device_->pending_keep_alive.push_back(object);
}

// Copies texel rows through staging memory into one mip level, over one or more layers. Like
// write_buffer, it takes effect ahead of the next submission's commands.
void Queue::write_texture(const ImageCopyTexture& destination, std::span<const std::byte> bytes,
                          const TextureDataLayout& layout, Extent3d size) const {
  if (!destination.texture || !*destination.texture) return;
  const auto& texture = destination.texture->object();
  const TextureDescriptor& d = texture->descriptor;
  const uint32_t texel = bytes_per_texel(d.format);
  // A row pitch or row count of 0 means tightly packed data.
  const uint32_t row = layout.bytes_per_row ? layout.bytes_per_row : size.width * texel;
  const uint32_t rows = layout.rows_per_image ? layout.rows_per_image : size.height;
  // The last row of the last layer needs its texels but not its padding: 3 × 2 texels of 4 bytes
  // with 16 bytes per row need 16 + 12 = 28 bytes, not 32.
  const uint64_t needed = layout.offset + uint64_t(row) * rows * (size.depth_or_array_layers - 1) +
                          uint64_t(row) * (size.height - 1) + uint64_t(size.width) * texel;
  // A level's side halves per mip and stays at least 1, so a 16 × 2 texture is 2 × 1 at level 3.
  const uint32_t mip_w = std::max(d.size.width >> destination.mip_level, 1u);
  const uint32_t mip_h = std::max(d.size.height >> destination.mip_level, 1u);
  const bool fits = destination.mip_level < d.mip_level_count &&
                    destination.origin.x + size.width <= mip_w &&
                    destination.origin.y + size.height <= mip_h &&
                    destination.origin.z + size.depth_or_array_layers <= d.size.depth_or_array_layers;
  // Writing an empty area is a quiet no-op and does not reach the error report below.
  if (size.width == 0 || size.height == 0 || size.depth_or_array_layers == 0) return;
  // Vulkan takes the row length in texels, so the row must be a whole number of them and at least
  // as wide as the copied area. A multisampled image cannot be the target of a buffer copy.
  if (!fits || needed > bytes.size() || row % texel != 0 || row < size.width * texel ||
      !(d.usage & TextureUsage::copy_dst) || d.sample_count > 1) {
    device_->core->report(MessageSeverity::error,
                          "Writing to texture \"" + d.label +
                              "\" is out of range, misaligned or not allowed by its usage; "
                              "nothing was written");
    return;
  }
  // Bytes before layout.offset are not staged, so the staged data begins with the first texel.
  auto staging = device_->staging->acquire(needed - layout.offset);
  if (!staging) {
    device_->core->report(MessageSeverity::error, staging.error());
    return;
  }
  std::memcpy(staging->bytes, bytes.data() + layout.offset, needed - layout.offset);
  std::lock_guard lock(device_->queue_mutex);
  VkCommandBuffer cb = device_->pending_writes_buffer();
  if (cb == VK_NULL_HANDLE) return;
  // Puts the touched layers into the copy layout and records that in the global state. They stay
  // in it afterwards; the fix-up of the next encoder that uses them moves them on from there.
  for (uint32_t layer = 0; layer < size.depth_or_array_layers; ++layer) {
    device_->transition_global(cb, *texture,
                               texture->subresource_index(destination.mip_level,
                                                          destination.origin.z + layer),
                               VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  }
  VkBufferImageCopy region{};
  region.bufferOffset = staging->offset;
  // Converted from bytes to texels: 16 bytes per row at 4 bytes per texel give 4.
  region.bufferRowLength = row / texel;
  region.bufferImageHeight = rows;
  region.imageSubresource = {aspect_of(d.format), destination.mip_level, destination.origin.z,
                             size.depth_or_array_layers};
  region.imageOffset = {int32_t(destination.origin.x), int32_t(destination.origin.y), 0};
  region.imageExtent = {size.width, size.height, 1};
  vkCmdCopyBufferToImage(cb, staging->lease->buffer->buffer, texture->image,
                         VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
  device_->pending_keep_alive.push_back(std::move(staging->lease));
  device_->pending_keep_alive.push_back(texture);
}

void Queue::on_submitted_work_done(CompletionCallback done) const {
  // An empty submission signals after everything before it, pending writes included.
  std::lock_guard lock(device_->queue_mutex);
  // The callback must be queued before the submission below, which takes over the pending list. It
  // then runs in a later poll, not in this call.
  device_->pending_callbacks.push_back(std::move(done));
  device_->submit_locked({}, VK_NULL_HANDLE, {});
}

// ---- Buffer ----

uint64_t Buffer::size_bytes() const { return object_->size; }
uint32_t Buffer::usage() const { return object_->usage; }
const std::string& Buffer::label() const { return object_->label; }

// Asks for the buffer's contents once the work submitted so far is done. Refusals call `done` at
// once, inside this function; otherwise it runs from a poll, so someone has to keep polling the
// device.
void Buffer::map_read_async(CompletionCallback done) {
  if (!object_) return;
  const std::string name = "Buffer \"" + object_->label + "\"";
  if (!(object_->usage & BufferUsage::map_read)) {
    done(WorkStatus::error, name + " cannot be mapped for reading: it lacks the map_read usage");
    return;
  }
  auto device = object_->device.lock();
  if (!device) {
    done(WorkStatus::error, name + " cannot be mapped: its device was dropped");
    return;
  }
  // The exchange admits one request at a time, even when two threads ask together.
  if (object_->map_pending.exchange(true)) {
    done(WorkStatus::error, name + " is already being mapped");
    return;
  }
  // From here until the request completes, mapped_bytes returns an empty span, so data the GPU may
  // still be writing is not handed out.
  object_->map_ready = false;
  Queue(device).on_submitted_work_done(
      [object = object_, done = std::move(done)](WorkStatus status, const std::string& message) {
        // Both flags are set before `done` runs, so the callback can read mapped_bytes or start
        // another request. The captured object keeps the buffer alive until then.
        object->map_pending = false;
        // After a device loss the contents are not dependable, so mapped_bytes stays empty.
        object->map_ready = status == WorkStatus::success;
        done(status, message);
      });
}

// Gives a view of the mapped memory, not a copy, so the span must not be used after the buffer is
// gone. It is empty until a map_read_async request has succeeded.
std::span<const std::byte> Buffer::mapped_bytes() const {
  if (!object_ || !object_->map_ready || !object_->mapped) return {};
  return {static_cast<const std::byte*>(object_->mapped), object_->size};
}

}  // namespace korvaine::gpu

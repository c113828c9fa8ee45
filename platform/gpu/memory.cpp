// Device memory sub-allocation and the staging buffer pool.
#include <algorithm>
#include <bit>

#include "platform/gpu/vk_internal.h"

namespace korvaine::gpu::detail {

using base::make_error;
using base::Result;

namespace {

VkDeviceSize align_up(VkDeviceSize value, VkDeviceSize alignment) {
  return alignment > 1 ? (value + alignment - 1) / alignment * alignment : value;
}

}  // namespace

Result<VkDeviceMemory> MemoryAllocator::allocate_memory(VkDevice device, VkDeviceSize size, uint32_t type, bool map,
                                                        void** mapped, const void* next) {
  VkMemoryAllocateInfo info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, next};
  info.allocationSize = size;
  info.memoryTypeIndex = type;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkResult result = vkAllocateMemory(device, &info, nullptr, &memory);
  if (result != VK_SUCCESS) return make_error(vk_error("Allocating " + std::to_string(size) + " bytes", result));
  if (map) {
    result = vkMapMemory(device, memory, 0, VK_WHOLE_SIZE, 0, mapped);
    if (result != VK_SUCCESS) {
      vkFreeMemory(device, memory, nullptr);
      return make_error(vk_error("Mapping " + std::to_string(size) + " bytes", result));
    }
  }
  ++allocations_;
  ++live_allocations_;
  live_bytes_ += size;
  return memory;
}

void MemoryAllocator::free_memory(VkDevice device, VkDeviceMemory memory, VkDeviceSize size, bool mapped) {
  if (mapped) vkUnmapMemory(device, memory);
  vkFreeMemory(device, memory, nullptr);
  --live_allocations_;
  live_bytes_ -= size;
}

Result<MemoryAllocation> MemoryAllocator::allocate(VkDevice device,
                                                   const VkPhysicalDeviceMemoryProperties& properties,
                                                   const VkMemoryRequirements& requirements, uint32_t type,
                                                   bool image) {
  const bool map = (properties.memoryTypes[type].propertyFlags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) != 0;
  const VkDeviceSize size = std::max<VkDeviceSize>(requirements.size, 1);
  std::lock_guard lock(mutex_);
  MemoryAllocation out;
  if (size <= kBlockSize / 2) {
    const auto place = [&](MemoryBlock& block) {
      for (auto it = block.free_ranges.begin(); it != block.free_ranges.end(); ++it) {
        const auto [start, length] = *it;
        const VkDeviceSize offset = align_up(start, requirements.alignment);
        if (offset + size > start + length) continue;
        block.free_ranges.erase(it);
        if (offset > start) block.free_ranges.emplace(start, offset - start);
        if (offset + size < start + length) block.free_ranges.emplace(offset + size, start + length - offset - size);
        block.used += size;
        out = {block.memory, offset, size, block.mapped ? static_cast<std::byte*>(block.mapped) + offset : nullptr,
               &block};
        return true;
      }
      return false;
    };
    for (auto& block : blocks_) {
      if (block->type == type && block->images == image && place(*block)) return out;
    }
    auto block = std::make_unique<MemoryBlock>();
    auto memory = allocate_memory(device, kBlockSize, type, map, &block->mapped);
    if (memory) {
      block->memory = *memory;
      block->size = kBlockSize;
      block->type = type;
      block->images = image;
      block->free_ranges.emplace(0, kBlockSize);
      place(*block);
      blocks_.push_back(std::move(block));
      return out;
    }
    // No room for a whole block: try the resource's own size.
  }
  void* mapped = nullptr;
  auto memory = allocate_memory(device, size, type, map, &mapped);
  if (!memory) return std::move(memory).take_error();
  out = {*memory, 0, size, mapped, nullptr};
  return out;
}

Result<MemoryAllocation> MemoryAllocator::import_host(VkDevice device, void* host, VkDeviceSize size,
                                                      uint32_t type) {
  VkImportMemoryHostPointerInfoEXT import{VK_STRUCTURE_TYPE_IMPORT_MEMORY_HOST_POINTER_INFO_EXT};
  import.handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_HOST_ALLOCATION_BIT_EXT;
  import.pHostPointer = host;
  std::lock_guard lock(mutex_);
  auto memory = allocate_memory(device, size, type, false, nullptr, &import);
  if (!memory) return std::move(memory).take_error();
  return MemoryAllocation{*memory, 0, size, nullptr, nullptr};
}

void MemoryAllocator::release(VkDevice device, MemoryAllocation& allocation) {
  if (allocation.memory == VK_NULL_HANDLE) return;
  std::lock_guard lock(mutex_);
  MemoryBlock* block = allocation.block;
  if (block == nullptr) {
    free_memory(device, allocation.memory, allocation.size, allocation.mapped != nullptr);
    allocation = {};
    return;
  }
  VkDeviceSize start = allocation.offset, length = allocation.size;
  auto next = block->free_ranges.lower_bound(start);
  if (next != block->free_ranges.end() && next->first == start + length) {
    length += next->second;
    next = block->free_ranges.erase(next);
  }
  if (next != block->free_ranges.begin()) {
    auto previous = std::prev(next);
    if (previous->first + previous->second == start) {
      start = previous->first;
      length += previous->second;
      block->free_ranges.erase(previous);
    }
  }
  block->free_ranges.emplace(start, length);
  block->used -= allocation.size;
  allocation = {};
  if (block->used > 0) return;
  // Keep one empty block of each kind for the next resource; free the others.
  const bool another = std::any_of(blocks_.begin(), blocks_.end(), [&](const auto& b) {
    return b.get() != block && b->type == block->type && b->images == block->images;
  });
  if (!another) return;
  free_memory(device, block->memory, block->size, block->mapped != nullptr);
  std::erase_if(blocks_, [&](const auto& b) { return b.get() == block; });
}

void MemoryAllocator::destroy(VkDevice device) {
  std::lock_guard lock(mutex_);
  for (auto& block : blocks_) free_memory(device, block->memory, block->size, block->mapped != nullptr);
  blocks_.clear();
}

DeviceStatistics MemoryAllocator::statistics() const {
  std::lock_guard lock(mutex_);
  DeviceStatistics out;
  out.memory_allocations = allocations_;
  out.live_memory_allocations = live_allocations_;
  out.live_memory_bytes = live_bytes_;
  return out;
}

// ---- staging pool ----

StagingLease::~StagingLease() {
  if (auto owner = pool.lock()) owner->give_back(std::move(buffer));
}

uint64_t StagingPool::class_size(uint64_t size) {
  if (size <= kChunkSize) return kChunkSize;
  const uint64_t step = std::bit_floor(size) / 4;
  return (size + step - 1) / step * step;
}

Result<std::shared_ptr<StagingLease>> StagingPool::lease_locked(uint64_t size) {
  const uint64_t wanted = class_size(size);
  auto lease = std::make_shared<StagingLease>();
  lease->pool = weak_from_this();
  // Any idle buffer of the class up to twice its size.
  auto it = idle_.lower_bound(wanted);
  if (it != idle_.end() && it->first <= wanted * 2) {
    lease->buffer = std::move(it->second.buffer);
    idle_bytes_ -= it->first;
    idle_.erase(it);
    return lease;
  }
  auto made = make_buffer(core_, {.label = "korvaine gpu staging", .size_bytes = wanted, .usage = BufferUsage::copy_src},
                          true);
  if (!made) return std::move(made).take_error();
  ++created_;
  lease->buffer = std::move(*made);
  return lease;
}

Result<StagingRange> StagingPool::acquire(uint64_t size) {
  std::shared_ptr<StagingLease> retired;  // dropped after the lock: its end comes back here
  std::lock_guard lock(mutex_);
  if (size > kSmallWrite) {
    auto lease = lease_locked(size);
    if (!lease) return std::move(lease).take_error();
    auto* bytes = static_cast<std::byte*>((*lease)->buffer->mapped);
    return StagingRange{std::move(*lease), 0, bytes};
  }
  // 16 bytes keeps every texel size and the 4-byte copy rule aligned.
  const uint64_t offset = align_up(chunk_used_, 16);
  if (!chunk_ || offset + size > chunk_->buffer->size) {
    auto lease = lease_locked(kChunkSize);
    if (!lease) return std::move(lease).take_error();
    retired = std::exchange(chunk_, std::move(*lease));
    chunk_used_ = 0;
  } else {
    chunk_used_ = offset;
  }
  StagingRange range{chunk_, chunk_used_, static_cast<std::byte*>(chunk_->buffer->mapped) + chunk_used_};
  chunk_used_ += size;
  chunk_last_use_ = submission_;
  return range;
}

void StagingPool::give_back(std::shared_ptr<BufferObject> buffer) {
  if (!buffer) return;
  const uint64_t size = buffer->size;
  std::lock_guard lock(mutex_);
  idle_bytes_ += size;
  idle_.emplace(size, Idle{std::move(buffer), submission_});
}

void StagingPool::trim(uint64_t submission) {
  std::vector<std::shared_ptr<BufferObject>> dropped;  // freed after the lock
  std::shared_ptr<StagingLease> closed;                 // likewise
  std::lock_guard lock(mutex_);
  submission_ = submission;
  if (chunk_ && chunk_last_use_ + kIdleSubmissions < submission) {
    // Nothing else holds the chunk once its copies have completed: free it right away.
    if (chunk_.use_count() == 1) dropped.push_back(std::move(chunk_->buffer));
    closed = std::move(chunk_);
  }
  for (auto it = idle_.begin(); it != idle_.end();) {
    if (it->second.since + kIdleSubmissions < submission) {
      idle_bytes_ -= it->first;
      dropped.push_back(std::move(it->second.buffer));
      it = idle_.erase(it);
    } else {
      ++it;
    }
  }
  while (idle_bytes_ > kMaxIdleBytes) {
    auto oldest = std::min_element(idle_.begin(), idle_.end(),
                                   [](const auto& a, const auto& b) { return a.second.since < b.second.since; });
    idle_bytes_ -= oldest->first;
    dropped.push_back(std::move(oldest->second.buffer));
    idle_.erase(oldest);
  }
}

void StagingPool::add_statistics(DeviceStatistics& statistics) const {
  std::lock_guard lock(mutex_);
  statistics.staging_buffers_created = created_;
  statistics.idle_staging_bytes = idle_bytes_;
}

}  // namespace korvaine::gpu::detail

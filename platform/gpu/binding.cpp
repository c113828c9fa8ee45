// Texture views, bind group layouts, bind groups (descriptor sets from recycled pools) and
// pipeline layouts.
#include <algorithm>

#include "platform/gpu/device.h"
#include "platform/gpu/vk_internal.h"

namespace korvaine::gpu {

using base::make_error;
using base::Result;
using namespace detail;

namespace detail {

BindGroupLayoutObject::~BindGroupLayoutObject() {
  // Creation resets the handle to null when Vulkan refuses it, and destroying a null handle does
  // nothing, so a half-built object can be dropped.
  vkDestroyDescriptorSetLayout(core->device, layout, nullptr);
}

// Gives the set back to the pool it came from, so a later create_bind_group can use the room.
// Vulkan wants calls on one pool serialised, which is why this takes the same mutex as the
// allocation. A group dropped before it got a set has nothing to free.
BindGroupObject::~BindGroupObject() {
  if (set != VK_NULL_HANDLE) {
    std::lock_guard lock(core->descriptor_mutex);
    vkFreeDescriptorSets(core->device, pool, 1, &set);
  }
}

PipelineLayoutObject::~PipelineLayoutObject() {
  vkDestroyPipelineLayout(core->device, layout, nullptr);
}

}  // namespace detail

namespace {

// Layout creation and the descriptor writes both go through this function, so the type written
// matches the type declared. Writable and read-only storage buffers share one Vulkan type, as do
// the three sampler kinds; those differences are handled through BoundResource::writable and the
// comparison flag. Only a uniform buffer honours dynamic.
VkDescriptorType descriptor_type(BindingType type, bool dynamic = false) {
  switch (type) {
    case BindingType::uniform_buffer:
      return dynamic ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC : VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    case BindingType::storage_buffer:
    case BindingType::read_only_storage_buffer: return VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    case BindingType::filtering_sampler:
    case BindingType::non_filtering_sampler:
    case BindingType::comparison_sampler: return VK_DESCRIPTOR_TYPE_SAMPLER;
    case BindingType::sampled_texture: return VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
    case BindingType::storage_texture: return VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
  }
  return VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
}

// Bits other than vertex, fragment and compute are dropped. A visibility of 0 is refused before
// create_bind_group_layout calls this.
VkShaderStageFlags stage_flags(uint32_t visibility) {
  VkShaderStageFlags flags = 0;
  if (visibility & ShaderStage::vertex) flags |= VK_SHADER_STAGE_VERTEX_BIT;
  if (visibility & ShaderStage::fragment) flags |= VK_SHADER_STAGE_FRAGMENT_BIT;
  if (visibility & ShaderStage::compute) flags |= VK_SHADER_STAGE_COMPUTE_BIT;
  return flags;
}

// create_bind_group branches on this and is_sampler and takes whatever is left for a texture, so a
// new buffer or sampler type has to be added here too.
bool is_buffer(BindingType type) {
  return type == BindingType::uniform_buffer || type == BindingType::storage_buffer ||
         type == BindingType::read_only_storage_buffer;
}

bool is_sampler(BindingType type) {
  return type == BindingType::filtering_sampler || type == BindingType::non_filtering_sampler ||
         type == BindingType::comparison_sampler;
}

// One pool holds up to 256 sets, and the per-type counts are shared by them: 2048 sampled images
// are 8 a set on average, 512 uniform buffers are 2. Whichever runs out first makes the pool full.
// Returns null on failure.
VkDescriptorPool new_descriptor_pool(VkDevice device) {
  // Sized for many small groups; a full pool is followed by another one.
  const VkDescriptorPoolSize sizes[] = {
      {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 512}, {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 64},
      {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 512},
      {VK_DESCRIPTOR_TYPE_SAMPLER, 512},        {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 2048},
      {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 256},
  };
  VkDescriptorPoolCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  // Without this flag the single vkFreeDescriptorSets in ~BindGroupObject would be invalid.
  info.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
  info.maxSets = 256;
  info.poolSizeCount = uint32_t(std::size(sizes));
  info.pPoolSizes = sizes;
  VkDescriptorPool pool = VK_NULL_HANDLE;
  if (vkCreateDescriptorPool(device, &info, nullptr, &pool) != VK_SUCCESS) return VK_NULL_HANDLE;
  return pool;
}

}  // namespace

// ---- texture views and small getters ----

Extent3d Texture::size() const { return object_->descriptor.size; }
// These getters read object_ without a test, so the handle must hold an object when they are
// called.
TextureFormat Texture::format() const { return object_->descriptor.format; }
uint32_t Texture::mip_level_count() const { return object_->descriptor.mip_level_count; }
uint32_t Texture::sample_count() const { return object_->descriptor.sample_count; }
uint32_t Texture::usage() const { return object_->descriptor.usage; }
const std::string& Texture::label() const { return object_->label; }
bool Sampler::is_comparison() const { return object_->comparison; }
uint32_t QuerySet::count() const { return object_->count; }
size_t BindGroupLayout::entry_count() const { return object_->entries.size(); }

// Size of the view's first mip level, with the layer count as the third value. Each level halves
// the size, rounding down and never below 1: a 100 x 4 texture seen from mip 3 is 12 x 1, since 4
// >> 3 is 0. begin_render_pass compares attachments by this size.
Extent3d TextureView::size() const {
  const auto& d = object_->texture->descriptor;
  return {std::max(d.size.width >> object_->base_mip, 1u),
          std::max(d.size.height >> object_->base_mip, 1u), object_->layer_count};
}
TextureFormat TextureView::format() const { return object_->texture->descriptor.format; }
uint32_t TextureView::sample_count() const { return object_->texture->descriptor.sample_count; }

Result<TextureView> Texture::create_view(const TextureViewDescriptor& descriptor) const {
  const TextureDescriptor& d = object_->descriptor;
  const std::string where = "View of texture \"" + d.label + "\": ";
  // Has to come before the subtractions below: with a base past the end, the rest of the texture
  // would wrap around to a huge unsigned count.
  if (descriptor.base_mip_level >= d.mip_level_count ||
      descriptor.base_array_layer >= d.size.depth_or_array_layers) {
    return make_error(where + "the base mip level or layer is out of range");
  }
  auto view = std::make_shared<TextureViewObject>();
  view->texture = object_;
  view->base_mip = descriptor.base_mip_level;
  // A count of 0 means the rest: 5 levels from base 2 give 3. Layers work the same way.
  view->mip_count = descriptor.mip_level_count ? descriptor.mip_level_count
                                               : d.mip_level_count - descriptor.base_mip_level;
  view->base_layer = descriptor.base_array_layer;
  view->layer_count = descriptor.array_layer_count
                          ? descriptor.array_layer_count
                          : d.size.depth_or_array_layers - descriptor.base_array_layer;
  if (view->base_mip + view->mip_count > d.mip_level_count ||
      view->base_layer + view->layer_count > d.size.depth_or_array_layers) {
    return make_error(where + "the mip or layer range is out of range");
  }
  view->dimension = descriptor.dimension;
  // The default follows the layer count, so a view of 6 layers becomes a 2D array; a cube has to
  // be asked for. The resolved value is stored because create_bind_group compares it with the
  // layout.
  if (view->dimension == TextureViewDimension::default_) {
    view->dimension =
        view->layer_count > 1 ? TextureViewDimension::d2_array : TextureViewDimension::d2;
  }
  if (view->dimension == TextureViewDimension::d2 && view->layer_count != 1) {
    return make_error(where + "a 2D view covers exactly one layer");
  }
  if (view->dimension == TextureViewDimension::cube && view->layer_count != 6) {
    return make_error(where + "a cube view covers exactly six layers");
  }
  VkImageViewCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  info.image = object_->image;
  info.viewType = view->dimension == TextureViewDimension::d2_array ? VK_IMAGE_VIEW_TYPE_2D_ARRAY
                  : view->dimension == TextureViewDimension::cube   ? VK_IMAGE_VIEW_TYPE_CUBE
                                                                    : VK_IMAGE_VIEW_TYPE_2D;
  info.format = to_vk_format(d.format);
  info.subresourceRange = {aspect_of(d.format), view->base_mip, view->mip_count, view->base_layer,
                           view->layer_count};
  VkResult result = vkCreateImageView(object_->core->device, &info, nullptr, &view->view);
  if (result != VK_SUCCESS) {
    view->view = VK_NULL_HANDLE;
    return make_error(vk_error(where + "creating the view", result));
  }
  object_->core->name_object(VK_OBJECT_TYPE_IMAGE_VIEW, uint64_t(view->view),
                             descriptor.label.empty() ? d.label : descriptor.label);
  return TextureView(std::move(view));
}

// ---- bind group layouts ----

Result<BindGroupLayout> Device::create_bind_group_layout(
    const BindGroupLayoutDescriptor& descriptor) const {
  const auto& core = object_->core;
  std::vector<VkDescriptorSetLayoutBinding> bindings;
  for (const auto& entry : descriptor.entries) {
    for (const auto& other : bindings) {
      if (other.binding == entry.binding) {
        return make_error("Bind group layout \"" + descriptor.label + "\": binding " +
                          std::to_string(entry.binding) + " appears twice");
      }
    }
    if (entry.visibility == 0) {
      return make_error("Bind group layout \"" + descriptor.label + "\": binding " +
                        std::to_string(entry.binding) + " is visible to no shader stage");
    }
    // descriptor_type ignores the dynamic flag for other types, so the offset would otherwise be
    // lost without a word.
    if (entry.has_dynamic_offset && entry.type != BindingType::uniform_buffer) {
      return make_error("Bind group layout \"" + descriptor.label + "\": binding " +
                        std::to_string(entry.binding) +
                        " has a dynamic offset but is no uniform buffer");
    }
    // The 1 is the number of descriptors: each binding holds a single resource, matching
    // descriptorCount in create_bind_group.
    bindings.push_back({entry.binding, descriptor_type(entry.type, entry.has_dynamic_offset), 1,
                        stage_flags(entry.visibility), nullptr});
  }
  VkDescriptorSetLayoutCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  info.bindingCount = uint32_t(bindings.size());
  info.pBindings = bindings.data();
  auto layout = std::make_shared<BindGroupLayoutObject>();
  layout->core = core;
  layout->label = descriptor.label;
  // create_bind_group reads these entries later: a Vulkan layout cannot be asked for its bindings,
  // types or visibility.
  layout->entries = descriptor.entries;
  VkResult result = vkCreateDescriptorSetLayout(core->device, &info, nullptr, &layout->layout);
  if (result != VK_SUCCESS) {
    layout->layout = VK_NULL_HANDLE;
    return make_error(vk_error("Creating bind group layout \"" + descriptor.label + "\"", result));
  }
  core->name_object(VK_OBJECT_TYPE_DESCRIPTOR_SET_LAYOUT, uint64_t(layout->layout),
                    descriptor.label);
  return BindGroupLayout(std::move(layout));
}

// ---- bind groups ----

Result<BindGroup> Device::create_bind_group(const BindGroupDescriptor& descriptor) const {
  // Checks each entry against the layout, collects the descriptor writes, then allocates a set and
  // fills it. The checks come first so that a refused group has not touched a pool.
  // group->resources is filled alongside the writes; it keeps the buffers, views and samplers
  // alive and is what the command encoder reads to place barriers and check dynamic offsets.
  const auto& core = object_->core;
  const std::string where = "Bind group \"" + descriptor.label + "\": ";
  if (!descriptor.layout || !*descriptor.layout) return make_error(where + "no layout was given");
  const auto& layout = descriptor.layout->object();
  if (descriptor.entries.size() != layout->entries.size()) {
    return make_error(where + std::to_string(descriptor.entries.size()) +
                      " entries for a layout of " + std::to_string(layout->entries.size()));
  }
  auto group = std::make_shared<BindGroupObject>();
  group->core = core;
  group->layout = layout;

  // Sized in full before the loop because the writes store pointers into these two vectors;
  // growing them by push_back would move the elements and leave the pointers dangling. Index i
  // belongs to entry i, and the slot of the other kind stays unused.
  std::vector<VkDescriptorBufferInfo> buffer_infos(descriptor.entries.size());
  std::vector<VkDescriptorImageInfo> image_infos(descriptor.entries.size());
  std::vector<VkWriteDescriptorSet> writes;
  for (size_t i = 0; i < descriptor.entries.size(); ++i) {
    const BindGroupEntry& entry = descriptor.entries[i];
    // Entries are matched by binding number, so they need not come in the order of the layout.
    auto it = std::find_if(layout->entries.begin(), layout->entries.end(),
                           [&](const BindGroupLayoutEntry& e) { return e.binding == entry.binding; });
    if (it == layout->entries.end()) {
      return make_error(where + "binding " + std::to_string(entry.binding) +
                        " is not in the layout");
    }
    const std::string binding = where + "binding " + std::to_string(entry.binding);
    BoundResource bound;
    bound.visibility = it->visibility;
    VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    write.dstBinding = entry.binding;
    write.descriptorCount = 1;
    write.descriptorType = descriptor_type(it->type, it->has_dynamic_offset);
    if (is_buffer(it->type)) {
      if (!entry.buffer || !*entry.buffer) return make_error(binding + " needs a buffer");
      const auto& buffer = entry.buffer->object();
      const uint32_t needed =
          it->type == BindingType::uniform_buffer ? BufferUsage::uniform : BufferUsage::storage;
      if (!(buffer->usage & needed)) {
        return make_error(binding + ": buffer \"" + buffer->label + "\" lacks the " +
                          (needed == BufferUsage::uniform ? "uniform" : "storage") + " usage");
      }
      // A size of 0 takes the rest of the buffer: offset 256 in 1024 bytes gives 768. The min
      // keeps the subtraction from wrapping when the offset is past the end; the size is then 0,
      // which the next test refuses.
      const uint64_t size = entry.size ? entry.size : buffer->size - std::min(entry.offset, buffer->size);
      if (entry.offset + size > buffer->size || size == 0) {
        return make_error(binding + ": the range is outside buffer \"" + buffer->label + "\"");
      }
      // A range past the device's limit would be read out of bounds or not at all.
      const Limits& limits = core->adapter->limits;
      const uint64_t limit = it->type == BindingType::uniform_buffer ? limits.max_uniform_buffer_binding_size
                                                                    : limits.max_storage_buffer_binding_size;
      if (size > limit) {
        return make_error(binding + ": " + std::to_string(size) + " bytes of buffer \"" + buffer->label +
                          "\" exceed the device's limit of " + std::to_string(limit) + " bytes a binding");
      }
      buffer_infos[i] = {buffer->buffer, entry.offset, size};
      write.pBufferInfo = &buffer_infos[i];
      // The encoder needs these later: RenderPass::set_bind_group sorts by binding and adds the
      // dynamic offset to offset and size to check the slot, and use_bind_group turns writable
      // into a write access.
      bound.buffer = buffer;
      bound.offset = entry.offset;
      bound.size = size;
      bound.dynamic = it->has_dynamic_offset;
      bound.binding = entry.binding;
      bound.writable = it->type == BindingType::storage_buffer;
    } else if (is_sampler(it->type)) {
      if (!entry.sampler || !*entry.sampler) return make_error(binding + " needs a sampler");
      const bool comparison = entry.sampler->object()->comparison;
      // Refuses both mismatches: a comparison sampler where a plain one is declared, and a plain
      // one where comparison is declared.
      if (comparison != (it->type == BindingType::comparison_sampler)) {
        return make_error(binding + (comparison ? " takes no comparison sampler"
                                                : " needs a comparison sampler"));
      }
      image_infos[i].sampler = entry.sampler->object()->sampler;
      write.pImageInfo = &image_infos[i];
      bound.sampler = entry.sampler->object();
    } else {
      if (!entry.texture_view || !*entry.texture_view) {
        return make_error(binding + " needs a texture view");
      }
      const auto& view = entry.texture_view->object();
      const auto& d = view->texture->descriptor;
      const bool storage = it->type == BindingType::storage_texture;
      const uint32_t needed = storage ? TextureUsage::storage_binding : TextureUsage::texture_binding;
      if (!(d.usage & needed)) {
        return make_error(binding + ": texture \"" + d.label + "\" lacks the " +
                          (storage ? "storage" : "texture binding") + " usage");
      }
      // Only depth against non-depth is compared, and only for sampled textures; storage textures
      // skip the test.
      if (!storage && (it->sample_type == TextureSampleType::depth) != is_depth_format(d.format)) {
        return make_error(binding + ": texture \"" + d.label + "\" has format " +
                          format_name(d.format) + ", which does not match the layout");
      }
      if (it->view_dimension != view->dimension) {
        return make_error(binding + ": the view of texture \"" + d.label +
                          "\" has another dimension than the layout");
      }
      if ((d.sample_count > 1) != it->multisampled) {
        return make_error(binding + ": texture \"" + d.label + "\" multisampling does not match");
      }
      image_infos[i].imageView = view->view;
      // These layouts must stay the same as those use_bind_group asks for: GENERAL for storage,
      // READ_ONLY_OPTIMAL for sampling. The barrier puts the image into that layout, and the
      // descriptor has to name the one it is in.
      image_infos[i].imageLayout =
          storage ? VK_IMAGE_LAYOUT_GENERAL : VK_IMAGE_LAYOUT_READ_ONLY_OPTIMAL;
      write.pImageInfo = &image_infos[i];
      bound.view = view;
      bound.writable = storage;
    }
    writes.push_back(write);
    group->resources.push_back(std::move(bound));
  }

  {
    // The mutex covers the pool list and the allocations, which Vulkan does not allow on one pool
    // from two threads at once. ~BindGroupObject takes it to free.
    std::lock_guard lock(core->descriptor_mutex);
    VkDescriptorSetAllocateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    info.descriptorSetCount = 1;
    info.pSetLayouts = &layout->layout;
    // Starts as a failure so that an empty pool list goes straight to opening the first pool.
    VkResult result = VK_ERROR_OUT_OF_POOL_MEMORY;
    // Pools recycle freed sets; try the newest first, then open another.
    for (auto it = core->descriptor_pools.rbegin(); it != core->descriptor_pools.rend(); ++it) {
      info.descriptorPool = *it;
      result = vkAllocateDescriptorSets(core->device, &info, &group->set);
      if (result == VK_SUCCESS) {
        group->pool = *it;
        break;
      }
    }
    if (result != VK_SUCCESS) {
      VkDescriptorPool pool = new_descriptor_pool(core->device);
      if (pool == VK_NULL_HANDLE) return make_error(where + "no descriptor pool could be created");
      // Listed before the allocation is tried, so the pool is kept for later groups even if this
      // one fails.
      core->descriptor_pools.push_back(pool);
      info.descriptorPool = pool;
      result = vkAllocateDescriptorSets(core->device, &info, &group->set);
      if (result != VK_SUCCESS) {
        group->set = VK_NULL_HANDLE;
        return make_error(vk_error(where + "allocating the descriptor set", result));
      }
      group->pool = pool;
    }
  }
  // The set exists only now, so its handle is filled in after the fact. The update needs no lock,
  // as no other thread knows this set yet.
  for (auto& write : writes) write.dstSet = group->set;
  vkUpdateDescriptorSets(core->device, uint32_t(writes.size()), writes.data(), 0, nullptr);
  core->name_object(VK_OBJECT_TYPE_DESCRIPTOR_SET, uint64_t(group->set), descriptor.label);
  return BindGroup(std::move(group));
}

// ---- pipeline layouts ----

Result<PipelineLayout> Device::create_pipeline_layout(
    const PipelineLayoutDescriptor& descriptor) const {
  // The position in bind_group_layouts becomes the set number, which is the index set_bind_group
  // takes; that is why a gap is refused instead of skipped.
  const auto& core = object_->core;
  auto layout = std::make_shared<PipelineLayoutObject>();
  layout->core = core;
  std::vector<VkDescriptorSetLayout> sets;
  for (const BindGroupLayout* group : descriptor.bind_group_layouts) {
    if (!group || !*group) {
      return make_error("Pipeline layout \"" + descriptor.label + "\": a bind group layout is missing");
    }
    sets.push_back(group->object()->layout);
    // Kept for the draw and dispatch checks, which walk groups to see which indexes must be set.
    layout->groups.push_back(group->object());
  }
  VkPipelineLayoutCreateInfo info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  info.setLayoutCount = uint32_t(sets.size());
  info.pSetLayouts = sets.data();
  VkResult result = vkCreatePipelineLayout(core->device, &info, nullptr, &layout->layout);
  if (result != VK_SUCCESS) {
    layout->layout = VK_NULL_HANDLE;
    return make_error(vk_error("Creating pipeline layout \"" + descriptor.label + "\"", result));
  }
  core->name_object(VK_OBJECT_TYPE_PIPELINE_LAYOUT, uint64_t(layout->layout), descriptor.label);
  return PipelineLayout(std::move(layout));
}

}  // namespace korvaine::gpu

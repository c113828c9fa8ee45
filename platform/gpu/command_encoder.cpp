// Command recording with automatic state tracking: every use of a texture subresource or
// buffer goes through EncoderState::use_*, which places the barrier (and layout transition)
// that the change of use needs. Render passes are recorded into a list and replayed when the
// pass ends, so the barriers for everything the pass reads can go before it begins.
#include "platform/gpu/command_encoder.h"

#include <algorithm>
#include <array>
#include <functional>

#include "platform/gpu/device.h"
#include "platform/gpu/vk_internal.h"

namespace korvaine::gpu {

using namespace detail;

namespace detail {

// The text ends with "the command was skipped", so a caller has to return right after this without
// recording anything.
void EncoderState::report(const std::string& text) {
  device->core->report(MessageSeverity::error,
                       (label.empty() ? std::string("Command encoder") : "Command encoder \"" + label + "\"") +
                           ": " + text + "; the command was skipped");
}

// Notes a use of a block of mips and layers and queues the barriers it needs against the previous
// use in this encoder. Nothing reaches the command buffer here; the caller runs flush_barriers
// after its last use_* call and before the command itself. State is kept for each mip of each
// layer, so levels of one texture can be in different layouts, as generate_mipmaps needs.
void EncoderState::use_texture(const std::shared_ptr<TextureObject>& texture, uint32_t base_mip,
                               uint32_t mip_count, uint32_t base_layer, uint32_t layer_count,
                               VkImageLayout layout, VkPipelineStageFlags2 stages,
                               VkAccessFlags2 access, bool write) {
  auto& tracked = textures[texture];
  if (tracked.empty()) tracked.resize(texture->global.size());
  const uint32_t mips = texture->descriptor.mip_level_count;
  for (uint32_t layer = base_layer; layer < base_layer + layer_count; ++layer) {
    for (uint32_t mip = base_mip; mip < base_mip + mip_count; ++mip) {
      // Levels of a layer lie next to each other: with 4 mips, layer 2, mip 1 is entry 2 * 4 + 1 =
      // 9.
      TrackedSubresource& t = tracked[layer * mips + mip];
      // The first use in this encoder queues no barrier, because the encoder has no earlier state
      // to start from. The layout is stored twice; later changes touch only t.layout, so the other
      // copy keeps the layout the first use expects.
      if (!t.used) {
        t = {true, layout, layout, stages, access, write};
        continue;
      }
      // A change of layout needs a barrier even between two reads, and so does any pair with a
      // write in it.
      if (t.layout != layout || t.written || write) {
        VkImageMemoryBarrier2 barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
        barrier.srcStageMask = t.stages;
        // After a write the data must be made available; after reads it is enough to wait for
        // their stages, so the access mask is 0.
        barrier.srcAccessMask = t.written ? t.access : 0;
        barrier.dstStageMask = stages;
        barrier.dstAccessMask = access;
        barrier.oldLayout = t.layout;
        barrier.newLayout = layout;
        barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.image = texture->image;
        barrier.subresourceRange = {aspect_of(texture->descriptor.format), mip, 1, layer, 1};
        pending_image_barriers.push_back(barrier);
        t.layout = layout;
        t.stages = stages;
        t.access = access;
        t.written = write;
      } else {
        // Reads in the same layout add up, so that the next write waits for the stages of all of
        // them and not just the last.
        t.stages |= stages;
        t.access |= access;
      }
    }
  }
}

// The buffer counterpart of use_texture. It tracks the buffer as a whole: two writes to separate
// ranges still get a barrier between them, and a read that follows a read only adds its stages and
// access.
void EncoderState::use_buffer(const std::shared_ptr<BufferObject>& buffer,
                              VkPipelineStageFlags2 stages, VkAccessFlags2 access, bool write) {
  auto [it, inserted] = buffers.try_emplace(buffer, TrackedBuffer{stages, access, write});
  if (inserted) return;
  TrackedBuffer& t = it->second;
  if (t.written || write) {
    VkBufferMemoryBarrier2 barrier{VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER_2};
    barrier.srcStageMask = t.stages;
    barrier.srcAccessMask = t.written ? t.access : 0;
    barrier.dstStageMask = stages;
    barrier.dstAccessMask = access;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.buffer = buffer->buffer;
    barrier.offset = 0;
    barrier.size = VK_WHOLE_SIZE;
    pending_buffer_barriers.push_back(barrier);
    t = {stages, access, write};
  } else {
    t.stages |= stages;
    t.access |= access;
  }
}

// Declares the resources of a group as used, in the stages that can see them. For a dispatch that
// is the compute stage whatever the visibility says; for a render pass, a resource visible to
// neither vertex nor fragment is passed over. Samplers have no buffer or view and hold no state to
// track.
void EncoderState::use_bind_group(const BindGroupObject& group, bool compute) {
  for (const BoundResource& r : group.resources) {
    VkPipelineStageFlags2 stages = 0;
    if (compute) {
      stages = VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
    } else {
      if (r.visibility & ShaderStage::vertex) stages |= VK_PIPELINE_STAGE_2_VERTEX_SHADER_BIT;
      if (r.visibility & ShaderStage::fragment) stages |= VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT;
      if (stages == 0) continue;
    }
    if (r.buffer) {
      // The fields that create_bind_group fills in do not tell a uniform from a read-only storage
      // binding, so the access follows the buffer's usage flags. A buffer with the uniform but not
      // the storage flag gets the uniform read bit; one with both gets both read bits.
      const bool uniform = r.buffer->usage & BufferUsage::uniform && !(r.buffer->usage & BufferUsage::storage);
      VkAccessFlags2 access = uniform ? VK_ACCESS_2_UNIFORM_READ_BIT : VK_ACCESS_2_SHADER_STORAGE_READ_BIT;
      if (r.writable) access |= VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT;
      if (r.buffer->usage & BufferUsage::uniform) access |= VK_ACCESS_2_UNIFORM_READ_BIT;
      use_buffer(r.buffer, stages, access, r.writable);
    } else if (r.view) {
      const auto& v = *r.view;
      // The two layouts here have to match the imageLayout that create_bind_group wrote into the
      // descriptor.
      if (r.writable) {
        use_texture(v.texture, v.base_mip, v.mip_count, v.base_layer, v.layer_count,
                    VK_IMAGE_LAYOUT_GENERAL, stages,
                    VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT, true);
      } else {
        use_texture(v.texture, v.base_mip, v.mip_count, v.base_layer, v.layer_count,
                    VK_IMAGE_LAYOUT_READ_ONLY_OPTIMAL, stages, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                    false);
      }
    }
  }
}

// Puts what has been queued into one vkCmdPipelineBarrier2 and empties the queues, so a barrier is
// recorded once. It has to run after the use_* calls of a command and before the command, and
// outside vkCmdBeginRendering; that last rule is why render passes are replayed in end().
void EncoderState::flush_barriers() {
  if (pending_image_barriers.empty() && pending_buffer_barriers.empty()) return;
  VkDependencyInfo dependency{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
  dependency.imageMemoryBarrierCount = uint32_t(pending_image_barriers.size());
  dependency.pImageMemoryBarriers = pending_image_barriers.data();
  dependency.bufferMemoryBarrierCount = uint32_t(pending_buffer_barriers.size());
  dependency.pBufferMemoryBarriers = pending_buffer_barriers.data();
  vkCmdPipelineBarrier2(command_buffer, &dependency);
  pending_image_barriers.clear();
  pending_buffer_barriers.clear();
}

// CommandEncoder and then CommandBuffer own this state, so dropping either of them unfinished or
// unsubmitted ends up here. recording_ended keeps vkEndCommandBuffer from being called a second
// time on a buffer that finish() has ended.
EncoderState::~EncoderState() {
  if (command_buffer != VK_NULL_HANDLE) {
    // Never submitted: hand the buffer back to its pool.
    if (!recording_ended) vkEndCommandBuffer(command_buffer);
    std::lock_guard lock(pool->retired_mutex);
    pool->retired.push_back(command_buffer);
  }
}

// What a render pass collects between begin_render_pass and end(). The commands are closures that
// mostly hold raw Vulkan handles and numbers, so the groups, buffers and views are held in the
// shared_ptr vectors until end() passes them on to keep_alive. color_views and resolve_views run
// in parallel: entry i of both belongs to colour attachment i.
struct PassRecording {
  std::string label;
  std::vector<std::function<void(VkCommandBuffer)>> commands;
  std::vector<VkRenderingAttachmentInfo> colors;
  VkRenderingAttachmentInfo depth{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  bool has_depth = false;
  uint32_t width = 0, height = 0, samples = 1;
  PixelArea area;  // the render area, inside width × height
  std::vector<std::shared_ptr<TextureViewObject>> color_views, resolve_views;
  std::shared_ptr<TextureViewObject> depth_view;
  bool depth_read_only = false;
  std::shared_ptr<RenderPipelineObject> pipeline;
  std::array<std::shared_ptr<BindGroupObject>, 8> groups;
  std::array<std::vector<uint32_t>, 8> dynamic_offsets;
  // Bit i is set while group i has to be bound again before the next draw; the eight slots above
  // fit 0xFF.
  uint32_t dirty_groups = 0;
  std::vector<std::shared_ptr<BindGroupObject>> used_groups;
  std::vector<std::pair<std::shared_ptr<BufferObject>, bool>> used_buffers;  // (buffer, index)
  bool has_index = false;
  // Also set for a pass that begin_render_pass refused, which makes its recording methods return
  // at once.
  bool ended = false;
};

}  // namespace detail

// ---- CommandBuffer ----

CommandBuffer::CommandBuffer(std::unique_ptr<EncoderState> state) : state_(std::move(state)) {}
CommandBuffer::CommandBuffer(CommandBuffer&&) noexcept = default;
CommandBuffer& CommandBuffer::operator=(CommandBuffer&&) noexcept = default;
CommandBuffer::~CommandBuffer() = default;
std::unique_ptr<EncoderState> CommandBuffer::take_state() { return std::move(state_); }

// ---- CommandEncoder ----

CommandEncoder::CommandEncoder(std::unique_ptr<EncoderState> state) : state_(std::move(state)) {}
CommandEncoder::CommandEncoder(CommandEncoder&&) noexcept = default;
CommandEncoder& CommandEncoder::operator=(CommandEncoder&&) noexcept = default;
CommandEncoder::~CommandEncoder() = default;

namespace {

VkAttachmentLoadOp load_op(LoadOp op) {
  return op == LoadOp::load ? VK_ATTACHMENT_LOAD_OP_LOAD : VK_ATTACHMENT_LOAD_OP_CLEAR;
}
VkAttachmentStoreOp store_op(StoreOp op) {
  return op == StoreOp::discard ? VK_ATTACHMENT_STORE_OP_DONT_CARE : VK_ATTACHMENT_STORE_OP_STORE;
}

// begin_label and end_label must make matching tests, or the label stack of the command buffer
// gets out of balance. An empty label opens nothing, so callers that close with "-" must open with
// a non-empty text.
void begin_label(const EncoderState& state, VkCommandBuffer cb, const std::string& label) {
  if (!state.markers || !state.device->core->instance->cmd_begin_label || label.empty()) return;
  VkDebugUtilsLabelEXT info{VK_STRUCTURE_TYPE_DEBUG_UTILS_LABEL_EXT};
  info.pLabelName = label.c_str();
  state.device->core->instance->cmd_begin_label(cb, &info);
}

void end_label(const EncoderState& state, VkCommandBuffer cb, const std::string& label) {
  if (!state.markers || !state.device->core->instance->cmd_end_label || label.empty()) return;
  state.device->core->instance->cmd_end_label(cb);
}

// end() places attachment barriers for exactly one mip and one layer, starting at the view's base,
// so a wider view would leave subresources in the wrong layout.
bool single_subresource_attachment(const TextureViewObject& view) {
  return view.mip_count == 1 && view.layer_count == 1 &&
         (view.texture->descriptor.usage & TextureUsage::render_attachment);
}

}  // namespace

// Checks the attachments and builds the rendering infos, but records no Vulkan command; that
// happens in RenderPass::end(). A refused pass comes back as a recording already ended, so the
// caller can go on using it without testing for failure.
RenderPass CommandEncoder::begin_render_pass(const RenderPassDescriptor& descriptor) {
  auto recording = std::make_unique<PassRecording>();
  recording->label = descriptor.label;
  EncoderState* state = state_.get();
  auto invalid = [&](const std::string& why) {
    state->report("render pass \"" + descriptor.label + "\": " + why);
    // Being ended also matters on destruction: end() returns early and leaves pass_open alone,
    // which may belong to another pass that is still open.
    recording->ended = true;  // records nothing
    return RenderPass(state, std::move(recording));
  };
  if (state->pass_open) return invalid("another pass is still open");
  uint32_t width = 0, height = 0, samples = 0;
  // The first attachment sets width, height and sample count, and later ones must agree. A width
  // of 0 can stand for "none seen yet" because TextureView::size() never gives less than 1.
  auto check_size = [&](const TextureView& view) {
    const Extent3d size = view.size();
    if (width == 0) {
      width = size.width;
      height = size.height;
      samples = view.sample_count();
      return true;
    }
    return size.width == width && size.height == height && view.sample_count() == samples;
  };
  for (const auto& attachment : descriptor.color_attachments) {
    if (!attachment.view || !*attachment.view) return invalid("a colour attachment has no view");
    const auto& view = attachment.view->object();
    if (!single_subresource_attachment(*view) || is_depth_format(view->texture->descriptor.format)) {
      return invalid("colour attachment \"" + view->texture->label +
                     "\" must be one mip level and layer of a colour render attachment");
    }
    if (!check_size(*attachment.view)) return invalid("the attachments differ in size or samples");
    VkRenderingAttachmentInfo info{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    info.imageView = view->view;
    info.imageLayout = VK_IMAGE_LAYOUT_ATTACHMENT_OPTIMAL;
    info.loadOp = load_op(attachment.load_op);
    info.storeOp = store_op(attachment.store_op);
    info.clearValue.color = {{float(attachment.clear_value.r), float(attachment.clear_value.g),
                              float(attachment.clear_value.b), float(attachment.clear_value.a)}};
    std::shared_ptr<TextureViewObject> resolve;
    if (attachment.resolve_target && *attachment.resolve_target) {
      resolve = attachment.resolve_target->object();
      const Extent3d size = attachment.resolve_target->size();
      // A resolve needs a multisampled source and a single-sampled target of the same format and
      // size; a colour attachment with one sample is refused here too, having nothing to average.
      if (!single_subresource_attachment(*resolve) || resolve->texture->descriptor.sample_count != 1 ||
          view->texture->descriptor.sample_count == 1 ||
          resolve->texture->descriptor.format != view->texture->descriptor.format ||
          size.width != width || size.height != height) {
        return invalid("resolve target \"" + resolve->texture->label +
                       "\" must be a single-sampled attachment of the same size and format");
      }
      info.resolveMode = VK_RESOLVE_MODE_AVERAGE_BIT;
      info.resolveImageView = resolve->view;
      info.resolveImageLayout = VK_IMAGE_LAYOUT_ATTACHMENT_OPTIMAL;
    }
    recording->colors.push_back(info);
    recording->color_views.push_back(view);
    // Pushed even when null, so the index stays in step with color_views.
    recording->resolve_views.push_back(resolve);
  }
  if (descriptor.depth_stencil_attachment) {
    const auto& attachment = *descriptor.depth_stencil_attachment;
    if (!attachment.view || !*attachment.view) return invalid("the depth attachment has no view");
    const auto& view = attachment.view->object();
    if (!single_subresource_attachment(*view) || !is_depth_format(view->texture->descriptor.format)) {
      return invalid("depth attachment \"" + view->texture->label +
                     "\" must be one mip level and layer of a depth render attachment");
    }
    if (!check_size(*attachment.view)) return invalid("the attachments differ in size or samples");
    recording->depth.imageView = view->view;
    // A read-only depth attachment uses the same layout as a sampled texture, so the pass can test
    // against the depth and sample it as well. It has to load and store: a clear or discard would
    // lose contents that read-only use must leave as they are.
    recording->depth.imageLayout = attachment.depth_read_only ? VK_IMAGE_LAYOUT_READ_ONLY_OPTIMAL
                                                              : VK_IMAGE_LAYOUT_ATTACHMENT_OPTIMAL;
    recording->depth.loadOp =
        attachment.depth_read_only ? VK_ATTACHMENT_LOAD_OP_LOAD : load_op(attachment.depth_load_op);
    recording->depth.storeOp = attachment.depth_read_only ? VK_ATTACHMENT_STORE_OP_STORE
                                                          : store_op(attachment.depth_store_op);
    recording->depth.clearValue.depthStencil = {attachment.depth_clear_value, 0};
    recording->depth_view = view;
    recording->depth_read_only = attachment.depth_read_only;
    recording->has_depth = true;
  }
  if (width == 0) return invalid("it has no attachment");
  recording->width = width;
  recording->height = height;
  recording->samples = samples;
  recording->area = descriptor.render_area.value_or(PixelArea{0, 0, width, height});
  const PixelArea& area = recording->area;
  // Written with subtractions so that no sum can overflow, and x and y are tested first so that
  // the subtractions cannot wrap. With 100 pixels of width, x = 90 and width = 20 is refused
  // because 20 > 100 - 90.
  if (area.width == 0 || area.height == 0 || area.x >= width || area.y >= height ||
      area.width > width - area.x || area.height > height - area.y) {
    return invalid("the render area " + std::to_string(area.width) + " x " + std::to_string(area.height) +
                   " at (" + std::to_string(area.x) + ", " + std::to_string(area.y) +
                   ") is empty or leaves the " + std::to_string(width) + " x " + std::to_string(height) +
                   " attachments");
  }
  state->pass_open = true;
  return RenderPass(state, std::move(recording));
}

// Unlike a render pass, a compute pass records straight into the command buffer: there is no
// vkCmdBeginRendering around it, so barriers may go between its dispatches.
ComputePass CommandEncoder::begin_compute_pass(const ComputePassDescriptor& descriptor) {
  if (state_->pass_open) {
    state_->report("compute pass \"" + descriptor.label + "\": another pass is still open");
    // A pass tied to this encoder would clear pass_open when destroyed and so end the one still
    // open.
    return ComputePass();
  }
  state_->pass_open = true;
  // The label must not be empty, because ComputePass::end() closes with "-" whatever was opened
  // here.
  begin_label(*state_, state_->command_buffer,
              descriptor.label.empty() ? std::string("korvaine compute pass") : descriptor.label);
  ComputePass pass(state_.get());
  return pass;
}

void CommandEncoder::copy_buffer_to_buffer(const Buffer& source, uint64_t source_offset,
                                           const Buffer& destination, uint64_t destination_offset,
                                           uint64_t size_bytes) {
  const auto& src = source.object();
  const auto& dst = destination.object();
  if (!src || !dst || source_offset + size_bytes > src->size ||
      destination_offset + size_bytes > dst->size || !(src->usage & BufferUsage::copy_src) ||
      !(dst->usage & (BufferUsage::copy_dst | BufferUsage::map_read))) {
    state_->report("a buffer copy is out of range or lacks copy usages");
    return;
  }
  if (size_bytes == 0) return;
  state_->use_buffer(src, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT, false);
  state_->use_buffer(dst, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, true);
  // Both uses are declared first and flushed together, so one barrier call covers source and
  // destination before the copy. The other copy methods follow the same order.
  state_->flush_barriers();
  VkBufferCopy region{source_offset, destination_offset, size_bytes};
  vkCmdCopyBuffer(state_->command_buffer, src->buffer, dst->buffer, 1, &region);
}

namespace {

// Checks a texture region and a buffer layout; returns the buffer bytes the copy touches
// or 0 when the copy is invalid.
uint64_t check_copy(const ImageCopyTexture& t, const ImageCopyBuffer& b, Extent3d size,
                    uint32_t& row_texels, uint32_t& rows) {
  if (!t.texture || !*t.texture || !b.buffer || !*b.buffer) return 0;
  const TextureDescriptor& d = t.texture->object()->descriptor;
  const uint32_t texel = bytes_per_texel(d.format);
  // Zero for bytes_per_row or rows_per_image means tightly packed. For 100 x 50 texels of 4 bytes
  // with rows of 512 bytes, row_texels becomes 128.
  const uint32_t row = b.bytes_per_row ? b.bytes_per_row : size.width * texel;
  rows = b.rows_per_image ? b.rows_per_image : size.height;
  if (texel == 0 || row % texel != 0 || row < size.width * texel || rows < size.height) return 0;
  if (t.mip_level >= d.mip_level_count || d.sample_count > 1) return 0;
  const uint32_t w = std::max(d.size.width >> t.mip_level, 1u);
  const uint32_t h = std::max(d.size.height >> t.mip_level, 1u);
  if (t.origin.x + size.width > w || t.origin.y + size.height > h ||
      t.origin.z + size.depth_or_array_layers > d.size.depth_or_array_layers) {
    return 0;
  }
  row_texels = row / texel;
  // The last row of the last layer counts only its texels, not its padding. Those 100 x 50 texels
  // with 512-byte rows need 512 * 49 + 400 = 25488 bytes; a second layer adds 512 * 50. The - 1
  // needs a size of at least 1 in each direction, which both callers make sure of. A valid result
  // is therefore above 0.
  const uint64_t end = b.offset + uint64_t(row) * rows * (size.depth_or_array_layers - 1) +
                       uint64_t(row) * (size.height - 1) + uint64_t(size.width) * texel;
  if (end > b.buffer->object()->size) return 0;
  return end;
}

}  // namespace

void CommandEncoder::copy_buffer_to_texture(const ImageCopyBuffer& source,
                                            const ImageCopyTexture& destination, Extent3d size) {
  // Returns before check_copy, whose arithmetic needs non-zero sizes. An empty copy is no error.
  if (size.width == 0 || size.height == 0 || size.depth_or_array_layers == 0) return;
  uint32_t row_texels = 0, rows = 0;
  if (!check_copy(destination, source, size, row_texels, rows) ||
      !(destination.texture->usage() & TextureUsage::copy_dst) ||
      !(source.buffer->usage() & BufferUsage::copy_src)) {
    state_->report("a buffer-to-texture copy is out of range or lacks copy usages");
    return;
  }
  const auto& texture = destination.texture->object();
  state_->use_buffer(source.buffer->object(), VK_PIPELINE_STAGE_2_COPY_BIT,
                     VK_ACCESS_2_TRANSFER_READ_BIT, false);
  state_->use_texture(texture, destination.mip_level, 1, destination.origin.z,
                      size.depth_or_array_layers, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                      VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, true);
  state_->flush_barriers();
  VkBufferImageCopy region{};
  region.bufferOffset = source.offset;
  region.bufferRowLength = row_texels;
  region.bufferImageHeight = rows;
  region.imageSubresource = {aspect_of(texture->descriptor.format), destination.mip_level,
                             destination.origin.z, size.depth_or_array_layers};
  // For these textures origin.z is the first array layer, so it goes into the subresource and the
  // offset's z stays 0; the layer count does the same in place of a depth.
  region.imageOffset = {int32_t(destination.origin.x), int32_t(destination.origin.y), 0};
  region.imageExtent = {size.width, size.height, 1};
  vkCmdCopyBufferToImage(state_->command_buffer, source.buffer->object()->buffer, texture->image,
                         VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
}

// The mirror of copy_buffer_to_texture. A map_read buffer is accepted as destination without
// copy_dst; the barrier that finish() adds makes the copied bytes visible to the host.
void CommandEncoder::copy_texture_to_buffer(const ImageCopyTexture& source,
                                            const ImageCopyBuffer& destination, Extent3d size) {
  if (size.width == 0 || size.height == 0 || size.depth_or_array_layers == 0) return;
  uint32_t row_texels = 0, rows = 0;
  if (!check_copy(source, destination, size, row_texels, rows) ||
      !(source.texture->usage() & TextureUsage::copy_src) ||
      !(destination.buffer->usage() & (BufferUsage::copy_dst | BufferUsage::map_read))) {
    state_->report("a texture-to-buffer copy is out of range or lacks copy usages");
    return;
  }
  const auto& texture = source.texture->object();
  state_->use_texture(texture, source.mip_level, 1, source.origin.z, size.depth_or_array_layers,
                      VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_2_COPY_BIT,
                      VK_ACCESS_2_TRANSFER_READ_BIT, false);
  state_->use_buffer(destination.buffer->object(), VK_PIPELINE_STAGE_2_COPY_BIT,
                     VK_ACCESS_2_TRANSFER_WRITE_BIT, true);
  state_->flush_barriers();
  VkBufferImageCopy region{};
  region.bufferOffset = destination.offset;
  region.bufferRowLength = row_texels;
  region.bufferImageHeight = rows;
  region.imageSubresource = {aspect_of(texture->descriptor.format), source.mip_level,
                             source.origin.z, size.depth_or_array_layers};
  region.imageOffset = {int32_t(source.origin.x), int32_t(source.origin.y), 0};
  region.imageExtent = {size.width, size.height, 1};
  vkCmdCopyImageToBuffer(state_->command_buffer, texture->image,
                         VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, destination.buffer->object()->buffer,
                         1, &region);
}

void CommandEncoder::copy_texture_to_texture(const ImageCopyTexture& source,
                                             const ImageCopyTexture& destination, Extent3d size) {
  if (!source.texture || !*source.texture || !destination.texture || !*destination.texture) return;
  const auto& src = source.texture->object();
  const auto& dst = destination.texture->object();
  auto fits = [&](const ImageCopyTexture& t, const TextureDescriptor& d) {
    const uint32_t w = std::max(d.size.width >> t.mip_level, 1u);
    const uint32_t h = std::max(d.size.height >> t.mip_level, 1u);
    return t.mip_level < d.mip_level_count && t.origin.x + size.width <= w &&
           t.origin.y + size.height <= h &&
           t.origin.z + size.depth_or_array_layers <= d.size.depth_or_array_layers;
  };
  if (!fits(source, src->descriptor) || !fits(destination, dst->descriptor) ||
      src->descriptor.format != dst->descriptor.format ||
      src->descriptor.sample_count != dst->descriptor.sample_count ||
      !(src->descriptor.usage & TextureUsage::copy_src) ||
      !(dst->descriptor.usage & TextureUsage::copy_dst)) {
    state_->report("a texture copy is out of range, mixes formats or lacks copy usages");
    return;
  }
  // Source and destination need different layouts at the same moment, which one subresource cannot
  // have. Only the mip level is compared, so a copy between two layers of the same level is
  // refused as well.
  if (src == dst && source.mip_level == destination.mip_level) {
    state_->report("a texture copy within one subresource is not supported");
    return;
  }
  state_->use_texture(src, source.mip_level, 1, source.origin.z, size.depth_or_array_layers,
                      VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_2_COPY_BIT,
                      VK_ACCESS_2_TRANSFER_READ_BIT, false);
  state_->use_texture(dst, destination.mip_level, 1, destination.origin.z,
                      size.depth_or_array_layers, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                      VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, true);
  state_->flush_barriers();
  const VkImageAspectFlags aspect = aspect_of(src->descriptor.format);
  VkImageCopy region{};
  region.srcSubresource = {aspect, source.mip_level, source.origin.z, size.depth_or_array_layers};
  region.srcOffset = {int32_t(source.origin.x), int32_t(source.origin.y), 0};
  region.dstSubresource = {aspect, destination.mip_level, destination.origin.z,
                           size.depth_or_array_layers};
  region.dstOffset = {int32_t(destination.origin.x), int32_t(destination.origin.y), 0};
  region.extent = {size.width, size.height, 1};
  vkCmdCopyImage(state_->command_buffer, src->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                 dst->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
}

// Fills each level from the one above it with a linear blit, starting from level 0, which must
// have its contents already. A 100 x 60 texture gives 50 x 30, 25 x 15, 12 x 7 and so on. With one
// level the loop does nothing.
void CommandEncoder::generate_mipmaps(const Texture& texture) {
  if (!texture) return;
  const auto& object = texture.object();
  const TextureDescriptor& d = object->descriptor;
  VkFormatProperties props;
  vkGetPhysicalDeviceFormatProperties(state_->device->core->adapter->physical,
                                      to_vk_format(d.format), &props);
  const VkFormatFeatureFlags needed = VK_FORMAT_FEATURE_BLIT_SRC_BIT | VK_FORMAT_FEATURE_BLIT_DST_BIT |
                                      VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT;
  // A middle level is first the target and then the source of a blit, so both copy usages are
  // needed; blitting and linear filtering depend on the format and device and are asked for at run
  // time.
  if ((props.optimalTilingFeatures & needed) != needed || d.sample_count > 1 ||
      (d.usage & (TextureUsage::copy_src | TextureUsage::copy_dst)) !=
          (TextureUsage::copy_src | TextureUsage::copy_dst)) {
    state_->report("mip levels of texture \"" + d.label +
                   "\" cannot be generated: it needs copy usages and a filterable format");
    return;
  }
  const uint32_t layers = d.size.depth_or_array_layers;
  for (uint32_t level = 1; level < d.mip_level_count; ++level) {
    // From the second round on, level - 1 was written by the round before; this turns it from a
    // blit target into a source. The flush has to be inside the loop for that reason. Afterwards
    // the last level is left as a transfer target and the others as sources, and the next
    // use_texture moves each on from there.
    state_->use_texture(object, level - 1, 1, 0, layers, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                        VK_PIPELINE_STAGE_2_BLIT_BIT, VK_ACCESS_2_TRANSFER_READ_BIT, false);
    state_->use_texture(object, level, 1, 0, layers, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                        VK_PIPELINE_STAGE_2_BLIT_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, true);
    state_->flush_barriers();
    VkImageBlit blit{};
    blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, level - 1, 0, layers};
    // The first corner stays at zero from the initialiser. The max matters for long thin textures:
    // 64 x 4 at level 3 is 8 x 1, as 4 >> 3 is 0.
    blit.srcOffsets[1] = {int32_t(std::max(d.size.width >> (level - 1), 1u)),
                          int32_t(std::max(d.size.height >> (level - 1), 1u)), 1};
    blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, level, 0, layers};
    blit.dstOffsets[1] = {int32_t(std::max(d.size.width >> level, 1u)),
                          int32_t(std::max(d.size.height >> level, 1u)), 1};
    vkCmdBlitImage(state_->command_buffer, object->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                   object->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit, VK_FILTER_LINEAR);
  }
}

void CommandEncoder::clear_buffer(const Buffer& buffer, uint64_t offset, uint64_t size) {
  const auto& object = buffer.object();
  if (!object) return;
  // Size 0 means up to the end: offset 64 in 256 bytes gives 192. An offset at the very end gives
  // 0 and is dropped below without a report.
  if (size == 0) size = object->size - std::min(offset, object->size);
  // vkCmdFillBuffer writes 32-bit words, so offset and size must be multiples of 4.
  if (offset + size > object->size || offset % 4 || size % 4 || !(object->usage & BufferUsage::copy_dst)) {
    state_->report("clearing buffer \"" + object->label + "\" is out of range or misaligned");
    return;
  }
  if (size == 0) return;
  state_->use_buffer(object, VK_PIPELINE_STAGE_2_CLEAR_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, true);
  state_->flush_barriers();
  vkCmdFillBuffer(state_->command_buffer, object->buffer, offset, size, 0);
}

// Sets each mip and layer to zero in one command, so the whole texture is moved to the transfer
// layout first. The colour-only rule comes from vkCmdClearColorImage, which does not take depth
// formats.
void CommandEncoder::clear_texture(const Texture& texture) {
  if (!texture) return;
  const auto& object = texture.object();
  const TextureDescriptor& d = object->descriptor;
  if (!(d.usage & TextureUsage::copy_dst) || d.sample_count > 1 ||
      aspect_of(d.format) != VK_IMAGE_ASPECT_COLOR_BIT) {
    state_->report("texture \"" + d.label +
                   "\" cannot be cleared: it needs the copy_dst usage, one sample and a colour format");
    return;
  }
  const uint32_t layers = d.size.depth_or_array_layers;
  state_->use_texture(object, 0, d.mip_level_count, 0, layers, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                      VK_PIPELINE_STAGE_2_CLEAR_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, true);
  state_->flush_barriers();
  const VkClearColorValue zero{};
  const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, d.mip_level_count, 0, layers};
  vkCmdClearColorImage(state_->command_buffer, object->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                       &zero, 1, &range);
}

void CommandEncoder::write_timestamp(const QuerySet& query_set, uint32_t index) {
  if (!query_set || index >= query_set.count()) {
    state_->report("a timestamp index is outside its query set");
    return;
  }
  state_->keep_alive.push_back(query_set.object());
  // A query has to be reset before it can be written again, and the reset is only allowed outside
  // a render pass instance.
  vkCmdResetQueryPool(state_->command_buffer, query_set.object()->pool, index, 1);
  vkCmdWriteTimestamp2(state_->command_buffer, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                       query_set.object()->pool, index);
}

void CommandEncoder::resolve_query_set(const QuerySet& query_set, uint32_t first_query,
                                       uint32_t query_count, const Buffer& destination,
                                       uint64_t destination_offset) {
  // Each result takes 8 bytes: 4 queries at offset 16 fill bytes 16 to 47.
  if (!query_set || !destination || first_query + query_count > query_set.count() ||
      destination_offset % 8 != 0 ||
      destination_offset + uint64_t(query_count) * 8 > destination.size_bytes() ||
      !(destination.usage() & BufferUsage::query_resolve)) {
    state_->report("resolving timestamps is out of range or the buffer lacks query_resolve usage");
    return;
  }
  state_->keep_alive.push_back(query_set.object());
  state_->use_buffer(destination.object(), VK_PIPELINE_STAGE_2_COPY_BIT,
                     VK_ACCESS_2_TRANSFER_WRITE_BIT, true);
  state_->flush_barriers();
  // WAIT_BIT makes the copy wait for the results, so each query in the range needs a timestamp
  // written to it before.
  vkCmdCopyQueryPoolResults(state_->command_buffer, query_set.object()->pool, first_query,
                            query_count, destination.object()->buffer, destination_offset, 8,
                            VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT);
}

void CommandEncoder::push_debug_group(const std::string& label) {
  // begin_label ignores an empty text, but pop_debug_group closes a group in any case, so an empty
  // label is replaced by a fixed one.
  begin_label(*state_, state_->command_buffer, label.empty() ? std::string("group") : label);
}

void CommandEncoder::pop_debug_group() { end_label(*state_, state_->command_buffer, "-"); }

void CommandEncoder::insert_debug_marker(const std::string& label) {
  const auto& instance = *state_->device->core->instance;
  if (!state_->markers || !instance.cmd_insert_label) return;
  VkDebugUtilsLabelEXT info{VK_STRUCTURE_TYPE_DEBUG_UTILS_LABEL_EXT};
  info.pLabelName = label.c_str();
  instance.cmd_insert_label(state_->command_buffer, &info);
}

// Closes the recording and moves the state into the command buffer, after which this encoder is
// empty and a second finish() gives an empty buffer. On failure the state stays here and
// ~EncoderState gives the Vulkan buffer back.
CommandBuffer CommandEncoder::finish() {
  if (!state_) return CommandBuffer();
  if (state_->pass_open) {
    state_->report("finish() was called with a pass still open");
    return CommandBuffer();
  }
  state_->flush_barriers();
  // Make every write of this buffer visible to the host (mapped readback).
  state_->device->record_global_barrier(state_->command_buffer, VK_PIPELINE_STAGE_2_HOST_BIT,
                                        VK_ACCESS_2_HOST_READ_BIT);
  VkResult result = vkEndCommandBuffer(state_->command_buffer);
  // Set before the result is looked at, so ~EncoderState does not end the buffer again after a
  // failure.
  state_->recording_ended = true;
  if (result != VK_SUCCESS) {
    state_->device->core->report(MessageSeverity::error, vk_error("Ending a command buffer", result));
    return CommandBuffer();
  }
  return CommandBuffer(std::move(state_));
}

// ---- RenderPass ----

RenderPass::RenderPass(EncoderState* encoder, std::unique_ptr<PassRecording> recording)
    : encoder_(encoder), recording_(std::move(recording)) {}
RenderPass::RenderPass(RenderPass&&) noexcept = default;
// Ends the pass it held before taking the other one, otherwise those commands would be lost and
// pass_open would stay set. The other side keeps its encoder pointer, but without a recording its
// end() does nothing.
RenderPass& RenderPass::operator=(RenderPass&& other) noexcept {
  if (this != &other) {
    end();
    encoder_ = other.encoder_;
    recording_ = std::move(other.recording_);
  }
  return *this;
}
RenderPass::~RenderPass() { end(); }

uint32_t RenderPass::target_width() const { return recording_ ? recording_->width : 0; }
uint32_t RenderPass::target_height() const { return recording_ ? recording_->height : 0; }
uint32_t RenderPass::sample_count() const { return recording_ ? recording_->samples : 0; }

void RenderPass::set_pipeline(const RenderPipeline& pipeline) {
  if (!recording_ || recording_->ended || !pipeline) return;
  if (pipeline.object()->sample_count != recording_->samples) {
    encoder_->report("render pass \"" + recording_->label + "\": the pipeline has " +
                     std::to_string(pipeline.object()->sample_count) +
                     " samples, the pass " + std::to_string(recording_->samples));
    return;
  }
  // Sets bound under one pipeline layout may not be valid under another, so all eight are marked
  // to be bound again with the new layout. The first pipeline needs no such step: set_bind_group
  // has marked the groups already.
  if (recording_->pipeline && recording_->pipeline->layout != pipeline.object()->layout) {
    recording_->dirty_groups = 0xFF;
  }
  recording_->pipeline = pipeline.object();
  VkPipeline vk = pipeline.object()->pipeline;
  recording_->commands.push_back(
      [vk](VkCommandBuffer cb) { vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, vk); });
}

// Checks the group and stores it; the bind command is made at the next draw, since it needs the
// layout of a pipeline that may be set later. Setting the same index again before a draw just
// replaces the group.
void RenderPass::set_bind_group(uint32_t index, const BindGroup& group,
                                std::span<const uint32_t> dynamic_offsets) {
  if (!recording_ || recording_->ended || !group || index >= recording_->groups.size()) return;
  // Vulkan takes the offsets in binding order.
  std::vector<const BoundResource*> dynamic;
  for (const BoundResource& r : group.object()->resources) {
    if (r.dynamic) dynamic.push_back(&r);
  }
  // resources has the order of the group's descriptor, so the dynamic ones are sorted by binding
  // to line up with dynamic_offsets.
  std::sort(dynamic.begin(), dynamic.end(),
            [](const BoundResource* a, const BoundResource* b) { return a->binding < b->binding; });
  if (dynamic.size() != dynamic_offsets.size()) {
    encoder_->report("render pass \"" + recording_->label + "\": bind group " +
                     std::to_string(index) + " takes " + std::to_string(dynamic.size()) +
                     " dynamic offsets, " + std::to_string(dynamic_offsets.size()) + " were given");
    return;
  }
  const uint32_t alignment =
      encoder_->device->core->adapter->limits.min_uniform_buffer_offset_alignment;
  for (size_t i = 0; i < dynamic.size(); ++i) {
    const BoundResource& r = *dynamic[i];
    const uint64_t offset = dynamic_offsets[i];
    // The dynamic offset comes on top of the offset in the group. With a group offset of 0,
    // 256-byte slots in a 1024-byte buffer and an alignment of 256, a slot at 768 still fits, 1024
    // is past the end and 100 is misaligned.
    if (offset % alignment != 0 || r.offset + offset + r.size > r.buffer->size) {
      encoder_->report("render pass \"" + recording_->label + "\": dynamic offset " +
                       std::to_string(offset) + " of binding " + std::to_string(r.binding) +
                       " is not a multiple of " + std::to_string(alignment) +
                       " or puts the slot past the end of buffer \"" + r.buffer->label + "\"");
      return;
    }
  }
  recording_->dynamic_offsets[index].assign(dynamic_offsets.begin(), dynamic_offsets.end());
  recording_->groups[index] = group.object();
  recording_->dirty_groups |= 1u << index;
  // Grows with each call, so a group that was replaced later is still covered by the barriers and
  // kept alive in end().
  recording_->used_groups.push_back(group.object());
}

// Records the bind for replay; the buffer itself goes into used_buffers, from which end() places
// the barrier before the pass starts. The false marks a vertex buffer, true an index buffer.
void RenderPass::set_vertex_buffer(uint32_t slot, const Buffer& buffer, uint64_t offset) {
  if (!recording_ || recording_->ended || !buffer) return;
  if (!(buffer.usage() & BufferUsage::vertex) || offset >= buffer.size_bytes()) {
    encoder_->report("buffer \"" + buffer.label() + "\" is no vertex buffer or the offset is past its end");
    return;
  }
  recording_->used_buffers.emplace_back(buffer.object(), false);
  VkBuffer vk = buffer.object()->buffer;
  recording_->commands.push_back([slot, vk, offset](VkCommandBuffer cb) {
    VkDeviceSize o = offset;
    vkCmdBindVertexBuffers(cb, slot, 1, &vk, &o);
  });
}

void RenderPass::set_index_buffer(const Buffer& buffer, IndexFormat format, uint64_t offset) {
  if (!recording_ || recording_->ended || !buffer) return;
  if (!(buffer.usage() & BufferUsage::index) || offset >= buffer.size_bytes()) {
    encoder_->report("buffer \"" + buffer.label() + "\" is no index buffer or the offset is past its end");
    return;
  }
  recording_->used_buffers.emplace_back(buffer.object(), true);
  recording_->has_index = true;
  VkBuffer vk = buffer.object()->buffer;
  const VkIndexType type = format == IndexFormat::uint16 ? VK_INDEX_TYPE_UINT16 : VK_INDEX_TYPE_UINT32;
  recording_->commands.push_back(
      [vk, offset, type](VkCommandBuffer cb) { vkCmdBindIndexBuffer(cb, vk, offset, type); });
}

void RenderPass::set_viewport(float x, float y, float width, float height, float min_depth,
                              float max_depth) {
  // Vulkan does not accept a width of 0, so an empty viewport is dropped and the one before it
  // stays in force. A viewport of height 100 at y = 20 is passed on as y = 120 with height -100.
  if (!recording_ || recording_->ended || width <= 0 || height <= 0) return;
  recording_->commands.push_back([=](VkCommandBuffer cb) {
    // Negative height: clip-space y points up, as WebGPU-shaped shaders expect.
    VkViewport viewport{x, y + height, width, -height, min_depth, max_depth};
    vkCmdSetViewport(cb, 0, 1, &viewport);
  });
}

void RenderPass::set_scissor_rect(uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
  if (!recording_ || recording_->ended) return;
  // Clamp to the render area: a rectangle past it would be invalid or draw outside it.
  const PixelArea& area = recording_->area;
  const uint32_t x0 = std::clamp(x, area.x, area.x + area.width);
  const uint32_t y0 = std::clamp(y, area.y, area.y + area.height);
  // The min caps the width so that x + width cannot wrap. In an area from 0 to 100, x = 80 with
  // width 50 becomes 80 to 100, so 20 pixels; x = 150 clamps both edges to 100 and leaves an empty
  // rectangle, which draws nothing.
  const uint32_t x1 = std::clamp(x + std::min(width, UINT32_MAX - x), area.x, area.x + area.width);
  const uint32_t y1 = std::clamp(y + std::min(height, UINT32_MAX - y), area.y, area.y + area.height);
  const uint32_t w = x1 - x0, h = y1 - y0;
  recording_->commands.push_back([=](VkCommandBuffer cb) {
    VkRect2D rect{{int32_t(x0), int32_t(y0)}, {w, h}};
    vkCmdSetScissor(cb, 0, 1, &rect);
  });
}

void RenderPass::set_blend_constant(const Color& color) {
  if (!recording_ || recording_->ended) return;
  const float constants[4] = {float(color.r), float(color.g), float(color.b), float(color.a)};
  recording_->commands.push_back([c = std::array<float, 4>{constants[0], constants[1], constants[2],
                                                          constants[3]}](VkCommandBuffer cb) {
    vkCmdSetBlendConstants(cb, c.data());
  });
}

namespace {

// Runs before each draw: checks that each group of the pipeline layout is set, then records binds
// for the ones marked dirty. False means the draw must be dropped. The checks are all done before
// the first bind is recorded, and the second loop relies on them, as it reads groups[i] without a
// test.
bool bind_groups_for_draw(PassRecording& r, EncoderState* encoder) {
  if (!r.pipeline) {
    encoder->report("render pass \"" + r.label + "\": draw without a pipeline");
    return false;
  }
  const auto& layout = r.pipeline->layout;
  for (uint32_t i = 0; i < layout->groups.size(); ++i) {
    if (!r.groups[i]) {
      encoder->report("render pass \"" + r.label + "\": bind group " + std::to_string(i) +
                      " is not set");
      return false;
    }
    if (r.groups[i]->layout->layout != layout->groups[i]->layout &&
        r.groups[i]->layout->entries.size() != layout->groups[i]->entries.size()) {
      encoder->report("render pass \"" + r.label + "\": bind group " + std::to_string(i) +
                      " does not match the pipeline layout");
      return false;
    }
  }
  for (uint32_t i = 0; i < layout->groups.size(); ++i) {
    if (!(r.dirty_groups & (1u << i))) continue;
    VkPipelineLayout vk_layout = layout->layout;
    VkDescriptorSet set = r.groups[i]->set;
    // The offsets are copied into the closure, because set_bind_group may overwrite them before
    // the replay.
    r.commands.push_back([vk_layout, set, i, offsets = r.dynamic_offsets[i]](VkCommandBuffer cb) {
      vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, vk_layout, i, 1, &set,
                              uint32_t(offsets.size()), offsets.data());
    });
  }
  // Bits of groups beyond this layout are cleared as well. They can only be needed by a pipeline
  // with another layout, and set_pipeline then marks all eight again.
  r.dirty_groups = 0;
  return true;
}

}  // namespace

void RenderPass::draw(uint32_t vertex_count, uint32_t instance_count, uint32_t first_vertex,
                      uint32_t first_instance) {
  // An empty draw returns before the groups are looked at, so it is no error and leaves the dirty
  // bits for the next real draw.
  if (!recording_ || recording_->ended || vertex_count == 0 || instance_count == 0) return;
  if (!bind_groups_for_draw(*recording_, encoder_)) return;
  recording_->commands.push_back([=](VkCommandBuffer cb) {
    vkCmdDraw(cb, vertex_count, instance_count, first_vertex, first_instance);
  });
}

void RenderPass::draw_indexed(uint32_t index_count, uint32_t instance_count, uint32_t first_index,
                              int32_t base_vertex, uint32_t first_instance) {
  if (!recording_ || recording_->ended || index_count == 0 || instance_count == 0) return;
  if (!recording_->has_index) {
    encoder_->report("render pass \"" + recording_->label + "\": indexed draw without an index buffer");
    return;
  }
  if (!bind_groups_for_draw(*recording_, encoder_)) return;
  recording_->commands.push_back([=](VkCommandBuffer cb) {
    vkCmdDrawIndexed(cb, index_count, instance_count, first_index, base_vertex, first_instance);
  });
}

void RenderPass::push_debug_group(const std::string& label) {
  if (!recording_ || recording_->ended || !encoder_->markers) return;
  EncoderState* encoder = encoder_;
  recording_->commands.push_back([encoder, label](VkCommandBuffer cb) {
    begin_label(*encoder, cb, label.empty() ? std::string("group") : label);
  });
}

void RenderPass::pop_debug_group() {
  if (!recording_ || recording_->ended || !encoder_->markers) return;
  EncoderState* encoder = encoder_;
  recording_->commands.push_back([encoder](VkCommandBuffer cb) { end_label(*encoder, cb, "-"); });
}

// Turns the recording into Vulkan commands: first the uses of what the pass reads and writes, then
// one flush, then the rendering scope with the replayed closures. The barriers have to be complete
// before vkCmdBeginRendering because they cannot be placed inside it. Also called by the
// destructor and by move assignment; a second call returns at once.
void RenderPass::end() {
  if (!recording_ || recording_->ended) return;
  PassRecording& r = *recording_;
  r.ended = true;
  EncoderState& e = *encoder_;
  e.pass_open = false;

  for (const auto& group : r.used_groups) {
    e.use_bind_group(*group, false);
    e.keep_alive.push_back(group);
  }
  for (const auto& [buffer, index] : r.used_buffers) {
    e.use_buffer(buffer, VK_PIPELINE_STAGE_2_VERTEX_INPUT_BIT,
                 index ? VK_ACCESS_2_INDEX_READ_BIT : VK_ACCESS_2_VERTEX_ATTRIBUTE_READ_BIT, false);
  }
  const VkPipelineStageFlags2 color_stage = VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
  const VkAccessFlags2 color_access =
      VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT;
  for (size_t i = 0; i < r.color_views.size(); ++i) {
    const auto& v = *r.color_views[i];
    // An attachment counts as a write whatever its load op is. The access includes reading, which
    // loading and blending do.
    e.use_texture(v.texture, v.base_mip, 1, v.base_layer, 1, VK_IMAGE_LAYOUT_ATTACHMENT_OPTIMAL,
                  color_stage, color_access, true);
    e.keep_alive.push_back(r.color_views[i]);
    if (r.resolve_views[i]) {
      const auto& rv = *r.resolve_views[i];
      e.use_texture(rv.texture, rv.base_mip, 1, rv.base_layer, 1,
                    VK_IMAGE_LAYOUT_ATTACHMENT_OPTIMAL, color_stage, color_access, true);
      e.keep_alive.push_back(r.resolve_views[i]);
    }
  }
  if (r.depth_view) {
    const auto& v = *r.depth_view;
    const VkPipelineStageFlags2 depth_stages =
        VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT;
    // Read-only depth asks for the layout that use_bind_group asks for when sampling, so a depth
    // texture bound and attached in one pass merges into one read use.
    if (r.depth_read_only) {
      e.use_texture(v.texture, v.base_mip, 1, v.base_layer, 1, VK_IMAGE_LAYOUT_READ_ONLY_OPTIMAL,
                    depth_stages, VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT, false);
    } else {
      e.use_texture(v.texture, v.base_mip, 1, v.base_layer, 1, VK_IMAGE_LAYOUT_ATTACHMENT_OPTIMAL,
                    depth_stages,
                    VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT |
                        VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT,
                    true);
    }
    e.keep_alive.push_back(r.depth_view);
  }
  for (const auto& [buffer, index] : r.used_buffers) e.keep_alive.push_back(buffer);
  if (r.pipeline) e.keep_alive.push_back(r.pipeline);
  e.flush_barriers();

  VkCommandBuffer cb = e.command_buffer;
  begin_label(e, cb, r.label);
  VkRenderingInfo info{VK_STRUCTURE_TYPE_RENDERING_INFO};
  info.renderArea = {{int32_t(r.area.x), int32_t(r.area.y)}, {r.area.width, r.area.height}};
  info.layerCount = 1;
  info.colorAttachmentCount = uint32_t(r.colors.size());
  info.pColorAttachments = r.colors.data();
  info.pDepthAttachment = r.has_depth ? &r.depth : nullptr;
  vkCmdBeginRendering(cb, &info);
  // The default viewport covers the whole target and the default scissor the render area. They are
  // set before the replay, so a recorded set_viewport, set_scissor_rect or set_blend_constant
  // overrides them. The viewport is flipped in the same way as in set_viewport: y starts at the
  // bottom and the height is negative.
  VkViewport viewport{0, float(r.height), float(r.width), -float(r.height), 0.0f, 1.0f};
  vkCmdSetViewport(cb, 0, 1, &viewport);
  vkCmdSetScissor(cb, 0, 1, &info.renderArea);
  const float zero[4] = {0, 0, 0, 0};
  vkCmdSetBlendConstants(cb, zero);
  for (auto& command : r.commands) command(cb);
  vkCmdEndRendering(cb);
  end_label(e, cb, r.label);
  r.commands.clear();
}

// ---- ComputePass ----

ComputePass::ComputePass(EncoderState* encoder) : encoder_(encoder), groups_(8) {}
// The source loses its encoder, so its destructor does not end the pass that has moved here.
ComputePass::ComputePass(ComputePass&& other) noexcept
    : encoder_(other.encoder_), pipeline_(std::move(other.pipeline_)),
      groups_(std::move(other.groups_)) {
  other.encoder_ = nullptr;
}
ComputePass& ComputePass::operator=(ComputePass&& other) noexcept {
  if (this != &other) {
    end();
    encoder_ = other.encoder_;
    pipeline_ = std::move(other.pipeline_);
    groups_ = std::move(other.groups_);
    other.encoder_ = nullptr;
  }
  return *this;
}
ComputePass::~ComputePass() { end(); }

void ComputePass::set_pipeline(const ComputePipeline& pipeline) {
  if (!encoder_ || !pipeline) return;
  pipeline_ = pipeline.object();
  // A pipeline that is replaced later stays alive too, since earlier dispatches have already
  // recorded it.
  encoder_->keep_alive.push_back(pipeline_);
}

void ComputePass::set_bind_group(uint32_t index, const BindGroup& group) {
  if (!encoder_ || !group || index >= groups_.size()) return;
  // dispatch_workgroups binds its sets with no dynamic offsets, so a group that needs one cannot
  // be used here.
  for (const BoundResource& r : group.object()->resources) {
    if (r.dynamic) {
      encoder_->report("compute pass: bind group " + std::to_string(index) +
                       " has a dynamic offset, which compute passes do not take");
      return;
    }
  }
  groups_[index] = group.object();
  encoder_->keep_alive.push_back(group.object());
}

// Checks the groups, declares their resources, flushes and then records bind and dispatch. Because
// this happens for each dispatch, one that reads what the previous one wrote gets a barrier in
// between without the caller doing anything.
void ComputePass::dispatch_workgroups(uint32_t x, uint32_t y, uint32_t z) {
  if (!encoder_) return;
  if (!pipeline_) {
    encoder_->report("dispatch without a compute pipeline");
    return;
  }
  const auto& layout = pipeline_->layout;
  for (uint32_t i = 0; i < layout->groups.size(); ++i) {
    if (!groups_[i]) {
      encoder_->report("compute bind group " + std::to_string(i) + " is not set");
      return;
    }
  }
  const uint32_t limit = encoder_->device->core->adapter->limits.max_compute_workgroups_per_dimension;
  if (x > limit || y > limit || z > limit) {
    encoder_->report("the dispatch exceeds " + std::to_string(limit) + " workgroups per dimension");
    return;
  }
  if (x == 0 || y == 0 || z == 0) return;
  for (uint32_t i = 0; i < layout->groups.size(); ++i) encoder_->use_bind_group(*groups_[i], true);
  encoder_->flush_barriers();
  VkCommandBuffer cb = encoder_->command_buffer;
  vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline_->pipeline);
  // The sets are bound for each dispatch; there is no dirty mask as in a render pass.
  for (uint32_t i = 0; i < layout->groups.size(); ++i) {
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, layout->layout, i, 1,
                            &groups_[i]->set, 0, nullptr);
  }
  vkCmdDispatch(cb, x, y, z);
}

// Gives the encoder back for the next pass. The null pointer afterwards makes later calls on this
// object, including the end() from its destructor, return at once.
void ComputePass::end() {
  if (!encoder_) return;
  encoder_->pass_open = false;
  end_label(*encoder_, encoder_->command_buffer, "-");
  encoder_ = nullptr;
}

}  // namespace korvaine::gpu

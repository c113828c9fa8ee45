// Command encoders, render and compute passes and finished command buffers.
// Work reads top to bottom: encoder, begin pass, set pipeline, set bind groups, draw, end
// pass, finish, submit. The layer tracks the state of every texture and buffer it sees and
// inserts every barrier and layout transition itself; callers never deal with either.
// Encoders and passes are single-thread objects: record on one thread (any one), then hand
// the finished CommandBuffer to Queue::submit from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/gpu/bind_group.h"
#include "platform/gpu/pipeline.h"
#include "platform/gpu/resources.h"
#include "platform/gpu/types.h"

namespace korvaine::gpu {

namespace detail {
struct EncoderState;
struct PassRecording;
}  // namespace detail

class CommandBuffer {
 public:
  CommandBuffer() = default;
  explicit CommandBuffer(std::unique_ptr<detail::EncoderState> state);
  CommandBuffer(CommandBuffer&&) noexcept;
  CommandBuffer& operator=(CommandBuffer&&) noexcept;
  ~CommandBuffer();

  explicit operator bool() const { return state_ != nullptr; }
  std::unique_ptr<detail::EncoderState> take_state();

 private:
  std::unique_ptr<detail::EncoderState> state_;
};

// Commands of a render pass. Viewport and scissor are in pixels with the origin at the top
// left; clip space has y up, as in WebGPU. Draw state is recorded when the pass ends.
class RenderPass {
 public:
  RenderPass() = default;
  RenderPass(detail::EncoderState* encoder, std::unique_ptr<detail::PassRecording> recording);
  RenderPass(RenderPass&&) noexcept;
  RenderPass& operator=(RenderPass&&) noexcept;
  ~RenderPass();  // ends the pass when end() was not called

  void set_pipeline(const RenderPipeline& pipeline);
  // `dynamic_offsets` gives one byte offset per dynamic-offset binding of the group, in binding
  // order; each a multiple of Limits::min_uniform_buffer_offset_alignment with the slot inside
  // the buffer. A wrong count or offset is a recording error and the group stays unset.
  void set_bind_group(uint32_t index, const BindGroup& group,
                      std::span<const uint32_t> dynamic_offsets = {});
  void set_vertex_buffer(uint32_t slot, const Buffer& buffer, uint64_t offset = 0);
  void set_index_buffer(const Buffer& buffer, IndexFormat format, uint64_t offset = 0);
  void set_viewport(float x, float y, float width, float height, float min_depth = 0.0f,
                    float max_depth = 1.0f);
  void set_scissor_rect(uint32_t x, uint32_t y, uint32_t width, uint32_t height);
  void set_blend_constant(const Color& color);
  void draw(uint32_t vertex_count, uint32_t instance_count = 1, uint32_t first_vertex = 0,
            uint32_t first_instance = 0);
  void draw_indexed(uint32_t index_count, uint32_t instance_count = 1, uint32_t first_index = 0,
                    int32_t base_vertex = 0, uint32_t first_instance = 0);
  // Debug groups appear only when KORVAINE_GPU_MARKERS is set to anything but "0".
  void push_debug_group(const std::string& label);
  void pop_debug_group();
  // Full size of the pass's attachments in pixels.
  uint32_t target_width() const;
  uint32_t target_height() const;
  uint32_t sample_count() const;
  void end();

 private:
  detail::EncoderState* encoder_ = nullptr;
  std::unique_ptr<detail::PassRecording> recording_;
};

class ComputePass {
 public:
  ComputePass() = default;
  explicit ComputePass(detail::EncoderState* encoder);
  ComputePass(ComputePass&&) noexcept;
  ComputePass& operator=(ComputePass&&) noexcept;
  ~ComputePass();

  void set_pipeline(const ComputePipeline& pipeline);
  void set_bind_group(uint32_t index, const BindGroup& group);
  void dispatch_workgroups(uint32_t x, uint32_t y = 1, uint32_t z = 1);
  void end();

 private:
  detail::EncoderState* encoder_ = nullptr;
  std::shared_ptr<detail::ComputePipelineObject> pipeline_;
  std::vector<std::shared_ptr<detail::BindGroupObject>> groups_;
};

class CommandEncoder {
 public:
  CommandEncoder() = default;
  explicit CommandEncoder(std::unique_ptr<detail::EncoderState> state);
  CommandEncoder(CommandEncoder&&) noexcept;
  CommandEncoder& operator=(CommandEncoder&&) noexcept;
  ~CommandEncoder();

  explicit operator bool() const { return state_ != nullptr; }

  // Only one pass may be open at a time; the returned pass must end before the encoder is
  // used again.
  RenderPass begin_render_pass(const RenderPassDescriptor& descriptor);
  ComputePass begin_compute_pass(const ComputePassDescriptor& descriptor = {});

  void copy_buffer_to_buffer(const Buffer& source, uint64_t source_offset,
                             const Buffer& destination, uint64_t destination_offset,
                             uint64_t size_bytes);
  void copy_buffer_to_texture(const ImageCopyBuffer& source, const ImageCopyTexture& destination,
                              Extent3d size);
  void copy_texture_to_buffer(const ImageCopyTexture& source, const ImageCopyBuffer& destination,
                              Extent3d size);
  void copy_texture_to_texture(const ImageCopyTexture& source,
                               const ImageCopyTexture& destination, Extent3d size);
  // Fills mip levels 1… of every layer by linear blits from the level above.
  void generate_mipmaps(const Texture& texture);
  void clear_buffer(const Buffer& buffer, uint64_t offset = 0, uint64_t size = 0);
  // Sets every texel of every mip level and layer of a single-sampled colour texture to zero.
  // Vulkan images start with undefined contents; a texture that passes write only in part
  // is cleared first so the texels they leave read as zero. Needs the copy_dst usage.
  void clear_texture(const Texture& texture);

  void write_timestamp(const QuerySet& query_set, uint32_t index);
  void resolve_query_set(const QuerySet& query_set, uint32_t first_query, uint32_t query_count,
                         const Buffer& destination, uint64_t destination_offset);

  void push_debug_group(const std::string& label);
  void pop_debug_group();
  void insert_debug_marker(const std::string& label);

  // Ends recording. Errors made while recording (a copy out of range, a wrong usage) are
  // reported through the device's error callback and make the command buffer empty.
  CommandBuffer finish();

  detail::EncoderState* state() { return state_.get(); }

 private:
  std::unique_ptr<detail::EncoderState> state_;
};

}  // namespace korvaine::gpu

/*
 * Cuts a frame into separately submitted pieces by ending the pass, submitting the encoder,
 * waiting for the GPU and resuming on the same attachments. The stored descriptor serves both the
 * first pass and every resumed one.
 */
#include "platform/shell/pass_splitter.h"

#include <utility>
#include <vector>

namespace korvaine::shell {

SubmittingPassSplitter::SubmittingPassSplitter(const RenderState& state, gpu::CommandEncoder& encoder,
                                               std::string label, gpu::RenderPassDescriptor descriptor)
    : state_(state), encoder_(encoder), label_(std::move(label)), descriptor_(std::move(descriptor)) {}

const gpu::RenderPassDescriptor& SubmittingPassSplitter::first_pass() {
  if (requested()) {
    // Resolving keeps only the averaged image, so the samples themselves must be stored for a
    // later pass to continue from them.
    for (gpu::RenderPassColorAttachment& colour : descriptor_.color_attachments) {
      colour.store_op = gpu::StoreOp::store;
    }
    if (descriptor_.depth_stencil_attachment) descriptor_.depth_stencil_attachment->depth_store_op = gpu::StoreOp::store;
  }
  return descriptor_;
}

void SubmittingPassSplitter::flush() {
  std::vector<gpu::CommandBuffer> commands;
  commands.push_back(encoder_.finish());
  const gpu::SubmissionIndex submitted = state_.queue.submit(std::move(commands));
  // Waiting here is the point: the driver holds the triangles of one piece at a time.
  state_.device.wait_for(submitted);
  encoder_ = state_.device.create_command_encoder(label_);
  ++flushes_;
}

void SubmittingPassSplitter::split(gpu::RenderPass& pass) {
  pass.end();
  flush();
  // A copy, so the stored descriptor keeps its own load operations.
  gpu::RenderPassDescriptor next = first_pass();
  for (gpu::RenderPassColorAttachment& colour : next.color_attachments) colour.load_op = gpu::LoadOp::load;
  if (next.depth_stencil_attachment) next.depth_stencil_attachment->depth_load_op = gpu::LoadOp::load;
  // Assigned into the caller's object, so the owner's later end() closes the newest pass.
  pass = encoder_.begin_render_pass(next);
  ++splits_;
}

}  // namespace korvaine::shell

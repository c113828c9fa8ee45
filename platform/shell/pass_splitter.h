// The PassSplitter of a frame that one encoder records and the render state's queue runs: the
// offscreen frame and the 2D export use it. The owner builds it with the frame pass's
// descriptor, runs the prepare steps (which may request splitting), begins the pass with
// first_pass() and hands the splitter to the paint steps through the ScreenDescriptor.
#pragma once

#include <cstdint>
#include <string>

#include "platform/gpu/command_encoder.h"
#include "platform/gpu/types.h"
#include "platform/shell/paint_callback.h"
#include "platform/shell/render_state.h"

namespace korvaine::shell {

class SubmittingPassSplitter final : public PassSplitter {
 public:
  // `encoder` is the frame's encoder: each split submits it and puts a fresh one labelled
  // `label` in its place, so the owner records the rest of the frame into it as before. The
  // render state and the encoder outlive the splitter.
  SubmittingPassSplitter(const RenderState& state, gpu::CommandEncoder& encoder, std::string label,
                         gpu::RenderPassDescriptor descriptor);

  // The descriptor of the frame pass: the one given, unless splitting was requested; then its
  // multisampled colour and its depth are stored, to be loaded by the pass after a split.
  const gpu::RenderPassDescriptor& first_pass();
  void split(gpu::RenderPass& pass) override;
  void flush() override;
  // Splits made so far: the frame pass was drawn in splits() + 1 passes.
  std::uint32_t splits() const { return splits_; }
  // Submissions made by split() and flush() so far, before the owner's own.
  std::uint32_t flushes() const { return flushes_; }

 private:
  const RenderState& state_;
  gpu::CommandEncoder& encoder_;
  std::string label_;
  gpu::RenderPassDescriptor descriptor_;
  std::uint32_t splits_ = 0;
  std::uint32_t flushes_ = 0;
};

}  // namespace korvaine::shell

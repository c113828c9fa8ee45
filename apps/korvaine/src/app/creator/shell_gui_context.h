// The GUI context the document workers get in the window: repaints go to the shell's context,
// textures are uploaded through the window's render state. Any thread.
#pragma once

#include <memory>

#include "apps/korvaine/src/app/loader/gui_context.h"
#include "platform/shell/render_state.h"
#include "platform/shell/shell.h"

namespace korvaine::app {

class ShellGuiContext : public loader::GuiContext {
 public:
  ShellGuiContext(std::shared_ptr<shell::Context> context, shell::RenderState render_state)
      : context_(std::move(context)), render_state_(std::move(render_state)) {}

  void request_repaint() override { context_->request_repaint(); }
  base::Result<shell::TextureHandle> upload_texture(const shell::TextureUpload& upload) override {
    return shell::upload_texture(render_state_, upload);
  }

 private:
  std::shared_ptr<shell::Context> context_;
  shell::RenderState render_state_;  // a copy: shared device and queue
};

}  // namespace korvaine::app

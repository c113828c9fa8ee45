// What the document workers may ask of the GUI from their own threads: a repaint when a result
// is waiting, and the upload of an effect image as a GUI texture. The window's implementation
// (creator/shell_gui_context.h) forwards to the shell; tests count the calls and fake the
// textures. Implementations are safe to call from any thread, and shared by every job that
// holds them.
#pragma once

#include <memory>

#include "libs/base/result.h"
#include "platform/shell/texture_upload.h"

namespace korvaine::app::loader {

class GuiContext {
 public:
  virtual ~GuiContext() = default;
  // Asks for one more frame soon; never blocks.
  virtual void request_repaint() = 0;
  // Creates a GUI texture from the image on the calling thread (linear filtering as the upload
  // says); the handle may be drawn at once. Errors are the shell's upload errors.
  virtual base::Result<shell::TextureHandle> upload_texture(const shell::TextureUpload& upload) = 0;
};

using SharedGuiContext = std::shared_ptr<GuiContext>;

}  // namespace korvaine::app::loader

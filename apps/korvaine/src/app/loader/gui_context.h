// What the document workers may ask of the GUI from their own threads: a repaint when a result
// is waiting. The window's implementation forwards to the shell's repaint request; tests count
// the calls. Implementations are safe to call from any thread, and shared by every job that
// holds them.
#pragma once

#include <memory>

namespace korvaine::app::loader {

class GuiContext {
 public:
  virtual ~GuiContext() = default;
  // Asks for one more frame soon; never blocks.
  virtual void request_repaint() = 0;
};

using SharedGuiContext = std::shared_ptr<GuiContext>;

}  // namespace korvaine::app::loader

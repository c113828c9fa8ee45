// The X server's pointer for window tests, moved and clicked through XTest as a mouse would.
// Xlib's headers stay in x_pointer.cpp: their macros (None, Bool, KeyPress …) clash with other
// headers.
#pragma once

#include <optional>
#include <string>

struct SDL_Window;

namespace korvaine::test_support {

// The test's window: the first SDL window open in this process; null while none is.
SDL_Window* test_window();

class XPointer {
 public:
  XPointer();  // connects to $DISPLAY
  ~XPointer();
  XPointer(const XPointer&) = delete;
  XPointer& operator=(const XPointer&) = delete;
  bool ready() const { return display_ != nullptr; }
  void move(int screen_x, int screen_y);
  // Moves to a pixel of test_window() (the harness window has one pixel per point).
  void move_in_window(int x, int y);
  // Buttons: 1 primary, 3 secondary, 4 wheel up, 5 wheel down.
  void button(unsigned button, bool down);
  // The bytes of the window property `name` (WM_NAME, _NET_WM_NAME …) of test_window(), as the
  // server holds them; none when the window or the property is missing.
  std::optional<std::string> window_property(const char* name) const;

 private:
  void* display_;
};

}  // namespace korvaine::test_support

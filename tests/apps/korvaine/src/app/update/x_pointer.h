// The X server's pointer for window tests, moved and clicked through XTest as a mouse would.
// Xlib's headers stay in x_pointer.cpp: their macros (None, Bool, KeyPress …) clash with other
// headers.
#pragma once

namespace korvaine::test_support {

class XPointer {
 public:
  XPointer();  // connects to $DISPLAY
  ~XPointer();
  XPointer(const XPointer&) = delete;
  XPointer& operator=(const XPointer&) = delete;
  bool ready() const { return display_ != nullptr; }
  void move(int screen_x, int screen_y);
  // Buttons: 1 primary, 3 secondary, 4 wheel up, 5 wheel down.
  void button(unsigned button, bool down);

 private:
  void* display_;
};

}  // namespace korvaine::test_support

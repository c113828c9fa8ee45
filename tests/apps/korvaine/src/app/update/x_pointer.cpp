#include "tests/apps/korvaine/src/app/update/x_pointer.h"

#include <SDL.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace korvaine::test_support {

SDL_Window* test_window() {
  for (Uint32 id = 1; id < 16; ++id) {
    if (SDL_Window* window = SDL_GetWindowFromID(id)) return window;
  }
  return nullptr;
}

XPointer::XPointer() : display_(XOpenDisplay(nullptr)) {}

XPointer::~XPointer() {
  if (display_) XCloseDisplay(static_cast<Display*>(display_));
}

void XPointer::move(int x, int y) {
  auto* d = static_cast<Display*>(display_);
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  XFlush(d);
}

void XPointer::move_in_window(int x, int y) {
  int wx = 0, wy = 0;
  SDL_GetWindowPosition(test_window(), &wx, &wy);
  move(wx + x, wy + y);
}

void XPointer::button(unsigned button, bool down) {
  auto* d = static_cast<Display*>(display_);
  XTestFakeButtonEvent(d, button, down ? True : False, CurrentTime);
  XFlush(d);
}

}  // namespace korvaine::test_support

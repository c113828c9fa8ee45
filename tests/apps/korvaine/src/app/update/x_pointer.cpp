/*
 * Sends fake pointer input and reads window properties over an X connection of its own, apart from
 * SDL's. Moves and button changes are flushed at once, since Xlib would otherwise keep them in
 * this connection's buffer. They need an open display, so ready() has to hold first.
 */
#include "tests/apps/korvaine/src/app/update/x_pointer.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xatom.h>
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

std::optional<std::string> XPointer::window_property(const char* name) const {
  auto* d = static_cast<Display*>(display_);
  SDL_SysWMinfo info;
  // SDL_GetWindowWMInfo reads this version to learn the struct's layout, and fails if it is not
  // filled in.
  SDL_VERSION(&info.version);
  if (!d || !test_window() || !SDL_GetWindowWMInfo(test_window(), &info) || info.subsystem != SDL_SYSWM_X11) {
    return std::nullopt;
  }
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // The length counts 32-bit units, so 4096 reads up to 16384 bytes; the False after it leaves the
  // property in place.
  const int status = XGetWindowProperty(d, info.info.x11.window, XInternAtom(d, name, False), 0, 4096, False,
                                        AnyPropertyType, &type, &format, &count, &after, &data);
  std::optional<std::string> out;
  // A missing property comes back with type 0. Format 8 means that count is in bytes.
  if (status == Success && type != 0 && format == 8) out.emplace(reinterpret_cast<const char*>(data), count);
  if (data) XFree(data);
  return out;
}

}  // namespace korvaine::test_support

#include "tests/apps/korvaine/src/app/update/x_pointer.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace korvaine::test_support {

XPointer::XPointer() : display_(XOpenDisplay(nullptr)) {}

XPointer::~XPointer() {
  if (display_) XCloseDisplay(static_cast<Display*>(display_));
}

void XPointer::move(int x, int y) {
  auto* d = static_cast<Display*>(display_);
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  XFlush(d);
}

void XPointer::button(unsigned button, bool down) {
  auto* d = static_cast<Display*>(display_);
  XTestFakeButtonEvent(d, button, down ? True : False, CurrentTime);
  XFlush(d);
}

}  // namespace korvaine::test_support

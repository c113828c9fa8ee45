#include "platform/shell/window_name.h"

#include <SDL2/SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdint>

namespace korvaine::shell {

std::string latin1_window_name(std::string_view utf8) {
  std::string out;
  std::size_t i = 0;
  while (i < utf8.size()) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    const std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    bool whole = length != 0 && i + length <= utf8.size();
    char32_t code = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
    for (std::size_t k = 1; whole && k < length; ++k) {
      const auto next = static_cast<unsigned char>(utf8[i + k]);
      whole = (next & 0xC0) == 0x80;
      code = (code << 6) | (next & 0x3F);
    }
    if (!whole) {
      out += '?';
      ++i;
      continue;
    }
    i += length;
    if (code <= 0xFF) {
      out += static_cast<char>(code);
    } else if (code == 0x2013 || code == 0x2014) {
      out += '-';
    } else {
      out += '?';
    }
  }
  return out;
}

void set_x11_window_names(SDL_Window* window, std::string_view title) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!window || !SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return;
  Display* display = info.info.x11.display;
  const ::Window x_window = info.info.x11.window;
  const auto set = [&](Atom property, Atom type, std::string_view text) {
    ::XChangeProperty(display, x_window, property, type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
  };
  set(::XInternAtom(display, "_NET_WM_NAME", False), ::XInternAtom(display, "UTF8_STRING", False), title);
  set(XA_WM_NAME, XA_STRING, latin1_window_name(title));
  ::XFlush(display);
}

}  // namespace korvaine::shell

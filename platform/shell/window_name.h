// The window's names on the X window system. SDL writes the title's UTF-8 bytes into WM_NAME,
// although that property holds Latin-1 text (window lists that read it show "â\302\200\302\224"
// for an em dash), and outside a UTF-8 locale it leaves _NET_WM_NAME as it was, so the window
// kept its first title there.
#pragma once

#include <SDL2/SDL_video.h>

#include <string>
#include <string_view>

namespace korvaine::shell {

// The Latin-1 bytes of a UTF-8 title: characters up to U+00FF as they are, en and em dashes as
// "-", anything else (and any malformed byte) as "?".
std::string latin1_window_name(std::string_view utf8);

// Sets _NET_WM_NAME of an X11 window to the UTF-8 title and WM_NAME to
// latin1_window_name(title); nothing on other window systems. GUI thread only, after
// SDL_SetWindowTitle.
void set_x11_window_names(SDL_Window* window, std::string_view title);

}  // namespace korvaine::shell

// The desktop's light or dark preference: GSettings `org.gnome.desktop.interface color-scheme`
// when that schema is installed ("prefer-dark" is dark, any other value light), else dark.
// Any thread; reads the setting on every call.
#pragma once

namespace korvaine::desktop {

bool system_prefers_dark();

}  // namespace korvaine::desktop

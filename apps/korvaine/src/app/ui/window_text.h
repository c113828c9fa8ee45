// Text lines the windows share: plain, wrapped at the window's edge, secondary (the disabled
// text colour, wrapped) and errors (the error colour, wrapped). GUI thread only.
#pragma once

#include <string_view>

namespace korvaine::app::ui {

void plain_text(std::string_view text);
void wrapped_text(std::string_view text);
void secondary_text(std::string_view text);
void error_line(std::string_view text);

}  // namespace korvaine::app::ui

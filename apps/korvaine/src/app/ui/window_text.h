// Text lines the windows share: plain, wrapped at the window's edge, secondary (the disabled
// text colour, wrapped), errors (the error colour, wrapped), headings (18-point bold, as the
// Help window's) and strong labels (the bold companion of the body face). The faces are the
// shell's; before it has loaded them, the current font stands in. GUI thread only.
#pragma once

#include <string_view>

namespace korvaine::app::ui {

void plain_text(std::string_view text);
void wrapped_text(std::string_view text);
void secondary_text(std::string_view text);
void error_line(std::string_view text);
void heading_text(std::string_view text);
void strong_text(std::string_view text);

}  // namespace korvaine::app::ui

// The Help window's contents: the controls, 2D measurement and Layers tables as rows of
// (keys, description), the titled help texts of the rendering controls, the CAD file cache and
// troubleshooting notes, and the Close button. Descriptions use the emphasis markup of
// ui_rows (text between asterisks emphasised, the asterisks not shown); key texts pass through
// mac_shortcut_text, which keeps "Ctrl" on Linux. The text is fixed. GUI thread only.
#pragma once

#include <span>
#include <string_view>

namespace korvaine::app::ui {

struct HelpKeyRow {
  std::string_view keys;
  std::string_view description;
};

struct HelpTextRow {
  std::string_view group;  // "Material", "Lighting", "Ground", "Effects", "" (after the groups), or a
                           // collapsible section's title
  std::string_view title;
  std::string_view text;
};

std::span<const HelpKeyRow> help_controls_rows();
std::span<const HelpKeyRow> help_measurement_rows();
std::span<const HelpKeyRow> help_layers_rows();
std::span<const HelpTextRow> help_text_rows();

// The window's contents at the cursor; true on the frame the Close button was clicked.
bool help_window_contents();

}  // namespace korvaine::app::ui

// The "Third-Party Licenses" window body: the notices as a searchable list of library cards
// (each with its licence expression, upstream link and licence texts with a copy button), the
// preface of separately installed components in a collapsible section, or the whole text as
// one selectable label when the document does not parse. The window keeps its query between
// frames; ImGui keeps the open state of the cards and the preface section. GUI thread only.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "apps/korvaine/src/app/third_party/third_party_notices.h"
#include "apps/korvaine/src/app/ui/hyperlink.h"
#include "apps/korvaine/src/app/windows/windows.h"

namespace korvaine::app::third_party {

struct LicensesWindowState {
  std::array<char, 256> query{};  // NUL-terminated search text
  // The last frame's clickable items: card headers ("<name>  <version>"), "Clear", the
  // upstream links (by address) and the copy buttons ("Copy license text: <section title>").
  ui::DrawnItems drawn;
};

// The window's contents at the cursor; true when the Close button was clicked.
bool third_party_licenses_contents(LicensesWindowState& state, const std::optional<ThirdPartyNotices>& notices,
                                   std::string_view raw_text);

// Installs the body for the compiled-in notices into the window host's contents.
void install_licenses_window(windows::WindowContents& contents);

}  // namespace korvaine::app::third_party

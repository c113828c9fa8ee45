#include "apps/korvaine/src/app/third_party/third_party_licenses_window.h"

#include <imgui.h>

#include <memory>
#include <string>

#include "apps/korvaine/src/app/ui/hyperlink.h"
#include "apps/korvaine/src/app/ui/widgets.h"
#include "platform/shell/fonts.h"

namespace korvaine::app::third_party {
namespace {

constexpr float card_radius = 6.0f;
constexpr float card_padding = 6.0f;

void strong_text(std::string_view text) {
  ImFont* strong = shell::ui_body_font(shell::UiBodyStyle::strong);
  ImGui::PushFont(strong ? strong : ImGui::GetFont());
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopFont();
}

void secondary_text(std::string_view text) {
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopStyleColor();
}

// A label whose text can be selected and copied: a read-only multi-line field as tall as the
// text (or `height`, scrolling inside), without a frame.
void selectable_label(const char* id, std::string_view text, float height = 0) {
  const ImVec2 size = ImGui::CalcTextSize(text.data(), text.data() + text.size());
  const float h = height > 0 ? height : size.y + 2 * ImGui::GetStyle().FramePadding.y + 2;
  ImGui::PushStyleColor(ImGuiCol_FrameBg, IM_COL32(0, 0, 0, 0));
  // ImGui keeps the pointer only while the field is drawn and never writes through it when
  // the field is read-only.
  ImGui::InputTextMultiline(id, const_cast<char*>(text.data()), text.size() + 1, {-1, h},
                            ImGuiInputTextFlags_ReadOnly);
  ImGui::PopStyleColor();
}

void notices_header(bool& close) {
  strong_text("Open-source notices");
  const float button_width = 88;
  ImGui::SameLine(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - button_width));
  if (ui::text_button("Close", {button_width, 30})) close = true;
  ImGui::Separator();
}

void notices_search_row(LicensesWindowState& state) {
  const float clear_width = ImGui::CalcTextSize("Clear").x + 2 * ImGui::GetStyle().FramePadding.x;
  ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x - clear_width - ImGui::GetStyle().ItemSpacing.x);
  ImGui::InputTextWithHint("##notices_search", "Search libraries or licenses\xE2\x80\xA6", state.query.data(),
                           state.query.size());
  ImGui::SameLine();
  if (ImGui::Button("Clear")) state.query.fill('\0');
  ui::note_drawn(&state.drawn, "Clear");
}

void third_party_library_card(LicensesWindowState& state, const ThirdPartyNotices& notices, std::size_t entry) {
  const NoticeLibrary& library = notices.libraries[entry];
  ImGui::PushID(int(entry));
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->ChannelsSplit(2);
  draw->ChannelsSetCurrent(1);
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  ImGui::SetCursorScreenPos({start.x + card_padding, start.y + card_padding});
  ImGui::BeginGroup();
  ImGui::PushItemWidth(width - 2 * card_padding);
  const std::string header =
      library.name + "  " + library.version + "###third_party_library" + std::to_string(entry);
  ImGui::SetNextItemOpen(false, ImGuiCond_Once);
  const bool open = ImGui::CollapsingHeader(header.c_str(), ImGuiTreeNodeFlags_AllowItemOverlap);
  ui::note_drawn(&state.drawn, library.name + "  " + library.version);
  secondary_text(library.license_expression);
  if (open) {
    ImGui::TextUnformatted("License options:");
    ImGui::SameLine();
    ImGui::TextUnformatted(library.license_expression.c_str());
    ui::hyperlink("Upstream source", library.upstream_url, &state.drawn);
    for (const std::size_t s : library.sections) {
      const NoticeSection& section = notices.sections[s];
      ImGui::PushID(int(s));
      ImGui::Separator();
      strong_text(section.title);
      ImGui::SameLine();
      if (ImGui::Button("Copy license text")) ImGui::SetClipboardText(section.license_text.c_str());
      ui::note_drawn(&state.drawn, "Copy license text: " + section.title);
      selectable_label("##license_text", section.license_text);
      ImGui::PopID();
    }
  }
  ImGui::PopItemWidth();
  ImGui::EndGroup();
  const float bottom = ImGui::GetItemRectMax().y + card_padding;
  draw->ChannelsSetCurrent(0);
  draw->AddRectFilled(start, {start.x + width, bottom}, ui::faint_background_color(), card_radius);
  draw->ChannelsMerge();
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy({width, bottom - start.y});
  ImGui::PopID();
}

}  // namespace

bool third_party_licenses_contents(LicensesWindowState& state, const std::optional<ThirdPartyNotices>& notices,
                                   std::string_view raw_text) {
  bool close = false;
  state.drawn.clear();
  notices_header(close);
  ImGui::TextWrapped("Expand a library to view its license texts and source links.");
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
  ImGui::TextWrapped(
      "OR means alternative licenses; AND means licenses apply together. The cards show the license texts "
      "selected for these notices.");
  ImGui::PopStyleColor();
  ImGui::Separator();
  if (!notices) {
    ImGui::BeginChild("korvaine_notices_raw_text");
    selectable_label("##notices_raw_text", raw_text, std::max(ImGui::GetContentRegionAvail().y, 1.0f));
    ImGui::EndChild();
    return close;
  }
  ImGui::PushID("korvaine_bundled_component_notices");
  ImGui::SetNextItemOpen(false, ImGuiCond_Once);
  if (ImGui::CollapsingHeader("Additional component notices (Debian packages and fonts)")) {
    const float text_height = ImGui::CalcTextSize(notices->preface.c_str()).y + 8;
    ImGui::BeginChild("korvaine_bundled_component_notices_scroll", {0, std::min(text_height, 180.0f)});
    selectable_label("##preface", notices->preface, std::max(text_height, ImGui::GetContentRegionAvail().y));
    ImGui::EndChild();
  }
  ImGui::PopID();
  notices_search_row(state);
  const std::vector<std::size_t> shown = matching_libraries(*notices, state.query.data());
  const std::string count = notices_count_line(notices->distinct_name_count, notices->libraries.size(), shown.size());
  ImGui::TextUnformatted(count.c_str());
  ImGui::Dummy({0, 4});
  ImGui::BeginChild("third_party_libraries");
  if (shown.empty()) ImGui::TextUnformatted("No libraries match your search.");
  for (const std::size_t entry : shown) {
    third_party_library_card(state, *notices, entry);
    ImGui::Dummy({0, 4});
  }
  ImGui::EndChild();
  return close;
}

void install_licenses_window(windows::WindowContents& contents) {
  auto state = std::make_shared<LicensesWindowState>();
  contents.licenses = [state](UpdateContext&) {
    const bool close = third_party_licenses_contents(*state, third_party_notices_text(), compiled_notices_text());
    return windows::WindowReport{.open = !close};
  };
}

}  // namespace korvaine::app::third_party

/*
 * Draws the viewer's floating cards, notices and tool bars with ImGui, and works out the texts,
 * fractions and timings they show. Each show function ends in show_area, which places one
 * borderless window relative to the work area, styles it from frame_look and runs a callback for
 * its content. The status cards share one layout with a spinner, title and optional message.
 * load_stage turns a loader's progress number into a stage text and bar fraction. The frame
 * functions decide from the clock whether a timed notice is still shown and when to repaint.
 */
#include "apps/korvaine/src/app/overlays/status_overlays.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "apps/korvaine/src/app/loader/model_importers.h"
#include "platform/shell/fonts.h"
#include "platform/shell/work_area.h"

namespace korvaine::app::overlays {

namespace {

using shell::UiFontWeight;

constexpr ImU32 rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return IM_COL32(r, g, b, 255); }

constexpr float item_spacing_pt = 12;

// ---- stage table ----

struct StageRow {
  double below;  // the row applies while the whole part of v is below this
  std::string_view text;
};

// Rows must stay in ascending order, since the first one whose bound exceeds the value wins. The
// huge last bound catches everything from 3500 up.
constexpr StageRow obj_rows[] = {
    {1000, "Parsing OBJ"},       {2000, "Processing meshes"}, {3000, "Building scene"},
    {3230, "Loading textures"},  {3270, "Decoding textures"}, {3400, "Resizing textures"},
    {3500, "Finishing textures"}, {1e300, "Preparing view"},
};

// The bounds must stay 1000 apart, because load_stage subtracts 1000 for each completed phase to
// get the fraction within the current one.
constexpr StageRow cad_rows[] = {
    {1000, "Reading CAD file"},
    {2000, "Building geometry"},
    {3000, "Tessellating"},
    {1e300, "Preparing view"},
};

// ---- drawing helpers ----

// Text at the cursor, centred in the card's column, in the given face and colour.
// The faces are rasterised at their size in points times the display scale, and ImGui's global
// scale brings them back to points, so a pushed face lays out at its own size.
void centered_text(ImFont* font, ImU32 color, std::string_view text) {
  ImGui::PushFont(font);
  const ImVec2 size = ImGui::CalcTextSize(text.data(), text.data() + text.size());
  const float start = ImGui::GetCursorPosX();
  // The clamp makes text wider than the card start at its left edge instead of outside it.
  ImGui::SetCursorPosX(start + std::max(0.0f, (status_card_width_pt - size.x) * 0.5f));
  ImGui::PushStyleColor(ImGuiCol_Text, color);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

// A note wrapped to the card's width, each line centred.
void centered_note(std::string_view text) {
  ImFont* font = shell::ui_font(UiFontWeight::regular, 13);
  ImGui::PushFont(font);
  const float scale = ImGui::GetIO().FontGlobalScale;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  while (begin < end) {
    const char* line_end = font->CalcWordWrapPositionA(scale, begin, end, status_card_width_pt);
    // Forces progress when not even one character fits; otherwise the loop would never end.
    if (line_end == begin) line_end = begin + 1;
    std::string_view line(begin, std::size_t(line_end - begin));
    while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
    const ImVec2 size = ImGui::CalcTextSize(line.data(), line.data() + line.size());
    const float start = ImGui::GetCursorPosX();
    ImGui::SetCursorPosX(start + std::max(0.0f, (status_card_width_pt - size.x) * 0.5f));
    ImGui::PushStyleColor(ImGuiCol_Text, rgb(190, 190, 190));
    ImGui::TextUnformatted(line.data(), line.data() + line.size());
    ImGui::PopStyleColor();
    ImGui::SetCursorPosX(start);
    begin = line_end;
    while (begin < end && *begin == ' ') ++begin;
  }
  ImGui::PopFont();
}

// The card's shared layout: header row (spinner, title), optional message, then the body.
void status_card(std::string_view title, std::optional<std::string_view> message,
                 const std::function<void()>& body) {
  // Stays in force for the message and body too, so it is popped only at the end.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {8, item_spacing_pt});
  // An empty item of full width keeps the auto-sized window from shrinking to its text.
  ImGui::Dummy({status_card_width_pt, 0});
  {
    ImFont* font = shell::ui_font(UiFontWeight::bold, 11);
    // The title is measured before drawing, because the spinner and title are centred together as
    // one row.
    ImGui::PushFont(font);
    const ImVec2 title_size = ImGui::CalcTextSize(title.data(), title.data() + title.size());
    ImGui::PopFont();
    const float spinner_pt = 16;
    const float gap = 8;
    const float width = spinner_pt + gap + title_size.x;
    const float start = ImGui::GetCursorPosX();
    ImGui::SetCursorPosX(start + std::max(0.0f, (status_card_width_pt - width) * 0.5f));
    const float row_y = ImGui::GetCursorPosY();
    spinner(spinner_pt);
    ImGui::SameLine(0, gap);
    // Centres the title on the spinner's height: with a title 12 high beside the 16-point spinner,
    // it starts 2 points lower.
    ImGui::SetCursorPosY(row_y + (spinner_pt - title_size.y) * 0.5f);
    ImGui::PushFont(font);
    ImGui::PushStyleColor(ImGuiCol_Text, rgb(165, 165, 165));
    ImGui::TextUnformatted(title.data(), title.data() + title.size());
    ImGui::PopStyleColor();
    ImGui::PopFont();
    // Returns to the column's left edge, below whichever of the spinner and title reaches further
    // down. Without it, the next item would inherit the adjusted cursor of the header row.
    ImGui::SetCursorPos({start, std::max(ImGui::GetCursorPosY(), row_y + spinner_pt + item_spacing_pt)});
  }
  if (message) centered_text(shell::ui_font(UiFontWeight::bold, 18), rgb(255, 255, 255), *message);
  if (body) body();
  ImGui::PopStyleVar();
}

void loading_body(const LoadStage& stage) {
  ImGui::Dummy({0, 4});
  ImDrawList* list = ImGui::GetWindowDrawList();
  ImFont* font = shell::ui_font(UiFontWeight::regular, 13);
  // Text added straight to the draw list takes an explicit size, so the global scale has to be
  // applied here by hand.
  const float text_size = font->FontSize * ImGui::GetIO().FontGlobalScale;  // points
  {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    // Reserves the row in the layout, since draw-list calls do not move the cursor. The stage text
    // and the percentage are then drawn into it at opposite ends.
    ImGui::Dummy({status_card_width_pt, 17});
    const std::string percent = percentage_text(stage);
    const float y = at.y + (17 - text_size) * 0.5f;
    list->AddText(font, text_size, {at.x, y}, rgb(190, 190, 190), stage.text.data(),
                  stage.text.data() + stage.text.size());
    const ImVec2 percent_size = font->CalcTextSizeA(text_size, 1e9f, 0, percent.c_str());
    list->AddText(font, text_size, {at.x + status_card_width_pt - percent_size.x, y}, rgb(220, 220, 220),
                  percent.c_str());
  }
  {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::Dummy({status_card_width_pt, 8});
    list->AddRectFilled(at, {at.x + status_card_width_pt, at.y + 8}, rgb(57, 63, 73), 4);
    // At zero only the dark track is drawn, with no empty rounded rectangle on top.
    if (stage.fraction > 0) {
      list->AddRectFilled(at, {at.x + stage.fraction * status_card_width_pt, at.y + 8}, rgb(83, 165, 244), 4);
    }
  }
}

void notice(const char* id, FrameStyle style, std::string_view text) {
  show_area({.id = id, .anchor = {0.5f, 1.0f}, .offset = {0, -28}, .layer = Layer::foreground, .frame = style},
            [&] {
              ImGui::PushStyleColor(ImGuiCol_Text, rgb(255, 255, 255));
              ImGui::TextUnformatted(text.data(), text.data() + text.size());
              ImGui::PopStyleColor();
            });
}

}  // namespace

// Draws a three-quarter circle that turns once a second. The angle comes from ImGui's clock, so
// there is no state to keep, but it moves only when frames are drawn.
void spinner(float size) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy({size, size});
  const ImVec2 centre{at.x + size * 0.5f, at.y + size * 0.5f};
  // The inset keeps the 2-point stroke inside the reserved square: for size 16 the radius is 6.5
  // and the stroke reaches 7.5.
  const float radius = size * 0.5f - 1.5f;
  const float start = float(std::fmod(ImGui::GetTime(), 1.0) * 2.0 * IM_PI);
  ImDrawList* list = ImGui::GetWindowDrawList();
  list->PathArcTo(centre, radius, start, start + 1.5f * IM_PI, 24);
  list->PathStroke(rgb(105, 180, 255), 0, 2.0f);
}

// Uses two scales. A whole_load format has one bar over 0 to 4000: 3250 gives "Decoding textures"
// at 0.8125. For other formats, unknown ones included, the bar restarts each phase: 1250 gives
// "Building geometry" at 0.25 and 3500 gives "Preparing view" at 0.5.
LoadStage load_stage(const std::filesystem::path& path, double v) {
  // Written as a negated comparison because NaN fails each comparison, so a plain v < 0 would let
  // it through.
  if (!(v >= 0)) v = 0;  // NaN and negative values count as the start
  const double whole = std::floor(v);
  const document::ModelFormatRow* format = loader::model_format_of(path);
  const bool obj = format && format->stages == document::LoadStages::whole_load;
  LoadStage stage;
  double fraction = 0;
  if (obj) {
    for (const StageRow& row : obj_rows) {
      if (whole < row.below) {
        stage.text = row.text;
        break;
      }
    }
    fraction = whole / 4000.0;
  } else {
    std::size_t phase = 0;
    while (phase + 1 < std::size(cad_rows) && whole >= cad_rows[phase].below) ++phase;
    stage.text = cad_rows[phase].text;
    fraction = std::max(v - 1000.0 * double(phase), 0.0) / 1000.0;
  }
  // Capped at 0.99, so the bar does not look finished while the card is still shown.
  stage.fraction = float(std::clamp(fraction, 0.0, 0.99));
  return stage;
}

std::string percentage_text(const LoadStage& stage) {
  char text[16];
  const double percent = double(stage.fraction) * 100.0;
  // This stage shows tenths, so 0.25 reads "25.0%" here and "25%" elsewhere.
  if (stage.text == "Building geometry") {
    std::snprintf(text, sizeof text, "%.1f%%", percent);
  } else {
    // Rounded first because printf commonly rounds exact halves to even: 0.125 becomes 13% here,
    // where formatting 12.5 directly could print 12%.
    std::snprintf(text, sizeof text, "%.0f%%", std::round(percent));
  }
  return text;
}

// Asks for a repaint every 100 ms while shown, so expiry is noticed up to about that much late
// even without user input.
NoticeFrame export_feedback_frame(Clock::time_point now, Clock::time_point since) {
  if (now - since >= export_feedback_duration) return {.expired = true};
  return {.shown = true, .repaint_after = std::chrono::milliseconds(100)};
}

NoticeFrame wrap_notice_frame(Clock::time_point now, Clock::time_point since) {
  const Clock::duration elapsed = now - since;
  if (elapsed >= wrap_notice_duration) return {.expired = true};
  // One repaint is enough: it is due exactly when the remaining time runs out, and that frame
  // finds the notice expired.
  return {.shown = true, .repaint_after = wrap_notice_duration - elapsed};
}

// Kind 0 means the first image; any other value gives the text for the last.
std::string_view wrap_notice_text(std::uint8_t kind) {
  return kind == 0 ? "Wrapped to first image" : "Wrapped to last image";
}

// Undoes premultiplied alpha, since ImGui takes colours with straight alpha. The card's border
// {30, 30, 30, 30} gives (30 * 255 + 15) / 30 = 255, which is white at alpha 30. Adding half of
// alpha rounds to nearest, and the cap holds a channel larger than its alpha at 255.
ImU32 straight_color(Premultiplied c) {
  // Avoids dividing by zero; a fully transparent colour has no channel values to recover.
  if (c.a == 0) return IM_COL32(0, 0, 0, 0);
  auto unmultiply = [&](std::uint8_t v) {
    return std::uint8_t(std::min(255u, (unsigned(v) * 255u + c.a / 2u) / c.a));
  };
  return IM_COL32(unmultiply(c.r), unmultiply(c.g), unmultiply(c.b), c.a);
}

// Colours are stored premultiplied and converted by show_area. The final return covers a value
// outside the enumerators.
FrameLook frame_look(FrameStyle style) {
  switch (style) {
    case FrameStyle::none: return {};
    case FrameStyle::status_card: return {{22, 20}, 12, {25, 28, 34, 255}, 1, {30, 30, 30, 30}};
    case FrameStyle::tool_bar_dark: return {{10, 7}, 8, {0, 0, 0, 210}, 1, {28, 28, 28, 28}};
    case FrameStyle::tool_bar_light: return {{10, 7}, 8, {240, 240, 240, 240}, 1, {0, 0, 0, 45}};
    case FrameStyle::export_notice: return {{12, 7}, 6, {0, 0, 0, 220}, 0, {0, 0, 0, 0}};
    case FrameStyle::wrap_notice: return {{12, 7}, 6, {0, 0, 0, 210}, 0, {0, 0, 0, 0}};
  }
  return {};
}

// Returns the window's size as laid out this frame, which show_display_mode_3d_bar uses to detect
// a change.
ImVec2 show_area(const OverlayArea& area, const std::function<void()>& content) {
  const shell::WorkArea work = shell::current_work_area();
  const ImVec2 at{work.pos.x + work.size.x * area.anchor.x + area.offset.x,
                  work.pos.y + work.size.y * area.anchor.y + area.offset.y};
  // The anchor serves twice, as the point in the work area and as the window's pivot. With {0.5,
  // 1.0} and offset -28, the window's bottom centre sits 28 points above the bottom of the work
  // area, whatever its size.
  ImGui::SetNextWindowPos(at, ImGuiCond_Always, area.anchor);
  const FrameLook look = frame_look(area.frame);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, look.padding);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, look.rounding);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, look.border);
  // Lets a small notice shrink to its content instead of being stretched to the style's usual
  // minimum size.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowMinSize, {1, 1});
  ImGui::PushStyleColor(ImGuiCol_WindowBg, straight_color(look.fill));
  ImGui::PushStyleColor(ImGuiCol_Border, straight_color(look.stroke));
  ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                           ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_AlwaysAutoResize |
                           ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav;
  // Lets the mouse reach whatever lies beneath a purely informative overlay.
  if (!area.interactive) flags |= ImGuiWindowFlags_NoInputs;
  if (area.layer == Layer::middle) flags |= ImGuiWindowFlags_NoBringToFrontOnFocus;
  ImVec2 size{0, 0};
  if (ImGui::Begin(area.id, nullptr, flags)) {
    if (content) content();
  }
  size = ImGui::GetWindowSize();
  // Repeated each frame to stay above windows focused since, and placed before End, while the
  // current window is still this one.
  if (area.layer == Layer::foreground) ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
  // ImGui requires End even when Begin returns false, so it stands outside the condition. The pop
  // counts below must match the pushes above.
  ImGui::End();
  ImGui::PopStyleColor(2);
  ImGui::PopStyleVar(4);
  return size;
}

void show_startup_graphics_status(std::string_view title, std::string_view message) {
  show_area({.id = "startup_graphics_status", .frame = FrameStyle::status_card}, [&] {
    status_card(title, message, [] {
      centered_note("The first start can take longer. Later starts should be faster.");
    });
  });
}

void show_graphics_failure_status(std::string_view text) {
  // Uses the same window id as show_startup_graphics_status, so the failure text takes over that
  // window; the two should not be shown in the same frame.
  show_area({.id = "startup_graphics_status", .layer = Layer::middle},
            [&] { ImGui::TextUnformatted(text.data(), text.data() + text.size()); });
}

void show_path_tracing_preparation_status(std::string_view title, std::string_view text) {
  show_area({.id = "path_tracing_preparation_status", .frame = FrameStyle::status_card}, [&] {
    status_card(title, std::nullopt, [&] {
      const float start = ImGui::GetCursorPosX();
      const ImVec2 size = ImGui::CalcTextSize(text.data(), text.data() + text.size());
      ImGui::SetCursorPosX(start + std::max(0.0f, (status_card_width_pt - size.x) * 0.5f));
      ImGui::TextUnformatted(text.data(), text.data() + text.size());
    });
  });
}

void show_gpu_scene_preparing_status(std::string_view title, std::string_view message,
                                     bool shaders_compiling) {
  show_area({.id = "gpu_scene_preparing_status", .frame = FrameStyle::status_card}, [&] {
    status_card(title, message, [&] {
      if (shaders_compiling) centered_note("First-time shader compilation can take longer.");
    });
  });
}

void show_file_loading_status(std::string_view title, std::string_view file_name,
                              const std::optional<LoadStage>& stage) {
  show_area({.id = "file_loading_status", .frame = FrameStyle::status_card}, [&] {
    status_card(title, file_name, [&] {
      // Without a stage the card shows only its title and file name.
      if (stage) loading_body(*stage);
    });
  });
}

void show_image_export_feedback(std::string_view text) {
  notice("image_export_feedback", FrameStyle::export_notice, text);
}

void show_folder_wrap_notice(std::string_view text) {
  notice("folder_wrap_notice", FrameStyle::wrap_notice, text);
}

void show_tools_2d_bar(bool white_background, float central_top, const std::function<void()>& content) {
  // show_area adds the work area's top again, so it is subtracted here; the bar ends up 10 points
  // below central_top.
  const float top = central_top - shell::current_work_area().pos.y;
  show_area({.id = "tools_2d",
             .anchor = {0.5f, 0.0f},
             .offset = {0, top + 10},
             .layer = Layer::middle,
             .interactive = true,
             .frame = white_background ? FrameStyle::tool_bar_light : FrameStyle::tool_bar_dark},
            content);
}

bool show_display_mode_3d_bar(float central_top, float central_width, ImVec2& last_size,
                              const std::function<void(float max_width)>& content) {
  const float top = central_top - shell::current_work_area().pos.y;
  // Leaves 20 points of the central width free and does not go below zero when the window is very
  // narrow.
  const float max_width = std::max(0.0f, central_width - 20);
  const ImVec2 size = show_area({.id = "display_mode_3d",
                                 .anchor = {0.5f, 0.0f},
                                 .offset = {0, top + 10},
                                 .layer = Layer::middle,
                                 .interactive = true,
                                 .frame = FrameStyle::tool_bar_dark},
                                [&] {
                                  if (content) content(max_width);
                                });
  // True tells the caller that the bar's size differs from last time. last_size belongs to the
  // caller and must be kept between frames for the comparison to mean anything.
  const bool changed = size.x != last_size.x || size.y != last_size.y;
  last_size = size;
  return changed;
}

}  // namespace korvaine::app::overlays

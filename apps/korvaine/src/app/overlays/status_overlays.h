// The overlays drawn over the central view: the start-up card and the failure label while
// graphics come up, the three busy cards (path tracing starting, model graphics being prepared,
// a file being opened with its load stage and bar), the two timed notices at the bottom of the
// window (export result, folder wrap) and the frames of the two floating tool bars, whose
// contents their callers draw. Each overlay is an undecorated, immovable ImGui window placed by
// an anchor on the window's work area plus an offset, rebuilt every frame; nothing survives a
// frame but what the caller keeps (the notices' instants, the 3D bar's last size).
//
// Colours here are given premultiplied, as the overlay designs state them, and converted to
// ImGui's straight alpha by straight_color. GUI thread only (the ImGui calls); the load-stage
// and notice functions are pure.
#pragma once

#include <imgui.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvaine::app::overlays {

// A spinner at the cursor, `size_pt` points square: a three-quarter blue ring turning once a
// second (the caller asks for the repaints that turn it).
void spinner(float size_pt);

// ---- load stage ----

struct LoadStage {
  std::string_view text;  // one of the eleven stage texts
  float fraction = 0;     // in [0, 0.99]
  bool operator==(const LoadStage&) const = default;
};

// The stage text and bar fraction of a load at progress v (0 to below 4000): a format whose load
// stages are `whole_load` (OBJ) runs one fraction over the whole load, every other file with a
// progress (CAD files) restarts the fraction in each phase. The fraction is clamped to [0, 0.99].
LoadStage load_stage(const std::filesystem::path& path, double v);

// "42.5%" for "Building geometry" (one decimal), else the rounded percentage ("42%").
std::string percentage_text(const LoadStage& stage);

// ---- notices ----

using Clock = std::chrono::steady_clock;

struct NoticeFrame {
  bool shown = false;   // draw the notice this frame
  bool expired = false;  // the caller clears its instant (and text)
  std::optional<Clock::duration> repaint_after;
};

inline constexpr Clock::duration export_feedback_duration = std::chrono::seconds(4);
inline constexpr Clock::duration wrap_notice_duration = std::chrono::milliseconds(1500);

// The export notice: shown below 4 s with a repaint after 100 ms; expired from 4 s on.
NoticeFrame export_feedback_frame(Clock::time_point now, Clock::time_point since);
// The wrap notice: shown below 1.5 s with a repaint for exactly the time left; expired after.
NoticeFrame wrap_notice_frame(Clock::time_point now, Clock::time_point since);

// "Wrapped to first image" (kind 0) or "Wrapped to last image" (kind 1).
std::string_view wrap_notice_text(std::uint8_t kind);

// ---- look ----

// A premultiplied RGBA colour.
struct Premultiplied {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};
// The straight-alpha ImGui colour of a premultiplied one (transparent black for alpha 0).
ImU32 straight_color(Premultiplied color);

enum class FrameStyle : std::uint8_t {
  none,
  status_card,
  tool_bar_dark,
  tool_bar_light,
  export_notice,
  wrap_notice,
};

struct FrameLook {
  ImVec2 padding;  // left and right, top and bottom margins (the designs' margins are symmetric)
  float rounding = 0;
  Premultiplied fill;
  float border = 0;
  Premultiplied stroke;
};
FrameLook frame_look(FrameStyle style);

enum class Layer : std::uint8_t { middle, foreground };

struct OverlayArea {
  const char* id = "";
  ImVec2 anchor{0.5f, 0.5f};  // 0 left/top, 0.5 centre, 1 right/bottom of the work area
  ImVec2 offset{0, 0};        // points
  Layer layer = Layer::foreground;
  bool interactive = false;
  FrameStyle frame = FrameStyle::none;
};

// Draws one area around `content` and returns the size it measured this frame.
ImVec2 show_area(const OverlayArea& area, const std::function<void()>& content);

// ---- the overlays ----

inline constexpr float status_card_width_pt = 380;

void show_startup_graphics_status(std::string_view title, std::string_view message);
void show_graphics_failure_status(std::string_view text);
void show_path_tracing_preparation_status(std::string_view title, std::string_view text);
void show_gpu_scene_preparing_status(std::string_view title, std::string_view message,
                                     bool shaders_compiling);
void show_file_loading_status(std::string_view title, std::string_view file_name,
                              const std::optional<LoadStage>& stage);
void show_image_export_feedback(std::string_view text);
void show_folder_wrap_notice(std::string_view text);

// The 2D tools bar's frame 10 points below the view's top, light on a white background; the
// bar's buttons are `content`.
void show_tools_2d_bar(bool white_background, float central_top, const std::function<void()>& content);

// The 3D display bar's frame 10 points below the view's top, its content at most the view's
// width minus 20 points wide. `last_size` is the size measured in the previous frame; when this
// frame's differs, it is updated and true is returned (the caller asks for another frame so the
// centred position settles).
bool show_display_mode_3d_bar(float central_top, float central_width, ImVec2& last_size,
                              const std::function<void(float max_width)>& content);

}  // namespace korvaine::app::overlays

#include "apps/korvaine/src/app/ui/about_window.h"

#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <numbers>

#include "apps/korvaine/src/about_scene/about_lens.h"
#include "apps/korvaine/src/app/ui/hyperlink.h"
#include "apps/korvaine/src/app/ui/widgets.h"
#include "apps/korvaine/src/app/update/installed_renderer_3d.h"
#include "apps/korvaine/src/document/gltf/gltf_import.h"
#include "apps/korvaine/src/gpu_3d_renderer/scene_callback.h"
#include "apps/korvaine/src/pipeline_cache/pipeline_cache.h"
#include "libs/base/version.h"
#include "platform/shell/fonts.h"

namespace korvaine::app::ui {
namespace {

constexpr float picture_width = 700, picture_height = 430;
constexpr std::string_view lost_loader = "About scene loading failed";

ImU32 im_color(const about_scene::Color& c) { return IM_COL32(c.r, c.g, c.b, c.a); }
ImVec2 im_point(const about_scene::Point& p) { return {p.x, p.y}; }

void stroke(ImDrawList& list, const about_scene::Stroke& s) {
  if (s.points.size() < 2) return;
  std::vector<ImVec2> points;
  points.reserve(s.points.size());
  for (const about_scene::Point& p : s.points) points.push_back(im_point(p));
  list.AddPolyline(points.data(), int(points.size()), im_color(s.color), ImDrawFlags_None, s.width);
}

void centred_text(ImDrawList& list, const about_scene::Rect& rect, std::string_view text) {
  ImFont* font = shell::ui_font(shell::UiFontWeight::regular, 16);
  if (!font) font = ImGui::GetFont();
  const float size = font == ImGui::GetFont() ? ImGui::GetFontSize() : font->FontSize;
  const ImVec2 extent = font->CalcTextSizeA(size, FLT_MAX, 0, text.data(), text.data() + text.size());
  const ImVec2 at{(rect.min.x + rect.max.x - extent.x) / 2, (rect.min.y + rect.max.y - extent.y) / 2};
  list.AddText(font, size, at, IM_COL32_WHITE, text.data(), text.data() + text.size());
}

// Moves the cursor so that an item `width` wide is centred in the content region.
void centre_next(float width) {
  const float middle = (ImGui::GetWindowContentRegionMax().x + ImGui::GetWindowContentRegionMin().x) / 2;
  ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), middle - width / 2));
}

// One line of the text block, centred in the content width.
void centred_line(std::string_view text, ImFont* font = nullptr, float scale = 1) {
  if (font) ImGui::PushFont(font);
  ImGui::SetWindowFontScale(scale);
  const float width = ImGui::CalcTextSize(text.data(), text.data() + text.size()).x;
  centre_next(width);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::SetWindowFontScale(1);
  if (font) ImGui::PopFont();
}

void centred_link(std::string_view label, std::string_view url, DrawnItems* drawn) {
  centre_next(ImGui::CalcTextSize(label.data(), label.data() + label.size()).x);
  hyperlink(label, url, drawn);
}

void space(float points) { ImGui::Dummy({0, points}); }

bool about_text_block(DrawnItems* drawn) {
  ImFont* strong = shell::ui_font(shell::UiFontWeight::bold, 18);
  centred_line("Korvaine", strong, strong ? 28.0f / strong->FontSize : 28.0f / ImGui::GetFontSize());
  space(8);
  centred_line("Version " + std::string(base::application_version()));
  space(12);
  ImGui::PushTextWrapPos(ImGui::GetWindowContentRegionMax().x);
  centred_line(
      "2D and 3D viewer for 3MF, DAE, DWG, DXF, FBX, glTF/GLB, IGES/IGS, OBJ, STEP, STL, SVG/SVGZ, and USD/USDZ "
      "files.");
  ImGui::PopTextWrapPos();
  space(14);
  ImGui::Separator();
  space(10);
  centred_line(about_copyright);
  centred_link(about_web_domain, about_web_url, drawn);
  centred_link(about_email, about_mail_url, drawn);
  space(14);
  centre_next(88);
  const bool close = text_button("Close", {88, 30});
  note_drawn(drawn, "Close");
  space(4);
  return close;
}

}  // namespace

AboutLensResult load_about_scene(const shell::RenderState& render_state) {
  base::Result<document::Scene3d> scene = document::load_embedded_glb(about_scene::about_lens_glb());
  if (!scene) return base::Error{scene.error()};
  base::Result<gpu_3d_renderer::RendererScene> prepared = gpu_3d_renderer::build_material_atlases(*scene);
  if (!prepared) return base::Error{prepared.error()};
  base::Result<gpu_3d_renderer::Renderer3dResources> renderer =
      gpu_3d_renderer::create_renderer_resources(render_state, 4, 8);
  if (!renderer) return base::Error{renderer.error()};
  pipeline_cache::pipeline_cache_save(render_state.device);
  return AboutLens{std::move(*prepared), std::move(*renderer)};
}

void advance_about_scene(AboutSceneState& state, const AboutSceneServices& services) {
  if (state.status == AboutSceneStatus::not_started) {
    auto [sender, receiver] = base::make_channel<AboutLensResult>();
    base::Result<base::Worker> worker =
        base::Worker::spawn("about-scene", [sender = std::move(sender), load = services.load,
                                            repaint = services.repaint] {
          // A load that throws ends the worker without a result: the receiver sees the loss.
          if (sender.send(load()) && repaint) repaint();
        });
    if (!worker) {
      state.status = AboutSceneStatus::failed;
      state.failure = std::string(lost_loader);
      return;
    }
    state.loader = std::move(*worker);
    state.results = std::move(receiver);
    state.status = AboutSceneStatus::loading;
  }
  if (!state.results) return;
  base::Received<AboutLensResult> received = state.results->try_recv();
  if (received.status == base::RecvStatus::empty) return;
  state.results.reset();
  if (received.status != base::RecvStatus::value) {
    state.status = AboutSceneStatus::failed;
    state.failure = std::string(lost_loader);
    return;
  }
  if (!*received.value) {
    state.status = AboutSceneStatus::failed;
    state.failure = received.value->error();
    return;
  }
  AboutLens lens = std::move(*received.value).value();
  if (services.install) services.install(std::move(lens.renderer));
  state.scene = std::move(lens.scene);
  state.status = AboutSceneStatus::ready;
}

std::optional<std::string> about_picture_text(const AboutSceneState& state, bool has_renderer) {
  if (!has_renderer) return "3D rendering is unavailable";
  switch (state.status) {
    case AboutSceneStatus::ready: return std::nullopt;
    case AboutSceneStatus::failed: return state.failure;
    case AboutSceneStatus::not_started:
    case AboutSceneStatus::loading: break;
  }
  return "Loading lens\xE2\x80\xA6";
}

float about_lens_turn(float d_s) {
  const float w = std::max(d_s - 10.0f, 0.0f);
  return w < 1 ? 0.16f * w * w : 0.32f * (w - 0.5f);
}

float about_lens_bob(float d_s, float height_pt) { return std::sin(1.15f * d_s) * 0.017f * height_pt; }

void paint_background(ImDrawList& list, const about_scene::Rect& rect, double time_s) {
  const about_scene::BackgroundShapes shapes = about_scene::background_shapes(rect, time_s);
  for (const about_scene::FilledRect& f : shapes.fills) {
    list.AddRectFilled(im_point(f.rect.min), im_point(f.rect.max), im_color(f.color), f.corner_radius);
  }
  for (const about_scene::FilledCircle& c : shapes.stars) {
    list.AddCircleFilled(im_point(c.center), c.radius, im_color(c.color), 12);
  }
  const about_scene::FilledMesh& mesh = shapes.ridge_fill;
  list.PrimReserve(int(mesh.indices.size()), int(mesh.positions.size()));
  const ImVec2 white = ImGui::GetFontTexUvWhitePixel();
  const auto base = ImDrawIdx(list._VtxCurrentIdx);
  for (const about_scene::Point& p : mesh.positions) list.PrimWriteVtx(im_point(p), white, im_color(mesh.color));
  for (const std::uint32_t i : mesh.indices) list.PrimWriteIdx(ImDrawIdx(base + i));
  stroke(list, shapes.ridge_line);
  stroke(list, shapes.ridge_glow);
  for (const about_scene::Stroke& s : shapes.depth_lines) stroke(list, s);
  for (const about_scene::Stroke& s : shapes.cross_lines) stroke(list, s);
}

void paint_about_box(AboutSceneState& state, ImDrawList& list, const about_scene::Rect& rect, const AboutFrame& frame) {
  // The nearest grid lines reach past the picture's bottom edge.
  list.PushClipRect(im_point(rect.min), im_point(rect.max), true);
  paint_background(list, rect, frame.input_time_s);
  list.PopClipRect();
  if (frame.services) advance_about_scene(state, *frame.services);
  if (const std::optional<std::string> text = about_picture_text(state, frame.services != nullptr)) {
    centred_text(list, rect, *text);
    return;
  }
  if (!state.lens_start_s) state.lens_start_s = frame.elapsed_s;
  const float d = frame.elapsed_s - *state.lens_start_s;
  const ImVec2 clip_min = list.GetClipRectMin(), clip_max = list.GetClipRectMax();
  gpu_3d_renderer::Paint3dSceneInputs inputs;
  inputs.rect_min = im_point(rect.min);
  inputs.rect_max = im_point(rect.max);
  inputs.yaw = -std::numbers::pi_v<float> / 2;
  inputs.pitch = 0.08f;
  inputs.model_rotation = about_lens_turn(d);
  inputs.zoom = 1.5f;
  inputs.offset_pt = {0, about_lens_bob(d, rect.height())};
  // The About scene's own view settings: lit and textured, no ground disc over the painted grid.
  inputs.settings.display_mode = gpu_3d_renderer::DisplayMode3d::textured_fill;
  inputs.settings.show_ground = false;
  inputs.settings.shadow_quality = gpu_3d_renderer::ShadowQuality3d::off;
  inputs.fixed_light = true;
  inputs.about = true;
  inputs.scene = *state.scene;
  if (!frame.renderer) return;
  gpu_3d_renderer::paint_3d_scene({.renderer = frame.renderer,
                                   .list = &list,
                                   .clip_min = {std::max(clip_min.x, rect.min.x), std::max(clip_min.y, rect.min.y)},
                                   .clip_max = {std::min(clip_max.x, rect.max.x), std::min(clip_max.y, rect.max.y)}},
                                  inputs);
  state.drawn = true;
}

bool show_about_window(AboutSceneState& state, const AboutFrame& frame) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy({picture_width, picture_height});
  paint_about_box(state, *ImGui::GetWindowDrawList(), {{at.x, at.y}, {at.x + picture_width, at.y + picture_height}},
                  frame);
  space(10);
  if (frame.drawn) frame.drawn->clear();
  return about_text_block(frame.drawn);
}

void about_window_closed(AboutSceneState& state, const std::function<void()>& release_targets) {
  state.lens_start_s.reset();
  if (!state.drawn) return;
  if (release_targets) release_targets();
  state.drawn = false;
}

std::optional<AboutSceneServices> about_scene_services(UpdateContext& u) {
  if (!u.frame || !InstalledRenderer3d::installed(u.frame->render_state)) return std::nullopt;
  const shell::RenderState render_state = u.frame->render_state;
  return AboutSceneServices{
      .load = [render_state] { return load_about_scene(render_state); },
      .install =
          [render_state](gpu_3d_renderer::Renderer3dResources record) {
            gpu_3d_renderer::install_about_resources(render_state, std::move(record));
          },
      // The window repaints every frame while it is open.
      .repaint = {},
  };
}

}  // namespace korvaine::app::ui

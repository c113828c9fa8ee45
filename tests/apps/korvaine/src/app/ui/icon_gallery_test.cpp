// The 18 tool-bar icons in their buttons, idle, hovered and selected, drawn by the ImGui
// renderer offscreen on the CPU device with validation on, at 1 and 2 pixels per point, and
// compared with the reviewed reference image beside this test: at most 0.2 % of the pixels may
// differ by more than 24 in a channel (rasterisation of the anti-aliased edges). A failing run
// leaves the capture and its difference strip in the working folder; after a deliberate change,
// KORVAINE_UPDATE_REFERENCES=1 writes the capture over the reference (review it first).
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <stb/stb_image_write.h>

#include <cstdlib>
#include <filesystem>

#include "apps/korvaine/src/app/ui/toolbar_icons.h"
#include "platform/shell/fonts.h"
#include "platform/shell/imgui_renderer.h"
#include "platform/shell/offscreen_frame.h"
#include "tests/platform/gpu/gpu_test_support.h"
#include "tests/platform/shell/validated_render_state.h"
#include "tests/support/golden_image.h"
#include "platform/shell/render_state.h"

namespace korvaine::app::ui {
namespace {

namespace fs = std::filesystem;

constexpr float kPad = 8, kGap = 4;
constexpr float kWidthPt = 2 * kPad + toolbar_icon_count * (36 + kGap) - kGap;
constexpr float kHeightPt = 2 * kPad + 3 * (28 + kGap) - kGap;

struct Image {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

// One frame of the gallery with the pointer at `pointer` (points); the button rectangles of the
// hovered row are recorded in `cells`.
ImDrawData* gallery_frame(ImVec2 pointer, std::vector<ImRect>* cells) {
  ImGui::GetIO().MousePos = pointer;
  ImGui::NewFrame();
  ImGui::SetNextWindowPos({0, 0});
  ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {kPad, kPad});
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {kGap, kGap});
  ImGui::Begin("gallery", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
  for (int row = 0; row < 3; ++row) {
    for (std::uint8_t kind = 0; kind < toolbar_icon_count; ++kind) {
      if (kind > 0) ImGui::SameLine();
      ImGui::PushID(row * 100 + kind);
      toolbar_button({"icon", kind, row == 2});
      if (row == 1 && cells) cells->push_back({ImGui::GetItemRectMin(), ImGui::GetItemRectMax()});
      ImGui::PopID();
    }
  }
  ImGui::End();
  ImGui::PopStyleVar(2);
  ImGui::Render();
  return ImGui::GetDrawData();
}

class IconGallery : public ::testing::Test {
 protected:
  void TearDown() override {
    renderer.reset();
    if (state.device) {
      state.device.poll(true);
      state = shell::RenderState();
    }
    const auto texts = messages->take();
    EXPECT_TRUE(texts.empty()) << gpu::testing::joined(texts);
  }

  // The gallery at `scale` pixels per point: idle and selected rows from a frame without the
  // pointer, each hovered button from a frame with the pointer over it.
  Image render(float scale) {
    ImGuiContext* context = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = {kWidthPt, kHeightPt};
    io.DisplayFramebufferScale = {scale, scale};
    io.FontGlobalScale = 1.0f / scale;
    io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
    ImGui::StyleColorsDark();
    Image out;
    auto font = shell::load_ui_font(*io.Fonts, scale);
    EXPECT_TRUE(font) << font.error();
    auto created = shell::ImGuiRenderer::create(state);
    EXPECT_TRUE(created) << created.error();
    if (font && created) {
      renderer = std::move(*created);
      EXPECT_TRUE(renderer->upload_fonts());
      const std::uint32_t w = std::uint32_t(kWidthPt * scale), h = std::uint32_t(kHeightPt * scale);
      auto draw = [&](ImVec2 pointer, std::vector<ImRect>* cells) {
        auto frame = shell::render_offscreen_frame(state, *renderer, gallery_frame(pointer, cells),
                                                   {.width_px = w, .height_px = h, .pixels_per_point = scale,
                                                    .clear = {0, 0, 0, 1}});
        EXPECT_TRUE(frame) << frame.error();
        return frame ? std::move(frame->bytes) : std::vector<std::uint8_t>(std::size_t(w) * h * 4);
      };
      std::vector<ImRect> cells;
      draw({-FLT_MAX, -FLT_MAX}, &cells);  // ImGui lays the window out in its first frame
      out = {int(w), int(h), draw({-FLT_MAX, -FLT_MAX}, nullptr)};
      for (const ImRect& cell : cells) {
        const std::vector<std::uint8_t> hovered = draw(cell.GetCenter(), nullptr);
        for (int y = int(cell.Min.y * scale); y < int(cell.Max.y * scale); ++y) {
          for (int x = int(cell.Min.x * scale); x < int(cell.Max.x * scale); ++x) {
            const std::size_t i = (std::size_t(y) * w + x) * 4;
            std::copy_n(&hovered[i], 4, &out.rgba[i]);
          }
        }
      }
      renderer.reset();
    }
    shell::release_ui_fonts();
    ImGui::DestroyContext(context);
    return out;
  }

  void start() {
    auto made = shell::testing::validated_headless_render_state(messages);
    ASSERT_TRUE(made) << made.error();
    state = std::move(*made);
  }

  std::shared_ptr<gpu::testing::Messages> messages = std::make_shared<gpu::testing::Messages>();
  shell::RenderState state;
  std::unique_ptr<shell::ImGuiRenderer> renderer;
};

// Both scales stacked, the 2× gallery below the 1× one.
Image stacked(const Image& small, const Image& large) {
  Image out{large.width, small.height + large.height, {}};
  out.rgba.assign(std::size_t(out.width) * out.height * 4, 0);
  for (int y = 0; y < small.height; ++y) {
    std::copy_n(&small.rgba[std::size_t(y) * small.width * 4], small.width * 4, &out.rgba[std::size_t(y) * out.width * 4]);
  }
  std::copy(large.rgba.begin(), large.rgba.end(), out.rgba.begin() + std::size_t(small.height) * out.width * 4);
  for (std::size_t i = 3; i < out.rgba.size(); i += 4) out.rgba[i] = 255;
  return out;
}

TEST_F(IconGallery, matches_its_reviewed_reference_at_one_and_two_pixels_per_point) {
  start();
  const Image small = render(1.0f);
  const Image large = render(2.0f);
  ASSERT_EQ(small.width, int(kWidthPt));
  ASSERT_EQ(large.width, int(2 * kWidthPt));
  const Image gallery = stacked(small, large);
  const fs::path reference = fs::path(KORVAINE_UI_REFERENCES) / "icon_gallery.png";
  const fs::path actual = "icon_gallery_actual.png";
  ASSERT_NE(stbi_write_png(actual.c_str(), gallery.width, gallery.height, 4, gallery.rgba.data(), gallery.width * 4), 0);
  const std::string failure =
      test_support::compare_with_reference(actual, reference, {.channel_levels = 24, .max_fraction = 0.002});
  EXPECT_EQ(failure, "");
  if (failure.empty()) fs::remove(actual);
  // The hovered row is filled where the idle one is not: the hover really was drawn.
  const auto at = [&](int x, int y) { return gallery.rgba[(std::size_t(y) * gallery.width + x) * 4]; };
  const int idle_y = int(kPad) + 3, hovered_y = int(kPad + 28 + kGap) + 3, x = int(kPad) + 3;
  EXPECT_NE(at(x, idle_y), at(x, hovered_y));
}

}  // namespace
}  // namespace korvaine::app::ui

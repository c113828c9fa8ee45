// The ImGui renderer and paint callbacks offscreen (no window) on the CPU device with
// validation on: the same path the window uses, rendered into a 4x MSAA target.
#include "platform/shell/imgui_renderer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/shell/fonts.h"
#include "platform/shell/offscreen_frame.h"
#include "platform/shell/texture_upload.h"
#include "tests/platform/gpu/gpu_test_support.h"
#include "tests/platform/shell/shell_test_support.h"
#include "tests/platform/shell/validated_render_state.h"

namespace korvaine::shell {
namespace {

using namespace testing;

// Exercises UI font loading, the ImGui renderer and the type-keyed resource map without a window,
// mostly by drawing real frames and reading their pixels back. The renderer tests depend on one
// order of set-up: render state, ImGui context, fonts, renderer, font upload. Each frame then
// builds ImGui draw data and submits it, while paint callbacks find their GPU objects in the
// lock-guarded map that the render state carries. Teardown drops the context, renderer and map
// entries before the state, and reads the validation messages last so that those raised by
// destruction count too.
TEST(UiFont, covers_the_glyphs_the_interface_uses) {
  auto path = find_ui_font_file();
  ASSERT_TRUE(path) << path.error();
  ImFontAtlas atlas;
  auto font = load_ui_font(atlas, 2.0f);
  ASSERT_TRUE(font) << font.error();
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  // Asking for the pixels builds the atlas if nothing has yet; before that the glyph lookups below
  // have nothing to find.
  atlas.GetTexDataAsRGBA32(&pixels, &w, &h);
  EXPECT_FLOAT_EQ((*font)->FontSize, kUiFontSizePt * 2.0f);
  for (ImWchar c : {ImWchar(0x25C0), ImWchar(0x25B6), ImWchar(0x2192), ImWchar(0x2026), ImWchar('K')}) {
    // FindGlyph would hand back the fallback glyph for a missing character and hide the gap; this
    // variant returns null.
    const ImFontGlyph* glyph = (*font)->FindGlyphNoFallback(c);
    ASSERT_NE(glyph, nullptr) << "missing U+" << std::hex << c;
    // A glyph can be present and still blank, so its quad must also have some width.
    EXPECT_GT(glyph->X1 - glyph->X0, 0.0f) << "empty U+" << std::hex << c;
  }
}

// The sized faces by (weight, requested size): the nearest loaded size of that weight, the
// smaller one on a tie, rasterised at size × pixels per point.
TEST(UiFont, picks_the_nearest_sized_face_of_the_weight) {
  ImFontAtlas atlas;
  ASSERT_TRUE(load_ui_font(atlas, 2.0f));
  ASSERT_TRUE(atlas.Build());
  struct Case {
    UiFontWeight weight;
    float requested_pt;
    float loaded_pt;
  };
  // Regular 28 expects 18 although a bold 28 is loaded, so the search must not cross weights to
  // get an exact match. At 2 pixels per point that face has a FontSize of 36.
  for (const Case& c : {Case{UiFontWeight::regular, 12.0f, 12.0f}, Case{UiFontWeight::regular, 28.0f, 18.0f},
                        Case{UiFontWeight::regular, 14.5f, 13.0f}, Case{UiFontWeight::bold, 28.0f, 28.0f},
                        Case{UiFontWeight::bold, 12.0f, 11.0f}, Case{UiFontWeight::bold, 16.0f, 16.0f}}) {
    // No atlas is passed in, so this relies on the load_ui_font call above. The atlas owns the
    // fonts and must outlive the returned pointer.
    const ImFont* font = ui_font(c.weight, c.requested_pt);
    ASSERT_NE(font, nullptr);
    EXPECT_FLOAT_EQ(font->FontSize, c.loaded_pt * 2.0f) << int(c.weight) << " at " << c.requested_pt;
  }
  EXPECT_NE(ui_font(UiFontWeight::regular, 28.0f), ui_font(UiFontWeight::bold, 28.0f));
}

TEST(UiFont, the_monospace_face_is_seven_points_with_equal_advances) {
  ImFontAtlas atlas;
  auto font = load_ui_font(atlas, 2.0f);
  ASSERT_TRUE(font) << font.error();
  ASSERT_TRUE(atlas.Build());
  const ImFont* mono = ui_mono_font();
  // Getting the proportional face back here is taken to mean that no monospace face was found, and
  // the checks below would then be pointless.
  ASSERT_NE(mono, *font) << "no monospace face is installed (fonts-dejavu-core)";
  EXPECT_FLOAT_EQ(mono->FontSize, kUiMonoFontSizePt * 2.0f);
  const ImFontGlyph* a = mono->FindGlyphNoFallback('A');
  ASSERT_NE(a, nullptr);
  EXPECT_GT(a->X1 - a->X0, 0.0f);
  EXPECT_FLOAT_EQ(mono->FindGlyphNoFallback('i')->AdvanceX, mono->FindGlyphNoFallback('W')->AdvanceX);
  // The control for the check above: the same two letters must differ in the proportional face, or
  // their equality would prove nothing about fixed pitch.
  EXPECT_NE((*font)->FindGlyphNoFallback('i')->AdvanceX, (*font)->FindGlyphNoFallback('W')->AdvanceX);
}

TEST(ImGuiRenderer, draws_text_image_and_paint_callback_offscreen) {
  auto messages = std::make_shared<gpu::testing::Messages>();
  auto state = shell::testing::validated_headless_render_state(messages);
  ASSERT_TRUE(state) << state.error();
  // With validation off the message list would stay empty and the final check would pass without
  // testing anything.
  ASSERT_TRUE(state->instance.validation_enabled());
  // Large enough for the whole test window, which spans (16, 16) to (316, 276).
  constexpr uint32_t kWidth = 340, kHeight = 300;
  {
    ImGuiContext* context = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // Keeps ImGui from reading or writing its settings file, so no window state carries over
    // between runs.
    io.IniFilename = nullptr;
    io.DisplaySize = {float(kWidth), float(kHeight)};
    // Lets ImGui emit draw commands with a vertex offset, which large meshes need with 16-bit
    // indices; the renderer has to honour that offset.
    io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
    // At one pixel per point the layout rectangles can be used directly as pixel coordinates
    // below.
    ASSERT_TRUE(load_ui_font(*io.Fonts, 1.0f));
    auto renderer = ImGuiRenderer::create(*state);
    ASSERT_TRUE(renderer) << renderer.error();
    ASSERT_TRUE((*renderer)->upload_fonts());
    ASSERT_TRUE(install_triangle_resources(*state));
    auto image = solid_texture(*state, 0, 0, 255);
    ASSERT_TRUE(image);
    ImTextureID image_id = (*renderer)->add_texture(image->second, false);
    ASSERT_NE(image_id, nullptr);
    auto paint = std::make_shared<TrianglePaint>();

    auto make = [&](const char* label, uint32_t samples, uint32_t usage, gpu::TextureFormat format) {
      return std::move(*state->device.create_texture({.label = label,
                                                      .size = {kWidth, kHeight, 1},
                                                      .sample_count = samples,
                                                      .format = format,
                                                      .usage = usage}));
    };
    // The triangle pipeline is built for the state's target format, depth format and sample count,
    // so the attachments made here have to agree with it.
    gpu::Texture msaa = make("korvaine test colour", 4, gpu::TextureUsage::render_attachment,
                             state->target_format);
    gpu::Texture depth = make("korvaine test depth", 4, gpu::TextureUsage::render_attachment,
                              gpu::TextureFormat::d32f);
    // A multisampled image cannot be read back directly, so the pass resolves into this
    // single-sample texture, which also allows copying.
    gpu::Texture output = make("korvaine test output", 1,
                               gpu::TextureUsage::render_attachment | gpu::TextureUsage::copy_src,
                               state->target_format);
    auto msaa_view = msaa.create_view();
    auto depth_view = depth.create_view();
    auto output_view = output.create_view();

    // ImGui needs a frame to size its window; the second one is checked.
    TestWindowLayout layout;
    for (int frame = 0; frame < 2; ++frame) {
      ImGui::NewFrame();
      // Overwritten on each pass, so the rectangles left after the loop belong to the same frame
      // as the pixels left in the output.
      layout = draw_test_window(**renderer, image_id, paint);
      ImGui::Render();
      const ScreenDescriptor screen{kWidth, kHeight, 1.0f};
      auto encoder = state->device.create_command_encoder("korvaine test frame");
      (*renderer)->prepare(ImGui::GetDrawData(), screen, encoder, *state->resources);
      {
        // The renderer's prepare step comes before this pass opens because callbacks record passes
        // of their own on the same encoder, and passes cannot nest. The samples can be discarded
        // since only the resolved image is read.
        gpu::RenderPass pass = encoder.begin_render_pass(
            {.label = "korvaine test window pass",
             .color_attachments = {{.view = &*msaa_view, .resolve_target = &*output_view,
                                    .store_op = gpu::StoreOp::discard}},
             .depth_stencil_attachment = gpu::RenderPassDepthAttachment{.view = &*depth_view}});
        (*renderer)->render(ImGui::GetDrawData(), screen, pass, *state->resources);
      }
      gpu::testing::submit(state->device, encoder);
      (*renderer)->end_frame();
    }
    const auto bytes = gpu::testing::read_texture(state->device, output);
    ASSERT_EQ(bytes.size(), size_t(kWidth) * kHeight * 4);
    std::vector<uint8_t> rgba(reinterpret_cast<const uint8_t*>(bytes.data()),
                              reinterpret_cast<const uint8_t*>(bytes.data()) + bytes.size());
    {
      // This scope must end before the exclusive lock further down: the same thread taking both
      // would deadlock.
      std::shared_lock lock(state->resources->lock);
      // One prepare for each of the two frames; a higher count would mean a callback was prepared
      // twice in a frame.
      EXPECT_EQ(state->resources->map.get<TriangleResources>()->prepared, 2);
    }
    const Rgba image_pixel = pixel_at(rgba, kWidth, (layout.image.min.x + layout.image.max.x) / 2,
                                      (layout.image.min.y + layout.image.max.y) / 2);
    EXPECT_EQ(image_pixel.b, 255);
    EXPECT_LT(image_pixel.r, 8);
    // Eight pixels in from the lower-left corner of the 64 × 64 square, at (8, 56) within it, well
    // inside the triangle.
    const Rgba red = pixel_at(rgba, kWidth, layout.paint.min.x + 8, layout.paint.max.y - 8);
    EXPECT_EQ(red.r, 255);
    // The bytes are promoted to int before adding, so the sum cannot wrap round to a small value.
    EXPECT_LT(red.g + red.b, 16);
    // The upper-right corner of the callback's square stays window background.
    const Rgba background = pixel_at(rgba, kWidth, layout.paint.max.x - 4, layout.paint.min.y + 4);
    EXPECT_LT(background.r, 128);
    EXPECT_GT(bright_pixels(rgba, kWidth, layout.text, 1.0f), 20);
    // Text drawn after the callback proves ImGui's state is bound again afterwards.
    EXPECT_GT(bright_pixels(rgba, kWidth, layout.after, 1.0f), 20);
    ImGui::DestroyContext(context);
    renderer->reset();
    // The map entries own GPU objects and go while the device is still there. The lock is released
    // at the end of this scope, before the state that holds its mutex is replaced.
    std::unique_lock lock(state->resources->lock);
    state->resources->map.clear();
  }
  state->device.poll(true);
  state.value() = RenderState();
  const auto texts = messages->take();
  EXPECT_TRUE(texts.empty()) << gpu::testing::joined(texts);
}

// A headless sRGB render state on the CPU device with validation on, an ImGui context of the
// given display size and a renderer with its fonts; any validation message fails the test.
class OffscreenGui : public ::testing::Test {
 protected:
  // Called by each test with its own size instead of from SetUp. A failed step returns early and
  // leaves the later members unset, which TearDown allows for.
  void start(float width, float height) {
    auto made = shell::testing::validated_headless_render_state(messages);
    ASSERT_TRUE(made) << made.error();
    state = std::move(*made);
    context = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = {width, height};
    io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
    ASSERT_TRUE(load_ui_font(*io.Fonts, 1.0f));
    auto created = ImGuiRenderer::create(state);
    ASSERT_TRUE(created) << created.error();
    renderer = std::move(*created);
    ASSERT_TRUE(renderer->upload_fonts());
  }
  void TearDown() override {
    if (context) ImGui::DestroyContext(context);
    renderer.reset();
    // Still empty if start() never got a render state, in which case there is no map to clear and
    // no device to poll.
    if (!state.device) return;
    {
      // The inner scope frees the mutex before the state holding it is replaced below.
      std::unique_lock lock(state.resources->lock);
      state.resources->map.clear();
    }
    state.device.poll(true);
    state = RenderState();
    const auto texts = messages->take();
    EXPECT_TRUE(texts.empty()) << gpu::testing::joined(texts);
  }
  std::shared_ptr<gpu::testing::Messages> messages = std::make_shared<gpu::testing::Messages>();
  RenderState state;
  ImGuiContext* context = nullptr;
  std::unique_ptr<ImGuiRenderer> renderer;
};

TEST_F(OffscreenGui, uploaded_textures_from_another_thread_draw_premultiplied_in_the_next_frame) {
  start(32, 16);
  // Premultiplied red at half alpha: over black it must stay 100, not 100 × alpha.
  std::vector<uint8_t> rgba;
  for (int i = 0; i < 16; ++i) rgba.insert(rgba.end(), {100, 0, 0, 128});
  // A placeholder error, so the test fails unless the thread really stores a result.
  base::Result<TextureHandle> uploaded = base::make_error("not run");
  // Joining straight away keeps the captured locals alive for the thread and makes its write to
  // the result visible here.
  std::thread([&] {
    uploaded = upload_texture(state, {.name = "korvaine test upload", .width = 4, .height = 4, .rgba = rgba});
  }).join();
  ASSERT_TRUE(uploaded) << uploaded.error();
  TextureHandle handle = *uploaded;
  EXPECT_EQ(handle->name(), "korvaine test upload");

  auto frame = [&](bool draw) {
    ImGui::NewFrame();
    // The image covers the left half of the 32 × 16 target; the right half keeps the clear colour.
    if (draw) ImGui::GetForegroundDrawList()->AddImage(handle->id(), {0, 0}, {16, 16});
    ImGui::Render();
    return render_offscreen_frame(state, *renderer, ImGui::GetDrawData(),
                                  {.width_px = 32, .height_px = 16, .clear = {0, 0, 0, 1}});
  };
  auto drawn = frame(true);
  ASSERT_TRUE(drawn) << drawn.error();
  ASSERT_EQ(drawn->bytes.size(), 32u * 16 * 4);
  // Pixel (8, 8), byte 1056. Premultiplied blending over black gives 100 + 0 = 100; multiplying by
  // alpha again would give about 100 × 128 / 255 = 50.
  EXPECT_NEAR(drawn->bytes[(8 * 32 + 8) * 4 + 0], 100, 1);
  // Alpha blends to 128 + 255 × (1 - 128 / 255) = 255, so the target stays opaque.
  EXPECT_EQ(drawn->bytes[(8 * 32 + 8) * 4 + 3], 255);
  EXPECT_EQ(drawn->bytes[(8 * 32 + 24) * 4 + 0], 0);

  // Dropped by its last holder: released by the renderer over the next frames.
  handle.reset();
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(frame(false));

  EXPECT_FALSE(upload_texture(state, {.name = "empty"}));
  const std::vector<uint8_t> short_image(12);
  // A 2 × 2 RGBA8 image needs 16 bytes and only 12 are given, so the upload must be refused with
  // both figures in the message.
  auto mismatch = upload_texture(state, {.name = "short", .width = 2, .height = 2, .rgba = short_image});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(), "Texture \"short\": 12 bytes for 2 × 2 RGBA8 pixels");
}

TEST_F(OffscreenGui, a_frame_of_paint_callbacks_alone_draws_them) {
  start(16, 16);
  ASSERT_TRUE(install_triangle_resources(state));
  // The very first frame, with no ImGui vertices at all.
  ImGui::NewFrame();
  renderer->add_paint_callback(ImGui::GetBackgroundDrawList(), {0, 0}, {16, 16},
                               std::make_shared<TrianglePaint>());
  ImGui::Render();
  // Confirms the premise: a renderer that returned early on an empty vertex count would skip the
  // callback too.
  ASSERT_EQ(ImGui::GetDrawData()->TotalVtxCount, 0);
  auto frame = render_offscreen_frame(state, *renderer, ImGui::GetDrawData(),
                                      {.width_px = 16, .height_px = 16, .clear = {0, 0, 0, 1}});
  ASSERT_TRUE(frame) << frame.error();
  // Index (14 × 16 + 1) × 4 is the red byte of pixel (1, 14); the next check reads pixel (14, 1),
  // on the other side of the diagonal.
  EXPECT_EQ(frame->bytes[(14 * 16 + 1) * 4 + 0], 255);  // the triangle's lower-left half
  EXPECT_EQ(frame->bytes[(1 * 16 + 14) * 4 + 0], 0);
}

// Registers a completion callback from prepare; it may fire only once the frame that recorded
// it has been submitted and has finished.
class CompletionProbe : public PaintCallback {
 public:
  explicit CompletionProbe(std::shared_ptr<std::atomic<int>> fired) : fired_(std::move(fired)) {}
  void prepare(const gpu::Device&, const ScreenDescriptor& screen, gpu::CommandEncoder&,
               ResourceMap&) override {
    fired_at_prepare = fired_->load();
    // Captures the shared counter rather than this, so the callback does not depend on the probe
    // still being alive when it runs.
    screen.on_submitted_work_done([fired = fired_](gpu::WorkStatus status, const std::string&) {
      if (status == gpu::WorkStatus::success) fired->fetch_add(1);
    });
  }
  void paint(const PaintInfo&, gpu::RenderPass&, const ResourceMap&) override {}
  // Stays -1 if prepare never runs, which no expected count can be confused with.
  int fired_at_prepare = -1;

 private:
  std::shared_ptr<std::atomic<int>> fired_;
};

TEST_F(OffscreenGui, a_completion_callback_from_prepare_fires_after_the_frames_own_work) {
  start(8, 8);
  auto fired = std::make_shared<std::atomic<int>>(0);
  // The counter is shared across frames: the first prepare sees 0 and leaves 1 after the wait, the
  // second sees 1 and leaves 2.
  for (int frame = 0; frame < 2; ++frame) {
    auto probe = std::make_shared<CompletionProbe>(fired);
    ImGui::NewFrame();
    renderer->add_paint_callback(ImGui::GetBackgroundDrawList(), {0, 0}, {8, 8}, probe);
    ImGui::Render();
    ASSERT_TRUE(render_offscreen_frame(state, *renderer, ImGui::GetDrawData(),
                                       {.width_px = 8, .height_px = 8, .clear = {0, 0, 0, 1}}));
    // Not yet inside its own prepare; fired by the time the frame has been waited for.
    EXPECT_EQ(probe->fired_at_prepare, frame);
    EXPECT_EQ(fired->load(), frame + 1);
  }
  // Without a place to register (a caller that submits nothing), the callback is dropped.
  ScreenDescriptor bare;
  bare.on_submitted_work_done([fired](gpu::WorkStatus, const std::string&) { fired->fetch_add(1); });
  // Gives a wrongly kept callback its chance to run, so that the unchanged count of 2 means
  // something.
  state.device.poll(true);
  EXPECT_EQ(fired->load(), 2);
}

TEST(ResourceMap, holds_one_value_per_type) {
  struct A {
    int value;
  };
  struct B {
    std::string text;
  };
  ResourceMap map;
  EXPECT_EQ(map.get<A>(), nullptr);
  map.insert(A{1});
  map.insert(B{"b"});
  map.insert(A{2});  // replaces
  ASSERT_NE(map.get<A>(), nullptr);
  EXPECT_EQ(map.get<A>()->value, 2);
  EXPECT_EQ(map.get<B>()->text, "b");
  EXPECT_TRUE(map.erase<A>());
  // The result tells whether there was a value to remove, so a second erase reports false.
  EXPECT_FALSE(map.erase<A>());
  EXPECT_EQ(map.get<A>(), nullptr);
}

}  // namespace
}  // namespace korvaine::shell

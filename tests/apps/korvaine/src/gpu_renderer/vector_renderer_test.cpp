// The vector renderer on the CPU device (lavapipe) with validation on: any message fails.
#include "apps/korvaine/src/gpu_renderer/vector_renderer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "apps/korvaine/src/gpu_renderer/imgui_vector_painter.h"
#include "platform/shell/fonts.h"
#include "platform/shell/imgui_renderer.h"
#include "platform/shell/offscreen_frame.h"
#include "tests/apps/korvaine/src/gpu_renderer/vector_test_vertex.h"
#include "tests/platform/gpu/gpu_test_support.h"
#include "tests/platform/shell/validated_render_state.h"

namespace korvaine::gpu_renderer {
namespace {

using gpu::testing::half_to_float;

using testing::vertex;

constexpr std::uint32_t kSize = 16;

// A quad of points (x0, y0)-(x1, y1) whose vertices all carry the given stroke offset.
std::shared_ptr<const view_2d::VectorMesh> quad_mesh(float x0, float y0, float x1, float y1,
                                                    std::array<std::uint8_t, 4> colour,
                                                    float ox = 0, float oy = 0) {
  auto mesh = std::make_shared<view_2d::VectorMesh>();
  testing::set_vertices(*mesh, {vertex(x0, y0, colour, ox, oy), vertex(x1, y0, colour, ox, oy),
                                vertex(x1, y1, colour, ox, oy), vertex(x0, y1, colour, ox, oy)});
  mesh->indices = {0, 1, 2, 0, 2, 3};
  mesh->id = view_2d::next_vector_mesh_id();
  return mesh;
}

std::shared_ptr<VectorCallback> callback(std::shared_ptr<const view_2d::VectorMesh> mesh,
                                         view_2d::Vec2 old_origin = {0, 0}, view_2d::Vec2 origin = {0, 0},
                                         float ratio = 1) {
  return std::make_shared<VectorCallback>(view_2d::VectorPaintCallback{
      mesh, 0, static_cast<std::uint32_t>(mesh->index_count()), old_origin, origin, ratio});
}

struct Draw {
  std::shared_ptr<VectorCallback> callback;
  shell::PixelRect clip{0, 0, float(kSize), float(kSize)};
};

class VectorRenderer : public ::testing::Test {
 protected:
  void start(gpu::TextureFormat format, float white_scale = 1.0f, bool install = true) {
    auto state = shell::testing::validated_headless_render_state(messages, format);
    ASSERT_TRUE(state) << state.error();
    ASSERT_TRUE(state->instance.validation_enabled());
    state_ = std::move(*state);
    state_.sdr_white_scale = white_scale;
    state_.output_sample_count = 1;
    if (install) {
      ASSERT_TRUE(install_vector_renderer(state_, 1));
    }
  }
  void TearDown() override {
    if (!state_.device) return;
    const auto texts = shell::testing::end_validated_render_state(state_, *messages);
    EXPECT_TRUE(texts.empty()) << gpu::testing::joined(texts);
  }

  // One frame: every prepare, then one pass with every paint; returns the texels.
  std::vector<std::byte> frame(const std::vector<Draw>& draws) {
    const gpu::Device& device = state_.device;
    auto target = device.create_texture({.label = "korvaine test vector target",
                                         .size = {kSize, kSize, 1},
                                         .format = state_.target_format,
                                         .usage = gpu::TextureUsage::render_attachment |
                                                  gpu::TextureUsage::copy_src});
    auto depth = device.create_texture({.label = "korvaine test vector depth",
                                        .size = {kSize, kSize, 1},
                                        .format = gpu::TextureFormat::d32f,
                                        .usage = gpu::TextureUsage::render_attachment});
    EXPECT_TRUE(target && depth);
    auto view = target->create_view();
    auto depth_view = depth->create_view();
    const shell::ScreenDescriptor screen{kSize, kSize, 1.0f, frame_index_++};
    auto encoder = device.create_command_encoder("korvaine test vector frame");
    {
      std::unique_lock lock(state_.resources->lock);
      for (const Draw& d : draws) d.callback->prepare(device, screen, encoder, state_.resources->map);
    }
    {
      gpu::RenderPass pass = encoder.begin_render_pass(
          {.label = "korvaine test vector pass",
           .color_attachments = {{.view = &*view, .clear_value = {0, 0, 0, 0}}},
           .depth_stencil_attachment = gpu::RenderPassDepthAttachment{.view = &*depth_view}});
      std::shared_lock lock(state_.resources->lock);
      for (const Draw& d : draws) {
        d.callback->paint({.viewport = {0, 0, float(kSize), float(kSize)}, .clip = d.clip, .screen = screen},
                          pass, state_.resources->map);
      }
    }
    gpu::testing::submit(device, encoder);
    return gpu::testing::read_texture(device, *target);
  }

  std::uint8_t byte_at(const std::vector<std::byte>& texels, std::uint32_t x, std::uint32_t y, int c) {
    return static_cast<std::uint8_t>(texels[(y * kSize + x) * 4 + c]);
  }
  bool covered(const std::vector<std::byte>& texels, std::uint32_t x, std::uint32_t y) {
    return byte_at(texels, x, y, 3) > 0;
  }
  VectorResources& resources() { return *state_.resources->map.get<VectorResources>(); }

  // A GUI context for a display of width × height points with the UI font loaded.
  static ImGuiContext* imgui_context(float width, float height) {
    ImGuiContext* context = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = {width, height};
    io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
    EXPECT_TRUE(shell::load_ui_font(*io.Fonts, 1.0f));
    return context;
  }

  std::shared_ptr<gpu::testing::Messages> messages = std::make_shared<gpu::testing::Messages>();
  shell::RenderState state_;
  std::uint64_t frame_index_ = 1;
};

TEST_F(VectorRenderer, rgba16f_takes_linear_light_times_the_white_scale) {
  start(gpu::TextureFormat::rgba16f, 2.0f);
  EXPECT_TRUE(uses_linear_fragment(gpu::TextureFormat::rgba16f));
  const auto texels = frame({{callback(quad_mesh(0, 0, 16, 16, {128, 128, 128, 255}))}});
  ASSERT_EQ(texels.size(), kSize * kSize * 8u);
  for (int c = 0; c < 4; ++c) {
    std::uint16_t h;
    std::memcpy(&h, texels.data() + (5 * kSize + 5) * 8 + c * 2, 2);
    const float expected = c == 3 ? 1.0f : 0.2158605f * 2.0f;
    EXPECT_NEAR(half_to_float(h), expected, 2e-3) << c;
  }
}

TEST_F(VectorRenderer, unorm_targets_take_the_colour_unchanged) {
  start(gpu::TextureFormat::rgba8_unorm, 2.0f);
  EXPECT_FALSE(uses_linear_fragment(gpu::TextureFormat::rgba8_unorm));
  EXPECT_TRUE(uses_linear_fragment(gpu::TextureFormat::rgba8_srgb));
  const auto texels = frame({{callback(quad_mesh(0, 0, 16, 16, {128, 128, 128, 255}))}});
  EXPECT_EQ(byte_at(texels, 5, 5, 0), 128);
  EXPECT_EQ(byte_at(texels, 5, 5, 3), 255);
}

TEST_F(VectorRenderer, positions_scale_about_the_old_origin_and_stroke_offsets_do_not) {
  start(gpu::TextureFormat::rgba8_unorm);
  struct Case {
    const char* name;
    float ox;  // stroke offset of every vertex
    view_2d::Vec2 old_origin, origin;
    float ratio;
    std::uint32_t first_x, last_x;  // covered columns of row 1
  } cases[] = {
      // Stored positions 1..3 (points) drawn where they are.
      {"identity", 0, {0, 0}, {0, 0}, 1, 1, 2},
      // Centre line 1..3 scaled by 4 about 0 gives 4..12; the offset 3 is added unscaled.
      {"offset kept", 3, {0, 0}, {0, 0}, 4, 7, 14},
      // Old origin 1 moves to 5: (p − 1)·2 + 5.
      {"moved", 0, {1, 0}, {5, 0}, 2, 5, 8},
  };
  for (const Case& c : cases) {
    const auto texels = frame({{callback(quad_mesh(1, 0, 3, 4, {255, 0, 0, 255}, c.ox), c.old_origin,
                                         c.origin, c.ratio)}});
    for (std::uint32_t x = 0; x < kSize; ++x) {
      EXPECT_EQ(covered(texels, x, 1), x >= c.first_x && x <= c.last_x) << c.name << " x " << x;
    }
  }
}

TEST_F(VectorRenderer, one_upload_per_mesh_id_and_new_meshes_replace_old_ones) {
  start(gpu::TextureFormat::rgba8_unorm);
  auto mesh = quad_mesh(0, 0, 8, 8, {255, 0, 0, 255});
  frame({{callback(mesh)}, {callback(mesh, {0, 0}, {8, 8})}});
  EXPECT_EQ(resources().upload_count, 1u);
  frame({{callback(mesh)}});
  EXPECT_EQ(resources().upload_count, 1u);
  auto other = quad_mesh(0, 0, 4, 4, {0, 255, 0, 255});
  const auto texels = frame({{callback(other)}});
  EXPECT_EQ(resources().upload_count, 2u);
  EXPECT_EQ(byte_at(texels, 2, 2, 1), 255);
  EXPECT_FALSE(covered(texels, 6, 6));
  // The old mesh's buffers go two frames after their last use.
  frame({{callback(other)}});
  frame({{callback(other)}});
  EXPECT_EQ(resources().meshes.count(mesh->id), 0u);
  EXPECT_EQ(resources().meshes.count(other->id), 1u);
}

TEST_F(VectorRenderer, empty_or_negative_clips_draw_nothing_and_the_pass_stays_usable) {
  start(gpu::TextureFormat::rgba8_unorm);
  auto red = quad_mesh(0, 0, 16, 8, {255, 0, 0, 255});
  auto green = quad_mesh(0, 8, 16, 16, {0, 255, 0, 255});
  const auto texels = frame({{callback(red), {0, 0, 0, 16}},
                             {callback(red), {4, 0, 8, 0}},
                             {callback(red), {-1, 0, 8, 8}},
                             {callback(green), {0, 0, 16, 16}}});
  EXPECT_FALSE(covered(texels, 5, 2));
  EXPECT_EQ(byte_at(texels, 5, 12, 1), 255);
}

TEST_F(VectorRenderer, two_views_in_one_frame_keep_their_own_transforms) {
  start(gpu::TextureFormat::rgba8_unorm);
  auto mesh = quad_mesh(0, 0, 4, 4, {255, 255, 255, 255});
  const auto texels = frame({{callback(mesh, {0, 0}, {0, 0}, 1)}, {callback(mesh, {0, 0}, {10, 10}, 1)}});
  EXPECT_TRUE(covered(texels, 2, 2));
  EXPECT_TRUE(covered(texels, 12, 12));
  EXPECT_FALSE(covered(texels, 7, 7));
  EXPECT_EQ(resources().upload_count, 1u);
}

TEST_F(VectorRenderer, many_callbacks_and_a_new_mesh_every_frame_stay_clean) {
  start(gpu::TextureFormat::rgba8_unorm);
  for (int f = 0; f < 8; ++f) {
    std::vector<Draw> draws;
    auto mesh = quad_mesh(0, 0, 2, 2, {255, 255, 255, 255});
    // More callbacks than a ring holds at first: the slots grow within the frame.
    for (int i = 0; i < 100; ++i) {
      draws.push_back({callback(mesh, {0, 0}, {float(i % 8) * 2, float(i / 8 % 8) * 2}, 1)});
    }
    const auto texels = frame(draws);
    EXPECT_TRUE(covered(texels, 15, 15)) << f;
    EXPECT_LE(resources().meshes.size(), 3u);
  }
}

TEST_F(VectorRenderer, callbacks_without_resources_draw_nothing) {
  start(gpu::TextureFormat::rgba8_unorm, 1.0f, false);
  auto mesh = quad_mesh(0, 0, 16, 16, {255, 255, 255, 255});
  // No pipeline: nothing is recorded (a draw would need one); the frame completes.
  const auto texels = frame({{callback(mesh)}});
  EXPECT_FALSE(covered(texels, 4, 4));
}

TEST_F(VectorRenderer, images_and_meshes_through_imgui_match_a_vector_fill_of_the_same_colour) {
  start(gpu::TextureFormat::rgba8_srgb);
  state_.output_sample_count = 4;
  ASSERT_TRUE(install_vector_renderer(state_, 4));
  ImGuiContext* context = imgui_context(48, 16);
  {
    auto renderer = shell::ImGuiRenderer::create(state_);
    ASSERT_TRUE(renderer) << renderer.error();
    ASSERT_TRUE((*renderer)->upload_fonts());
    // Premultiplied (90, 30, 160) at alpha 200, as a fill, an image and a coloured mesh.
    const std::array<std::uint8_t, 4> colour = {90, 30, 160, 200};
    view_2d::effects::EffectImage image;
    image.name = "korvaine test effect";
    image.width = image.height = 2;
    for (int i = 0; i < 4; ++i) image.pixels.insert(image.pixels.end(), colour.begin(), colour.end());
    auto item = std::make_shared<view_2d::ItemMesh>();
    const std::uint32_t word = colour[0] | colour[1] << 8 | colour[2] << 16 | std::uint32_t{colour[3]} << 24;
    item->vertices = {{{32, 0}, {}, word}, {{48, 0}, {}, word}, {{48, 16}, {}, word}, {{32, 16}, {}, word}};
    item->indices = {0, 1, 2, 0, 2, 3};
    shell::TextureHandle texture;
    std::optional<shell::OffscreenFrame> result;
    for (int f = 0; f < 2; ++f) {
      ImGui::NewFrame();
      {
        ImGuiVectorPainter painter(ImGui::GetBackgroundDrawList(), **renderer, state_, {0, 0, 48, 16});
        if (!texture) {
          auto uploaded = painter.upload_texture(image);
          ASSERT_TRUE(uploaded) << uploaded.error();
          texture = *uploaded;
        }
        painter.add_vector_callback({quad_mesh(0, 0, 16, 16, colour), 0, 6, {0, 0}, {0, 0}, 1});
        painter.add_image(texture, {16, 0, 32, 16});
        painter.add_mesh(item);
      }
      ImGui::Render();
      auto drawn = shell::render_offscreen_frame(state_, **renderer, ImGui::GetDrawData(),
                                                 {.width_px = 48, .height_px = 16, .frame_index = 100u + f,
                                                  .clear = {0.2, 0.4, 0.1, 1}});
      ASSERT_TRUE(drawn) << drawn.error();
      result = std::move(*drawn);
    }
    auto at = [&](std::uint32_t x, int c) { return int(result->bytes[(8 * 48 + x) * 4 + c]); };
    // The fill itself is over the background: neither the clear colour nor the plain colour.
    EXPECT_NE(at(8, 1), 102);
    EXPECT_GT(at(8, 2), at(8, 0));
    for (int c = 0; c < 4; ++c) {
      EXPECT_NEAR(at(24, c), at(8, c), 1) << "image channel " << c;
      EXPECT_NEAR(at(40, c), at(8, c), 1) << "mesh channel " << c;
    }
    texture.reset();
    renderer->reset();
  }
  ImGui::DestroyContext(context);
}

// Triangles in a w × h area from a seeded generator, in stretches of `count` triangles that are
// all opaque or all at alpha 150 (premultiplied colours).
std::shared_ptr<view_2d::VectorMesh> stretch_mesh(const std::vector<std::pair<std::uint32_t, bool>>& stretches,
                                                  float w, float h) {
  auto mesh = std::make_shared<view_2d::VectorMesh>();
  std::vector<view_2d::VectorVertex> vertices;
  std::uint32_t state = 12345;
  auto next = [&] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  for (const auto& [count, opaque] : stretches) {
    for (std::uint32_t t = 0; t < count; ++t) {
      const std::uint8_t alpha = opaque ? 255 : 150;
      const std::array<std::uint8_t, 4> colour = {std::uint8_t(next() % (alpha + 1)), std::uint8_t(next() % (alpha + 1)),
                                                  std::uint8_t(next() % (alpha + 1)), alpha};
      const float x = float(next() % 1000) / 1000 * w, y = float(next() % 1000) / 1000 * h;
      for (int k = 0; k < 3; ++k) {
        mesh->indices.push_back(static_cast<std::uint32_t>(vertices.size()));
        vertices.push_back(vertex(x + float(next() % 200) / 10 - 10, y + float(next() % 200) / 10 - 10, colour));
      }
    }
  }
  testing::set_vertices(*mesh, vertices);
  mesh->id = view_2d::next_vector_mesh_id();
  return mesh;
}

TEST(OpaqueIndexRuns, long_opaque_stretches_become_runs_and_the_rest_stays_blended) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint32_t, bool>> stretches;  // triangles, opaque
    std::uint32_t min_opaque;
    std::vector<IndexRun> runs;
  } cases[] = {
      {"no triangles", {}, 6, {}},
      {"all opaque", {{4, true}}, 6, {{0, 12, true}}},
      {"all translucent", {{4, false}}, 6, {{0, 12, false}}},
      {"an opaque stretch shorter than the minimum stays blended", {{1, false}, {1, true}, {1, false}}, 6,
       {{0, 9, false}}},
      {"long opaque stretches between translucent ones",
       {{2, true}, {1, false}, {1, true}, {1, false}, {3, true}}, 6,
       {{0, 6, true}, {6, 15, false}, {15, 24, true}}},
      {"a minimum of 0 still counts whole triangles", {{1, true}, {1, false}}, 0, {{0, 3, true}, {3, 6, false}}},
  };
  for (const Case& c : cases) {
    const auto mesh = stretch_mesh(c.stretches, 16, 16);
    EXPECT_EQ(opaque_index_runs(*mesh, c.min_opaque), c.runs) << c.name;
  }
  // A partial triangle after an opaque run and an index past the vertices are blended.
  auto mesh = stretch_mesh({{3, true}}, 16, 16);
  mesh->indices.push_back(0);
  EXPECT_EQ(opaque_index_runs(*mesh, 3), (std::vector<IndexRun>{{0, 9, true}, {9, 10, false}}));
  mesh->indices = {0, 1, 2, 3, 4, 99, 6, 7, 8};
  EXPECT_EQ(opaque_index_runs(*mesh, 3), (std::vector<IndexRun>{{0, 3, true}, {3, 6, false}, {6, 9, true}}));
}

// A drawing of overlapping opaque and translucent triangles drawn in runs gives the pixels of
// drawing all of it blended, at the window's 4x multisampling and through the GUI renderer, for
// the whole mesh and for a range that starts and ends inside runs.
TEST_F(VectorRenderer, opaque_runs_draw_the_pixels_of_blending_everything) {
  start(gpu::TextureFormat::rgba8_unorm);
  state_.output_sample_count = 4;
  const std::uint32_t n = min_opaque_run_indices / 3;
  const auto mesh = stretch_mesh({{2 * n, true}, {300, false}, {n / 2, true}, {200, false}, {3 * n, true}}, 64, 48);
  ImGuiContext* context = imgui_context(64, 48);
  const std::uint32_t ranges[][2] = {{0, std::uint32_t(mesh->indices.size())}, {3 * n + 30, 3 * (4 * n) + 60}};
  std::vector<std::vector<std::uint8_t>> images[2];
  for (bool opaque_runs : {true, false}) {
    ASSERT_TRUE(install_vector_renderer(state_, 4, {.opaque_runs = opaque_runs}));
    auto renderer = shell::ImGuiRenderer::create(state_);
    ASSERT_TRUE(renderer) << renderer.error();
    ASSERT_TRUE((*renderer)->upload_fonts());
    for (const auto& range : ranges) {
      ImGui::NewFrame();
      {
        ImGuiVectorPainter painter(ImGui::GetBackgroundDrawList(), **renderer, state_, {0, 0, 64, 48});
        painter.add_vector_callback({mesh, range[0], range[1], {0, 0}, {0, 0}, 1});
      }
      ImGui::Render();
      auto drawn = shell::render_offscreen_frame(state_, **renderer, ImGui::GetDrawData(),
                                                 {.width_px = 64, .height_px = 48, .frame_index = frame_index_++,
                                                  .clear = {0.2, 0.4, 0.1, 1}});
      ASSERT_TRUE(drawn) << drawn.error();
      images[opaque_runs ? 0 : 1].push_back(std::move(drawn->bytes));
    }
    const auto& runs = resources().meshes.at(mesh->id).buffers->runs;
    if (opaque_runs) {
      // Two opaque runs; the short opaque stretch stays in the blended run between them.
      EXPECT_EQ(runs, (std::vector<IndexRun>{{0, 6 * n, true},
                                             {6 * n, 6 * n + 900 + 3 * (n / 2) + 600, false},
                                             {6 * n + 900 + 3 * (n / 2) + 600, std::uint32_t(mesh->indices.size()), true}}));
    } else {
      EXPECT_EQ(runs, (std::vector<IndexRun>{{0, std::uint32_t(mesh->indices.size()), false}}));
    }
    renderer->reset();
  }
  ImGui::DestroyContext(context);
  ASSERT_EQ(images[0].size(), 2u);
  ASSERT_EQ(images[1].size(), 2u);
  for (int r = 0; r < 2; ++r) {
    EXPECT_TRUE(images[0][r] == images[1][r]) << "range " << r;
    // The two ranges draw different pixels: neither frame is blank.
    EXPECT_NE(images[0][r], images[0][1 - r]) << "range " << r;
  }
}

// Every pixel of the target is a quad of its own colour, each quad one part of a mesh whose
// parts have unreferenced vertices after the quad's four (none, a few, or whole tiles' worth, so
// that parts begin at and straddle tile edges, many share one tile, and the mesh passes 65,536
// vertices); a part of the colour before it shares its run; every fifth part takes its colours
// vertex by vertex, its unreferenced vertices in another colour. Drawn with wide indices, and
// with short ones in a block per quad (each quad's vertices counted from its own base vertex),
// every pixel shows its quad's colour.
TEST_F(VectorRenderer, colours_reach_every_part_through_the_run_lookup_in_either_index_form) {
  start(gpu::TextureFormat::rgba8_unorm);
  auto mesh = std::make_shared<view_2d::VectorMesh>();
  view_2d::VertexColours& colours = mesh->colours;
  std::vector<std::array<std::uint8_t, 4>> expected(kSize * kSize);
  const std::uint32_t junk = 0xff0000ffu;  // opaque red, the colour no quad has
  for (std::uint32_t q = 0; q < kSize * kSize; ++q) {
    const std::uint32_t x = q % kSize, y = q / kSize;
    expected[q] = q % 7 == 0 && q > 0 ? expected[q - 1]
                                      : std::array<std::uint8_t, 4>{std::uint8_t(q), std::uint8_t(200 - q % 200),
                                                                    std::uint8_t(q * 37 % 256), 255};
    const std::uint32_t colour = expected[q][0] | expected[q][1] << 8 | expected[q][2] << 16 | 0xff000000u;
    const std::uint32_t pad = q % 8 == 0 ? 2100 + q : q % 3 == 0 ? 61 : q % 3;
    const auto first = static_cast<std::uint32_t>(mesh->vertices.size());
    const float corners[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    for (const auto& c : corners) mesh->vertices.push_back({{float(x) + c[0], float(y) + c[1]}, {0, 0}});
    for (std::uint32_t k = 0; k < pad; ++k) mesh->vertices.push_back({{-5, -5}, {0, 0}});
    if (q % 5 == 0) {
      colours.runs.push_back({first, static_cast<std::uint32_t>(colours.per_vertex.size()), 1});
      colours.per_vertex.insert(colours.per_vertex.end(), 4, colour);
      colours.per_vertex.insert(colours.per_vertex.end(), pad, junk);
    } else {
      view_2d::append_colour_run(colours.runs, first, colour);
    }
    mesh->indices.insert(mesh->indices.end(), {first, first + 1, first + 2, first, first + 2, first + 3});
  }
  view_2d::index_colour_runs(colours, mesh->vertices.size());
  ASSERT_GT(mesh->vertices.size(), 65536u);
  mesh->id = view_2d::next_vector_mesh_id();
  const auto short_form = testing::short_copy(*mesh, 2);
  ASSERT_TRUE(short_form->has_short_indices());
  ASSERT_EQ(short_form->index_blocks.size(), kSize * kSize);
  for (const auto& drawn : {std::shared_ptr<const view_2d::VectorMesh>(mesh), std::shared_ptr<const view_2d::VectorMesh>(short_form)}) {
    SCOPED_TRACE(drawn->has_short_indices() ? "short indices" : "wide indices");
    const auto texels = frame({{callback(drawn)}});
    std::size_t wrong = 0;
    for (std::uint32_t q = 0; q < kSize * kSize; ++q) {
      for (int c = 0; c < 4; ++c) wrong += byte_at(texels, q % kSize, q / kSize, c) != expected[q][c];
    }
    EXPECT_EQ(wrong, 0u);
  }
}

// A mesh without stroke offsets in the compact form draws the pixels of its wide form, in opaque
// and blended runs at the window's 4x multisampling, unmoved and moved to another view.
TEST_F(VectorRenderer, compact_vertices_draw_the_pixels_of_the_wide_form) {
  start(gpu::TextureFormat::rgba8_srgb);
  state_.output_sample_count = 4;
  ASSERT_TRUE(install_vector_renderer(state_, 4));
  const std::uint32_t n = min_opaque_run_indices / 3;
  const auto wide = stretch_mesh({{n, true}, {300, false}, {n, true}}, 64, 48);
  const auto compact = testing::compact_copy(*wide);
  ASSERT_TRUE(compact->is_compact());
  ASSERT_FALSE(wide->is_compact());
  ImGuiContext* context = imgui_context(64, 48);
  auto renderer = shell::ImGuiRenderer::create(state_);
  ASSERT_TRUE(renderer) << renderer.error();
  ASSERT_TRUE((*renderer)->upload_fonts());
  struct View {
    view_2d::Vec2 old_origin, origin;
    float ratio;
  };
  const View views[] = {{{0, 0}, {0, 0}, 1}, {{30, 20}, {27.25f, 25.5f}, 1.7f}, {{10, 10}, {40, 30}, 0.45f}};
  auto draw = [&](const std::shared_ptr<view_2d::VectorMesh>& mesh, const View& v) {
    ImGui::NewFrame();
    {
      ImGuiVectorPainter painter(ImGui::GetBackgroundDrawList(), **renderer, state_, {0, 0, 64, 48});
      painter.add_vector_callback(
          {mesh, 0, std::uint32_t(mesh->indices.size()), v.old_origin, v.origin, v.ratio});
    }
    ImGui::Render();
    auto drawn = shell::render_offscreen_frame(state_, **renderer, ImGui::GetDrawData(),
                                               {.width_px = 64, .height_px = 48, .frame_index = frame_index_++,
                                                .clear = {0.2, 0.4, 0.1, 1}});
    EXPECT_TRUE(drawn) << drawn.error();
    return drawn ? std::move(drawn->bytes) : std::vector<std::uint8_t>{};
  };
  for (const View& v : views) {
    const auto from_wide = draw(wide, v);
    const auto from_compact = draw(compact, v);
    EXPECT_EQ(resources().meshes.at(wide->id).buffers->form, wide_vertex_form);
    EXPECT_EQ(resources().meshes.at(compact->id).buffers->form, compact_vertex_form);
    EXPECT_EQ(resources().meshes.at(compact->id).buffers->runs, resources().meshes.at(wide->id).buffers->runs);
    ASSERT_FALSE(from_wide.empty());
    EXPECT_TRUE(from_wide == from_compact) << "ratio " << v.ratio;
    // Drawn at all: the frame differs from the clear colour's.
    EXPECT_NE(from_wide, draw(stretch_mesh({}, 64, 48), v)) << "ratio " << v.ratio;
  }
  renderer->reset();
  ImGui::DestroyContext(context);
}

TEST(SplitMesh, meshes_past_16_bit_indices_become_several_draws_in_triangle_order) {
  ImGuiContext* context = ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.DisplaySize = {64, 64};
  io.DeltaTime = 1.0f / 60;
  io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  ImGui::NewFrame();
  // 30,000 triangles of unshared corners (90,000 vertices) plus a few sharing one far vertex.
  view_2d::ItemMesh mesh;
  for (std::uint32_t t = 0; t < 30'000; ++t) {
    for (std::uint32_t k = 0; k < 3; ++k) {
      mesh.vertices.push_back({{float(t % 64), float(t / 64 + k)}, {}, 0xff000000u | t});
      mesh.indices.push_back(t * 3 + k);
    }
  }
  for (std::uint32_t t = 0; t < 4; ++t) mesh.indices.insert(mesh.indices.end(), {0, t + 1, 89'999});
  ImDrawList* list = ImGui::GetBackgroundDrawList();
  const int commands_before = list->CmdBuffer.Size;
  add_split_mesh(list, mesh, reinterpret_cast<ImTextureID>(7));
  // Rebuild the triangles from the draw commands.
  std::size_t next = 0, draws = 0;
  for (int c = commands_before - 1; c < list->CmdBuffer.Size; ++c) {
    const ImDrawCmd& cmd = list->CmdBuffer[c];
    if (cmd.ElemCount == 0 || cmd.TextureId != reinterpret_cast<ImTextureID>(7)) continue;
    ++draws;
    for (unsigned int i = 0; i < cmd.ElemCount; ++i, ++next) {
      const ImDrawVert& v = list->VtxBuffer[int(cmd.VtxOffset + list->IdxBuffer[int(cmd.IdxOffset + i)])];
      const view_2d::MeshVertex& expected = mesh.vertices[mesh.indices[next]];
      ASSERT_EQ(v.pos.x, expected.position[0]) << next;
      ASSERT_EQ(v.pos.y, expected.position[1]) << next;
      ASSERT_EQ(v.col, expected.color) << next;
    }
  }
  EXPECT_EQ(next, mesh.indices.size());
  EXPECT_GE(draws, 2u);
  ImGui::EndFrame();
  ImGui::DestroyContext(context);
}

}  // namespace
}  // namespace korvaine::gpu_renderer

namespace korvaine::gpu_renderer {
namespace {

// One frame through the GUI renderer at the window's 4x multisampling: a GUI rectangle under the
// drawing, the mesh's range in a painter clipped to `page`, and a translucent GUI rectangle over
// both, so that the GUI's own draws after a split pass are checked too.
class SplitFrames : public VectorRenderer {
 protected:
  void SetUp() override {
    start(gpu::TextureFormat::rgba8_unorm);
    state_.output_sample_count = 4;
    context_ = imgui_context(64, 48);
  }
  void TearDown() override {
    ImGui::DestroyContext(context_);
    VectorRenderer::TearDown();
  }
  shell::OffscreenFrame draw(std::uint32_t piece_indices, const std::shared_ptr<view_2d::VectorMesh>& mesh,
                             std::uint32_t from, std::uint32_t to, view_2d::ScreenRect page = {0, 0, 64, 48}) {
    EXPECT_TRUE(install_vector_renderer(state_, 4, {.split_piece_indices = piece_indices}));
    auto renderer = shell::ImGuiRenderer::create(state_);
    EXPECT_TRUE(renderer) << renderer.error();
    if (!renderer) return {};
    EXPECT_TRUE((*renderer)->upload_fonts());
    ImGui::NewFrame();
    ImDrawList* list = ImGui::GetBackgroundDrawList();
    list->AddRectFilled({2, 2}, {30, 20}, IM_COL32(200, 40, 40, 255));
    {
      ImGuiVectorPainter painter(list, **renderer, state_, page);
      painter.add_vector_callback({mesh, from, to, {0, 0}, {0, 0}, 1});
    }
    list->AddRectFilled({20, 10}, {60, 44}, IM_COL32(40, 40, 200, 120));
    ImGui::Render();
    auto drawn = shell::render_offscreen_frame(
        state_, **renderer, ImGui::GetDrawData(),
        {.width_px = 64, .height_px = 48, .frame_index = frame_index_++, .clear = {0.2, 0.4, 0.1, 1}});
    EXPECT_TRUE(drawn) << drawn.error();
    renderer->reset();
    return drawn ? std::move(*drawn) : shell::OffscreenFrame{};
  }
  ImGuiContext* context_ = nullptr;
};

// Drawn in pieces with the pass split between them, a drawing of overlapping opaque and
// translucent triangles gives the bytes of one pass: pieces that cut runs, a piece of one
// triangle, a range starting and ending inside runs, a page clip smaller than the target.
TEST_F(SplitFrames, a_split_draw_gives_the_pixels_of_one_pass) {
  const std::uint32_t n = min_opaque_run_indices / 3;
  const auto mesh = stretch_mesh({{2 * n, true}, {300, false}, {n / 2, true}, {200, false}, {2 * n, true}}, 64, 48);
  const auto all = std::uint32_t(mesh->indices.size());
  struct Case {
    const char* name;
    std::uint32_t from, to;
    view_2d::ScreenRect page;
    std::uint32_t piece;
  } cases[] = {
      {"whole mesh, pieces cutting runs", 0, all, {0, 0, 64, 48}, 3 * 701},
      {"range inside runs, page clip", 3 * n + 30, all - 3 * n + 60, {5.5f, 4, 50, 37.25f}, 3 * 1200},
      {"one opaque and one blended stretch, one-triangle pieces", 6 * n - 30, 6 * n + 60, {0, 0, 64, 48}, 3},
  };
  for (const Case& c : cases) {
    const shell::OffscreenFrame one = draw(std::numeric_limits<std::uint32_t>::max(), mesh, c.from, c.to, c.page);
    const shell::OffscreenFrame split = draw(c.piece, mesh, c.from, c.to, c.page);
    ASSERT_FALSE(one.bytes.empty()) << c.name;
    EXPECT_EQ(one.passes, 1u) << c.name;
    EXPECT_EQ(split.passes, (c.to - c.from + c.piece - 1) / c.piece) << c.name;
    EXPECT_TRUE(one.bytes == split.bytes) << c.name;
    // The mesh is drawn at all: without it the frame differs.
    EXPECT_NE(one.bytes, draw(std::numeric_limits<std::uint32_t>::max(), mesh, 0, 0, c.page).bytes) << c.name;
  }
}

// A mesh with short indices in blocks of several vertex bases draws the bytes of its wide form
// in one pass and split into pieces, with opaque runs, pieces and ranges that cut blocks; its
// opaque runs are the wide form's.
TEST_F(SplitFrames, short_indices_draw_the_pixels_of_the_wide_form) {
  const std::uint32_t n = min_opaque_run_indices / 3;
  const auto wide = stretch_mesh({{2 * n, true}, {300, false}, {n / 2, true}, {200, false}, {n, true}}, 64, 48);
  const auto narrow = testing::short_copy(*wide, 377);
  ASSERT_TRUE(narrow->has_short_indices());
  ASSERT_GT(narrow->index_blocks.size(), 10u);
  ASSERT_NE(narrow->index_blocks[3].vertex_base, 0u);
  EXPECT_EQ(opaque_index_runs(*narrow, min_opaque_run_indices), opaque_index_runs(*wide, min_opaque_run_indices));
  // The drawing cache culls its triangles alike.
  const std::vector<CullChunk> wide_chunks = cull_chunks(*wide), short_chunks = cull_chunks(*narrow);
  ASSERT_EQ(short_chunks.size(), wide_chunks.size());
  for (std::size_t k = 0; k < wide_chunks.size(); ++k) {
    const CullChunk &a = wide_chunks[k], &b = short_chunks[k];
    ASSERT_TRUE(a.end == b.end && a.min_x == b.min_x && a.min_y == b.min_y && a.max_x == b.max_x &&
                a.max_y == b.max_y && a.offset == b.offset)
        << k;
  }
  const auto all = std::uint32_t(wide->index_count());
  struct Case {
    const char* name;
    std::uint32_t from, to;
    std::uint32_t piece;
  } cases[] = {
      {"whole mesh, one pass", 0, all, std::numeric_limits<std::uint32_t>::max()},
      {"whole mesh, pieces cutting blocks and runs", 0, all, 3 * 701},
      {"range starting and ending inside blocks", 3 * 377 + 30, all - 3 * 377 - 60, 3 * 1000},
  };
  for (const Case& c : cases) {
    const shell::OffscreenFrame from_wide = draw(std::numeric_limits<std::uint32_t>::max(), wide, c.from, c.to);
    const shell::OffscreenFrame from_short = draw(c.piece, narrow, c.from, c.to);
    EXPECT_EQ(resources().meshes.at(narrow->id).buffers->index_format, gpu::IndexFormat::uint16) << c.name;
    ASSERT_FALSE(from_wide.bytes.empty()) << c.name;
    EXPECT_TRUE(from_wide.bytes == from_short.bytes) << c.name;
    EXPECT_NE(from_wide.bytes, draw(std::numeric_limits<std::uint32_t>::max(), wide, 0, 0).bytes) << c.name;
  }
}

// The split starts exactly above the piece size, and a piece size is taken in whole triangles.
TEST_F(SplitFrames, the_pass_splits_only_above_the_piece_size) {
  const auto mesh = stretch_mesh({{40, true}, {20, false}}, 64, 48);
  const auto all = std::uint32_t(mesh->indices.size());  // 180
  struct Case {
    std::uint32_t piece;
    std::uint32_t passes;
  } cases[] = {{all, 1}, {all + 1, 1}, {all - 3, 2}, {all - 1, 2}, {all / 2, 2}, {all / 2 - 3, 3},
               {all / 3, 3},  {4, 60},      {1, 60},     {0, 60}};
  for (const Case& c : cases) {
    EXPECT_EQ(draw(c.piece, mesh, 0, all).passes, c.passes) << "piece " << c.piece;
  }
}

// Only the CPU device splits: a hardware device draws every range in one pass.
TEST(SplitPieceSize, only_the_cpu_device_splits_its_draws) {
  constexpr std::uint32_t never = std::numeric_limits<std::uint32_t>::max();
  struct Case {
    gpu::DeviceType type;
    std::uint32_t requested;
    std::uint32_t piece;
  } cases[] = {{gpu::DeviceType::cpu, 1u << 20, (1u << 20) / 3 * 3},
               {gpu::DeviceType::cpu, 7, 6},
               {gpu::DeviceType::cpu, 0, 3},
               {gpu::DeviceType::discrete_gpu, 1u << 20, never},
               {gpu::DeviceType::integrated_gpu, 7, never},
               {gpu::DeviceType::virtual_gpu, 1u << 20, never},
               {gpu::DeviceType::other, 1u << 20, never}};
  for (const Case& c : cases) {
    EXPECT_EQ(split_piece_indices_for(c.type, c.requested), c.piece)
        << gpu::device_type_name(c.type) << " " << c.requested;
  }
}

}  // namespace
}  // namespace korvaine::gpu_renderer

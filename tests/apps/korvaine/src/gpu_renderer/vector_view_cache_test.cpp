// The 2D drawing cache: its plan per frame, its cull chunks, and on the CPU device (lavapipe)
// with validation on, sequences of pans, zooms and clips drawn through the cache against the
// same frames drawn directly.
#include "apps/korvaine/src/gpu_renderer/vector_view_cache.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "apps/korvaine/src/gpu_renderer/imgui_vector_painter.h"
#include "apps/korvaine/src/gpu_renderer/vector_renderer.h"
#include "platform/shell/fonts.h"
#include "platform/shell/imgui_renderer.h"
#include "platform/shell/offscreen_frame.h"
#include "tests/apps/korvaine/src/gpu_renderer/vector_test_vertex.h"
#include "tests/platform/gpu/gpu_test_support.h"
#include "tests/platform/shell/validated_render_state.h"

namespace korvaine::gpu_renderer {
namespace {

using testing::vertex;

TEST(ViewCachePlan, whole_pixel_pans_draw_only_the_strips_that_came_into_view) {
  using Kept = std::optional<std::array<double, 2>>;
  struct Case {
    const char* name;
    Kept kept;
    std::array<double, 2> origin;
    CachePlan plan;
  } cases[] = {
      {"nothing kept", std::nullopt, {5, 5}, {true, 0, 0, {{0, 0, 100, 60}}}},
      {"the same view", Kept{{5, 5}}, {5, 5}, {false, 0, 0, {}}},
      {"right by 3", Kept{{5, 5}}, {8, 5}, {false, 3, 0, {{0, 0, 3, 60}}}},
      {"up by 2", Kept{{5, 5}}, {5, 3}, {false, 0, -2, {{0, 58, 100, 2}}}},
      {"left 4 and down 1: the row beside the column", Kept{{5, 5}}, {1, 6},
       {false, -4, 1, {{96, 0, 4, 60}, {0, 0, 96, 1}}}},
      {"within a thousandth of a pixel", Kept{{5, 5}}, {6.0004, 4.9996}, {false, 1, 0, {{0, 0, 1, 60}}}},
      {"half a pixel", Kept{{5, 5}}, {5, 5.5}, {true, 0, 0, {{0, 0, 100, 60}}}},
      {"a whole target width", Kept{{5, 5}}, {105, 5}, {true, 0, 0, {{0, 0, 100, 60}}}},
      {"not a number", Kept{{5, 5}}, {std::nan(""), 5}, {true, 0, 0, {{0, 0, 100, 60}}}},
  };
  for (const Case& c : cases) {
    const CachePlan plan = plan_cache_update(c.kept, c.origin, 100, 60);
    EXPECT_EQ(plan.full, c.plan.full) << c.name;
    EXPECT_EQ(plan.shift_x, c.plan.shift_x) << c.name;
    EXPECT_EQ(plan.shift_y, c.plan.shift_y) << c.name;
    EXPECT_EQ(plan.areas, c.plan.areas) << c.name;
  }
}

// Stretches of random triangles around points of a w × h area that starts at (x0, y0), all
// opaque or all at alpha 150, each followed by a thin quad whose vertices carry ±0.7 stroke
// offsets, as a hairline's do (with `hairlines`).
std::shared_ptr<view_2d::VectorMesh> drawing(const std::vector<std::pair<std::uint32_t, bool>>& stretches, float x0,
                                             float y0, float w, float h, bool hairlines = true) {
  auto mesh = std::make_shared<view_2d::VectorMesh>();
  std::vector<view_2d::VectorVertex> vertices;
  std::uint32_t state = 777;
  auto next = [&] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  auto unit = [&] { return float(next() % 1000) / 1000; };
  for (const auto& [count, opaque] : stretches) {
    for (std::uint32_t t = 0; t < count; ++t) {
      const std::uint8_t alpha = opaque ? 255 : 150;
      const std::array<std::uint8_t, 4> colour = {std::uint8_t(next() % (alpha + 1)),
                                                  std::uint8_t(next() % (alpha + 1)),
                                                  std::uint8_t(next() % (alpha + 1)), alpha};
      const float x = x0 + unit() * w, y = y0 + unit() * h;
      for (int k = 0; k < 3; ++k) {
        mesh->indices.push_back(static_cast<std::uint32_t>(vertices.size()));
        vertices.push_back(vertex(x + unit() * 16 - 8, y + unit() * 16 - 8, colour));
      }
    }
    if (!hairlines) continue;
    const auto first = static_cast<std::uint32_t>(vertices.size());
    const float x = x0 + unit() * w, y = y0 + unit() * h, length = 5 + unit() * 30;
    const std::array<std::uint8_t, 4> colour = {200, 220, 255, 255};
    vertices.push_back(vertex(x, y, colour, 0, -0.7f));
    vertices.push_back(vertex(x + length, y, colour, 0, -0.7f));
    vertices.push_back(vertex(x + length, y, colour, 0, 0.7f));
    vertices.push_back(vertex(x, y, colour, 0, 0.7f));
    mesh->indices.insert(mesh->indices.end(), {first, first + 1, first + 2, first, first + 2, first + 3});
  }
  testing::set_vertices(*mesh, vertices);
  mesh->id = view_2d::next_vector_mesh_id();
  return mesh;
}

TEST(CullChunks, cover_the_index_list_in_order_and_bound_their_triangles) {
  auto mesh = drawing({{400, true}, {50, false}, {300, true}}, -50, -50, 400, 300);
  // A far triangle of its own, one naming a vertex that does not exist, and a partial one.
  const auto n = static_cast<std::uint32_t>(mesh->vertices.size());
  mesh->vertices.push_back({{5000, 5000}, {0, 0}});
  mesh->indices.insert(mesh->indices.end(), {n, n, n, 0, 1, n + 7, 0, 1});
  const std::vector<CullChunk> chunks = cull_chunks(*mesh);
  ASSERT_FALSE(chunks.empty());
  EXPECT_EQ(chunks.back().end, mesh->indices.size());
  std::uint32_t start = 0;
  for (const CullChunk& chunk : chunks) {
    ASSERT_GT(chunk.end, start);
    ASSERT_LE(chunk.end - start, 3 * max_chunk_triangles + 2);
    const bool single = chunk.end - start == 3;
    if (!single && std::isfinite(chunk.min_x)) {
      EXPECT_LE(chunk.max_x - chunk.min_x, chunk_extent_points) << start;
      EXPECT_LE(chunk.max_y - chunk.min_y, chunk_extent_points) << start;
    }
    for (std::uint32_t i = start; i < chunk.end; ++i) {
      const std::uint32_t v = mesh->indices[i];
      if (v >= mesh->vertices.size()) {
        EXPECT_TRUE(std::isinf(chunk.max_x)) << "index " << i;
        continue;
      }
      const view_2d::StrokedVectorVertex& p = mesh->vertices[v];
      EXPECT_GE(p.position[0] - p.stroke_offset[0], chunk.min_x) << i;
      EXPECT_LE(p.position[0] - p.stroke_offset[0], chunk.max_x) << i;
      EXPECT_GE(p.position[1] - p.stroke_offset[1], chunk.min_y) << i;
      EXPECT_LE(p.position[1] - p.stroke_offset[1], chunk.max_y) << i;
      EXPECT_GE(chunk.offset, std::fabs(p.stroke_offset[1])) << i;
    }
    start = chunk.end;
  }
  // The far triangle is a chunk of its own; the last two chunks are always drawn.
  const CullChunk& far = chunks[chunks.size() - 3];
  EXPECT_EQ(far.end - 3, chunks[chunks.size() - 4].end);
  EXPECT_EQ(far.min_x, 5000);
  for (std::size_t k = chunks.size() - 2; k < chunks.size(); ++k) {
    EXPECT_EQ(chunks[k].min_x, -std::numeric_limits<float>::infinity()) << k;
    EXPECT_EQ(chunks[k].max_y, std::numeric_limits<float>::infinity()) << k;
  }
}

TEST(RangesMeeting, keep_the_chunks_that_can_reach_the_box_in_index_order) {
  // Three chunks: x 10..14, 100..104 with a stroke offset of 2, and 200..204, all at y 0..4.
  const CullChunk chunks[] = {{3, 10, 0, 14, 4, 0}, {9, 100, 0, 104, 4, 2}, {12, 200, 0, 204, 4, 0}};
  struct Case {
    const char* name;
    std::uint32_t start, end;
    CacheTransform transform;
    PixelBox box;
    std::vector<IndexRange> ranges;
  } cases[] = {
      {"all of it, merged", 0, 12, {}, {0, 0, 300, 10}, {{0, 12}}},
      {"the middle one", 0, 12, {}, {90, 0, 12, 10}, {{3, 9}}},
      {"its stroke offset and the pixel of margin reach 107", 0, 12, {}, {107, 0, 5, 10}, {{3, 9}}},
      {"108 is beyond them", 0, 12, {}, {108, 0, 5, 10}, {}},
      {"the first and the last, cut to the range", 1, 11, {}, {0, 0, 20, 10}, {{1, 3}}},
      {"outside the range", 3, 9, {}, {190, 0, 30, 10}, {}},
      {"rows below the stroke offset and the margin", 0, 12, {}, {0, 8, 300, 5}, {}},
      // Moved by 90 and scaled by 2 about the old origin 100: the middle chunk covers 188..196.
      {"zoomed and moved", 0, 12, {{100, 0}, {190, 0}, 2, 1}, {195, 0, 3, 10}, {{3, 9}}},
      // Two pixels per point: the first chunk lies at pixels 20..28.
      {"pixels per point", 0, 12, {{0, 0}, {0, 0}, 1, 2}, {27, 0, 2, 2}, {{0, 3}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ranges_meeting(chunks, c.start, c.end, c.transform, c.box), c.ranges) << c.name;
  }
}

TEST(RangesMeeting, stretches_running_across_scan_blocks_come_back_whole) {
  // Chunks of one triangle each, 100 points apart along x: a box over chunks k0 … k1 gives
  // their indices as one stretch however the chunks are split for the scan.
  std::vector<CullChunk> chunks;
  const std::uint32_t n = 3 * scan_block_chunks + 100;
  for (std::uint32_t k = 0; k < n; ++k) chunks.push_back({3 * (k + 1), 100.0f * k, 0, 100.0f * k + 4, 4, 0});
  struct Case {
    std::uint32_t k0, k1;
  } cases[] = {{0, 0}, {std::uint32_t(scan_block_chunks) - 2, std::uint32_t(scan_block_chunks) + 3},
               {10, 2 * std::uint32_t(scan_block_chunks) + 50}, {n - 5, n - 1}};
  for (const Case& c : cases) {
    const PixelBox box{std::uint32_t(100 * c.k0), 0, std::uint32_t(100 * (c.k1 - c.k0) + 4), 4};
    EXPECT_EQ(ranges_meeting(chunks, 0, 3 * n, {}, box), (std::vector<IndexRange>{{3 * c.k0, 3 * (c.k1 + 1)}}))
        << c.k0 << " to " << c.k1;
  }
}

// Frames of the window (ImGui's offscreen frame: 4x MSAA over a clear colour) with one vector
// callback, through a renderer whose cache serves every range or through one without a cache.
class VectorViewCache : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kWidth = 96, kHeight = 64;
  struct Frame {
    const char* name;
    view_2d::Vec2 origin;
    float ratio = 1;
    view_2d::ScreenRect clip{0, 0, float(kWidth), float(kHeight)};
  };

  void TearDown() override {
    if (!state_.device) return;
    const auto texts = shell::testing::end_validated_render_state(state_, *messages);
    EXPECT_TRUE(texts.empty()) << gpu::testing::joined(texts);
  }

  // Every frame's pixels; `counts` gets the cache's pixel and index counts after each frame,
  // `submissions` each frame's submission count.
  std::vector<std::vector<std::uint8_t>> draw(const std::shared_ptr<const view_2d::VectorMesh>& mesh,
                                              const std::vector<Frame>& frames, bool cached,
                                              std::vector<std::pair<std::uint64_t, std::uint64_t>>* counts,
                                              std::uint32_t piece_indices = default_split_piece_indices,
                                              std::vector<std::uint32_t>* submissions = nullptr) {
    std::vector<std::vector<std::uint8_t>> images;
    const auto installed = install_vector_renderer(
        state_, 4, {.view_cache_min_indices = cached ? 0 : std::numeric_limits<std::uint32_t>::max(),
                    .split_piece_indices = piece_indices});
    EXPECT_TRUE(installed) << installed.error();
    ImGuiContext* context = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = {float(kWidth), float(kHeight)};
    io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
    EXPECT_TRUE(shell::load_ui_font(*io.Fonts, 1.0f));
    auto renderer = shell::ImGuiRenderer::create(state_);
    EXPECT_TRUE(renderer) << renderer.error();
    EXPECT_TRUE((*renderer)->upload_fonts());
    for (const Frame& f : frames) {
      ImGui::NewFrame();
      {
        ImGuiVectorPainter painter(ImGui::GetBackgroundDrawList(), **renderer, state_, f.clip);
        painter.add_vector_callback({mesh, 0, std::uint32_t(mesh->indices.size()), {48, 32}, f.origin, f.ratio});
      }
      ImGui::Render();
      auto drawn = shell::render_offscreen_frame(state_, **renderer, ImGui::GetDrawData(),
                                                 {.width_px = kWidth, .height_px = kHeight,
                                                  .frame_index = frame_index_++, .clear = {0.2, 0.4, 0.1, 1}});
      EXPECT_TRUE(drawn) << drawn.error();
      if (submissions) submissions->push_back(drawn ? drawn->submissions : 0);
      images.push_back(drawn ? std::move(drawn->bytes) : std::vector<std::uint8_t>());
      if (counts) {
        const auto& r = *state_.resources->map.get<VectorResources>();
        counts->push_back({r.view_cache_area_px, r.view_cache_indices});
      }
    }
    renderer->reset();
    ImGui::DestroyContext(context);
    return images;
  }

  std::shared_ptr<gpu::testing::Messages> messages = std::make_shared<gpu::testing::Messages>();
  shell::RenderState state_;
  std::uint64_t frame_index_ = 1;
};

// For a mesh with hairlines (wide vertices) and one without (compact vertices).
TEST_F(VectorViewCache, pans_zooms_and_clips_draw_the_pixels_of_direct_frames) {
  std::vector<Frame> frames = {
      {"first", {48, 32}},
      {"right 3", {51, 32}},
      {"left 2, down 3", {49, 35}},
      {"unchanged", {49, 35}},
      {"half a pixel", {49.5f, 35}},
      {"up 5 from there", {49.5f, 30}},
      {"zoomed", {49.5f, 30}, 2},
      {"zoomed, moved 10 and -5", {59.5f, 25}, 2},
      {"zoomed, past the target", {259.5f, 25}, 2},
      {"clipped to a page", {260.5f, 24}, 2, {10, 8, 80, 50}},
      {"back to the first view", {48, 32}},
  };
  // Then a drag of whole-pixel steps: the kept pixels do not drift from direct frames.
  for (int i = 1; i <= 24; ++i) frames.push_back({"drag", {48.0f + float(i), 32.0f + float(i % 5) - 2}});
  // Strips taken between the frames: (frame, pixels drawn into the cache by it).
  const std::pair<std::size_t, std::uint64_t> strips[] = {
      {1, 3 * kHeight}, {2, 2 * kHeight + 3 * (kWidth - 2)}, {3, 0}, {5, 5 * kWidth},
      {7, 10 * kHeight + 5 * (kWidth - 10)}, {9, kHeight + (kWidth - 1)}};
  const std::vector<std::pair<std::uint32_t, bool>> stretches = {{1500, true}, {300, false}, {1200, true}};
  const std::shared_ptr<const view_2d::VectorMesh> meshes[] = {
      drawing(stretches, -60, -50, 216, 164),
      testing::compact_copy(*drawing(stretches, -60, -50, 216, 164, false))};
  ASSERT_FALSE(meshes[0]->is_compact());
  ASSERT_TRUE(meshes[1]->is_compact());
  for (const auto& mesh : meshes)
  for (const gpu::TextureFormat format : {gpu::TextureFormat::rgba8_unorm, gpu::TextureFormat::rgba8_srgb}) {
    SCOPED_TRACE(mesh->is_compact() ? "compact" : "wide");
    auto state = shell::testing::validated_headless_render_state(messages, format);
    ASSERT_TRUE(state) << state.error();
    state_ = std::move(*state);
    state_.output_sample_count = 4;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> counts;
    const auto cached = draw(mesh, frames, true, &counts);
    const auto direct = draw(mesh, frames, false, nullptr);
    const std::uint64_t drawn_px = counts.back().first;
    ASSERT_EQ(cached.size(), frames.size());
    ASSERT_EQ(direct.size(), frames.size());
    for (std::size_t f = 0; f < frames.size(); ++f) {
      ASSERT_EQ(cached[f].size(), kWidth * kHeight * 4u) << frames[f].name;
      ASSERT_EQ(direct[f].size(), cached[f].size()) << frames[f].name;
      // The cache rounds the drawing to 8 bits once more before blending it over the background,
      // and a kept pixel was drawn by a frame whose transform differs from this one's by a whole-
      // pixel shift in real numbers, not always in floats: the few triangle edges that lie within
      // a rounding of a sample are allowed to cover it in one image and not in the other.
      std::size_t differing = 0;
      for (std::size_t i = 0; i < cached[f].size(); i += 4) {
        int d = 0;
        for (int c = 0; c < 4; ++c) d = std::max(d, std::abs(cached[f][i + c] - direct[f][i + c]));
        differing += d > 2;
      }
      EXPECT_LE(differing, kWidth * kHeight / 200) << frames[f].name << ", format " << int(format);
      const bool moved = f > 0 && (frames[f].origin[0] != frames[f - 1].origin[0] ||
                                   frames[f].origin[1] != frames[f - 1].origin[1] ||
                                   frames[f].ratio != frames[f - 1].ratio);
      if (moved) {
        EXPECT_NE(direct[f], direct[f - 1]) << frames[f].name << " shows nothing new";
      }
    }
    for (const auto& [frame, pixels] : strips) {
      EXPECT_EQ(counts[frame].first - counts[frame - 1].first, pixels) << frames[frame].name;
      // A strip draws only the triangles that reach it.
      EXPECT_LT(counts[frame].second - counts[frame - 1].second, mesh->indices.size() / 2) << frames[frame].name;
    }
    // Five views are drawn whole; the strips of the other thirty frames add less than two more.
    EXPECT_LT(drawn_px, 7 * kWidth * kHeight);
    TearDown();
  }
}

// A full redraw of the cache drawn in pieces, submitted one after the other, gives the bytes of
// one pass at 4x multisampling; strips of a pan stay in one pass; a drawing at the piece size is
// drawn whole.
TEST_F(VectorViewCache, full_redraws_in_pieces_draw_the_pixels_of_one_pass) {
  auto state = shell::testing::validated_headless_render_state(messages, gpu::TextureFormat::rgba8_unorm);
  ASSERT_TRUE(state) << state.error();
  state_ = std::move(*state);
  state_.output_sample_count = 4;
  const std::vector<Frame> frames = {{"first", {48, 32}},
                                     {"right 3", {51, 32}},
                                     {"zoomed", {51, 32}, 2},
                                     {"zoomed out, clipped to a page", {50, 30}, 1.5f, {10, 8, 80, 50}}};
  const auto mesh = drawing({{1500, true}, {300, false}, {1200, true}}, -60, -50, 216, 164);
  const auto all = std::uint32_t(mesh->indices.size());
  const std::uint32_t piece = 3 * 700;
  std::vector<std::uint32_t> one_submissions, split_submissions, whole_submissions;
  const auto one = draw(mesh, frames, true, nullptr, std::numeric_limits<std::uint32_t>::max(), &one_submissions);
  const auto split = draw(mesh, frames, true, nullptr, piece, &split_submissions);
  const auto whole = draw(mesh, frames, true, nullptr, all, &whole_submissions);
  const std::uint32_t pieces = (all + piece - 1) / piece;
  EXPECT_EQ(one_submissions, (std::vector<std::uint32_t>{1, 1, 1, 1}));
  EXPECT_EQ(split_submissions, (std::vector<std::uint32_t>{pieces, 1, pieces, pieces}));
  EXPECT_EQ(whole_submissions, one_submissions);
  ASSERT_EQ(one.size(), frames.size());
  ASSERT_EQ(split.size(), frames.size());
  for (std::size_t f = 0; f < frames.size(); ++f) {
    ASSERT_FALSE(one[f].empty()) << frames[f].name;
    EXPECT_TRUE(one[f] == split[f]) << frames[f].name;
    EXPECT_TRUE(one[f] == whole[f]) << frames[f].name;
    if (f > 0) {
      EXPECT_NE(one[f], one[f - 1]) << frames[f].name;
    }
  }
}

}  // namespace
}  // namespace korvaine::gpu_renderer

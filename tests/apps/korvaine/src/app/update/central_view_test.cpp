// paint_central_view driven through ImGui's input without a window: each frame sets the
// pointer, buttons, wheel and modifiers in ImGuiIO, lays out the central panel and calls the
// view, as the per-frame update does. Without a shell frame the drawing's meshes are not
// painted; the measurement and its painting run in full.
#include "apps/korvaine/src/app/update/central_view.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <cmath>
#include <limits>
#include <random>

#include "apps/korvaine/src/app/measure/segment_tree.h"

namespace korvaine::app {
namespace {

using geometry::Point;
using geometry::ScreenPoint;
using geometry2d::DrawingItem;
using geometry2d::Line;

struct Input {
  float x = 0, y = 0;
  bool primary = false, secondary = false, shift = false;
  float wheel = 0;
};

DrawingItem item_of(const std::vector<Line>& lines) {
  geometry2d::GeometryList list;
  for (const Line& l : lines) list.emplace_back(l);
  return geometry2d::new_drawing_item("0", std::move(list), {});
}

class CentralViewFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = {1000, 700};
    io.IniFilename = nullptr;
    io.Fonts->AddFontDefault();
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  }
  void TearDown() override { ImGui::DestroyContext(); }

  void open(std::vector<DrawingItem> items, document::Extents2d extents) {
    auto model = std::make_shared<document::LoadedModel>();
    model->items = std::move(items);
    model->view_extents = extents;
    state.model = model;
    set_measure_mode(state, true);
  }

  // One frame with this input, as the update lays out the central panel.
  void frame(const Input& in) {
    ImGuiIO& io = ImGui::GetIO();
    io.DeltaTime = 1.0f / 60;
    io.MousePos = {in.x, in.y};
    io.MouseDown[0] = in.primary;
    io.MouseDown[1] = in.secondary;
    io.MouseWheel = in.wheel;
    io.KeyShift = in.shift;
    ImGui::NewFrame();
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {0, 0});
    ImGui::Begin("central_panel", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove);
    CentralViewFrame view;
    UpdateContext u{state, window, context, hooks, Clock::now(), nullptr};
    paint_central_view(u, view);
    last_view = view.view;
    ImGui::End();
    ImGui::PopStyleVar();
    ImGui::Render();
  }
  // A frame of hovering, a press, and a release at the same point.
  void click(ScreenPoint p, bool secondary = false) {
    frame({p[0], p[1]});
    frame({p[0], p[1], !secondary, secondary});
    frame({p[0], p[1]});
  }
  ScreenPoint screen_of(Point p) const {
    const geometry::ViewMapping2d mapping{.view = last_view,
                                          .extents = state.model->view_extents,
                                          .zoom = state.view.zoom_factor,
                                          .pan = {state.view.pan_x, state.view.pan_y}};
    return geometry::world_to_screen_2d(p, mapping);
  }

  ViewerState state;
  WindowState window;
  shell::Context context;
  UpdateHooks hooks;
  geometry::ViewRect last_view;
};

TEST_F(CentralViewFrames, a_grabbed_ruler_end_follows_the_drag_and_snaps_to_a_vertex) {
  open({item_of({{{0, 0}, {100, 0}}, {{0, 0}, {0, 60}}, {{70, 40}, {90, 40}}})}, {0, 0, 100, 60});
  frame({500, 350});
  click(screen_of({100, 0}));
  click(screen_of({0, 60}));
  ASSERT_EQ(state.measurement.rulers.size(), 1u);
  // Press on the ruler's end at (0, 60) and drag it to near (70, 40).
  const ScreenPoint from = screen_of({0, 60}), to = screen_of({70, 40});
  frame({from[0], from[1]});
  frame({from[0], from[1], true});
  EXPECT_TRUE(state.measurement.grabbed_end);
  for (int i = 1; i <= 10; ++i) {
    const float t = float(i) / 10;
    frame({from[0] + t * (to[0] + 3 - from[0]), from[1] + t * (to[1] + 2 - from[1]), true});
  }
  frame({to[0] + 3, to[1] + 2});
  ASSERT_EQ(state.measurement.rulers.size(), 1u);
  EXPECT_EQ(state.measurement.rulers[0].start, (Point{100, 0}));
  EXPECT_EQ(state.measurement.rulers[0].end, (Point{70, 40}));
  EXPECT_FALSE(state.measurement.grabbed_end);
  EXPECT_FALSE(state.measurement.pending_start);  // the drag was no click
  EXPECT_EQ(state.view.pan_x, 0.0f);
}

TEST_F(CentralViewFrames, a_shift_click_takes_no_foot_and_rounds_to_15_degrees) {
  open({item_of({{{0, 0}, {100, 0}}, {{50, 10}, {50, 60}}})}, {0, 0, 100, 60});
  frame({500, 350});
  click(screen_of({20, 30}));  // no snap: a free start
  ASSERT_TRUE(state.measurement.pending_start);
  // The foot from the start onto the vertical edge lies at (50, 30); with Shift the pointer's
  // direction (about 2°) rounds to 0° and the length is the pointer's distance.
  const ScreenPoint p = screen_of({50.5, 31});
  frame({p[0], p[1], false, false, true});
  frame({p[0], p[1], true, false, true});
  frame({p[0], p[1], false, false, true});
  ASSERT_EQ(state.measurement.rulers.size(), 1u);
  const MeasurementRuler& r = state.measurement.rulers[0];
  EXPECT_NEAR(r.end.y, r.start.y, 1e-9);
  EXPECT_GT(r.end.x, 50.0);
  EXPECT_NE(r.end, (Point{50, 30}));
  EXPECT_FALSE(r.perpendicular_at_end);
}

TEST_F(CentralViewFrames, measure_off_lets_a_primary_drag_pan_above_zoom_1) {
  open({item_of({{{0, 0}, {100, 0}}})}, {0, 0, 100, 60});
  set_measure_mode(state, false);
  frame({500, 350});
  frame({500, 350, false, false, false, 3});  // three notches in
  EXPECT_NEAR(state.view.zoom_factor, std::exp(0.24f), 1e-5);
  frame({500, 350, true});
  for (int i = 1; i <= 20; ++i) frame({500.0f + 2 * i, 350, true});
  frame({540, 350});
  EXPECT_GT(state.view.pan_x, 30.0f);
  EXPECT_LE(state.view.pan_x, 40.0f);
  EXPECT_TRUE(state.view_change_time);
}

// A million drawing segments among NaN, infinite and 1e300 coordinates, measured under a sweep
// of the pointer with clicks, drags and wheel steps.
TEST_F(CentralViewFrames, a_hostile_million_segment_drawing_measures_without_fault) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  std::mt19937 random(11);
  std::uniform_real_distribution<double> at(0, 1000), step(-3, 3);
  std::vector<DrawingItem> items;
  std::size_t finite_lines = 0;
  for (int i = 0; i < 1250; ++i) {
    std::vector<Line> lines;
    for (int j = 0; j < 1000; ++j) {
      const Point a{at(random), at(random)};
      Line l{a, {a.x + step(random), a.y + step(random)}};
      switch ((i * 1000 + j) % 10) {
        case 0: l.start.x = nan; break;
        case 1: l.end.y = inf; break;
        case 2: l.end = {1e300, -1e300}; break;
        default: ++finite_lines;
      }
      lines.push_back(l);
    }
    items.push_back(item_of(lines));
  }
  open(std::move(items), {0, 0, 1000, 1000});
  ASSERT_GT(state.measurement.snap_vertices.size(), 1000000u);

  std::mt19937 sweep(5);
  std::uniform_real_distribution<float> x(-50, 1050), y(-50, 750);
  for (int f = 0; f < 240; ++f) {
    Input in{x(sweep), y(sweep)};
    in.primary = f % 12 == 3 || (f % 40 >= 20 && f % 40 < 26);
    in.shift = f % 7 == 0;
    if (f == 100) in.wheel = 4;
    if (f == 180) in.wheel = -6;
    frame(in);
  }
  const auto& cache = state.measurement.segment_cache;
  ASSERT_TRUE(cache);
  // The 1e300 lines count among the segments; the non-finite ones are left out.
  EXPECT_GE(cache->segments.size(), finite_lines);
  EXPECT_GE(cache->segments.size(), 1000000u);
  const double n = double(cache->segments.size());
  EXPECT_LE(measure::segment_tree_depth(cache->tree), std::size_t(std::ceil(std::log2(n / 12))) + 1);
  EXPECT_GE(state.measurement.segment_cache_builds, 2u);
  EXPECT_FALSE(state.measurement.rulers.empty());
  for (const MeasurementRuler& r : state.measurement.rulers) {
    EXPECT_TRUE(std::isfinite(r.start.x) && std::isfinite(r.start.y) && std::isfinite(r.end.x) &&
                std::isfinite(r.end.y));
  }
}

}  // namespace
}  // namespace korvaine::app

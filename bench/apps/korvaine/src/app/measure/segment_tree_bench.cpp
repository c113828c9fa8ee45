// The snapping index of a million-chord drawing: the tree build the central view runs whenever
// the view scale leaves its band, the same build with a full sort at every level (the split by
// selection must stay well ahead of it), and one snap query.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>

#include "apps/korvaine/src/app/measure/segment_tree.h"

namespace korvaine::app::measure {
namespace {

std::vector<SnapSegment> random_segments(std::size_t n) {
  std::mt19937 random(3);
  std::uniform_real_distribution<double> at(0, 10000), step(-5, 5);
  std::vector<SnapSegment> segments;
  segments.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Point a{at(random), at(random)}, b{a.x + step(random), a.y + step(random)};
    segments.push_back({{std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.x, b.x), std::max(a.y, b.y)}, a, b, i});
  }
  return segments;
}

void BM_build_segment_tree(benchmark::State& state) {
  const std::vector<SnapSegment> source = random_segments(std::size_t(state.range(0)));
  for (auto _ : state) {
    std::vector<SnapSegment> segments = source;
    const SegmentTree tree = build_segment_tree(segments);
    benchmark::DoNotOptimize(tree.nodes.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_build_segment_tree)->Arg(1000000)->Unit(benchmark::kMillisecond);

// The reference: every inner node sorted whole by its key.
std::size_t build_sorted(std::span<SnapSegment> s, std::size_t base, std::vector<SegmentTreeNode>& nodes) {
  const std::size_t index = nodes.size();
  Extents2d b{1e308, 1e308, -1e308, -1e308};
  for (const SnapSegment& x : s) {
    b = {std::min(b.min_x, x.bounds.min_x), std::min(b.min_y, x.bounds.min_y), std::max(b.max_x, x.bounds.max_x),
         std::max(b.max_y, x.bounds.max_y)};
  }
  nodes.push_back({.bounds = b, .leaf = true, .start = base, .end = base + s.size()});
  if (s.size() <= segment_tree_leaf_size) return index;
  const bool tall = b.max_y - b.min_y > b.max_x - b.min_x;
  std::sort(s.begin(), s.end(), [&](const SnapSegment& p, const SnapSegment& q) {
    return tall ? p.bounds.min_y + p.bounds.max_y < q.bounds.min_y + q.bounds.max_y
                : p.bounds.min_x + p.bounds.max_x < q.bounds.min_x + q.bounds.max_x;
  });
  const std::size_t half = s.size() / 2;
  const std::size_t first = build_sorted(s.first(half), base, nodes);
  const std::size_t second = build_sorted(s.subspan(half), base + half, nodes);
  nodes[index].leaf = false;
  nodes[index].first = first;
  nodes[index].second = second;
  return index;
}

void BM_build_segment_tree_full_sorts(benchmark::State& state) {
  const std::vector<SnapSegment> source = random_segments(std::size_t(state.range(0)));
  for (auto _ : state) {
    std::vector<SnapSegment> segments = source;
    std::vector<SegmentTreeNode> nodes;
    build_sorted(segments, 0, nodes);
    benchmark::DoNotOptimize(nodes.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_build_segment_tree_full_sorts)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_nearest_segment_query(benchmark::State& state) {
  std::vector<SnapSegment> segments = random_segments(1000000);
  const SegmentTree tree = build_segment_tree(segments);
  std::mt19937 random(9);
  std::uniform_real_distribution<double> at(0, 10000);
  for (auto _ : state) {
    SegmentHits hits;
    nearest_segment_in_tree(tree, segments, 0, Point{at(random), at(random)}, hits, {at(random), at(random)}, 100);
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_nearest_segment_query);

}  // namespace
}  // namespace korvaine::app::measure

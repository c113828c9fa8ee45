// Fill by a sweep over the outline's points in (y, x) order. The active edges at the sweep
// point are kept in order; those with the fill on one side only are boundary edges, and the
// filled space between two neighbouring boundary edges (a span) belongs to one y-monotone
// polygon that is triangulated while its points arrive (the chain of points not yet cut off is
// kept as a stack), so the triangles use only the outline's own points. Where a span splits
// around a new point or two spans merge below a point, a diagonal to the span's last point
// keeps every polygon monotone. Edges that cross are split at the crossing, and an edge another
// point lies on is split at that point: every point on an edge is a vertex of the triangles on
// both sides of it, so the mesh has no T-junctions.
//
// Points of one height are taken left to right, as if the sweep line were tilted by an
// infinitesimal angle: horizontal edges are edges like any other, running toward larger x.
// Arithmetic is in f64 on f32 input; crossings are rounded to f32 where they are found, so every
// sweep point is an output position.
//
// Only new neighbours in the active order are tested for a crossing. The active edges are a list
// scanned at every point while few are active at a time, as in glyphs and ordinary shapes; once
// many are, the sweep moves them into a balanced tree in their left-to-right order and their
// bottoms into a heap, so that a sweep point is found, and its edges located, inserted and
// removed, in time logarithmic in the number of active edges.

#include <algorithm>
#include <boost/intrusive/avltree.hpp>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>

#include "libs/base/f32_rounding.h"
#include "libs/path_tessellator/path_tessellator.h"

namespace korvaine::tess {

namespace {

constexpr std::uint32_t none = std::numeric_limits<std::uint32_t>::max();

struct SweepPoint {
  double x, y;
};

bool precedes(SweepPoint a, SweepPoint b) { return a.y < b.y || (a.y == b.y && a.x < b.x); }
bool same(SweepPoint a, SweepPoint b) { return a.x == b.x && a.y == b.y; }

// What lies right of an active edge up to the next one: a polygon being built when the span is
// filled, and, below a point where two filled spans merged, the right one of the two polygons
// until the next point in the span joins them by a diagonal.
struct Span {
  std::uint32_t region = none;
  std::uint32_t partner = none;
};

struct Edge {
  SweepPoint top, bottom;  // top precedes bottom
  int winding;             // +1 when the path runs from top to bottom, else -1
  Span span;
  int right_winding = 0;   // the winding number right of the edge: set when it becomes active
  double slope = 0;        // x per y; 0 for a horizontal edge
  double x_tolerance = 0;  // the x distance at one height that is the tolerance across the edge
  bool boundary = false;   // filled on one side only: set when the edge becomes active
  // The outline edge this one is a piece of. The pieces of one outline edge follow each other
  // down the sweep, one ending at the point where the next starts, so at most one of them is
  // active at a time and the outline edge's tree node serves them all.
  std::uint32_t origin = 0;

  // x at a height within the edge's.
  double x_at(double y) const { return top.x + (y - top.y) * slope; }
};

enum class Side : std::uint8_t { top, left, right };

// The tree node of an active edge. The tree is ordered by position only: edges are inserted
// where the sweep located them, never by comparing them, since rounding may leave two active
// edges a tolerance out of order.
struct ActiveNode : boost::intrusive::avl_set_base_hook<
                        boost::intrusive::optimize_size<true>,
                        boost::intrusive::link_mode<boost::intrusive::normal_link>> {
  std::uint32_t edge = 0;
};
using ActiveEdges =
    boost::intrusive::avltree<ActiveNode, boost::intrusive::constant_time_size<false>>;

// An active edge's bottom as it was when the edge became active or was last cut short: an entry
// whose edge has been cut short since is stale and left out when it comes up.
struct Bottom {
  SweepPoint point;
  std::uint32_t edge;
};

// One point of a polygon's stack: the vertex, the entry below it and the chain it is on.
struct StackEntry {
  std::uint32_t vertex;
  std::uint32_t below;
  Side side;
};

class Sweep {
 public:
  // Prepares a new fill, keeping the capacity of earlier ones.
  void reset(const FillOptions& options);
  // Fills a path of one convex sub-path without the sweep; false, with nothing written, for
  // any other path.
  bool fill_convex(const Path& path);
  base::Result<void> run(const Path& path);
  // Whether this workspace holds so much memory that it should not be kept for reuse.
  bool is_large() const {
    return stack_.capacity() > (1u << 20) || edges_.capacity() > (1u << 18) ||
           tree_.bottoms.capacity() > (1u << 18);
  }
  std::vector<std::uint32_t>& remap() { return remap_; }
  const std::vector<Point>& vertices() const { return vertices_; }
  const std::vector<std::uint32_t>& indices() const { return indices_; }

 private:
  void collect_edges(const Path& path);
  std::string limit_error(const char* what, std::uint64_t limit) const;
  bool is_inside(int winding) const {
    return rule_ == FillRule::non_zero ? winding != 0 : (winding & 1) != 0;
  }
  bool passes_through(const Edge& edge, SweepPoint p) const;
  std::uint32_t event_vertex();
  void set_line(Edge& edge) const;
  void queue_edge(std::uint32_t edge);
  // The order of the heap of edges not yet reached: the first top on top.
  auto starts_later() const {
    return [this](std::uint32_t a, std::uint32_t b) { return precedes(edges_[b].top, edges_[a].top); };
  }
  bool next_start(SweepPoint& top) const;
  std::uint32_t take_start(SweepPoint p);
  bool meets(const Edge& edge, SweepPoint p) const {
    return same(edge.bottom, p) || passes_through(edge, p);
  }

  // The active edges while few are active at a time: a list, scanned at every point, which for
  // a few edges is cheaper than any search.
  struct ActiveList {
    using Position = std::vector<std::uint32_t>::iterator;
    std::vector<std::uint32_t> edges;

    Position begin() { return edges.begin(); }
    Position end() { return edges.end(); }
    static std::uint32_t edge_at(Position at) { return *at; }
    // The next point: p, when `starts` says an edge not yet reached starts there, or the first
    // bottom of an active edge before it. False when there is neither.
    bool next_point(const Sweep& sweep, bool starts, SweepPoint& p);
    void locate(Sweep& sweep, SweepPoint p, Position& first, Position& last);
    // Puts the starting edges in place of [first, last); returns the first of them and the
    // position after them.
    std::pair<Position, Position> replace(Sweep& sweep, Position first, Position last);
    void cut_short(const Sweep&, std::uint32_t) {}
  };

  // The active edges once many are active: a tree in their left-to-right order, and their
  // bottoms in a heap, so that a point is found and its edges located, inserted and removed in
  // time logarithmic in the number of active edges.
  struct ActiveTree {
    using Position = ActiveEdges::iterator;
    ActiveEdges edges;
    std::vector<ActiveNode> nodes;  // one per outline edge
    std::vector<Bottom> bottoms;    // heap of the active edges' bottoms, the first on top

    Position begin() { return edges.begin(); }
    Position end() { return edges.end(); }
    static std::uint32_t edge_at(Position at) { return at->edge; }
    bool next_point(const Sweep& sweep, bool starts, SweepPoint& p);
    void locate(Sweep& sweep, SweepPoint p, Position& first, Position& last);
    std::pair<Position, Position> replace(Sweep& sweep, Position first, Position last);
    // The edge's bottom has moved up to a crossing.
    void cut_short(const Sweep& sweep, std::uint32_t edge) { push_bottom(sweep, edge); }
    // Takes over the list's edges, in their order.
    void take(const Sweep& sweep, const ActiveList& list);

   private:
    static auto ends_later() {
      return [](const Bottom& a, const Bottom& b) { return precedes(b.point, a.point); };
    }
    void push_bottom(const Sweep& sweep, std::uint32_t edge) {
      bottoms.push_back(Bottom{sweep.edges_[edge].bottom, edge});
      std::push_heap(bottoms.begin(), bottoms.end(), ends_later());
    }
    void pop_bottom() {
      std::pop_heap(bottoms.begin(), bottoms.end(), ends_later());
      bottoms.pop_back();
    }
  };

  template <class Active>
  base::Result<void> sweep(Active& active);
  std::uint32_t split_edge(std::uint32_t edge, SweepPoint at);
  template <class Active>
  base::Result<void> split_crossing(Active& active, std::uint32_t left, std::uint32_t right);
  template <class Active>
  void update_spans(Active& active, typename Active::Position lo,
                    typename Active::Position ending_end);

  std::uint32_t open_region(std::uint32_t vertex);
  void add_to_region(std::uint32_t region, std::uint32_t vertex, Side side);
  void close_region(std::uint32_t region, std::uint32_t vertex);
  void emit_against_chain(std::uint32_t upper, std::uint32_t lower, std::uint32_t vertex, Side chain);
  double orientation(std::uint32_t a, std::uint32_t b, std::uint32_t c) const;

  FillRule rule_ = FillRule::non_zero;
  FillLimits limits_;
  std::vector<Edge> edges_;
  std::size_t sorted_count_ = 0;      // edges_[0, sorted_count_): the outline's, by top point
  std::size_t next_sorted_ = 0;       // the first of them not yet reached
  std::vector<std::uint32_t> queue_;  // heap of later edges not yet reached, by top point
  // Edges crossing the sweep line, left to right: the list while it holds up to
  // list_active_count of them, the tree from then on.
  static constexpr std::size_t list_active_count = 64;
  ActiveList list_;
  ActiveTree tree_;
  std::vector<std::uint32_t> starting_;                     // edges starting at the current point
  std::vector<std::uint32_t> bounds_above_, bounds_below_;  // their boundary edges
  std::vector<StackEntry> stack_;        // entries of every polygon's stack
  std::vector<std::uint32_t> regions_;   // top stack entry of each polygon
  std::vector<Point> vertices_;
  std::vector<std::uint32_t> indices_;
  std::vector<Point> ring_;
  std::vector<std::uint32_t> corners_;  // of a convex outline
  std::vector<std::uint32_t> remap_;
  SweepPoint point_{};                 // the current sweep point
  std::uint32_t point_vertex_ = none;  // its vertex, made when first used
  std::uint64_t crossings_ = 0;
  std::uint64_t crossing_limit_ = 0;
  std::uint64_t visits_ = 0;  // active edges the sweep's points have visited, and tree steps
  std::uint64_t visit_limit_ = 0;
  double tolerance_ = 0;  // distance below which a point counts as lying on an edge
};

void Sweep::reset(const FillOptions& options) {
  rule_ = options.fill_rule;
  limits_ = options.limits;
  edges_.clear();
  queue_.clear();
  list_.edges.clear();
  tree_.edges.clear();  // constant time: the nodes need no unlinking
  tree_.bottoms.clear();
  starting_.clear();
  stack_.clear();
  regions_.clear();
  vertices_.clear();
  indices_.clear();
  crossings_ = 0;
  visits_ = 0;
}

// Most fills of a drawing are circles, rectangles and ellipses: one convex outline, filled
// alike by both rules, whose triangles need no sweep. Its corners are taken from the top down
// along both sides, each with a triangle to the last corner of either side: the triangles the
// sweep makes of it (the colours of a gradient fill are interpolated over them), without the
// sweep's cost. A point exactly on the line of its neighbours lies on the outline, where no
// other triangle of the fill meets it, and is left out.
bool Sweep::fill_convex(const Path& path) {
  if (path.sub_paths.size() != 1) return false;
  const SubPath sub = path.sub_paths[0];
  if (static_cast<std::size_t>(sub.first) + sub.count > path.points.size()) return false;
  std::vector<Point>& ring = vertices_;
  for (std::uint32_t i = 0; i < sub.count; ++i) {
    const Point p = path.points[sub.first + i];
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) continue;
    if (!ring.empty() && ring.back().x == p.x && ring.back().y == p.y) continue;
    ring.push_back(p);
  }
  while (ring.size() > 1 && ring.back().x == ring.front().x && ring.back().y == ring.front().y) ring.pop_back();
  const std::size_t n = ring.size();
  // Convex and simple: every turn the same way, and the direction along x and along y each
  // reverses twice at most (an outline winding twice, or running back on itself, reverses more).
  int turn_sign = 0;
  int x_changes = 0, y_changes = 0, x_sign = 0, y_sign = 0;
  const auto count_change = [](double d, int& sign, int& changes) {
    const int s = (d > 0) - (d < 0);
    if (s == 0) return;
    if (sign != 0 && s != sign) ++changes;
    sign = s;
  };
  for (std::size_t pass = 0; pass < 2; ++pass) {
    // The first pass finds the signs the outline ends with, so the second counts the cyclic changes.
    if (pass == 1) x_changes = y_changes = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const Point a = ring[i], b = ring[(i + 1) % n];
      count_change(double{b.x} - a.x, x_sign, x_changes);
      count_change(double{b.y} - a.y, y_sign, y_changes);
    }
  }
  if (n < 3 || x_changes > 2 || y_changes > 2) {
    ring.clear();
    return false;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const double turn = orientation(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>((i + 1) % n),
                                    static_cast<std::uint32_t>((i + 2) % n));
    const int s = (turn > 0) - (turn < 0);
    if (s != 0 && turn_sign != 0 && s != turn_sign) {
      ring.clear();
      return false;
    }
    if (s != 0) turn_sign = s;
  }
  // All points on one line fill nothing, as in the sweep.
  if (turn_sign == 0) return true;
  std::vector<std::uint32_t>& corners = corners_;
  corners.clear();
  for (std::size_t i = 0; i < n; ++i) {
    if (orientation(static_cast<std::uint32_t>((i + n - 1) % n), static_cast<std::uint32_t>(i),
                    static_cast<std::uint32_t>((i + 1) % n)) != 0) {
      corners.push_back(static_cast<std::uint32_t>(i));
    }
  }
  const std::size_t m = corners.size();
  if (m < 3) return true;
  const auto sweep_point = [&](std::size_t k) {
    const Point p = ring[corners[k]];
    return SweepPoint{p.x, p.y};
  };
  std::size_t top = 0;
  for (std::size_t k = 1; k < m; ++k) {
    if (precedes(sweep_point(k), sweep_point(top))) top = k;
  }
  // The sides run from the top forward and backward along the outline.
  std::size_t forward = top, backward = top;
  for (std::size_t taken = 1; taken < m; ++taken) {
    const std::size_t next_forward = (forward + 1) % m, next_backward = (backward + m - 1) % m;
    const bool take_forward = next_forward == next_backward ||
                              precedes(sweep_point(next_forward), sweep_point(next_backward));
    const std::size_t next = take_forward ? next_forward : next_backward;
    if (forward != backward) {
      // The sweep's orientation, negative, for every triangle.
      std::uint32_t a = corners[next], b = corners[forward], c = corners[backward];
      if (orientation(a, b, c) > 0) std::swap(b, c);
      indices_.insert(indices_.end(), {a, b, c});
    }
    (take_forward ? forward : backward) = next;
  }
  return true;
}

void Sweep::collect_edges(const Path& path) {
  double extent = 0;
  std::vector<Point>& ring = ring_;
  for (const SubPath& sub : path.sub_paths) {
    if (static_cast<std::size_t>(sub.first) + sub.count > path.points.size()) continue;
    ring.clear();
    for (std::uint32_t i = 0; i < sub.count; ++i) {
      const Point p = path.points[sub.first + i];
      if (std::isfinite(p.x) && std::isfinite(p.y)) ring.push_back(p);
    }
    if (ring.size() < 3) continue;
    for (std::size_t i = 0; i < ring.size(); ++i) {
      const SweepPoint a{ring[i].x, ring[i].y};
      const Point next = ring[(i + 1) % ring.size()];
      const SweepPoint b{next.x, next.y};
      extent = std::max({extent, std::fabs(a.x), std::fabs(a.y)});
      if (same(a, b)) continue;
      if (precedes(a, b)) {
        edges_.push_back(Edge{a, b, 1, {}});
      } else {
        edges_.push_back(Edge{b, a, -1, {}});
      }
    }
  }
  // Two f32 steps at the largest coordinate: a point closer to an edge than that is on it, as
  // far as f32 output can tell (a crossing rounded to f32 moves its edges by up to one step).
  tolerance_ = extent * 0x1p-22;
  for (std::size_t i = 0; i < edges_.size(); ++i) {
    set_line(edges_[i]);
    edges_[i].origin = static_cast<std::uint32_t>(i);
  }
  std::sort(edges_.begin(), edges_.end(), [](const Edge& a, const Edge& b) { return precedes(a.top, b.top); });
  sorted_count_ = edges_.size();
  next_sorted_ = 0;
  const std::uint64_t counted = std::max<std::uint64_t>(sorted_count_, limits_.min_edge_count);
  const auto scaled = [counted](std::uint64_t per_edge, std::uint64_t cap) {
    return per_edge != 0 && counted > cap / per_edge ? cap : std::min(cap, counted * per_edge);
  };
  crossing_limit_ = scaled(limits_.crossings_per_edge, limits_.max_crossings);
  visit_limit_ = scaled(limits_.visits_per_edge, limits_.max_visits);
}

std::string Sweep::limit_error(const char* what, std::uint64_t limit) const {
  return "Fill exceeds the limit of " + std::to_string(limit) + " " + what + " for an outline of " +
         std::to_string(sorted_count_) + " edges";
}

void Sweep::set_line(Edge& edge) const {
  const double dy = edge.bottom.y - edge.top.y;
  edge.slope = dy > 0 ? (edge.bottom.x - edge.top.x) / dy : 0;
  edge.x_tolerance = tolerance_ * std::sqrt(1 + edge.slope * edge.slope);
}

// The top of the next edge not yet reached, if any.
bool Sweep::next_start(SweepPoint& top) const {
  bool found = false;
  if (next_sorted_ < sorted_count_) {
    top = edges_[next_sorted_].top;
    found = true;
  }
  if (!queue_.empty() && (!found || precedes(edges_[queue_.front()].top, top))) {
    top = edges_[queue_.front()].top;
    found = true;
  }
  return found;
}

// The next edge not yet reached that starts at p, or none.
std::uint32_t Sweep::take_start(SweepPoint p) {
  if (next_sorted_ < sorted_count_ && same(edges_[next_sorted_].top, p)) {
    return static_cast<std::uint32_t>(next_sorted_++);
  }
  if (!queue_.empty() && same(edges_[queue_.front()].top, p)) {
    std::pop_heap(queue_.begin(), queue_.end(), starts_later());
    const std::uint32_t edge = queue_.back();
    queue_.pop_back();
    return edge;
  }
  return none;
}

void Sweep::queue_edge(std::uint32_t edge) {
  queue_.push_back(edge);
  std::push_heap(queue_.begin(), queue_.end(), starts_later());
}

bool Sweep::ActiveList::next_point(const Sweep& sweep, bool starts, SweepPoint& p) {
  if (!starts) {
    if (edges.empty()) return false;
    p = sweep.edges_[edges[0]].bottom;
  }
  for (std::uint32_t e : edges) {
    if (precedes(sweep.edges_[e].bottom, p)) p = sweep.edges_[e].bottom;
  }
  return true;
}

// The active edges that end at p or run through it, [first, last); an empty range where p
// falls between two edges. They must be neighbours: an edge the active order puts between two
// of them runs through p within rounding, and is split too.
void Sweep::ActiveList::locate(Sweep& sweep, SweepPoint p, Position& first, Position& last) {
  sweep.visits_ += edges.size();
  first = last = edges.end();
  for (Position i = edges.begin(); i != edges.end(); ++i) {
    if (sweep.meets(sweep.edges_[*i], p)) {
      if (first == edges.end()) first = i;
      last = i + 1;
    }
  }
  if (first == edges.end()) {
    first = edges.begin();
    while (first != edges.end() && !(sweep.edges_[*first].x_at(p.y) > p.x)) ++first;
    last = first;
  }
}

std::pair<Sweep::ActiveList::Position, Sweep::ActiveList::Position> Sweep::ActiveList::replace(
    Sweep& sweep, Position first, Position last) {
  const std::vector<std::uint32_t>& starting = sweep.starting_;
  const std::ptrdiff_t lo = first - edges.begin(),
                       count = static_cast<std::ptrdiff_t>(starting.size());
  if (last - first == count) {
    std::copy(starting.begin(), starting.end(), first);
  } else {
    edges.insert(edges.erase(first, last), starting.begin(), starting.end());
  }
  return {edges.begin() + lo, edges.begin() + lo + count};
}

void Sweep::ActiveTree::take(const Sweep& sweep, const ActiveList& list) {
  // The tree is empty, so its nodes may move.
  nodes.resize(sweep.sorted_count_);
  for (std::uint32_t e : list.edges) {
    ActiveNode& node = nodes[sweep.edges_[e].origin];
    node.edge = e;
    edges.push_back(node);
    push_bottom(sweep, e);
  }
}

// Stale bottoms on top of the heap are dropped.
bool Sweep::ActiveTree::next_point(const Sweep& sweep, bool starts, SweepPoint& p) {
  while (!bottoms.empty()) {
    const Bottom& first = bottoms.front();
    if (same(sweep.edges_[first.edge].bottom, first.point)) {
      if (!starts || precedes(first.point, p)) p = first.point;
      return true;
    }
    pop_bottom();
  }
  return starts;
}

// As in the list, found by a search of the tree and a walk to either side. The bottoms at p,
// taken off the heap, tell how many edges end there: should rounding have put an edge that
// does not meet p between two of them, the whole tree is scanned as the list is.
void Sweep::ActiveTree::locate(Sweep& sweep, SweepPoint p, Position& first, Position& last) {
  std::size_t ending_count = 0;
  while (!bottoms.empty() && same(bottoms.front().point, p)) {
    if (same(sweep.edges_[bottoms.front().edge].bottom, p)) ++ending_count;
    pop_bottom();
  }
  // Left of p beyond the tolerance; an edge ending at p, or horizontal (it runs through every
  // point of its height between its ends), is not.
  const auto left_of = [&sweep](const ActiveNode& node, SweepPoint q) {
    ++sweep.visits_;
    const Edge& edge = sweep.edges_[node.edge];
    return !same(edge.bottom, q) && edge.top.y != edge.bottom.y &&
           edge.x_at(q.y) < q.x - edge.x_tolerance;
  };
  const Position at = edges.lower_bound(p, left_of);
  first = last = at;
  std::size_t found = 0;
  for (; first != edges.begin(); --first) {
    ++sweep.visits_;
    const Edge& edge = sweep.edges_[std::prev(first)->edge];
    if (!sweep.meets(edge, p)) break;
    found += same(edge.bottom, p);
  }
  for (; last != edges.end(); ++last) {
    ++sweep.visits_;
    const Edge& edge = sweep.edges_[last->edge];
    if (!sweep.meets(edge, p)) break;
    found += same(edge.bottom, p);
  }
  if (found >= ending_count) return;
  first = last = edges.end();
  for (Position i = edges.begin(); i != edges.end(); ++i) {
    ++sweep.visits_;
    if (sweep.meets(sweep.edges_[i->edge], p)) {
      if (first == edges.end()) first = i;
      last = std::next(i);
    }
  }
}

std::pair<Sweep::ActiveTree::Position, Sweep::ActiveTree::Position> Sweep::ActiveTree::replace(
    Sweep& sweep, Position first, Position last) {
  for (Position i = first; i != last; ++i) ++sweep.visits_;
  const Position after = edges.erase(first, last);
  Position first_new = after;
  for (std::uint32_t e : sweep.starting_) {
    ++sweep.visits_;
    ActiveNode& node = nodes[sweep.edges_[e].origin];
    node.edge = e;
    const Position inserted = edges.insert_before(after, node);
    if (first_new == after) first_new = inserted;
    push_bottom(sweep, e);
  }
  return {first_new, after};
}

// Whether an active edge that does not end at p runs through it, within the tolerance. An
// active horizontal edge always does: it spans every point of its height between its ends.
bool Sweep::passes_through(const Edge& edge, SweepPoint p) const {
  if (same(edge.bottom, p)) return false;
  if (edge.top.y == edge.bottom.y) return true;
  return std::fabs(edge.x_at(p.y) - p.x) <= edge.x_tolerance;
}

std::uint32_t Sweep::event_vertex() {
  if (point_vertex_ == none) {
    point_vertex_ = static_cast<std::uint32_t>(vertices_.size());
    vertices_.push_back(Point{static_cast<float>(point_.x), static_cast<float>(point_.y)});
  }
  return point_vertex_;
}

// Ends `edge` at `at` and returns the new edge that continues it from there.
std::uint32_t Sweep::split_edge(std::uint32_t edge, SweepPoint at) {
  Edge rest = edges_[edge];
  rest.top = at;
  rest.span = {};
  set_line(rest);
  edges_[edge].bottom = at;
  set_line(edges_[edge]);
  edges_.push_back(rest);
  return static_cast<std::uint32_t>(edges_.size() - 1);
}

// Splits two neighbouring edges, `left` left of `right` just after the sweep point, where they
// cross. A crossing computed at or before the sweep point (the two are already out of order by
// rounding) is moved just after it.
template <class Active>
base::Result<void> Sweep::split_crossing(Active& active, std::uint32_t left, std::uint32_t right) {
  const Edge& a = edges_[left];
  const Edge& b = edges_[right];
  // Edges from or to one point meet nowhere else (collinear ones are split at each other's ends).
  if (same(a.top, b.top) || same(a.bottom, b.bottom)) return {};
  if (std::max(a.top.x, a.bottom.x) < std::min(b.top.x, b.bottom.x)) return {};
  const double ax = a.bottom.x - a.top.x, ay = a.bottom.y - a.top.y;
  const double bx = b.bottom.x - b.top.x, by = b.bottom.y - b.top.y;
  const double denominator = ax * by - ay * bx;
  if (denominator == 0) return {};  // parallel: overlapping edges are split at each other's ends
  const double ox = b.top.x - a.top.x, oy = b.top.y - a.top.y;
  const double t = (ox * by - oy * bx) / denominator;
  const double u = (ox * ay - oy * ax) / denominator;
  if (!(t > 0 && t < 1 && u > 0 && u < 1)) return {};
  // The crossing is rounded to f32 at once, so that the sweep and the triangulation see the
  // positions the output has.
  SweepPoint at{base::round_to_f32(a.top.x + t * ax), base::round_to_f32(a.top.y + t * ay)};
  if (!precedes(point_, at)) {
    at = {std::nextafter(static_cast<float>(point_.x), std::numeric_limits<float>::infinity()), point_.y};
  }
  // A crossing at, past or within rounding of an end is that end lying on the other edge,
  // split when the sweep gets there.
  const auto near = [this](SweepPoint p, SweepPoint q) {
    return std::fabs(p.x - q.x) <= tolerance_ && std::fabs(p.y - q.y) <= tolerance_;
  };
  if (!precedes(at, a.bottom) || !precedes(at, b.bottom) || near(at, a.bottom) || near(at, b.bottom)) {
    return {};
  }
  if (++crossings_ > crossing_limit_)
    return base::make_error(limit_error("edge crossings", crossing_limit_));
  queue_edge(split_edge(left, at));
  queue_edge(split_edge(right, at));
  active.cut_short(*this, left);
  active.cut_short(*this, right);
  return {};
}

std::uint32_t Sweep::open_region(std::uint32_t vertex) {
  stack_.push_back(StackEntry{vertex, none, Side::top});
  regions_.push_back(static_cast<std::uint32_t>(stack_.size() - 1));
  return static_cast<std::uint32_t>(regions_.size() - 1);
}

double Sweep::orientation(std::uint32_t a, std::uint32_t b, std::uint32_t c) const {
  const Point pa = vertices_[a], pb = vertices_[b], pc = vertices_[c];
  return (double{pb.x} - pa.x) * (double{pc.y} - pa.y) - (double{pb.y} - pa.y) * (double{pc.x} - pa.x);
}

// The triangle of two consecutive stack points, `upper` swept before `lower`, both on `chain`,
// and a later point across from them; emitted with a negative orientation. A triangle of zero
// area covers nothing and is left out.
void Sweep::emit_against_chain(std::uint32_t upper, std::uint32_t lower, std::uint32_t vertex, Side chain) {
  const std::uint32_t b = chain == Side::right ? vertex : lower;
  const std::uint32_t c = chain == Side::right ? lower : vertex;
  if (orientation(upper, b, c) == 0) return;
  indices_.push_back(upper);
  indices_.push_back(b);
  indices_.push_back(c);
}

void Sweep::add_to_region(std::uint32_t region, std::uint32_t vertex, Side side) {
  std::uint32_t top = regions_[region];
  const StackEntry entry = stack_[top];
  if (entry.below != none && entry.side != side) {
    // A point on the other chain sees the whole stack: fan it, keep the last point and this one.
    for (std::uint32_t e = top; stack_[e].below != none; e = stack_[e].below) {
      emit_against_chain(stack_[stack_[e].below].vertex, stack_[e].vertex, vertex, entry.side);
    }
    stack_[top].below = none;  // no other polygon's stack holds this entry
  } else if (entry.below != none) {
    // A point on the same chain cuts off the stack's convex corners; a reflex or straight one
    // stops it, so points of a collinear run stay on the stack and become fan vertices.
    while (stack_[top].below != none) {
      const std::uint32_t upper = stack_[stack_[top].below].vertex, lower = stack_[top].vertex;
      const double turn = orientation(upper, lower, vertex);
      if (side == Side::left ? !(turn < 0) : !(turn > 0)) break;
      emit_against_chain(upper, lower, vertex, side);
      top = stack_[top].below;
    }
  }
  stack_.push_back(StackEntry{vertex, top, side});
  regions_[region] = static_cast<std::uint32_t>(stack_.size() - 1);
}

// The polygon's last point sees the whole stack.
void Sweep::close_region(std::uint32_t region, std::uint32_t vertex) {
  const std::uint32_t top = regions_[region];
  for (std::uint32_t e = top; stack_[e].below != none; e = stack_[e].below) {
    emit_against_chain(stack_[stack_[e].below].vertex, stack_[e].vertex, vertex, stack_[top].side);
  }
}

// The polygons around the current point. The ending edges are [lo, ending_end) of the active
// edges, the starting edges (in starting_, left to right) take their place. Only boundary edges,
// with the filled side on one hand and the unfilled on the other, bound polygons: spans of the
// fill divided by inner edges (overlapping sub-paths under the nonzero rule) are one polygon, and
// a point on no boundary edge is no vertex.
template <class Active>
void Sweep::update_spans(Active& active, typename Active::Position lo,
                         typename Active::Position ending_end) {
  using Position = typename Active::Position;
  const auto edge_at = [](Position at) { return Active::edge_at(at); };
  int winding = lo != active.begin() ? edges_[edge_at(std::prev(lo))].right_winding : 0;
  const bool left_inside = is_inside(winding);
  bounds_above_.clear();
  for (Position i = lo; i != ending_end; ++i) {
    if (edges_[edge_at(i)].boundary) bounds_above_.push_back(edge_at(i));
  }
  bounds_below_.clear();
  for (std::uint32_t e : starting_) {
    const bool inside_before = is_inside(winding);
    winding += edges_[e].winding;
    edges_[e].right_winding = winding;
    edges_[e].boundary = inside_before != is_inside(winding);
    edges_[e].span = {};
    if (edges_[e].boundary) bounds_below_.push_back(e);
  }
  if (bounds_above_.empty() && bounds_below_.empty()) return;

  // The nearest boundary edge on the left: inner edges between are passed one by one (the
  // list's scan of every point counts them already).
  std::uint32_t left_edge = none;
  for (Position i = lo; i != active.begin();) {
    --i;
    if constexpr (std::is_same_v<Active, ActiveTree>) ++visits_;
    if (edges_[edge_at(i)].boundary) {
      left_edge = edge_at(i);
      break;
    }
  }
  const Span left_span = left_edge != none ? edges_[left_edge].span : Span{};
  std::uint32_t left_region = none, right_region = none;
  if (bounds_above_.empty()) {
    if (left_span.region != none && left_span.partner != none) {
      // Below a merge: the diagonal from the merge point to here joins the two polygons' sides.
      left_region = left_span.region;
      right_region = left_span.partner;
      add_to_region(left_region, event_vertex(), Side::right);
      add_to_region(right_region, event_vertex(), Side::left);
    } else if (left_span.region != none) {
      // The point splits a filled span: a diagonal to the span's last point, which belongs to
      // the polygon on its side and starts a new one on the other.
      const std::uint32_t region = left_span.region;
      const StackEntry last = stack_[regions_[region]];
      if (last.side == Side::right) {
        left_region = region;
        add_to_region(left_region, event_vertex(), Side::right);
        right_region = open_region(last.vertex);
        add_to_region(right_region, event_vertex(), Side::left);
      } else {
        right_region = region;
        add_to_region(right_region, event_vertex(), Side::left);
        left_region = open_region(last.vertex);
        add_to_region(left_region, event_vertex(), Side::right);
      }
    }
  } else {
    if (left_span.region != none) {
      // The span's right side ends here: the right one of two merged polygons ends with it.
      if (left_span.partner != none) close_region(left_span.partner, event_vertex());
      left_region = left_span.region;
      add_to_region(left_region, event_vertex(), Side::right);
    }
    for (std::size_t i = 0; i + 1 < bounds_above_.size(); ++i) {
      const Span span = edges_[bounds_above_[i]].span;
      if (span.region != none) close_region(span.region, event_vertex());
      if (span.partner != none) close_region(span.partner, event_vertex());
    }
    const Span right_span = edges_[bounds_above_.back()].span;
    if (right_span.region != none) {
      // The span's left side ends here: the left one of two merged polygons ends with it.
      right_region = right_span.region;
      if (right_span.partner != none) {
        close_region(right_region, event_vertex());
        right_region = right_span.partner;
      }
      add_to_region(right_region, event_vertex(), Side::left);
    }
  }

  if (bounds_below_.empty()) {
    // The spans left and right of the point become one; two polygons wait for a diagonal.
    if (left_edge != none) {
      edges_[left_edge].span = left_region != none ? Span{left_region, right_region}
                                                   : Span{right_region, none};
    } else {
      if (left_region != none) close_region(left_region, event_vertex());
      if (right_region != none) close_region(right_region, event_vertex());
    }
    return;
  }
  if (left_edge != none) {
    edges_[left_edge].span = Span{left_region, none};
  } else if (left_region != none) {
    close_region(left_region, event_vertex());
  }
  // Every boundary edge changes the side: the span right of the i-th is filled when i is even
  // and the left one is not, or i is odd and it is.
  for (std::size_t i = 0; i + 1 < bounds_below_.size(); ++i) {
    if (left_inside == (i % 2 == 1)) edges_[bounds_below_[i]].span = Span{open_region(event_vertex()), none};
  }
  edges_[bounds_below_.back()].span = Span{right_region, none};
}

base::Result<void> Sweep::run(const Path& path) {
  collect_edges(path);
  // The list's sweep stops early, with edges still active, once too many are.
  auto swept = sweep(list_);
  if (!swept.ok() || list_.edges.empty()) return swept;
  tree_.take(*this, list_);
  list_.edges.clear();
  return sweep(tree_);
}

template <class Active>
base::Result<void> Sweep::sweep(Active& active) {
  using Position = typename Active::Position;
  const auto edge_at = [](Position at) { return Active::edge_at(at); };
  while (true) {
    if constexpr (std::is_same_v<Active, ActiveList>) {
      if (active.edges.size() > list_active_count) return {};
    }
    // The next point: the first top of an edge not yet reached or bottom of an active one.
    SweepPoint p{};
    if (!active.next_point(*this, next_start(p), p)) break;
    point_ = p;
    point_vertex_ = none;
    ++visits_;
    Position first, last;
    active.locate(*this, p, first, last);
    // Crossings can make the points, and so the visits, quadratic in the edge count.
    if (visits_ > visit_limit_) return base::make_error(limit_error("edge visits", visit_limit_));

    starting_.clear();
    for (Position i = first; i != last; ++i) {
      if (!same(edges_[edge_at(i)].bottom, p)) starting_.push_back(split_edge(edge_at(i), p));
    }
    for (std::uint32_t edge = take_start(p); edge != none; edge = take_start(p))
      starting_.push_back(edge);
    // Starting edges left to right just after p, by direction; horizontal ones last. Few
    // edges start at one point and are sorted by insertion; a point many edges start from (a
    // crafted fan) is sorted by merging, not in quadratic time.
    const auto turns_left_of = [this](std::uint32_t a, std::uint32_t b) {
      const Edge& e = edges_[a];
      const Edge& other = edges_[b];
      return (e.bottom.x - e.top.x) * (other.bottom.y - other.top.y) <
             (other.bottom.x - other.top.x) * (e.bottom.y - e.top.y);
    };
    if (starting_.size() > 16) {
      std::stable_sort(starting_.begin(), starting_.end(), turns_left_of);
    } else {
      for (std::size_t i = 1; i < starting_.size(); ++i) {
        const std::uint32_t edge = starting_[i];
        std::size_t j = i;
        for (; j > 0 && turns_left_of(edge, starting_[j - 1]); --j) starting_[j] = starting_[j - 1];
        starting_[j] = edge;
      }
    }

    update_spans(active, first, last);

    const auto [first_new, after] = active.replace(*this, first, last);
    // New neighbours may cross below p.
    if (first_new != active.begin() && first_new != active.end()) {
      if (auto split = split_crossing(active, edge_at(std::prev(first_new)), edge_at(first_new));
          !split.ok()) {
        return split;
      }
    }
    if (!starting_.empty() && after != active.end()) {
      if (auto split = split_crossing(active, starting_.back(), edge_at(after)); !split.ok())
        return split;
    }
  }
  return {};
}

}  // namespace

base::Result<void> fill_path(const Path& path, const FillOptions& options, FillSink& sink) {
  // One workspace per thread keeps the allocations of many small fills away.
  thread_local std::unique_ptr<Sweep> workspace;
  if (!workspace || workspace->is_large()) workspace = std::make_unique<Sweep>();
  Sweep& sweep = *workspace;
  sweep.reset(options);
  if (!sweep.fill_convex(path)) {
    if (auto swept = sweep.run(path); !swept.ok()) return swept;
  }
  // Hand only the vertices triangles use to the sink, in first-use order.
  const std::vector<Point>& vertices = sweep.vertices();
  std::vector<std::uint32_t>& remap = sweep.remap();
  remap.assign(vertices.size(), none);
  const std::vector<std::uint32_t>& indices = sweep.indices();
  for (std::size_t i = 0; i < indices.size(); i += 3) {
    std::uint32_t out[3];
    for (int k = 0; k < 3; ++k) {
      std::uint32_t& mapped = remap[indices[i + k]];
      if (mapped == none) {
        const std::uint32_t index = sink.add_vertex(vertices[indices[i + k]]);
        if (index == no_vertex) return base::make_error(too_many_vertices_text);
        mapped = index;
      }
      out[k] = mapped;
    }
    sink.add_triangle(out[0], out[1], out[2]);
  }
  return {};
}

}  // namespace korvaine::tess

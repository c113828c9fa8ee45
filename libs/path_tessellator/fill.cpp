// Fill by a top-to-bottom sweep over horizontal bands. Band boundaries are every vertex height
// and every crossing height, so inside a band no two edges cross and the covered region is a
// row of trapezoids between neighbouring edges. A trapezoid whose two side edges stay
// neighbours with the same coverage continues into the next band, so output grows with the
// number of events, not bands times edges. Each edge keeps the chain of vertices made on it;
// a finished trapezoid is triangulated by zipping its two side chains, so a vertex another
// trapezoid placed on its side is shared (no T-junctions).
//
// Arithmetic is in f64 on f32 input; positions are rounded to f32 once on output.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "libs/path_tessellator/path_tessellator.h"

namespace korvaine::tess {

namespace {

constexpr std::uint32_t no_index = std::numeric_limits<std::uint32_t>::max();

struct Edge {
  double x0, y0, x1, y1;  // y0 < y1
  int winding;            // +1 when the path runs toward larger y, else -1
  std::uint32_t chain_head = no_index;
  std::uint32_t chain_tail = no_index;
  std::uint32_t open_trapezoid = no_index;  // trapezoid with this edge as its left side
  double x_at_level = 0;                    // x at the current level
  double x_at_next = 0;                     // x at the next level

  double x_at(double y) const {
    if (y <= y0) return x0;
    if (y >= y1) return x1;
    const double t = (y - y0) / (y1 - y0);
    return x0 + t * (x1 - x0);
  }
};

struct ChainEntry {
  std::uint32_t vertex;
  std::uint32_t next;
  double y;
};

struct Trapezoid {
  std::uint32_t left, right;           // edges
  std::uint32_t left_start, right_start;  // chain entries at the top level
  std::uint32_t stamp;                 // last band it covered
  bool open;
};

// Open-addressing map from an f32 position to its vertex index.
class VertexMap {
 public:
  // Empties the map with room for about `expected` vertices.
  void reset(std::size_t expected) {
    std::size_t size = 64;
    while (size < expected * 2) size *= 2;
    if (slots_.size() != size) {
      slots_.assign(size, Slot{});
    } else {
      std::fill(slots_.begin(), slots_.end(), Slot{});
    }
    count_ = 0;
  }

  std::uint32_t find_or_add(float x, float y, std::vector<Point>& vertices) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    const std::uint64_t key = make_key(x, y);
    std::size_t mask = slots_.size() - 1;
    std::size_t i = hash(key) & mask;
    while (true) {
      Slot& slot = slots_[i];
      if (slot.index == no_index) {
        slot.key = key;
        slot.index = static_cast<std::uint32_t>(vertices.size());
        vertices.push_back(Point{x, y});
        ++count_;
        return slot.index;
      }
      if (slot.key == key) return slot.index;
      i = (i + 1) & mask;
    }
  }

 private:
  struct Slot {
    std::uint64_t key = 0;
    std::uint32_t index = no_index;
  };

  static std::uint64_t make_key(float x, float y) {
    std::uint32_t bx, by;
    x += 0.0f;  // folds -0 into +0
    y += 0.0f;
    std::memcpy(&bx, &x, 4);
    std::memcpy(&by, &y, 4);
    return (std::uint64_t{bx} << 32) | by;
  }
  static std::size_t hash(std::uint64_t key) {
    key ^= key >> 33;
    key *= 0xff51afd7ed558ccdULL;
    key ^= key >> 33;
    return static_cast<std::size_t>(key);
  }
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{});
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.index == no_index) continue;
      std::size_t i = hash(slot.key) & mask;
      while (slots_[i].index != no_index) i = (i + 1) & mask;
      slots_[i] = slot;
    }
  }

  std::vector<Slot> slots_;
  std::size_t count_ = 0;
};

class Sweep {
 public:
  // Prepares a new fill, keeping the capacity of earlier ones.
  void reset(const Path& path, FillRule rule);
  base::Result<void> run();
  // Whether this workspace holds so much memory that it should not be kept for reuse.
  bool is_large() const { return chain_.capacity() > (1u << 20) || edges_.capacity() > (1u << 18); }
  std::vector<std::uint32_t>& remap() { return remap_; }
  const std::vector<Point>& vertices() const { return vertices_; }
  const std::vector<std::uint32_t>& indices() const { return indices_; }

 private:
  void collect_edges(const Path& path);
  bool is_inside(int winding) const {
    return rule_ == FillRule::non_zero ? winding != 0 : (winding & 1) != 0;
  }
  bool before(const Edge& a, const Edge& b) const;
  std::uint32_t vertex_on(std::uint32_t edge_index, double y);
  void close_trapezoid(Trapezoid& trapezoid, double y);

  FillRule rule_ = FillRule::non_zero;
  std::vector<Edge> edges_;
  std::vector<ChainEntry> chain_;
  std::vector<Trapezoid> trapezoids_;
  std::vector<std::uint32_t> open_list_;
  std::vector<Point> vertices_;
  std::vector<std::uint32_t> indices_;
  VertexMap vertex_map_;
  std::vector<std::uint32_t> active_;
  std::vector<std::uint32_t> kept_;
  std::vector<Point> ring_;
  std::vector<std::uint32_t> remap_;
  double tolerance_ = 0;  // x distance below which two edges count as touching
};

void Sweep::reset(const Path& path, FillRule rule) {
  rule_ = rule;
  edges_.clear();
  chain_.clear();
  trapezoids_.clear();
  open_list_.clear();
  vertices_.clear();
  indices_.clear();
  active_.clear();
  kept_.clear();
  collect_edges(path);
  vertex_map_.reset(edges_.size() * 2);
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
      const Point a = ring[i];
      const Point b = ring[(i + 1) % ring.size()];
      extent = std::max({extent, std::fabs(double{a.x}), std::fabs(double{a.y})});
      if (a.y == b.y) continue;  // horizontal edges change no winding
      Edge edge{};
      if (a.y < b.y) {
        edge.x0 = a.x, edge.y0 = a.y, edge.x1 = b.x, edge.y1 = b.y, edge.winding = 1;
      } else {
        edge.x0 = b.x, edge.y0 = b.y, edge.x1 = a.x, edge.y1 = a.y, edge.winding = -1;
      }
      edges_.push_back(edge);
    }
  }
  tolerance_ = extent * 1e-13;
  std::sort(edges_.begin(), edges_.end(),
            [](const Edge& a, const Edge& b) { return a.y0 < b.y0; });
}

// Order of two active edges just below the current level: by x, and by x at the next level
// when they touch at this one.
bool Sweep::before(const Edge& a, const Edge& b) const {
  if (a.x_at_level < b.x_at_level - tolerance_) return true;
  if (a.x_at_level > b.x_at_level + tolerance_) return false;
  return a.x_at_next < b.x_at_next;
}

std::uint32_t Sweep::vertex_on(std::uint32_t edge_index, double y) {
  Edge& edge = edges_[edge_index];
  if (edge.chain_tail != no_index && chain_[edge.chain_tail].y == y) return edge.chain_tail;
  const double x = edge.x_at(y);
  const std::uint32_t vertex = vertex_map_.find_or_add(static_cast<float>(x),
                                                       static_cast<float>(y), vertices_);
  const auto entry = static_cast<std::uint32_t>(chain_.size());
  chain_.push_back(ChainEntry{vertex, no_index, y});
  if (edge.chain_tail != no_index) chain_[edge.chain_tail].next = entry;
  if (edge.chain_head == no_index) edge.chain_head = entry;
  edge.chain_tail = entry;
  return entry;
}

void Sweep::close_trapezoid(Trapezoid& trapezoid, double y) {
  trapezoid.open = false;
  if (edges_[trapezoid.left].open_trapezoid ==
      static_cast<std::uint32_t>(&trapezoid - trapezoids_.data())) {
    edges_[trapezoid.left].open_trapezoid = no_index;
  }
  const std::uint32_t left_end = vertex_on(trapezoid.left, y);
  const std::uint32_t right_end = vertex_on(trapezoid.right, y);
  std::uint32_t l = trapezoid.left_start;
  std::uint32_t r = trapezoid.right_start;
  auto emit = [this](std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    if (a == b || b == c || a == c) return;
    indices_.push_back(a);
    indices_.push_back(b);
    indices_.push_back(c);
  };
  // Zip the two chains from the top level down to y.
  while (l != left_end || r != right_end) {
    const bool step_left =
        l != left_end && (r == right_end || chain_[chain_[l].next].y <= chain_[chain_[r].next].y);
    if (step_left) {
      const std::uint32_t next = chain_[l].next;
      emit(chain_[l].vertex, chain_[next].vertex, chain_[r].vertex);
      l = next;
    } else {
      const std::uint32_t next = chain_[r].next;
      emit(chain_[l].vertex, chain_[next].vertex, chain_[r].vertex);
      r = next;
    }
  }
}

base::Result<void> Sweep::run() {
  std::vector<std::uint32_t>& active = active_;
  std::vector<std::uint32_t>& kept = kept_;
  std::size_t next_edge = 0;
  std::uint64_t crossings = 0;
  std::uint32_t band = 0;
  double y = edges_.empty() ? 0 : edges_[0].y0;

  while (next_edge < edges_.size() || !active.empty()) {
    if (active.empty() && edges_[next_edge].y0 > y) y = edges_[next_edge].y0;
    // Drop edges that end here, add edges that start here.
    kept.clear();
    for (std::uint32_t e : active) {
      if (edges_[e].y1 > y) kept.push_back(e);
    }
    active.swap(kept);
    while (next_edge < edges_.size() && edges_[next_edge].y0 <= y) {
      active.push_back(static_cast<std::uint32_t>(next_edge++));
    }

    double y_next = std::numeric_limits<double>::infinity();
    if (next_edge < edges_.size()) y_next = edges_[next_edge].y0;
    for (std::uint32_t e : active) y_next = std::min(y_next, edges_[e].y1);

    if (!active.empty()) {
      for (std::uint32_t e : active) {
        edges_[e].x_at_level = edges_[e].x_at(y);
        edges_[e].x_at_next = edges_[e].x_at(y_next);
      }
      // The previous order is nearly right: insertion sort.
      for (std::size_t i = 1; i < active.size(); ++i) {
        const std::uint32_t e = active[i];
        std::size_t j = i;
        while (j > 0 && before(edges_[e], edges_[active[j - 1]])) {
          active[j] = active[j - 1];
          --j;
        }
        active[j] = e;
      }
      // The first crossing below this level is between neighbours; it ends the band.
      double y_cross = y_next;
      for (std::size_t i = 0; i + 1 < active.size(); ++i) {
        const Edge& a = edges_[active[i]];
        const Edge& b = edges_[active[i + 1]];
        const double gap_next = a.x_at_next - b.x_at_next;
        if (gap_next <= tolerance_) continue;
        const double gap_now = std::min(a.x_at_level - b.x_at_level, 0.0);
        double at = y + (y_next - y) * (-gap_now / (gap_next - gap_now));
        if (!(at > y)) at = std::nextafter(y, std::numeric_limits<double>::infinity());
        y_cross = std::min(y_cross, at);
      }
      if (y_cross < y_next) {
        if (++crossings > crossing_vertex_limit) {
          return base::make_error("Too many crossing vertices (more than " +
                                  std::to_string(crossing_vertex_limit) + ")");
        }
        y_next = y_cross;
        for (std::uint32_t e : active) edges_[e].x_at_next = edges_[e].x_at(y_next);
      }
    }

    // Spans of this band: continue the trapezoids whose sides stay neighbours.
    ++band;
    int winding = 0;
    std::vector<std::uint32_t>& spans = kept;  // reused as the list of spans to open
    spans.clear();
    for (std::size_t i = 0; i + 1 < active.size(); ++i) {
      winding += edges_[active[i]].winding;
      if (!is_inside(winding)) continue;
      const Edge& l = edges_[active[i]];
      const Edge& r = edges_[active[i + 1]];
      if (l.x_at_level == r.x_at_level && l.x_at_next == r.x_at_next) continue;
      const std::uint32_t open = l.open_trapezoid;
      if (open != no_index && trapezoids_[open].open && trapezoids_[open].right == active[i + 1]) {
        trapezoids_[open].stamp = band;
      } else {
        spans.push_back(static_cast<std::uint32_t>(i));
      }
    }
    std::size_t write = 0;
    for (std::uint32_t t : open_list_) {
      if (trapezoids_[t].stamp == band) {
        open_list_[write++] = t;
      } else {
        close_trapezoid(trapezoids_[t], y);
      }
    }
    open_list_.resize(write);
    for (std::uint32_t i : spans) {
      const std::uint32_t left = active[i];
      const std::uint32_t right = active[i + 1];
      const auto id = static_cast<std::uint32_t>(trapezoids_.size());
      const std::uint32_t left_start = vertex_on(left, y);
      const std::uint32_t right_start = vertex_on(right, y);
      trapezoids_.push_back(Trapezoid{left, right, left_start, right_start, band, true});
      edges_[left].open_trapezoid = id;
      open_list_.push_back(id);
    }
    if (!std::isfinite(y_next)) break;
    y = y_next;
  }
  for (std::uint32_t t : open_list_) close_trapezoid(trapezoids_[t], y);
  open_list_.clear();
  return {};
}

}  // namespace

base::Result<void> fill_path(const Path& path, const FillOptions& options, FillSink& sink) {
  // One workspace per thread keeps the allocations of many small fills away.
  thread_local std::unique_ptr<Sweep> workspace;
  if (!workspace || workspace->is_large()) workspace = std::make_unique<Sweep>();
  Sweep& sweep = *workspace;
  sweep.reset(path, options.fill_rule);
  if (auto swept = sweep.run(); !swept.ok()) return swept;
  // Hand only the vertices triangles use to the sink, in first-use order.
  const std::vector<Point>& vertices = sweep.vertices();
  std::vector<std::uint32_t>& remap = sweep.remap();
  remap.assign(vertices.size(), no_index);
  const std::vector<std::uint32_t>& indices = sweep.indices();
  for (std::size_t i = 0; i < indices.size(); i += 3) {
    std::uint32_t out[3];
    for (int k = 0; k < 3; ++k) {
      std::uint32_t& mapped = remap[indices[i + k]];
      if (mapped == no_index) {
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

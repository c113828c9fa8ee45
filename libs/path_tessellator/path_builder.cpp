#include <cmath>
#include <utility>

#include "libs/path_tessellator/path_tessellator.h"

namespace korvaine::tess {

namespace {

bool is_finite(Point p) { return std::isfinite(p.x) && std::isfinite(p.y); }

}  // namespace

PathBuilder::PathBuilder(Path storage) : path_(std::move(storage)) {
  path_.points.clear();
  path_.sub_paths.clear();
}

void PathBuilder::begin(Point at) {
  if (open_) end(false);
  path_.sub_paths.push_back(
      SubPath{static_cast<std::uint32_t>(path_.points.size()), 0, false});
  open_ = true;
  line_to(at);
}

void PathBuilder::line_to(Point to) {
  // A line_to without begin starts a sub-path there.
  if (!open_) {
    begin(to);
    return;
  }
  if (!is_finite(to)) return;
  path_.points.push_back(to);
  path_.sub_paths.back().count += 1;
}

void PathBuilder::end(bool close) {
  if (!open_) return;
  open_ = false;
  if (path_.sub_paths.back().count == 0) {
    path_.sub_paths.pop_back();
    return;
  }
  path_.sub_paths.back().closed = close;
}

Path PathBuilder::build() {
  if (open_) end(false);
  Path out = std::move(path_);
  path_ = Path{};
  return out;
}

}  // namespace korvaine::tess

#include "libs/geometry2d/drawing_item.h"

#include <utility>

namespace korvaine::geometry2d {

const ClipList& shared_empty_clip_list() {
  static const ClipList empty = std::make_shared<const std::vector<SvgClipPath>>();
  return empty;
}

DrawingItem new_drawing_item(std::string_view name, GeometryList geometry,
                             PaintStyle style) {
  DrawingItem item;
  item.name = std::string(name);
  item.geometry = std::move(geometry);
  item.style = std::move(style);
  return item;  // the clip list is the shared empty one from its initialiser
}

DrawingItem& append_drawing_item(std::vector<DrawingItem>& items, std::string_view name, PaintStyle style) {
  DrawingItem& item = items.emplace_back();
  item.name.assign(name);
  item.style = std::move(style);
  return item;
}

}  // namespace korvaine::geometry2d

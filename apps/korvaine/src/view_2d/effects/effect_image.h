// The CPU image of one effect group (an inner glow or a Gaussian blur), handed to whoever
// uploads it as a texture and keeps it in the group's texture slot. Plain data, owned by the
// caller.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "apps/korvaine/src/document/document.h"

namespace korvaine::view_2d::effects {

struct EffectImage {
  std::string name;                  // the texture name
  std::vector<std::uint8_t> pixels;  // RGBA8 premultiplied sRGB, rows top first
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float width_f = 0;
  float height_f = 0;
  document::Extents2d bounds;  // drawing units covered by the image
  float sharp_up_to = 0;       // the effect scale up to which the image is at full resolution
};

}  // namespace korvaine::view_2d::effects

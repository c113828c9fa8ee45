// Attribute maps written as XML text, for the SVG reader tests.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "formats/svg/svg_attributes.h"

namespace korvaine::svg {

inline SvgAttributes attributes(std::string_view text) {
  SvgAttributes out;
  EXPECT_TRUE(parse_attribute_text(text, out)) << text;
  return out;
}

}  // namespace korvaine::svg

// The gradient fill of a solid DWG hatch as a shared GradientPaint: one of the seven CAD
// gradient shapes ("LINEAR", "CYLINDER", "INVCYLINDER", "SPHERICAL", "INVSPHERICAL",
// "HEMISPHERICAL", "INVHEMISPHERICAL") placed over the box of the hatch's boundary, with its
// colour ramp sampled into 33 stops at offsets k/32. Pure function; any thread.
#pragma once

#include <cstdint>
#include <optional>

#include "formats/dwg/dwg_document.h"
#include "libs/geometry2d/drawing_item.h"

namespace korvaine::document {

// The RGBA colour word of a colour index 1..255.
using AciColourFunction = std::uint32_t (*)(std::uint8_t index);

// The Gradient paint of the hatch under `transform`; none when the gradient is not enabled,
// has fewer than two colours, a non-finite angle, another name, a colour that is neither a
// true colour nor an index, or a boundary box that is not a finite positive area. Indexed
// colours go through `aci_colour` (the monochrome plot style does not apply to gradients).
std::optional<geometry2d::Paint> hatch_gradient_paint(const dwg::DwgHatch& hatch, const geometry2d::Affine& transform,
                                                      AciColourFunction aci_colour);

}  // namespace korvaine::document

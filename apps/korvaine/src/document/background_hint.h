// Colour adaptation of 2D drawings: keeps near-black and near-white grey Solid strokes and fills
// visible on the canvas background, and detects a page rectangle (the first item, a filled
// axis-aligned rectangle covering the view extents) whose colour tells the drawing's own
// background. SVG documents are never adapted.
//
// Both functions work on a model the calling thread owns: the dispatch adapts before it hands
// the model on, and the shell adapts its own copy when the background setting changes, so no
// other thread reads the items meanwhile.
#pragma once

#include <cstdint>
#include <optional>

#include "apps/korvaine/src/document/document.h"

namespace korvaine::document {

// The fill colour word of the page rectangle, when the model's first item is one: a SolidExact
// fill, exactly one closed path of at most 8 straight segments, every edge horizontal or
// vertical and every vertex on a corner of its bounds (within 0.001 × the larger side of the
// view extents), all four corners visited and its bounds equal to the view extents.
std::optional<std::uint32_t> page_background_hint(const LoadedModel& model);

// Adapts every Solid stroke and fill of a non-SVG model to `background` (a colour word) and
// stores it as the model's adapted_background. Greys (channel spread <= 40, un-premultiplied)
// are inverted when near-white (smallest channel > 209) on a light background or near-black
// (largest channel < 66) on a dark one. The background is light when the page rectangle's
// colour has R + G + B > 383, or without one when `background` is white. Does nothing when
// `background` equals the adapted one and there is no page rectangle.
void adapt_item_colors(LoadedModel& model, std::uint32_t background);

}  // namespace korvaine::document

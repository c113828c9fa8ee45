// Drawing by reference: use elements instantiate templates, clip-path and mask references
// become clip contours. Recursion is bounded by the reference depth limit for use chains and by
// the element nesting limit for how deeply instantiated elements contain one another.
// Every error is the message of an unsupported-geometry import error. Single-thread per import.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "libs/base/result.h"
#include "formats/svg/svg_definitions.h"
#include "formats/svg/svg_display.h"

namespace korvaine::svg {

// State shared by the walk and every instantiation of one import.
struct SvgReferenceContext {
  const SvgDefinitions& definitions;
  const SvgDocumentImporter& limits;
  std::uint64_t& element_count;
  std::uint64_t& filter_counter;
  SvgElementSink& output;
};

// Counts one shape element; fails once the count exceeds the limit.
base::Result<void> count_element(SvgReferenceContext& context);

// Draws `node` and its subtree into context.output. `nesting` is how deeply the node sits in the
// document including the instantiations above it.
base::Result<void> instantiate_template(const SvgTemplateNode& node, const Affine& current,
                                        const SvgStyleState& parent_style, const geometry2d::ClipList& clip,
                                        const SvgFilterRecords& filters, SvgReferenceContext& context,
                                        std::uint64_t depth, std::size_t nesting);

// The clip of url(#id); nothing when the id names no template or its geometry is empty. With
// clipPathUnits objectBoundingBox the clip's content is in units of `box` (the referencing
// element's user-space bounding box, before the clip path's own transform); without a box
// (an element that is no shape) or with an empty one there is no clip.
base::Result<std::optional<geometry2d::SvgClipPath>> resolve_clip_path(std::string_view id,
                                                                        const SvgDefinitions& definitions,
                                                                        const Affine& current, std::uint64_t budget,
                                                                        std::size_t nesting,
                                                                        const std::optional<Bounds>& box = std::nullopt);

// A mask used as a clip when it is opaque white shapes only; nothing otherwise.
base::Result<std::optional<geometry2d::SvgClipPath>> resolve_mask(std::string_view id, const SvgDefinitions& definitions,
                                                                   const Affine& current, std::uint64_t budget,
                                                                   std::size_t nesting);

// Appends the shapes of `node`'s subtree (following use) in drawing coordinates.
base::Result<void> clip_geometry(const SvgTemplateNode& node, const Affine& current, const SvgDefinitions& definitions,
                                 std::vector<geometry2d::NativeGeometry>& out, std::uint64_t depth,
                                 std::uint64_t budget, std::size_t nesting);

// The target and transform of a use element: T × translate(x, y) × the target's viewport;
// nothing when the href names no template or the viewport draws nothing.
struct UseTarget {
  const SvgTemplateNode* node = nullptr;
  Affine transform;
};
base::Result<std::optional<UseTarget>> use_target(const SvgAttributes& use, const Affine& current,
                                                  const SvgDefinitions& definitions);

// The element's clip list: `inherited` plus its clip-path and mask, shared unchanged when it
// adds neither. `name` is the element's, for the bounding box of a shape.
base::Result<geometry2d::ClipList> element_clips(std::string_view name, const SvgAttributes& attributes,
                                                 const Affine& transform,
                                                 const geometry2d::ClipList& inherited,
                                                 const SvgDefinitions& definitions, std::uint64_t budget,
                                                 std::size_t nesting);

// A display element for a shape's geometry (already in drawing coordinates).
SvgDisplayElement shape_element(std::vector<geometry2d::NativeGeometry> geometry, const SvgStyleState& style,
                                const Affine& transform, const std::optional<Bounds>& box,
                                const geometry2d::ClipList& clip, const SvgFilterRecords& filters,
                                const SvgDefinitions& definitions);

}  // namespace korvaine::svg

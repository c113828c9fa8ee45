// Scenes the render probe builds in code, named on its command line as synthetic:NAME:
// cube-on-ground (a unit cube standing on the ground), spheres (three spheres of different
// materials), transparent-stack (three overlapping translucent panes), lines (a wire cube and
// a grid, no surfaces) and open-box (a box without a lid whose faces are single-sided).
// Z is up. Plain values; safe from any thread.
#pragma once

#include <optional>
#include <string_view>

#include "apps/korvaine/src/document/scene.h"

namespace korvaine::render_probe {

// The scene of that name with its bounds finished; none for an unknown name.
std::optional<document::Scene3d> synthetic_scene(std::string_view name);

// The names synthetic_scene knows, for the usage text.
inline constexpr std::string_view synthetic_scene_names =
    "cube-on-ground, spheres, transparent-stack, lines, open-box";

}  // namespace korvaine::render_probe

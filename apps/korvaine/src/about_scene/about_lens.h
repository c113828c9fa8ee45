// The About box's lens model: a binary glTF compiled into the program (made by
// tools/gen-about-lens: a lens of three glass elements in its barrel on a cradle, 8 nodes and 8
// meshes, 7 materials, no textures). The bytes live for the whole process; any thread.
#pragma once

#include <cstdint>
#include <span>

namespace korvaine::about_scene {

std::span<const std::uint8_t> about_lens_glb();

}  // namespace korvaine::about_scene

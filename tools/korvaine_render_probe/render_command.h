// korvaine-render-probe render FILE OUT.png [options]: draws a model (or a synthetic:NAME
// scene) with the real 3D frame — paint_3d_scene, the prepare and paint steps — into a pass
// shaped like the window's (4 samples, depth32float, rgba8 sRGB resolve) on a headless render
// state, for N frames of a still view (or one orbiting by --orbit degrees of yaw per frame; or,
// with --turn K:DEG, one whose first K frames look DEG of yaw further and which then turns at
// once), and writes the last frame as PNG. Frames that wait for scene pipelines to compile are drawn
// again and not counted. --stats prints one JSON line per frame: samples, target size, SSAO
// and bloom status, progress, the passes encoded and the upload path, and, where the adapter
// has timestamp queries, "gpu_ms": the GPU time of each encoded pass. Mode 4 path-traces through
// the library beside the executable, with still-view anti-aliasing, until the view has settled
// (or until --frames N frames have delivered a path-traced image, if that comes first); its
// stats add "path_tracing": samples, reset, settled, whether the library was called, whether an
// image was delivered, the frame-transfer path and the call's time in ms. Single-thread.
#pragma once

#include <ostream>
#include <span>
#include <string>

namespace korvaine::render_probe {

inline constexpr const char* render_usage =
    "render FILE OUT.png [--size WxH] [--frames N] [--mode 0-4] [--shading pbr|simple]\n"
    "         [--msaa off|x2|x4|x8] [--shadows off|hard|soft_low|soft_medium|soft_high|soft_ultra]\n"
    "         [--ssao] [--bloom] [--still-aa] [--preset 0-10|NAME] [--channel N] [--culling 0-2]\n"
    "         [--up-axis y|-y|z|-z|x|-x] [--yaw DEG] [--pitch DEG] [--orbit DEG] [--turn K:DEG]\n"
    "         [--stats] [--validation] [--hdr FILE.exr|FILE.jpg] [--capture OUT.exr|OUT.png]";

// --preset takes the lighting scene's number or name ("golden_bay"). --hdr lights the view with
// a custom HDR environment through the environment selection, after its loader has finished
// (an import failure prints the import's text and exits 1). --capture also writes the last
// frame through the 3D view's export capture: the linear HDR rendition as OpenEXR, or the sRGB
// rendition as PNG. In mode 4 that frame is the settled one, unless --frames ends the run first.
// Exit status 0 on success; 1 when the file does not load, the GPU fails, the PNG cannot be
// written or (with --validation) any validation message appears; 2 on bad arguments.
int run_render(std::span<const std::string> arguments, std::ostream& out, std::ostream& err);

}  // namespace korvaine::render_probe

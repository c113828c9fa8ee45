// The renderer, lighting and animation services the application core calls but that this build
// does not have yet, each in its simplest honest form, so that documents load, install and
// show their states end to end. Each function keeps the signature the application calls; the
// subsystem that provides the real one replaces the body here (or the call site switches to
// it) without touching the callers.
//
// What the stand-ins do:
//   - build_material_atlases keeps the scene's geometry and texture pixels in the returned
//     RendererScene (so the loader's release of the scene's geometry frees nothing a renderer
//     would draw) and computes the surface and texture flags; no GPU data is built.
//   - refresh_edited_materials returns the scene unchanged.
//   - path tracing is never possible and has no status text; render_mode_availability offers
//     every mode but path tracing.
//   - the HDR environment keeps the selection only; nothing is loaded.
// Everything here is safe from any thread; the environment state is the GUI thread's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/korvaine/src/document/default_material.h"
#include "apps/korvaine/src/document/scene.h"

namespace korvaine::app::services {

// Progress of a scene build, 0 to 999.
using ProgressSink = std::function<void(std::uint32_t)>;

// What a renderer draws a scene from, kept past the loader's release of the scene's geometry.
struct SceneGeometry {
  std::vector<document::Mesh3d> meshes;
  std::vector<document::MeshTransform> mesh_transforms;
  std::vector<std::optional<std::vector<document::MeshTransform>>> instance_transforms;
  std::vector<document::LineSegment3d> segments;
  std::vector<document::LooseTriangle3d> triangles;
  std::vector<document::TriangleUvs> triangle_uvs;
  std::vector<document::SceneTexture> textures;
};

// The handle a prepared 3D document carries (its "material atlases record"). Copies share the
// immutable parts.
struct RendererScene {
  std::shared_ptr<const SceneGeometry> geometry;
  document::Bounds3d bounds;
  bool has_surfaces = false;  // some mesh or loose triangle has a face
  bool has_textures = false;  // some surface's diffuse texture names a texture with pixels
};

// Builds the scene's renderer handle, taking over the geometry and texture pixels it keeps (the
// scene's meshes, transforms, segments and loose triangles are moved out; texture names stay).
// Reports 999 through `progress` when done.
RendererScene build_material_atlases(document::Scene3d& scene, const ProgressSink& progress = {});

// The scene with the default-material preference applied to its default surfaces.
RendererScene refresh_edited_materials(const RendererScene& scene,
                                       const document::DefaultMaterial3d& default_material);

// Whether the path-tracing display mode can be kept.
bool path_tracing_possible();

// The path-tracing status line; none when there is nothing to say.
std::optional<std::string> path_tracing_status_text();

// Availability bits of the five display modes for the 3D toolbar: mode m is available when bit
// 8·m is set.
std::uint64_t render_mode_availability(const RendererScene* scene);

// The HDR environment selection of the lighting subsystem, held by the application state.
struct EnvironmentState {
  std::uint64_t generation = 0;
  std::optional<std::filesystem::path> custom_path;
};

EnvironmentState spawn_hdr_loader();
// Selects the custom environment at `path` (a new generation).
void request_custom_hdr(EnvironmentState& state, const std::filesystem::path& path);
std::optional<std::filesystem::path> custom_hdr_path(const EnvironmentState& state);
// Returns to the built-in environment (a new generation).
void clear_custom_hdr(EnvironmentState& state);

}  // namespace korvaine::app::services

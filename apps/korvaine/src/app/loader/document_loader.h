// The document loader: a file read through the model-file dispatch and made ready for display
// away from the GUI thread, and the `korvaine-loader` worker that does it for the document the
// user is waiting for.
//
// A PreparedDocument owns its model through a shared immutable LoadedModel, so the displayed
// document, the preload cache and later views share one drawing without copying it. Jobs and
// results travel over base channels; the worker owns nothing else and never touches the GUI.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/korvaine/src/app/loader/gui_context.h"
#include "apps/korvaine/src/document/dispatch/model_dispatch.h"
#include "apps/korvaine/src/document/load_progress.h"
#include "apps/korvaine/src/document/surface_material.h"
#include "apps/korvaine/src/gpu_3d_renderer/scene_gpu_data.h"
#include "apps/korvaine/src/view_2d/view_mapping.h"
#include "apps/korvaine/src/view_2d/view_preparation.h"
#include "libs/base/channel.h"
#include "libs/base/result.h"
#include "libs/base/worker.h"

namespace korvaine::app::loader {

using SharedModel = std::shared_ptr<const document::LoadedModel>;

// One distinct surface material of a 3D document and how much of the scene uses it.
struct MaterialUsage {
  document::SurfaceMaterial3d material;  // as found on its first mesh or triangle
  std::uint64_t triangles = 0;
  std::uint64_t meshes = 0;  // loose triangles count 0
};

// A loaded document ready to be installed.
struct PreparedDocument {
  std::optional<std::uint64_t> shown_frame;  // 0 when the model has an animation source
  SharedModel model;                         // null when the load failed
  std::vector<MaterialUsage> material_usage;  // in order of first appearance
  // One slot per drawing item when the drawing was prepared for a view, else empty.
  std::vector<view_2d::EffectTextureSlot> item_textures;
  view_2d::PreparedVectorDrawing vector_drawing;  // empty unless prepared for a view
  std::optional<std::string> error_text;      // set exactly when the load failed
  std::uint32_t view_prepared = 0;            // 1 when the 2D data was prepared for a view
  float effect_scale = 0.0f;                  // 0 when not prepared
  // A 3D scene's renderer handle, with the surface and texture flags the display mode reads.
  std::optional<gpu_3d_renderer::RendererScene> atlases;
  float animation_time = 0.0f;

  static PreparedDocument failure(std::string error_text);
};

struct LoadJob {
  std::filesystem::path path;
  std::uint64_t load_generation = 0;
  document::SharedProgress progress;  // may be null
};

struct LoadResult {
  std::filesystem::path path;
  std::uint64_t load_generation = 0;
  PreparedDocument document;
};

// The central view's rectangle in points.
using geometry::ViewRect;

struct PreloadJob {
  std::filesystem::path path;
  std::uint64_t open_generation = 0;
  document::SharedProgress progress;  // may be null
  SharedGuiContext gui;               // asked for a repaint after each delivered result
  ViewRect view;
};

struct PreloadResult {
  std::filesystem::path path;
  std::uint64_t open_generation = 0;
  PreparedDocument document;
};

// Stage progress for the formats whose loads show stages (a production row whose `stages` is
// not none: IGES, OBJ, STEP): a LoadProgress whose argument is the file's size in bytes (0 when
// it cannot be read). Null for every other path.
document::SharedProgress new_load_progress(const std::filesystem::path& path);

// The atlas builder's progress v (0..999) as the load's: 3500 + min(v, 999) / 2. Does nothing
// without a progress.
void atlas_progress_to_load_progress(const document::SharedProgress& progress, std::uint32_t v);

// The view a drawing is prepared for ahead of time: the central view's rectangle, and the GUI
// context through which the effect textures are uploaded.
struct PreparationView {
  SharedGuiContext gui;
  ViewRect rect;
};

// Runs the dispatch with `progress` over `rows` and prepares the result: for a 3D scene the
// material usage list and the renderer handle (build_material_atlases, with the atlas progress
// for OBJ files; its error fails the load), then releases the geometry and texture bytes the views no longer need
// (meshes, transforms, segments, loose triangles and their materials, and texture pixels; nodes, layers, lights and
// bounds stay). A drawing given a view is prepared for it: its vector geometry at the fit scale
// (centred on the rectangle), the effect scale and its effect textures (view prepared 1). A
// failed load gives a document with the dispatch's message ("<file name>: <error>") and
// nothing else. Never throws on bad input; an importer that throws is the caller's catch-all's
// concern (the workers catch it).
PreparedDocument load_and_prepare_document(const std::filesystem::path& path,
                                           const std::optional<PreparationView>& view,
                                           const document::SharedProgress& progress,
                                           document::ModelFormatTable rows);

// Prepares a loaded drawing for `view` in place (the part of load_and_prepare_document for a
// drawing given a view).
void prepare_drawing_for_view(const document::LoadedModel& model, const PreparationView& view,
                              PreparedDocument& prepared);

// The material usage list of a scene, in order of first appearance: meshes add their index
// count / 3 triangles and one mesh, loose triangles one triangle and no mesh. Materials with the
// same authored material (by identity) share an entry; materials without one share an entry
// when their full text renderings are equal.
std::vector<MaterialUsage> collect_material_usage(const document::Scene3d& scene);

// Empties what a prepared scene keeps no longer: meshes, mesh and instance transforms,
// segments, loose triangles with their texture coordinates and material table, and every
// texture's pixels (the names stay).
void release_scene_geometry(document::Scene3d& scene);

// "<file name>: the file loader stopped unexpectedly": the document of a job whose preparation
// threw.
std::string loader_stopped_text(const std::filesystem::path& path);

// The rows the loader threads read; shared so the table outlives every worker.
using SharedFormatTable = std::shared_ptr<const std::vector<document::ModelFormatRow>>;

// The body of `korvaine-loader`: takes jobs until the job channel closes, prepares each one and
// sends its LoadResult; ends when a send fails. A job whose preparation throws (bad_alloc
// included) is reported once through the panic hook as "korvaine-loader worker panicked" and
// answered with the document of loader_stopped_text; the worker then takes the next job.
void loader_worker(base::Receiver<LoadJob> jobs, base::Sender<LoadResult> results,
                   SharedFormatTable rows);

// The body of `korvaine-preloader`: like loader_worker for PreloadJobs, and after each result it
// delivered it asks the job's GUI context for a repaint. A throwing job is reported once as
// "korvaine-preloader worker panicked" and answered with the loader_stopped_text document.
void preloader_worker(base::Receiver<PreloadJob> jobs, base::Sender<PreloadResult> results,
                      SharedFormatTable rows);

// The body of the unnamed 2D drawing loader: loads `path` with the 2D-only dispatch
// (load_drawing_file), sends the model, and asks for a repaint whether or not the send
// succeeded. A load that throws sends the "<file name>: the file loader stopped unexpectedly"
// error model.
void drawing_loader_worker(const std::filesystem::path& path, base::Sender<document::LoadedModel> result,
                           SharedGuiContext gui, SharedFormatTable rows);

// The GUI side of a running 2D drawing loader: dropping it abandons the load (the thread runs
// to its end; its model is discarded).
struct DrawingLoader {
  base::Receiver<document::LoadedModel> result;
};

// Starts the drawing loader thread for `path`; fails with "failed to spawn thread: <system
// error>".
base::Result<DrawingLoader> start_drawing_loader(const std::filesystem::path& path, SharedGuiContext gui,
                                                 SharedFormatTable rows);

// The GUI side of a running `korvaine-loader`.
// Members are destroyed bottom-up: the channels close first, so the worker leaves its loop and
// the join in ~Worker returns.
struct LoaderChannels {
  base::Worker worker;
  base::Sender<LoadJob> jobs;
  base::Receiver<LoadResult> results;
};

// Starts `korvaine-loader`; fails with "failed to start the foreground image loader: <system
// error>" when the thread cannot be created.
base::Result<LoaderChannels> start_loader(SharedFormatTable rows);

// The GUI side of a running `korvaine-preloader`, destroyed in the same order.
struct PreloaderChannels {
  base::Worker worker;
  base::Sender<PreloadJob> jobs;
  base::Receiver<PreloadResult> results;
};

// Starts `korvaine-preloader`; fails with "failed to start the image preloader: <system
// error>".
base::Result<PreloaderChannels> start_preloader(SharedFormatTable rows);

}  // namespace korvaine::app::loader

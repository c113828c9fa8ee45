/*
 * Turns a path into a document ready for display and sends it back over a channel from a
 * background thread. load_and_prepare_document is the shared core: the import dispatch runs first,
 * then a 3D scene gets its material list, its atlases and the release of its geometry, in that
 * order, while a drawing may be prepared for a view. The worker bodies run that core, or the
 * 2D-only dispatch, under a guard that turns a throw into an error document. The start functions
 * create the channels and threads and hand the GUI its ends.
 */
#include "apps/korvaine/src/app/loader/document_loader.h"

#include <algorithm>
#include <limits>
#include <map>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "apps/korvaine/src/app/loader/effect_textures.h"
#include "apps/korvaine/src/app/loader/model_importers.h"
#include "apps/korvaine/src/view_2d/geometry_build.h"
#include "libs/base/text.h"

namespace korvaine::app::loader {

namespace fs = std::filesystem;

PreparedDocument PreparedDocument::failure(std::string error_text) {
  PreparedDocument document;
  document.error_text = std::move(error_text);
  return document;
}

document::SharedProgress new_load_progress(const fs::path& path) {
  const document::ModelFormatRow* row = model_format_of(path);
  if (!row || row->stages == document::LoadStages::none) return nullptr;
  // With the error_code overload a missing or unreadable file sets error instead of throwing, and
  // the returned size is then meaningless, so 0 is passed on.
  std::error_code error;
  const std::uintmax_t size = fs::file_size(path, error);
  return document::LoadProgress::create(error ? 0 : static_cast<std::uint64_t>(size));
}

void atlas_progress_to_load_progress(const document::SharedProgress& progress, std::uint32_t v) {
  if (!progress) return;
  // The load's range from 3500 to 3999 belongs to the atlases: v = 0 gives 3500, v = 501 gives
  // 3750, and 999 or more gives 3999, so the state stays below 4000.
  progress->set_state(3500 + std::min<std::uint32_t>(v, 999) / 2);
}

// Entries live in usage in order of first appearance, and the two maps hold indices into it rather
// than pointers, because push_back may move the entries.
std::vector<MaterialUsage> collect_material_usage(const document::Scene3d& scene) {
  std::vector<MaterialUsage> usage;
  std::unordered_map<const void*, std::size_t> by_authored;
  std::map<std::string, std::size_t> by_text;
  auto entry_for = [&](const document::SurfaceMaterial3d& material) -> std::size_t {
    std::size_t* slot = nullptr;
    if (material.authored) {
      // The value stored is the index the new entry is about to get, so the push_back below must
      // follow every successful insert before usage grows again.
      auto [it, inserted] = by_authored.try_emplace(material.authored.get(), usage.size());
      if (!inserted) return it->second;
      slot = &it->second;
    } else {
      // The text is rendered only for materials without an authored one. As the maps are separate,
      // such a material never joins an authored entry, even if their texts are equal.
      auto [it, inserted] = by_text.try_emplace(document::diagnostic_text(material), usage.size());
      if (!inserted) return it->second;
      slot = &it->second;
    }
    usage.push_back({.material = material});
    return *slot;
  };
  for (const document::Mesh3d& mesh : scene.meshes) {
    MaterialUsage& entry = usage[entry_for(mesh.material)];
    // Whole triangles only: 7 indices count as 2.
    entry.triangles += mesh.indices.size() / 3;
    entry.meshes += 1;
  }
  // Each table entry is looked up once, when a triangle first names it.
  constexpr std::size_t unseen = std::numeric_limits<std::size_t>::max();
  std::vector<std::size_t> entry_of_material(scene.triangle_materials.size(), unseen);
  for (const document::LooseTriangle3d& triangle : scene.triangles) {
    // The triangle's material is used unchecked as an index, so it must be smaller than
    // triangle_materials.size(). Table materials that no triangle names get no usage entry.
    std::size_t& entry = entry_of_material[triangle.material];
    if (entry == unseen) entry = entry_for(scene.triangle_materials[triangle.material]);
    usage[entry].triangles += 1;
  }
  return usage;
}

void release_scene_geometry(document::Scene3d& scene) {
  // swap with empties so the memory really goes, not only the sizes
  std::vector<document::Mesh3d>().swap(scene.meshes);
  std::vector<document::MeshTransform>().swap(scene.mesh_transforms);
  decltype(scene.instance_transforms)().swap(scene.instance_transforms);
  std::vector<document::LineSegment3d>().swap(scene.segments);
  std::vector<document::LooseTriangle3d>().swap(scene.triangles);
  std::vector<document::SurfaceMaterial3d>().swap(scene.triangle_materials);
  std::vector<document::TriangleUvs>().swap(scene.triangle_uvs);
  // One empty buffer is shared by all released textures, so pixels still points at a valid vector.
  // Several loader threads may arrive here together, which the language's one-time initialisation
  // of local statics allows.
  static const document::TexturePixels empty_pixels =
      std::make_shared<const std::vector<std::uint8_t>>();
  for (document::SceneTexture& texture : scene.textures) texture.pixels = empty_pixels;
}

void prepare_drawing_for_view(const document::LoadedModel& model, const PreparationView& view,
                              PreparedDocument& prepared) {
  const float fit = geometry::world_to_view_scale(view.rect, model.view_extents, 1.0f);
  const geometry::Point centre = geometry::drawing_centre_2d(model.view_extents);
  // The origin is the middle of the rectangle: min_x 200 and max_x 1000 give 600.
  const float origin_x = (view.rect.min_x + view.rect.max_x) / 2.0f;
  const float origin_y = (view.rect.min_y + view.rect.max_y) / 2.0f;
  view_2d::build_vector_geometry(model.items, prepared.vector_drawing, true, fit, origin_x, origin_y,
                                centre.x, centre.y, view_2d::MeshCombining::while_building);
  const float q = view_2d::effect_scale_for(fit);
  // Must come before the rendering, since deliver writes by item index. Items that are not the
  // first of a run, and runs without an image, keep this default slot.
  prepared.item_textures.assign(model.items.size(), view_2d::EffectTextureSlot{});
  if (view.gui) {
    render_effect_textures(model.items, q, *view.gui,
                           {.deliver = [&](std::size_t index, view_2d::EffectTextureSlot slot) {
                             prepared.item_textures[index] = std::move(slot);
                             // Always true, and no still_wanted hook is given, so this pass runs
                             // through all items.
                             return true;
                           }});
  }
  // Set even without a GUI context; the vector geometry is then ready while every texture slot is
  // still a default one.
  prepared.view_prepared = 1;
  prepared.effect_scale = q;
}

PreparedDocument load_and_prepare_document(const fs::path& path, const std::optional<PreparationView>& view,
                                           const document::SharedProgress& progress,
                                           document::ModelFormatTable rows) {
  document::LoadedModel model = document::load_model_with_progress(path, progress, rows);
  if (model.failed()) return PreparedDocument::failure(std::move(model.error));
  PreparedDocument prepared;
  if (model.scene) {
    gpu_3d_renderer::ProgressSink sink;
    // The row comes from the caller's table, so the stages match the importer that just ran. Only
    // whole_load continues into the atlas build; for other rows the sink stays empty.
    const document::ModelFormatRow* row = document::format_row_for_path(rows, path);
    if (progress && row && row->stages == document::LoadStages::whole_load) {
      progress->set_state(3500);
      sink = [progress](std::uint32_t v) { atlas_progress_to_load_progress(progress, v); };
    }
    // Has to run before the atlas build, which consumes the meshes whose indices are counted here.
    prepared.material_usage = collect_material_usage(*model.scene);
    // The document keeps no mesh geometry after this, so the build consumes it as it goes.
    base::Result<gpu_3d_renderer::RendererScene> built =
        gpu_3d_renderer::build_material_atlases_consuming_meshes(*model.scene, sink);
    if (!built) return PreparedDocument::failure(document::prefix_error_with_file_name(path, built.error()));
    prepared.atlases = std::move(*built);
    // Comes after the build, which still reads the scene. The list and the renderer handle made
    // above are what remains of the geometry.
    release_scene_geometry(*model.scene);
  }
  // A view given along with a 3D scene is ignored.
  if (!model.scene && view) prepare_drawing_for_view(model, *view, prepared);
  if (model.animation) prepared.shown_frame = 0;
  // The model becomes immutable only here, because the steps above still edit its scene. Nothing
  // may use the local model after the move.
  prepared.model = std::make_shared<const document::LoadedModel>(std::move(model));
  return prepared;
}

std::string loader_stopped_text(const fs::path& path) {
  return document::prefix_error_with_file_name(path, "the file loader stopped unexpectedly");
}

namespace {

// One job under the worker's catch-all: a throw (bad_alloc included) is reported once under
// `name` and becomes the document of loader_stopped_text, so the next job still runs.
PreparedDocument prepare_guarded(std::string_view role, const fs::path& path,
                                 const std::optional<PreparationView>& view,
                                 const document::SharedProgress& progress,
                                 const SharedFormatTable& rows) {
  // The running thread's own name is preferred for the report; worker_name(role) serves when the
  // thread has none, for example when a body is called directly.
  const std::string& current = base::current_thread_name();
  const std::string name = current.empty() ? base::worker_name(role) : current;
  PreparedDocument document;
  const bool finished =
      base::run_guarded(name, [&] { document = load_and_prepare_document(path, view, progress, *rows); });
  // document is assigned only once the whole load has returned, so after a throw it is still empty
  // and is replaced as a whole.
  if (!finished) document = PreparedDocument::failure(loader_stopped_text(path));
  return document;
}

// Shared start of the loader and preloader: makes a job and a result channel, moves the worker's
// ends into the thread and returns the opposite ends.
template <class Channels, class Job, class Out, class Body>
base::Result<Channels> start_worker(std::string_view role, std::string_view failure, Body body) {
  auto [job_sender, job_receiver] = base::make_channel<Job>();
  auto [result_sender, result_receiver] = base::make_channel<Out>();
  auto worker = base::Worker::spawn(
      role, [jobs = std::make_shared<base::Receiver<Job>>(std::move(job_receiver)),
             results = std::move(result_sender), body = std::move(body)]() mutable {
        // Moving both ends into the body makes them end with it, so the result channel closes when
        // the worker leaves its loop. The body can therefore run only once.
        body(std::move(*jobs), std::move(results));
      });
  if (!worker) return base::make_error(std::string(failure) + ": " + worker.error());
  // Filled by position, so Channels must declare worker, jobs and results in this order, the same
  // order its destruction depends on.
  return Channels{std::move(*worker), std::move(job_sender), std::move(result_receiver)};
}

}  // namespace

void loader_worker(base::Receiver<LoadJob> jobs, base::Sender<LoadResult> results,
                   SharedFormatTable rows) {
  while (std::optional<LoadJob> job = jobs.recv()) {
    // No view is passed, so a drawing loaded here arrives with view_prepared 0 and no item
    // textures.
    PreparedDocument document = prepare_guarded("loader", job->path, std::nullopt, job->progress, rows);
    if (!results.send({job->path, job->load_generation, std::move(document)})) return;
  }
}

void preloader_worker(base::Receiver<PreloadJob> jobs, base::Sender<PreloadResult> results,
                      SharedFormatTable rows) {
  while (std::optional<PreloadJob> job = jobs.recv()) {
    PreparedDocument document = prepare_guarded("preloader", job->path, PreparationView{job->gui, job->view}, job->progress, rows);
    if (!results.send({job->path, job->open_generation, std::move(document)})) return;
    // Asked for after the send, so the frame it causes can already find the result in the channel.
    if (job->gui) job->gui->request_repaint();
  }
}

void drawing_loader_worker(const fs::path& path, base::Sender<document::LoadedModel> result,
                           SharedGuiContext gui, SharedFormatTable rows) {
  document::LoadedModel model;
  // The name is used only for the report; the thread itself stays unnamed.
  const bool finished = base::run_guarded(base::worker_name("drawing-loader"), [&] {
    model = document::load_drawing_file(path, *rows);
  });
  if (!finished) model = document::LoadedModel::failure(path, loader_stopped_text(path));
  (void)result.send(std::move(model));
  if (gui) gui->request_repaint();
}

base::Result<DrawingLoader> start_drawing_loader(const fs::path& path, SharedGuiContext gui,
                                                 SharedFormatTable rows) {
  auto [sender, receiver] = base::make_channel<document::LoadedModel>();
  try {
    // The std::thread constructor throws system_error when no thread can be created, and the catch
    // below turns that into an error result.
    std::thread thread([path, sender = std::move(sender), gui = std::move(gui), rows = std::move(rows)]() mutable {
      drawing_loader_worker(path, std::move(sender), std::move(gui), std::move(rows));
    });
    // Unnamed and unowned: it holds only its copies and a sender, and its model is dropped
    // with the receiver when the view no longer wants it.
    thread.detach();
  } catch (const std::system_error& error) {
    return base::make_error(std::string("failed to spawn thread: ") + error.what());
  }
  return DrawingLoader{std::move(receiver)};
}

base::Result<LoaderChannels> start_loader(SharedFormatTable rows) {
  return start_worker<LoaderChannels, LoadJob, LoadResult>(
      "loader", "failed to start the foreground image loader",
      [rows = std::move(rows)](auto jobs, auto results) {
        // The lambda keeps its own share of the table and passes a copy, so the rows live as long
        // as the worker even if the caller drops its pointer.
        loader_worker(std::move(jobs), std::move(results), rows);
      });
}

base::Result<PreloaderChannels> start_preloader(SharedFormatTable rows) {
  return start_worker<PreloaderChannels, PreloadJob, PreloadResult>(
      "preloader", "failed to start the image preloader",
      [rows = std::move(rows)](auto jobs, auto results) {
        preloader_worker(std::move(jobs), std::move(results), rows);
      });
}

}  // namespace korvaine::app::loader

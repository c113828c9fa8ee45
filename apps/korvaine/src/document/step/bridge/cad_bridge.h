// The bridge to the CAD kernel (Open CASCADE): reads STEP streams and IGES files with their
// colours, names, layers and assembly structure, splits the model into solids, meshes them
// with progress and lists their faces and edges. No kernel type appears here.
//
// Threads: the kernel's translators are not thread-safe, so reading (translation and the
// walk over the translated document) runs under one process-wide lock; meshing different
// models may run at the same time. Every kernel exception, and every signal the kernel turns
// into one, is caught here and returned as an error text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "apps/korvaine/src/document/step/cad_meshing.h"
#include "apps/korvaine/src/document/step_cache/cad_tessellation.h"
#include "libs/base/result.h"

namespace korvaine::document::step {

// Raises the shared load progress to a counter value (stage × 1000 + fine progress, at most
// 3,999,000). Called from the reading thread and, while meshing in parallel, from the
// kernel's pool threads: must be thread-safe. May be empty.
using ProgressSink = std::function<void(std::uint32_t counter)>;

// The flat hierarchy the kernel side records while it walks a document.
struct FlatHierarchy {
  struct Node {
    std::int64_t parent = -1;  // negative for a root
    std::string name;
  };
  std::vector<Node> nodes;
  std::vector<std::int64_t> solid_nodes;  // per solid, the owning node (negative: none)
  std::vector<std::string> layers;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> layer_solids;  // (layer, solid)
};

// Each node's solids in ascending solid order; each layer's solids in pair order, without
// pairs out of range and without repeated pairs. Parents are taken as they are.
void assemble_hierarchy(const FlatHierarchy& flat, std::vector<CachedNode>& nodes,
                        std::vector<CachedLayer>& layers);

// What meshing returns: per-vertex positions and normals, three indices per triangle, and per
// triangle the CAD face it came from and its solid.
struct BridgeTessellation {
  std::vector<double> positions;
  std::vector<double> normals;
  std::vector<std::uint32_t> indices;
  std::vector<std::uint64_t> triangle_faces;
  std::vector<std::uint32_t> triangle_solids;
  std::unordered_map<std::uint64_t, std::array<float, 3>> face_colors;  // RGB, nominally 0..1
  std::vector<CachedNode> nodes;
  std::vector<CachedLayer> layers;
};

// Faces and edges of one solid of a model.
struct SolidTopology {
  std::size_t face_count = 0;
  std::size_t edge_count = 0;
};

// A read model: its solids (shells, or loose faces, where the file has no solids) in bridge
// order, the colour of every face, and the hierarchy. Move-only; any thread may own it.
class CadModel {
 public:
  CadModel();
  ~CadModel();
  CadModel(CadModel&&) noexcept;
  CadModel& operator=(CadModel&&) noexcept;

  std::size_t solid_count() const;
  // True when the model holds at least one real solid (not only shells or faces).
  bool has_true_solids() const;
  const std::vector<CachedNode>& nodes() const;
  const std::vector<CachedLayer>& layers() const;
  std::vector<SolidTopology> list_faces_and_edges() const;

  struct State;
  explicit CadModel(std::unique_ptr<State> state);
  State& state() const { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

// Reads a STEP stream with colours, names, layers and assemblies; `name` labels messages.
// Raises the progress to stage 1000 at the start and 1999 at the end.
base::Result<CadModel> read_step_stream(std::istream& stream, const std::string& name,
                                        const ProgressSink& progress);

// Reads a STEP file from its path, so that the part files an assembly references beside it
// are read too; a referenced file that cannot be found ends the read with "STEP assembly
// references a missing file: <name>".
base::Result<CadModel> read_step_file(const std::filesystem::path& path, const ProgressSink& progress);

// The error text of an allocation that failed inside the kernel.
inline constexpr std::string_view kernel_out_of_memory_error = "CAD kernel ran out of memory";

// How the errors of unreadable assembly references begin; they are whole texts of their own.
inline constexpr std::string_view assembly_reference_error = "STEP assembly references ";

// Reads an IGES file with colours, names and layers (the kernel reads IGES only from files).
base::Result<CadModel> read_iges_file(const std::filesystem::path& path,
                                      const ProgressSink& progress);

// Meshes every solid of the model, raising the progress within stage 2000 as faces finish.
base::Result<BridgeTessellation> tessellate_model(const CadModel& model,
                                                  const MeshingParameters& parameters,
                                                  const ProgressSink& progress);

// Makes the kernel turn the faults it can catch (access violations, arithmetic faults) into
// exceptions, which the calls above return as error texts. Process-wide; for the CAD worker
// process, never for the viewer.
void install_kernel_signal_handlers();

// Reads an IGES file and meshes it in one call.
base::Result<BridgeTessellation> read_and_tessellate_iges(const std::filesystem::path& path,
                                                          const MeshingParameters& parameters,
                                                          const ProgressSink& progress);

}  // namespace korvaine::document::step

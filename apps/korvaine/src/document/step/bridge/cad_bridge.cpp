#include "apps/korvaine/src/document/step/bridge/cad_bridge.h"
#include "apps/korvaine/src/document/step/bridge/cad_references.h"

#include <BRepMesh_IncrementalMesh.hxx>
#include <BRep_Builder.hxx>
#include <BRep_Tool.hxx>
#include <IFSelect_ReturnStatus.hxx>
#include <IGESCAFControl_Reader.hxx>
#include <IMeshTools_Parameters.hxx>
#include <Message.hxx>
#include <Message_Messenger.hxx>
#include <Message_PrinterOStream.hxx>
#include <Message_ProgressIndicator.hxx>
#include <Message_ProgressScope.hxx>
#include <Poly_Triangulation.hxx>
#include <Quantity_Color.hxx>
#include <OSD.hxx>
#include <STEPCAFControl_ExternFile.hxx>
#include <STEPCAFControl_Reader.hxx>
#include <Standard_ErrorHandler.hxx>
#include <Standard_Failure.hxx>
#include <Standard_OutOfMemory.hxx>
#include <StdPrs_ToolTriangulatedShape.hxx>
#include <TCollection_AsciiString.hxx>
#include <TCollection_ExtendedString.hxx>
#include <TColStd_HSequenceOfExtendedString.hxx>
#include <TDF_Label.hxx>
#include <TDF_LabelSequence.hxx>
#include <TDataStd_Name.hxx>
#include <TDocStd_Document.hxx>
#include <TopExp.hxx>
#include <TopExp_Explorer.hxx>
#include <TopTools_IndexedMapOfShape.hxx>
#include <TopoDS.hxx>
#include <TopoDS_Compound.hxx>
#include <TopoDS_Face.hxx>
#include <XCAFApp_Application.hxx>
#include <XCAFDoc_ColorTool.hxx>
#include <XCAFDoc_DocumentTool.hxx>
#include <XCAFDoc_LayerTool.hxx>
#include <XCAFDoc_ShapeTool.hxx>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>
#include <optional>

namespace korvaine::document::step {
namespace {

using Rgb = std::array<float, 3>;

// The kernel's translators share global state (the interface static parameters, the
// messenger): one reader at a time in the whole process.
std::mutex translation_mutex;

void silence_kernel_messages() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The default messenger prints translation chatter to standard output.
    Message::DefaultMessenger()->RemovePrinters(STANDARD_TYPE(Message_PrinterOStream));
  });
}

std::string failure_text(const Standard_Failure& failure) {
  std::string type = failure.DynamicType()->Name();
  const char* message = failure.GetMessageString();
  if (message == nullptr || message[0] == '\0') return type;
  return type + ": " + message;
}

// Runs `body`, turning every exception of the kernel into an error text.
template <class T, class Body>
base::Result<T> guarded(Body&& body) {
  try {
    OCC_CATCH_SIGNALS
    return body();
  } catch (const Standard_OutOfMemory&) {
    return base::make_error(std::string(kernel_out_of_memory_error));
  } catch (const Standard_Failure& failure) {
    return base::make_error("CAD kernel failure: " + failure_text(failure));
  } catch (const std::bad_alloc&) {
    return base::make_error(std::string(kernel_out_of_memory_error));
  } catch (const std::exception& error) {
    return base::make_error(std::string("CAD kernel failure: ") + error.what());
  } catch (...) {
    return base::make_error("CAD kernel failure of an unknown kind");
  }
}

// Maps the kernel's progress position 0..1 onto a counter range of the load progress.
class SinkIndicator : public Message_ProgressIndicator {
 public:
  SinkIndicator(const ProgressSink& sink, std::uint32_t from, std::uint32_t to)
      : sink_(sink), from_(from), to_(to) {}

  void Show(const Message_ProgressScope&, const Standard_Boolean) override {
    if (!sink_) return;
    const double position = std::clamp(GetPosition(), 0.0, 1.0);
    sink_(from_ + static_cast<std::uint32_t>(position * (to_ - from_)));
  }

 private:
  const ProgressSink& sink_;
  std::uint32_t from_;
  std::uint32_t to_;
};

void raise(const ProgressSink& sink, std::uint32_t counter) {
  if (sink) sink(counter);
}

std::string utf8(const TCollection_ExtendedString& text) {
  // With no replacement character the ASCII string holds the UTF-8 form.
  return TCollection_AsciiString(text).ToCString();
}

std::string label_name(const TDF_Label& label) {
  Handle(TDataStd_Name) name;
  if (label.IsNull() || !label.FindAttribute(TDataStd_Name::GetID(), name)) return {};
  return utf8(name->Get());
}

}  // namespace

struct CadModel::State {
  std::vector<TopoDS_Shape> solids;  // located in the model's frame
  std::vector<std::vector<std::optional<Rgb>>> face_colors;  // per solid, per face
  bool true_solids = false;
  std::vector<CachedNode> nodes;
  std::vector<CachedLayer> layers;
};

namespace {

// Walks a translated document: assemblies become nodes, each simple shape a node owning the
// solids (or shells, or loose faces) it decomposes into; colours and layers are looked up on
// the face, the solid, the part and then the instances that place it, innermost first.
class DocumentWalk {
 public:
  DocumentWalk(const Handle(TDocStd_Document) & document, CadModel::State& out)
      : shapes_(XCAFDoc_DocumentTool::ShapeTool(document->Main())),
        colors_(XCAFDoc_DocumentTool::ColorTool(document->Main())),
        layer_tool_(XCAFDoc_DocumentTool::LayerTool(document->Main())),
        out_(out) {}

  void run() {
    TDF_LabelSequence roots;
    shapes_->GetFreeShapes(roots);
    for (Standard_Integer i = 1; i <= roots.Length(); ++i) {
      std::vector<TDF_Label> chain;
      walk(roots.Value(i), TopLoc_Location(), -1, chain, 0);
    }
    assemble_hierarchy(flat_, out_.nodes, out_.layers);
  }

 private:
  static constexpr int max_depth = 256;

  std::int64_t add_node(std::int64_t parent, std::string name) {
    flat_.nodes.push_back({parent, std::move(name)});
    return static_cast<std::int64_t>(flat_.nodes.size()) - 1;
  }

  std::optional<Rgb> label_color(const TDF_Label& label) const {
    if (label.IsNull()) return std::nullopt;
    Quantity_Color color;
    if (colors_->GetColor(label, XCAFDoc_ColorSurf, color) ||
        colors_->GetColor(label, XCAFDoc_ColorGen, color)) {
      return Rgb{static_cast<float>(color.Red()), static_cast<float>(color.Green()),
                 static_cast<float>(color.Blue())};
    }
    return std::nullopt;
  }

  void label_layers(const TDF_Label& label, std::vector<std::uint32_t>& out) {
    if (label.IsNull()) return;
    Handle(TColStd_HSequenceOfExtendedString) names;
    if (!layer_tool_->GetLayers(label, names) || names.IsNull()) return;
    for (Standard_Integer i = 1; i <= names->Length(); ++i) {
      std::string name = utf8(names->Value(i));
      auto [it, added] = layer_index_.try_emplace(name, static_cast<std::uint32_t>(flat_.layers.size()));
      if (added) flat_.layers.push_back(name);
      out.push_back(it->second);
    }
  }

  TDF_Label sub_label(const TDF_Label& part, const TopoDS_Shape& sub) const {
    TDF_Label found;
    if (!shapes_->FindSubShape(part, sub, found)) found.Nullify();
    return found;
  }

  void walk(const TDF_Label& label, TopLoc_Location location, std::int64_t parent,
            std::vector<TDF_Label>& chain, int depth) {
    if (depth > max_depth) return;  // a reference cycle in a damaged file
    TDF_Label prototype = label;
    bool reference = false;
    if (XCAFDoc_ShapeTool::IsReference(label) &&
        XCAFDoc_ShapeTool::GetReferredShape(label, prototype)) {
      location = location * XCAFDoc_ShapeTool::GetLocation(label);
      chain.push_back(label);
      reference = true;
    }
    std::string name = label_name(prototype);
    if (name.empty()) name = label_name(label);
    if (XCAFDoc_ShapeTool::IsAssembly(prototype)) {
      std::int64_t node = add_node(parent, name);
      TDF_LabelSequence components;
      XCAFDoc_ShapeTool::GetComponents(prototype, components);
      for (Standard_Integer i = 1; i <= components.Length(); ++i) {
        walk(components.Value(i), location, node, chain, depth + 1);
      }
    } else {
      TopoDS_Shape shape = XCAFDoc_ShapeTool::GetShape(prototype);
      if (!shape.IsNull()) add_parts(prototype, shape, location, add_node(parent, name), chain);
    }
    if (reference) chain.pop_back();
  }

  void add_parts(const TDF_Label& prototype, const TopoDS_Shape& shape,
                 const TopLoc_Location& location, std::int64_t node,
                 const std::vector<TDF_Label>& chain) {
    std::vector<std::pair<TopoDS_Shape, bool>> parts;  // (part, is a solid)
    for (TopExp_Explorer it(shape, TopAbs_SOLID); it.More(); it.Next()) {
      parts.emplace_back(it.Current(), true);
    }
    for (TopExp_Explorer it(shape, TopAbs_SHELL, TopAbs_SOLID); it.More(); it.Next()) {
      parts.emplace_back(it.Current(), false);
    }
    TopoDS_Compound loose;
    BRep_Builder builder;
    builder.MakeCompound(loose);
    bool has_loose = false;
    for (TopExp_Explorer it(shape, TopAbs_FACE, TopAbs_SHELL); it.More(); it.Next()) {
      builder.Add(loose, it.Current());
      has_loose = true;
    }
    if (has_loose) parts.emplace_back(loose, false);

    // What the part label and the instances placing it say, innermost first.
    std::optional<Rgb> inherited = label_color(prototype);
    for (auto it = chain.rbegin(); !inherited && it != chain.rend(); ++it) {
      inherited = label_color(*it);
    }
    std::vector<std::uint32_t> shared_layers;
    label_layers(prototype, shared_layers);
    for (const TDF_Label& instance : chain) label_layers(instance, shared_layers);

    for (const auto& [part, is_solid] : parts) {
      const auto solid = static_cast<std::uint32_t>(out_.solids.size());
      TDF_Label part_label = sub_label(prototype, part);
      std::optional<Rgb> part_color = label_color(part_label);
      if (!part_color) part_color = inherited;
      std::vector<std::optional<Rgb>> faces;
      for (TopExp_Explorer it(part, TopAbs_FACE); it.More(); it.Next()) {
        std::optional<Rgb> color = label_color(sub_label(prototype, it.Current()));
        faces.push_back(color ? color : part_color);
      }
      std::vector<std::uint32_t> layers = shared_layers;
      label_layers(part_label, layers);
      for (std::uint32_t layer : layers) flat_.layer_solids.emplace_back(layer, solid);

      out_.solids.push_back(part.Moved(location));
      out_.face_colors.push_back(std::move(faces));
      out_.true_solids = out_.true_solids || is_solid;
      flat_.solid_nodes.push_back(node);
    }
  }

  Handle(XCAFDoc_ShapeTool) shapes_;
  Handle(XCAFDoc_ColorTool) colors_;
  Handle(XCAFDoc_LayerTool) layer_tool_;
  CadModel::State& out_;
  FlatHierarchy flat_;
  std::map<std::string, std::uint32_t> layer_index_;
};

// A fresh XCAF document, closed again when the read is over.
class ScopedDocument {
 public:
  ScopedDocument() : application_(XCAFApp_Application::GetApplication()) {
    application_->NewDocument("MDTV-XCAF", document_);
  }
  ~ScopedDocument() {
    if (!document_.IsNull() && application_->CanClose(document_) == CDM_CCS_OK) {
      application_->Close(document_);
    }
  }
  Handle(TDocStd_Document) & get() { return document_; }

 private:
  Handle(XCAFApp_Application) application_;
  Handle(TDocStd_Document) document_;
};

base::Result<CadModel> walk_document(const Handle(TDocStd_Document) & document) {
  auto state = std::make_unique<CadModel::State>();
  DocumentWalk(document, *state).run();
  return CadModel(std::move(state));
}

constexpr std::uint32_t read_start = 1'000'000;
constexpr std::uint32_t read_end = 1'999'000;
constexpr std::uint32_t mesh_start = 2'000'000;
constexpr std::uint32_t mesh_end = 2'999'000;

}  // namespace

CadModel::CadModel() : state_(std::make_unique<State>()) {}
CadModel::CadModel(std::unique_ptr<State> state) : state_(std::move(state)) {}
CadModel::~CadModel() = default;
CadModel::CadModel(CadModel&&) noexcept = default;
CadModel& CadModel::operator=(CadModel&&) noexcept = default;

std::size_t CadModel::solid_count() const { return state_->solids.size(); }
bool CadModel::has_true_solids() const { return state_->true_solids; }
const std::vector<CachedNode>& CadModel::nodes() const { return state_->nodes; }
const std::vector<CachedLayer>& CadModel::layers() const { return state_->layers; }

std::vector<SolidTopology> CadModel::list_faces_and_edges() const {
  std::vector<SolidTopology> out;
  for (const TopoDS_Shape& solid : state_->solids) {
    TopTools_IndexedMapOfShape faces, edges;
    TopExp::MapShapes(solid, TopAbs_FACE, faces);
    TopExp::MapShapes(solid, TopAbs_EDGE, edges);
    out.push_back({static_cast<std::size_t>(faces.Extent()), static_cast<std::size_t>(edges.Extent())});
  }
  return out;
}

namespace {

// Reads a STEP model that `open` loads into the reader (a stream or a file), then transfers it.
// Part files of an assembly are read during the transfer, from `folder`.
template <class Open>
base::Result<CadModel> read_step_model(Open&& open, const std::filesystem::path& folder, const ProgressSink& progress) {
  raise(progress, read_start);
  std::lock_guard lock(translation_mutex);
  silence_kernel_messages();
  auto model = guarded<CadModel>([&]() -> base::Result<CadModel> {
    ScopedDocument document;
    STEPCAFControl_Reader reader;
    reader.SetColorMode(true);
    reader.SetNameMode(true);
    reader.SetLayerMode(true);
    if (open(reader) != IFSelect_RetDone) return base::make_error("the file is not a readable STEP model");
    // A model without shape roots (a drawing, bare points) is a model without solids,
    // which the caller reports as such, not a read failure.
    if (reader.ChangeReader().NbRootsForTransfer() == 0) return CadModel();
    SinkIndicator indicator(progress, read_start, read_end);
    const bool transferred = reader.Transfer(document.get(), indicator.Start());
    using ExternFiles = NCollection_DataMap<TCollection_AsciiString, Handle(STEPCAFControl_ExternFile)>;
    for (ExternFiles::Iterator it(reader.ExternFiles()); it.More(); it.Next()) {
      const Handle(STEPCAFControl_ExternFile)& file = it.Value();
      if (file.IsNull() || file->GetLoadStatus() == IFSelect_RetDone) continue;
      const std::string name = file->GetName().IsNull() ? std::string() : file->GetName()->ToCString();
      std::error_code error;
      if (!std::filesystem::exists(folder / name, error)) {
        return base::make_error(std::string(assembly_reference_error) + "a missing file: " + name);
      }
      return base::make_error(std::string(assembly_reference_error) + "a file that is not a readable STEP model: " + name);
    }
    if (!transferred) return base::make_error("the STEP model could not be transferred");
    return walk_document(document.get());
  });
  if (model) raise(progress, read_end);
  return model;
}

}  // namespace

base::Result<CadModel> read_step_stream(std::istream& stream, const std::string& name,
                                        const ProgressSink& progress) {
  return read_step_model(
      [&](STEPCAFControl_Reader& reader) { return reader.ChangeReader().ReadStream(name.c_str(), stream); }, {},
      progress);
}

base::Result<CadModel> read_step_file(const std::filesystem::path& path, const ProgressSink& progress) {
  // The kernel follows nested references itself but not safely around a cycle.
  if (auto references = check_step_reference_graph(path); !references) return std::move(references).take_error();
  return read_step_model([&](STEPCAFControl_Reader& reader) { return reader.ReadFile(path.c_str()); },
                         path.parent_path(), progress);
}

void install_kernel_signal_handlers() { OSD::SetSignal(false); }

base::Result<CadModel> read_iges_file(const std::filesystem::path& path,
                                      const ProgressSink& progress) {
  raise(progress, read_start);
  std::lock_guard lock(translation_mutex);
  silence_kernel_messages();
  auto model = guarded<CadModel>([&]() -> base::Result<CadModel> {
    ScopedDocument document;
    IGESCAFControl_Reader reader;
    reader.SetColorMode(true);
    reader.SetNameMode(true);
    reader.SetLayerMode(true);
    if (reader.ReadFile(path.c_str()) != IFSelect_RetDone) {
      return base::make_error("the file is not a readable IGES model");
    }
    SinkIndicator indicator(progress, read_start, read_end);
    if (!reader.Transfer(document.get(), indicator.Start())) {
      return base::make_error("the IGES model could not be transferred");
    }
    return walk_document(document.get());
  });
  if (model) raise(progress, read_end);
  return model;
}

base::Result<BridgeTessellation> tessellate_model(const CadModel& model,
                                                  const MeshingParameters& parameters,
                                                  const ProgressSink& progress) {
  const CadModel::State& state = model.state();
  return guarded<BridgeTessellation>([&]() -> base::Result<BridgeTessellation> {
    TopoDS_Compound all;
    BRep_Builder builder;
    builder.MakeCompound(all);
    for (const TopoDS_Shape& solid : state.solids) builder.Add(all, solid);

    IMeshTools_Parameters mesh_parameters;
    mesh_parameters.Deflection = parameters.linear_deflection;
    mesh_parameters.Angle = parameters.angular_deflection_rad;
    mesh_parameters.Relative = parameters.relative;
    mesh_parameters.InParallel = parameters.parallel;
    {
      SinkIndicator indicator(progress, mesh_start, mesh_end);
      BRepMesh_IncrementalMesh mesher(all, mesh_parameters, indicator.Start());
      if (!mesher.IsDone()) return base::make_error("meshing did not complete");
    }

    BridgeTessellation out;
    std::uint64_t face_id = 0;
    for (std::size_t s = 0; s < state.solids.size(); ++s) {
      const auto& colors = state.face_colors[s];
      std::size_t local = 0;
      for (TopExp_Explorer it(state.solids[s], TopAbs_FACE); it.More(); it.Next(), ++local) {
        const TopoDS_Face& face = TopoDS::Face(it.Current());
        TopLoc_Location face_location;
        Handle(Poly_Triangulation) triangles = BRep_Tool::Triangulation(face, face_location);
        if (triangles.IsNull() || triangles->NbTriangles() == 0) continue;
        const std::uint64_t id = face_id++;
        if (local < colors.size() && colors[local]) out.face_colors.emplace(id, *colors[local]);

        StdPrs_ToolTriangulatedShape::ComputeNormals(face, triangles);
        const gp_Trsf transform = face_location.Transformation();
        const bool reversed = face.Orientation() == TopAbs_REVERSED;
        const bool flip_winding = reversed != transform.IsNegative();
        const std::size_t first = out.positions.size() / 3;
        const auto node_count = static_cast<std::size_t>(triangles->NbNodes());
        if (first + node_count > std::numeric_limits<std::uint32_t>::max()) {
          return base::make_error("the tessellation has more vertices than 32-bit indices reach");
        }
        for (Standard_Integer n = 1; n <= triangles->NbNodes(); ++n) {
          gp_Pnt point = triangles->Node(n).Transformed(transform);
          out.positions.insert(out.positions.end(), {point.X(), point.Y(), point.Z()});
          gp_Dir normal = triangles->HasNormals() ? triangles->Normal(n) : gp_Dir(0, 0, 1);
          normal.Transform(transform);
          if (reversed) normal.Reverse();
          out.normals.insert(out.normals.end(), {normal.X(), normal.Y(), normal.Z()});
        }
        for (Standard_Integer t = 1; t <= triangles->NbTriangles(); ++t) {
          Standard_Integer a = 0, b = 0, c = 0;
          triangles->Triangle(t).Get(a, b, c);
          if (flip_winding) std::swap(b, c);
          for (Standard_Integer corner : {a, b, c}) {
            out.indices.push_back(static_cast<std::uint32_t>(first + corner - 1));
          }
          out.triangle_faces.push_back(id);
          out.triangle_solids.push_back(static_cast<std::uint32_t>(s));
        }
      }
    }
    out.nodes = state.nodes;
    out.layers = state.layers;
    raise(progress, mesh_end);
    return out;
  });
}

base::Result<BridgeTessellation> read_and_tessellate_iges(const std::filesystem::path& path,
                                                          const MeshingParameters& parameters,
                                                          const ProgressSink& progress) {
  auto model = read_iges_file(path, progress);
  if (!model) return std::move(model).take_error();
  return tessellate_model(*model, parameters, progress);
}

}  // namespace korvaine::document::step

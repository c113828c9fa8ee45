/*
 * Builds an XCAF document from a list of parts and hands it to the STEP or IGES writer.
 * build_document gives each part its own shape label with name, colour and layer, and places it in
 * an assembly when one is named. The write functions then transfer the document, write the file
 * and close the document before reporting the result. Both run inside guarded, which turns kernel
 * exceptions into error results.
 */
#include "apps/korvaine/src/document/step/bridge/cad_samples.h"

#include <BRepPrimAPI_MakeBox.hxx>
#include <BRepPrimAPI_MakeCylinder.hxx>
#include <IFSelect_ReturnStatus.hxx>
#include <IGESCAFControl_Writer.hxx>
#include <Message.hxx>
#include <Message_Messenger.hxx>
#include <Message_PrinterOStream.hxx>
#include <Quantity_Color.hxx>
#include <STEPCAFControl_Writer.hxx>
#include <STEPControl_StepModelType.hxx>
#include <Standard_Failure.hxx>
#include <TDF_Label.hxx>
#include <TDataStd_Name.hxx>
#include <TDocStd_Document.hxx>
#include <TopoDS_Shape.hxx>
#include <XCAFApp_Application.hxx>
#include <XCAFDoc_ColorTool.hxx>
#include <XCAFDoc_DocumentTool.hxx>
#include <XCAFDoc_LayerTool.hxx>
#include <XCAFDoc_ShapeTool.hxx>
#include <gp_Ax2.hxx>
#include <gp_Trsf.hxx>

namespace korvaine::document::step {
namespace {

// A size of 10 gives a 10 by 10 by 10 box, or a cylinder of radius 5 and height 10; the shell is
// the same box's skin without a solid.
TopoDS_Shape make_shape(const SamplePart& part) {
  switch (part.shape) {
    case SamplePart::Shape::box:
      return BRepPrimAPI_MakeBox(part.size, part.size, part.size).Shape();
    case SamplePart::Shape::cylinder:
      return BRepPrimAPI_MakeCylinder(part.size / 2, part.size).Shape();
    case SamplePart::Shape::shell:
      return BRepPrimAPI_MakeBox(part.size, part.size, part.size).Shell();
  }
  return {};
}

Handle(TDocStd_Document) build_document(const std::string& assembly_name,
                                        const std::vector<SamplePart>& parts) {
  // Takes the console printers off the kernel's process-wide messenger, so its messages stay out
  // of the program's output; they are not put back.
  Message::DefaultMessenger()->RemovePrinters(STANDARD_TYPE(Message_PrinterOStream));
  Handle(TDocStd_Document) document;
  XCAFApp_Application::GetApplication()->NewDocument("MDTV-XCAF", document);
  Handle(XCAFDoc_ShapeTool) shapes = XCAFDoc_DocumentTool::ShapeTool(document->Main());
  Handle(XCAFDoc_ColorTool) colors = XCAFDoc_DocumentTool::ColorTool(document->Main());
  Handle(XCAFDoc_LayerTool) layers = XCAFDoc_DocumentTool::LayerTool(document->Main());
  TDF_Label assembly;
  if (!assembly_name.empty()) {
    // An empty shape label that the components are added to below. While the label stays null,
    // parts remain separate top-level shapes and their offsets go unused.
    assembly = shapes->NewShape();
    TDataStd_Name::Set(assembly, assembly_name.c_str());
  }
  for (const SamplePart& part : parts) {
    TDF_Label label = shapes->AddShape(make_shape(part), false);
    TDataStd_Name::Set(label, part.name.c_str());
    if (part.color) {
      const auto& [r, g, b] = *part.color;
      colors->SetColor(label, Quantity_Color(r, g, b, Quantity_TOC_RGB), XCAFDoc_ColorSurf);
    }
    if (!part.layer.empty()) layers->SetLayer(label, TCollection_ExtendedString(part.layer.c_str()));
    if (!assembly.IsNull()) {
      gp_Trsf move;
      move.SetTranslation(gp_Vec(part.offset[0], part.offset[1], part.offset[2]));
      // The offset belongs to the component, a placed reference to the part, so the part's own
      // geometry is not moved.
      shapes->AddComponent(assembly, label, TopLoc_Location(move));
    }
  }
  // Rebuilds the assembly's compound shape from the components added above, so it has to run after
  // the loop and before a transfer.
  shapes->UpdateAssemblies();
  return document;
}

// Only Standard_Failure and what derives from it is caught; the error text carries the exception's
// class name, and other exceptions pass through.
template <class Body>
base::Result<void> guarded(Body&& body) {
  try {
    return body();
  } catch (const Standard_Failure& failure) {
    return base::make_error(std::string("CAD sample writer failed: ") +
                            failure.DynamicType()->Name());
  }
}

}  // namespace

namespace {

// `multi` set switches the writer to one file per part (with that name prefix).
base::Result<void> write_step(const std::filesystem::path& path, const std::string& assembly_name,
                              const std::vector<SamplePart>& parts, const char* multi) {
  return guarded([&]() -> base::Result<void> {
    Handle(TDocStd_Document) document = build_document(assembly_name, parts);
    STEPCAFControl_Writer writer;
    writer.SetColorMode(true);
    writer.SetNameMode(true);
    writer.SetLayerMode(true);
    // Write runs only if the transfer succeeded, and the outcome is kept in ok so that the
    // document is closed on either result.
    bool ok = writer.Transfer(document, STEPControl_AsIs, multi) && writer.Write(path.c_str()) == IFSelect_RetDone;
    XCAFApp_Application::GetApplication()->Close(document);
    if (!ok) return base::make_error("could not write STEP sample " + path.string());
    return {};
  });
}

}  // namespace

base::Result<void> write_step_sample(const std::filesystem::path& path,
                                     const std::string& assembly_name,
                                     const std::vector<SamplePart>& parts) {
  return write_step(path, assembly_name, parts, nullptr);
}

base::Result<void> write_step_sample_with_part_files(const std::filesystem::path& path,
                                                     const std::string& assembly_name,
                                                     const std::vector<SamplePart>& parts) {
  // Any non-null prefix selects one file per part; null, as above, selects a single file.
  return write_step(path, assembly_name, parts, "");
}

base::Result<void> write_iges_sample(const std::filesystem::path& path,
                                     const std::vector<SamplePart>& parts) {
  return guarded([&]() -> base::Result<void> {
    Handle(TDocStd_Document) document = build_document("", parts);
    IGESCAFControl_Writer writer;
    writer.SetColorMode(true);
    writer.SetNameMode(true);
    writer.SetLayerMode(true);
    // This Write reports success as a bool, where the STEP writer returns a status to compare.
    bool ok = writer.Transfer(document) && writer.Write(path.c_str());
    XCAFApp_Application::GetApplication()->Close(document);
    if (!ok) return base::make_error("could not write IGES sample " + path.string());
    return {};
  });
}

}  // namespace korvaine::document::step

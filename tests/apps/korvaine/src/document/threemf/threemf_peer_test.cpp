// The 3MF importer against lib3mf (test-only peer): both read the same packages and agree on
// the vertex and triangle counts of their meshes. lib3mf 1.8.1 refuses components in other
// model parts, so the cross-part case is covered by the importer's own tests only.
#include <gtest/gtest.h>
#include <Model/COM/NMR_DLLInterfaces.h>
#include <stb/stb_image_write.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "apps/korvaine/src/document/threemf/threemf_internal.h"
#include "libs/base/files.h"
#include "tests/apps/korvaine/src/document/threemf/threemf_test_package.h"
#include "tests/support/scene_invariants.h"

namespace korvaine::document::threemf_import {
namespace {

using test_support::model_xml;
using test_support::triangle_object;

// The sums are 64-bit, while lib3mf reports each mesh's counts as a 32-bit DWORD. Both start at
// zero so that the loop can simply add to them.
struct Counts {
  std::uint64_t vertices = 0;
  std::uint64_t triangles = 0;
};

// Vertex and triangle counts over every mesh object lib3mf reads; nothing when it fails.
std::optional<Counts> lib3mf_counts(const std::filesystem::path& path) {
#if defined(__SANITIZE_ADDRESS__)
  // lib3mf 1.8.1 leaves a few libzip allocations behind on every read; they are the peer's.
  __lsan::ScopedDisabler peer_allocations;
#endif
  // The model comes first because the reader is queried from it. If creating it fails there is
  // nothing to release, so this is the one early return; later failures fall through to the
  // releases at the end.
  NMR::PLib3MFModel* model = nullptr;
  if (NMR::lib3mf_createmodel(&model) != LIB3MF_OK) return std::nullopt;
  NMR::PLib3MFModelReader* reader = nullptr;
  // Stays empty until both the read and the mesh query have succeeded. A package that reads well
  // but holds no mesh therefore gives zero counts, which the caller can tell apart from a failed
  // read.
  std::optional<Counts> counts;
  if (NMR::lib3mf_model_queryreader(model, "3mf", &reader) == LIB3MF_OK &&
      NMR::lib3mf_reader_readfromfileutf8(reader, path.c_str()) == LIB3MF_OK) {
    NMR::PLib3MFModelResourceIterator* meshes = nullptr;
    if (NMR::lib3mf_model_getmeshobjects(model, &meshes) == LIB3MF_OK) {
      counts = Counts{};
      BOOL more = false;
      // The iterator starts in front of the first mesh, so it has to be moved once before the
      // first getcurrent call. The end of the list shows in `more`, not in the return code.
      while (NMR::lib3mf_resourceiterator_movenext(meshes, &more) == LIB3MF_OK && more) {
        NMR::PLib3MFModelResource* mesh = nullptr;
        if (NMR::lib3mf_resourceiterator_getcurrent(meshes, &mesh) != LIB3MF_OK) break;
        DWORD vertices = 0, triangles = 0;
        NMR::lib3mf_meshobject_getvertexcount(mesh, &vertices);
        NMR::lib3mf_meshobject_gettrianglecount(mesh, &triangles);
        counts->vertices += vertices;
        counts->triangles += triangles;
        // Each handle that lib3mf hands out is released here by hand: the mesh once per pass, then
        // the iterator, the reader and, last, the model they came from.
        NMR::lib3mf_release(mesh);
      }
      NMR::lib3mf_release(meshes);
    }
  }
  if (reader != nullptr) NMR::lib3mf_release(reader);
  NMR::lib3mf_release(model);
  return counts;
}

// Encodes a 2 x 2 RGBA image in memory. The row stride is 8 bytes, 2 pixels of 4 channels, so the
// 16 values make exactly two rows. The callback appends instead of assigning, so it stays correct
// however many pieces the encoder delivers.
std::string png_bytes() {
  const std::uint8_t pixels[16] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 9, 9, 9, 255};
  std::string out;
  stbi_write_png_to_func([](void* c, void* d, int n) { static_cast<std::string*>(c)->append(static_cast<char*>(d), n); },
                         &out, 2, 2, 4, pixels, 8);
  return out;
}

// A model written in the 0.93 draft core namespace instead of the 1.0 one.
std::string draft_core_model(std::string model) {
  const std::string core = "http://schemas.microsoft.com/3dmanufacturing/core/2015/02";
  // The text must contain the core namespace, as the output of model_xml does; without it, find
  // gives npos and replace throws. Just the default namespace changes, and the prefixed extension
  // namespaces keep their 2015 and 2017 forms.
  model.replace(model.find(core), core.size(), "http://schemas.microsoft.com/3dmanufacturing/2013/01");
  return model;
}

TEST(ThreemfPeer, lib3mf_reads_the_same_vertex_and_triangle_counts) {
  const std::string cube = "<object id='1'>" +
                           test_support::mesh_xml(test_support::cube_vertices(), test_support::cube_triangles()) + "</object>";
  // The object gives material 0 to its triangles by default, and the two triangles of the bottom
  // face override it with material 1. Materials must not alter the counts, which stay at 8
  // vertices and 12 triangles.
  const std::string materials =
      "<m:basematerials id='5'><m:base name='a' displaycolor='#FF0000'/><m:base name='b' displaycolor='#00FF00'/></m:basematerials>"
      "<object id='1' pid='5' pindex='0'>" +
      test_support::mesh_xml(test_support::cube_vertices(), test_support::cube_triangles({"pid='5' p1='1'"})) + "</object>";
  // One triangle whose three corners take texture coordinates 0, 1 and 2 of group 6, which in turn
  // points at texture 5. The expected counts are 3 vertices and 1 triangle.
  const std::string texture =
      "<m:texture2d id='5' path='/3D/Textures/t.png' contenttype='image/png'/>"
      "<m:texture2dgroup id='6' texid='5'><m:tex2coord u='0' v='0'/><m:tex2coord u='1' v='0'/><m:tex2coord u='0' v='1'/></m:texture2dgroup>" +
      triangle_object(1, "", "pid='6' p1='0' p2='1' p3='2'");
  struct Case {
    const char* name;
    std::string model;
    std::vector<test_support::ZipTestEntry> extra;
  };
  const Case cases[] = {
      {"one mesh", model_xml(cube, "<item objectid='1'/>"), {}},
      {"0.93 draft core namespace", draft_core_model(model_xml(cube, "<item objectid='1'/>")), {}},
      {"base materials", model_xml(materials, "<item objectid='1'/>"), {}},
      {"a texture", model_xml(texture, "<item objectid='1'/>"),
       {{"3D/Textures/t.png", png_bytes(), false},
        {"3D/_rels/3dmodel.model.rels",
         "<?xml version='1.0'?><Relationships xmlns='http://schemas.openxmlformats.org/package/2006/relationships'>"
         "<Relationship Id='t' Target='/3D/Textures/t.png' Type='http://schemas.microsoft.com/3dmanufacturing/2013/01/3dtexture'/>"
         "</Relationships>",
         true}}},
  };
  for (const Case& c : cases) {
    // A new folder per case, because write_package uses the same default file name each time.
    test_support::TempFolder folder;
    const auto path = test_support::write_package(folder, c.model, c.extra);
    auto content = load_3mf_file(path);
    test_support::expect_valid_content(content);
    if (content.failed()) continue;
    // Our vertex count: the vertices of the root part's mesh objects, as the part lists them.
    auto archive = zip::ZipArchive::open_file(path);
    ASSERT_TRUE(archive.ok());
    // The find result is dereferenced directly because write_package puts this entry in every
    // package. Entry names carry no leading slash, unlike the relationship target.
    auto bytes = archive->read(*archive->find("3D/3dmodel.model"));
    ASSERT_TRUE(bytes.ok());
    auto model = parse_3mf_model(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), false);
    ASSERT_TRUE(model.ok()) << model.error();
    std::uint64_t vertices = 0;
    for (const auto& [id, object] : model->objects) vertices += object.mesh.vertices.size();
    auto peer = lib3mf_counts(path);
    ASSERT_TRUE(peer.has_value()) << c.name << ": lib3mf failed";
    EXPECT_EQ(peer->vertices, vertices) << c.name;
    // Our triangles come from the finished scene and lib3mf's from its mesh objects. The two sums
    // are comparable because each case has one object, placed by one build item.
    EXPECT_EQ(peer->triangles, test_support::triangle_count(*content.scene)) << c.name;
  }
}

}  // namespace
}  // namespace korvaine::document::threemf_import

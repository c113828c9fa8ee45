// Small 3MF packages for the importer tests: model XML with the usual namespaces, a cube and
// triangle meshes, and packages written with libzip. Test code only; single-thread.
#pragma once

#include <string>
#include <vector>

#include "apps/korvaine/src/document/document.h"
#include "apps/korvaine/src/document/threemf/threemf_import.h"
#include "tests/support/temp_folder.h"
#include "tests/support/zip_writer.h"

namespace korvaine::test_support {

// The m, p and b prefixes are declared on every model, so `resources` can use the extensions
// without declaring them. Arguments are inserted as raw XML without escaping. Passing `attributes`
// replaces the default as a whole, so a caller who still wants the millimetre unit must repeat it.
inline std::string model_xml(const std::string& resources, const std::string& build,
                             const std::string& attributes = "unit='millimeter'") {
  // An empty `build` leaves the build element out altogether instead of writing an empty one.
  return "<?xml version='1.0' encoding='UTF-8'?>\n<model "
         "xmlns='http://schemas.microsoft.com/3dmanufacturing/core/2015/02' "
         "xmlns:m='http://schemas.microsoft.com/3dmanufacturing/material/2015/02' "
         "xmlns:p='http://schemas.microsoft.com/3dmanufacturing/production/2015/06' "
         "xmlns:b='http://schemas.microsoft.com/3dmanufacturing/beamlattice/2017/02' " +
         attributes + "><resources>" + resources + "</resources>" +
         (build.empty() ? "" : "<build>" + build + "</build>") + "</model>";
}

// The default target matches the model entry that write_package adds. It is an absolute part name
// with a leading slash, while the zip entry itself has none.
inline std::string relationships(const std::string& target = "/3D/3dmodel.model") {
  return "<?xml version='1.0' encoding='UTF-8'?><Relationships "
         "xmlns='http://schemas.openxmlformats.org/package/2006/relationships'><Relationship "
         "Id='rel0' Target='" +
         target +
         "' Type='http://schemas.microsoft.com/3dmanufacturing/2013/01/3dmodel'/></Relationships>";
}

// Vertices "x y z" triples and triangles "v1 v2 v3[ extra attributes]".
inline std::string mesh_xml(const std::vector<std::array<double, 3>>& vertices,
                            const std::vector<std::string>& triangles,
                            const std::string& extra = "") {
  std::string out = "<mesh><vertices>";
  // std::to_string writes six decimals, so 1 becomes 1.000000 and a coordinate such as 0.0000001
  // would come out as zero.
  for (const auto& v : vertices) {
    out += "<vertex x='" + std::to_string(v[0]) + "' y='" + std::to_string(v[1]) + "' z='" +
           std::to_string(v[2]) + "'/>";
  }
  out += "</vertices><triangles>";
  for (const std::string& t : triangles) {
    std::string rest = t;
    std::string v[3];
    // Cuts three indices off the front and leaves the remainder as attributes: "0 1 2 pid='5'"
    // gives 0, 1, 2 and then pid='5'. For a plain "0 1 2" the third pass finds no space, takes all
    // that is left and empties `rest`.
    for (int k = 0; k < 3; ++k) {
      const std::size_t space = rest.find(' ');
      v[k] = rest.substr(0, space);
      rest = space == std::string::npos ? "" : rest.substr(space + 1);
    }
    out += "<triangle v1='" + v[0] + "' v2='" + v[1] + "' v3='" + v[2] + "' " + rest + "/>";
  }
  return out + "</triangles>" + extra + "</mesh>";
}

// A right triangle in the plane z = 0. `attributes` go on the object and `triangle_extra` on its
// single triangle. With no extra the index string ends in a space, which mesh_xml splits into an
// empty remainder.
inline std::string triangle_object(int id, const std::string& attributes = "",
                                   const std::string& triangle_extra = "") {
  return "<object id='" + std::to_string(id) + "' " + attributes + ">" +
         mesh_xml({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {"0 1 2 " + triangle_extra}) + "</object>";
}

// Corners 0 to 3 go round the bottom at z = 0, and 4 to 7 repeat them at z = 1, so corner k + 4
// lies above corner k. The face table in cube_triangles depends on this order. The list is built
// once and outlives its callers, so returning a reference is fine.
inline const std::vector<std::array<double, 3>>& cube_vertices() {
  static const std::vector<std::array<double, 3>> v{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0},
                                                    {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}};
  return v;
}

// The unit cube's 12 triangles wound outwards; `face_extra[f]` is added to both triangles of
// face f (bottom, top, front, right, back, left).
inline std::vector<std::string> cube_triangles(const std::array<std::string, 6>& face_extra = {},
                                               bool inside_out = false) {
  // Each row walks round one face counterclockwise as seen from outside. The bottom row 0, 3, 2,
  // 1, for example, gives a normal towards negative z.
  const int faces[6][4] = {{0, 3, 2, 1}, {4, 5, 6, 7}, {0, 1, 5, 4},
                           {1, 2, 6, 5}, {2, 3, 7, 6}, {3, 0, 4, 7}};
  std::vector<std::string> out;
  for (int f = 0; f < 6; ++f) {
    const int* q = faces[f];
    auto tri = [&](int a, int b, int c) {
      // Swapping two corners reverses the winding without moving the triangle: the first one, 0 3
      // 2, becomes 0 2 3.
      if (inside_out) std::swap(b, c);
      out.push_back(std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c) + " " +
                    face_extra[f]);
    };
    // Both halves start at the quad's first corner, so the top face 4 5 6 7 becomes 4 5 6 and 4 6
    // 7.
    tri(q[0], q[1], q[2]);
    tri(q[0], q[2], q[3]);
  }
  return out;
}

struct Package {
  TempFolder folder;
  std::filesystem::path path;
};

// Writes [Content_Types].xml, _rels/.rels and `model` as 3D/3dmodel.model, then `extra`.
inline std::filesystem::path write_package(const TempFolder& folder, const std::string& model,
                                           const std::vector<ZipTestEntry>& extra = {},
                                           const std::string& name = "a.3mf") {
  std::vector<ZipTestEntry> entries{
      {"[Content_Types].xml",
       "<?xml version='1.0'?><Types "
       "xmlns='http://schemas.openxmlformats.org/package/2006/content-types'>"
       "<Default Extension='rels' "
       "ContentType='application/vnd.openxmlformats-package.relationships+xml'/>"
       "<Default Extension='model' "
       "ContentType='application/vnd.ms-package.3dmanufacturing-3dmodel+xml'/></Types>",
       true},
      {"_rels/.rels", relationships(), true},
      {"3D/3dmodel.model", model, true}};
  // Extra entries are appended after the fixed three; one that repeats a fixed name is added
  // beside it and does not take its place.
  entries.insert(entries.end(), extra.begin(), extra.end());
  const auto path = folder.path() / name;
  write_zip(path, entries);
  return path;
}

inline document::ImportedContent load_model(const std::string& model,
                                            const std::vector<ZipTestEntry>& extra = {}) {
  // The folder is local, and the return expression is evaluated before it is destroyed, so the
  // package is still there while the importer reads it.
  TempFolder folder;
  return document::load_3mf_file(write_package(folder, model, extra));
}

// Meshes store three indices per triangle, so a cube with 36 indices counts as 12.
inline std::size_t triangle_count(const document::Scene3d& scene) {
  std::size_t n = 0;
  for (const auto& mesh : scene.meshes) n += mesh.indices.size() / 3;
  return n;
}

}  // namespace korvaine::test_support

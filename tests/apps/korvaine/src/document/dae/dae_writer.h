// A test-side writer of small COLLADA files: each library is a list of XML fragments the test
// adds, and helpers write the common fragments (float and name sources, a mesh geometry, a
// phong effect, a node). text() assembles the document; write() puts it into a file.
// Test code only.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace korvaine::test_support {

inline std::string join_numbers(const std::vector<double>& values) {
  std::string out;
  char buffer[32];
  for (double v : values) {
    if (!out.empty()) out += ' ';
    std::snprintf(buffer, sizeof buffer, "%.9g", v);
    out += buffer;
  }
  return out;
}

inline std::string join_words(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// A source with a float_array; `params` names its columns (empty: an accessor without params).
inline std::string float_source(const std::string& id, const std::vector<double>& values, unsigned stride,
                                const std::vector<std::string>& params, std::optional<unsigned long long> count = {}) {
  std::string out = "<source id=\"" + id + "\"><float_array id=\"" + id + "-array\" count=\"" +
                    std::to_string(values.size()) + "\">" + join_numbers(values) + "</float_array>";
  const unsigned long long items = count ? *count : (stride ? values.size() / stride : 0);
  out += "<technique_common><accessor source=\"#" + id + "-array\" count=\"" + std::to_string(items) +
         "\" stride=\"" + std::to_string(stride) + "\">";
  for (const std::string& p : params) out += "<param name=\"" + p + "\" type=\"float\"/>";
  return out + "</accessor></technique_common></source>";
}

// A source with a Name_array (or IDREF_array with `array` = "IDREF_array").
inline std::string name_source(const std::string& id, const std::vector<std::string>& names,
                               const std::string& param, const std::string& array = "Name_array") {
  return "<source id=\"" + id + "\"><" + array + " id=\"" + id + "-array\" count=\"" + std::to_string(names.size()) +
         "\">" + join_words(names) + "</" + array + "><technique_common><accessor source=\"#" + id +
         "-array\" count=\"" + std::to_string(names.size()) + "\" stride=\"1\"><param name=\"" + param +
         "\" type=\"name\"/></accessor></technique_common></source>";
}

inline std::string positions_source(const std::string& id, const std::vector<double>& xyz) {
  return float_source(id, xyz, 3, {"X", "Y", "Z"});
}

// A mesh geometry whose `vertices` take POSITION from "<id>-pos"; `body` holds further
// sources and the primitives (which refer to "#<id>-verts").
inline std::string mesh_geometry(const std::string& id, const std::vector<double>& positions, const std::string& body,
                                 const std::string& name = "") {
  return "<geometry id=\"" + id + "\"" + (name.empty() ? "" : " name=\"" + name + "\"") + "><mesh>" +
         positions_source(id + "-pos", positions) + "<vertices id=\"" + id + "-verts\"><input semantic=\"POSITION\" source=\"#" +
         id + "-pos\"/></vertices>" + body + "</mesh></geometry>";
}

inline std::string vertex_input(const std::string& geometry, unsigned offset = 0) {
  return "<input semantic=\"VERTEX\" source=\"#" + geometry + "-verts\" offset=\"" + std::to_string(offset) + "\"/>";
}

inline std::string instance_geometry(const std::string& geometry, const std::string& bindings = "") {
  if (bindings.empty()) return "<instance_geometry url=\"#" + geometry + "\"/>";
  return "<instance_geometry url=\"#" + geometry + "\"><bind_material><technique_common>" + bindings +
         "</technique_common></bind_material></instance_geometry>";
}

inline std::string instance_material(const std::string& symbol, const std::string& material,
                                     const std::string& inside = "") {
  return "<instance_material symbol=\"" + symbol + "\" target=\"#" + material + "\">" + inside + "</instance_material>";
}

struct DaeWriter {
  std::string asset = "<asset><unit meter=\"1\"/><up_axis>Z_UP</up_axis></asset>";
  std::vector<std::string> images, effects, materials, geometries, controllers, library_nodes, nodes, animations;
  bool scene = true;

  // An effect "<id>" with a profile_COMMON whose technique holds `shading` (e.g. "<phong>…</phong>")
  // after `newparams`, and a material "<id>-material" instancing it.
  void add_effect(const std::string& id, const std::string& shading, const std::string& newparams = "") {
    effects.push_back("<effect id=\"" + id + "\"><profile_COMMON>" + newparams + "<technique sid=\"common\">" + shading +
                      "</technique></profile_COMMON></effect>");
    materials.push_back("<material id=\"" + id + "-material\"><instance_effect url=\"#" + id + "\"/></material>");
  }

  std::string text() const {
    std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                      "<COLLADA xmlns=\"http://www.collada.org/2005/11/COLLADASchema\" version=\"1.4.1\">\n" +
                      asset + "\n";
    auto library = [&out](const char* name, const std::vector<std::string>& items) {
      if (items.empty()) return;
      out += std::string("<") + name + ">\n";
      for (const std::string& item : items) out += item + "\n";
      out += std::string("</") + name + ">\n";
    };
    library("library_images", images);
    library("library_effects", effects);
    library("library_materials", materials);
    library("library_geometries", geometries);
    library("library_controllers", controllers);
    library("library_nodes", library_nodes);
    library("library_animations", animations);
    std::vector<std::string> scene_items;
    if (!nodes.empty()) {
      std::string visual = "<visual_scene id=\"scene\">";
      for (const std::string& node : nodes) visual += node;
      scene_items.push_back(visual + "</visual_scene>");
    }
    library("library_visual_scenes", scene_items);
    if (scene) out += "<scene><instance_visual_scene url=\"#scene\"/></scene>\n";
    return out + "</COLLADA>\n";
  }

  void write(const std::filesystem::path& path) const {
    std::ofstream(path, std::ios::binary) << text();
  }
};

// The unit cube as positions (8 corners) and its six quads as one polylist "<id>".
inline const std::vector<double>& cube_positions() {
  static const std::vector<double> p{0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 0, 0, 1, 1, 0, 1, 1, 1, 1, 0, 1, 1};
  return p;
}
inline std::string cube_geometry(const std::string& id, const std::string& material_symbol = "") {
  return mesh_geometry(id, cube_positions(),
                       "<polylist count=\"6\"" + (material_symbol.empty() ? "" : " material=\"" + material_symbol + "\"") +
                           ">" + vertex_input(id) +
                           "<vcount>4 4 4 4 4 4</vcount><p>0 3 2 1 4 5 6 7 0 1 5 4 1 2 6 5 2 3 7 6 3 0 4 7</p></polylist>");
}

}  // namespace korvaine::test_support

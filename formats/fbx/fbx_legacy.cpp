// FBX 6.0 and 6.1 files, in either encoding, name their objects instead of numbering them, keep
// a mesh's geometry and a light's settings inside its Model, write Properties60 rows, connect
// objects by name ("Connect: "OO", child, parent"), attach skins to the Model and give textures
// to faces rather than to material properties. This pass
// rewrites such a tree into the 7.x object model, so that the scene builder reads both alike.
// Animation takes of these files are not read.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "formats/fbx/fbx_elements_internal.h"

namespace korvaine::fbx::detail {
namespace {

struct ObjectKey {
  std::string cls;
  std::string name;
};

// "Class::Name" (ASCII) or "Name\0\1Class" (binary); a plain name has no class.
ObjectKey split_object_name(std::string_view raw) {
  if (std::size_t at = raw.find(std::string_view("\0\x01", 2)); at != std::string_view::npos) {
    return {std::string(raw.substr(at + 2)), std::string(raw.substr(0, at))};
  }
  if (std::size_t at = raw.find("::"); at != std::string_view::npos) {
    return {std::string(raw.substr(0, at)), std::string(raw.substr(at + 2))};
  }
  return {{}, std::string(raw)};
}

std::string joined_name(const ObjectKey& key, bool ascii) {
  if (ascii) return key.cls + "::" + key.name;
  return key.name + std::string("\0\x01", 2) + key.cls;
}

std::string lookup_key(const ObjectKey& key) {
  return key.cls + "::" + key.name;
}

Value int_value(std::int64_t v) {
  Value value;
  value.i = v;
  return value;
}

Value string_value(std::string s) {
  Value value;
  value.type = ValueType::String;
  value.s = std::move(s);
  return value;
}

// Elements whose values are one array in 7.x files and a plain list of numbers in 6.x ASCII.
bool is_array_element(std::string_view name) {
  static const std::unordered_set<std::string_view> names{"Vertices",
                                                          "PolygonVertexIndex",
                                                          "Edges",
                                                          "Normals",
                                                          "NormalsIndex",
                                                          "NormalsW",
                                                          "UV",
                                                          "UVIndex",
                                                          "Materials",
                                                          "TextureId",
                                                          "Smoothing",
                                                          "Hole",
                                                          "Indexes",
                                                          "Weights",
                                                          "Transform",
                                                          "TransformLink",
                                                          "TransformAssociateModel",
                                                          "Colors",
                                                          "ColorIndex",
                                                          "BlendIndexes",
                                                          "BlendWeights",
                                                          "FullWeights",
                                                          "Matrix"};
  return names.contains(name);
}

base::Result<void> collapse_number_lists(Element& element, ReadContext& context) {
  if (is_array_element(element.name) && !element.values.empty() &&
      !(element.values.size() == 1 && element.values[0].is_array())) {
    bool numbers = true, any_float = false;
    for (const Value& v : element.values) {
      numbers = numbers && v.is_number();
      any_float = any_float || v.type == ValueType::Float;
    }
    if (numbers) {
      if (auto charged = context.charge(element.values.size() * 8, element.where); !charged)
        return charged;
      Value array;
      array.type = any_float ? ValueType::ArrayF64 : ValueType::ArrayI64;
      for (const Value& v : element.values) {
        if (any_float)
          array.af64.push_back(v.number());
        else
          array.ai64.push_back(v.i);
      }
      array.count = static_cast<std::uint32_t>(element.values.size());
      element.values.clear();
      element.values.push_back(std::move(array));
    }
  }
  for (Element& child : element.children) {
    if (auto collapsed = collapse_number_lists(child, context); !collapsed) return collapsed;
  }
  return {};
}

void rename_properties(Element& element) {
  for (Element& child : element.children) {
    if (child.name == "Properties60") child.name = "Properties70";
  }
}

// Children of a mesh Model that belong to its geometry.
bool is_geometry_child(std::string_view name) {
  return name == "Vertices" || name == "PolygonVertexIndex" || name == "Edges" ||
         name == "GeometryVersion" || name == "Layer" || name.starts_with("LayerElement");
}

// The rewrite of one document, its object numbering and connections in the making.
struct LegacyUpgrade {
  Document& document;
  ReadContext& context;
  Element* objects = nullptr;
  Element* connections = nullptr;
  bool has_settings = false;

  std::unordered_map<std::string, std::int64_t> ids;  // lookup_key → id
  std::unordered_map<std::int64_t, Element*> by_id;
  std::int64_t next_id = 1;
  std::vector<Element> added;
  std::vector<Element> settings;
  std::unordered_map<std::int64_t, std::int64_t> geometry_of;      // mesh Model → its Geometry
  std::vector<std::pair<std::int64_t, std::int64_t>> extra_links;  // child, parent
  std::vector<Element> links;
  // Per Model, the materials and textures connected to it, for the face textures.
  std::unordered_map<std::int64_t, std::vector<std::int64_t>> model_materials, model_textures;
  std::unordered_set<std::int64_t> textured_materials;

  // Finds the Objects and Connections roots and renames every Properties60 at the top level.
  void find_roots() {
    for (Element& root : document.roots) {
      if (root.name == "Objects" && !objects) objects = &root;
      if (root.name == "Connections" && !connections) connections = &root;
      if (root.name == "GlobalSettings") has_settings = true;
      rename_properties(root);
    }
  }

  // A new object of the 7.x model for the Model `owner`, connected to it.
  Element& new_object(const char* type, const char* cls, const std::string& name, const char* subclass,
                      std::int64_t owner, const Element& at) {
    Element& object = added.emplace_back();
    object.name = type;
    object.where = at.where;
    const std::int64_t id = next_id++;
    object.values = {int_value(id), string_value(joined_name({cls, name}, document.ascii)),
                     string_value(subclass)};
    extra_links.emplace_back(id, owner);
    return object;
  }

  // Moves a mesh Model's geometry into a Geometry object and a light Model's settings into a
  // NodeAttribute.
  void split_model(Element& e, const ObjectKey& key, std::int64_t id, const std::string& subclass) {
    if (subclass == "Mesh" && e.child("Vertices")) {
      Element& geometry = new_object("Geometry", "Geometry", key.name, "Mesh", id, e);
      std::vector<Element> kept;
      for (Element& child : e.children) {
        (is_geometry_child(child.name) ? geometry.children : kept).push_back(std::move(child));
      }
      e.children = std::move(kept);
      geometry_of.emplace(id, geometry.values[0].i);
    } else if (subclass == "Light") {
      Element& attribute = new_object("NodeAttribute", "NodeAttribute", key.name, "Light", id, e);
      if (const Element* props = e.child("Properties70")) attribute.children.push_back(*props);
    }
  }

  // Numbers the objects in file order (0 stays the scene root), splits Models into the 7.x
  // objects and keeps a GlobalSettings found among the objects for the top level.
  base::Result<void> number_objects() {
    for (Element& e : objects->children) {
      if (auto collapsed = collapse_number_lists(e, context); !collapsed) return collapsed;
      rename_properties(e);
      if (e.name == "GlobalSettings") {
        if (!has_settings) settings.push_back(e);
        continue;
      }
      if (e.values.empty() || e.values[0].type != ValueType::String) continue;
      const ObjectKey key = split_object_name(e.values[0].s);
      const std::int64_t id = next_id++;
      ids.emplace(lookup_key(key), id);
      e.values[0].s = joined_name(key, document.ascii);
      e.values.insert(e.values.begin(), int_value(id));
      const std::string subclass =
          e.values.size() > 2 && e.values[2].type == ValueType::String ? e.values[2].s : "";
      if (e.name == "Model") split_model(e, key, id, subclass);
    }
    for (Element& e : added) objects->children.push_back(std::move(e));
    for (Element& e : objects->children) {
      if (!e.values.empty() && e.values[0].type == ValueType::Int) by_id.emplace(e.values[0].i, &e);
    }
    return {};
  }

  std::string_view type_of(std::int64_t id) const {
    auto found = by_id.find(id);
    return found == by_id.end() ? std::string_view() : std::string_view(found->second->name);
  }

  void link(const std::string& kind, std::int64_t child, std::int64_t parent, const std::string* property) {
    Element c;
    c.name = "C";
    c.values = {string_value(kind), int_value(child), int_value(parent)};
    if (property) c.values.push_back(string_value(*property));
    links.push_back(std::move(c));
  }

  // The id of a connection's object name; the "Model::Scene" is the root.
  std::optional<std::int64_t> resolve(const Value& v) const {
    if (v.type != ValueType::String) return std::nullopt;
    const ObjectKey key = split_object_name(v.s);
    if (key.cls == "Model" && key.name == "Scene") return 0;
    auto found = ids.find(lookup_key(key));
    if (found == ids.end()) return std::nullopt;
    return found->second;
  }

  // The new objects' links, then every Connect between known objects by id, noting which
  // materials and textures hang on each Model.
  void translate_connections() {
    for (const auto& [child, parent] : extra_links) link("OO", child, parent, nullptr);
    if (!connections) return;
    for (const Element& c : connections->children) {
      if (c.name != "Connect" || c.values.size() < 3 || c.values[0].type != ValueType::String)
        continue;
      const std::string& kind = c.values[0].s;
      if (kind != "OO" && kind != "OP") continue;
      std::optional<std::int64_t> child = resolve(c.values[1]), parent = resolve(c.values[2]);
      if (!child || !parent) continue;
      // Skins and blend shapes deform the geometry, which 6.x keeps inside the Model.
      if (type_of(*child) == "Deformer") {
        if (auto geometry = geometry_of.find(*parent); geometry != geometry_of.end())
          parent = geometry->second;
      }
      if (kind == "OO" && type_of(*parent) == "Model") {
        if (type_of(*child) == "Material") model_materials[*parent].push_back(*child);
        if (type_of(*child) == "Texture") model_textures[*parent].push_back(*child);
      }
      if (kind == "OP" && type_of(*parent) == "Material") textured_materials.insert(*parent);
      const std::string* property =
          kind == "OP" && c.values.size() > 3 && c.values[3].type == ValueType::String
              ? &c.values[3].s
              : nullptr;
      link(kind, *child, *parent, property);
    }
  }

  // The number array `array_name` of the geometry's first layer `layer_name`, if any.
  static std::vector<std::int64_t> layer_ids(const Element* geometry, std::string_view layer_name,
                                             std::string_view array_name) {
    std::vector<std::int64_t> ids;
    if (!geometry) return ids;
    for (const Element& layer : geometry->children) {
      if (layer.name != layer_name) continue;
      if (const Element* a = layer.child(array_name); a && !a->values.empty())
        ids = array_values<std::int64_t>(a->values[0]);
      break;
    }
    return ids;
  }

  // 6.x textures hang on the Model and colour its faces through the diffuse channel, per face
  // as the geometry's texture layer says: each material takes the texture of its first face
  // that has one. Without a texture layer the first texture goes to every material.
  void link_face_textures() {
    const std::string diffuse = "DiffuseColor";
    for (const auto& [model, textures] : model_textures) {
      auto materials = model_materials.find(model);
      if (materials == model_materials.end()) continue;
      const std::size_t material_count = materials->second.size();
      std::vector<std::int64_t> texture_of(material_count, textures[0]);
      const Element* geometry = nullptr;
      if (auto g = geometry_of.find(model); g != geometry_of.end()) geometry = by_id.at(g->second);
      const std::vector<std::int64_t> face_texture = layer_ids(geometry, "LayerElementTexture", "TextureId");
      if (!face_texture.empty()) {
        const std::vector<std::int64_t> face_material =
            layer_ids(geometry, "LayerElementMaterial", "Materials");
        std::vector<bool> decided(material_count, false);
        std::fill(texture_of.begin(), texture_of.end(), -1);
        const std::size_t faces = std::max(face_texture.size(), face_material.size());
        for (std::size_t f = 0; f < faces; ++f) {
          const std::int64_t m =
              face_material.empty() ? 0 : face_material[std::min(f, face_material.size() - 1)];
          const std::int64_t t = face_texture[std::min(f, face_texture.size() - 1)];
          if (m < 0 || static_cast<std::size_t>(m) >= material_count || decided[m] || t < 0) continue;
          if (static_cast<std::size_t>(t) >= textures.size()) continue;
          texture_of[m] = textures[t];
          decided[m] = true;
        }
      }
      for (std::size_t k = 0; k < material_count; ++k) {
        const std::int64_t material = materials->second[k];
        if (textured_materials.contains(material) || texture_of[k] < 0) continue;
        link("OP", texture_of[k], material, &diffuse);
      }
    }
  }

  // The translated connections replace the file's, and the kept GlobalSettings join the roots.
  void install_connections() {
    if (connections) {
      connections->children = std::move(links);
    } else {
      Element root;
      root.name = "Connections";
      root.children = std::move(links);
      document.roots.push_back(std::move(root));
    }
    for (Element& s : settings) document.roots.push_back(std::move(s));
  }
};

}  // namespace

base::Result<void> upgrade_legacy_document(Document& document, ReadContext& context) {
  LegacyUpgrade upgrade{document, context};
  upgrade.find_roots();
  if (!upgrade.objects) return {};
  if (auto numbered = upgrade.number_objects(); !numbered) return numbered;
  upgrade.translate_connections();
  upgrade.link_face_textures();
  upgrade.install_connections();
  return {};
}

}  // namespace korvaine::fbx::detail

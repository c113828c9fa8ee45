// Builds the FbxScene from the parsed element tree: objects, connections, property templates,
// the node hierarchy with its transforms, meshes, deformers, lights, materials and textures.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <unordered_map>
#include <unordered_set>

#include "formats/fbx/fbx_elements_internal.h"
#include "formats/fbx/fbx_geometry.h"
#include "formats/fbx/fbx_scene_build_internal.h"
#include "libs/base/huge_pages.h"
#include "libs/base/text.h"

namespace korvaine::fbx::detail {
namespace {

// FBX counts time in integer ticks, and dividing by this constant gives the seconds that the scene
// stores. It divides evenly by common frame rates: a frame at 24 per second is exactly 1924423250
// ticks and one at 30 is 1539538600. A key at 23093079000 ticks lands on 0.5 seconds.
constexpr double ticks_per_second = 46186158000.0;

// One record of the Objects section. `element` points into the parsed document, so that document
// must outlive the Builder and its element lists must not be resized while the object map is in
// use. The texts are copies, and `name` has already been converted to valid UTF-8.
struct Object {
  const Element* element = nullptr;
  std::string type;      // element name: Model, Geometry, Material …
  std::string name;      // without the class part
  std::string subclass;  // third value: Mesh, Null, Light, Skin, Cluster …
};

// One link from a child object to its parent. An OP link sets `property` and carries the parent's
// property in `name`; an OO link joins the objects themselves and leaves `name` empty. Either id
// may belong to no object, so users look it up and cope with a miss.
struct Connection {
  bool property = false;
  std::int64_t child = 0;
  std::int64_t parent = 0;
  std::string name;
};

// Splits "Name\0\1Class" (binary) or "Class::Name" (ASCII) into the name.
std::string object_name(const std::string& raw, bool ascii) {
  if (ascii) {
    // "Model::Cube" gives "Cube"; a text without the separator is taken whole as the name.
    std::size_t at = raw.find("::");
    if (at != std::string::npos) return base::utf8_lossy(std::string_view(raw).substr(at + 2));
    return base::utf8_lossy(raw);
  }
  // The separator begins with a NUL, so its length is passed explicitly. Built from the plain
  // literal, the view would be empty, match at position 0 and make each name empty. When no
  // separator is found, `at` is npos and substr keeps the whole text.
  std::size_t at = raw.find(std::string_view("\0\x01", 2));
  return base::utf8_lossy(std::string_view(raw).substr(0, at));
}

// Carries the state shared by the build steps. index_objects fills the maps over the document,
// build_nodes turns Models into nodes, and then meshes, lights and materials are built per node,
// with animation last. Later steps find earlier results through the id-to-index maps, so the order
// in build() matters. Lists in `scene` refer to each other by index, which stays valid while they
// grow, where a pointer or reference would not.
struct Builder {
  Document& document;
  ReadContext& context;
  FbxScene scene;
  std::unordered_map<std::int64_t, Object> objects;
  std::vector<Connection> connections;
  // The same connections grouped by each end, in file order. Both maps point into `connections`,
  // so they are filled after it is complete, and nothing may be appended to it afterwards.
  std::unordered_map<std::int64_t, std::vector<const Connection*>> by_parent;
  std::unordered_map<std::int64_t, std::vector<const Connection*>> by_child;
  std::unordered_map<std::string, const Element*> templates;  // object type → Properties70
  const Element* global_settings = nullptr;

  base::Error fail(std::string_view what, std::uint64_t where) const { return context.fail(what, where); }

  // The object with `id`, or none: ids come from the file's connections and records.
  const Object* object_of(std::int64_t id) const {
    auto found = objects.find(id);
    return found == objects.end() ? nullptr : &found->second;
  }
  // Used when an id taken from a connection has no entry in `objects`; the id goes into the text
  // because there is no element, and so no file position, to report.
  static base::Error unknown_object(std::int64_t id) {
    return base::make_error("FBX connection names unknown object " + std::to_string(id));
  }

  // ---- properties ------------------------------------------------------------------------

  static const Element* find_in(const Element* props, std::string_view name) {
    // Accepting null lets callers pass on the result of a child lookup without testing it. The
    // scan compares names with case and returns the first match, so a repeated property counts
    // once, with its earliest record.
    if (!props) return nullptr;
    for (const Element& p : props->children) {
      if ((p.name == "P" || p.name == "Property") && !p.values.empty() &&
          p.values[0].type == ValueType::String && p.values[0].s == name) {
        return &p;
      }
    }
    return nullptr;
  }
  // The object's own record wins over the template of its type. It hides the template even if its
  // value turns out not to be a number, and the readers below then use their fallback argument.
  // Properties left out of the object take the template's value here.
  const Element* find_property(const Object& object, std::string_view name) const {
    const Element* own = find_in(object.element->child("Properties70"), name);
    if (own) return own;
    auto found = templates.find(object.type);
    return found == templates.end() ? nullptr : find_in(found->second, name);
  }
  // Index of the first value after the descriptive fields. A "P" record starts with name, type,
  // label and flags, so its values begin at 4; the older "Property" record has one field less and
  // begins at 3.
  static std::size_t first_value(const Element& p) { return p.name == "P" ? 4 : 3; }
  // Checks both the length and the type, so a short or mistyped record is reported as false and
  // `out` is left untouched. Callers rely on this to fall back instead of reading past the end.
  static bool number_at(const Element& p, std::size_t k, double& out) {
    if (k >= p.values.size() || !p.values[k].is_number()) return false;
    out = p.values[k].number();
    return true;
  }
  // Reads the first value of the property. `has` tells a value found in the file or its template
  // from `fallback`, which matters to build_material, where an absent property must not look like
  // a zero. The result may be infinite or NaN; callers that need a finite number check it
  // themselves.
  double real(const Object& object, std::string_view name, double fallback, bool* has = nullptr) const {
    const Element* p = find_property(object, name);
    double v;
    if (p && number_at(*p, first_value(*p), v)) {
      if (has) *has = true;
      return v;
    }
    if (has) *has = false;
    return fallback;
  }
  // Three numbers give a vector. With fewer, a leading number is repeated, so a property holding
  // just 0.5 becomes {0.5, 0.5, 0.5}; with no leading number the fallback is returned and `has` is
  // cleared.
  Vec3 vec3(const Object& object, std::string_view name, Vec3 fallback, bool* has = nullptr) const {
    const Element* p = find_property(object, name);
    if (p) {
      std::size_t k = first_value(*p);
      Vec3 v;
      if (number_at(*p, k, v[0]) && number_at(*p, k + 1, v[1]) && number_at(*p, k + 2, v[2])) {
        if (has) *has = true;
        return v;
      }
      double s;
      if (number_at(*p, k, s)) {  // a scalar where a colour was expected
        if (has) *has = true;
        return {s, s, s};
      }
    }
    if (has) *has = false;
    return fallback;
  }
  std::string string_property(const Object& object, std::string_view name) const {
    const Element* p = find_property(object, name);
    if (!p) return {};
    std::size_t k = first_value(*p);
    if (k < p->values.size() && p->values[k].type == ValueType::String) return base::utf8_lossy(p->values[k].s);
    return {};
  }
  // Reads a string stored as a child record of the element rather than as a property. Missing,
  // empty and non-string children all give an empty text, which build_texture takes as the cue to
  // look at the Video object.
  std::string direct_string(const Element& element, std::string_view child) const {
    const Element* c = element.child(child);
    if (!c || c->values.empty() || c->values[0].type != ValueType::String) return {};
    return base::utf8_lossy(c->values[0].s);
  }

  // ---- objects and connections ----------------------------------------------------------

  base::Result<void> index_objects() {
    // The sections may come in any order because nothing is resolved here: connections keep plain
    // ids, and object lookups happen after the whole pass. Malformed records are skipped instead
    // of failing the read.
    for (const Element& root : document.roots) {
      if (root.name == "Objects") {
        for (const Element& e : root.children) {
          if (e.values.size() < 2 || !e.values[0].is_number()) continue;
          Object object;
          object.element = &e;
          object.type = e.name;
          if (e.values[1].type == ValueType::String) object.name = object_name(e.values[1].s, document.ascii);
          if (e.values.size() > 2 && e.values[2].type == ValueType::String) object.subclass = e.values[2].s;
          // emplace keeps the first object when an id is repeated, so later records with that id
          // are never reached through the map.
          objects.emplace(e.values[0].integer(), std::move(object));
        }
      } else if (root.name == "Connections") {
        for (const Element& c : root.children) {
          if (c.name != "C" && c.name != "Connect") continue;
          if (c.values.size() < 3 || c.values[0].type != ValueType::String) continue;
          Connection connection;
          connection.property = c.values[0].s == "OP";
          // Link kinds other than OP and OO are dropped here, so the rest of the builder can treat
          // a connection that is not a property link as an object link.
          if (!connection.property && c.values[0].s != "OO") continue;
          if (!c.values[1].is_number() || !c.values[2].is_number()) continue;
          connection.child = c.values[1].integer();
          connection.parent = c.values[2].integer();
          if (connection.property && c.values.size() > 3 && c.values[3].type == ValueType::String) {
            connection.name = c.values[3].s;
          }
          connections.push_back(std::move(connection));
        }
      } else if (root.name == "Definitions") {
        for (const Element& type : root.children) {
          if (type.name != "ObjectType" || type.values.empty() || type.values[0].type != ValueType::String) continue;
          for (const Element& t : type.children) {
            if (t.name != "PropertyTemplate") continue;
            // The first template with a Properties70 list is kept for a type; further ones for the
            // same type are ignored by emplace.
            if (const Element* props = t.child("Properties70")) templates.emplace(type.values[0].s, props);
          }
        }
      } else if (root.name == "GlobalSettings") {
        global_settings = root.child("Properties70");
      }
    }
    if (auto charged = context.charge(connections.size() * sizeof(Connection) + objects.size() * 96, 0);
        !charged) {
      return charged;
    }
    // Runs after the last push_back into `connections`. Taking these addresses earlier would leave
    // dangling pointers as soon as the vector reallocated.
    for (const Connection& c : connections) {
      by_parent[c.parent].push_back(&c);
      by_child[c.child].push_back(&c);
    }
    return {};
  }

  // Objects of `type` (and `subclass` when given) connected as children to `parent`, in order.
  std::vector<std::int64_t> children_of(std::int64_t parent, std::string_view type,
                                        std::string_view subclass = {}, bool property = false,
                                        std::string_view property_name = {}) const {
    // Filters the links of `parent` by kind, then by property name, object type and subclass. An
    // empty subclass or property name matches anything. Links to unknown objects are skipped, and
    // a child linked twice is listed once, at its first position, so taking element 0 gives the
    // first connected object.
    std::vector<std::int64_t> out;
    auto found = by_parent.find(parent);
    if (found == by_parent.end()) return out;
    for (const Connection* c : found->second) {
      if (c->property != property) continue;
      if (property && !property_name.empty() && c->name != property_name) continue;
      auto object = objects.find(c->child);
      if (object == objects.end() || object->second.type != type) continue;
      if (!subclass.empty() && object->second.subclass != subclass) continue;
      if (std::find(out.begin(), out.end(), c->child) == out.end()) out.push_back(c->child);
    }
    return out;
  }
  // The upward counterpart of children_of, for object links. It does not remove repeats: a
  // geometry linked twice to one Model counts as two, which merely makes build_mesh copy the
  // arrays instead of taking them.
  std::vector<std::int64_t> parents_of(std::int64_t child, std::string_view type,
                                       std::string_view subclass = {}) const {
    std::vector<std::int64_t> out;
    auto found = by_child.find(child);
    if (found == by_child.end()) return out;
    for (const Connection* c : found->second) {
      if (c->property) continue;
      auto object = objects.find(c->parent);
      if (object == objects.end() || object->second.type != type) continue;
      if (!subclass.empty() && object->second.subclass != subclass) continue;
      out.push_back(c->parent);
    }
    return out;
  }

  base::Result<void> build();
  base::Result<void> build_nodes();
  using ChildLists = std::unordered_map<std::int64_t, std::vector<std::int64_t>>;  // model id → children
  Matrix4 read_axis_settings() const;
  std::vector<std::int64_t> model_ids() const;
  base::Result<ChildLists> model_children(const std::vector<std::int64_t>& models) const;
  FbxNodeTransform read_node_transform(const Object& object) const;
  FbxInheritType read_inherit_type(const Object& object) const;
  base::Result<void> build_mesh(std::int64_t geometry_id, std::uint32_t node_index);
  base::Result<std::size_t> read_polygons(const Element& geometry, FbxMesh& mesh, bool consume);
  base::Result<void> read_corner_layers(const Element& geometry, FbxMesh& mesh, bool consume);
  base::Result<void> build_skins(std::int64_t geometry_id, FbxMesh& mesh, std::size_t vertex_count,
                                 std::uint32_t node_index);
  base::Result<void> read_blend_weights(const Element& skin_element, std::size_t vertex_count,
                                        FbxSkinDeformer& skin);
  base::Result<void> add_cluster(std::int64_t cluster_id, std::size_t vertex_count, std::uint32_t node_index,
                                 FbxSkinDeformer& skin);
  base::Result<void> build_blend_shapes(std::int64_t geometry_id, FbxMesh& mesh, std::size_t vertex_count);
  base::Result<FbxBlendChannel> read_blend_channel(std::int64_t channel_id, std::size_t vertex_count);
  bool bake_geometric_transform(FbxMesh& mesh, FbxNode& node);
  void build_light(std::int64_t attribute_id, std::uint32_t node_index);
  base::Result<std::uint32_t> build_material(std::int64_t material_id);
  std::uint32_t build_texture(std::int64_t texture_id);

  // These maps make shared objects resolve to one scene entry: a material or texture used twice is
  // built on first use and then looked up. mesh_index receives meshes without a baked geometric
  // transform, since a baked copy fits only the node it was made for.
  std::unordered_map<std::int64_t, std::uint32_t> material_index, texture_index, mesh_index;
  std::unordered_map<std::int64_t, std::uint32_t> node_index;  // model id → node
  std::unordered_map<std::int64_t, std::uint32_t> light_index;  // light attribute id → light
  std::unordered_map<std::int64_t, std::uint32_t> channel_index;  // blend channel id → blend_channels
  base::Result<void> build_animation();
  base::Result<std::uint32_t> build_curve(std::int64_t curve_id);
  Matrix4 axis;  // file axes → +X right, +Z up, -Y front
  std::vector<Matrix4> node_rotation;  // world rotation per node
  std::vector<Vec3> node_scale;        // world scale per node
  std::vector<Matrix4> node_local_scale_inverse;
};

// ---- transforms ------------------------------------------------------------------------------

Matrix4 translation(const Vec3& t) {
  Matrix4 m;
  m.at(0, 3) = t[0], m.at(1, 3) = t[1], m.at(2, 3) = t[2];
  return m;
}
Matrix4 scaling(const Vec3& s) {
  Matrix4 m;
  m.at(0, 0) = s[0], m.at(1, 1) = s[1], m.at(2, 2) = s[2];
  return m;
}
// Right-handed rotation about one axis, with the two other axes taken in cyclic order. For axis 2,
// a is 0 and b is 1, so 90 degrees puts 1 at row 1, column 0 and turns +X into +Y.
Matrix4 axis_rotation(int axis_index, double degrees) {
  double r = degrees * std::numbers::pi / 180.0;
  double c = std::cos(r), s = std::sin(r);
  Matrix4 m;
  int a = (axis_index + 1) % 3, b = (axis_index + 2) % 3;
  m.at(a, a) = c, m.at(a, b) = -s, m.at(b, a) = s, m.at(b, b) = c;
  return m;
}

}  // namespace

// The angles stay tied to their axes whatever the order: degrees[0] is always the turn about X.
// `order` selects just the sequence of the products, and a value outside 1 to 5 is handled as XYZ.
Matrix4 euler_rotation(const Vec3& degrees, int order) {
  Matrix4 x = axis_rotation(0, degrees[0]), y = axis_rotation(1, degrees[1]), z = axis_rotation(2, degrees[2]);
  // The letters name the order in which the axes apply to a point: XYZ is Rz · Ry · Rx.
  switch (order) {
    case 1: return multiply(y, multiply(z, x));  // XZY
    case 2: return multiply(x, multiply(z, y));  // YZX
    case 3: return multiply(z, multiply(x, y));  // YXZ
    case 4: return multiply(y, multiply(x, z));  // ZXY
    case 5: return multiply(x, multiply(y, z));  // ZYX
    default: return multiply(z, multiply(y, x));  // XYZ (and spheric)
  }
}

// Builds T · Roff · Rp · R · Rp⁻¹ · Soff · Sp · S · Sp⁻¹, so a point is scaled first and
// translated last. Each pivot is subtracted before its step and added back after it: with rotation
// pivot (1, 0, 0), the point (1, 0, 0) stays put under a turn about Z. `rotation_part`, when
// given, receives R alone, without pivots or scale.
Matrix4 local_transform(const FbxNodeTransform& t, Matrix4* rotation_part) {
  // Pre- and post-rotation use XYZ order regardless of the node's rotation order, which applies to
  // the animated middle rotation alone. The post-rotation enters inverted.
  Matrix4 r = multiply(euler_rotation(t.pre_rotation, 0),
                       multiply(euler_rotation(t.rotation, t.rotation_order),
                                inverse(euler_rotation(t.post_rotation, 0))));
  if (rotation_part) *rotation_part = r;
  Matrix4 m = translation(t.translation);
  m = multiply(m, translation(t.rotation_offset));
  m = multiply(m, translation(t.rotation_pivot));
  m = multiply(m, r);
  m = multiply(m, translation({-t.rotation_pivot[0], -t.rotation_pivot[1], -t.rotation_pivot[2]}));
  m = multiply(m, translation(t.scaling_offset));
  m = multiply(m, translation(t.scaling_pivot));
  m = multiply(m, scaling(t.scaling));
  m = multiply(m, translation({-t.scaling_pivot[0], -t.scaling_pivot[1], -t.scaling_pivot[2]}));
  return m;
}

// Scale, then rotation in XYZ order, then translation. It moves the node's own geometry and is
// deliberately left out of compose_world, so children do not inherit it.
Matrix4 geometric_transform(const FbxNodeTransform& t) {
  return multiply(translation(t.geometric_translation),
                  multiply(euler_rotation(t.geometric_rotation, 0), scaling(t.geometric_scaling)));
}

// Combines a node's local transform with its parent's world state. Rotation and scale are carried
// beside the matrix because two of the modes need the parent's rotation without its scale, which
// cannot be read back directly from a product with shear. Callers must have computed the parent
// first.
NodeWorld compose_world(const NodeWorld& parent, const FbxNodeTransform& t, FbxInheritType inherit) {
  Matrix4 rotation;
  Matrix4 local = local_transform(t, &rotation);
  NodeWorld out;
  Vec3 s = t.scaling;
  switch (inherit) {
    case FbxInheritType::RSrs:
      // Plain matrix product, so a non-uniform parent scale acts after the child's rotation and
      // may shear it. With parent scale (2, 1, 1) and a child turned 90 degrees about Z, the
      // child's point (1, 0, 0) ends at offset (0, 1, 0), unstretched.
      out.matrix = multiply(parent.matrix, local);
      out.scale = {parent.scale[0] * s[0], parent.scale[1] * s[1], parent.scale[2] * s[2]};
      break;
    case FbxInheritType::RrSs:
    case FbxInheritType::Rrs: {
      // The node's origin goes through the whole parent; its rotation and scale combine with
      // the parent's rotation and (RrSs) the parent's world scale applied after its own
      // rotation, so a non-uniform parent scale never shears the child.
      Matrix4 no_translation = local;
      no_translation.at(0, 3) = no_translation.at(1, 3) = no_translation.at(2, 3) = 0.0;
      Matrix4 rs = no_translation;
      if (inherit == FbxInheritType::RrSs) {
        // local = T · A_R · A_S, with A_S the scaling part: insert the parent's scale between.
        Matrix4 ar = local_transform({.rotation = t.rotation,
                                      .rotation_offset = t.rotation_offset,
                                      .rotation_pivot = t.rotation_pivot,
                                      .pre_rotation = t.pre_rotation,
                                      .post_rotation = t.post_rotation,
                                      .rotation_order = t.rotation_order},
                                     nullptr);
        Matrix4 as = local_transform({.scaling_offset = t.scaling_offset,
                                      .scaling_pivot = t.scaling_pivot,
                                      .scaling = t.scaling},
                                     nullptr);
        // The parent's scale goes between the child's rotation and its own scale, so it acts along
        // the child's axes. With parent scale (2, 1, 1) and a child turned 90 degrees about Z, the
        // point (1, 0, 0) becomes (2, 0, 0) and then (0, 2, 0).
        rs = multiply(ar, multiply(scaling(parent.scale), as));
        out.scale = {parent.scale[0] * s[0], parent.scale[1] * s[1], parent.scale[2] * s[2]};
      } else {
        // This mode does not pass the parent's scale on, so descendants that read the scale from
        // here see this node's own scaling alone.
        out.scale = s;
      }
      // The translation is taken through the parent's full matrix, scale included, so a scaled
      // parent still spreads its children apart even where their size ignores it. This is why the
      // translation was kept out of the rotation and scale product.
      Vec3 origin = transform_position(parent.matrix, t.translation);
      out.matrix = multiply(translation(origin), multiply(parent.rotation, rs));
      break;
    }
  }
  // Holds rotation without scale, which the next level down needs as its parent.rotation.
  out.rotation = multiply(parent.rotation, rotation);
  return out;
}

namespace {

// Builds a signed permutation matrix: each file axis feeds one output row. With Y up, Z front and
// X right, the entries are (0,0) = 1, (2,1) = 1 and (1,2) = -1, so the point (x, y, z) becomes (x,
// -z, y).
Matrix4 axis_conversion(int up, int up_sign, int front, int front_sign, int coord, int coord_sign) {
  Matrix4 a;
  // All three axes must be different and in 0 to 2, or two file axes would share a column and the
  // matrix would be singular. One bad entry therefore resets the whole set, signs included,
  // instead of mixing given and default axes.
  if (up < 0 || up > 2 || front < 0 || front > 2 || coord < 0 || coord > 2 || up == front ||
      up == coord || front == coord) {
    up = 1, up_sign = 1, front = 2, front_sign = 1, coord = 0, coord_sign = 1;
  }
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) a.at(r, c) = 0.0;
  }
  // The file's right axis becomes +X, its up axis +Z and its front axis -Y.
  a.at(0, coord) = coord_sign >= 0 ? 1.0 : -1.0;
  a.at(2, up) = up_sign >= 0 ? 1.0 : -1.0;
  a.at(1, front) = front_sign >= 0 ? -1.0 : 1.0;
  return a;
}

}  // namespace

// The axis conversion from GlobalSettings (missing or out-of-range entries keep Y up, Z front,
// X right).
Matrix4 Builder::read_axis_settings() const {
  int up = 1, up_sign = 1, front = 2, front_sign = 1, coord = 0, coord_sign = 1;
  if (global_settings) {
    auto get = [&](std::string_view name, int& out) {
      // The range test also rejects NaN, because comparing it gives false. It comes before the
      // cast, since converting a double that an int cannot hold is undefined behaviour.
      const Element* p = find_in(global_settings, name);
      double v;
      // Axis numbers are small; anything else (a value no int holds among them) keeps the default.
      if (p && number_at(*p, first_value(*p), v) && std::abs(v) <= 16) out = static_cast<int>(v);
    };
    get("UpAxis", up), get("UpAxisSign", up_sign), get("FrontAxis", front);
    get("FrontAxisSign", front_sign), get("CoordAxis", coord), get("CoordAxisSign", coord_sign);
  }
  return axis_conversion(up, up_sign, front, front_sign, coord, coord_sign);
}

// The ids of the Model objects in file order, each once.
std::vector<std::int64_t> Builder::model_ids() const {
  // Reads the records directly instead of walking the `objects` map, whose iteration order is
  // unspecified. File order decides where Models without a parent end up among the root's
  // children.
  std::vector<std::int64_t> models;
  for (const Element& root : document.roots) {
    if (root.name != "Objects") continue;
    for (const Element& e : root.children) {
      if (e.name == "Model" && !e.values.empty() && e.values[0].is_number()) {
        std::int64_t id = e.values[0].integer();
        // Id 0 is the scene root: a Model claiming it would be its own child.
        if (id == 0) continue;
        if (std::find(models.begin(), models.end(), id) == models.end()) models.push_back(id);
      }
    }
  }
  return models;
}

// Each Model's children in connection order, the root's under id 0. A Model's parent is the
// first Model (or the root, id 0) it is connected to; a chain that loops fails.
base::Result<Builder::ChildLists> Builder::model_children(const std::vector<std::int64_t>& models) const {
  std::unordered_map<std::int64_t, std::int64_t> parent;
  std::unordered_set<std::int64_t> model_set(models.begin(), models.end());
  ChildLists children;
  for (const Connection& c : connections) {
    // The first accepted link fixes the parent, and later ones are ignored. A bone is also linked
    // to its skin clusters; those links fall out at the next test because a cluster is not a
    // Model.
    if (c.property || !model_set.count(c.child) || parent.count(c.child)) continue;
    if (c.parent != 0 && !model_set.count(c.parent)) continue;
    parent.emplace(c.child, c.parent);
  }
  for (std::int64_t id : models) {
    auto found = parent.find(id);
    // A Model without a usable parent is hung under the root, so that it still appears in the
    // scene and the walk below ends at id 0.
    if (found == parent.end()) parent.emplace(id, 0);
  }
  for (std::int64_t id : models) {
    // Walk up; more steps than models means the chain loops.
    std::int64_t at = id;
    std::size_t steps = 0;
    // With three models, a straight chain reaches id 0 in at most three steps, so a fourth proves
    // a loop. Without this check, looping models would simply be unreachable from the root and
    // vanish from the scene. Each lookup succeeds, because every model has received a parent by
    // now.
    while (at != 0) {
      at = parent[at];
      if (++steps > models.size()) return base::make_error("node hierarchy contains a cycle");
    }
  }
  // A second pass over the connections, now that parents are settled, keeps siblings in connection
  // order. Links to a parent that was not chosen are skipped, and a repeated link adds no second
  // entry.
  for (const Connection& c : connections) {
    if (c.property || !model_set.count(c.child)) continue;
    if (parent[c.child] != c.parent) continue;
    auto& list = children[c.parent];
    if (std::find(list.begin(), list.end(), c.child) == list.end()) list.push_back(c.child);
  }
  // Adds the Models that were placed under the root for want of a link. They follow the explicitly
  // connected ones, in file order; those already listed are left where they are.
  for (std::int64_t id : models) {
    if (parent[id] == 0) {
      auto& list = children[0];
      if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
    }
  }
  return children;
}

// Missing properties get values that leave the transform unchanged: zero vectors, and one for the
// two scalings. The result is stored on the node as well as used for its matrices, so animation
// can replace single parts and compute them again.
FbxNodeTransform Builder::read_node_transform(const Object& object) const {
  FbxNodeTransform t;
  t.translation = vec3(object, "Lcl Translation", {0, 0, 0});
  t.rotation = vec3(object, "Lcl Rotation", {0, 0, 0});
  t.scaling = vec3(object, "Lcl Scaling", {1, 1, 1});
  t.pre_rotation = vec3(object, "PreRotation", {0, 0, 0});
  t.post_rotation = vec3(object, "PostRotation", {0, 0, 0});
  t.rotation_offset = vec3(object, "RotationOffset", {0, 0, 0});
  t.rotation_pivot = vec3(object, "RotationPivot", {0, 0, 0});
  t.scaling_offset = vec3(object, "ScalingOffset", {0, 0, 0});
  t.scaling_pivot = vec3(object, "ScalingPivot", {0, 0, 0});
  double order = real(object, "RotationOrder", 0.0);
  // The range is tested on the double, which also turns NaN into order 0, before the cast to int.
  t.rotation_order = order >= 0 && order <= 6 ? static_cast<int>(order) : 0;
  t.geometric_translation = vec3(object, "GeometricTranslation", {0, 0, 0});
  t.geometric_rotation = vec3(object, "GeometricRotation", {0, 0, 0});
  t.geometric_scaling = vec3(object, "GeometricScaling", {1, 1, 1});
  return t;
}

FbxInheritType Builder::read_inherit_type(const Object& object) const {
  double inherit = real(object, "InheritType", 0.0);
  return inherit == 1.0   ? FbxInheritType::RSrs
         : inherit == 2.0 ? FbxInheritType::Rrs
                          : FbxInheritType::RrSs;
}

// Computes world matrices from the top down while appending nodes, so a parent's index is always
// below its children's. It also fills node_index, which skin clusters and animation use later to
// turn Model ids into nodes.
base::Result<void> Builder::build_nodes() {
  axis = read_axis_settings();
  std::vector<std::int64_t> models = model_ids();
  auto hierarchy = model_children(models);
  if (!hierarchy) return std::move(hierarchy).take_error();
  ChildLists& children = *hierarchy;
  // Charges one entry more than there are models, for the root that the reader adds itself.
  if (auto charged = context.charge((models.size() + 1) * (sizeof(FbxNode) + 3 * sizeof(Matrix4)), 0);
      !charged) {
    return charged;
  }

  // The root stands for no Model: its element id stays 0, and its matrix is the axis conversion.
  // Because it takes part as an ordinary parent, the whole hierarchy is turned without changing
  // any node's own transform.
  FbxNode root;
  root.is_root = true;
  root.node_to_world = axis;
  root.geometry_to_world = axis;
  scene.nodes.push_back(root);
  // Runs parallel to scene.nodes, so worlds[i] belongs to node i; the two must be extended
  // together. The root starts with the axis turn as both matrix and rotation, and unit scale.
  std::vector<NodeWorld> worlds;
  worlds.push_back({axis, axis, {1, 1, 1}});
  // Depth-first, children in connection order, with an explicit stack.
  struct Frame {
    std::int64_t id;
    std::uint32_t index;
    std::size_t next_child;
  };
  // The first frame is the root, with id 0 and node index 0. Each round of the loop either drops a
  // finished frame or visits one more child, so deep hierarchies use heap memory instead of the
  // call stack.
  std::vector<Frame> stack{{0, 0, 0}};
  while (!stack.empty()) {
    Frame& frame = stack.back();
    auto& list = children[frame.id];
    if (frame.next_child >= list.size()) {
      stack.pop_back();
      continue;
    }
    std::int64_t id = list[frame.next_child++];
    // Copied out of the frame because the push_back at the end of this round may move the stack
    // and leave `frame` dangling.
    std::uint32_t parent_index = frame.index;
    const Object* found = object_of(id);
    if (!found) return unknown_object(id);
    const Object& object = *found;
    FbxNode node;
    node.element_id = static_cast<std::uint64_t>(id);
    node.name = object.name;
    node.parent = parent_index;
    node.visible = real(object, "Visibility", 1.0) != 0.0;
    FbxNodeTransform t = read_node_transform(object);
    node.inherit_type = read_inherit_type(object);
    NodeWorld world = compose_world(worlds[parent_index], t, node.inherit_type);
    node.node_to_world = world.matrix;
    // Geometry gets the extra geometric transform on top of the node's matrix. Where the two
    // matrices differ, bake_geometric_transform later moves the difference into the mesh.
    node.geometry_to_world = multiply(world.matrix, geometric_transform(t));
    node.transform = t;
    std::uint32_t index = static_cast<std::uint32_t>(scene.nodes.size());
    scene.nodes[parent_index].children.push_back(index);
    scene.nodes.push_back(std::move(node));
    worlds.push_back(world);
    node_index.emplace(id, index);
    stack.push_back({id, index, 0});
  }
  return {};
}

// ---- meshes ----------------------------------------------------------------------------------

namespace {

// What one entry of a layer belongs to: a face corner, a control point, a face, the whole mesh or
// an edge.
enum class Mapping { ByCorner, ByVertex, ByFace, AllSame, ByEdge };

// Translates the layer's mapping text; both spellings of the per-vertex mapping are accepted.
// Missing or unknown text counts as per corner, and map_attribute then clamps when the number of
// values does not fit.
Mapping mapping_of(const Element& layer) {
  const Element* m = layer.child("MappingInformationType");
  std::string_view v = m && !m->values.empty() && m->values[0].type == ValueType::String ? std::string_view(m->values[0].s) : std::string_view();
  if (v == "ByVertice" || v == "ByVertex") return Mapping::ByVertex;
  if (v == "ByPolygon") return Mapping::ByFace;
  if (v == "AllSame") return Mapping::AllSame;
  if (v == "ByEdge") return Mapping::ByEdge;
  return Mapping::ByCorner;
}

bool indexed_reference(const Element& layer) {
  const Element* r = layer.child("ReferenceInformationType");
  std::string_view v = r && !r->values.empty() && r->values[0].type == ValueType::String ? std::string_view(r->values[0].s) : std::string_view();
  return v == "IndexToDirect" || v == "Index";
}

// A geometry can hold several layers of one kind, numbered by their first value. Layer 0 is
// preferred wherever it stands; if none carries that number, the first layer in the file is used.
const Element* layer_element(const Element& geometry, std::string_view name) {
  const Element* first = nullptr;
  for (const Element& e : geometry.children) {
    if (e.name != name) continue;
    if (!first) first = &e;
    if (!e.values.empty() && e.values[0].is_number() && e.values[0].integer() == 0) return &e;
  }
  return first;
}

const Value* array_of(const Element& element, std::string_view child) {
  const Element* c = element.child(child);
  if (!c || c->values.empty()) return nullptr;
  return &c->values[0];
}

// Requires `count` above zero, as count - 1 would wrap around otherwise; callers test for empty
// lists first. For a count of 5, index -1 gives 0 and index 7 gives 4.
std::uint32_t clamp_index(std::int64_t v, std::size_t count) {
  if (v < 0) return 0;
  if (static_cast<std::uint64_t>(v) >= count) return static_cast<std::uint32_t>(count - 1);
  return static_cast<std::uint32_t>(v);
}

}  // namespace

// Per-corner indices of a layer attribute with `count` values.
template <std::size_t N>
static void map_attribute(FbxCornerAttribute<N>& attribute, const Element& layer, const FbxMesh& mesh) {
  // Resolves a layer in two steps: the mapping turns a corner into an entry number, and an index
  // list, where present, turns that entry into a value number. Faces and corner positions must
  // have been read before. With no values the attribute stays non-existent, which for normals
  // leads to generated ones.
  std::size_t count = attribute.values.size();
  if (count == 0) return;
  Mapping mapping = mapping_of(layer);
  std::vector<std::int64_t> index;
  bool indexed = indexed_reference(layer);
  if (indexed) {
    const char* index_name = layer.name == "LayerElementNormal" ? "NormalsIndex"
                             : layer.name == "LayerElementUV"   ? "UVIndex"
                                                                : "";
    if (const Value* v = array_of(layer, index_name)) index = array_values<std::int64_t>(*v);
  }
  // One direct value per corner needs no index list. The size test is needed because corner
  // numbers are used unchecked in identity mode; a shorter array takes the clamped path below.
  if (mapping == Mapping::ByCorner && (!indexed || index.empty()) && count >= mesh.num_indices) {
    attribute.identity = true;  // value c for corner c: no index list to keep
    return;
  }
  // Both steps are bounded: an entry beyond the index list uses its last index, and an index
  // beyond the values uses the last value. With index list {2, 0} and 3 values, k = 5 reads index
  // 0.
  auto pick = [&](std::size_t k) -> std::uint32_t {
    if (indexed && !index.empty()) return clamp_index(index[std::min(k, index.size() - 1)], count);
    return clamp_index(static_cast<std::int64_t>(k), count);
  };
  attribute.indices.resize(mesh.num_indices);
  // Walks faces instead of corners, since a corner does not know which face it belongs to.
  if (mapping == Mapping::ByFace) {
    for (std::uint32_t f = 0; f < mesh.faces.size(); ++f) {
      const FbxFace& face = mesh.faces[f];
      for (std::uint32_t k = 0; k < face.num_indices; ++k) attribute.indices[face.index_begin + k] = pick(f);
    }
    return;
  }
  for (std::size_t c = 0; c < mesh.num_indices; ++c) {
    std::size_t k = 0;
    switch (mapping) {
      case Mapping::ByCorner: k = c; break;
      case Mapping::ByVertex: k = mesh.vertex_position.indices[c]; break;
      // AllSame lands here, and so does a per-edge mapping, which has no corner-wise meaning; both
      // use entry 0.
      default: k = 0; break;
    }
    attribute.indices[c] = pick(k);
  }
}

namespace {

// A geometry's double array: given up by the element when the geometry is consumed, else copied.
std::vector<double> read_doubles(const Value* v, bool consume) {
  // Consuming moves the array out of the parsed element, so the same element must not be read
  // again. The const_cast is permitted because the document itself is not const; it merely reached
  // this point through const references.
  if (!v) return std::vector<double>();
  return consume ? take_array_values<double>(const_cast<Value&>(*v)) : array_values<double>(*v);
}

// One material number per face; AllSame gives every face the first.
void read_face_materials(const Element& g, FbxMesh& mesh) {
  if (const Element* layer = layer_element(g, "LayerElementMaterial")) {
    if (const Value* v = array_of(*layer, "Materials")) {
      std::vector<std::int32_t> raw = array_values<std::int32_t>(*v);
      if (!raw.empty()) {
        Mapping mapping = mapping_of(*layer);
        mesh.face_material.resize(mesh.faces.size());
        for (std::size_t f = 0; f < mesh.faces.size(); ++f) {
          // When there are fewer entries than faces, the last one is repeated: {0, 2} on four
          // faces gives 0, 2, 2, 2.
          mesh.face_material[f] = mapping == Mapping::AllSame ? raw[0] : raw[std::min(f, raw.size() - 1)];
        }
      }
    }
  }
}

void read_face_holes(const Element& g, FbxMesh& mesh) {
  if (const Element* layer = layer_element(g, "LayerElementHole")) {
    if (const Value* v = array_of(*layer, "Hole")) {
      std::vector<std::int32_t> raw = array_values<std::int32_t>(*v);
      // Relies on read_polygons having sized face_hole to the face count. Faces beyond the end of
      // the list keep false.
      for (std::size_t f = 0; f < mesh.faces.size() && f < raw.size(); ++f) mesh.face_hole[f] = raw[f] != 0;
    }
  }
}

// The edge list (one face corner per edge) and the smoothing flags, per edge or per face.
void read_edges_and_smoothing(const Element& g, FbxMesh& mesh) {
  if (const Value* v = array_of(g, "Edges")) {
    std::vector<std::int32_t> raw = array_values<std::int32_t>(*v);
    // A mesh without corners has nothing to clamp to, so its edges are dropped.
    if (mesh.num_indices > 0) {
      for (std::int32_t e : raw) mesh.edges.corners.push_back(clamp_index(e, mesh.num_indices));
    }
  }
  if (const Element* layer = layer_element(g, "LayerElementSmoothing")) {
    if (const Value* v = array_of(*layer, "Smoothing")) {
      std::vector<std::int32_t> raw = array_values<std::int32_t>(*v);
      Mapping mapping = mapping_of(*layer);
      // Flags per edge are meaningful only beside the edge list read just above, hence the order.
      // Short flag lists repeat their last entry. Per-face flags go to a list of their own, and
      // other mappings are ignored.
      if (mapping == Mapping::ByEdge && !mesh.edges.corners.empty() && !raw.empty()) {
        mesh.edges.edge_smooth.resize(mesh.edges.corners.size());
        for (std::size_t e = 0; e < mesh.edges.corners.size(); ++e) {
          mesh.edges.edge_smooth[e] = raw[std::min(e, raw.size() - 1)] != 0;
        }
      } else if (mapping == Mapping::ByFace && !raw.empty()) {
        mesh.face_smoothing.resize(mesh.faces.size());
        for (std::size_t f = 0; f < mesh.faces.size(); ++f) {
          mesh.face_smoothing[f] = raw[std::min(f, raw.size() - 1)] != 0;
        }
      }
    }
  }
}

// Normals from the faces and their smoothing for a mesh the file gives none.
void generate_missing_normals(FbxMesh& mesh) {
  // Runs after edges and smoothing are in the mesh, since the mesh is what the topology and
  // mapping calls work from, and before the geometric transform is baked, so that generated
  // normals are transformed like stored ones. Each entry of `slots` names the normal a corner
  // uses, so the list can serve as the attribute's indices directly.
  if (mesh.vertex_normal.exists() || mesh.num_indices == 0) return;
  auto topology = compute_topology(mesh);
  std::vector<std::uint32_t> slots;
  std::uint32_t count = generate_normal_mapping(slots, mesh, topology, true);
  mesh.vertex_normal.values = compute_normals(mesh, mesh.vertex_position.values, slots, count);
  mesh.vertex_normal.indices = std::move(slots);
  mesh.generated_normals = true;
}

void read_skinning_type(const Element& skin_element, FbxSkinDeformer& skin) {
  // A missing type leaves the default, and an unknown name also gives linear skinning. "Blend" is
  // what makes build_skins read weights per control point.
  if (const Element* type = skin_element.child("SkinningType");
      type && !type->values.empty() && type->values[0].type == ValueType::String) {
    const std::string& name = type->values[0].s;
    skin.skinning = name == "Rigid"            ? FbxSkinningType::Rigid
                    : name == "DualQuaternion" ? FbxSkinningType::DualQuaternion
                    : name == "Blend"          ? FbxSkinningType::Blended
                                               : FbxSkinningType::Linear;
  }
}

// A cluster's 16-number matrix `name`, when present and finite.
bool read_cluster_matrix(const Element& cluster, std::string_view name, Matrix4& out) {
  if (const Value* v = array_of(cluster, name)) {
    // Exactly 16 finite numbers are required, otherwise `out` is untouched and the caller tries
    // another source. The order matches Matrix4's column-major storage, so the translation sits in
    // entries 12 to 14 and a plain copy is enough.
    std::vector<double> raw = array_values<double>(*v);
    if (raw.size() == 16 && std::all_of(raw.begin(), raw.end(), [](double x) { return std::isfinite(x); })) {
      std::copy(raw.begin(), raw.end(), out.m.begin());
      return true;
    }
  }
  return false;
}

// A target shape's control point offsets (and normal offsets when there is one per offset).
FbxBlendShape read_blend_shape(const Element& se, std::size_t vertex_count) {
  FbxBlendShape shape;
  std::vector<std::int64_t> indexes;
  std::vector<double> offsets, normals;
  if (const Value* v = array_of(se, "Indexes")) indexes = array_values<std::int64_t>(*v);
  if (const Value* v = array_of(se, "Vertices")) offsets = array_values<double>(*v);
  if (const Value* v = array_of(se, "Normals")) normals = array_values<double>(*v);
  // The shorter of the two lists decides: 5 indices with 12 offset numbers give min(5, 4) = 4
  // offsets.
  std::size_t n = std::min(indexes.size(), offsets.size() / 3);
  for (std::size_t j = 0; j < n && vertex_count > 0; ++j) {
    shape.vertices.push_back(clamp_index(indexes[j], vertex_count));
    shape.position_offsets.push_back({offsets[3 * j], offsets[3 * j + 1], offsets[3 * j + 2]});
    // `normals` does not shrink during the loop, so this test has the same outcome for each j.
    // Normal offsets are therefore either complete and parallel to `vertices`, or empty.
    if (normals.size() / 3 >= n) shape.normal_offsets.push_back({normals[3 * j], normals[3 * j + 1], normals[3 * j + 2]});
  }
  return shape;
}

}  // namespace

// The control points and the faces of the polygon list (a negative index ends a face); returns
// the number of control points.
base::Result<std::size_t> Builder::read_polygons(const Element& g, FbxMesh& mesh, bool consume) {
  // For the list {0, 1, 2, -4, 4, 5, -7} the corners are 0, 1, 2, 3, 4, 5, 6 and the faces are {0,
  // 4} and {4, 3}, given as first corner and count. A last face without an end marker is closed at
  // the end of the list.
  std::vector<std::int32_t> polygon;
  if (const Value* v = array_of(g, "PolygonVertexIndex")) {
    polygon = consume ? take_array_values<std::int32_t>(const_cast<Value&>(*v)) : array_values<std::int32_t>(*v);
  }
  mesh.vertex_position.values = FbxValues<3>(read_doubles(array_of(g, "Vertices"), consume));
  std::size_t vertex_count = mesh.vertex_position.values.size();
  if (auto charged = context.charge(vertex_count * 24 + polygon.size() * 48, g.where); !charged) {
    return std::move(charged).take_error();
  }
  // Without control points no index can be valid, and clamp_index needs a non-empty range, so the
  // mesh ends up with no faces.
  if (vertex_count == 0) polygon.clear();
  // Corner numbers are stored in 32 bits throughout the scene, and the top value doubles as a
  // "none" marker elsewhere, so larger lists are refused before anything is narrowed.
  if (polygon.size() > 0xFFFFFFF0u) return fail("mesh has too many face corners", g.where);
  // Reserving first gives the buffer its final address, so the huge-page advice can be given
  // before resize touches the memory for the first time.
  mesh.vertex_position.indices.reserve(polygon.size());
  base::advise_huge_pages(mesh.vertex_position.indices);
  mesh.vertex_position.indices.resize(polygon.size());
  mesh.faces.reserve(polygon.size() / 3);
  std::uint32_t begin = 0;
  for (std::size_t c = 0; c < polygon.size(); ++c) {
    // Widened to 64 bits so that negating the smallest 32-bit value cannot overflow in the
    // decoding below.
    std::int64_t v = polygon[c];
    bool last = v < 0 || c + 1 == polygon.size();
    // An end marker stores the index as -(index) - 1, which lets index 0 end a face too: -1
    // decodes to 0 and -4 to 3.
    if (v < 0) v = -v - 1;
    mesh.vertex_position.indices[c] = clamp_index(v, vertex_count);
    if (last) {
      mesh.faces.push_back({begin, static_cast<std::uint32_t>(c + 1 - begin)});
      begin = static_cast<std::uint32_t>(c + 1);
    }
  }
  // Releases the raw list at once, as it is no longer needed and large meshes would otherwise hold
  // it beside the decoded corners.
  polygon = {};
  mesh.faces.shrink_to_fit();
  mesh.num_indices = mesh.vertex_position.indices.size();
  mesh.face_hole.assign(mesh.faces.size(), false);
  return vertex_count;
}

// The normal and UV layers, mapped to face corners.
base::Result<void> Builder::read_corner_layers(const Element& g, FbxMesh& mesh, bool consume) {
  // Must follow read_polygons, because mapping needs the faces and corner positions. An absent
  // layer leaves its attribute empty, which is not an error.
  if (const Element* layer = layer_element(g, "LayerElementNormal")) {
    if (const Value* v = array_of(*layer, "Normals")) {
      mesh.vertex_normal.values = FbxValues<3>(read_doubles(v, consume));
      if (auto charged = context.charge(mesh.vertex_normal.values.size() * 24 + mesh.num_indices * 4, g.where); !charged) return charged;
      map_attribute(mesh.vertex_normal, *layer, mesh);
    }
  }
  if (const Element* layer = layer_element(g, "LayerElementUV")) {
    if (const Value* v = array_of(*layer, "UV")) {
      mesh.vertex_uv.values = FbxValues<2>(read_doubles(v, consume));
      if (auto charged = context.charge(mesh.vertex_uv.values.size() * 16 + mesh.num_indices * 4, g.where); !charged) return charged;
      map_attribute(mesh.vertex_uv, *layer, mesh);
    }
  }
  return {};
}

// The skins attached to the geometry, each with its clusters that name a bone.
base::Result<void> Builder::build_skins(std::int64_t geometry_id, FbxMesh& mesh, std::size_t vertex_count,
                                        std::uint32_t node_at) {
  // Expects build_nodes to have finished, since clusters refer to bones by node index. A skin is
  // added to the scene even if no cluster survives, and the mesh refers to it by the index it is
  // about to get.
  for (std::int64_t skin_id : children_of(geometry_id, "Deformer", "Skin")) {
    FbxSkinDeformer skin;
    skin.element_id = static_cast<std::uint64_t>(skin_id);
    const Object* skin_object = object_of(skin_id);
    if (!skin_object) return unknown_object(skin_id);
    const Element& skin_element = *skin_object->element;
    read_skinning_type(skin_element, skin);
    if (skin.skinning == FbxSkinningType::Blended && vertex_count > 0) {
      if (auto read = read_blend_weights(skin_element, vertex_count, skin); !read) return read;
    }
    for (std::int64_t cluster_id : children_of(skin_id, "Deformer", "Cluster")) {
      if (auto added = add_cluster(cluster_id, vertex_count, node_at, skin); !added) return added;
    }
    mesh.skin_deformers.push_back(static_cast<std::uint32_t>(scene.skins.size()));
    scene.skins.push_back(std::move(skin));
  }
  return {};
}

// The dual-quaternion share of each listed control point, clamped to [0, 1].
base::Result<void> Builder::read_blend_weights(const Element& skin_element, std::size_t vertex_count,
                                               FbxSkinDeformer& skin) {
  std::vector<std::int64_t> indexes;
  std::vector<double> shares;
  if (const Value* v = array_of(skin_element, "BlendIndexes")) indexes = array_values<std::int64_t>(*v);
  if (const Value* v = array_of(skin_element, "BlendWeights")) shares = array_values<double>(*v);
  if (auto charged = context.charge(vertex_count * sizeof(double), skin_element.where); !charged) return charged;
  // The list always covers all control points, so consumers can index it directly. Points the file
  // does not name keep 0, which is purely linear blending, and for a point named twice the later
  // finite entry wins.
  skin.blend_weights.assign(vertex_count, 0.0);
  for (std::size_t k = 0; k < std::min(indexes.size(), shares.size()); ++k) {
    if (!std::isfinite(shares[k])) continue;
    skin.blend_weights[clamp_index(indexes[k], vertex_count)] = std::clamp(shares[k], 0.0, 1.0);
  }
  return {};
}

// The cluster's weighted control points and bind matrix, added to `skin` when it names a bone.
base::Result<void> Builder::add_cluster(std::int64_t cluster_id, std::size_t vertex_count, std::uint32_t node_at,
                                        FbxSkinDeformer& skin) {
  const Object* cluster_object = object_of(cluster_id);
  if (!cluster_object) return unknown_object(cluster_id);
  const Element& ce = *cluster_object->element;
  std::vector<std::int64_t> bones;
  for (std::int64_t bone : children_of(cluster_id, "Model")) bones.push_back(bone);
  // Takes the first connected Model as the bone. It may still lack a node, so the lookup result is
  // tested as well as the empty list.
  auto bone = bones.empty() ? node_index.end() : node_index.find(bones[0]);
  if (bone == node_index.end()) return {};  // a cluster without a bone moves nothing
  FbxSkinCluster cluster;
  cluster.bone_node = bone->second;
  std::vector<std::int64_t> indexes;
  std::vector<double> weights;
  if (const Value* v = array_of(ce, "Indexes")) indexes = array_values<std::int64_t>(*v);
  if (const Value* v = array_of(ce, "Weights")) weights = array_values<double>(*v);
  std::size_t n = std::min(indexes.size(), weights.size());
  for (std::size_t k = 0; k < n && vertex_count > 0; ++k) {
    // Skips both the point and the weight, which keeps the two lists parallel.
    if (!std::isfinite(weights[k])) continue;
    cluster.vertices.push_back(clamp_index(indexes[k], vertex_count));
    cluster.weights.push_back(weights[k]);
  }
  Matrix4 transform, link;
  // Files store Transform in the bone's space: the mesh's world matrix at bind time as the
  // bound bone (TransformLink, its own world matrix then) saw it. Without it, the bone's
  // bind matrix and the mesh node where it stands give the same.
  if (read_cluster_matrix(ce, "Transform", transform)) {
    cluster.geometry_to_bone = transform;
  } else if (read_cluster_matrix(ce, "TransformLink", link)) {
    // The link matrix is in the file's axes while node_to_world already includes the axis turn, so
    // inverse(axis) removes that turn before the two are combined.
    cluster.geometry_to_bone = multiply(inverse(link), multiply(inverse(axis), scene.nodes[node_at].node_to_world));
  }
  skin.clusters.push_back(std::move(cluster));
  return {};
}

// The blend shape deformers attached to the geometry; every channel is also listed in
// scene.blend_channels (and channel_index) for the animation curves that drive it.
base::Result<void> Builder::build_blend_shapes(std::int64_t geometry_id, FbxMesh& mesh, std::size_t vertex_count) {
  for (std::int64_t blend_id : children_of(geometry_id, "Deformer", "BlendShape")) {
    FbxBlendDeformer blend;
    blend.element_id = static_cast<std::uint64_t>(blend_id);
    for (std::int64_t channel_id : children_of(blend_id, "Deformer", "BlendShapeChannel")) {
      auto channel = read_blend_channel(channel_id, vertex_count);
      if (!channel) return std::move(channel).take_error();
      // Both entries use sizes taken before the matching push_back, so they name the positions
      // that the channel and the deformer receive a few lines below.
      channel_index.emplace(channel_id, static_cast<std::uint32_t>(scene.blend_channels.size()));
      scene.blend_channels.push_back({static_cast<std::uint32_t>(scene.blend_shapes.size()),
                                      static_cast<std::uint32_t>(blend.channels.size())});
      // Sorting waits until FullWeights have been assigned, because those entries match the shapes
      // by file order. The comparison is sound as read_blend_channel lets no NaN through, and the
      // stable sort keeps shapes of equal weight in file order.
      std::stable_sort(channel->shapes.begin(), channel->shapes.end(),
                       [](const FbxBlendShape& a, const FbxBlendShape& b) { return a.full_weight < b.full_weight; });
      blend.channels.push_back(std::move(*channel));
    }
    mesh.blend_deformers.push_back(static_cast<std::uint32_t>(scene.blend_shapes.size()));
    scene.blend_shapes.push_back(std::move(blend));
  }
  return {};
}

// A channel's DeformPercent and its target shapes in file order, each at its FullWeights entry
// (100 when missing).
base::Result<FbxBlendChannel> Builder::read_blend_channel(std::int64_t channel_id, std::size_t vertex_count) {
  const Object* channel_object = object_of(channel_id);
  if (!channel_object) return unknown_object(channel_id);
  const Object& co = *channel_object;
  FbxBlendChannel channel;
  // The value can be a child record or a property. The child's number is passed as the fallback,
  // so a property, from the object or its template, takes precedence.
  double percent = 0.0;
  if (const Element* d = co.element->child("DeformPercent"); d && !d->values.empty() && d->values[0].is_number()) {
    percent = d->values[0].number();
  }
  channel.deform_percent = real(co, "DeformPercent", percent);
  if (!std::isfinite(channel.deform_percent)) channel.deform_percent = 0.0;
  std::vector<double> full;
  if (const Value* v = array_of(*co.element, "FullWeights")) full = array_values<double>(*v);
  // Counts the shapes in connection order to pair each with its FullWeights entry. With weights
  // {50} and two shapes, the first applies fully at 50 percent and the second at 100.
  std::size_t k = 0;
  for (std::int64_t shape_id : children_of(channel_id, "Geometry", "Shape")) {
    const Object* shape_object = object_of(shape_id);
    if (!shape_object) return unknown_object(shape_id);
    FbxBlendShape shape = read_blend_shape(*shape_object->element, vertex_count);
    shape.full_weight = k < full.size() && std::isfinite(full[k]) ? full[k] : 100.0;
    channel.shapes.push_back(std::move(shape));
    ++k;
  }
  return channel;
}

// Geometric transforms are baked into the node's own copy of the mesh, shape offsets included,
// before the deformers apply: a skin binds the geometry as placed by it (Transform · G). False
// when the node has none.
bool Builder::bake_geometric_transform(FbxMesh& mesh, FbxNode& node) {
  // The matrices are equal when the geometric properties have no effect. The same comparison in
  // build() decides whether a mesh may be shared, so the two should stay in step.
  if (node.geometry_to_world == node.node_to_world) return false;
  // Taking the node's world matrix off again leaves the geometric transform G by itself, in the
  // node's local space.
  Matrix4 local = multiply(inverse(node.node_to_world), node.geometry_to_world);
  Matrix4 normals = normal_matrix(local);
  auto place = [](FbxValues<3>& values, auto&& f) {
    for (std::size_t k = 0; k < values.size(); ++k) values.set(k, f(values[k]));
  };
  place(mesh.vertex_position.values, [&](const Vec3& p) { return transform_position(local, p); });
  // Normals need their own matrix, because under a non-uniform scale the position matrix would
  // tilt them off the surface. Shape offsets below are differences, so they are transformed as
  // directions, without the translation.
  place(mesh.vertex_normal.values, [&](const Vec3& n) { return transform_direction(normals, n); });
  for (std::uint32_t b : mesh.blend_deformers) {
    for (FbxBlendChannel& channel : scene.blend_shapes[b].channels) {
      for (FbxBlendShape& shape : channel.shapes) {
        for (Vec3& d : shape.position_offsets) d = transform_direction(local, d);
        for (Vec3& d : shape.normal_offsets) d = transform_direction(normals, d);
      }
    }
  }
  // A negative determinant means that G mirrors the mesh, as a geometric scaling of (-1, 1, 1)
  // does. The corner order is left alone; the flag tells consumers that front and back have
  // swapped.
  mesh.reversed_winding = determinant3(local) < 0.0;
  // The vertices now contain G, so keeping it in the matrix would apply it twice.
  node.geometry_to_world = node.node_to_world;
  return true;
}

base::Result<void> Builder::build_mesh(std::int64_t geometry_id, std::uint32_t node_at) {
  const Object* found = object_of(geometry_id);
  if (!found) return unknown_object(geometry_id);
  const Object& object = *found;
  const Element& g = *object.element;
  FbxMesh mesh;
  mesh.element_id = static_cast<std::uint64_t>(geometry_id);
  mesh.name = object.name;
  // A geometry used by one node gives its arrays up; a shared one is read again per copy.
  const bool consume = parents_of(geometry_id, "Model").size() <= 1;
  // The order of the following calls matters: polygons give the counts that the layers are mapped
  // to, smoothing must be known before normals are generated, and blend shapes must be loaded
  // before the bake so their offsets are transformed too.
  auto vertex_count = read_polygons(g, mesh, consume);
  if (!vertex_count) return std::move(vertex_count).take_error();
  if (auto read = read_corner_layers(g, mesh, consume); !read) return read;
  read_face_materials(g, mesh);
  read_face_holes(g, mesh);
  read_edges_and_smoothing(g, mesh);
  generate_missing_normals(mesh);

  if (auto built = build_skins(geometry_id, mesh, *vertex_count, node_at); !built) return built;
  if (auto built = build_blend_shapes(geometry_id, mesh, *vertex_count); !built) return built;
  mesh.cache_deformer_count = static_cast<std::uint32_t>(children_of(geometry_id, "Deformer", "VertexCacheDeformer").size());

  FbxNode& node = scene.nodes[node_at];
  const bool geometric = bake_geometric_transform(mesh, node);
  // Comes after the bake, since the deformers work on geometry that already contains the geometric
  // transform, and before the mesh is moved into the scene.
  if (!mesh.skin_deformers.empty() || !mesh.blend_deformers.empty()) {
    apply_deformers_at_pose(scene, mesh, node, context.options.parallel_for);
  }
  node.mesh = static_cast<std::uint32_t>(scene.meshes.size());
  // A mesh with a baked transform is not offered for reuse, because another node would need a
  // different one. For a geometry built again, emplace keeps the first copy.
  if (!geometric) mesh_index.emplace(geometry_id, *node.mesh);
  scene.meshes.push_back(std::move(mesh));
  return {};
}

void Builder::build_light(std::int64_t attribute_id, std::uint32_t node_at) {
  const Object* found = object_of(attribute_id);
  if (!found) return;  // only ids of indexed objects reach here
  const Object& object = *found;
  FbxLight light;
  light.element_id = static_cast<std::uint64_t>(attribute_id);
  double type = real(object, "LightType", 0.0);
  light.type = type == 1 ? FbxLightType::Directional
               : type == 2 ? FbxLightType::Spot
               : type == 3 ? FbxLightType::Area
               : type == 4 ? FbxLightType::Volume
                           : FbxLightType::Point;
  light.cast_light = real(object, "CastLight", 1.0) != 0.0;
  light.color = vec3(object, "Color", {1, 1, 1});
  light.intensity = real(object, "Intensity", 100.0) / 100.0;
  // The inner read supplies the fallback for the outer one, so HotSpot counts when InnerAngle is
  // absent, and 0 when both are. The outer angle works the same way with "Cone angle" and 45.
  light.inner_angle = real(object, "InnerAngle", real(object, "HotSpot", 0.0));
  light.outer_angle = real(object, "OuterAngle", real(object, "Cone angle", 45.0));
  scene.nodes[node_at].light = static_cast<std::uint32_t>(scene.lights.size());
  light_index.emplace(attribute_id, static_cast<std::uint32_t>(scene.lights.size()));
  scene.lights.push_back(light);
}

namespace {

std::vector<std::uint8_t> decode_base64(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  int count = 0;
  // Collects six bits per character and emits a byte once eight are available. "TW" gives 19 and
  // 22, so bits is 1238; shifted right by the 4 left over, that is 77, the first byte of "TWFu".
  // Padding and line breaks are no digits and are skipped, and an incomplete byte at the end is
  // dropped.
  for (char c : text) {
    int d = digit(c);
    if (d < 0) continue;
    bits = bits << 6 | static_cast<std::uint32_t>(d);
    count += 6;
    if (count >= 8) {
      count -= 8;
      // The narrowing cast keeps the newest whole byte. Bits already emitted remain above it in
      // `bits` and are shifted out over time, which unsigned arithmetic allows.
      out.push_back(static_cast<std::uint8_t>(bits >> count));
    }
  }
  return out;
}

}  // namespace

std::uint32_t Builder::build_texture(std::int64_t texture_id) {
  if (auto found = texture_index.find(texture_id); found != texture_index.end()) return found->second;
  const Object* found = object_of(texture_id);
  if (!found) return no_texture;  // only ids of indexed objects reach here
  const Object& object = *found;
  FbxTexture texture;
  texture.element_id = static_cast<std::uint64_t>(texture_id);
  texture.name = object.name;
  texture.filename = direct_string(*object.element, "FileName");
  texture.relative_filename = direct_string(*object.element, "RelativeFilename");
  for (std::int64_t video_id : children_of(texture_id, "Video")) {
    const Object* video_object = object_of(video_id);
    if (!video_object) continue;
    const Element& video = *video_object->element;
    // The texture's own names win and the Video fills in what is empty. The key is spelled
    // "FileName" on a texture but "Filename" here, and child names are looked up as written.
    if (texture.filename.empty()) texture.filename = direct_string(video, "Filename");
    if (texture.relative_filename.empty()) texture.relative_filename = direct_string(video, "RelativeFilename");
    if (const Element* content = video.child("Content")) {
      for (const Value& v : content->values) {
        if (v.type == ValueType::Bytes) {
          // Binary files hold the image as one byte block, which replaces the content. ASCII files
          // hold base64 text that may be split over several strings, so each piece is decoded and
          // appended.
          texture.content.assign(reinterpret_cast<const std::uint8_t*>(v.s.data()),
                                 reinterpret_cast<const std::uint8_t*>(v.s.data()) + v.s.size());
        } else if (v.type == ValueType::String && !v.s.empty()) {
          auto decoded = decode_base64(v.s);
          texture.content.insert(texture.content.end(), decoded.begin(), decoded.end());
        }
      }
    }
    // Stops at the first Video that resolves to an object, so two images are never joined into one
    // texture.
    break;
  }
  std::uint32_t index = static_cast<std::uint32_t>(scene.textures.size());
  scene.textures.push_back(std::move(texture));
  texture_index.emplace(texture_id, index);
  return index;
}

base::Result<std::uint32_t> Builder::build_material(std::int64_t material_id) {
  if (auto found = material_index.find(material_id); found != material_index.end()) return found->second;
  const Object* found = object_of(material_id);
  if (!found) return unknown_object(material_id);
  const Object& object = *found;
  FbxMaterial material;
  material.element_id = static_cast<std::uint64_t>(material_id);
  material.name = object.name;
  material.shading_model = base::ascii_lowercase(direct_string(*object.element, "ShadingModel"));
  // Finds the first texture linked to this property of the material and returns its index,
  // building it on first use. Since the result is an index, it stays valid when building further
  // textures makes the list reallocate.
  auto texture_for = [&](std::string_view property) {
    auto ids = children_of(material_id, "Texture", {}, true, property);
    return ids.empty() ? no_texture : build_texture(ids[0]);
  };
  // Tries the names in order and settles value and texture separately, so the value may come from
  // one name and the texture from a later one. A "_map" variant of each name is also tried for the
  // texture. Scalars fill the first component and leave the next two at 0.
  auto read_map = [&](FbxMaterialMap& map, std::initializer_list<std::string_view> names, bool color) {
    for (std::string_view name : names) {
      bool has = false;
      Vec3 v = color ? vec3(object, name, {0, 0, 0}, &has) : Vec3{real(object, name, 0.0, &has), 0, 0};
      if (has && !map.has_value) {
        map.value = {v[0], v[1], v[2], 1.0};
        map.has_value = true;
      }
      if (!map.has_texture()) {
        map.texture = texture_for(name);
        if (!map.has_texture()) map.texture = texture_for(std::string(name) + "_map");
      }
    }
  };
  FbxClassicMaps& c = material.fbx;
  read_map(c.diffuse_color, {"DiffuseColor", "Diffuse"}, true);
  read_map(c.diffuse_factor, {"DiffuseFactor"}, false);
  read_map(c.specular_color, {"SpecularColor", "Specular"}, true);
  read_map(c.specular_factor, {"SpecularFactor"}, false);
  read_map(c.specular_exponent, {"ShininessExponent", "Shininess"}, false);
  read_map(c.transparency_factor, {"TransparencyFactor"}, false);
  // Runs after the factor's own lookup, so a texture on TransparencyFactor keeps priority. The
  // next line attaches the same texture to the transparent colour too, and texture_index makes
  // both maps share one entry.
  if (!c.transparency_factor.has_texture()) c.transparency_factor.texture = texture_for("TransparentColor");
  read_map(c.transparent_color, {"TransparentColor"}, true);
  read_map(c.emission_color, {"EmissiveColor", "Emissive"}, true);
  read_map(c.emission_factor, {"EmissiveFactor"}, false);
  read_map(c.normal_map, {"NormalMap"}, true);
  read_map(c.bump, {"Bump"}, true);
  read_map(c.bump_factor, {"BumpFactor"}, false);

  FbxPbrMaps& p = material.pbr;
  // Each list names the same quantity as different writers spell it, in order of preference. Names
  // match with case, so a classic property called "Opacity" does not count as "opacity" and cannot
  // turn the PBR feature on.
  read_map(p.base_color, {"3dsMax|Parameters|base_color", "Maya|baseColor", "base_color"}, true);
  read_map(p.base_factor, {"3dsMax|Parameters|base_weight", "Maya|base", "base"}, false);
  read_map(p.roughness, {"3dsMax|Parameters|roughness", "Maya|specularRoughness", "specular_roughness"}, false);
  read_map(p.metalness, {"3dsMax|Parameters|metalness", "Maya|metalness", "metalness"}, false);
  read_map(p.specular_color, {"3dsMax|Parameters|refl_color", "Maya|specularColor", "specular_color"}, true);
  read_map(p.specular_factor, {"3dsMax|Parameters|reflectivity", "Maya|specular", "specular"}, false);
  read_map(p.specular_ior, {"3dsMax|Parameters|trans_ior", "Maya|specularIOR", "specular_IOR"}, false);
  read_map(p.transmission_factor, {"3dsMax|Parameters|transparency", "Maya|transmission", "transmission"}, false);
  read_map(p.transmission_color, {"3dsMax|Parameters|trans_color", "Maya|transmissionColor", "transmission_color"}, true);
  read_map(p.opacity, {"Maya|opacity", "opacity"}, false);
  read_map(p.emission_factor, {"3dsMax|Parameters|emission", "Maya|emission", "emission"}, false);
  read_map(p.emission_color, {"3dsMax|Parameters|emit_color", "Maya|emissionColor", "emission_color"}, true);
  read_map(p.normal_map, {"3dsMax|Parameters|bump_map", "Maya|normalCamera", "normal_camera"}, true);
  auto present = [](const FbxMaterialMap& m) { return m.has_value || m.has_texture(); };
  // A single value or texture on one of these maps is enough to treat the material as physically
  // based. Its PBR maps are then left as read, and absent ones are not filled in from the classic
  // channels.
  bool pbr = present(p.base_color) || present(p.base_factor) || present(p.roughness) || present(p.metalness) ||
             present(p.specular_color) || present(p.specular_factor) || present(p.specular_ior) ||
             present(p.transmission_factor) ||
             present(p.transmission_color) || present(p.opacity) || present(p.emission_factor) ||
             present(p.emission_color) || present(p.normal_map);
  material.features.pbr = {pbr, pbr};
  if (!pbr) {
    // The PBR view of a classic material.
    auto product = [](const FbxMaterialMap& color, const FbxMaterialMap& factor) {
      FbxMaterialMap out = color;
      double f = factor.has_value ? factor.value[0] : 1.0;
      if (out.has_value) out.value = {out.value[0] * f, out.value[1] * f, out.value[2] * f, 1.0};
      return out;
    };
    p = {};
    p.base_color = product(c.diffuse_color, c.diffuse_factor);
    p.specular_color = product(c.specular_color, c.specular_factor);
    p.transmission_factor = c.transparency_factor;
    p.transmission_color = c.transparent_color;
    p.emission_color = c.emission_color;
    p.emission_factor = c.emission_factor;
    p.normal_map = c.normal_map;
  }
  bool opacity = p.opacity.has_texture() || c.transparency_factor.has_texture() ||
                 (p.opacity.has_value && p.opacity.value[0] < 1.0);
  material.features.opacity = {opacity, false};
  const Element* sided = find_property(object, "DoubleSided");
  double two = 0.0;
  // The second flag records that the file or its template made the choice, so an explicit 0 can be
  // told from a property that is absent.
  if (sided && number_at(*sided, first_value(*sided), two)) material.features.double_sided = {two != 0.0, true};
  std::uint32_t index = static_cast<std::uint32_t>(scene.materials.size());
  scene.materials.push_back(std::move(material));
  material_index.emplace(material_id, index);
  return index;
}

// Reads the parallel key arrays and expands the shared attribute records, so that each key carries
// its own interpolation, slopes and weights. It returns the index of a new entry in anim_curves
// and does not look for an earlier one, so a curve attached to two channels is stored twice.
base::Result<std::uint32_t> Builder::build_curve(std::int64_t curve_id) {
  const Object* curve_object = object_of(curve_id);
  if (!curve_object) return unknown_object(curve_id);
  const Element& e = *curve_object->element;
  FbxAnimCurve curve;
  curve.element_id = static_cast<std::uint64_t>(curve_id);
  auto invalid = [&] {
    return base::make_error("animation curve " + std::to_string(curve_id) + " has invalid keys");
  };
  if (const Element* d = e.child("Default"); d && !d->values.empty() && d->values[0].is_number()) {
    curve.default_value = d->values[0].number();
  }
  std::vector<std::int64_t> times;
  std::vector<double> values, data;
  std::vector<std::int32_t> flags, counts;
  if (const Value* v = array_of(e, "KeyTime")) times = array_values<std::int64_t>(*v);
  if (const Value* v = array_of(e, "KeyValueFloat")) values = array_values<double>(*v);
  if (const Value* v = array_of(e, "KeyAttrFlags")) flags = array_values<std::int32_t>(*v);
  if (const Value* v = array_of(e, "KeyAttrRefCount")) counts = array_values<std::int32_t>(*v);
  std::vector<std::uint32_t> packed_weights;
  if (const Value* v = array_of(e, "KeyAttrDataFloat")) {
    data = array_values<double>(*v);
    // The third float of each attribute holds two 16-bit weights (× 1/9999) as integer bits:
    // binary files store the bits in a float, ASCII files write the integer.
    for (std::size_t k = 2; k < data.size(); k += 4) {
      std::uint32_t bits = 0;
      if (v->type == ValueType::ArrayF32) {
        // The bits are copied from the original float array because `data` holds doubles, whose
        // bit patterns differ. Going through the numeric value would lose the packed weights.
        std::memcpy(&bits, &v->af32[k], 4);
      } else {
        // An integer written as text; one that no 32 bits hold gives no weights.
        bits = data[k] >= 0 && data[k] <= 4294967295.0 ? static_cast<std::uint32_t>(data[k]) : 0;
      }
      packed_weights.push_back(bits);
    }
  }
  // Checked before the key loop, which indexes both lists with the same k. Two empty lists pass
  // and give a curve that has just its default value.
  if (times.size() != values.size()) return invalid();
  if (!std::isfinite(curve.default_value)) return invalid();
  if (auto charged = context.charge(times.size() * sizeof(FbxKeyframe), e.where); !charged) {
    return std::move(charged).take_error();
  }
  curve.keys.resize(times.size());
  std::size_t attribute = 0;
  std::int64_t used = 0;
  for (std::size_t k = 0; k < times.size(); ++k) {
    // Attribute records are shared by runs of keys (KeyAttrRefCount); the last one repeats.
    while (attribute + 1 < flags.size() && attribute < counts.size() && used >= counts[attribute]) {
      // With counts {2, 1} and two attributes, keys 0 and 1 use attribute 0, key 2 moves on to
      // attribute 1, and later keys stay there. A loop is used instead of a single test so that an
      // attribute with a count of 0 is passed over.
      ++attribute;
      used = 0;
    }
    ++used;
    FbxKeyframe& key = curve.keys[k];
    key.time = static_cast<double>(times[k]) / ticks_per_second;
    key.value = values[k];
    // Compares the integer ticks, not the converted seconds, so rounding cannot hide or invent a
    // decrease. Equal times pass.
    if (k > 0 && times[k] < times[k - 1]) return invalid();
    if (!std::isfinite(key.value)) return invalid();
    // A key without an attribute record gets a flag that sets neither the constant nor the linear
    // bit, so it is cubic. Where both bits are set, constant wins because it is tested first.
    std::uint32_t f = attribute < flags.size() ? static_cast<std::uint32_t>(flags[attribute]) : 0x8u;
    key.flags = f;
    key.interpolation = (f & 0x2u)   ? FbxInterpolation::Constant
                        : (f & 0x4u) ? FbxInterpolation::Linear
                                     : FbxInterpolation::Cubic;
    if (attribute * 4 + 1 < data.size()) {
      key.right_slope = data[attribute * 4];
      key.next_left_slope = data[attribute * 4 + 1];
    }
    if (attribute < packed_weights.size()) {
      // The low 16 bits are the right weight and the high 16 bits the next key's left weight. The
      // word 218434821 is 3333 · 65536 + 3333, so both become 3333 / 9999 = 1/3. Without the
      // matching flag bit the stored number is ignored and the default of one third stays.
      std::uint32_t bits = packed_weights[attribute];
      if (f & 0x1000000u) key.right_weight = (bits & 0xFFFFu) / 9999.0;
      if (f & 0x2000000u) key.next_left_weight = (bits >> 16) / 9999.0;
    }
    if (!std::isfinite(key.right_slope) || !std::isfinite(key.next_left_slope)) return invalid();
  }
  std::uint32_t index = static_cast<std::uint32_t>(scene.anim_curves.size());
  scene.anim_curves.push_back(std::move(curve));
  return index;
}

// Walks stacks in file order and descends through layers and curve nodes to curves. Each item is
// appended after its children are complete, and its parent stores the index it receives. It needs
// node_index, light_index and channel_index filled, so it has to run after the nodes, meshes and
// lights.
base::Result<void> Builder::build_animation() {
  for (const Element& root : document.roots) {
    if (root.name != "Objects") continue;
    for (const Element& e : root.children) {
      if (e.name != "AnimationStack" || e.values.empty()) continue;
      std::int64_t stack_id = e.values[0].integer();
      const Object* stack_object = object_of(stack_id);
      if (!stack_object) continue;  // a record too short to be an object
      const Object& object = *stack_object;
      FbxAnimStack stack;
      stack.element_id = static_cast<std::uint64_t>(stack_id);
      stack.name = object.name;
      // Start and stop are ticks like the key times. The reference range is used when the local
      // one is absent, and 0 when neither is given.
      stack.time_begin = real(object, "LocalStart", real(object, "ReferenceStart", 0.0)) / ticks_per_second;
      stack.time_end = real(object, "LocalStop", real(object, "ReferenceStop", 0.0)) / ticks_per_second;
      for (std::int64_t layer_id : children_of(stack_id, "AnimationLayer")) {
        const Object* layer_object = object_of(layer_id);
        if (!layer_object) return unknown_object(layer_id);
        const Object& lo = *layer_object;
        FbxAnimLayer layer;
        layer.element_id = static_cast<std::uint64_t>(layer_id);
        layer.name = lo.name;
        layer.weight = real(lo, "Weight", 100.0);
        if (!std::isfinite(layer.weight)) layer.weight = 100.0;
        double mode = real(lo, "BlendMode", 0.0);
        layer.blend_mode = mode == 1.0 ? FbxBlendMode::Override
                           : mode == 2.0 ? FbxBlendMode::OverridePassthrough
                                         : FbxBlendMode::Additive;
        for (std::int64_t node_id : children_of(layer_id, "AnimationCurveNode")) {
          const Object* curve_node_object = object_of(node_id);
          if (!curve_node_object) return unknown_object(node_id);
          const Object& co = *curve_node_object;
          FbxAnimCurveNode curve_node;
          curve_node.element_id = static_cast<std::uint64_t>(node_id);
          // The animated property: an OP connection to a Model, a light or a blend channel.
          bool found = false;
          // Takes the first property link whose parent is something this scene can animate and
          // skips other targets. The link's name becomes the property, for example "Lcl
          // Translation".
          if (auto up = by_child.find(node_id); up != by_child.end()) {
            for (const Connection* c : up->second) {
              if (!c->property) continue;
              if (auto n = node_index.find(c->parent); n != node_index.end()) {
                curve_node.target = FbxAnimTarget::Node, curve_node.target_index = n->second;
              } else if (auto l = light_index.find(c->parent); l != light_index.end()) {
                curve_node.target = FbxAnimTarget::Light, curve_node.target_index = l->second;
              } else if (auto b = channel_index.find(c->parent); b != channel_index.end()) {
                curve_node.target = FbxAnimTarget::BlendChannel, curve_node.target_index = b->second;
              } else {
                continue;
              }
              curve_node.property = base::utf8_lossy(c->name);
              found = true;
              break;
            }
          }
          if (!found) continue;  // animates nothing this scene holds
          // Channels in the order of their "d|" defaults; curves attach by channel name.
          std::vector<std::string> channels;
          if (const Element* props = co.element->child("Properties70")) {
            for (const Element& p : props->children) {
              if (p.values.empty() || p.values[0].type != ValueType::String) continue;
              const std::string& name = p.values[0].s;
              if (name.rfind("d|", 0) != 0 || channels.size() == 3) continue;
              double v = 0;
              // The slot is the number of channels found so far, so "d|X", "d|Y" and "d|Z" in that
              // order fill 0, 1 and 2. A default that is unusable leaves 0 but the channel is
              // still added, since skipping it would shift the later ones.
              if (number_at(p, first_value(p), v) && std::isfinite(v)) curve_node.defaults[channels.size()] = v;
              channels.push_back(name);
            }
          }
          if (auto down = by_parent.find(node_id); down != by_parent.end()) {
            for (const Connection* c : down->second) {
              if (!c->property) continue;
              auto curve_object = objects.find(c->child);
              if (curve_object == objects.end() || curve_object->second.type != "AnimationCurve") continue;
              // Matches the link's name against the channel list, so a curve linked as "d|Y" lands
              // in slot 1 even if the X channel has no curve.
              auto at = std::find(channels.begin(), channels.end(), c->name);
              if (at == channels.end()) continue;
              std::size_t channel = static_cast<std::size_t>(at - channels.begin());
              // The first curve attached to a channel stays; a second one is not even read, so
              // faults in its keys do not fail the file.
              if (curve_node.curves[channel] != no_curve) continue;
              auto curve = build_curve(c->child);
              if (!curve) return std::move(curve).take_error();
              curve_node.curves[channel] = *curve;
            }
          }
          layer.curve_nodes.push_back(static_cast<std::uint32_t>(scene.anim_curve_nodes.size()));
          scene.anim_curve_nodes.push_back(std::move(curve_node));
        }
        stack.layers.push_back(static_cast<std::uint32_t>(scene.anim_layers.size()));
        scene.anim_layers.push_back(std::move(layer));
      }
      scene.anim_stacks.push_back(std::move(stack));
    }
  }
  return {};
}

// Runs the steps in dependency order. Objects and connections come first, then all nodes, because
// a skin on an early node may name a bone that comes later in the list. Geometry, materials and
// lights follow per node, and animation comes last, when its targets have indices.
base::Result<void> Builder::build() {
  scene.version = document.version;
  scene.ascii = document.ascii;
  if (auto indexed = index_objects(); !indexed) return indexed;
  if (auto nodes = build_nodes(); !nodes) return nodes;
  // Starts at 1 because node 0 is the added root, which stands for no object in the file.
  for (std::uint32_t n = 1; n < scene.nodes.size(); ++n) {
    std::int64_t id = static_cast<std::int64_t>(scene.nodes[n].element_id);
    for (std::int64_t material_id : children_of(id, "Material")) {
      auto m = build_material(material_id);
      if (!m) return std::move(m).take_error();
      scene.nodes[n].materials.push_back(*m);
    }
    auto geometries = children_of(id, "Geometry", "Mesh");
    if (!geometries.empty()) {
      std::int64_t geometry_id = geometries[0];
      auto shared = mesh_index.find(geometry_id);
      // Must be read before build_mesh, which sets the two matrices equal once the transform is
      // baked.
      bool geometric = scene.nodes[n].geometry_to_world != scene.nodes[n].node_to_world;
      // A mesh is reused when neither this node nor the stored copy needs anything of its own.
      // Deformed meshes are rebuilt per node, because their skinned positions are computed for the
      // node they hang on.
      if (shared != mesh_index.end() && !geometric &&
          scene.meshes[shared->second].skin_deformers.empty() &&
          scene.meshes[shared->second].blend_deformers.empty()) {
        scene.nodes[n].mesh = shared->second;
      } else if (auto built = build_mesh(geometry_id, n); !built) {
        return built;
      }
    }
    for (std::int64_t attribute : children_of(id, "NodeAttribute", "Light")) {
      build_light(attribute, n);
      // A node has room for one light, so the first connected attribute is taken.
      break;
    }
  }
  return build_animation();
}

}  // namespace korvaine::fbx::detail

namespace korvaine::fbx {

// Runs the read as a chain in which the first failure ends the call: limit check, parse, inflate,
// upgrade of versions below 7000, build. Arrays are inflated before the later stages because those
// read array contents. The returned scene owns its data, so the input bytes and the parsed
// document can go away afterwards.
base::Result<FbxScene> read_fbx(std::span<const std::byte> bytes, const FbxReadOptions& options) {
  if (bytes.size() > options.max_input_bytes) {
    return base::make_error("input of " + std::to_string(bytes.size()) + " bytes exceeds the limit of " +
                            std::to_string(options.max_input_bytes) + " bytes");
  }
  detail::ReadContext context{options};
  {
    const std::uint64_t per_byte = options.max_inflated_bytes_per_input_byte, most = ~std::uint64_t{0};
    const std::uint64_t allowance = options.max_inflated_bytes_allowance;
    context.inflate_limit = most;
    // The division tests whether the multiplication and addition below would overflow; if so, the
    // limit stays at the largest value. Testing for 0 first avoids dividing by it and leaves just
    // the allowance. With the defaults, 1 MiB of input may inflate to 64 + 64 = 128 MiB.
    if (per_byte == 0 || bytes.size() <= (most - allowance) / per_byte) {
      context.inflate_limit = bytes.size() * per_byte + allowance;
    }
  }
  // A placeholder result; one of the two branches below replaces it before it is tested.
  base::Result<detail::Document> document = base::make_error("");
  if (detail::is_binary_fbx(bytes)) {
    document = detail::parse_binary(bytes, context);
  } else {
    context.ascii = true;
    document = detail::parse_ascii(bytes, context);
  }
  if (!document) return std::move(document).take_error();
  if (auto inflated = detail::inflate_pending_arrays(*document, context); !inflated) {
    return std::move(inflated).take_error();
  }
  if (document->version < 7000) {
    if (auto upgraded = detail::upgrade_legacy_document(*document, context); !upgraded) {
      return std::move(upgraded).take_error();
    }
  }
  // The builder keeps references to the document and the context, so both are declared before it
  // and outlive it. Building may move arrays out of the document, which therefore must not be used
  // for a second build.
  detail::Builder builder{*document, context};
  try {
    if (auto built = builder.build(); !built) return std::move(built).take_error();
  } catch (const std::bad_alloc&) {
    return base::make_error("out of memory while building the scene");
  }
  return std::move(builder.scene);
}

}  // namespace korvaine::fbx

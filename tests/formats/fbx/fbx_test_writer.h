// A small FBX writer for tests and benchmarks: element trees written as binary FBX (32- or
// 64-bit record offsets, arrays raw or zlib-compressed, either byte order) or as ASCII FBX, and
// a scene builder that produces the objects, connections and settings of typical files, as 7.x
// files or in the 6.1 object model (versions below 7000). Test code only.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cmath>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace korvaine::test_support::fbx_writer {

// An object's class and name, kept apart because the two encodings join them differently: binary
// writes the name, the bytes 0 and 1, then the class, while ASCII writes the class, two colons,
// then the name.
struct ObjectName {
  std::string cls;
  std::string name;
};
// A binary blob, used here for embedded texture content. Binary output stores it with type code R
// and a 32-bit length, without compressing it; ASCII output writes it as one base64 string.
struct Raw {
  std::vector<std::uint8_t> bytes;
};
// A byte array (binary type code 'c'); ASCII writes it as integers.
struct Bytes {
  std::vector<std::uint8_t> values;
};

using Value = std::variant<std::int32_t, std::int64_t, double, bool, std::string, ObjectName, Raw,
                           std::vector<double>, std::vector<std::int32_t>, std::vector<std::int64_t>,
                           std::vector<float>, Bytes>;

struct Node {
  std::string name;
  std::vector<Value> values;
  std::vector<Node> children;
  // The returned reference points into the children vector, so the next add on the same node may
  // reallocate and invalidate it. Finish filling a child before adding its sibling; adding to the
  // child itself leaves the reference valid.
  Node& add(std::string child_name, std::vector<Value> child_values = {}) {
    children.push_back({std::move(child_name), std::move(child_values), {}});
    return children.back();
  }
};

struct BinaryOptions {
  // From 7500 on, record offsets take 64 bits instead of 32. This number picks only the record
  // layout and the version field in the header; whether the tree follows the 6.1 or the 7.x object
  // model is decided by the caller that built it.
  std::uint32_t version = 7400;
  // Applies to array values alone; scalars, strings and raw blobs are stored as they are.
  bool compress = false;
  bool big_endian = false;
};

namespace detail {

inline void put(std::vector<std::uint8_t>& out, const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  out.insert(out.end(), p, p + size);
}
// Numbers are written in the byte order of the file being written.
inline thread_local bool big_endian_output = false;

// Reverses the bytes only when big-endian output is on, so it relies on a little-endian host. For
// example, the 32-bit version 7400 lies in memory as E8 1C 00 00 and becomes 00 00 1C E8. One-byte
// types pass through unchanged because the swap loop never runs.
template <class T>
T file_order(T value) {
  if (big_endian_output) {
    auto* p = reinterpret_cast<std::uint8_t*>(&value);
    for (std::size_t a = 0, b = sizeof(T) - 1; a < b; ++a, --b) std::swap(p[a], p[b]);
  }
  return value;
}

template <class T>
void put_value(std::vector<std::uint8_t>& out, T value) {
  value = file_order(value);
  put(out, &value, sizeof(T));
}

// Array layout: type code, element count, encoding (0 raw, 1 zlib), stored byte length, then the
// data. Three raw doubles therefore take 1 + 4 + 4 + 4 + 24 = 37 bytes. The vector is taken by
// value so that reordering bytes leaves the caller's data alone.
template <class T>
void put_array(std::vector<std::uint8_t>& out, char code, std::vector<T> values, bool compress) {
  out.push_back(static_cast<std::uint8_t>(code));
  put_value<std::uint32_t>(out, static_cast<std::uint32_t>(values.size()));
  // Elements must be in file order before compression, since a reader inflates first and
  // interprets the numbers afterwards.
  for (T& v : values) v = file_order(v);
  std::size_t size = values.size() * sizeof(T);
  if (compress) {
    // compressBound gives the worst-case size for the buffer. compress2 then overwrites packed
    // with the real size, and that is the number written as the stored length, while the element
    // count above still describes the unpacked data.
    uLongf packed = compressBound(size);
    std::vector<std::uint8_t> buffer(packed);
    compress2(buffer.data(), &packed, reinterpret_cast<const Bytef*>(values.data()), size, 6);
    put_value<std::uint32_t>(out, 1);
    put_value<std::uint32_t>(out, static_cast<std::uint32_t>(packed));
    put(out, buffer.data(), packed);
  } else {
    put_value<std::uint32_t>(out, 0);
    put_value<std::uint32_t>(out, static_cast<std::uint32_t>(size));
    put(out, values.data(), size);
  }
}

// Writes each value as a one-letter type code followed by its payload. The chain covers each
// alternative of Value, so a type added to the variant needs a branch here and in ascii_node;
// without one it would be skipped silently while put_node still counted it.
inline void put_values(std::vector<std::uint8_t>& out, const std::vector<Value>& values, bool compress) {
  for (const Value& v : values) {
    if (auto* i = std::get_if<std::int32_t>(&v)) out.push_back('I'), put_value(out, *i);
    else if (auto* l = std::get_if<std::int64_t>(&v)) out.push_back('L'), put_value(out, *l);
    else if (auto* d = std::get_if<double>(&v)) out.push_back('D'), put_value(out, *d);
    else if (auto* b = std::get_if<bool>(&v)) out.push_back('C'), out.push_back(*b ? 1 : 0);
    else if (auto* s = std::get_if<std::string>(&v)) {
      out.push_back('S'), put_value<std::uint32_t>(out, static_cast<std::uint32_t>(s->size())), put(out, s->data(), s->size());
    } else if (auto* o = std::get_if<ObjectName>(&v)) {
      // The separator is built with an explicit length because its first byte is NUL and would
      // otherwise end the literal. Model and Cube give Cube, 00, 01, Model, which is 4 + 2 + 5 =
      // 11 bytes, and the length field counts the separator too.
      std::string s = o->name + std::string("\0\x01", 2) + o->cls;
      out.push_back('S'), put_value<std::uint32_t>(out, static_cast<std::uint32_t>(s.size())), put(out, s.data(), s.size());
    } else if (auto* r = std::get_if<Raw>(&v)) {
      out.push_back('R'), put_value<std::uint32_t>(out, static_cast<std::uint32_t>(r->bytes.size()));
      put(out, r->bytes.data(), r->bytes.size());
    } else if (auto* ad = std::get_if<std::vector<double>>(&v)) put_array(out, 'd', *ad, compress);
    else if (auto* ai = std::get_if<std::vector<std::int32_t>>(&v)) put_array(out, 'i', *ai, compress);
    else if (auto* al = std::get_if<std::vector<std::int64_t>>(&v)) put_array(out, 'l', *al, compress);
    else if (auto* af = std::get_if<std::vector<float>>(&v)) put_array(out, 'f', *af, compress);
    else if (auto* ac = std::get_if<Bytes>(&v)) put_array(out, 'c', ac->values, compress);
  }
}

// Fills in a header field that put_node reserved earlier. It overwrites bytes that already exist,
// so at plus the field width must lie within out. In the narrow form the value is cut to 32 bits,
// which limits such files to offsets below 4 GiB.
inline void put_offset(std::vector<std::uint8_t>& out, std::size_t at, std::uint64_t value, bool wide) {
  if (wide) {
    value = file_order(value);
    std::memcpy(out.data() + at, &value, 8);
  } else {
    std::uint32_t narrow = file_order(static_cast<std::uint32_t>(value));
    std::memcpy(out.data() + at, &narrow, 4);
  }
}

// An all-zero record header: three offset fields and a zero name length, so 3 * 8 + 1 = 25 bytes
// wide or 3 * 4 + 1 = 13 narrow. It ends a list of children and also the top-level list.
inline void put_null(std::vector<std::uint8_t>& out, bool wide) { out.insert(out.end(), wide ? 25 : 13, 0); }

// Writes one record depth first: space for the end offset, value count and value byte length, then
// the name, the values and the children, and finally patches the three fields once their numbers
// are known. A narrow childless node named Version with one int32, starting at byte 27, has 12 + 1
// + 7 header bytes and 5 value bytes, so its fields become 52, 1 and 5.
inline void put_node(std::vector<std::uint8_t>& out, const Node& node, const BinaryOptions& options) {
  bool wide = options.version >= 7500;
  std::size_t w = wide ? 8 : 4;
  // The end offset is an absolute file position, which works because out holds the file from its
  // very first byte. Writing nodes into a separate buffer and appending it later would make the
  // offsets wrong.
  std::size_t start = out.size();
  out.insert(out.end(), 3 * w, 0);
  // The name length is a single byte, so element names must not exceed 255 bytes.
  out.push_back(static_cast<std::uint8_t>(node.name.size()));
  put(out, node.name.data(), node.name.size());
  std::size_t values_start = out.size();
  put_values(out, node.values, options.compress);
  std::size_t values_bytes = out.size() - values_start;
  // Only a node with children gets a closing null record. A leaf ends right after its values, and
  // a reader can tell the two apart by comparing the end offset with the end of the values.
  if (!node.children.empty()) {
    for (const Node& child : node.children) put_node(out, child, options);
    put_null(out, wide);
  }
  put_offset(out, start, out.size(), wide);
  put_offset(out, start + w, node.values.size(), wide);
  put_offset(out, start + 2 * w, values_bytes, wide);
}

// Seventeen significant digits are enough for a double to survive the round trip through text. 1
// prints as 1 and becomes 1.0, while 1e+20 is kept because it contains an e; the n in the search
// set keeps nan and inf from getting a suffix.
inline std::string number_text(double v) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%.17g", v);
  std::string s = buffer;
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";  // keep it a real in ASCII
  return s;
}

inline std::string base64(const std::vector<std::uint8_t>& bytes) {
  static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Each group of up to three bytes fills 24 bits from the top, which are then cut into four 6-bit
  // digits. Missing bytes count as zero and their digits become padding: the single byte 4D gives
  // digits 19 and 16, hence TQ==.
  for (std::size_t k = 0; k < bytes.size(); k += 3) {
    std::uint32_t v = std::uint32_t{bytes[k]} << 16;
    if (k + 1 < bytes.size()) v |= std::uint32_t{bytes[k + 1]} << 8;
    if (k + 2 < bytes.size()) v |= bytes[k + 2];
    out += digits[v >> 18 & 63];
    out += digits[v >> 12 & 63];
    out += k + 1 < bytes.size() ? digits[v >> 6 & 63] : '=';
    out += k + 2 < bytes.size() ? digits[v & 63] : '=';
  }
  return out;
}

// 7.x: "*N { a: ... }". 6.x: a plain list, long ones broken into lines that alternately end
// with a comma and start with one, as writers of that time did.
template <class T>
void ascii_array(std::string& out, const std::vector<T>& values, const std::string& indent, bool plain) {
  // The 7.x form announces the element count in front of the block, even for an empty array, which
  // is written as *0. The plain form writes nothing at all for an empty array.
  if (!plain) out += "*" + std::to_string(values.size()) + " {\n" + indent + "\ta: ";
  for (std::size_t k = 0; k < values.size(); ++k) {
    if (k) {
      // Lines hold 16 values. In the plain form the break before value 16 puts the comma at the
      // start of the new line, and the break before value 32 leaves it at the end of the old one;
      // in the 7.x form the comma stays at the end each time.
      if (k % 16 != 0) out += ",";
      else if (!plain || k % 32 == 0) out += ",\n" + indent + "\t";
      else out += "\n" + indent + "\t,";
    }
    // Floats are widened to double here, so 0.1f is written as 0.10000000149011612, its exact
    // float value to 17 digits, and reads back as the same float.
    if constexpr (std::is_floating_point_v<T>) out += number_text(values[k]);
    else out += std::to_string(values[k]);
  }
  if (!plain) out += "\n" + indent + "}";
}

// Chooses the array form for ascii_node and is switched on by write_ascii for versions below 7000.
// It is per thread, so writers running in parallel can produce different versions.
inline thread_local bool plain_ascii_arrays = false;

// Writes the name, the comma-separated values, then any children in braces with one more tab of
// indentation. Strings are placed between quotes as they are, without escaping, so a value holding
// a double quote would end its string early.
inline void ascii_node(std::string& out, const Node& node, const std::string& indent) {
  const bool plain = plain_ascii_arrays;
  out += indent + node.name + ": ";
  bool first = true;
  for (const Value& v : node.values) {
    if (!first) out += ", ";
    first = false;
    if (auto* i = std::get_if<std::int32_t>(&v)) out += std::to_string(*i);
    else if (auto* l = std::get_if<std::int64_t>(&v)) out += std::to_string(*l);
    else if (auto* d = std::get_if<double>(&v)) out += number_text(*d);
    else if (auto* b = std::get_if<bool>(&v)) out += *b ? "1" : "0";
    else if (auto* s = std::get_if<std::string>(&v)) out += "\"" + *s + "\"";
    else if (auto* o = std::get_if<ObjectName>(&v)) out += "\"" + o->cls + "::" + o->name + "\"";
    else if (auto* r = std::get_if<Raw>(&v)) out += "\"" + base64(r->bytes) + "\"";
    else if (auto* ad = std::get_if<std::vector<double>>(&v)) ascii_array(out, *ad, indent, plain);
    else if (auto* ai = std::get_if<std::vector<std::int32_t>>(&v)) ascii_array(out, *ai, indent, plain);
    else if (auto* al = std::get_if<std::vector<std::int64_t>>(&v)) ascii_array(out, *al, indent, plain);
    else if (auto* af = std::get_if<std::vector<float>>(&v)) ascii_array(out, *af, indent, plain);
    else if (auto* ac = std::get_if<Bytes>(&v)) {
      ascii_array(out, std::vector<int>(ac->values.begin(), ac->values.end()), indent, plain);
    }
  }
  if (!node.children.empty()) {
    out += " {\n";
    for (const Node& child : node.children) ascii_node(out, child, indent + "\t");
    out += indent + "}";
  }
  out += "\n";
}

}  // namespace detail

// The whole file: header, the top-level elements, the closing record and a footer.
inline std::vector<std::uint8_t> write_binary(const std::vector<Node>& top, BinaryOptions options = {}) {
  std::vector<std::uint8_t> out;
  // Must be set before the first number is written, because the version field in the header is
  // already in the file's byte order. It is cleared again before returning so that a later direct
  // use of the detail functions on this thread starts with little-endian output.
  detail::big_endian_output = options.big_endian;
  const char magic[] = "Kaydara FBX Binary  ";
  // The text has 20 characters, so 21 bytes include its NUL. With the 0x1A byte, the byte-order
  // byte and the 4-byte version the header is 27 bytes long, which is where the first record
  // starts.
  detail::put(out, magic, 21);  // with its NUL
  out.push_back(0x1A);
  out.push_back(options.big_endian ? 0x01 : 0x00);  // the byte order
  detail::put_value<std::uint32_t>(out, options.version);
  for (const Node& node : top) detail::put_node(out, node, options);
  detail::put_null(out, options.version >= 7500);
  out.insert(out.end(), 16, 0);  // footer id, as writers leave it
  detail::big_endian_output = false;
  return out;
}

inline std::string write_ascii(const std::vector<Node>& top, std::uint32_t version = 7400) {
  // The version is spelled digit by digit in the opening comment line: 7400 gives 7.4.0 and 6100
  // gives 6.1.0.
  std::string out = "; FBX " + std::to_string(version / 1000) + "." + std::to_string(version / 100 % 10) + "." +
                    std::to_string(version / 10 % 10) + " project file\n; ----\n\n";
  detail::plain_ascii_arrays = version < 7000;
  for (const Node& node : top) detail::ascii_node(out, node, "");
  detail::plain_ascii_arrays = false;
  return out;
}

// A Properties70 entry: P: name, type, label, flags, values...
inline Node property(std::string name, std::string type, std::vector<Value> values) {
  // The four leading strings are fixed in number and order, so the actual values begin at index 4.
  // The conversion to 6.1 rows in SceneWriter relies on that position.
  Node p{"P", {name, type, std::string(), std::string("A")}, {}};
  for (Value& v : values) p.values.push_back(std::move(v));
  return p;
}
inline Node vector_property(std::string name, double x, double y, double z) {
  return property(std::move(name), "Vector3D", {x, y, z});
}
inline Node color_property(std::string name, double r, double g, double b) {
  return property(std::move(name), "Color", {r, g, b});
}
inline Node number_property(std::string name, double v) { return property(std::move(name), "Number", {v}); }
inline Node int_property(std::string name, std::int32_t v) { return property(std::move(name), "int", {v}); }

struct MeshData {
  std::vector<double> vertices;          // three per control point
  std::vector<std::int32_t> polygon;     // FBX PolygonVertexIndex (last corner bitwise negated)
  std::vector<double> normals;           // per corner (ByPolygonVertex, Direct), or empty
  std::vector<double> uvs;               // per corner through UVIndex, or empty
  std::vector<std::int32_t> uv_index;    // per corner, or empty (Direct)
  std::vector<std::int32_t> materials;   // per face (ByPolygon), or empty
  // Changes only the mapping name that add_mesh writes, not the array, so materials should then
  // hold a single entry.
  bool all_same_material = false;        // one entry for every face
  std::vector<std::int32_t> holes;       // per face, or empty
};

// Builds the top-level elements of a typical file: header, global settings (axes), property
// templates, objects and connections.
class SceneWriter {
 public:
  // These axis fields and version are read when document() runs, not when objects are added, so
  // they may be set at any time before the output is requested.
  int up_axis = 1, up_sign = 1, front_axis = 2, front_sign = 1, coord_axis = 0, coord_sign = 1;
  std::uint32_t version = 7400;

  // Adds a Model and connects it to parent, where 0 stands for the scene root. Version must stay
  // the first child and Properties70 the second, because legacy_document finds the property block
  // by index 1 when it merges light settings.
  std::int64_t add_model(const std::string& name, std::int64_t parent = 0, std::vector<Node> props = {},
                         const std::string& subclass = "Mesh") {
    std::int64_t id = next_id_++;
    Node& model = objects_.add("Model", {id, ObjectName{"Model", name}, subclass});
    model.add("Version", {std::int32_t{232}});
    Node& p70 = model.add("Properties70");
    for (Node& p : props) p70.children.push_back(std::move(p));
    connect(id, parent);
    return id;
  }
  // Adds a Geometry under the given model; the optional layers are written only when their data is
  // present. The reference g stays valid throughout because nothing else is added to objects_
  // until it is finished, while references such as n and u are dropped before the next add on g.
  std::int64_t add_mesh(std::int64_t model, const MeshData& data) {
    std::int64_t id = next_id_++;
    Node& g = objects_.add("Geometry", {id, ObjectName{"Geometry", "mesh"}, std::string("Mesh")});
    g.add("Vertices", {data.vertices});
    g.add("PolygonVertexIndex", {data.polygon});
    g.add("GeometryVersion", {std::int32_t{124}});
    if (!data.normals.empty()) {
      Node& n = g.add("LayerElementNormal", {std::int32_t{0}});
      n.add("Version", {std::int32_t{101}});
      n.add("Name", {std::string()});
      n.add("MappingInformationType", {std::string("ByPolygonVertex")});
      n.add("ReferenceInformationType", {std::string("Direct")});
      n.add("Normals", {data.normals});
    }
    if (!data.uvs.empty()) {
      Node& u = g.add("LayerElementUV", {std::int32_t{0}});
      u.add("Version", {std::int32_t{101}});
      u.add("Name", {std::string("UVMap")});
      u.add("MappingInformationType", {std::string("ByPolygonVertex")});
      u.add("ReferenceInformationType", {std::string(data.uv_index.empty() ? "Direct" : "IndexToDirect")});
      u.add("UV", {data.uvs});
      if (!data.uv_index.empty()) u.add("UVIndex", {data.uv_index});
    }
    if (!data.materials.empty()) {
      Node& m = g.add("LayerElementMaterial", {std::int32_t{0}});
      m.add("Version", {std::int32_t{101}});
      m.add("MappingInformationType", {std::string(data.all_same_material ? "AllSame" : "ByPolygon")});
      m.add("ReferenceInformationType", {std::string("IndexToDirect")});
      // Materials has to remain the last child of this element: legacy_document reads the per-face
      // indices from the last child.
      m.add("Materials", {data.materials});
    }
    if (!data.holes.empty()) {
      Node& h = g.add("LayerElementHole", {std::int32_t{0}});
      h.add("MappingInformationType", {std::string("ByPolygon")});
      h.add("ReferenceInformationType", {std::string("Direct")});
      h.add("Hole", {data.holes});
    }
    // The layer that lists the elements above, as writers emit it (some readers need it).
    Node& layer = g.add("Layer", {std::int32_t{0}});
    layer.add("Version", {std::int32_t{100}});
    for (const char* type : {"LayerElementNormal", "LayerElementUV", "LayerElementMaterial"}) {
      // LayerElement is 12 characters long, so the character at index 12 is the first one of the
      // layer kind: N, U or M. A layer is listed only if its element was written above, so
      // TypedIndex 0 refers to something that exists.
      bool present = (type[12] == 'N' && !data.normals.empty()) || (type[12] == 'U' && !data.uvs.empty()) ||
                     (type[12] == 'M' && !data.materials.empty());
      if (!present) continue;
      Node& element = layer.add("LayerElement");
      element.add("Type", {std::string(type)});
      element.add("TypedIndex", {std::int32_t{0}});
    }
    connect(id, model);
    return id;
  }
  std::int64_t add_material(std::int64_t model, const std::string& name, std::vector<Node> props,
                            const std::string& shading = "phong") {
    std::int64_t id = next_id_++;
    Node& m = objects_.add("Material", {id, ObjectName{"Material", name}, std::string()});
    m.add("ShadingModel", {shading});
    Node& p70 = m.add("Properties70");
    for (Node& p : props) p70.children.push_back(std::move(p));
    // Model 0 leaves the material unconnected, so the caller can connect it later. This differs
    // from add_model, where 0 means the scene root.
    if (model != 0) connect(id, model);
    return id;
  }
  // A texture connected to `property` of the material, with embedded content when given.
  std::int64_t add_texture(std::int64_t material, const std::string& property_name, const std::string& file,
                           const std::vector<std::uint8_t>& content = {}, const std::string& relative = {}) {
    std::int64_t id = next_id_++;
    Node& t = objects_.add("Texture", {id, ObjectName{"Texture", file}, std::string()});
    t.add("Type", {std::string("TextureVideoClip")});
    t.add("FileName", {file});
    t.add("RelativeFilename", {relative.empty() ? file : relative});
    connections_.add("C", {std::string("OP"), id, material, property_name});
    if (!content.empty()) {
      // Embedded content lives in a separate Video object connected to the texture. Adding it may
      // reallocate the object list and invalidate t, so the texture has to be complete by this
      // point. Its id follows the texture's, but the function returns the texture's id.
      std::int64_t video = next_id_++;
      Node& v = objects_.add("Video", {video, ObjectName{"Video", file}, std::string("Clip")});
      v.add("Type", {std::string("Clip")});
      v.add("Filename", {file});
      v.add("RelativeFilename", {relative.empty() ? file : relative});
      v.add("Content", {Raw{content}});
      connect(video, id);
    }
    return id;
  }
  std::int64_t add_light(std::int64_t model, std::vector<Node> props) {
    std::int64_t id = next_id_++;
    Node& a = objects_.add("NodeAttribute", {id, ObjectName{"NodeAttribute", "light"}, std::string("Light")});
    Node& p70 = a.add("Properties70");
    for (Node& p : props) p70.children.push_back(std::move(p));
    connect(id, model);
    return id;
  }
  // Takes a node whose values start with its ObjectName and puts a new id in front, giving the
  // same layout as the other add methods. It makes no connection, so the caller must connect the
  // returned id.
  std::int64_t add_object(Node node) {
    std::int64_t id = next_id_++;
    node.values.insert(node.values.begin(), id);
    objects_.children.push_back(std::move(node));
    return id;
  }
  // Child first, then parent: OO links object to object. The order of calls matters, since
  // connections are written in that order and the 6.1 conversion takes the first OO parent of an
  // object as its owner.
  void connect(std::int64_t child, std::int64_t parent) {
    connections_.add("C", {std::string("OO"), child, parent});
  }
  void connect_property(std::int64_t child, std::int64_t parent, const std::string& property_name) {
    connections_.add("C", {std::string("OP"), child, parent, property_name});
  }
  // Gives direct access for changing objects already added. References to individual objects taken
  // from it become invalid once another object is added.
  Node& objects() { return objects_; }

  // Builds a fresh tree from the stored objects on each call and changes nothing, so the same
  // scene can be written several times, in different encodings or, after changing version, in both
  // object models.
  std::vector<Node> document() const {
    if (version < 7000) return legacy_document();
    std::vector<Node> top{header()};
    top.push_back(settings());
    top.push_back(objects_);
    top.push_back(connections_);
    return top;
  }
  std::vector<std::uint8_t> binary(bool compress = false, bool big_endian = false) const {
    return write_binary(document(), {.version = version, .compress = compress, .big_endian = big_endian});
  }
  std::string ascii() const { return write_ascii(document(), version); }

 private:
  Node header() const {
    Node header{"FBXHeaderExtension", {}, {}};
    header.add("FBXHeaderVersion", {std::int32_t{1003}});
    header.add("FBXVersion", {static_cast<std::int32_t>(version)});
    return header;
  }
  // The axes; 6.1 files write Properties60 rows.
  Node settings() const {
    Node settings{"GlobalSettings", {}, {}};
    settings.add("Version", {std::int32_t{1000}});
    Node& props = settings.add(version < 7000 ? "Properties60" : "Properties70");
    for (auto [name, v] : {std::pair{"UpAxis", up_axis}, {"UpAxisSign", up_sign}, {"FrontAxis", front_axis},
                           {"FrontAxisSign", front_sign}, {"CoordAxis", coord_axis}, {"CoordAxisSign", coord_sign}}) {
      // A 6.1 row has one string fewer than a 7.x one: name, type and flags, with no label. The
      // flags are left empty here, whereas int_property sets them to A.
      if (version < 7000) props.add("Property", {std::string(name), std::string("int"), std::string(), std::int32_t{v}});
      else props.children.push_back(int_property(name, v));
    }
    return settings;
  }

  // The same scene in the 6.1 object model: objects named, not numbered ("Model::Cube"); each
  // mesh's geometry and each light's settings inside its Model; Properties60 rows; skins on the
  // Model; textures on the Model rather than on a material property; connections by name; the
  // global settings inside Objects.
  std::vector<Node> legacy_document() const {
    auto id_of = [](const Node& n) { return std::get<std::int64_t>(n.values.at(0)); };
    std::map<std::int64_t, const Node*> by_id;
    // These pointers refer into objects_.children, which stays unchanged during this const method,
    // so they remain valid until it returns.
    for (const Node& n : objects_.children) by_id[id_of(n)] = &n;
    std::map<std::int64_t, std::int64_t> parent_of;  // first OO parent
    for (const Node& c : connections_.children) {
      if (std::get<std::string>(c.values[0]) != "OO") continue;
      // emplace ignores later entries for the same child. A bone is connected to its parent model
      // by add_model and again to a cluster by add_skin; keeping the first one preserves its place
      // in the hierarchy.
      parent_of.emplace(std::get<std::int64_t>(c.values[1]), std::get<std::int64_t>(c.values[2]));
    }
    auto legacy_properties = [](const Node& p70) {
      Node p60{"Properties60", {}, {}};
      for (const Node& p : p70.children) {
        // Drops the label at index 2 and copies the values from index 4 on. A 7.x entry with
        // Weight, Number, an empty label, A and 100 becomes a row with Weight, Number, A and 100.
        Node row{"Property", {p.values[0], p.values[1], p.values[3]}, {}};
        row.values.insert(row.values.end(), p.values.begin() + 4, p.values.end());
        p60.children.push_back(std::move(row));
      }
      return p60;
    };
    auto legacy_object = [&](const Node& n) {
      // Leaves out the leading id, so the element starts with its ObjectName. Children are copied
      // unchanged except for the property block.
      Node out{n.name, {n.values.begin() + 1, n.values.end()}, {}};
      for (const Node& child : n.children) {
        out.children.push_back(child.name == "Properties70" ? legacy_properties(child) : child);
      }
      return out;
    };
    // Model id → its 6.1 element, filled with its geometry and light settings.
    std::map<std::int64_t, Node> models;
    std::vector<std::int64_t> order;
    for (const Node& n : objects_.children) {
      if (n.name == "Model") models.emplace(id_of(n), legacy_object(n)), order.push_back(id_of(n));
    }
    std::map<std::int64_t, std::int64_t> owner;  // geometry or attribute → its Model
    for (const Node& n : objects_.children) {
      const std::int64_t id = id_of(n);
      auto up = parent_of.find(id);
      // Objects whose first parent is not a Model, such as skins, clusters and videos, stay
      // separate and are handled further down.
      if (up == parent_of.end() || !models.contains(up->second)) continue;
      Node& model = models.at(up->second);
      if (n.name == "Geometry") {
        for (const Node& child : n.children) model.children.push_back(child);
        owner[id] = up->second;
      } else if (n.name == "NodeAttribute") {
        // Geometry children are appended at the end, so this index holds whether the mesh or the
        // light comes first.
        Node& p60 = model.children.at(1);  // Version, then Properties60
        for (const Node& child : n.children) {
          if (child.name != "Properties70") continue;
          // The range refers to a member of the returned temporary, which keeps the whole
          // temporary alive for the loop, so moving its rows out is valid.
          for (Node& row : legacy_properties(child).children) p60.children.push_back(std::move(row));
        }
        owner[id] = up->second;
      }
    }
    // Turns an id into the name used in 6.1 connections. A geometry or light that was merged gives
    // the name of its Model, which is how a skin connected to a geometry ends up connected to the
    // Model.
    auto name_of = [&](std::int64_t id) -> Value {
      if (id == 0) return ObjectName{"Model", "Scene"};
      if (auto o = owner.find(id); o != owner.end()) id = o->second;
      return std::get<ObjectName>(by_id.at(id)->values.at(1));
    };
    // Each textured Model says per face which of its textures (in connection order) applies: the
    // one of the face's material.
    for (auto& [model_id, model] : models) {
      std::vector<std::int64_t> materials, textures;
      // The map runs in ascending id order, so material slots follow the order in which the
      // materials were created. Face indices match these slots as long as the materials were also
      // connected in that order.
      for (const auto& [child, parent] : parent_of) {
        if (parent == model_id && by_id.at(child)->name == "Material") materials.push_back(child);
      }
      std::vector<std::int32_t> texture_of(materials.size(), -1);
      for (const Node& c : connections_.children) {
        if (std::get<std::string>(c.values[0]) != "OP") continue;
        const std::int64_t texture = std::get<std::int64_t>(c.values[1]), material = std::get<std::int64_t>(c.values[2]);
        for (std::size_t m = 0; m < materials.size(); ++m) {
          if (materials[m] != material || by_id.at(texture)->name != "Texture") continue;
          // Stores the position the texture is about to take in the list. With two materials and a
          // texture only on the second, texture_of becomes {-1, 0}, and faces with materials 0, 1,
          // 1 get textures -1, 0, 0. If a material has several textures, the last one connected
          // wins.
          texture_of[m] = static_cast<std::int32_t>(textures.size());
          textures.push_back(texture);
        }
      }
      if (textures.empty()) continue;
      std::vector<std::int32_t> face_texture;
      for (const Node& child : model.children) {
        if (child.name != "LayerElementMaterial") continue;
        for (std::int32_t m : std::get<std::vector<std::int32_t>>(child.children.back().values[0])) {
          face_texture.push_back(m >= 0 && static_cast<std::size_t>(m) < texture_of.size() ? texture_of[m] : -1);
        }
      }
      // Without a material layer the whole mesh takes the texture entry of the first material. The
      // access is valid because a non-empty texture list implies at least one material.
      if (face_texture.empty()) face_texture.push_back(texture_of[0]);
      Node layer{"LayerElementTexture", {std::int32_t{0}}, {}};
      layer.add("Version", {std::int32_t{101}});
      layer.add("MappingInformationType", {std::string(face_texture.size() == 1 ? "AllSame" : "ByPolygon")});
      layer.add("ReferenceInformationType", {std::string("IndexToDirect")});
      layer.add("BlendMode", {std::string("Translucent")});
      layer.add("TextureId", {face_texture});
      model.children.push_back(std::move(layer));
    }
    Node objects{"Objects", {}, {}};
    for (std::int64_t id : order) objects.children.push_back(models.at(id));
    for (const Node& n : objects_.children) {
      if (n.name != "Model" && n.name != "Geometry" && n.name != "NodeAttribute") objects.children.push_back(legacy_object(n));
    }
    Node connections{"Connections", {}, {}};
    for (const Node& c : connections_.children) {
      const std::string kind = std::get<std::string>(c.values[0]);
      std::int64_t child = std::get<std::int64_t>(c.values[1]), parent = std::get<std::int64_t>(c.values[2]);
      if (owner.contains(child)) continue;  // now inside its Model
      if (kind == "OP" && by_id.at(child)->name == "Texture") {
        // 6.1 hangs textures on the Model that uses the material.
        for (const auto& [m, p] : parent_of) {
          if (m == parent && models.contains(p)) connections.add("Connect", {std::string("OO"), name_of(child), name_of(p)});
        }
        continue;
      }
      Node row{"Connect", {kind, name_of(child), name_of(parent)}, {}};
      // Property connections carry the property name as a fourth value, for example those from
      // animation curves and curve nodes.
      if (c.values.size() > 3) row.values.push_back(c.values[3]);
      connections.children.push_back(std::move(row));
    }
    std::vector<Node> top{header()};
    objects.children.push_back(settings());
    top.push_back(objects);
    top.push_back(connections);
    return top;
  }

  // Ids count up from here and are never reused within one writer. Starting above 0 keeps them
  // apart from the scene root.
  std::int64_t next_id_ = 1000;
  Node objects_{"Objects", {}, {}};
  Node connections_{"Connections", {}, {}};
};

// A unit cube of six quads with per-corner normals and UVs, centred at the origin.
inline MeshData cube_mesh() {
  MeshData m;
  // Coordinates run from -1 to 1, so each edge is 2 long. Points 0 to 3 form the face at z = -1
  // and points 4 to 7 the one at z = 1.
  m.vertices = {-1, -1, -1, 1, -1, -1, 1, 1, -1, -1, 1, -1, -1, -1, 1, 1, -1, 1, 1, 1, 1, -1, 1, 1};
  // Corners run counter-clockwise seen from outside, so the winding agrees with the normals below.
  // For the first face the edges 0 to 3 and 3 to 2 are (0, 2, 0) and (2, 0, 0), whose cross
  // product points along -z.
  const int faces[6][4] = {{0, 3, 2, 1}, {4, 5, 6, 7}, {0, 1, 5, 4}, {2, 3, 7, 6}, {1, 2, 6, 5}, {3, 0, 4, 7}};
  const double normals[6][3] = {{0, 0, -1}, {0, 0, 1}, {0, -1, 0}, {0, 1, 0}, {1, 0, 0}, {-1, 0, 0}};
  for (int f = 0; f < 6; ++f) {
    for (int k = 0; k < 4; ++k) {
      // The last corner is stored as its bitwise complement to close the polygon: the first face
      // 0, 3, 2, 1 is written as 0, 3, 2, -2. The complement also works for index 0, where plain
      // negation would not.
      m.polygon.push_back(k == 3 ? ~faces[f][k] : faces[f][k]);
      m.normals.insert(m.normals.end(), {normals[f][0], normals[f][1], normals[f][2]});
      // Corners 0 to 3 get (0, 0), (1, 0), (1, 1) and (0, 1), so each face covers the full UV
      // square. No index list is filled, so add_mesh writes these as Direct.
      m.uvs.insert(m.uvs.end(), {k == 1 || k == 2 ? 1.0 : 0.0, k >= 2 ? 1.0 : 0.0});
    }
  }
  return m;
}

// Keys of one animation curve, times in seconds; every key takes `flags` (linear by default).
struct CurveKeys {
  // Must have as many entries as values, since the key times and key values are written as two
  // parallel arrays.
  std::vector<double> times_s;
  std::vector<float> values;
  std::int32_t flags = 0x4;
};

// Converts seconds to the integer time unit stored in the file; half a second is 23093079000
// ticks.
inline constexpr double fbx_ticks_per_second = 46186158000.0;

// An animation stack running from start_s to stop_s.
inline std::int64_t add_anim_stack(SceneWriter& w, const std::string& name, double start_s, double stop_s) {
  Node stack{"AnimationStack", {ObjectName{"AnimStack", name}, std::string()}, {}};
  Node& p = stack.add("Properties70");
  p.children.push_back(property("LocalStart", "KTime", {static_cast<std::int64_t>(start_s * fbx_ticks_per_second)}));
  p.children.push_back(property("LocalStop", "KTime", {static_cast<std::int64_t>(stop_s * fbx_ticks_per_second)}));
  return w.add_object(stack);
}

// A layer of `stack` (layers join their stack in the order they are added).
inline std::int64_t add_anim_layer(SceneWriter& w, std::int64_t stack, double weight = 100, int blend_mode = 0) {
  Node layer{"AnimationLayer", {ObjectName{"AnimLayer", "Layer"}, std::string()}, {}};
  Node& p = layer.add("Properties70");
  p.children.push_back(number_property("Weight", weight));
  p.children.push_back(int_property("BlendMode", blend_mode));
  std::int64_t id = w.add_object(layer);
  w.connect(id, stack);
  return id;
}

// A curve node animating `property_name` of `target` in `layer`: one channel per name with its
// default, and a curve for every channel that has keys.
inline std::int64_t animate_property(SceneWriter& w, std::int64_t layer, std::int64_t target,
                                     const std::string& property_name, const std::vector<std::string>& channels,
                                     const std::vector<double>& defaults,
                                     const std::vector<std::optional<CurveKeys>>& curves) {
  Node curve_node{"AnimationCurveNode", {ObjectName{"AnimCurveNode", "node"}, std::string()}, {}};
  Node& cp = curve_node.add("Properties70");
  for (std::size_t k = 0; k < channels.size(); ++k) cp.children.push_back(number_property(channels[k], defaults[k]));
  std::int64_t node = w.add_object(curve_node);
  w.connect(node, layer);
  w.connect_property(node, target, property_name);
  for (std::size_t k = 0; k < curves.size() && k < channels.size(); ++k) {
    if (!curves[k]) continue;
    const CurveKeys& keys = *curves[k];
    Node curve{"AnimationCurve", {ObjectName{"AnimCurve", ""}, std::string()}, {}};
    curve.add("Default", {0.0});
    curve.add("KeyVer", {std::int32_t{4009}});
    std::vector<std::int64_t> ticks;
    // Rounding instead of truncating keeps a frame time such as 1/30 s at 1539538600 ticks even if
    // the floating-point product falls slightly below it.
    for (double t : keys.times_s) ticks.push_back(static_cast<std::int64_t>(std::llround(t * fbx_ticks_per_second)));
    curve.add("KeyTime", {ticks});
    curve.add("KeyValueFloat", {keys.values});
    curve.add("KeyAttrFlags", {std::vector<std::int32_t>{keys.flags}});
    curve.add("KeyAttrDataFloat", {std::vector<float>{0, 0, 0, 0}});
    // One attribute record, a flags entry with four data floats, is shared by the whole curve. The
    // reference count says how many keys use it, so three keys give a count of 3.
    curve.add("KeyAttrRefCount", {std::vector<std::int32_t>{static_cast<std::int32_t>(keys.times_s.size())}});
    std::int64_t id = w.add_object(curve);
    w.connect_property(id, node, channels[k]);
  }
  return node;
}

inline const std::vector<double> identity_matrix{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// Affine 4×4 matrices as files store them (16 numbers, column-major).
inline std::vector<double> matrix_product(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> out(16, 0.0);
  for (int c = 0; c < 4; ++c) {
    for (int r = 0; r < 4; ++r) {
      for (int k = 0; k < 4; ++k) out[c * 4 + r] += a[k * 4 + r] * b[c * 4 + k];
    }
  }
  return out;
}
// Needs an affine matrix with bottom row 0, 0, 0, 1 and a non-zero determinant of its upper 3×3
// part. Inverts that part first, then derives the translation from it.
inline std::vector<double> matrix_inverse(const std::vector<double>& m) {
  auto at = [&](int r, int c) { return m[c * 4 + r]; };
  const double det = at(0, 0) * (at(1, 1) * at(2, 2) - at(1, 2) * at(2, 1)) -
                     at(0, 1) * (at(1, 0) * at(2, 2) - at(1, 2) * at(2, 0)) +
                     at(0, 2) * (at(1, 0) * at(2, 1) - at(1, 1) * at(2, 0));
  std::vector<double> out(16, 0.0);
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      // Cofactor of (c, r) over the determinant.
      const int r0 = (c + 1) % 3, r1 = (c + 2) % 3, c0 = (r + 1) % 3, c1 = (r + 2) % 3;
      out[c * 4 + r] = (at(r0, c0) * at(r1, c1) - at(r0, c1) * at(r1, c0)) / det;
    }
  }
  for (int r = 0; r < 3; ++r) {
    // The inverse translation is minus the inverted 3×3 part times the old translation, so out
    // must already hold that part. A pure move by (5, 0, 0) inverts to a move by (-5, 0, 0).
    out[12 + r] = -(out[r] * m[12] + out[4 + r] * m[13] + out[8 + r] * m[14]);
  }
  out[15] = 1.0;
  return out;
}

// A skin on `geometry` with one cluster per bone: the control points `vertices[k]` with
// `weights[k]`, bound with the mesh at world matrix `mesh_bind` and bone k at `bone_binds[k]`
// (by default both the identity: the bone at its bind pose sits at the origin). Each cluster
// stores TransformLink = the bone's bind matrix and Transform = TransformLink⁻¹ · mesh_bind, in
// the bone's space, as writers do.
inline std::int64_t add_skin(SceneWriter& w, std::int64_t geometry, const std::vector<std::int64_t>& bones,
                             const std::vector<std::vector<std::int32_t>>& vertices,
                             const std::vector<std::vector<double>>& weights, const std::string& type = "Linear",
                             const std::vector<double>& mesh_bind = identity_matrix,
                             const std::vector<std::vector<double>>& bone_binds = {}) {
  Node skin_node{"Deformer", {ObjectName{"Deformer", "skin"}, std::string("Skin")}, {}};
  skin_node.add("SkinningType", {type});
  std::int64_t skin = w.add_object(skin_node);
  w.connect(skin, geometry);
  for (std::size_t b = 0; b < bones.size(); ++b) {
    Node cluster{"Deformer", {ObjectName{"SubDeformer", "cluster"}, std::string("Cluster")}, {}};
    cluster.add("Indexes", {vertices[b]});
    cluster.add("Weights", {weights[b]});
    const std::vector<double>& link = b < bone_binds.size() ? bone_binds[b] : identity_matrix;
    // With the mesh at the identity and a bone bound at (0, 5, 0), Transform is a move by (0, -5,
    // 0), which takes mesh points into the bone's space.
    cluster.add("Transform", {matrix_product(matrix_inverse(link), mesh_bind)});
    cluster.add("TransformLink", {link});
    std::int64_t c = w.add_object(cluster);
    w.connect(c, skin);
    // The bone Model is the child here and the cluster the parent. The bone should already have
    // its model parent from add_model, because the 6.1 conversion keeps the first parent it sees.
    w.connect(bones[b], c);
  }
  return skin;
}

}  // namespace korvaine::test_support::fbx_writer

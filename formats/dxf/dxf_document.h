// The DXF drawing as the 2D and 3D conversions read it: header values, CLASSES, the LAYER,
// LTYPE and STYLE tables, BLOCKS with their entities in file order, MATERIAL objects and the
// ENTITIES section. Plain data produced by `read_dxf` (dxf_reader.h); nothing points into the
// input. Every text is UTF-8. Angles and units are kept exactly as the file stores them
// (degrees for ARC, TEXT and INSERT angles; MTEXT rotation as stored; ELLIPSE parameters in
// radians). Immutable once read; safe to share between threads for reading.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace korvaine::dxf {

struct Vec2 {
  double x = 0;
  double y = 0;
  bool operator==(const Vec2&) const = default;
};

struct Vec3 {
  double x = 0;
  double y = 0;
  double z = 0;
  bool operator==(const Vec3&) const = default;
};

inline constexpr Vec3 default_extrusion{0, 0, 1};

// A short text value (layer and linetype names) in 16 bytes: up to 15 bytes inline, longer
// texts in one heap block. Copies are deep; nothing points into the input. A drawing holds
// millions of entities, and two 32-byte strings were a third of each entity record.
class CompactName {
 public:
  CompactName() = default;
  explicit CompactName(std::string_view text) { assign(text); }
  CompactName(const CompactName& other) { assign(other.view()); }
  CompactName(CompactName&& other) noexcept {
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    other.bytes_[tag_byte] = 0;
  }
  CompactName& operator=(const CompactName& other) {
    if (this != &other) assign(other.view());
    return *this;
  }
  CompactName& operator=(CompactName&& other) noexcept {
    if (this != &other) {
      delete[] heap_block();
      std::memcpy(bytes_, other.bytes_, sizeof bytes_);
      other.bytes_[tag_byte] = 0;
    }
    return *this;
  }
  CompactName& operator=(std::string_view text) {
    assign(text);
    return *this;
  }
  ~CompactName() { delete[] heap_block(); }

  // Replaces the text; `text` may point into this name's own storage.
  void assign(std::string_view text) {
    char* old = heap_block();
    if (text.size() <= inline_capacity) {
      copy_short(bytes_, text.data(), text.size());
      bytes_[tag_byte] = static_cast<char>(text.size());
    } else {
      // The block holds the size (8 bytes) and then the text.
      const std::uint64_t size = text.size();
      char* block = new char[sizeof size + text.size()];
      std::memcpy(block, &size, sizeof size);
      std::memcpy(block + sizeof size, text.data(), text.size());
      std::memcpy(bytes_, &block, sizeof block);
      bytes_[tag_byte] = heap_tag;
    }
    delete[] old;
  }

  std::string_view view() const {
    if (bytes_[tag_byte] != heap_tag) return {bytes_, static_cast<std::size_t>(bytes_[tag_byte])};
    const char* block = heap_block();
    std::uint64_t size;
    std::memcpy(&size, block, sizeof size);
    return {block + sizeof size, static_cast<std::size_t>(size)};
  }
  operator std::string_view() const { return view(); }  // NOLINT: implicit on purpose
  std::size_t size() const { return view().size(); }
  bool empty() const { return bytes_[tag_byte] == 0; }

  friend bool operator==(const CompactName& a, const CompactName& b) { return a.view() == b.view(); }
  friend bool operator==(const CompactName& a, std::string_view b) { return a.view() == b; }

 private:
  static constexpr std::size_t inline_capacity = 15;
  static constexpr std::size_t tag_byte = 15;
  // Byte 15 holds the inline size (0..15) or this tag; a heap name keeps its block pointer in
  // bytes 0..7.
  static constexpr char heap_tag = 16;

  // Copies n <= 15 bytes with a few loads, all made before the stores (the ranges may overlap):
  // names are set once per entity, and a call to memmove costs more than the copy.
  static void copy_short(char* to, const char* from, std::size_t n) {
    if (n >= 8) {
      std::uint64_t head, tail;
      std::memcpy(&head, from, 8);
      std::memcpy(&tail, from + n - 8, 8);
      std::memcpy(to, &head, 8);
      std::memcpy(to + n - 8, &tail, 8);
    } else if (n >= 4) {
      std::uint32_t head, tail;
      std::memcpy(&head, from, 4);
      std::memcpy(&tail, from + n - 4, 4);
      std::memcpy(to, &head, 4);
      std::memcpy(to + n - 4, &tail, 4);
    } else if (n > 0) {
      char a = from[0], b = from[n / 2], c = from[n - 1];
      to[0] = a;
      to[n / 2] = b;
      to[n - 1] = c;
    }
  }

  char* heap_block() const {
    if (bytes_[tag_byte] != heap_tag) return nullptr;
    char* block;
    std::memcpy(&block, bytes_, sizeof block);
    return block;
  }

  alignas(8) char bytes_[16] = {};
};
static_assert(sizeof(CompactName) == 16);

// A record of values that most entities leave at their defaults, held on the heap only once
// one is set: reads of an unset record see a default-constructed `T`. Copies are deep.
template <class T>
class Sparse {
 public:
  Sparse() = default;
  Sparse(const Sparse& other) : value_(other.value_ ? std::make_unique<T>(*other.value_) : nullptr) {}
  Sparse(Sparse&&) noexcept = default;
  Sparse& operator=(const Sparse& other) {
    if (this != &other) value_ = other.value_ ? std::make_unique<T>(*other.value_) : nullptr;
    return *this;
  }
  Sparse& operator=(Sparse&&) noexcept = default;

  const T& get() const { return value_ ? *value_ : defaults(); }
  const T* operator->() const { return &get(); }
  const T& operator*() const { return get(); }
  // The record to write into, created with the defaults on first use.
  T& edit() {
    if (!value_) value_ = std::make_unique<T>();
    return *value_;
  }
  bool is_set() const { return value_ != nullptr; }

 private:
  static const T& defaults() {
    static const T value{};
    return value;
  }
  std::unique_ptr<T> value_;
};

// Header variables the conversions read; absent variables keep these defaults.
struct Header {
  std::string acad_version;   // $ACADVER, for example "AC1009" or "AC1032"
  std::string code_page;      // $DWGCODEPAGE as written, for example "ANSI_1252"
  std::int32_t insertion_units = 0;  // $INSUNITS
  double linetype_scale = 1.0;       // $LTSCALE
  std::string stylesheet;            // $STYLESHEET
};

struct DxfClass {
  std::string record_name;  // 1, for example "MESH"
  std::string class_name;   // 2, for example "AcDbSubDMesh"
  std::string application;  // 3
  std::int32_t proxy_flags = 0;  // 90
};

struct Layer {
  std::string name;                  // 2
  std::int32_t flags = 0;            // 70 (1 frozen, 4 locked)
  std::int32_t colour_number = 7;    // 62; negative means the layer is off
  std::int32_t true_colour = 0;      // 420, 0x00RRGGBB; 0 when absent
  std::string linetype = "CONTINUOUS";  // 6
  std::uint64_t material_handle = 0; // 347
};

struct LineType {
  std::string name;                  // 2
  std::string description;           // 3
  double pattern_length = 0;         // 40
  std::vector<double> elements;      // 49 in order: > 0 dash, < 0 gap, 0 dot
};

struct TextStyle {
  std::string name;                  // 2
  std::int32_t flags = 0;            // 70
  double fixed_height = 0;           // 40
  double width_factor = 1.0;         // 41
  double oblique_degrees = 0;        // 50
  std::string font_file;             // 3
  std::string big_font_file;         // 4
};

// MATERIAL object of the OBJECTS section, found by its handle.
struct Material {
  std::uint64_t handle = 0;                 // 5
  std::string name;                         // 1
  std::int32_t diffuse_colour_method = 0;   // 71: 0 use the entity colour, 1 override
  double diffuse_colour_factor = 1.0;       // 41
  std::int32_t diffuse_colour_value = 0;    // 91, as stored (an AcCmEntityColor word)
  bool has_diffuse_colour_value = false;
  double diffuse_map_blend_factor = 1.0;    // 42
  std::string diffuse_map_file;             // 3
  double gloss_factor = 0.5;                // 44
  double opacity = 1.0;                     // 140
  double reflectivity = 0;                  // 468
};

// ---- Entity kinds -------------------------------------------------------------------------

struct Face3d {                   // 3DFACE
  std::array<Vec3, 4> corners{};  // 10..13
  std::int32_t invisible_edges = 0;  // 70: bits 1, 2, 4, 8 for edges c0-c1 .. c3-c0
};

// Thickness and extrusion direction of LINE, ARC, CIRCLE and LWPOLYLINE, which are held inline
// in an entity: nearly every file leaves both at their defaults, so they take a heap record
// only for the entities whose file gives group 39 or 210/220/230.
struct Extrusion {
  double thickness = 0;                // 39
  Vec3 direction = default_extrusion;  // 210/220/230
};

struct Arc {
  Vec3 center;                    // 10/20/30, object coordinates
  double radius = 0;              // 40
  double start_degrees = 0;       // 50
  double end_degrees = 0;         // 51
  Sparse<Extrusion> extrusion;
};

struct Circle {
  Vec3 center;
  double radius = 0;
  Sparse<Extrusion> extrusion;
};

struct Ellipse {
  Vec3 center;                    // 10/20/30, world coordinates
  Vec3 major_axis;                // 11/21/31, relative to the centre
  double ratio = 1.0;             // 40, minor to major
  double start_parameter = 0;     // 41, radians
  double end_parameter = 6.283185307179586;  // 42, radians
  Vec3 extrusion = default_extrusion;
};

// ATTRIB after an INSERT and ATTDEF in a block: kept, never drawn.
struct Attribute {
  std::string tag;                // 2
  std::string value;              // 1
  Vec3 insertion;                 // 10/20/30
  double height = 0;              // 40
  std::string layer = "0";
};

struct Insert {
  std::string block_name;         // 2
  Vec3 insertion;                 // 10/20/30
  Vec3 scale{1, 1, 1};            // 41/42/43
  double rotation_degrees = 0;    // 50
  std::int16_t column_count = 1;  // 70
  std::int16_t row_count = 1;     // 71
  double column_spacing = 0;      // 44
  double row_spacing = 0;         // 45
  Vec3 extrusion = default_extrusion;
  std::vector<Attribute> attributes;  // the ATTRIB records that follow it
};

struct Leader {
  std::vector<Vec3> vertices;     // 10/20/30, in order
  std::int32_t arrowhead = 1;     // 71: 1 with arrowhead
  std::int32_t path_type = 0;     // 72: 0 straight, 1 spline
  double text_height = 0;         // 40, text annotation height
  double text_width = 0;          // 41
  std::string dimension_style;    // 3
  Vec3 extrusion = default_extrusion;
};

struct Line {
  Vec3 start;                     // 10/20/30
  Vec3 end;                       // 11/21/31
  Sparse<Extrusion> extrusion;
};

struct LwVertex {
  double x = 0;                   // 10
  double y = 0;                   // 20
  double bulge = 0;               // 42
};

struct LwVertexWidth {
  double start = 0;               // 40
  double end = 0;                 // 41
  bool operator==(const LwVertexWidth&) const = default;
};

// Widths of a light-weight polyline; nearly always all zero, so kept apart from the vertices.
struct LwWidths {
  double constant = 0;                  // 43
  std::vector<LwVertexWidth> vertices;  // one per vertex; empty when every vertex width is 0
  // The widths of vertex `i`.
  LwVertexWidth of(std::size_t i) const { return i < vertices.size() ? vertices[i] : LwVertexWidth{}; }
};

struct LwPolyline {
  std::int32_t flags = 0;         // 70: 1 closed, 128 plinegen
  double elevation = 0;           // 38
  std::vector<LwVertex> vertices;
  Sparse<LwWidths> widths;        // a heap record only when some width is not 0
  Sparse<Extrusion> extrusion;
};

struct MText {
  Vec3 insertion;                 // 10/20/30
  Vec3 x_direction{1, 0, 0};      // 11/21/31
  bool has_x_direction = false;
  double height = 0;              // 40, initial text height
  double reference_width = 0;     // 41
  double rotation = 0;            // 50, as stored
  double line_spacing_factor = 1.0;  // 44
  std::int32_t attachment = 1;    // 71
  std::int32_t drawing_direction = 1;  // 72
  std::int32_t line_spacing_style = 1;  // 73
  std::string text;               // the chunks of group 3 in order, then group 1
  std::string style = "STANDARD"; // 7
  Vec3 extrusion = default_extrusion;
};

struct PolylineVertex {
  Vec3 location;                  // 10/20/30
  double bulge = 0;               // 42
  double start_width = 0;         // 40
  double end_width = 0;           // 41
  std::int32_t flags = 0;         // 70: 64 polyface position, 128 polyface face record
  std::array<std::int32_t, 4> face{};  // 71..74, kept in 32 bits
};

struct Polyline {
  std::int32_t flags = 0;         // 70: 1 closed, 8 3D, 16 polygon mesh, 32 closed in N, 64 polyface
  std::int32_t mesh_m = 0;        // 71: M vertex count, or the polyface position count
  std::int32_t mesh_n = 0;        // 72: N vertex count, or the polyface face count
  double elevation = 0;           // 30 of the dummy point
  double default_start_width = 0; // 40
  double default_end_width = 0;   // 41
  double thickness = 0;
  Vec3 extrusion = default_extrusion;
  std::vector<PolylineVertex> vertices;  // the VERTEX records up to SEQEND
};

struct Solid {                    // SOLID and TRACE share this layout
  std::array<Vec3, 4> corners{};  // 10..13
  double thickness = 0;
  Vec3 extrusion = default_extrusion;
};

struct Spline {
  std::int32_t flags = 0;         // 70: 1 closed, 2 periodic, 4 rational, 8 planar
  std::int32_t degree = 3;        // 71
  std::vector<double> knots;      // 40
  std::vector<double> weights;    // 41
  std::vector<Vec3> control_points;  // 10/20/30
  std::vector<Vec3> fit_points;      // 11/21/31
  Vec3 extrusion = default_extrusion;
};

struct Text {
  std::string text;               // 1
  std::string style = "STANDARD"; // 7
  Vec3 first_alignment;           // 10/20/30
  Vec3 second_alignment;          // 11/21/31
  bool has_second_alignment = false;
  double height = 0;              // 40
  double rotation_degrees = 0;    // 50
  double width_factor = 1.0;      // 41
  double oblique_degrees = 0;     // 51
  std::int32_t generation_flags = 0;   // 71: 2 mirrored in x, 4 mirrored in y
  std::int32_t horizontal_justification = 0;  // 72
  std::int32_t vertical_justification = 0;    // 73
  double thickness = 0;           // 39
  Vec3 extrusion = default_extrusion;
};

// The dimension's type (group 70, low three bits).
enum class DimensionType : std::uint8_t {
  rotated = 0,           // linear: rotated, horizontal or vertical
  aligned = 1,
  angular = 2,
  diameter = 3,
  radial = 4,
  angular_three_point = 5,
  ordinate = 6,
};

struct Dimension {
  std::string block_name;         // 2, the anonymous block that holds the drawn dimension
  std::string style;              // 3
  DimensionType type = DimensionType::rotated;
  std::int32_t flags = 0;         // 70 as stored
  Vec3 definition_point;          // 10/20/30
  Vec3 text_midpoint;             // 11/21/31
  std::string text;               // 1
};

struct Hatch {
  std::string pattern_name;       // 2
  bool solid_fill = false;        // 70
};

// A kind the conversions do not draw (POINT, IMAGE, RAY, XLINE, 3DSOLID, REGION, BODY, HELIX,
// MLINE, SHAPE, TOLERANCE, MULTILEADER, ATTDEF, OLE frames and any other record); only its
// common values are kept, with its record name.
struct OtherEntity {
  std::string record_name;  // group 0 as written, for example "POINT"
};

enum class EntityKind : std::uint8_t {
  face_3d,
  arc,
  circle,
  ellipse,
  insert,
  leader,
  line,
  lw_polyline,
  mtext,
  polyline,
  solid,
  spline,
  text,
  dimension,
  hatch,
  multileader,
  point,
  image,
  ray,
  xline,
  solid_3d,
  region,
  body,
  helix,
  mline,
  trace,
  shape,
  tolerance,
  attrib,
  attdef,
  ole_frame,
  other,
};

// A kind record kept on the heap, with value semantics (copies are deep). Large and rarer
// kinds are boxed so that an entity stays small: a drawing holds millions of entities, and
// the entity record size is most of the reader's memory traffic.
template <class T>
class Boxed {
 public:
  Boxed() : value_(std::make_unique<T>()) {}
  Boxed(T value) : value_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit on purpose
  Boxed(const Boxed& other) : value_(std::make_unique<T>(*other.value_)) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& other) {
    if (this != &other) *value_ = *other.value_;
    return *this;
  }
  Boxed& operator=(Boxed&& other) noexcept = default;

  // Never null, except in a moved-from box.
  T* get() const { return value_.get(); }
  T& operator*() const { return *value_; }
  T* operator->() const { return value_.get(); }

 private:
  std::unique_ptr<T> value_;
};

using EntityData = std::variant<OtherEntity, Boxed<Face3d>, Arc, Circle, Boxed<Ellipse>, Boxed<Insert>,
                                Boxed<Leader>, Line, LwPolyline, Boxed<MText>, Boxed<Polyline>,
                                Boxed<Solid>, Boxed<Spline>, Boxed<Text>, Boxed<Dimension>, Hatch,
                                Boxed<Attribute>>;

// True for the kinds that `EntityData` holds in a `Boxed`.
template <class T>
inline constexpr bool is_boxed_kind = std::is_constructible_v<EntityData, std::in_place_type_t<Boxed<T>>>;

// Common entity values that most entities leave at their defaults (ByLayer linetype, scale 1,
// no material, no true colour).
struct EntityStyle {
  CompactName linetype = CompactName("BYLAYER");  // 6
  double linetype_scale = 1.0;        // 48
  std::uint64_t material_handle = 0;  // 347; 0 when absent
  std::int32_t true_colour = 0;       // 420, 0x00RRGGBB; counts as set only when > 0
};

struct Entity {
  // First and without a unique address, so that the small values after it take the padding
  // that follows the variant's one-byte index (8 bytes less per entity).
  [[no_unique_address]] EntityData data;
  EntityKind kind = EntityKind::other;
  bool visible = true;            // 60 == 0
  bool paper_space = false;       // 67 == 1
  std::int32_t colour_number = 256;  // 62: 0 ByBlock, 1..255 index, 256 ByLayer
  std::uint64_t handle = 0;       // 5, hexadecimal in the file; 0 when absent
  CompactName layer = CompactName(std::string_view("0", 1));  // 8
  Sparse<EntityStyle> style;      // a heap record only when the file gives group 6, 48, 347 or 420

  // The kind record, or null when the entity holds another kind.
  template <class T>
  const T* as() const {
    return const_cast<Entity*>(this)->as_mutable<T>();
  }
  template <class T>
  T* as_mutable() {
    if constexpr (is_boxed_kind<T>) {
      auto* box = std::get_if<Boxed<T>>(&data);
      return box ? box->get() : nullptr;
    } else {
      return std::get_if<T>(&data);
    }
  }
};

// Every entity of a drawing is one such record in one list, and on a first read all of their
// bytes are fresh memory, whose first touch costs about as much as parsing them: the large kinds
// are boxed and the rare values sparse so that the record stays this small.
static_assert(sizeof(Entity) <= 96, "an entity record grew; keep it small (see above)");

struct Block {
  std::string name;               // 2
  Vec3 base_point;                // 10/20/30
  std::int32_t flags = 0;         // 70
  std::string layer = "0";
  std::vector<Entity> entities;   // in file order
};

// A soft problem met while reading (the drawing is still returned).
struct Diagnostic {
  std::string text;
  std::uint64_t count = 1;
};

struct Drawing {
  bool binary = false;            // read from binary DXF
  Header header;
  std::vector<DxfClass> classes;
  std::vector<Layer> layers;      // table order
  std::vector<LineType> line_types;
  std::vector<TextStyle> text_styles;
  std::vector<Block> blocks;      // file order
  std::vector<Entity> entities;   // the ENTITIES section in file order
  std::vector<Material> materials;  // OBJECTS section, file order
  std::vector<Diagnostic> diagnostics;
};

}  // namespace korvaine::dxf

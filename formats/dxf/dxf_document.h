// The DXF drawing as the 2D and 3D conversions read it: header values, CLASSES, the LAYER,
// LTYPE and STYLE tables, BLOCKS with their entities in file order, MATERIAL objects and the
// ENTITIES section. Plain data produced by `read_dxf` (dxf_reader.h); nothing points into the
// input. Every text is UTF-8. Layer, linetype, text-style and block names are interned in the
// drawing's name tables (name_table.h): records hold their `NameId`, and a default record names
// the seed the table gives for its field (layer "0", linetype "BYLAYER", style "STANDARD",
// block ""). Angles and units are kept exactly as the file stores them
// (degrees for ARC, TEXT and INSERT angles; MTEXT rotation as stored; ELLIPSE parameters in
// radians). Immutable once read; safe to share between threads for reading.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "formats/dxf/name_table.h"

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

// The seeds of the name tables, at these ids in every drawing.
inline constexpr NameId layer_zero = 0;         // layer "0"
inline constexpr NameId linetype_by_layer = 0;  // linetype "BYLAYER"
inline constexpr NameId linetype_continuous = 1;  // linetype "CONTINUOUS"
inline constexpr NameId style_standard = 0;     // text style "STANDARD"
inline constexpr NameId block_unnamed = 0;      // block ""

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
  // Equal when the values read are equal, set or not.
  bool operator==(const Sparse& other) const { return get() == other.get(); }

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
  NameId name = layer_zero;          // 2, in the layer names
  std::int32_t flags = 0;            // 70 (1 frozen, 4 locked)
  std::int32_t colour_number = 7;    // 62; negative means the layer is off
  std::int32_t true_colour = 0;      // 420, 0x00RRGGBB; 0 when absent
  NameId linetype = linetype_continuous;  // 6, in the linetype names
  std::uint64_t material_handle = 0; // 347
};

struct LineType {
  NameId name = linetype_by_layer;   // 2, in the linetype names
  std::string description;           // 3
  double pattern_length = 0;         // 40
  std::vector<double> elements;      // 49 in order: > 0 dash, < 0 gap, 0 dot
};

struct TextStyle {
  NameId name = style_standard;      // 2, in the style names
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
  bool operator==(const Face3d&) const = default;
};

// Thickness and extrusion direction of LINE, ARC, CIRCLE and LWPOLYLINE, which are held inline
// in an entity: nearly every file leaves both at their defaults, so they take a heap record
// only for the entities whose file gives group 39 or 210/220/230.
struct Extrusion {
  double thickness = 0;                // 39
  Vec3 direction = default_extrusion;  // 210/220/230
  bool operator==(const Extrusion&) const = default;
};

struct Arc {
  Vec3 center;                    // 10/20/30, object coordinates
  double radius = 0;              // 40
  double start_degrees = 0;       // 50
  double end_degrees = 0;         // 51
  Sparse<Extrusion> extrusion;
  bool operator==(const Arc&) const = default;
};

struct Circle {
  Vec3 center;
  double radius = 0;
  Sparse<Extrusion> extrusion;
  bool operator==(const Circle&) const = default;
};

struct Ellipse {
  Vec3 center;                    // 10/20/30, world coordinates
  Vec3 major_axis;                // 11/21/31, relative to the centre
  double ratio = 1.0;             // 40, minor to major
  double start_parameter = 0;     // 41, radians
  double end_parameter = 6.283185307179586;  // 42, radians
  Vec3 extrusion = default_extrusion;
  bool operator==(const Ellipse&) const = default;
};

// ATTRIB after an INSERT and ATTDEF in a block: kept, never drawn.
struct Attribute {
  std::string tag;                // 2
  std::string value;              // 1
  Vec3 insertion;                 // 10/20/30
  double height = 0;              // 40
  NameId layer = layer_zero;      // 8
  bool operator==(const Attribute&) const = default;
};

struct Insert {
  NameId block_name = block_unnamed;  // 2, in the block names
  Vec3 insertion;                 // 10/20/30
  Vec3 scale{1, 1, 1};            // 41/42/43
  double rotation_degrees = 0;    // 50
  std::int16_t column_count = 1;  // 70
  std::int16_t row_count = 1;     // 71
  double column_spacing = 0;      // 44
  double row_spacing = 0;         // 45
  Vec3 extrusion = default_extrusion;
  std::vector<Attribute> attributes;  // the ATTRIB records that follow it
  bool operator==(const Insert&) const = default;
};

struct Leader {
  std::vector<Vec3> vertices;     // 10/20/30, in order
  std::int32_t arrowhead = 1;     // 71: 1 with arrowhead
  std::int32_t path_type = 0;     // 72: 0 straight, 1 spline
  double text_height = 0;         // 40, text annotation height
  double text_width = 0;          // 41
  std::string dimension_style;    // 3
  Vec3 extrusion = default_extrusion;
  bool operator==(const Leader&) const = default;
};

struct Line {
  Vec3 start;                     // 10/20/30
  Vec3 end;                       // 11/21/31
  Sparse<Extrusion> extrusion;
  bool operator==(const Line&) const = default;
};

struct LwVertex {
  double x = 0;                   // 10
  double y = 0;                   // 20
  double bulge = 0;               // 42
  bool operator==(const LwVertex&) const = default;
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
  bool operator==(const LwWidths&) const = default;
};

struct LwPolyline {
  std::int32_t flags = 0;         // 70: 1 closed, 128 plinegen
  double elevation = 0;           // 38
  std::vector<LwVertex> vertices;
  Sparse<LwWidths> widths;        // a heap record only when some width is not 0
  Sparse<Extrusion> extrusion;
  bool operator==(const LwPolyline&) const = default;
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
  NameId style = style_standard;  // 7, in the style names
  Vec3 extrusion = default_extrusion;
  bool operator==(const MText&) const = default;
};

struct PolylineVertex {
  Vec3 location;                  // 10/20/30
  double bulge = 0;               // 42
  double start_width = 0;         // 40
  double end_width = 0;           // 41
  std::int32_t flags = 0;         // 70: 64 polyface position, 128 polyface face record
  std::array<std::int32_t, 4> face{};  // 71..74, kept in 32 bits
  bool operator==(const PolylineVertex&) const = default;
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
  bool operator==(const Polyline&) const = default;
};

struct Solid {                    // SOLID and TRACE share this layout
  std::array<Vec3, 4> corners{};  // 10..13
  double thickness = 0;
  Vec3 extrusion = default_extrusion;
  bool operator==(const Solid&) const = default;
};

struct Spline {
  std::int32_t flags = 0;         // 70: 1 closed, 2 periodic, 4 rational, 8 planar
  std::int32_t degree = 3;        // 71
  std::vector<double> knots;      // 40
  std::vector<double> weights;    // 41
  std::vector<Vec3> control_points;  // 10/20/30
  std::vector<Vec3> fit_points;      // 11/21/31
  Vec3 extrusion = default_extrusion;
  bool operator==(const Spline&) const = default;
};

struct Text {
  std::string text;               // 1
  NameId style = style_standard;  // 7, in the style names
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
  bool operator==(const Text&) const = default;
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
  NameId block_name = block_unnamed;  // 2, the anonymous block that holds the drawn dimension
  std::string style;              // 3
  DimensionType type = DimensionType::rotated;
  std::int32_t flags = 0;         // 70 as stored
  Vec3 definition_point;          // 10/20/30
  Vec3 text_midpoint;             // 11/21/31
  std::string text;               // 1
  bool operator==(const Dimension&) const = default;
};

struct Hatch {
  std::string pattern_name;       // 2
  bool solid_fill = false;        // 70
  bool operator==(const Hatch&) const = default;
};

// A kind the conversions do not draw (POINT, IMAGE, RAY, XLINE, 3DSOLID, REGION, BODY, HELIX,
// MLINE, SHAPE, TOLERANCE, MULTILEADER, ATTDEF, OLE frames and any other record); only its
// common values are kept, with its record name.
struct OtherEntity {
  std::string record_name;  // group 0 as written, for example "POINT"
  bool operator==(const OtherEntity&) const = default;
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
  bool operator==(const Boxed& other) const { return *value_ == *other.value_; }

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
  NameId linetype = linetype_by_layer;  // 6, in the linetype names
  double linetype_scale = 1.0;        // 48
  std::uint64_t material_handle = 0;  // 347; 0 when absent
  std::int32_t true_colour = 0;       // 420, 0x00RRGGBB; counts as set only when > 0
  bool operator==(const EntityStyle&) const = default;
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
  NameId layer = layer_zero;      // 8, in the layer names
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
  bool operator==(const Entity&) const = default;
};

// Every entity of a drawing is one such record in one list, and on a first read all of their
// bytes are fresh memory, whose first touch costs about as much as parsing them: the large kinds
// are boxed and the rare values sparse so that the record stays this small.
static_assert(sizeof(Entity) <= 88, "an entity record grew; keep it small (see above)");

struct Block {
  NameId name = block_unnamed;    // 2, in the block names
  Vec3 base_point;                // 10/20/30
  std::int32_t flags = 0;         // 70
  NameId layer = layer_zero;      // 8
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
  NameTable layer_names{"0"};
  NameTable linetype_names{"BYLAYER", "CONTINUOUS"};
  NameTable style_names{"STANDARD"};
  NameTable block_names{""};
};

}  // namespace korvaine::dxf

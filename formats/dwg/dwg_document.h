// The DWG drawing as `read_dwg` (dwg_reader.h) gives it: version, code page, the header values
// the conversions read, the classes, every object by handle with its common data and extended
// data, and the decoded tables (layers, linetypes, text styles, block records with their
// entities in order, dictionaries, extension records, image definitions, materials, layouts).
// Plain data: nothing points into the input and nothing is shared; every text is UTF-8; every
// handle a record holds either names an object of `objects` or is 0. Safe to read from any
// thread once read; the version may be set by the caller (the DXF writer writes that version).
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "formats/dwg/bit_reader.h"
#include "formats/dxf/dxf_document.h"

namespace korvaine::dwg {

// File versions in the order of their releases.
enum class DwgVersion : std::uint8_t {
  Unknown,
  AC1009,  // R11/R12
  AC1012,  // R13
  AC1014,  // R14
  AC1015,  // R2000
  AC1018,  // R2004
  AC1021,  // R2007
  AC1024,  // R2010
  AC1027,  // R2013
  AC1032,  // R2018
};

// "AC1015" for AC1015; "Unknown" for Unknown.
const char* version_name(DwgVersion version);

// A colour of a layer or entity: an ACI index, a true colour, or neither.
struct DwgColour {
  enum class Method : std::uint8_t { unset, by_layer, by_block, indexed, true_colour };
  Method method = Method::unset;
  std::int16_t index = 0;     // ACI 1..255 when indexed
  std::uint8_t red = 0, green = 0, blue = 0;  // when true_colour
  std::string name;           // colour-book colour name, when the file names one
  std::string book_name;      // colour-book name
  bool operator==(const DwgColour&) const = default;
};

// One item of an object's extended data, by its group code (1000..1071).
struct XDataItem {
  enum class Kind : std::uint8_t { text, control, layer, binary, handle, point, real, integer };
  std::int16_t code = 0;   // 1000 text, 1002 "{"/"}", 1003 layer, 1004 binary, 1005 handle,
                           // 1010..1013 points, 1040..1042 reals, 1070 16-bit, 1071 32-bit
  Kind kind = Kind::text;
  std::string text;        // text, and "{" or "}" for 1002
  std::vector<std::uint8_t> binary;
  std::uint64_t handle = 0;  // 1003 and 1005, as stored (not checked against the objects)
  Point3 point;
  double real = 0;
  std::int32_t integer = 0;  // 1070 sign-extended from 16 bits, 1071 as stored
};

struct XDataGroup {
  std::uint64_t application_handle = 0;
  std::string application;  // the APPID's name; empty when the handle names no APPID
  std::vector<XDataItem> items;
};

// The data every entity carries before its kind's fields.
struct EntityCommon {
  std::uint8_t entity_mode = 0;  // 0 owner handle stored, 1 paper space, 2 model space
  std::uint64_t layer = 0;       // LAYER handle
  DwgColour colour;
  std::uint8_t linetype_flags = 0;  // 0 by layer, 1 by block, 2 continuous, 3 handle
  std::uint64_t linetype = 0;       // LTYPE handle when linetype_flags is 3 (R13/R14: when not by layer)
  double linetype_scale = 1.0;
  bool invisible = false;
  std::uint8_t lineweight = 0;
  std::uint64_t material = 0;
  std::uint64_t previous_entity = 0;  // R13 to R2000 links
  std::uint64_t next_entity = 0;
};

// One edge of a hatch boundary path as stored (its points in the hatch's plane).
struct HatchEdge {
  enum class Kind : std::uint8_t { line = 1, circular_arc = 2, elliptical_arc = 3, spline = 4 };
  Kind kind = Kind::line;
  Point2 start, end;              // line: its end points; arcs: the centre and (elliptical) the major axis end
  double radius = 0;              // circular arc
  double minor_to_major = 0;      // elliptical arc
  double start_angle = 0, end_angle = 0;  // arcs, radians
  bool counter_clockwise = false;  // arcs
  std::int32_t degree = 0;        // spline
  bool rational = false, periodic = false;
  std::vector<double> knots;
  std::vector<Point2> control_points;
  std::vector<double> weights;    // one per control point when rational
  std::vector<Point2> fit_points;  // R2010 and later
  Point2 start_tangent, end_tangent;
};

// A boundary path: edges, or one polyline with optional bulges.
struct HatchPath {
  std::int32_t flags = 0;         // 2 polyline, 4 derived (pixel size stored), ...
  std::vector<HatchEdge> edges;   // when not a polyline
  bool closed = false;            // polyline
  std::vector<Point2> vertices;   // polyline
  std::vector<double> bulges;     // polyline, one per vertex when it stores bulges
  std::int32_t boundary_object_count = 0;
};

// A pattern definition line as stored: angle, base point, offset and dashes.
struct HatchPatternLine {
  double angle = 0;               // radians
  Point2 base, offset;
  std::vector<double> dashes;
};

struct HatchGradientColour {
  double position = 0;
  DwgColour colour;               // true colour or indexed
};

// The gradient of R2004 and later hatches.
struct HatchGradient {
  bool enabled = false;
  std::int32_t reserved = 0;
  double angle = 0, shift = 0, tint = 0;
  bool single_colour = false;
  std::string name;               // "LINEAR", "CYLINDER", ...
  std::vector<HatchGradientColour> colours;
};

struct DwgHatch {
  double elevation = 0;
  Point3 extrusion{0, 0, 1};
  std::string pattern_name;
  bool solid_fill = false, associative = false;
  std::vector<HatchPath> paths;
  std::int16_t style = 0, pattern_type = 0;
  double pattern_angle = 0, pattern_scale = 1;
  bool double_hatch = false;
  std::vector<HatchPatternLine> pattern_lines;
  double pixel_size = 0;
  std::vector<Point2> seed_points;
  HatchGradient gradient;
  std::vector<std::uint64_t> boundary_objects;  // as stored (not checked against the objects)
};

// A paper-space VIEWPORT entity: its frame on the sheet and the view it shows (R2000 and later;
// R13 and R14 store the frame only).
struct DwgViewport {
  Point3 centre;                  // on the paper
  double width = 0, height = 0;   // on the paper
  Point3 view_target;
  Point3 view_direction{0, 0, 1};
  double twist = 0;               // radians
  double view_height = 0;
  Point2 view_centre;
  std::uint32_t status_flags = 0;
  std::string style_sheet;
};

// A raster IMAGE: where its picture lies, and which image definition names the file.
struct DwgImage {
  std::int32_t class_version = 0;
  Point3 insertion;
  Point3 u_vector, v_vector;      // one pixel along the picture's width and height
  Point2 size_pixels;
  std::int16_t display_flags = 0;  // 1 show, 2 show unaligned, 4 clip, 8 transparent
  bool clipping = false;
  std::uint8_t brightness = 50, contrast = 50, fade = 0;
  bool clip_inside = false;       // R2010 and later: 1 keeps the inside
  std::int16_t clip_boundary_type = 0;  // 1 rectangle (two corners), 2 polygon
  std::vector<Point2> clip_vertices;
  std::uint64_t image_def = 0;    // IMAGEDEF handle; 0 when it names no object
  std::string file_name;          // the IMAGEDEF's file name, as stored
};

// The picture of an OLE object: image-file bytes (a whole BMP, PNG, JPEG or GIF file), a
// device-independent bitmap (header, masks and palette, pixels; no file header), an enhanced
// metafile, a Windows metafile, or nothing.
struct OlePresentation {
  enum class Kind : std::uint8_t { none, image_file, dib, emf, wmf };
  Kind kind = Kind::none;
  std::vector<std::uint8_t> bytes;
};

// An OLE2FRAME: its flags, its frame on the drawing and the embedded OLE data as stored.
struct DwgOleFrame {
  std::int16_t flags = 0;
  std::int16_t mode = 0;          // R2000 and later
  std::uint32_t data_size = 0;    // as stored
  std::vector<std::uint8_t> data;  // empty when larger than the reader's OLE data limit
  bool data_extracted = false;
  OlePresentation presentation;   // from the compound document in the data
  // The frame's upper-left and lower-right corners (WCS), read from the head of the OLE data
  // (also when the data is too large to extract). False, with an "ole_frame_corners"
  // diagnostic, when the data is too short to hold them or a coordinate is not finite.
  bool has_corners = false;
  Point3 upper_left, lower_right;
};

// A MULTILEADER as far as it leads to its leader lines (its text and block content are read
// only to stay aligned).
struct MultiLeaderLine {
  std::vector<Point3> vertices;
  // Type, colour and arrowhead size: the line's own where its override flags say so (R2010 and
  // later), the entity's otherwise.
  std::int16_t type = 1;          // 0 invisible, 1 straight, 2 spline
  DwgColour colour;
  double arrow_size = 0;
  std::uint32_t override_flags = 0;  // R2010 and later: 1 type, 2 colour, 16 arrow size, ...
};

struct MultiLeaderRoot {
  bool has_last_point = false;    // the last leader line point is set
  Point3 last_point;              // where the leader lines end at the content
  Point3 direction;               // the dog-leg direction
  double landing_distance = 0;
  std::vector<MultiLeaderLine> lines;
};

struct DwgMultiLeader {
  double scale = 1;               // the annotation context's overall scale
  std::vector<MultiLeaderRoot> roots;
  std::int16_t leader_type = 1;   // the entity's: 0 invisible, 1 straight, 2 spline
  DwgColour leader_colour;
  double arrow_size = 0;          // the entity's default arrowhead size
};

// A MESH (class AcDbSubDMesh): its vertices, its face list (each face a corner count followed
// by that many vertex indices), its edges (pairs of vertex indices) and edge creases. The reader
// checks the list: every face has 3 to vertices.size() corners, the faces fill the list
// exactly, and every face corner and edge end indexes `vertices`.
struct DwgMesh {
  std::int16_t version = 2;
  bool blend_crease = false;
  std::int32_t subdivision_level = 0;
  std::vector<Point3> vertices;
  std::vector<std::int32_t> face_list;
  std::vector<std::int32_t> edges;
  std::vector<double> creases;
};

// The DWG-only content of an entity, beside its DXF-model record.
using DwgEntityDetail = std::variant<std::monostate, dxf::Boxed<DwgHatch>, dxf::Boxed<DwgViewport>,
                                     dxf::Boxed<DwgImage>, dxf::Boxed<DwgOleFrame>, dxf::Boxed<DwgMultiLeader>,
                                     dxf::Boxed<DwgMesh>>;

// One object of the object map as decoded. Objects whose CRC fails or that run past their size
// are left out (with a diagnostic), so every object here decoded to the end of its framing.
struct DwgObject {
  std::uint64_t handle = 0;
  std::uint16_t type = 0;        // the stored type number (500 and up: a class)
  std::string type_name;         // "LAYER", "LINE", or the class's DXF record name
  std::string class_name;        // the class's C++ name for class types ("AcDbBlockAlignmentGrip")
  bool is_entity = false;
  std::uint64_t owner = 0;
  std::vector<std::uint64_t> reactors;
  std::uint64_t extension_dictionary = 0;
  std::vector<XDataGroup> xdata;
  EntityCommon entity;           // entities only
  // The kind's fields for the entity kinds decoded so far, as the DXF model keeps them (ARC,
  // TEXT and INSERT angles in degrees; INSERT block and TEXT style names resolved; POLYLINE
  // vertices gathered from their VERTEX objects); OtherEntity for the other kinds.
  dxf::EntityData data;
  DwgEntityDetail detail;        // HATCH, VIEWPORT, IMAGE, OLE2FRAME, MULTILEADER, MESH: beyond the DXF model
  bool kind_decoded = false;     // the kind's fields were read to the end of its data
  std::uint64_t offset = 0;      // in the file (R13..R2000) or in the objects section
  std::uint32_t size_bytes = 0;  // the object's stored size, CRC not included
  bool crc_ok = true;
};

struct DwgClass {
  std::int16_t number = 0;     // 500 and up: objects of this type belong to the class
  std::int16_t proxy_flags = 0;
  std::string application;
  std::string class_name;      // C++ name, "AcDbSubDMesh"
  std::string record_name;     // DXF record name, "MESH"
  bool was_zombie = false;
  bool is_entity = false;      // item class id 0x1F2
  std::int32_t instance_count = 0;  // R2004 and later
};

struct DwgHeader {
  std::string stylesheet;        // $STYLESHEET: the plot style sheet name
  std::int16_t insertion_units = 0;  // $INSUNITS
  double linetype_scale = 1.0;       // $LTSCALE
  std::string code_page;             // the file's code page as its DXF name ("ANSI_1252")
  std::uint16_t code_page_number = 0;
  // Where the object walk starts.
  std::uint64_t block_control = 0, layer_control = 0, style_control = 0, linetype_control = 0,
                view_control = 0, ucs_control = 0, vport_control = 0, appid_control = 0,
                dimstyle_control = 0;
  std::uint64_t named_objects_dictionary = 0, layouts_dictionary = 0, materials_dictionary = 0;
  std::uint64_t model_space = 0, paper_space = 0;
  std::uint64_t current_layer = 0, handle_seed = 0;
};

struct LineTypeElement {
  double length = 0;        // > 0 dash, < 0 gap, 0 dot
  std::int16_t shape_code = 0;
  Point2 offset;
  double scale = 1.0;
  double rotation = 0;
  std::int16_t shape_flags = 0;
};

struct DwgLayer {
  std::uint64_t handle = 0;
  std::string name;
  DwgColour colour;
  bool off = false, frozen = false, locked = false, plotting = true;
  std::uint8_t lineweight = 0;
  std::uint64_t linetype = 0;  // LTYPE handle
  std::string linetype_name;   // its name, "CONTINUOUS" when the handle names none
  std::uint64_t material = 0;
};

struct DwgLineType {
  std::uint64_t handle = 0;
  std::string name;
  std::string description;
  double pattern_length = 0;
  std::vector<LineTypeElement> elements;
};

struct DwgTextStyle {
  std::uint64_t handle = 0;
  std::string name;
  std::string font_file;
  std::string big_font_file;
  double fixed_height = 0;
  double width_factor = 1.0;
  double oblique_angle = 0;  // radians
  std::uint8_t generation = 0;
  bool vertical = false, shape_file = false;
};

struct DwgBlockRecord {
  std::uint64_t handle = 0;
  std::string name;             // "*Model_Space", "*Paper_Space", or the block's name
  Point3 base_point;
  bool anonymous = false, has_attributes = false, is_xref = false, is_overlay = false;
  std::string xref_path;
  std::string description;
  std::uint64_t block_entity = 0;   // BLOCK
  std::uint64_t end_entity = 0;     // ENDBLK
  std::uint64_t layout = 0;
  std::vector<std::uint64_t> entities;  // in drawing order; every handle names an entity
};

// Block records whose name is only an anonymous-block prefix ("*D" dimensions, "*U", "*T", "*X",
// "*E"; any letter case), as some files store every anonymous block, each get a name of their
// own: the prefix, as stored, followed by the lowest number from 1 up that no block record of the
// list is named with yet (names compared ignoring ASCII case), in list order. Other names stay.
void number_anonymous_block_names(std::vector<DwgBlockRecord>& records);

struct DictionaryEntry {
  std::string name;
  std::uint64_t handle = 0;  // 0 when the stored handle names no object
};

struct DwgDictionary {
  std::uint64_t handle = 0;
  bool hard_owner = false;
  std::int16_t cloning = 0;
  std::vector<DictionaryEntry> entries;
  std::uint64_t default_entry = 0;  // ACDBDICTIONARYWDFLT only
};

// One entry of an extension record: its group code and typed value.
struct XRecordEntry {
  enum class Kind : std::uint8_t { text, integer, real, point, handle, binary };
  std::int16_t code = 0;
  Kind kind = Kind::text;
  std::string text;
  std::int64_t integer = 0;
  double real = 0;
  Point3 point;
  std::uint64_t handle = 0;
  std::vector<std::uint8_t> binary;
};

struct DwgXRecord {
  std::uint64_t handle = 0;
  std::int16_t cloning = 0;
  std::vector<XRecordEntry> entries;
  std::vector<std::uint64_t> object_handles;
};

struct DwgImageDef {
  std::uint64_t handle = 0;
  std::string file_name;
  Point2 size_pixels;
  Point2 pixel_size;
  bool loaded = false;
  std::uint8_t resolution_units = 0;
};

// The MATERIAL values the 2D and 3D conversions use (as the DXF MATERIAL object keeps them).
struct DwgMaterial {
  std::uint64_t handle = 0;
  std::string name;
  std::string description;
  std::int32_t diffuse_colour_method = 0;
  double diffuse_colour_factor = 1.0;
  std::int32_t diffuse_colour_value = 0;
  bool has_diffuse_colour_value = false;
  double diffuse_map_blend_factor = 1.0;
  std::string diffuse_map_file;
  double gloss_factor = 0.5;
  double opacity = 1.0;
  double reflectivity = 0;
  bool values_decoded = false;  // false: only the name and description were read
};

struct DwgLayout {
  std::uint64_t handle = 0;
  std::string name;
  std::string page_setup_name;
  std::string stylesheet;   // the plot style sheet of the layout's plot settings
  std::int16_t tab_order = 0;
  std::uint64_t block_record = 0;
};

// A soft problem: one row per kind, with the first text and how often it occurred.
struct DwgDiagnostic {
  std::string kind;  // "object_crc", "object_size", "object_decode", "page_checksum", "handle_cycle", ...
  std::string text;
  std::uint32_t count = 0;
};

struct DwgSectionInfo {
  std::string name;           // "AcDb:Header", or the R2000 record's name
  std::uint32_t page_count = 0;
  std::uint64_t stored_bytes = 0;
  std::uint64_t decompressed_bytes = 0;
};

struct DwgDocument {
  DwgVersion version = DwgVersion::Unknown;
  std::uint8_t maintenance_version = 0;
  DwgHeader header;
  std::vector<DwgSectionInfo> sections;
  std::vector<DwgClass> classes;
  std::vector<DwgObject> objects;  // sorted by handle, handles unique
  std::vector<DwgLayer> layers;    // in table order
  std::vector<DwgLineType> linetypes;
  std::vector<DwgTextStyle> text_styles;
  std::vector<DwgBlockRecord> block_records;  // in table order; model and paper space included
  std::vector<DwgDictionary> dictionaries;    // in handle order
  std::vector<DwgXRecord> xrecords;           // in handle order
  std::vector<DwgImageDef> image_defs;
  std::vector<DwgMaterial> materials;
  std::vector<DwgLayout> layouts;
  std::vector<DwgDiagnostic> diagnostics;
  // The block and text-style names that the DXF records of the objects refer to by id (INSERT
  // block names, TEXT styles), seeded as the tables of a DXF drawing are.
  dxf::NameTable block_names{""};
  dxf::NameTable style_names{"STANDARD"};

  // The object of `handle`, or null.
  const DwgObject* find_object(std::uint64_t handle) const {
    auto it = std::lower_bound(objects.begin(), objects.end(), handle,
                               [](const DwgObject& o, std::uint64_t h) { return o.handle < h; });
    return it != objects.end() && it->handle == handle ? &*it : nullptr;
  }
  template <class Record>
  static const Record* find_in(const std::vector<Record>& records, std::uint64_t handle) {
    for (const Record& r : records) {
      if (r.handle == handle) return &r;
    }
    return nullptr;
  }
  const DwgDictionary* find_dictionary(std::uint64_t handle) const { return find_in(dictionaries, handle); }
  const DwgXRecord* find_xrecord(std::uint64_t handle) const { return find_in(xrecords, handle); }
  const DwgBlockRecord* find_block_record(std::uint64_t handle) const { return find_in(block_records, handle); }
  const DwgLayer* find_layer(std::uint64_t handle) const { return find_in(layers, handle); }
  // Whether any object is of the class named `class_name` ("AcDbBlockAlignmentGrip").
  bool has_object_of_class(std::string_view class_name) const {
    for (const DwgObject& o : objects) {
      if (o.class_name == class_name) return true;
    }
    return false;
  }
};

}  // namespace korvaine::dwg

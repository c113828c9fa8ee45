// The object map and the objects: framing (size, type, handle, extended data, reactors,
// extension dictionary), the common entity data, and the non-entity objects the conversions
// read. A damaged object is left out with a diagnostic; the map itself must be sound.
#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "formats/dwg/checksums.h"
#include "formats/dwg/decode_context.h"
#include "formats/dwg/entities.h"
#include "libs/base/text.h"

namespace korvaine::dwg {
namespace {

// Turns the object map and the objects section into the records of the document. read_object_map
// yields pairs of handle and offset, and ObjectDecoder::run decodes each object on its own, while
// names, owned entities and table order wait in side maps keyed by handle. Once the objects are
// sorted and duplicates merged, later passes use those maps to order the tables, number bare
// anonymous blocks, build block entity lists and copy names, attributes and vertices into
// entities. The order of the passes matters: handles that name no decoded object are cleared last,
// after the passes that follow or report them.
struct MapEntry {
  std::uint64_t handle = 0;
  // Signed because the stored differences can be negative; run tests for a sum below zero before
  // it casts the value to unsigned.
  std::int64_t offset = 0;
};

// Walks the pages until one of size 2. A page's size is stored high byte first and counts itself
// but not the CRC: a size of 10 at offset 0 means pairs in bytes 2 to 9, the CRC at 10 and the
// next page at 12. A failure here is not caught by run, which calls this outside its per-object
// try, so it ends the whole decode.
std::vector<MapEntry> read_object_map(const Section& section, const ReadOptions& options) {
  std::vector<MapEntry> entries;
  const auto bytes = section.data;
  std::size_t at = 0;
  for (unsigned page = 0;; ++page) {
    const std::string where = "DWG section AcDb:Handles page " + std::to_string(page);
    // `at` cannot pass the end, because the checks below keep at + size + 2 within the section;
    // the subtraction therefore does not wrap.
    if (bytes.size() - at < 2) fail(where + ": the page size at offset " + std::to_string(at) + " is past the end of the section");
    const std::size_t size = std::size_t{bytes[at]} << 8 | bytes[at + 1];
    if (size == 2) break;  // the last page holds only its size and CRC
    // The order of the tests matters: the last one subtracts `size` and would wrap if `size` had
    // not first been held to the bytes that remain. It also reserves the two CRC bytes read next.
    if (size < 2 || size > bytes.size() - at || bytes.size() - at - size < 2) {
      fail(where + ": the page size " + std::to_string(size) + " at offset " + std::to_string(at) +
           " is past the end of the section (" + std::to_string(bytes.size()) + " bytes)");
    }
    // The map's CRC is stored high byte first, while decode_one reads an object's CRC low byte
    // first. It covers the size bytes and the pairs.
    const std::uint16_t stored = static_cast<std::uint16_t>(bytes[at + size] << 8 | bytes[at + size + 1]);
    const std::uint16_t computed = crc16(0xC0C1, bytes.subspan(at, size));
    if (stored != computed) {
      fail(where + ": CRC " + std::to_string(stored) + " stored, " + std::to_string(computed) + " computed");
    }
    BitReader r(bytes.subspan(at + 2, size - 2));
    // Both sums start again from zero on each page, so they must stay inside the page loop. Stored
    // pairs (1, 100), (2, 50), (3, -20) give handles 1, 3, 6 at offsets 100, 150, 130.
    std::uint64_t handle = 0;
    std::int64_t offset = 0;
    while (r.bits_left() > 0) {
      try {
        handle += r.read_umc();
        offset += r.read_mc();
      } catch (const BitFailure& f) {
        fail(where + ": " + f.message);
      }
      // Tested before the push, so the list never grows past the limit whatever the map claims.
      if (entries.size() >= options.max_objects) {
        fail("The object map holds more than the limit of " + std::to_string(options.max_objects) + " objects");
      }
      entries.push_back({handle, offset});
    }
    at += size + 2;
  }
  return entries;
}

// Returns nullptr for the numbers without a fixed meaning here, such as 9, 54 and 55;
// set_type_names then looks the number up among the file's classes. The strings end up in
// type_name and in diagnostics.
const char* fixed_type_name(std::uint16_t type) {
  switch (type) {
    case 1: return "TEXT"; case 2: return "ATTRIB"; case 3: return "ATTDEF"; case 4: return "BLOCK";
    case 5: return "ENDBLK"; case 6: return "SEQEND"; case 7: return "INSERT"; case 8: return "MINSERT";
    case 10: return "VERTEX_2D"; case 11: return "VERTEX_3D"; case 12: return "VERTEX_MESH";
    case 13: return "VERTEX_PFACE"; case 14: return "VERTEX_PFACE_FACE"; case 15: return "POLYLINE_2D";
    case 16: return "POLYLINE_3D"; case 17: return "ARC"; case 18: return "CIRCLE"; case 19: return "LINE";
    case 20: return "DIMENSION_ORDINATE"; case 21: return "DIMENSION_LINEAR"; case 22: return "DIMENSION_ALIGNED";
    case 23: return "DIMENSION_ANG3PT"; case 24: return "DIMENSION_ANG2LN"; case 25: return "DIMENSION_RADIUS";
    case 26: return "DIMENSION_DIAMETER"; case 27: return "POINT"; case 28: return "3DFACE";
    case 29: return "POLYLINE_PFACE"; case 30: return "POLYLINE_MESH"; case 31: return "SOLID"; case 32: return "TRACE";
    case 33: return "SHAPE"; case 34: return "VIEWPORT"; case 35: return "ELLIPSE"; case 36: return "SPLINE";
    case 37: return "REGION"; case 38: return "3DSOLID"; case 39: return "BODY"; case 40: return "RAY";
    case 41: return "XLINE"; case 42: return "DICTIONARY"; case 43: return "OLEFRAME"; case 44: return "MTEXT";
    case 45: return "LEADER"; case 46: return "TOLERANCE"; case 47: return "MLINE"; case 48: return "BLOCK_CONTROL";
    case 49: return "BLOCK_HEADER"; case 50: return "LAYER_CONTROL"; case 51: return "LAYER";
    case 52: return "STYLE_CONTROL"; case 53: return "STYLE"; case 56: return "LTYPE_CONTROL"; case 57: return "LTYPE";
    case 60: return "VIEW_CONTROL"; case 61: return "VIEW"; case 62: return "UCS_CONTROL"; case 63: return "UCS";
    case 64: return "VPORT_CONTROL"; case 65: return "VPORT"; case 66: return "APPID_CONTROL"; case 67: return "APPID";
    case 68: return "DIMSTYLE_CONTROL"; case 69: return "DIMSTYLE"; case 70: return "VP_ENT_HDR_CONTROL";
    case 71: return "VP_ENT_HDR"; case 72: return "GROUP"; case 73: return "MLINESTYLE"; case 74: return "OLE2FRAME";
    case 75: return "DUMMY"; case 76: return "LONG_TRANSACTION"; case 77: return "LWPOLYLINE"; case 78: return "HATCH";
    case 79: return "XRECORD"; case 80: return "ACDBPLACEHOLDER"; case 81: return "VBA_PROJECT"; case 82: return "LAYOUT";
    case 498: return "ACAD_PROXY_ENTITY"; case 499: return "ACAD_PROXY_OBJECT";
    default: return nullptr;
  }
}

// Decides which common-data layout decode_one reads, so a wrong answer would misalign all that
// follows. Type 42, a dictionary, is the gap between the two ranges. Type 9 lies in the first
// range but has no fixed name, and set_type_names asks here only after a name was found.
bool fixed_type_is_entity(std::uint16_t type) {
  return (type >= 1 && type <= 41) || (type >= 43 && type <= 47) || type == 74 || type == 77 || type == 78 ||
         type == 498;
}

}  // namespace

// Prefers the rgb value when its top byte is a method code from 0xC0 up, and otherwise falls back
// to the index. 0xC2FF8000 gives true colour 255, 128, 0, and 0xC3000005 gives index 5. A value
// that fits no case keeps the default method, with the names still filled in.
DwgColour colour_of(const StoredColour& c) {
  DwgColour out;
  out.name = c.name;
  out.book_name = c.book_name;
  const unsigned top = c.rgb >> 24;
  if (c.has_rgb && top >= 0xC0) {
    switch (top) {
      case 0xC0: out.method = DwgColour::Method::by_layer; return out;
      case 0xC1: out.method = DwgColour::Method::by_block; return out;
      case 0xC2:
        out.method = DwgColour::Method::true_colour;
        out.red = static_cast<std::uint8_t>(c.rgb >> 16);
        out.green = static_cast<std::uint8_t>(c.rgb >> 8);
        out.blue = static_cast<std::uint8_t>(c.rgb);
        return out;
      case 0xC3: {
        const int index = static_cast<int>(c.rgb & 0xFF);
        // An index of 0 or one above 255 does not count as an indexed colour here; the method then
        // stays at its default instead of falling through to c.index.
        if (index >= 1 && index <= 255) {
          out.method = DwgColour::Method::indexed;
          out.index = static_cast<std::int16_t>(index);
        }
        return out;
      }
      default: return out;
    }
  }
  // The sign is not part of the colour: decode_layer reads a negative index as a layer that is
  // off. Only the magnitude is used here, so -7 gives index 7.
  const int index = c.index < 0 ? -c.index : c.index;
  if (index == 0) out.method = DwgColour::Method::by_block;
  else if (index == 256) out.method = DwgColour::Method::by_layer;
  else if (index >= 1 && index <= 255) {
    out.method = DwgColour::Method::indexed;
    out.index = static_cast<std::int16_t>(index);
  }
  return out;
}

namespace {

// The value layout of an extension record item by its group code.
enum class ValueLayout { text, point, real, i8, i16, i32, i64, handle, binary, unknown };

// Maps a group code to the way its value is stored, which also fixes how many bytes it takes. The
// ranges do not overlap, so the order of the tests is free: 40 is a real, 70 an i16, 290 an i8,
// 1005 a handle and 1071 an i32. A negative code matches no range and comes out unknown.
ValueLayout xrecord_layout(int code) {
  auto in = [code](int lo, int hi) { return code >= lo && code <= hi; };
  if (in(0, 9) || in(100, 109) || in(300, 309) || in(410, 419) || in(430, 439) || in(470, 479) || code == 999 ||
      in(1000, 1003) || in(1006, 1009))
    return ValueLayout::text;
  if (in(310, 319) || code == 1004) return ValueLayout::binary;
  if (in(320, 369) || in(390, 399) || in(480, 481) || code == 1005) return ValueLayout::handle;
  if (in(10, 39) || in(110, 139) || in(210, 239) || in(1010, 1039)) return ValueLayout::point;
  if (in(40, 59) || in(140, 149) || in(460, 469) || in(1040, 1059)) return ValueLayout::real;
  if (in(60, 79) || in(170, 179) || in(270, 279) || in(370, 389) || in(400, 409) || in(1060, 1070))
    return ValueLayout::i16;
  if (in(280, 299)) return ValueLayout::i8;
  if (in(90, 99) || in(420, 429) || in(440, 449) || code == 1071) return ValueLayout::i32;
  if (in(160, 169) || in(450, 459)) return ValueLayout::i64;
  return ValueLayout::unknown;
}

// Keeps references to the container and the context, so both must outlive it. The side maps at the
// end of the class are filled while objects are decoded and read by the passes that follow.
class ObjectDecoder {
 public:
  ObjectDecoder(const Container& container, DecodeContext& cx) : container_(container), cx_(cx) {}

  // Decodes in map order, then runs the passes that need the full set of objects. Nothing is
  // resolved during decoding, because an object may refer to one that comes later in the map.
  void run() {
    if (!container_.handles.present) fail("the file has no object map (AcDb:Handles)");
    if (!container_.objects.present) fail("the file has no objects section (AcDb:AcDbObjects)");
    const auto entries = read_object_map(container_.handles, cx_.options);
    // The map holds pointers into document.classes, so that vector must not change while objects
    // are being decoded.
    for (const DwgClass& c : cx_.document.classes) classes_[c.number] = &c;
    std::vector<DwgObject>& objects = cx_.document.objects;
    objects.reserve(entries.size());
    for (const MapEntry& e : entries) {
      DwgObject object;
      object.handle = e.handle;
      object.offset = static_cast<std::uint64_t>(e.offset);
      // The negative test comes first, since the cast would turn a negative offset into a huge
      // one. An object with a bad offset is reported and passed over, and the rest go on.
      if (e.offset < 0 || static_cast<std::uint64_t>(e.offset) >= container_.objects.data.size()) {
        cx_.diagnostics.add("object_offset", "Object " + hex(e.handle) + ": offset " + std::to_string(e.offset) +
                                                 " is outside the objects section (" +
                                                 std::to_string(container_.objects.data.size()) + " bytes)");
        continue;
      }
      // The try encloses a single object, so one that fails costs only itself. failure_kind_ and
      // current_type_ are members because they must still tell, after the exception, how far
      // decode_one had come.
      try {
        decode_one(object);
        objects.push_back(std::move(object));
      } catch (const BitFailure& f) {
        cx_.diagnostics.add(failure_kind_, "Object " + hex(e.handle) + " (" + current_type_ + "): " + f.message);
      }
    }
    // The merge below compares an object only with the last one kept, so equal handles must be
    // neighbours. The stable sort keeps them in map order, which makes the last record the later
    // one of the map. A later duplicate that failed to decode was never pushed, so the earlier one
    // then stands.
    std::stable_sort(objects.begin(), objects.end(),
                     [](const DwgObject& a, const DwgObject& b) { return a.handle < b.handle; });
    // A handle listed twice keeps its last record.
    std::vector<DwgObject> unique;
    unique.reserve(objects.size());
    for (auto& o : objects) {
      if (!unique.empty() && unique.back().handle == o.handle) unique.back() = std::move(o);
      else unique.push_back(std::move(o));
    }
    objects = std::move(unique);
    resolve_names();
    // The number is the type of the control object whose list gives the order, as decode_control
    // stored it in table_order_: 48 for blocks, 50 layers, 52 styles, 56 linetypes.
    sort_by_table(cx_.document.block_records, 48);
    // Before the references are resolved by handle, so that each follows its own block.
    number_anonymous_block_names(cx_.document.block_records);
    sort_by_table(cx_.document.layers, 50);
    sort_by_table(cx_.document.text_styles, 52);
    sort_by_table(cx_.document.linetypes, 56);
    // Follows next_entity links and looks objects up by handle, so it needs the sorted, merged
    // list.
    build_block_entity_lists();
    resolve_entity_links();
    // Must stay last. If a missing next_entity were set to 0 before build_block_entity_lists, the
    // chain would simply end there and the missing_handle diagnostic would be lost.
    drop_missing_handles();
  }

 private:
  // Reads one object from its frame inwards: size, CRC, type, handle, extended data, common data,
  // then the fields of its kind. Any check that fails throws to run, which leaves the object out.
  // failure_kind_ moves from size to CRC to decode as the steps pass.
  void decode_one(DwgObject& object) {
    failure_kind_ = "object_size";
    current_type_ = "?";
    const auto bytes = container_.objects.data;
    BitReader head(bytes);
    head.seek(object.offset * 8);
    // The size counts the bytes from data_at on. It leaves out itself, the handle stream size that
    // R2010 and later store after it, and the CRC.
    const std::uint32_t size = head.read_ms();
    std::uint64_t handle_bits = 0;
    if (cx_.r2010_plus()) handle_bits = head.read_umc();
    const std::uint64_t data_at = head.position() / 8;
    // The first test keeps the subtraction in the second from wrapping; the second makes sure that
    // the two CRC bytes exist before they are read.
    if (size > bytes.size() - data_at || bytes.size() - data_at - size < 2) {
      fail("its size of " + std::to_string(size) + " bytes at offset " + std::to_string(object.offset) +
           " runs past the end of the objects section (" + std::to_string(bytes.size()) + " bytes)");
    }
    object.size_bytes = size;
    const std::uint16_t stored = static_cast<std::uint16_t>(bytes[data_at + size] | (bytes[data_at + size + 1] << 8));
    // The CRC starts at the object's offset and not at data_at, so the size fields in front of the
    // data are covered too.
    const std::uint16_t computed = crc16(0xC0C1, bytes.subspan(object.offset, data_at + size - object.offset));
    if (stored != computed) {
      failure_kind_ = "object_crc";
      fail("CRC " + std::to_string(stored) + " stored, " + std::to_string(computed) + " computed");
    }
    failure_kind_ = "object_decode";
    const std::uint64_t size_bits = std::uint64_t{size} * 8;
    // The reader holds just this object's bytes, so positions in it are relative to data_at, as
    // are the handle stream positions below.
    BitReader d(bytes.subspan(data_at, size));
    object.type = d.read_ot(cx_.r2010_plus());
    std::uint64_t handle_start = 0;
    // The start of the handle stream comes from one of three places. R2010 and later give the
    // stream's length, counted back from the end: 40 bytes with 56 handle bits start at 320 - 56 =
    // 264. R2000 to R2007 store the start right after the type, and R13 and R14 store it after the
    // extended data and the image.
    if (cx_.r2010_plus()) {
      if (handle_bits > size_bits) {
        fail("its handle stream of " + std::to_string(handle_bits) + " bits is larger than the object (" +
             std::to_string(size_bits) + " bits)");
      }
      handle_start = size_bits - handle_bits;
    } else if (cx_.r2000_plus()) {
      handle_start = d.read_rl();
    }
    // Done before the handle check, so that a diagnostic from here on can name the type, and
    // before is_entity is tested.
    set_type_names(object);
    const std::uint64_t stored_handle = d.read_h(0).handle;
    // Catches an offset that leads to a well-formed object other than the one the map means.
    if (stored_handle != object.handle) {
      fail("it stores the handle " + hex(stored_handle) + " where the object map names " + hex(object.handle));
    }
    read_xdata(d, object);
    if (object.is_entity) {
      if (d.read_b()) {
        const std::uint64_t image_size = cx_.r2010_plus() ? d.read_bll() : static_cast<std::uint32_t>(d.read_rl());
        // The bits left are divided by 8, rather than the size multiplied, so that a huge 64-bit
        // size cannot overflow and slip past the test.
        if (image_size > d.bits_left() / 8) {
          fail("its graphic image of " + std::to_string(image_size) + " bytes is larger than the object");
        }
        d.seek(d.position() + image_size * 8);
      }
    }
    // For R13 and R14 the value lies only here, past the optional image, so it cannot be read
    // together with the later versions' value above.
    if (cx_.r13_14()) handle_start = d.read_rl();
    // The handles must start after what has been read so far and within the object; otherwise the
    // same bits would serve as both data and handles.
    if (handle_start > size_bits || handle_start < d.position()) {
      fail("its handle stream at bit " + std::to_string(handle_start) + " is outside its data (bits " +
           std::to_string(d.position()) + " to " + std::to_string(size_bits) + ")");
    }
    // The three readers begin as copies of `d` and then move independently. Later code may thus
    // read a handle before data fields that come earlier in the object, as long as the order
    // within each stream is kept.
    Streams s{d, d, d, cx_.r2007_plus(), &cx_};
    s.handles.seek(handle_start);
    if (cx_.r2007_plus()) {
      s.strings = split_string_stream(s.data, handle_start);
    } else {
      // This limit is what the end check below measures against: bits_left counts up to the
      // handles, not to the end of the object.
      s.data.limit(handle_start);
    }
    if (object.is_entity) read_entity_common(s, object);
    else read_object_common(s, object);
    // A decoded kind must end exactly where its data does: a wrong layout shows here rather
    // than as wrong values.
    if (decode_kind(s, object) && s.data.bits_left() != 0) {
      fail("its data ends " + std::to_string(s.data.bits_left()) + " bits after its last field");
    }
  }

  // Tries the fixed types first and the file's classes second. A number found in neither is an
  // error, because without is_entity the common data could not be read.
  void set_type_names(DwgObject& object) {
    if (const char* name = fixed_type_name(object.type)) {
      object.type_name = name;
      object.is_entity = fixed_type_is_entity(object.type);
    } else if (auto it = classes_.find(object.type); it != classes_.end()) {
      object.type_name = it->second->record_name;
      object.class_name = it->second->class_name;
      object.is_entity = it->second->is_entity;
    } else {
      fail("its type " + std::to_string(object.type) + " is neither a fixed type nor a class of the file");
    }
    current_type_ = object.type_name;
  }

  // Reads groups until a size of 0. The size counts the item bytes alone; the application's handle
  // stands between the size and the items and is not included. resolve_names later turns the
  // handle into a name.
  void read_xdata(BitReader& d, DwgObject& object) {
    for (;;) {
      const std::int16_t size = d.read_bs();
      if (size == 0) return;
      if (size < 0) fail("its extended data size " + std::to_string(size) + " is negative");
      XDataGroup group;
      group.application_handle = d.read_h(0).handle;
      // Tested before the buffer is allocated and filled, so a false size fails with its own
      // message.
      if (std::uint64_t(size) * 8 > d.bits_left()) {
        fail("its extended data of " + std::to_string(size) + " bytes is larger than the object");
      }
      // The items get a reader over their own copy, so an item with a wrong length cannot run on
      // into the next group.
      std::vector<std::uint8_t> raw(static_cast<std::size_t>(size));
      d.read_bytes(raw, "extended data");
      parse_xdata_items(raw, group);
      object.xdata.push_back(std::move(group));
    }
  }

  // Reads items until the group is used up. The stored byte is the group code less 1000, so 70
  // becomes 1070. An unknown code has to fail the object, because its length, and so the start of
  // the next item, cannot be known.
  void parse_xdata_items(std::span<const std::uint8_t> raw, XDataGroup& group) {
    BitReader r(raw);
    while (r.bits_left() >= 8) {
      XDataItem item;
      const std::uint8_t code = r.read_rc();
      item.code = static_cast<std::int16_t>(1000 + code);
      switch (code) {
        case 0: {
          item.kind = XDataItem::Kind::text;
          if (cx_.r2007_plus()) {
            const std::uint16_t length = r.read_rs();
            // The length counts 16-bit units, so 10 needs 160 bits. The check comes before the
            // vector is sized.
            if (std::uint64_t{length} * 16 > r.bits_left()) fail("an extended data text runs past its group");
            std::vector<std::uint16_t> units(length);
            for (auto& u : units) u = r.read_rs();
            while (!units.empty() && units.back() == 0) units.pop_back();
            // Trailing zero units are stripped first, so that a stored terminator does not end up
            // in the text.
            append_utf16_as_utf8(units, item.text);
          } else {
            const std::uint8_t length = r.read_rc();
            r.read_rs();  // code page
            std::string text = r.read_tf(length);
            while (!text.empty() && text.back() == '\0') text.pop_back();
            item.text = cx_.decode_text(text);
          }
          break;
        }
        case 2:
          item.kind = XDataItem::Kind::control;
          item.text = r.read_rc() == 0 ? "{" : "}";
          break;
        case 3:
        case 5:
          // Layer and handle items have the same eight-byte form and differ just in their kind.
          item.kind = code == 3 ? XDataItem::Kind::layer : XDataItem::Kind::handle;
          item.handle = r.read_rll();
          break;
        case 4: {
          item.kind = XDataItem::Kind::binary;
          const std::uint8_t length = r.read_rc();
          item.binary.resize(length);
          r.read_bytes(item.binary, "extended data binary chunk");
          break;
        }
        case 10: case 11: case 12: case 13:
          item.kind = XDataItem::Kind::point;
          item.point = r.read_3rd();
          break;
        case 40: case 41: case 42:
          item.kind = XDataItem::Kind::real;
          item.real = r.read_rd();
          break;
        case 70:
          item.kind = XDataItem::Kind::integer;
          // The cast brings the sign back: 0xFFFF becomes -1.
          item.integer = static_cast<std::int16_t>(r.read_rs());
          break;
        case 71:
          item.kind = XDataItem::Kind::integer;
          item.integer = static_cast<std::int32_t>(r.read_rl());
          break;
        default: fail("its extended data holds the unknown item code " + std::to_string(1000 + code));
      }
      group.items.push_back(std::move(item));
    }
  }

  // Counts and flags come from the data stream; the handles follow in fixed order: owner,
  // reactors, extension dictionary. Before R2004 there is no missing flag, so the dictionary
  // handle is read unconditionally.
  void read_object_common(Streams& s, DwgObject& object) {
    BitReader& d = s.data;
    const std::int32_t reactor_count = d.read_bl();
    bool xdic_missing = false;
    if (cx_.r2004_plus()) xdic_missing = d.read_b();
    if (cx_.r2013_plus()) d.read_b();  // binary data present
    object.owner = s.handle(object.handle);
    read_reactors(s, object, reactor_count);
    if (!xdic_missing) object.extension_dictionary = s.handle(object.handle);
  }

  // A stored handle takes at least 8 bits, so a count that needs more than the stream holds is
  // rejected before the reserve. The handles are read straight after, so callers must have reached
  // the reactors' place in the handle stream.
  void read_reactors(Streams& s, DwgObject& object, std::int32_t count) {
    if (count < 0 || std::uint64_t(count) * 8 > s.handles.bits_left()) {
      fail("its reactor count " + std::to_string(count) + " is larger than its handle stream could hold");
    }
    object.reactors.reserve(static_cast<std::size_t>(count));
    for (std::int32_t i = 0; i < count; ++i) object.reactors.push_back(s.handle(object.handle));
  }

  // Reads the data fields first and keeps the flags that say which handles were stored, then takes
  // the handles in file order. Each handle is optional or tied to a version, and one read too many
  // or too few would shift all that follow, including those of decode_entity_kind.
  void read_entity_common(Streams& s, DwgObject& object) {
    BitReader& d = s.data;
    EntityCommon& e = object.entity;
    e.entity_mode = d.read_bb();
    const std::int32_t reactor_count = d.read_bl();
    bool xdic_missing = false;
    if (cx_.r2004_plus()) xdic_missing = d.read_b();
    if (cx_.r2013_plus()) d.read_b();
    bool by_layer_linetype = false;
    // R13 and R14 have this one bit in place of the two-bit linetype flags of R2000 and later; it
    // is turned into the same flags below.
    if (cx_.r13_14()) by_layer_linetype = d.read_b();
    bool no_links = false;
    if (!cx_.r2004_plus()) no_links = d.read_b();
    const StoredColour colour = cx_.r2004_plus() ? d.read_enc() : d.read_cmc(false, false);
    e.colour = colour_of(colour);
    e.linetype_scale = d.read_bd();
    std::uint8_t plot_style_flags = 0, material_flags = 0;
    if (cx_.r2000_plus()) {
      e.linetype_flags = d.read_bb();
      plot_style_flags = d.read_bb();
    } else {
      // Puts the older bit on the newer scale, where 3 means that a linetype handle is stored, so
      // users of linetype_flags need not look at the version.
      e.linetype_flags = by_layer_linetype ? 0 : 3;
    }
    if (cx_.r2007_plus()) {
      material_flags = d.read_bb();
      d.read_rc();  // shadow flags
    }
    bool full_style = false, face_style = false, edge_style = false;
    if (cx_.r2010_plus()) {
      full_style = d.read_b();
      face_style = d.read_b();
      edge_style = d.read_b();
    }
    // Only the lowest bit is the visibility; the other bits of the value are ignored.
    e.invisible = (d.read_bs() & 1) != 0;
    if (cx_.r2000_plus()) e.lineweight = d.read_rc();

    // In the other modes no owner handle is stored, and the object keeps its default owner.
    if (e.entity_mode == 0) object.owner = s.handle(object.handle);
    read_reactors(s, object, reactor_count);
    if (!xdic_missing) object.extension_dictionary = s.handle(object.handle);
    if (cx_.r13_14()) {
      e.layer = s.handle(object.handle);
      if (!by_layer_linetype) e.linetype = s.handle(object.handle);
    }
    if (!cx_.r2004_plus()) {
      if (no_links) {
        // With the bit set, the neighbours are the adjacent handles and nothing is stored: entity
        // 0x51 gets 0x50 and 0x52. One of these may not exist; drop_missing_handles clears it at
        // the end.
        e.previous_entity = object.handle - 1;
        e.next_entity = object.handle + 1;
      } else {
        e.previous_entity = s.handle(object.handle);
        e.next_entity = s.handle(object.handle);
      }
    }
    // A colour book handle precedes the layer in the stream, so it has to be read even though its
    // value is dropped.
    if (colour.has_book_handle) s.handle(object.handle);
    if (cx_.r2000_plus()) {
      e.layer = s.handle(object.handle);
      if (e.linetype_flags == 3) e.linetype = s.handle(object.handle);
    }
    if (cx_.r2007_plus() && material_flags == 3) e.material = s.handle(object.handle);
    // This and the three reads below discard their values and serve to move past the handles, so
    // that those of the entity's kind come next.
    if (cx_.r2000_plus() && plot_style_flags == 3) s.handle(object.handle);
    if (full_style) s.handle(object.handle);
    if (face_style) s.handle(object.handle);
    if (edge_style) s.handle(object.handle);
  }

  // Name, 64-flag, xref index and xref-dependence of a table entry; the xref block handle
  // follows the common handles.
  std::string read_entry_name(Streams& s, DwgObject& object) {
    // The name goes through s.text() and not through s.data, because from R2007 on strings lie in
    // a stream of their own.
    std::string name = s.text();
    s.data.read_b();
    if (!cx_.r2007_plus()) s.data.read_bs();  // xref index (gone from R2007 on)
    s.data.read_b();
    s.handle(object.handle);  // external reference block
    return name;
  }

  // Sends the object to the decoder of its kind and returns true when all its data fields were
  // read. decode_one then insists that no data bits are left, so a branch that stops early must
  // return false.
  bool decode_kind(Streams& s, DwgObject& object) {
    const std::uint16_t t = object.type;
    const std::string& n = object.type_name;
    // Set before decoding, so an entity whose kind is not decoded still carries its type name.
    if (object.is_entity) object.data = dxf::OtherEntity{object.type_name};
    // BLOCK is an entity too, but it is left to the chain below, which reads its name and sets no
    // kind data.
    if (object.is_entity && t != 4) {
      EntityLinks links;
      if (!decode_entity_kind(s, object, links)) return false;
      object.kind_decoded = true;
      // An entry is stored only when there is something to resolve, which spares
      // resolve_entity_links the plain entities. `last` is not tested, as a chain without a first
      // entity cannot be walked.
      if (links.block || links.style || links.dimension_style || links.image_def || links.first ||
          !links.owned.empty()) {
        entity_links_[object.handle] = std::move(links);
      }
      return true;
    }
    if (t == 51) decode_layer(s, object);
    else if (t == 57) decode_linetype(s, object);
    else if (t == 53) decode_style(s, object);
    else if (t == 67) {
      // Kept by handle because objects with extended data may come before this one; resolve_names
      // fills in the names afterwards.
      appids_[object.handle] = read_entry_name(s, object);
      s.data.read_rc();
    }
    else if (t == 69) {
      dimension_styles_[object.handle] = read_entry_name(s, object);
      return false;  // only the name is read
    }
    else if (t == 49) decode_block_header(s, object);
    else if (t == 42) decode_dictionary(s, object, false);
    else if (n == "ACDBDICTIONARYWDFLT") {
      decode_dictionary(s, object, true);
      return !cx_.r13_14();  // R13 and R14 store more after the entries
    }
    else if (t == 79 || n == "XRECORD") decode_xrecord(s, object);
    else if (t == 82 || n == "LAYOUT") decode_layout(s, object);
    else if (n == "IMAGEDEF") decode_imagedef(s, object);
    else if (n == "MATERIAL") {
      decode_material(s, object);
      return false;  // only the names are read
    }
    else if (t == 4) s.text();  // BLOCK: its name (the block record's name rules)
    else if (t == 48 || t == 50 || t == 52 || t == 56) decode_control(s, object);
    else return false;
    return true;
  }

  // A table's control object lists its entries in table order.
  void decode_control(Streams& s, DwgObject& object) {
    const std::int32_t count = s.data.read_bl();
    // The same bound as for reactors: at least 8 bits a handle, checked before the list grows.
    if (count < 0 || std::uint64_t(count) * 8 > s.handles.bits_left()) {
      fail("its entry count " + std::to_string(count) + " is larger than its handle stream could hold");
    }
    std::vector<std::uint64_t>& order = table_order_[object.type];
    // A second control object of the same type replaces the first one's order instead of adding to
    // it.
    order.clear();
    for (std::int32_t i = 0; i < count; ++i) order.push_back(s.handle(object.handle));
    if (object.type == 48) {
      // *Model_Space and *Paper_Space follow the listed blocks.
      for (int i = 0; i < 2 && s.handles.bits_left() >= 8; ++i) order.push_back(s.handle(object.handle));
    }
  }

  template <class Record>
  void sort_by_table(std::vector<Record>& records, std::uint16_t control_type) {
    // Records are sorted by their position in the control object's list. Those it does not list
    // get the rank order.size(), so they go to the end and, the sort being stable, keep their
    // order among themselves. Without a control object the list is empty, all ranks are equal and
    // nothing moves.
    const std::vector<std::uint64_t>& order = table_order_[control_type];
    std::unordered_map<std::uint64_t, std::size_t> rank;
    // emplace keeps the first position when a handle is listed twice.
    for (std::size_t i = 0; i < order.size(); ++i) rank.emplace(order[i], i);
    auto rank_of = [&](const Record& r) {
      auto it = rank.find(r.handle);
      return it != rank.end() ? it->second : order.size();
    };
    std::stable_sort(records.begin(), records.end(),
                     [&](const Record& a, const Record& b) { return rank_of(a) < rank_of(b); });
  }

  // Fills a layer from its data fields and then its handles. The linetype is stored as a handle;
  // resolve_names adds its name.
  void decode_layer(Streams& s, DwgObject& object) {
    DwgLayer layer;
    layer.handle = object.handle;
    layer.name = read_entry_name(s, object);
    BitReader& d = s.data;
    if (cx_.r13_14()) {
      layer.frozen = d.read_b();
      d.read_b();  // on
      d.read_b();  // frozen in new viewports
      layer.locked = d.read_b();
    } else {
      // R2000 and later pack the flags and the lineweight into one value. 0x0130 has bit 16 set,
      // so the layer plots, and (0x0130 & 0x03E0) >> 5 gives lineweight 9. The field has five
      // bits, so it ranges from 0 to 31.
      const std::int16_t values = d.read_bs();
      layer.frozen = values & 1;
      layer.off = values & 2;
      layer.locked = values & 8;
      layer.plotting = values & 16;
      layer.lineweight = static_cast<std::uint8_t>((values & 0x03E0) >> 5);
    }
    const StoredColour colour = s.cmc();
    // A negative index also turns the layer off, in R13 and R14 as well, where the separate on bit
    // is read and dropped. It must be read from the stored colour, since colour_of discards the
    // sign.
    if (colour.index < 0) layer.off = true;
    layer.colour = colour_of(colour);
    if (cx_.r2000_plus()) s.handle(object.handle);  // plot style
    if (cx_.r2007_plus()) layer.material = s.handle(object.handle);
    layer.linetype = s.handle(object.handle);
    if (cx_.r2013_plus()) s.handle(object.handle);
    cx_.document.layers.push_back(std::move(layer));
  }

  // Reads the dash elements and then steps over the text area behind them, whose content is not
  // kept.
  void decode_linetype(Streams& s, DwgObject& object) {
    DwgLineType lt;
    lt.handle = object.handle;
    lt.name = read_entry_name(s, object);
    BitReader& d = s.data;
    lt.description = s.text();
    lt.pattern_length = d.read_bd();
    d.read_rc();  // alignment
    const unsigned count = d.read_rc();
    bool has_text = false;
    for (unsigned i = 0; i < count; ++i) {
      LineTypeElement e;
      e.length = d.read_bd();
      e.shape_code = d.read_bs();
      e.offset.x = d.read_rd();
      e.offset.y = d.read_rd();
      e.scale = d.read_bd();
      e.rotation = d.read_bd();
      e.shape_flags = d.read_bs();
      // Remembers whether an element has flag 2, because from R2007 on that decides whether the
      // text area exists.
      has_text = has_text || (e.shape_flags & 2);
      lt.elements.push_back(e);
    }
    // Before R2007 the area is 256 bytes and always there; from R2007 it is 512 bytes and present
    // only with a text element. A wrong step would trip the end check in decode_one.
    if (!cx_.r2007_plus()) d.seek(d.position() + 256 * 8);
    else if (has_text) d.seek(d.position() + 512 * 8);
    cx_.document.linetypes.push_back(std::move(lt));
  }

  // Reads the fields in file order; the last height is read to stay aligned. resolve_entity_links
  // uses the record's name for TEXT and MTEXT.
  void decode_style(Streams& s, DwgObject& object) {
    DwgTextStyle st;
    st.handle = object.handle;
    st.name = read_entry_name(s, object);
    BitReader& d = s.data;
    st.vertical = d.read_b();
    st.shape_file = d.read_b();
    st.fixed_height = d.read_bd();
    st.width_factor = d.read_bd();
    st.oblique_angle = d.read_bd();
    st.generation = d.read_rc();
    d.read_bd();  // last height
    st.font_file = s.text();
    st.big_font_file = s.text();
    cx_.document.text_styles.push_back(std::move(st));
  }

  // Reads a block's data and its handles. R2004 and later list the entities here; earlier versions
  // give just the first and last, which are kept in links_ for build_block_entity_lists.
  void decode_block_header(Streams& s, DwgObject& object) {
    DwgBlockRecord b;
    b.handle = object.handle;
    b.name = read_entry_name(s, object);
    BitReader& d = s.data;
    b.anonymous = d.read_b();
    b.has_attributes = d.read_b();
    b.is_xref = d.read_b();
    b.is_overlay = d.read_b();
    if (cx_.r2000_plus()) d.read_b();  // loaded
    std::int32_t owned_count = 0;
    // An external reference or overlay stores neither an entity count nor entity handles, so both
    // places must use the same condition.
    const bool lists_entities = !b.is_xref && !b.is_overlay;
    if (cx_.r2004_plus() && lists_entities) owned_count = d.read_bl();
    b.base_point = d.read_3bd();
    b.xref_path = s.text();
    // The count is not stored as a number: there is one non-zero byte for each insert and a zero
    // byte ends them. Bytes 1, 1, 1, 0 mean three insert handles further on.
    std::uint64_t insert_count = 0;
    if (cx_.r2000_plus()) {
      while (d.read_rc() != 0) ++insert_count;
      b.description = s.text();
      // The preview is stepped over, not kept. Its size is checked first, so that the seek stays
      // inside the object.
      const std::int32_t preview = d.read_bl();
      if (preview < 0 || std::uint64_t(preview) * 8 > d.bits_left()) {
        fail("its preview of " + std::to_string(preview) + " bytes is larger than the object");
      }
      d.seek(d.position() + std::uint64_t(preview) * 8);
    }
    if (cx_.r2007_plus()) {
      d.read_bs();  // insert units
      d.read_b();   // explodable
      d.read_rc();  // block scaling
    }
    b.block_entity = s.handle(object.handle);
    BlockLinks links;
    if (lists_entities) {
      if (!cx_.r2004_plus()) {
        links.first = s.handle(object.handle);
        links.last = s.handle(object.handle);
      } else {
        if (owned_count < 0 || std::uint64_t(owned_count) * 8 > s.handles.bits_left()) {
          fail("its entity count " + std::to_string(owned_count) + " is larger than its handle stream could hold");
        }
        b.entities.reserve(static_cast<std::size_t>(owned_count));
        for (std::int32_t i = 0; i < owned_count; ++i) b.entities.push_back(s.handle(object.handle));
      }
    }
    b.end_entity = s.handle(object.handle);
    if (cx_.r2000_plus()) {
      // Insert handles are read and dropped, since the layout handle comes after them.
      if (insert_count * 8 > s.handles.bits_left()) fail("its insert count is larger than its handle stream could hold");
      for (std::uint64_t i = 0; i < insert_count; ++i) s.handle(object.handle);
      b.layout = s.handle(object.handle);
    }
    // Stored for later versions too, where it stays empty; build_block_entity_lists reads it only
    // before R2004.
    links_[b.handle] = links;
    cx_.document.block_records.push_back(std::move(b));
  }

  // Names and handles are stored apart, in the same order, so entry i takes the i-th of each. With
  // `with_default` one more handle follows the entries.
  void decode_dictionary(Streams& s, DwgObject& object, bool with_default) {
    DwgDictionary dict;
    dict.handle = object.handle;
    BitReader& d = s.data;
    const std::int32_t count = d.read_bl();
    // Only R14 has this byte: R13 goes straight to the names, and R2000 and later have the two
    // fields below instead.
    if (cx_.version == DwgVersion::AC1014) d.read_rc();
    if (cx_.r2000_plus()) {
      dict.cloning = d.read_bs();
      dict.hard_owner = d.read_rc() != 0;
    }
    // The count sizes the vector, so it is first held to what the handle stream could contain.
    if (count < 0 || std::uint64_t(count) * 8 > s.handles.bits_left()) {
      fail("its entry count " + std::to_string(count) + " is larger than its handle stream could hold");
    }
    dict.entries.resize(static_cast<std::size_t>(count));
    for (auto& entry : dict.entries) entry.name = s.text();
    for (auto& entry : dict.entries) entry.handle = s.handle(object.handle);
    if (with_default) dict.default_entry = s.handle(object.handle);
    cx_.document.dictionaries.push_back(std::move(dict));
  }

  // The items lie in a block of bytes with its size in front. They are parsed from a copy, so a
  // wrong item length cannot reach the cloning value after it.
  void decode_xrecord(Streams& s, DwgObject& object) {
    DwgXRecord x;
    x.handle = object.handle;
    BitReader& d = s.data;
    const std::int32_t size = d.read_bl();
    if (size < 0 || std::uint64_t(size) * 8 > d.bits_left()) {
      fail("its " + std::to_string(size) + " data bytes are more than the object holds");
    }
    std::vector<std::uint8_t> raw(static_cast<std::size_t>(size));
    d.read_bytes(raw, "extension record data");
    BitReader r(raw);
    // An item needs at least the 16 bits of its code, so a single odd byte at the end is ignored.
    while (r.bits_left() >= 16) {
      XRecordEntry e;
      e.code = static_cast<std::int16_t>(r.read_rs());
      switch (xrecord_layout(e.code)) {
        case ValueLayout::text: {
          e.kind = XRecordEntry::Kind::text;
          const std::uint16_t length = r.read_rs();
          if (cx_.r2007_plus()) {
            // Here the length counts 16-bit units, and in the branch below bytes; each is checked
            // against what is left before the text is read.
            if (std::uint64_t{length} * 16 > r.bits_left()) fail("an extension record text runs past its data");
            std::vector<std::uint16_t> units(length);
            for (auto& u : units) u = r.read_rs();
            while (!units.empty() && units.back() == 0) units.pop_back();
            append_utf16_as_utf8(units, e.text);
          } else {
            r.read_rc();  // code page
            if (std::uint64_t{length} * 8 > r.bits_left()) fail("an extension record text runs past its data");
            std::string text = r.read_tf(length);
            while (!text.empty() && text.back() == '\0') text.pop_back();
            e.text = cx_.decode_text(text);
          }
          break;
        }
        case ValueLayout::point: e.kind = XRecordEntry::Kind::point; e.point = r.read_3rd(); break;
        case ValueLayout::real: e.kind = XRecordEntry::Kind::real; e.real = r.read_rd(); break;
        case ValueLayout::i8: e.kind = XRecordEntry::Kind::integer; e.integer = static_cast<std::int8_t>(r.read_rc()); break;
        case ValueLayout::i16: e.kind = XRecordEntry::Kind::integer; e.integer = static_cast<std::int16_t>(r.read_rs()); break;
        case ValueLayout::i32: e.kind = XRecordEntry::Kind::integer; e.integer = static_cast<std::int32_t>(r.read_rl()); break;
        case ValueLayout::i64: e.kind = XRecordEntry::Kind::integer; e.integer = static_cast<std::int64_t>(r.read_rll()); break;
        case ValueLayout::handle: e.kind = XRecordEntry::Kind::handle; e.handle = r.read_rll(); break;
        case ValueLayout::binary: {
          e.kind = XRecordEntry::Kind::binary;
          const std::uint8_t length = r.read_rc();
          e.binary.resize(length);
          r.read_bytes(e.binary, "extension record binary chunk");
          break;
        }
        // Fails the whole record, as the length of the value, and with it the start of the next
        // item, is unknown.
        case ValueLayout::unknown: fail("its data holds the group code " + std::to_string(e.code) + " of no known layout");
      }
      x.entries.push_back(std::move(e));
    }
    // Comes from the object's own reader `d`, which stands behind the data block, and not from
    // `r`.
    if (cx_.r2000_plus()) x.cloning = d.read_bs();
    while (s.handles.bits_left() >= 8) x.object_handles.push_back(s.handle(object.handle));
    cx_.document.xrecords.push_back(std::move(x));
  }

  // The plot settings come first, then the layout's own fields. Most values are read only to reach
  // the ones kept, so no read may be dropped or reordered; the end check in decode_one would
  // reject the layout.
  void decode_layout(Streams& s, DwgObject& object) {
    DwgLayout l;
    l.handle = object.handle;
    BitReader& d = s.data;
    l.page_setup_name = s.text();
    s.text();  // printer or configuration
    d.read_bs();
    for (int i = 0; i < 6; ++i) d.read_bd();  // margins, paper size
    s.text();  // paper size name
    d.read_2bd();
    d.read_bs(), d.read_bs(), d.read_bs();
    d.read_2bd(), d.read_2bd();
    if (!cx_.r2004_plus()) s.text();  // plot view name
    d.read_bd(), d.read_bd();
    l.stylesheet = s.text();
    d.read_bs();
    d.read_bd();
    d.read_2bd();
    if (cx_.r2004_plus()) d.read_bs(), d.read_bs(), d.read_bs();
    l.name = s.text();
    l.tab_order = d.read_bs();
    d.read_bs();
    d.read_3bd();
    d.read_2rd(), d.read_2rd();
    d.read_3bd(), d.read_3bd(), d.read_3bd();
    d.read_bd();
    d.read_bs();
    d.read_3bd(), d.read_3bd();
    if (cx_.r2004_plus()) d.read_bl();  // viewport count
    if (cx_.r2004_plus()) s.handle(object.handle);  // plot view
    if (cx_.r2007_plus()) s.handle(object.handle);  // visual style
    // The handles stored after the block record are left unread, which does no harm: the end check
    // looks at the data stream alone.
    l.block_record = s.handle(object.handle);
    cx_.document.layouts.push_back(std::move(l));
  }

  // Keeps the file name and sizes that resolve_entity_links later looks up for an IMAGE by its
  // image_def handle.
  void decode_imagedef(Streams& s, DwgObject& object) {
    DwgImageDef def;
    def.handle = object.handle;
    BitReader& d = s.data;
    d.read_bl();  // class version
    def.size_pixels = d.read_2rd();
    def.file_name = s.text();
    def.loaded = d.read_b();
    def.resolution_units = d.read_rc();
    def.pixel_size = d.read_2rd();
    cx_.document.image_defs.push_back(std::move(def));
  }

  // Reads the two leading strings and leaves the rest, which is why decode_kind returns false for
  // this kind and skips the end check.
  void decode_material(Streams& s, DwgObject& object) {
    DwgMaterial m;
    m.handle = object.handle;
    m.name = s.text();
    m.description = s.text();
    cx_.document.materials.push_back(std::move(m));
  }

  // Fills in names that could not be known while decoding: the applications of the extended data
  // and the linetypes of the layers. An application handle without an APPID leaves the group's
  // name as it was.
  void resolve_names() {
    DwgDocument& doc = cx_.document;
    for (DwgObject& o : doc.objects) {
      for (XDataGroup& g : o.xdata) {
        if (auto it = appids_.find(g.application_handle); it != appids_.end()) g.application = it->second;
      }
    }
    // Holds pointers into doc.linetypes, valid only because it is used up before run sorts that
    // vector.
    std::unordered_map<std::uint64_t, const DwgLineType*> linetypes;
    for (const DwgLineType& lt : doc.linetypes) linetypes[lt.handle] = &lt;
    for (DwgLayer& layer : doc.layers) {
      auto it = linetypes.find(layer.linetype);
      // Copies the name, so later sorting does no harm. A layer whose linetype was not decoded
      // counts as CONTINUOUS.
      layer.linetype_name = it != linetypes.end() ? it->second->name : "CONTINUOUS";
    }
  }

  // The entities an INSERT or POLYLINE owns: R2004 and later list them, earlier versions chain
  // them from the first to the last through the next-entity links.
  std::vector<std::uint64_t> owned_entities(const EntityLinks& links) const {
    // Starts from the listed handles, which is the complete answer for R2004 and later.
    std::vector<std::uint64_t> owned = links.owned;
    if (!cx_.r2004_plus() && links.first != 0) {
      std::unordered_set<std::uint64_t> visited;
      // The visited set ends a chain that loops, and a zero handle ends one that runs out. A
      // missing or non-entity object ends it too, without a diagnostic, and what was collected so
      // far is kept.
      for (std::uint64_t at = links.first; at != 0 && visited.insert(at).second;) {
        const DwgObject* o = cx_.document.find_object(at);
        if (o == nullptr || !o->is_entity) break;
        owned.push_back(at);
        if (at == links.last) break;
        at = o->entity.next_entity;
      }
    }
    return owned;
  }

  // INSERT block names and attributes, TEXT and MTEXT style names, DIMENSION blocks and styles,
  // LEADER styles, and POLYLINE vertices from their VERTEX objects.
  void resolve_entity_links() {
    DwgDocument& doc = cx_.document;
    std::unordered_map<std::uint64_t, const std::string*> names;
    // Blocks and styles can share one map because a handle is unique within the drawing. It points
    // into the record vectors, so they must not be changed in this function.
    for (const DwgBlockRecord& b : doc.block_records) names[b.handle] = &b.name;
    for (const DwgTextStyle& st : doc.text_styles) names[st.handle] = &st.name;
    auto name_of = [&](std::uint64_t handle) -> const std::string* {
      auto it = names.find(handle);
      return it != names.end() ? it->second : nullptr;
    };
    auto dimension_style = [&](std::uint64_t handle) {
      auto it = dimension_styles_.find(handle);
      return it != dimension_styles_.end() ? it->second : std::string();
    };
    // Each pass of the loop changes only the entity it looks up. An entity whose object was
    // dropped is skipped.
    for (auto& [handle, links] : entity_links_) {
      DwgObject* object = find_mutable(handle);
      if (object == nullptr) continue;
      // Tested before the kinds below because an image keeps its record in `detail`, while the
      // others keep theirs in `data`.
      if (auto* image = std::get_if<dxf::Boxed<DwgImage>>(&object->detail)) {
        // When the definition is missing, the handle and the file name are both cleared, so the
        // image does not point at nothing.
        const DwgImageDef* def = DwgDocument::find_in(doc.image_defs, links.image_def);
        (*image)->image_def = def ? def->handle : 0;
        (*image)->file_name = def ? def->file_name : std::string();
        continue;
      }
      if (auto* insert = std::get_if<dxf::Boxed<dxf::Insert>>(&object->data)) {
        if (const std::string* name = name_of(links.block)) (*insert)->block_name = doc.block_names.intern(*name);
        for (std::uint64_t h : owned_entities(links)) {
          const DwgObject* a = doc.find_object(h);
          // The owned entities may hold others besides ATTRIB, such as the SEQEND that closes the
          // list; only type 2 is copied.
          if (a == nullptr || a->type != 2) continue;
          if (const auto* attribute = std::get_if<dxf::Boxed<dxf::Attribute>>(&a->data)) {
            (*insert)->attributes.push_back(**attribute);
          }
        }
      } else if (auto* text = std::get_if<dxf::Boxed<dxf::Text>>(&object->data)) {
        if (const std::string* name = name_of(links.style)) (*text)->style = doc.style_names.intern(*name);
      } else if (auto* mtext = std::get_if<dxf::Boxed<dxf::MText>>(&object->data)) {
        if (const std::string* name = name_of(links.style)) (*mtext)->style = doc.style_names.intern(*name);
      } else if (auto* dim = std::get_if<dxf::Boxed<dxf::Dimension>>(&object->data)) {
        // A block that cannot be found leaves block_name untouched, whereas an unknown style gives
        // an empty string.
        if (const std::string* name = name_of(links.block)) (*dim)->block_name = doc.block_names.intern(*name);
        (*dim)->style = dimension_style(links.dimension_style);
      } else if (auto* leader = std::get_if<dxf::Boxed<dxf::Leader>>(&object->data)) {
        (*leader)->dimension_style = dimension_style(links.dimension_style);
      } else if (auto* polyline = std::get_if<dxf::Boxed<dxf::Polyline>>(&object->data)) {
        for (std::uint64_t h : owned_entities(links)) {
          DwgObject* v = find_mutable(h);
          // Accepts the vertex types 10 to 14, which keeps out the SEQEND, and never the polyline
          // itself, whose vertex list is being extended here.
          if (v == nullptr || v == object || v->type < 10 || v->type > 14) continue;
          auto* holder = std::get_if<dxf::Boxed<dxf::Polyline>>(&v->data);
          // A VERTEX object is decoded as a polyline that holds its single vertex, so the first
          // one is taken. The order of the owned handles becomes the order of the vertices.
          if (holder == nullptr || (*holder)->vertices.empty()) continue;
          (*polyline)->vertices.push_back((*holder)->vertices.front());
        }
      }
    }
  }

  // The const_cast is valid because cx_.document itself is not const. The handle of the object
  // must not be changed through it, as the list is ordered by handle.
  DwgObject* find_mutable(std::uint64_t handle) {
    return const_cast<DwgObject*>(cx_.document.find_object(handle));
  }

  // Gives each block its entities in drawing order. Before R2004 it walks the chain from first to
  // last; later it filters the list stored in the block record. Either way the result names
  // entities that exist, each once.
  void build_block_entity_lists() {
    DwgDocument& doc = cx_.document;
    for (DwgBlockRecord& b : doc.block_records) {
      if (!cx_.r2004_plus()) {
        const BlockLinks links = links_[b.handle];
        std::unordered_set<std::uint64_t> visited;
        std::uint64_t at = links.first;
        while (at != 0) {
          const DwgObject* o = doc.find_object(at);
          // A gap ends the chain, since the link to the next entity is lost with the object; the
          // entities before it are kept. In the list form below, only the missing entry is left
          // out.
          if (o == nullptr || !o->is_entity) {
            cx_.diagnostics.add("missing_handle", "Block " + b.name + ": entity " + hex(at) + " is not in the drawing");
            break;
          }
          // Tested before the push, so a chain 5, 6, 7, 6 gives 5, 6, 7 and one handle_cycle
          // diagnostic instead of an endless loop.
          if (!visited.insert(at).second) {
            cx_.diagnostics.add("handle_cycle", "Block " + b.name + ": the entity chain returns to " + hex(at));
            break;
          }
          b.entities.push_back(at);
          // Stops at the block's stated last entity even if that one still links onwards.
          if (at == links.last) break;
          at = o->entity.next_entity;
        }
      } else {
        std::vector<std::uint64_t> kept;
        std::unordered_set<std::uint64_t> seen;
        for (std::uint64_t h : b.entities) {
          const DwgObject* o = doc.find_object(h);
          if (o == nullptr || !o->is_entity) {
            cx_.diagnostics.add("missing_handle", "Block " + b.name + ": entity " + hex(h) + " is not in the drawing");
            continue;
          }
          // The first mention keeps its place and later ones are reported and left out.
          if (!seen.insert(h).second) {
            cx_.diagnostics.add("handle_cycle", "Block " + b.name + ": entity " + hex(h) + " is listed twice");
            continue;
          }
          kept.push_back(h);
        }
        b.entities = std::move(kept);
      }
    }
  }

  // Leaves no kept handle in these records that names an absent object: single handles become 0
  // and list entries are erased. Users can then treat 0 as the only sign of "none".
  void drop_missing_handles() {
    DwgDocument& doc = cx_.document;
    auto check = [&](std::uint64_t& h) {
      if (h != 0 && doc.find_object(h) == nullptr) h = 0;
    };
    auto check_list = [&](std::vector<std::uint64_t>& list) {
      std::erase_if(list, [&](std::uint64_t h) { return doc.find_object(h) == nullptr; });
    };
    for (DwgObject& o : doc.objects) {
      check(o.owner);
      check_list(o.reactors);
      check(o.extension_dictionary);
      check(o.entity.layer);
      check(o.entity.linetype);
      check(o.entity.material);
      check(o.entity.previous_entity);
      check(o.entity.next_entity);
    }
    for (DwgLayer& l : doc.layers) check(l.linetype), check(l.material);
    for (DwgBlockRecord& b : doc.block_records) check(b.block_entity), check(b.end_entity), check(b.layout);
    for (DwgDictionary& d : doc.dictionaries) {
      // The entry keeps its name and its place with handle 0, unlike the lists above, where the
      // element goes.
      for (DictionaryEntry& e : d.entries) check(e.handle);
      check(d.default_entry);
    }
    for (DwgXRecord& x : doc.xrecords) check_list(x.object_handles);
    for (DwgLayout& l : doc.layouts) check(l.block_record);
    DwgHeader& h = doc.header;
    // Goes through pointers so that the header's own fields are changed. handle_seed is not among
    // them, as it is a seed for new handles and does not refer to an object.
    for (std::uint64_t* p : {&h.block_control, &h.layer_control, &h.style_control, &h.linetype_control,
                             &h.view_control, &h.ucs_control, &h.vport_control, &h.appid_control,
                             &h.dimstyle_control, &h.named_objects_dictionary, &h.layouts_dictionary,
                             &h.materials_dictionary, &h.model_space, &h.paper_space, &h.current_layer}) {
      check(*p);
    }
  }

  // The ends of a block's entity chain before R2004; both stay 0 for an external reference or
  // overlay.
  struct BlockLinks {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
  };

  const Container& container_;
  DecodeContext& cx_;
  std::unordered_map<int, const DwgClass*> classes_;
  std::unordered_map<std::uint64_t, std::string> appids_;
  std::unordered_map<std::uint64_t, std::string> dimension_styles_;
  std::unordered_map<std::uint64_t, BlockLinks> links_;
  // Keyed by the type of the control object, not by its handle: 48, 50, 52 or 56.
  std::unordered_map<std::uint16_t, std::vector<std::uint64_t>> table_order_;
  std::unordered_map<std::uint64_t, EntityLinks> entity_links_;
  // The diagnostic kind that run reports if the current object fails; decode_one sets it as it
  // moves on.
  std::string failure_kind_;
  std::string current_type_;
};

}  // namespace

// Gives a number to anonymous blocks stored under a bare prefix, so that each has a name of its
// own. Numbers follow the order of the records, which is why run sorts them first. With "*U",
// "*U1", "*U" the first becomes "*U2", since "*U1" is taken, and the last "*U3".
void number_anonymous_block_names(std::vector<DwgBlockRecord>& records) {
  auto bare_prefix = [](std::string_view name) {
    if (name.size() != 2 || name[0] != '*') return false;
    // Clearing bit 0x20 makes an ASCII letter upper case, so "*d" is treated like "*D".
    const char letter = static_cast<char>(name[1] & ~0x20);
    return letter == 'D' || letter == 'U' || letter == 'T' || letter == 'X' || letter == 'E';
  };
  std::unordered_set<std::string> taken;
  // All names are collected before any is given out, so a new name cannot clash with one further
  // down the list. Lower case makes the comparison ignore case.
  for (const DwgBlockRecord& r : records) taken.insert(base::ascii_lowercase(r.name));
  std::unordered_map<char, std::uint64_t> next;  // per lowercased prefix letter
  for (DwgBlockRecord& r : records) {
    if (!bare_prefix(r.name)) continue;
    // try_emplace starts a prefix at 1 and otherwise returns the running counter. The reference
    // lets n++ below advance the stored value, so the next block with this prefix goes on from
    // there.
    std::uint64_t& n = next.try_emplace(static_cast<char>(r.name[1] | 0x20), 1).first->second;
    std::string name;
    do {
      name = r.name + std::to_string(n++);
    } while (taken.contains(base::ascii_lowercase(name)));
    taken.insert(base::ascii_lowercase(name));
    r.name = std::move(name);
  }
}

// The decoder lives for this one call, and its side maps go with it; what remains is in
// cx.document and cx.diagnostics. The classes must be in cx.document by then, or objects of class
// types would fail for want of a type.
void decode_objects(const Container& container, DecodeContext& cx) { ObjectDecoder(container, cx).run(); }

}  // namespace korvaine::dwg

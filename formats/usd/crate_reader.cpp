/*
 * Decodes a binary USDC layer held in memory into the reader's Layer model, and exposes the
 * integer coding on its own. read_usdc builds one Crate, whose run() fills tables in dependency
 * order, each later table holding checked indexes into earlier ones, and then builds the layer
 * from the specs. Values are decoded only when a spec's field set refers to them, through cursors
 * that refuse to leave their byte range. Prims are built first, then linked to parents, then given
 * properties. Broken input raises CrateFailure, which the entry points turn into an error result.
 */
#include "formats/usd/crate_reader.h"

#include <lz4.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <string_view>
#include <unordered_map>

#include "libs/base/text.h"

namespace korvaine::usd {
namespace {

// Thrown inside the reader only; read_usdc turns it into an error text.
struct CrateFailure {
  std::string message;
};

// Being noreturn, it lets a function that must return a value end in a call to it, as
// MetadataField::number does.
[[noreturn]] void fail(std::string message) { throw CrateFailure{std::move(message)}; }

// Crate value type numbers.
enum CrateType : std::uint32_t {
  // The numbers come from position, counting up from t_bool = 1, so an entry inserted or moved
  // renumbers the ones after it and breaks every file read. For instance t_vec3f is 24 and
  // t_time_code is 56.
  t_bool = 1, t_uchar, t_int, t_uint, t_int64, t_uint64, t_half, t_float, t_double, t_string, t_token, t_asset,
  t_matrix2d, t_matrix3d, t_matrix4d, t_quatd, t_quatf, t_quath, t_vec2d, t_vec2f, t_vec2h, t_vec2i, t_vec3d,
  t_vec3f, t_vec3h, t_vec3i, t_vec4d, t_vec4f, t_vec4h, t_vec4i, t_dictionary, t_token_list_op, t_string_list_op,
  t_path_list_op, t_reference_list_op, t_int_list_op, t_int64_list_op, t_uint_list_op, t_uint64_list_op,
  t_path_vector, t_token_vector, t_specifier, t_permission, t_variability, t_variant_selection_map,
  t_time_samples, t_payload, t_double_vector, t_layer_offset_vector, t_string_vector, t_value_block, t_value,
  t_unregistered_value, t_unregistered_value_list_op, t_payload_list_op, t_time_code, t_path_expression,
};

// The layout name of a numeric crate type, or empty.
std::string_view numeric_layout(std::uint32_t type) {
  // Indexed by crate type number, so the order must follow CrateType: entry 24 is "float3" for
  // t_vec3f. The three blanks after "double" hold the places of string, token and asset, which
  // value_of reads as text.
  static constexpr std::string_view names[] = {
      "", "bool", "uchar", "int", "uint", "int64", "uint64", "half", "float", "double", "", "", "",
      "matrix2d", "matrix3d", "matrix4d", "quatd", "quatf", "quath", "double2", "float2", "half2", "int2",
      "double3", "float3", "half3", "int3", "double4", "float4", "half4", "int4"};
  // Types from t_dictionary (31) on lie past the table. Apart from time codes they give an empty
  // name, which value_of takes to mean "not numeric".
  if (type < std::size(names)) return names[type];
  if (type == t_time_code) return "timecode";
  return {};
}

// The field names the reader gives a meaning (every other field is kept as metadata), so that
// each field's name is compared with them once per name token rather than once per use.
enum class FieldName : std::uint8_t {
  // The default kind of a Field. A field of this kind ends up in the `other` list of whatever it
  // describes.
  other,
  documentation,
  default_prim,
  up_axis,
  start_time_code,
  end_time_code,
  time_codes_per_second,
  frames_per_second,
  meters_per_unit,
  prim_children,
  sub_layers,
  sub_layer_offsets,
  prim_order,
  specifier,
  type_name,
  active,
  instanceable,
  kind,
  api_schemas,
  variant_set_names,
  inherits,
  specializes,
  properties,
  variant_set_children,
  variant_children,
  property_order,
  references,
  payload,
  variant_selection,
  variability,
  custom,
  target_paths,
  target_children,
  default_value,
  time_samples,
  connection_paths,
  connection_children,
  interpolation,
  element_size,
};
// Matched exactly, case included. A name missing here is no error: its value is kept as generic
// metadata.
constexpr std::pair<std::string_view, FieldName> field_names[] = {
    {"documentation", FieldName::documentation},
    {"defaultPrim", FieldName::default_prim},
    {"upAxis", FieldName::up_axis},
    {"startTimeCode", FieldName::start_time_code},
    {"endTimeCode", FieldName::end_time_code},
    {"timeCodesPerSecond", FieldName::time_codes_per_second},
    {"framesPerSecond", FieldName::frames_per_second},
    {"metersPerUnit", FieldName::meters_per_unit},
    {"primChildren", FieldName::prim_children},
    {"subLayers", FieldName::sub_layers},
    {"subLayerOffsets", FieldName::sub_layer_offsets},
    {"primOrder", FieldName::prim_order},
    {"specifier", FieldName::specifier},
    {"typeName", FieldName::type_name},
    {"active", FieldName::active},
    {"instanceable", FieldName::instanceable},
    {"kind", FieldName::kind},
    {"apiSchemas", FieldName::api_schemas},
    {"variantSetNames", FieldName::variant_set_names},
    {"inherits", FieldName::inherits},
    {"specializes", FieldName::specializes},
    {"properties", FieldName::properties},
    {"variantSetChildren", FieldName::variant_set_children},
    {"variantChildren", FieldName::variant_children},
    {"propertyOrder", FieldName::property_order},
    {"references", FieldName::references},
    {"payload", FieldName::payload},
    {"variantSelection", FieldName::variant_selection},
    {"variability", FieldName::variability},
    {"custom", FieldName::custom},
    {"targetPaths", FieldName::target_paths},
    {"targetChildren", FieldName::target_children},
    {"default", FieldName::default_value},
    {"timeSamples", FieldName::time_samples},
    {"connectionPaths", FieldName::connection_paths},
    {"connectionChildren", FieldName::connection_children},
    {"interpolation", FieldName::interpolation},
    {"elementSize", FieldName::element_size},
};

// A linear scan is enough because read_fields calls it at most once per distinct name token.
FieldName classify_field(std::string_view name) {
  for (const auto& [text, kind] : field_names) {
    if (text == name) return kind;
  }
  return FieldName::other;
}

// USD's integer coding: a common value, two-bit codes per integer (common, small, medium,
// full width), then the variable-width deltas; each integer is the running sum.
template <class Int>
void check_integer_codes(std::span<const std::uint8_t> buffer, std::uint64_t count, std::string_view section) {
  // Two bits per integer, rounded up to whole bytes: 5 integers need (10 + 7) / 8 = 2 code bytes.
  const std::uint64_t code_bytes = (count * 2 + 7) / 8;
  // The size is tested against sizeof(Int) first, since the subtraction after it would wrap around
  // for a shorter buffer.
  if (buffer.size() < sizeof(Int) || buffer.size() - sizeof(Int) < code_bytes) {
    fail("USDC " + std::string(section) + ": integer codes end early for " + std::to_string(count) + " integers");
  }
}

// The same into `out` (room for `count` integers, in any alignment).
template <class Int>
void decode_integer_coding_into(std::span<const std::uint8_t> buffer, std::uint64_t count, std::string_view section,
                                unsigned char* out) {
  using Small = std::conditional_t<sizeof(Int) == 4, std::int8_t, std::int16_t>;
  using Medium = std::conditional_t<sizeof(Int) == 4, std::int16_t, std::int32_t>;
  using Signed = std::make_signed_t<Int>;
  // Proves that the common value and all code bytes are present, so the loop below has only the
  // deltas left to check. Callers that supply their own output reach this without the earlier
  // check in decode_integer_coding.
  check_integer_codes<Int>(buffer, count, section);
  const std::uint64_t code_bytes = (count * 2 + 7) / 8;
  Signed common;
  // Copied rather than cast because the buffer may start at any alignment.
  std::memcpy(&common, buffer.data(), sizeof(Int));
  const std::uint8_t* codes = buffer.data() + sizeof(Int);
  // The deltas start right after the codes. With five 32-bit integers that is byte 4 + 2 = 6.
  std::uint64_t pos = sizeof(Int) + code_bytes;
  Signed value = 0;
  // Worked example for 32 bits: common 1, code byte 0x41, then the bytes 07 FB. The codes, lowest
  // bits first, are 1, 0, 0, 1, so the deltas are 7, 1, 1 and -5, and the running sum yields 7, 8,
  // 9, 4.
  for (std::uint64_t i = 0; i < count; ++i) {
    // Four codes share a byte, lowest bits first, and the shift binds tighter than the mask.
    // Integer 5 reads bits 2 and 3 of code byte 1.
    const int code = codes[i / 4] >> (2 * (i % 4)) & 3;
    // Code 0 keeps this value and consumes no delta bytes.
    Signed delta = common;
    // The argument only selects the stored width; its value is not used.
    auto take = [&](auto sample) {
      using T = decltype(sample);
      // `pos` never exceeds the buffer size, because it starts after the checked codes and moves
      // only past bytes found present, so this subtraction cannot wrap.
      if (buffer.size() - pos < sizeof(T)) {
        fail("USDC " + std::string(section) + ": integer data ends early at integer " + std::to_string(i) + " of " +
             std::to_string(count));
      }
      T v;
      std::memcpy(&v, buffer.data() + pos, sizeof(T));
      pos += sizeof(T);
      // Widens from a signed type, so a one-byte FB becomes -5 and not 251.
      return static_cast<Signed>(v);
    };
    if (code == 1) delta = take(Small{});
    if (code == 2) delta = take(Medium{});
    if (code == 3) delta = take(Signed{});
    value = static_cast<Signed>(static_cast<Int>(value) + static_cast<Int>(delta));
    const Int result = static_cast<Int>(value);
    // `out` is raw bytes with no promised alignment, hence a copy instead of a typed store.
    std::memcpy(out + i * sizeof(Int), &result, sizeof(Int));
  }
}

template <class Int>
std::vector<Int> decode_integer_coding(std::span<const std::uint8_t> buffer, std::uint64_t count, std::string_view section) {
  check_integer_codes<Int>(buffer, count, section);  // before the output is sized by `count`
  std::vector<Int> out(static_cast<std::size_t>(count));
  decode_integer_coding_into<Int>(buffer, count, section, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}


// One 64-bit word describing a stored value: bit 63 array, bit 62 inlined, bit 61 compressed, bits
// 48 to 55 the type, and the low 48 bits the payload. The payload is either the value (or its
// table index) itself or a file offset to it. For example 0x400900003F800000 is an inlined double
// (type 9) whose payload holds the float bits of 1.0.
struct Rep {
  std::uint64_t bits;
  bool is_array() const { return bits >> 63 & 1; }
  bool is_inlined() const { return bits >> 62 & 1; }
  bool is_compressed() const { return bits >> 61 & 1; }
  std::uint32_t type() const { return static_cast<std::uint32_t>(bits >> 48 & 0xFF); }
  std::uint64_t payload() const { return bits & 0xFFFFFFFFFFFFull; }
};

// A byte range of the file. read_bootstrap stores it only after checking that it lies inside the
// file, so start + size cannot overflow.
struct Section {
  std::uint64_t start = 0;
  std::uint64_t size = 0;
};

// State for reading one layer. The tables are appended to as they are read, so run() is meant to
// be called once per object. The const readers still change depth_, scratch_ and kept_values_, so
// one object must not be shared between threads.
class Crate {
 public:
  // `bytes` and `options` are referred to, not copied, so both must outlive this object. The owner
  // pointer is copied, because array values may hold on to it.
  Crate(std::span<const std::uint8_t> bytes, const CrateOptions& options)
      : bytes_(bytes), options_(options), options_owner_(options.owner) {}

  // The order matters, since each step checks its indexes against tables already filled: strings
  // and fields need tokens, field sets need fields, paths need tokens, and specs need both paths
  // and field sets.
  Layer run() {
    read_bootstrap();
    read_tokens();
    read_strings();
    read_fields();
    read_fieldsets();
    read_paths();
    read_specs();
    return build_layer();
  }

 private:
  // ----- bounded reads -----
  struct Cursor {
    // Gives access to the file bytes; the positions below are offsets into those bytes, not into
    // the section.
    const Crate* crate;
    // Used only in error texts. It is a view, so the name passed in must outlive the cursor.
    std::string_view section;
    // Kept at or below `end`, which is what makes the subtractions `end - pos` valid.
    std::uint64_t pos;
    std::uint64_t end;

    void need(std::uint64_t n) const {
      // Compares with what is left instead of computing pos + n, which could overflow for a huge n
      // read from the file. At position 96 of 100 a request for 8 bytes fails because only 4
      // remain.
      if (n > end - pos) {
        fail("USDC " + std::string(section) + ": data ends early (" + std::to_string(end - pos) + " of " +
             std::to_string(n) + " bytes at offset " + std::to_string(pos) + ")");
      }
    }
    // Returns a pointer straight into the file bytes without copying, and steps past them. The
    // pointer may have any alignment.
    const std::uint8_t* take(std::uint64_t n) {
      need(n);
      const std::uint8_t* p = crate->bytes_.data() + pos;
      pos += n;
      return p;
    }
    template <class T>
    T read() {
      T v;
      // Copied out because file positions carry no alignment guarantee for T.
      std::memcpy(&v, take(sizeof(T)), sizeof(T));
      return v;
    }
    // A count of `element_size`-byte items that must fit in the remaining bytes.
    std::uint64_t count(std::uint64_t element_size, std::uint64_t n) {
      // Dividing avoids the overflow that n * element_size could have: with 40 bytes left and
      // 12-byte items at most 3 fit. It only checks and does not advance. Callers pass the freshly
      // read count as `n`, so the bytes of the count itself are already excluded from the
      // remainder.
      if (element_size > 0 && n > (end - pos) / element_size) {
        fail("USDC " + std::string(section) + ": count " + std::to_string(n) + " overruns the " +
             std::to_string(end - pos) + " remaining bytes");
      }
      return n;
    }
  };

  Cursor section_cursor(const char* name) const {
    // The cursor ends where the section ends, so damaged data in one section cannot cause reads
    // from the next. A section that is looked up but absent is an error.
    auto it = sections_.find(name);
    if (it == sections_.end()) fail(std::string("USDC file has no ") + name + " section");
    return Cursor{this, name, it->second.start, it->second.start + it->second.size};
  }
  // For values addressed by a file offset, which have no section of their own; the cursor may run
  // to the end of the file. An offset equal to the file size is accepted here, and the first read
  // from it then fails.
  Cursor at(std::uint64_t offset, std::string_view what) const {
    if (offset > bytes_.size()) {
      fail("USDC " + std::string(what) + ": offset " + std::to_string(offset) + " is past the end of the file (" +
           std::to_string(bytes_.size()) + " bytes)");
    }
    return Cursor{this, what, offset, bytes_.size()};
  }

  // TfFastCompression framing over LZ4 blocks: a chunk count byte (0: one block), then per
  // chunk an int32 size and the block. Returns the decompressed bytes (at most `capacity`).
  std::vector<std::uint8_t> decompress(Cursor& cursor, std::uint64_t compressed_size, std::uint64_t capacity,
                                       bool exact) const {
    // decompress_into may leave the buffer larger than the data, so the result is cut to the bytes
    // really written.
    std::vector<std::uint8_t> out;
    out.resize(static_cast<std::size_t>(decompress_into(cursor, compressed_size, capacity, exact, out)));
    return out;
  }

  // The same into the start of `out`, which grows as needed but never shrinks; returns the
  // count of bytes written.
  std::uint64_t decompress_into(Cursor& cursor, std::uint64_t compressed_size, std::uint64_t capacity, bool exact,
                                std::vector<std::uint8_t>& out) const {
    // Tested before the source is touched or memory is requested, because the capacity usually
    // comes from a count in the file.
    if (capacity > options_.max_decompressed_bytes) {
      fail("USDC " + std::string(cursor.section) + ": LZ4 data claims " + std::to_string(capacity) +
           " bytes, over the limit of " + std::to_string(options_.max_decompressed_bytes));
    }
    // Checks that the compressed bytes are present and moves the cursor past them, so callers can
    // go straight on to what follows. compressed_size is now bounded by the file size.
    const std::uint8_t* src = cursor.take(compressed_size);
    // Without this, reading the chunk count byte below would go outside the data.
    if (compressed_size == 0) fail("USDC " + std::string(cursor.section) + ": LZ4 data is empty");
    // LZ4 expands at most about 255 times: the output buffer is never sized past what the data
    // can give, whatever the declared size says.
    const std::uint64_t most = compressed_size * 255 + 64;
    if (capacity > most) {
      // An exact caller was promised a definite size, so an impossible one is an error. For the
      // others the capacity is just an upper estimate and can be lowered.
      if (exact) {
        fail("USDC " + std::string(cursor.section) + ": " + std::to_string(compressed_size) +
             " bytes of LZ4 data cannot hold " + std::to_string(capacity) + " bytes");
      }
      capacity = most;
    }
    // Only growth is allowed, so a reused buffer keeps its memory and is not filled with zeros
    // again on each call.
    if (out.size() < capacity) out.resize(static_cast<std::size_t>(capacity));
    std::uint64_t written = 0;
    auto block = [&](const std::uint8_t* data, std::uint64_t size) {
      if (size > INT32_MAX) fail("USDC " + std::string(cursor.section) + ": LZ4 block too large");
      // LZ4 takes its sizes as int, so the free space is clipped to what an int can hold.
      const int room = static_cast<int>(std::min<std::uint64_t>(capacity - written, INT32_MAX));
      // Blocks are written one after another. LZ4_decompress_safe returns a negative number for
      // malformed input and also when the output would not fit in `room`, so a block that would
      // overrun the capacity is rejected here too.
      const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(data), reinterpret_cast<char*>(out.data() + written),
                                        static_cast<int>(size), room);
      if (n < 0) fail("USDC " + std::string(cursor.section) + ": LZ4 data is corrupt");
      written += static_cast<std::uint64_t>(n);
    };
    // The count byte belongs to compressed_size, which is why the single block below has one byte
    // less.
    const std::uint8_t chunks = src[0];
    if (chunks == 0) {
      block(src + 1, compressed_size - 1);
    } else {
      std::uint64_t pos = 1;
      for (int c = 0; c < chunks; ++c) {
        // `pos` stays at or below compressed_size because each step is checked before it is taken,
        // so the subtraction does not wrap.
        if (compressed_size - pos < 4) fail("USDC " + std::string(cursor.section) + ": LZ4 chunk header ends early");
        std::int32_t size;
        std::memcpy(&size, src + pos, 4);
        pos += 4;
        // The sign is tested first; a negative size cast to unsigned would otherwise turn into a
        // huge one.
        if (size < 0 || static_cast<std::uint64_t>(size) > compressed_size - pos) {
          fail("USDC " + std::string(cursor.section) + ": LZ4 chunk overruns its data");
        }
        block(src + pos, static_cast<std::uint64_t>(size));
        pos += static_cast<std::uint64_t>(size);
      }
    }
    // Too much output has already failed inside LZ4, so this catches only too little. Integer
    // arrays pass exact = false, since their capacity is a worst case that is rarely reached.
    if (exact && written != capacity) {
      fail("USDC " + std::string(cursor.section) + ": LZ4 data ends early (" + std::to_string(written) + " of " +
           std::to_string(capacity) + " bytes)");
    }
    return written;
  }

  // A compressed integer array of `count` integers: its compressed size, then the LZ4 data.
  template <class Int>
  std::vector<Int> read_compressed_integers(Cursor& cursor, std::uint64_t count) const {
    // `coded` points into scratch_, so it has to be decoded before another compressed array is
    // read.
    const std::span<const std::uint8_t> coded = read_integer_codes<Int>(cursor, count);
    return decode_integer_coding<Int>(coded, count, cursor.section);
  }
  // The same into `out` (room for `count` integers).
  template <class Int>
  void read_compressed_integers_into(Cursor& cursor, std::uint64_t count, unsigned char* out) const {
    const std::span<const std::uint8_t> coded = read_integer_codes<Int>(cursor, count);
    decode_integer_coding_into<Int>(coded, count, cursor.section, out);
  }
  // The coded integers after LZ4, in the reader's scratch buffer (valid until its next use).
  template <class Int>
  std::span<const std::uint8_t> read_integer_codes(Cursor& cursor, std::uint64_t count) const {
    // Rejects the count before it takes part in the size arithmetic below, so that count *
    // sizeof(Int) stays within the limit.
    if (count > options_.max_decompressed_bytes / sizeof(Int)) {
      fail("USDC " + std::string(cursor.section) + ": " + std::to_string(count) + " integers exceed the limit");
    }
    const auto compressed_size = cursor.read<std::uint64_t>();
    // Makes sure the size is no more than the remaining file before it is multiplied in the next
    // test.
    cursor.need(compressed_size);
    // LZ4 expands at most about 255 times, and every four integers need a code byte: a count
    // past that bound cannot be real, so it sizes nothing.
    if (count / 4 > compressed_size * 255 + 64) {
      fail("USDC " + std::string(cursor.section) + ": " + std::to_string(count) + " integers cannot come from " +
           std::to_string(compressed_size) + " compressed bytes");
    }
    // The largest coded form: the common value, the codes, and every delta at full width. For 1000
    // 32-bit integers that is 4 + 250 + 4000 = 4254 bytes.
    const std::uint64_t capacity = sizeof(Int) + (count * 2 + 7) / 8 + count * sizeof(Int);
    const std::uint64_t written = decompress_into(cursor, compressed_size, capacity, false, scratch_);
    // Only the bytes just written are handed out, because scratch_ may be longer from an earlier
    // array.
    return {scratch_.data(), static_cast<std::size_t>(written)};
  }

  // ----- sections -----
  void read_bootstrap() {
    // The bootstrap is 88 bytes, so this one test covers the fixed-offset reads below: the version
    // at bytes 8 to 10 and the table of contents offset at 16.
    if (bytes_.size() < 88 || std::memcmp(bytes_.data(), "PXR-USDC", 8) != 0) fail("USDC bootstrap is missing or short");
    major_ = bytes_[8];
    minor_ = bytes_[9];
    const int patch = bytes_[10];
    const std::string version = std::to_string(major_) + "." + std::to_string(minor_) + "." + std::to_string(patch);
    // Accepted versions run from 0.4 to 0.10; the patch number appears only in messages. The minor
    // number is kept because array_count and read_reference read different layouts depending on
    // it.
    if (major_ != 0 || minor_ > 10) fail("USDC version " + version + " is newer than this reader supports");
    if (minor_ < 4) fail("USDC version " + version + " is older than this reader supports");
    std::int64_t toc;
    std::memcpy(&toc, bytes_.data() + 16, 8);
    // The offset is read as signed, so a negative one fails the lower bound and the cast after it
    // is harmless. The lower bound also keeps the table from overlapping the bootstrap.
    if (toc < 88 || static_cast<std::uint64_t>(toc) >= bytes_.size()) {
      fail("USDC table of contents at offset " + std::to_string(toc) + " is past the end of the file (" +
           std::to_string(bytes_.size()) + " bytes)");
    }
    Cursor cursor{this, "table of contents", static_cast<std::uint64_t>(toc), bytes_.size()};
    // An entry is 32 bytes: a 16-byte name, an 8-byte start and an 8-byte size.
    const std::uint64_t count = cursor.count(32, cursor.read<std::uint64_t>());
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint8_t* name = cursor.take(16);
      // A name that fills all 16 bytes has no terminator, so the length search stops at 16.
      const std::string section(reinterpret_cast<const char*>(name), strnlen(reinterpret_cast<const char*>(name), 16));
      const auto start = cursor.read<std::uint64_t>();
      const auto size = cursor.read<std::uint64_t>();
      // The size is compared with the room after `start`, since adding the two could wrap around.
      if (start > bytes_.size() || size > bytes_.size() - start) {
        fail("USDC section " + section + " (" + std::to_string(size) + " bytes at " + std::to_string(start) +
             ") lies past the end of the file (" + std::to_string(bytes_.size()) + " bytes)");
      }
      // A repeated section name replaces the earlier range. Sections with names this reader does
      // not look up are stored and left alone.
      sections_[section] = {start, size};
    }
  }

  void read_tokens() {
    Cursor cursor = section_cursor("TOKENS");
    const auto count = cursor.read<std::uint64_t>();
    const auto uncompressed = cursor.read<std::uint64_t>();
    const auto compressed = cursor.read<std::uint64_t>();
    // Even an empty token takes one byte, its terminating zero, so there can be no more tokens
    // than uncompressed bytes. This also bounds the reserve below.
    if (count > uncompressed) {
      fail("USDC TOKENS: " + std::to_string(count) + " tokens cannot fit in " + std::to_string(uncompressed) + " bytes");
    }
    cursor.need(compressed);
    // Exact decompression has proved the declared size by the time memory for `count` strings is
    // reserved.
    const std::vector<std::uint8_t> text = decompress(cursor, compressed, uncompressed, true);
    tokens_.reserve(static_cast<std::size_t>(count));
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size() && tokens_.size() < count; ++i) {
      // Each zero byte closes a token: the bytes a, 0, b, c, 0 give "a" and "bc", and two zeros in
      // a row give an empty token. Text after the last zero is not taken as a token.
      if (text[i] != 0) continue;
      std::string token(reinterpret_cast<const char*>(text.data() + start), i - start);
      if (!base::is_valid_utf8(token)) fail("USDC TOKENS: token " + std::to_string(tokens_.size()) + " is not UTF-8");
      tokens_.push_back(std::move(token));
      start = i + 1;
    }
    // The loop stops once `count` tokens are found, so a mismatch here can only mean too few.
    if (tokens_.size() != count) {
      fail("USDC TOKENS: " + std::to_string(count) + " tokens declared, " + std::to_string(tokens_.size()) + " found");
    }
  }

  // The checked way into the token table; `where` names the place in the error text. It returns a
  // reference to the table's own string, and scalar_text and declared_type_of depend on that
  // address.
  const std::string& token(std::uint64_t index, std::string_view where) const {
    if (index >= tokens_.size()) {
      fail("USDC " + std::string(where) + ": token index " + std::to_string(index) + " is past the " +
           std::to_string(tokens_.size()) + " tokens");
    }
    return tokens_[static_cast<std::size_t>(index)];
  }

  void read_strings() {
    Cursor cursor = section_cursor("STRINGS");
    // A string is stored as a 4-byte token index.
    const std::uint64_t count = cursor.count(4, cursor.read<std::uint64_t>());
    strings_.resize(static_cast<std::size_t>(count));
    for (auto& s : strings_) {
      // Checked once here, so string_at can use the stored index without a second bounds test.
      s = cursor.read<std::uint32_t>();
      (void)token(s, "STRINGS");
    }
  }

  const std::string& string_at(std::uint64_t index, std::string_view where) const {
    if (index >= strings_.size()) {
      fail("USDC " + std::string(where) + ": string index " + std::to_string(index) + " is past the " +
           std::to_string(strings_.size()) + " strings");
    }
    // Two lookups: the string index selects a token index, which selects the text. If strings_[5]
    // is 12, string 5 is tokens_[12].
    return tokens_[strings_[static_cast<std::size_t>(index)]];
  }

  void read_fields() {
    Cursor cursor = section_cursor("FIELDS");
    const std::uint64_t count = cursor.read<std::uint64_t>();
    // The section holds two parallel lists, all the name tokens first and then all the 8-byte
    // reps; entry i of both forms field i.
    const std::vector<std::uint32_t> names = read_compressed_integers<std::uint32_t>(cursor, count);
    const auto reps_size = cursor.read<std::uint64_t>();
    cursor.need(reps_size);
    // Keeps count * 8 inside the limit before it is used as the exact decompressed size.
    if (count > options_.max_decompressed_bytes / 8) fail("USDC FIELDS: too many fields");
    const std::vector<std::uint8_t> reps = decompress(cursor, reps_size, count * 8, true);
    fields_.resize(static_cast<std::size_t>(count));
    // Many fields share a few name tokens: each token is classified once.
    constexpr auto unclassified = static_cast<std::uint8_t>(0xFF);
    // One slot per token. The marker 0xFF cannot be mistaken for a FieldName, as the enumerators
    // count up from 0 and stop far below it.
    std::vector<std::uint8_t> kinds(tokens_.size(), unclassified);
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      (void)token(names[i], "FIELDS");
      fields_[i].name = names[i];
      // The token check just above makes this index valid, so it must stay ahead of it.
      std::uint8_t& kind = kinds[names[i]];
      if (kind == unclassified) kind = static_cast<std::uint8_t>(classify_field(tokens_[names[i]]));
      fields_[i].kind = static_cast<FieldName>(kind);
      std::memcpy(&fields_[i].rep.bits, reps.data() + i * 8, 8);
    }
  }

  void read_fieldsets() {
    Cursor cursor = section_cursor("FIELDSETS");
    const std::uint64_t count = cursor.read<std::uint64_t>();
    // One flat list in which 0xFFFFFFFF ends a set. In {3, 7, end, 2, end} the sets start at
    // entries 0 and 3, and a spec names its set by that starting entry. Users of a set stop at the
    // marker or at the end of the list.
    fieldsets_ = read_compressed_integers<std::uint32_t>(cursor, count);
    for (std::uint32_t index : fieldsets_) {
      // The end marker is exempt from the range check; any other entry may then index fields_
      // directly.
      if (index != 0xFFFFFFFFu && index >= fields_.size()) {
        fail("USDC FIELDSETS: field index " + std::to_string(index) + " is past the " + std::to_string(fields_.size()) +
             " fields");
      }
    }
  }

  void read_paths() {
    Cursor cursor = section_cursor("PATHS");
    const std::uint64_t count = cursor.read<std::uint64_t>();
    const std::uint64_t encoded = cursor.read<std::uint64_t>();
    // Each path needs at least one entry, so `count` cannot exceed `encoded`. The reads below
    // check `encoded` against the data, which makes `count` fit for sizing the tables.
    if (count > encoded) fail("USDC PATHS: " + std::to_string(count) + " paths but " + std::to_string(encoded) + " entries");
    // Three parallel arrays describe the tree: the slot a path is stored in, the token of its last
    // element, and where its relatives are.
    const auto indexes = read_compressed_integers<std::uint32_t>(cursor, encoded);
    const auto elements = read_compressed_integers<std::int32_t>(cursor, encoded);
    const auto jumps = read_compressed_integers<std::int32_t>(cursor, encoded);
    // A slot that no entry fills stays empty, and path_at refuses it.
    paths_.assign(static_cast<std::size_t>(count), Path());
    path_parents_.assign(static_cast<std::size_t>(count), no_path);
    // Depth first without recursion: each entry has a child next (jump -1 or > 0), a sibling
    // next (jump 0) or at +jump (jump > 0), or neither (-2). Every entry is visited once.
    std::vector<bool> visited(static_cast<std::size_t>(encoded), false);
    // A sibling still to be walked, with the parent it shares with the entry that announced it.
    struct Pending {
      std::uint64_t entry;
      Path parent;
      std::uint32_t parent_index;
    };
    std::vector<Pending> pending;
    // Entry 0 is the root. Its empty parent is what makes element_path return the absolute root.
    if (encoded > 0) pending.push_back({0, Path(), no_path});
    // Example: entries /, A, B, C with B under A, and A and C under the root, have the jumps -1,
    // 2, -2, -2. Entry 0 leads to its child A; A puts entry 1 + 2 = 3 (C) on the stack with parent
    // / and goes on to B; B ends the run; C is then taken from the stack.
    while (!pending.empty()) {
      // Moved into locals before pop_back destroys the stack entry.
      auto [i, parent, parent_index] = std::move(pending.back());
      pending.pop_back();
      // Follows one chain of first children downwards, leaving siblings on the stack.
      while (true) {
        if (i >= encoded) fail("USDC PATHS: jump to entry " + std::to_string(i) + " is past the " + std::to_string(encoded) + " entries");
        // Guarantees that the walk ends: each pass marks a new entry, so there can be no more
        // passes than entries, however the jumps are damaged.
        if (visited[i]) fail("USDC PATHS: entry " + std::to_string(i) + " is reached twice");
        visited[i] = true;
        if (indexes[i] >= count) fail("USDC PATHS: path index " + std::to_string(indexes[i]) + " is past the " + std::to_string(count) + " paths");
        Path path = element_path(parent, elements[i]);
        // Stored as a copy because `path` is still needed as the parent of a child.
        paths_[indexes[i]] = path;
        // A variant selection element is parsed as text and may hold more than one component;
        // only a plain child or property name makes `parent` the path's parent.
        const bool selection = elements[i] >= 0 && !parent.is_empty() &&
                               token(static_cast<std::uint64_t>(elements[i]), "PATHS").starts_with('{');
        // With no_path recorded, owner_prim falls back to finding the owner by text. The root gets
        // no_path as well, since parent_index starts out that way.
        path_parents_[indexes[i]] = selection ? no_path : parent_index;
        const std::int32_t jump = jumps[i];
        const bool has_child = jump > 0 || jump == -1;
        const bool has_sibling = jump >= 0;
        if (jump < -2) fail("USDC PATHS: entry " + std::to_string(i) + " has the jump " + std::to_string(jump));
        if (has_sibling) {
          // Jump 0 means there is no child, so the sibling is the next entry; a positive jump
          // skips over the subtree of this entry.
          const std::uint64_t sibling = jump > 0 ? i + static_cast<std::uint64_t>(jump) : i + 1;
          if (sibling >= encoded) {
            fail("USDC PATHS: jump to entry " + std::to_string(sibling) + " is past the " + std::to_string(encoded) + " entries");
          }
          // A jump of 1 would make the next entry both child and sibling.
          if (has_child && sibling == i + 1) fail("USDC PATHS: entry " + std::to_string(sibling) + " is reached twice");
          // Has to come before `parent` is replaced below, because the sibling hangs from the same
          // parent as this entry.
          pending.push_back({sibling, parent, parent_index});
        }
        if (!has_child) break;
        parent = std::move(path);
        parent_index = indexes[i];
        // A first child is stored directly after its parent.
        ++i;
      }
    }
  }

  Path element_path(const Path& parent, std::int32_t element) const {
    // The element number of such an entry is ignored; the root has no name.
    if (parent.is_empty()) return Path::absolute_root();
    // The sign tells the two kinds of element apart: 7 is a child prim named by token 7, and -7 is
    // a property named by token 7.
    const bool property = element < 0;
    // Widened to 64 bits before negating, because the smallest 32-bit integer has no positive
    // 32-bit counterpart.
    const std::string& name = token(static_cast<std::uint64_t>(property ? -static_cast<std::int64_t>(element) : element), "PATHS");
    if (property) {
      if (!is_property_name(name) || !parent.is_absolute()) fail("USDC PATHS: property name \"" + name + "\" is not valid");
      return parent.append_property(name);
    }
    if (!name.empty() && name.front() == '{') {
      // Variant selections are parsed from the joined text: parent /Model and element {look=red}
      // give /Model{look=red}.
      auto path = Path::parse(parent.text() + name);
      if (!path.ok()) fail("USDC PATHS: " + path.error());
      return std::move(path).value();
    }
    // A property cannot have child prims, so a prim name below one is rejected along with
    // malformed names.
    if (!is_identifier(name) || parent.is_property()) fail("USDC PATHS: prim name \"" + name + "\" is not valid");
    return parent.append_child(name);
  }

  const Path& path_at(std::uint64_t index, std::string_view where) const {
    // Besides indexes out of range this refuses slots left empty by read_paths, so a caller never
    // receives an empty path.
    if (index >= paths_.size() || paths_[static_cast<std::size_t>(index)].is_empty()) {
      fail("USDC " + std::string(where) + ": path index " + std::to_string(index) + " names no path of the " +
           std::to_string(paths_.size()));
    }
    return paths_[static_cast<std::size_t>(index)];
  }

  void read_specs() {
    Cursor cursor = section_cursor("SPECS");
    const std::uint64_t count = cursor.read<std::uint64_t>();
    // Path, field set and type are parallel lists with one entry per spec. Path and set are
    // checked below, so the build steps index paths_ and fieldsets_ without further tests.
    const auto paths = read_compressed_integers<std::uint32_t>(cursor, count);
    const auto sets = read_compressed_integers<std::uint32_t>(cursor, count);
    const auto types = read_compressed_integers<std::uint32_t>(cursor, count);
    specs_.resize(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < specs_.size(); ++i) {
      (void)path_at(paths[i], "SPECS");
      if (sets[i] >= fieldsets_.size()) {
        fail("USDC SPECS: spec " + std::to_string(i) + " names field set " + std::to_string(sets[i]) + " past the " +
             std::to_string(fieldsets_.size()) + " entries");
      }
      // The type number is stored unchecked; the build steps pass over types they do not handle.
      specs_[i] = {paths[i], sets[i], types[i]};
    }
  }

  // ----- values -----
  struct DepthGuard {
    // Counts nested value reads for as long as the guard lives. Stored values refer to each other
    // by offset and may point back at a container, so without a limit a cycle would recurse until
    // the stack ran out.
    const Crate& crate;
    explicit DepthGuard(const Crate& c) : crate(c) {
      // When this fails, the destructor does not run and the count stays raised, which has no
      // effect because a failure ends the whole read.
      if (++crate.depth_ > crate.options_.max_nesting_levels) {
        fail("USDC values nest deeper than the limit of " + std::to_string(crate.options_.max_nesting_levels) + " levels");
      }
    }
    ~DepthGuard() { --crate.depth_; }
  };

  // Dereferences the lookup result, so it may be called only for types with a non-empty
  // numeric_layout; value_of tests that before it takes any numeric route.
  const ValueType& layout(std::uint32_t type) const { return *find_value_type(numeric_layout(type)); }

  // Converts one crate element at `p` into the model's layout at `out` (quaternions move their
  // real part first).
  static void copy_element(std::uint32_t type, const ValueType& layout, const std::uint8_t* p, std::uint8_t* out) {
    const std::size_t size = layout.element_size();
    if (layout.shape != ValueShape::quaternion) {
      std::memcpy(out, p, size);
      return;
    }
    const std::size_t scalar = size / 4;
    (void)type;
    // A quatf is 16 bytes with scalars of 4: the real part moves from offset 12 to 0 and the three
    // imaginary parts from 0 to 4. Stored (0, 0, 0.5, 1) becomes (1, 0, 0, 0.5).
    std::memcpy(out, p + 3 * scalar, scalar);
    std::memcpy(out + scalar, p, 3 * scalar);
  }

  Value inline_numeric(const Rep& rep) const {
    const std::uint32_t type = rep.type();
    const ValueType& type_row = layout(type);
    // Large enough for a matrix4d, 16 doubles of 8 bytes. Starting from zero supplies the
    // off-diagonal matrix cells, which are not stored.
    alignas(8) std::uint8_t element[128] = {};
    const std::uint64_t payload = rep.payload();
    if (type == t_double || type == t_time_code) {
      // A double does not fit in 48 bits, so the low 32 bits hold it as a float, which is widened
      // here.
      float f;
      const auto low = static_cast<std::uint32_t>(payload);
      std::memcpy(&f, &low, 4);
      const double d = f;
      std::memcpy(element, &d, 8);
    } else if (type_row.shape == ValueShape::vector || type_row.shape == ValueShape::matrix) {
      // Small vectors inline their components, and diagonal matrices their diagonal, as int8.
      const std::size_t n = type_row.shape == ValueShape::matrix ? (type_row.component_count == 16 ? 4 : type_row.component_count == 9 ? 3 : 2)
                                                                 : type_row.component_count;
      const std::size_t scalar = type_row.element_size() / type_row.component_count;
      for (std::size_t c = 0; c < n; ++c) {
        // Each component is a signed byte, lowest first. A float3 with payload 0x0100FF has the
        // bytes FF, 00, 01 and becomes (-1, 0, 1).
        const auto v = static_cast<std::int8_t>(payload >> (8 * c) & 0xFF);
        // A diagonal cell lies at c * n + c: in a matrix3d, component 2 is cell 8 and so byte 64.
        const std::size_t at = type_row.shape == ValueShape::matrix ? (c * n + c) * scalar : c * scalar;
        switch (type_row.kind) {
          case ScalarKind::float64: {
            const double d = v;
            std::memcpy(element + at, &d, 8);
            break;
          }
          case ScalarKind::float32: {
            const float f = v;
            std::memcpy(element + at, &f, 4);
            break;
          }
          case ScalarKind::half: {
            const std::uint16_t h = float_to_half(v);
            std::memcpy(element + at, &h, 2);
            break;
          }
          default: {
            const std::int32_t i = v;
            std::memcpy(element + at, &i, 4);
          }
        }
      }
    } else if (type == t_int64) {
      // A payload of 48 one bits gives -1. The left shift is done unsigned to bring bit 47 up to
      // the sign position, and the signed shift back copies it down.
      std::int64_t v = static_cast<std::int64_t>(payload << 16) >> 16;  // sign-extend 48 bits
      std::memcpy(element, &v, 8);
    } else {
      // The payload has just 6 bytes to give, so a uint64 keeps zeros in its upper two; narrower
      // types take their own size.
      std::memcpy(element, &payload, std::min<std::size_t>(type_row.element_size(), 6));
    }
    return Value::numeric(type_row, element);
  }

  // Array counts are 64 bits wide from version 0.7 on and 32 bits before. Vector values such as
  // token vectors do not come through here and use 64 bits throughout.
  std::uint64_t array_count(Cursor& cursor) const {
    return minor_ >= 7 ? cursor.read<std::uint64_t>() : cursor.read<std::uint32_t>();
  }

  Value numeric_array(const Rep& rep) const {
    const std::uint32_t type = rep.type();
    const ValueType& type_row = layout(type);
    // A zero payload stands for an empty array. It cannot be a real offset, as the file begins
    // with the bootstrap.
    if (rep.payload() == 0) return Value::numeric_array(type_row, std::vector<unsigned char>());
    Cursor cursor = at(rep.payload(), "array value");
    const std::uint64_t count = array_count(cursor);
    const std::size_t size = type_row.element_size();
    // Holds count * size within the limit for the allocations and copies that follow.
    if (count > options_.max_decompressed_bytes / size) {
      fail("USDC array of " + std::to_string(count) + " elements exceeds the limit of " +
           std::to_string(options_.max_decompressed_bytes) + " bytes");
    }
    // Only these scalar types have a compressed form here; for any other type the compressed bit
    // has no effect and the elements are read raw.
    const bool integer = type == t_int || type == t_uint || type == t_int64 || type == t_uint64;
    const bool floating = type == t_half || type == t_float || type == t_double;
    if (rep.is_compressed() && integer) {
      std::vector<unsigned char> bytes(static_cast<std::size_t>(count * size));
      if (size == 4) {
        // Signed arrays are decoded as unsigned of the same width, which gives the same bytes.
        read_compressed_integers_into<std::uint32_t>(cursor, count, bytes.data());
      } else {
        read_compressed_integers_into<std::uint64_t>(cursor, count, bytes.data());
      }
      return Value::numeric_array(type_row, std::move(bytes));
    }
    if (rep.is_compressed() && floating) {
      // One byte says how the numbers were packed: 'i' for whole numbers stored as integers, 't'
      // for a table of values plus indexes.
      const char code = static_cast<char>(cursor.read<std::uint8_t>());
      std::vector<unsigned char> bytes(static_cast<std::size_t>(count * size));
      // Writes element i in the array's own type, going through double so that one lambda serves
      // all three widths.
      auto store = [&](std::size_t i, double v) {
        if (type == t_double) {
          std::memcpy(bytes.data() + i * 8, &v, 8);
        } else if (type == t_float) {
          const float f = static_cast<float>(v);
          std::memcpy(bytes.data() + i * 4, &f, 4);
        } else {
          const std::uint16_t h = float_to_half(static_cast<float>(v));
          std::memcpy(bytes.data() + i * 2, &h, 2);
        }
      };
      if (code == 'i') {
        const auto values = read_compressed_integers<std::uint32_t>(cursor, count);
        // The cast to signed restores negative numbers: 0xFFFFFFFF is stored as -1.0.
        for (std::size_t i = 0; i < values.size(); ++i) store(i, static_cast<std::int32_t>(values[i]));
      } else if (code == 't') {
        // The table holds values in the array's element type, followed by one compressed index per
        // element. The floats 1.5, 1.5, 2.0 can be stored as the table {1.5, 2.0} with the indexes
        // 0, 0, 1.
        const std::uint64_t table_size = cursor.count(size, cursor.read<std::uint32_t>());
        const std::uint8_t* table = cursor.take(table_size * size);
        const auto indexes = read_compressed_integers<std::uint32_t>(cursor, count);
        for (std::size_t i = 0; i < indexes.size(); ++i) {
          // The indexes come from the file, so each is checked before the table is read with it.
          if (indexes[i] >= table_size) {
            fail("USDC array value: table index " + std::to_string(indexes[i]) + " is past the " +
                 std::to_string(table_size) + " entries");
          }
          std::memcpy(bytes.data() + i * size, table + indexes[i] * size, size);
        }
      } else {
        fail("USDC array value: unknown float compression code " + std::to_string(static_cast<unsigned char>(code)));
      }
      return Value::numeric_array(type_row, std::move(bytes));
    }
    cursor.count(size, count);
    const std::uint8_t* data = cursor.take(count * size);
    // Shares the file bytes instead of copying them, with the owner keeping them alive for as long
    // as the value lives. That needs an owner, an element layout equal to the model's (quaternions
    // differ), and an address that is a multiple of the element size capped at 8: 4 for an int, 8
    // for a double or float3. Otherwise the elements are copied below.
    if (options_owner_ && type_row.shape != ValueShape::quaternion &&
        reinterpret_cast<std::uintptr_t>(data) % std::min<std::size_t>(size, 8) == 0) {
      return Value::numeric_array(type_row, options_owner_, data, static_cast<std::size_t>(count));
    }
    std::vector<unsigned char> bytes(static_cast<std::size_t>(count * size));
    if (type_row.shape != ValueShape::quaternion) {
      // An empty vector may have a null data pointer, which memcpy must not be given even for zero
      // bytes.
      if (!bytes.empty()) std::memcpy(bytes.data(), data, bytes.size());  // the same layout, one copy
    } else {
      for (std::uint64_t i = 0; i < count; ++i) copy_element(type, type_row, data + i * size, bytes.data() + i * size);
    }
    return Value::numeric_array(type_row, std::move(bytes));
  }

  std::vector<std::uint32_t> index_vector(Cursor& cursor) const {
    // A 64-bit count followed by 4-byte indexes, the layout shared by token, string and path
    // vectors.
    const std::uint64_t count = cursor.count(4, cursor.read<std::uint64_t>());
    std::vector<std::uint32_t> out(static_cast<std::size_t>(count));
    for (auto& v : out) v = cursor.read<std::uint32_t>();
    return out;
  }

  Dictionary read_dictionary(Cursor& cursor) const {
    DepthGuard guard(*this);
    // An entry takes at least 12 bytes: a 4-byte key index and an 8-byte offset to its value.
    const std::uint64_t count = cursor.count(12, cursor.read<std::uint64_t>());
    Dictionary out;
    for (std::uint64_t i = 0; i < count; ++i) {
      // Read in a statement of its own, because the key precedes the value in the file and the
      // order in which call arguments are evaluated is not fixed.
      std::string key = string_at(cursor.read<std::uint32_t>(), "dictionary");
      out.emplace_back(std::move(key), value_of(read_indirect_rep(cursor)));
    }
    return out;
  }

  // A value stored out of line: an int64 offset from its own position to the value's rep.
  Rep read_indirect_rep(Cursor& cursor) const {
    // Taken before the offset is read, since the offset counts from its own first byte: 24 stored
    // at position 1000 leads to the rep at 1024.
    const std::uint64_t here = cursor.pos;
    const auto offset = cursor.read<std::int64_t>();
    // Any target inside the file is allowed; the nesting limit bounds values that point back.
    const std::int64_t target = static_cast<std::int64_t>(here) + offset;
    if (target < 0) fail("USDC value offset " + std::to_string(offset) + " at " + std::to_string(here) + " is before the file");
    Cursor rep_cursor = at(static_cast<std::uint64_t>(target), "value");
    const Rep rep{rep_cursor.read<std::uint64_t>()};
    // If the rep lies further on, the cursor continues after it, which is where the next
    // dictionary key or the sample values' offset is found. If it lies earlier, the cursor stays
    // just behind the offset.
    cursor.pos = std::max(cursor.pos, rep_cursor.pos);
    return rep;
  }

  std::vector<TimeSample> read_time_samples(const Rep& rep) const {
    DepthGuard guard(*this);
    Cursor cursor = at(rep.payload(), "time samples");
    // Two offsets in a row lead to the two halves of the samples, first the rep of the times and
    // then the block of values. read_indirect_rep leaves the cursor at the second offset.
    const Rep times_rep = read_indirect_rep(cursor);
    if (times_rep.type() != t_double_vector) fail("USDC time samples: times are not a double vector");
    Cursor times_cursor = at(times_rep.payload(), "time samples");
    const std::uint64_t count = times_cursor.count(8, times_cursor.read<std::uint64_t>());
    std::vector<double> times(static_cast<std::size_t>(count));
    for (double& t : times) t = times_cursor.read<double>();
    const std::uint64_t here = cursor.pos;
    const auto offset = cursor.read<std::int64_t>();
    // This offset also counts from its own position, and the values must come after it.
    if (offset <= 0) fail("USDC time samples: value offset " + std::to_string(offset) + " points backwards");
    Cursor values = at(here + static_cast<std::uint64_t>(offset), "time samples");
    // The values are a count and that many reps in one block, unlike dictionary values, which are
    // each reached by an offset.
    const std::uint64_t value_count = values.count(8, values.read<std::uint64_t>());
    if (value_count != count) {
      fail("USDC time samples: " + std::to_string(count) + " times but " + std::to_string(value_count) + " values");
    }
    std::vector<TimeSample> out;
    out.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) {
      if (!std::isfinite(times[i])) fail("USDC time samples: sample at a non-finite time");
      // Times must rise strictly, so equal neighbours are rejected too. The finite test comes
      // first because comparisons with NaN are false and infinities would pass this one.
      if (i > 0 && !(times[i - 1] < times[i])) fail("USDC time samples: times are not increasing");
      out.push_back({times[i], value_of(Rep{values.read<std::uint64_t>()})});
    }
    return out;
  }

  // `read_item` reads one item and advances the cursor, which lets paths, names and references
  // share this framing.
  template <class T, class ReadItem>
  ListOp<T> read_list_op(const Rep& rep, ReadItem read_item) const {
    Cursor cursor = at(rep.payload(), "list op");
    const std::uint8_t header = cursor.read<std::uint8_t>();
    ListOp<T> op;
    // Bit 1 marks the op as explicit, separately from bit 2, which says that a list of explicit
    // items follows.
    op.is_explicit = header & 1;
    // Listed in the order the lists are stored, which is not the order of the bits: the deleted
    // list (8) comes after the appended one (64). A header of 0x60 means a prepended list and then
    // an appended one, each with its own count.
    const std::pair<std::uint8_t, ListOpKind> lists[] = {
        {2, ListOpKind::explicit_items}, {4, ListOpKind::added},   {32, ListOpKind::prepended},
        {64, ListOpKind::appended},      {8, ListOpKind::deleted}, {16, ListOpKind::ordered}};
    for (const auto& [bit, kind] : lists) {
      if (!(header & bit)) continue;
      // Items differ in size, so the count is only held to one byte per item here; `read_item`
      // checks the bytes it really uses.
      const std::uint64_t count = cursor.count(1, cursor.read<std::uint64_t>());
      for (std::uint64_t i = 0; i < count; ++i) op.entries.emplace_back(kind, read_item(cursor));
    }
    return op;
  }

  Reference read_reference(Cursor& cursor, bool payload) const {
    Reference ref;
    ref.asset_path = string_at(cursor.read<std::uint32_t>(), "reference");
    const std::uint32_t path = cursor.read<std::uint32_t>();
    // An index that is out of range, unfilled or the root leaves prim_path at its default and is
    // not an error, unlike the other uses of path indexes, which go through path_at.
    if (path < paths_.size() && !paths_[path].is_empty() && !paths_[path].is_absolute_root()) ref.prim_path = paths_[path];
    // References carry an offset and scale in each supported version, payloads only from 0.8.
    // Reading them where they are absent would consume the start of the next item.
    if (!payload || minor_ >= 8) {
      ref.offset.offset = cursor.read<double>();
      ref.offset.scale = cursor.read<double>();
    }
    // Payloads have no dictionary after them, so reading one here would lose the place in a
    // payload list.
    if (!payload) ref.custom_data = read_dictionary(cursor);
    return ref;
  }

  // The text of a token, string or asset scalar, read as value_of reads it but without building
  // a Value; null for every other value.
  const std::string* scalar_text(const Rep& rep) const {
    // The pointer returned is to an entry of tokens_, also for strings and assets, so it stays
    // valid while the reader lives and declared_type_of can turn it back into a token index.
    const std::uint32_t type = rep.type();
    if (rep.is_array() || (type != t_token && type != t_string && type != t_asset)) return nullptr;
    if (depth_ >= options_.max_nesting_levels) return nullptr;  // value_of names the limit
    // An inlined payload is the index itself; otherwise it is the offset of a 4-byte index.
    const std::uint64_t index = rep.is_inlined() ? rep.payload() : at(rep.payload(), "value").read<std::uint32_t>();
    return &(type == t_string ? string_at(index, "value") : token(index, "value"));
  }

  // Any value as the model holds it; list ops and other structural values become untyped
  // lists, and types the model lacks unsupported values.
  Value value_of(const Rep& rep) const {
    // This function and read_dictionary both hold a guard, so one nested dictionary uses up two
    // levels.
    DepthGuard guard(*this);
    const std::uint32_t type = rep.type();
    if (type == t_value_block) return Value::block();
    if (!numeric_layout(type).empty()) {
      // The array test comes before the inline test, since numeric_array handles its own special
      // payloads.
      if (rep.is_array()) return numeric_array(rep);
      if (rep.is_inlined()) return inline_numeric(rep);
      const ValueType& type_row = layout(type);
      Cursor cursor = at(rep.payload(), "value");
      alignas(8) std::uint8_t element[128];
      // Out-of-line scalars use the same element layout as arrays, so quaternions get their real
      // part moved here as well. The buffer is as large as a matrix4d.
      copy_element(type, type_row, cursor.take(type_row.element_size()), element);
      return Value::numeric(type_row, element);
    }
    auto text_type = [&](const char* name) -> const ValueType& { return *find_value_type(name); };
    switch (type) {
      case t_token:
      case t_asset:
      case t_string: {
        const ValueType& row = text_type(type == t_token ? "token" : type == t_asset ? "asset" : "string");
        // Tokens and assets index the token table directly, while strings go through the string
        // table first.
        auto text_of = [&](std::uint64_t index) {
          return type == t_string ? string_at(index, "value") : token(index, "value");
        };
        if (rep.is_array()) {
          // As with numeric arrays, a zero payload means empty, so there is no count to read.
          if (rep.payload() == 0) return Value::text_array(row, {});
          Cursor cursor = at(rep.payload(), "array value");
          const std::uint64_t count = cursor.count(4, array_count(cursor));
          std::vector<std::string> items;
          items.reserve(static_cast<std::size_t>(count));
          for (std::uint64_t i = 0; i < count; ++i) items.push_back(text_of(cursor.read<std::uint32_t>()));
          return Value::text_array(row, std::move(items));
        }
        if (rep.is_inlined()) return Value::text(row, text_of(rep.payload()));
        Cursor cursor = at(rep.payload(), "value");
        return Value::text(row, text_of(cursor.read<std::uint32_t>()));
      }
      case t_dictionary: {
        // An inlined dictionary is the empty one and has no offset to follow.
        if (rep.is_inlined()) return Value::dictionary({});
        Cursor cursor = at(rep.payload(), "dictionary");
        return Value::dictionary(read_dictionary(cursor));
      }
      case t_token_vector:
      case t_string_vector: {
        Cursor cursor = at(rep.payload(), "vector value");
        std::vector<std::string> items;
        for (std::uint32_t index : index_vector(cursor)) {
          // Both vector types share one layout and differ only in the table their indexes refer
          // to.
          items.push_back(type == t_token_vector ? token(index, "vector value") : string_at(index, "vector value"));
        }
        return Value::text_array(text_type(type == t_token_vector ? "token" : "string"), std::move(items));
      }
      case t_path_vector: {
        Cursor cursor = at(rep.payload(), "vector value");
        std::vector<Value> items;
        for (std::uint32_t index : index_vector(cursor)) items.push_back(Value::path(path_at(index, "vector value").text()));
        return Value::list(std::move(items));
      }
      case t_double_vector: {
        Cursor cursor = at(rep.payload(), "vector value");
        const std::uint64_t count = cursor.count(8, cursor.read<std::uint64_t>());
        const std::uint8_t* data = cursor.take(count * 8);
        // The doubles are copied as bytes, which sidesteps the alignment of their file position.
        std::vector<unsigned char> bytes(data, data + count * 8);
        return Value::numeric_array(text_type("double"), std::move(bytes));
      }
      case t_specifier:
      case t_variability:
      case t_permission: {
        // The payload is the position in these lists, so their order is part of the format:
        // specifier 2 is "class", variability 1 is "uniform".
        static constexpr std::string_view specifiers[] = {"def", "over", "class"};
        static constexpr std::string_view variabilities[] = {"varying", "uniform"};
        static constexpr std::string_view permissions[] = {"public", "private"};
        const std::uint64_t v = rep.payload();
        const auto names = type == t_specifier ? std::span<const std::string_view>(specifiers)
                           : type == t_variability ? std::span<const std::string_view>(variabilities)
                                                   : std::span<const std::string_view>(permissions);
        if (v >= names.size()) fail("USDC value: enumerator " + std::to_string(v) + " is out of range");
        return Value::of_token(std::string(names[v]));
      }
      case t_token_list_op:
      case t_string_list_op:
      case t_path_list_op: {
        std::vector<Value> items;
        // Flattens the op: the items keep their order but lose which list they came from. Fields
        // where that matters are read with path_op, name_op or read_list_op instead.
        auto add = [&](const auto& op) {
          for (const auto& [kind, item] : op.entries) {
            if constexpr (std::is_same_v<std::decay_t<decltype(item)>, Path>) {
              items.push_back(Value::path(item.text()));
            } else {
              items.push_back(Value::of_token(item));
            }
          }
        };
        if (type == t_path_list_op) {
          add(read_list_op<Path>(rep, [&](Cursor& c) { return path_at(c.read<std::uint32_t>(), "list op"); }));
        } else {
          add(read_list_op<std::string>(rep, [&](Cursor& c) {
            const std::uint32_t i = c.read<std::uint32_t>();
            return type == t_token_list_op ? token(i, "list op") : string_at(i, "list op");
          }));
        }
        return Value::list(std::move(items));
      }
      // Keeps just the type number, so a field of a type with no case above does not stop the
      // layer from being read.
      default: return Value::unsupported(type);
    }
  }

  // ----- layer -----
  // One field of a prim's or property's field set, read as the kind of value its name calls
  // for; a value of another kind fails, naming where it was read and the field.
  struct MetadataField {
    // Holds references into the reader and is made afresh for each field in build_metadata, so it
    // must not be kept beyond that.
    const Crate& crate;
    const std::string& name;
    FieldName kind;
    Rep rep;
    std::string_view where;

    std::string text() const {
      // The short way covers token, string and asset scalars without building a Value. What is
      // left goes through value_of, which also reports the nesting limit.
      if (const std::string* t = crate.scalar_text(rep)) return *t;
      Value v = crate.value_of(rep);
      auto t = v.as_text();
      if (!t.ok()) fail("USDC " + std::string(where) + ": field " + name + ": " + t.error());
      return std::string(*t);
    }
    double number() const {
      Value v = crate.value_of(rep);
      // Tries a double first and then an integer, so a field stored as the int 24 still reads as
      // 24.0.
      if (auto d = v.as_double(); d.ok()) return *d;
      if (auto i = v.as_integer(); i.ok()) return static_cast<double>(*i);
      fail("USDC " + std::string(where) + ": field " + name + " is not a number");
    }
    bool boolean() const {
      auto b = crate.value_of(rep).as_bool();
      if (!b.ok()) fail("USDC " + std::string(where) + ": field " + name + " is not a boolean");
      return *b;
    }
    std::vector<std::string> names() const {
      const std::vector<std::string_view> views = name_views();
      return {views.begin(), views.end()};
    }
    // The same as views of the crate's tokens, or of values it keeps (valid while it lives).
    std::vector<std::string_view> name_views() const {
      // Views the tokens in place and so copies no strings. At the nesting limit it steps aside,
      // so that value_of raises the error.
      if (rep.type() == t_token_vector && crate.depth_ < crate.options_.max_nesting_levels) {
        Cursor cursor = crate.at(rep.payload(), "vector value");
        const std::uint64_t count = cursor.count(4, cursor.read<std::uint64_t>());
        std::vector<std::string_view> out;
        out.reserve(static_cast<std::size_t>(count));
        for (std::uint64_t i = 0; i < count; ++i) out.push_back(crate.token(cursor.read<std::uint32_t>(), "vector value"));
        return out;
      }
      // The views need storage that outlives this call, so the value is kept in the reader. A
      // deque is used because adding to its end does not move earlier values, as a vector would
      // when it grows.
      const Value& v = crate.kept_values_.emplace_back(crate.value_of(rep));
      auto list = v.as_text_array();
      if (!list.ok()) fail("USDC " + std::string(where) + ": field " + name + " is not a name list");
      return {list->begin(), list->end()};
    }
    ListOp<Path> path_op() const {
      if (rep.type() != t_path_list_op) fail("USDC " + std::string(where) + ": field " + name + " is not a path list op");
      return crate.read_list_op<Path>(rep, [&](Cursor& c) { return crate.path_at(c.read<std::uint32_t>(), "list op"); });
    }
    ListOp<std::string> name_op() const {
      // Token and string list ops differ only in which table their indexes refer to, and both give
      // plain names.
      if (rep.type() != t_token_list_op && rep.type() != t_string_list_op) {
        fail("USDC " + std::string(where) + ": field " + name + " is not a name list op");
      }
      return crate.read_list_op<std::string>(rep, [&](Cursor& c) -> std::string {
        const std::uint32_t i = c.read<std::uint32_t>();
        return rep.type() == t_token_list_op ? crate.token(i, "list op") : crate.string_at(i, "list op");
      });
    }
    MetadataEntry other() const { return {name, crate.value_of(rep), std::nullopt}; }
  };

  // Each field of `fieldset` into what it describes: the prim, attribute or relationship
  // given, or the layer when none is.
  void build_metadata(Layer& layer, PrimSpec* prim, AttributeSpec* attribute, RelationshipSpec* relationship,
                      std::uint32_t fieldset, std::string_view where) {
    // `fieldset` is the index of the set's first entry; the walk ends at the marker, or at the end
    // of the list for a last set without one.
    for (std::size_t f = fieldset; f < fieldsets_.size() && fieldsets_[f] != 0xFFFFFFFFu; ++f) {
      const Field& stored = fields_[fieldsets_[f]];
      const MetadataField field{*this, tokens_[stored.name], stored.kind, stored.rep, where};
      // Handled ahead of the dispatch because prims, attributes, relationships and the layer all
      // have a doc text. Callers pass at most one non-null target.
      if (field.kind == FieldName::documentation) {
        std::string doc = field.text();
        if (prim) prim->doc = doc;
        else if (attribute) attribute->doc = doc;
        else if (relationship) relationship->doc = doc;
        else layer.metadata.doc = doc;
        continue;
      }
      if (prim) {
        build_prim_field(*prim, field);
      } else if (attribute) {
        // The fields common to both property kinds are tried first; false means that the field is
        // still to be handled.
        if (!build_property_field(*attribute, field)) build_attribute_field(*attribute, field);
      } else if (relationship) {
        if (!build_property_field(*relationship, field)) build_relationship_field(*relationship, field);
      } else {
        build_layer_field(layer, field);
      }
    }
  }

  void build_layer_field(Layer& layer, const MetadataField& field) {
    LayerMetadata& m = layer.metadata;
    if (field.kind == FieldName::default_prim) { m.default_prim = field.text(); return; }
    if (field.kind == FieldName::up_axis) { m.up_axis = field.text(); return; }
    if (field.kind == FieldName::start_time_code) { m.start_time_code = field.number(); return; }
    if (field.kind == FieldName::end_time_code) { m.end_time_code = field.number(); return; }
    if (field.kind == FieldName::time_codes_per_second) { m.time_codes_per_second = field.number(); return; }
    if (field.kind == FieldName::frames_per_second) { m.frames_per_second = field.number(); return; }
    if (field.kind == FieldName::meters_per_unit) { m.meters_per_unit = field.number(); return; }
    // Only remembered here, as the root prims do not exist yet; link_prims applies the order
    // later.
    if (field.kind == FieldName::prim_children) { root_children_ = field.name_views(); return; }
    if (field.kind == FieldName::sub_layers) {
      for (const std::string& asset : field.names()) m.sub_layers.push_back({asset, {}});
      return;
    }
    if (field.kind == FieldName::sub_layer_offsets) {
      Cursor cursor = at(field.rep.payload(), "subLayerOffsets");
      const std::uint64_t count = cursor.count(16, cursor.read<std::uint64_t>());
      // Offsets pair up by position with the sublayers read so far from this field set. An offset
      // with no sublayer at its position is read and dropped.
      for (std::uint64_t i = 0; i < count; ++i) {
        // Brace initialisation evaluates from left to right, so the first double read goes into
        // the first member.
        LayerOffset offset{cursor.read<double>(), cursor.read<double>()};
        if (i < m.sub_layers.size()) m.sub_layers[i].offset = offset;
      }
      return;
    }
    if (field.kind == FieldName::prim_order) { layer.root_order = field.names(); return; }
    m.other.push_back(field.other());
  }

  void build_prim_field(PrimSpec& prim, const MetadataField& field) {
    const Rep rep = field.rep;
    if (field.kind == FieldName::specifier) {
      // The enumerator is taken straight from the payload: 0 def, 1 over, 2 class.
      const std::uint64_t v = rep.payload();
      if (v > 2) fail("USDC " + std::string(field.where) + ": specifier " + std::to_string(v) + " is out of range");
      prim.specifier = v == 0 ? Specifier::def : v == 1 ? Specifier::over : Specifier::class_;
      return;
    }
    if (field.kind == FieldName::type_name) { prim.type_name = field.text(); return; }
    if (field.kind == FieldName::active) { prim.active = field.boolean(); return; }
    if (field.kind == FieldName::instanceable) { prim.instanceable = field.boolean(); return; }
    if (field.kind == FieldName::kind) { prim.kind = field.text(); return; }
    if (field.kind == FieldName::api_schemas) { prim.api_schemas = field.name_op(); return; }
    if (field.kind == FieldName::variant_set_names) { prim.variant_set_names = field.name_op(); return; }
    if (field.kind == FieldName::inherits) { prim.inherits = field.path_op(); return; }
    if (field.kind == FieldName::specializes) { prim.specializes = field.path_op(); return; }
    if (field.kind == FieldName::prim_children || field.kind == FieldName::properties || field.kind == FieldName::variant_set_children || field.kind == FieldName::variant_children) {
      // The child names are kept under the prim being built, so building_prim_ has to be set
      // before its metadata is read. The other lists are dropped: properties and variants are
      // found from their own specs.
      if (field.kind == FieldName::prim_children) child_names_[building_prim_] = field.name_views();
      return;
    }
    if (field.kind == FieldName::prim_order) { prim.child_order = field.names(); return; }
    if (field.kind == FieldName::property_order) { prim.property_order = field.names(); return; }
    if (field.kind == FieldName::references) {
      if (rep.type() != t_reference_list_op) fail("USDC " + std::string(field.where) + ": references are not a reference list op");
      prim.references = read_list_op<Reference>(rep, [&](Cursor& c) { return read_reference(c, false); });
      return;
    }
    if (field.kind == FieldName::payload) { read_payload(prim, field); return; }
    if (field.kind == FieldName::variant_selection) { read_variant_selections(prim, field); return; }
    prim.other.push_back(field.other());
  }

  // A payload list op, or one payload that becomes the explicit list.
  void read_payload(PrimSpec& prim, const MetadataField& field) const {
    const Rep rep = field.rep;
    if (rep.type() == t_payload_list_op) {
      prim.payload = read_list_op<Reference>(rep, [&](Cursor& c) { return read_reference(c, true); });
    } else if (rep.type() == t_payload) {
      Cursor cursor = at(rep.payload(), "payload");
      // The payload's bytes are the same as one item of a payload list, so the same reader serves
      // both.
      prim.payload.set(ListOpKind::explicit_items, {read_reference(cursor, true)});
    } else {
      fail("USDC " + std::string(field.where) + ": payload has crate type " + std::to_string(rep.type()));
    }
  }

  void read_variant_selections(PrimSpec& prim, const MetadataField& field) const {
    if (field.rep.type() != t_variant_selection_map) fail("USDC " + std::string(field.where) + ": variantSelection is not a map");
    Cursor cursor = at(field.rep.payload(), "variantSelection");
    // An entry is two 4-byte string indexes, the set's name and then the variant's.
    const std::uint64_t count = cursor.count(8, cursor.read<std::uint64_t>());
    for (std::uint64_t i = 0; i < count; ++i) {
      // Two separate statements fix the reading order, which would be open if both reads were
      // arguments of one call.
      std::string set = string_at(cursor.read<std::uint32_t>(), "variantSelection");
      std::string variant = string_at(cursor.read<std::uint32_t>(), "variantSelection");
      prim.variant_selections.emplace_back(std::move(set), std::move(variant));
    }
  }

  // The fields attributes and relationships share; false when `field` is neither.
  template <class PropertySpec>
  static bool build_property_field(PropertySpec& property, const MetadataField& field) {
    if (field.kind == FieldName::variability) {
      // Any payload other than 1 counts as varying, whereas value_of rejects variabilities above
      // 1.
      property.variability = field.rep.payload() == 1 ? Variability::uniform : Variability::varying;
      return true;
    }
    if (field.kind == FieldName::custom) {
      property.custom = field.boolean();
      return true;
    }
    return false;
  }

  static void build_relationship_field(RelationshipSpec& relationship, const MetadataField& field) {
    if (field.kind == FieldName::target_paths) { relationship.targets = field.path_op(); return; }
    // Dropped, because the targets are taken from targetPaths.
    if (field.kind == FieldName::target_children) return;
    relationship.other.push_back(field.other());
  }

  void build_attribute_field(AttributeSpec& attribute, const MetadataField& field) const {
    const Rep rep = field.rep;
    const std::string_view where = field.where;
    if (field.kind == FieldName::type_name) return;  // read first, in build_attribute
    if (field.kind == FieldName::default_value) {
      // Needs the attribute's type and array flag, which build_property_specs sets before it reads
      // the field set.
      attribute.default_value = typed(value_of(rep), attribute, where);
      return;
    }
    if (field.kind == FieldName::time_samples) {
      if (rep.type() != t_time_samples) fail("USDC " + std::string(where) + ": timeSamples has crate type " + std::to_string(rep.type()));
      attribute.time_samples = read_time_samples(rep);
      // Each sample is moved out, checked against the declared type and put back, so samples obey
      // the same rule as the default value.
      for (TimeSample& sample : attribute.time_samples) sample.value = typed(std::move(sample.value), attribute, where);
      // Set even when the list is empty, so an attribute with empty samples differs from one with
      // none.
      attribute.has_time_samples = true;
      return;
    }
    if (field.kind == FieldName::connection_paths) { attribute.connections = field.path_op(); return; }
    if (field.kind == FieldName::connection_children) return;
    if (field.kind == FieldName::interpolation) { attribute.interpolation = field.text(); return; }
    if (field.kind == FieldName::element_size) {
      auto v = value_of(rep).as_integer();
      if (!v.ok()) fail("USDC " + std::string(where) + ": elementSize is not an integer");
      attribute.element_size = static_cast<std::int32_t>(*v);
      return;
    }
    attribute.other.push_back(field.other());
  }

  // A value under its attribute's declared type: the crate stores layouts (float3), the
  // attribute names roles (color3f).
  Value typed(Value value, const AttributeSpec& attribute, std::string_view where) const {
    // A block or an unsupported value has no layout to compare and passes through as it is.
    if (value.is_block() || value.unsupported_type() != 0) return value;
    const ValueType* type = value.type();
    // The base name and the array flag must both match: a float3 array suits color3f[] but neither
    // color3f nor double3[]. Lists have no value type and fail here.
    const bool same_layout = type != nullptr && value.is_array() == attribute.is_array &&
                             type->base_name == attribute.type->base_name;
    if (!same_layout) {
      fail("USDC " + std::string(where) + ": value of type " + value.type_name() + " does not match its type " +
           attribute.type_name());
    }
    // The layouts are equal at this point, so only the type needs to change.
    return type == attribute.type ? value : value.retyped(*attribute.type);
  }

  // The text of the first field of `fieldset` of the given name that holds text, or null;
  // `scratch` holds it when it is not one of the crate's tokens.
  const std::string* field_text(std::uint32_t fieldset, FieldName field, std::string& scratch) const {
    for (std::size_t f = fieldset; f < fieldsets_.size() && fieldsets_[f] != 0xFFFFFFFFu; ++f) {
      const Field& stored = fields_[fieldsets_[f]];
      if (stored.kind != field) continue;
      // Usually returns a pointer into tokens_, leaving `scratch` untouched. In the other case the
      // caller must keep `scratch` alive for as long as it uses the pointer.
      if (const std::string* text = scalar_text(stored.rep)) return text;
      const Value value = value_of(stored.rep);
      auto t = value.as_text();
      // A field of the right name whose value is not text is passed over, and the search goes on.
      if (t.ok()) {
        scratch = std::string(*t);
        return &scratch;
      }
    }
    return nullptr;
  }

  // An attribute's type from its typeName text ("point3f[]"); a null type when unknown.
  struct DeclaredType {
    const ValueType* type = nullptr;
    bool is_array = false;
  };
  static DeclaredType declared_type(std::string_view text) {
    // "point3f[]" is looked up as "point3f" with is_array set.
    const bool array = text.ends_with("[]");
    if (array) text.remove_suffix(2);
    return {find_value_type(text), array};
  }
  // The same for a typeName text, once per token: attributes share a few type names.
  DeclaredType declared_type_of(const std::string* text) {
    if (text == nullptr) return declared_type("");
    // The address shows whether the text is an entry of the token table. Text from elsewhere, such
    // as field_text's scratch, has no index to cache under and is looked up each time.
    if (tokens_.empty() || text < tokens_.data() || text >= tokens_.data() + tokens_.size()) return declared_type(*text);
    if (declared_types_.empty()) declared_types_.resize(tokens_.size());
    // The distance from the start of the table is the token index. Unknown types are cached too,
    // as a filled entry with a null type, so they are not searched for again.
    std::optional<DeclaredType>& known = declared_types_[static_cast<std::size_t>(text - tokens_.data())];
    if (!known) known = declared_type(*text);
    return *known;
  }

  // The prim specs of the layer being built, found by path.
  struct PrimIndex {
    // Path text to prim index. Besides finding owners it exposes duplicate prim specs.
    std::unordered_map<std::string, std::uint32_t> by_text;  // the layer keeps this one
    // Holds no_path where a path has no prim spec.
    std::vector<std::uint32_t> prim_at_path;                 // by path index, beside `by_text`
    // The reverse direction, with one entry per prim in the order of layer.prims.
    std::vector<std::uint32_t> path_of_prim;
  };

  // The prim spec at the path that `path_index` was appended to: looked up by index, and by
  // text when the index finds none (as for paths listed twice), so both give the same prim.
  std::optional<std::uint32_t> owner_prim(const PrimIndex& prims, std::uint32_t path_index, const Path& path) const {
    // For the property /A/B.size both routes lead to the prim at /A/B. The index route skips
    // building and hashing the text, and the text route also serves variant selections, whose
    // recorded parent is no_path.
    const std::uint32_t parent = path_parents_[path_index];
    if (parent != no_path && prims.prim_at_path[parent] != no_path) return prims.prim_at_path[parent];
    auto it = prims.by_text.find((path.is_property() ? path.prim_path() : path.parent()).text());
    if (it == prims.by_text.end()) return std::nullopt;
    return it->second;
  }

  // The layer metadata and every prim spec (variants are prims too), in spec order.
  void build_prim_specs(Layer& layer, PrimIndex& prims) {
    // The spec types used here are 6 for a prim, 10 for a variant, 7 for the pseudo-root, 1 for an
    // attribute and 8 for a relationship.
    const auto prim_specs = static_cast<std::size_t>(
        std::count_if(specs_.begin(), specs_.end(), [](const Spec& spec) { return spec.type == 6 || spec.type == 10; }));
    layer.prims.reserve(prim_specs);
    // Indexed by prim number while metadata is read, so it needs its full size now; each counted
    // spec below either adds one prim or fails.
    child_names_.resize(prim_specs);
    prims.path_of_prim.reserve(prim_specs);
    prims.by_text.reserve(prim_specs);
    for (const Spec& spec : specs_) {
      const Path& path = paths_[spec.path];
      if (spec.type == 7) {  // pseudo-root: layer metadata
        build_metadata(layer, nullptr, nullptr, nullptr, spec.fieldset, "layer");
        continue;
      }
      if (spec.type != 6 && spec.type != 10) continue;
      if (!path.is_absolute() || path.is_property() || path.is_absolute_root()) fail("USDC SPECS: prim spec at " + path.text());
      const auto prim_index = static_cast<std::uint32_t>(layer.prims.size());
      // Compared by text, so two specs for one path are caught even when they use different path
      // indexes.
      if (!prims.by_text.emplace(path.text(), prim_index).second) fail("USDC SPECS: two prim specs at " + path.text());
      prims.prim_at_path[spec.path] = prim_index;
      prims.path_of_prim.push_back(static_cast<std::uint32_t>(spec.path));
      PrimSpec prim;
      prim.path = path;
      const std::string_view name = path.name();
      // A variant's name is the part between '=' and the closing brace. In {look=red}, 10
      // characters with '=' at 5, it is 10 - 5 - 2 = 3 characters from position 6: "red".
      prim.name = std::string(spec.type == 10 ? name.substr(name.find('=') + 1, name.size() - name.find('=') - 2) : name);
      layer.prims.push_back(std::move(prim));
      // Tells build_prim_field which slot of child_names_ belongs to the metadata read next.
      building_prim_ = prim_index;
      build_metadata(layer, &layer.prims.back(), nullptr, nullptr, spec.fieldset, path.text());
    }
  }

  // Adds variant prim `variant` to its owner's variant set.
  void add_variant(Layer& layer, const PrimIndex& prims, std::uint32_t variant) const {
    const Path& path = layer.prims[variant].path;
    // Runs after all prim specs are built, so the owner may come later in the file than its
    // variant.
    const auto owner = owner_prim(prims, prims.path_of_prim[variant], path);
    if (!owner) fail("USDC SPECS: variant " + path.text() + " has no prim");
    const std::string_view selection = path.name();
    // The part between the opening brace and '=': four characters from position 1 in {look=red},
    // giving "look".
    const std::string set(selection.substr(1, selection.find('=') - 1));
    PrimSpec& owner_spec = layer.prims[*owner];
    auto set_it = std::find_if(owner_spec.variant_sets.begin(), owner_spec.variant_sets.end(),
                               [&](const VariantSetSpec& s) { return s.name == set; });
    if (set_it == owner_spec.variant_sets.end()) {
      owner_spec.variant_sets.push_back({set, {}});
      // The iterator is taken anew because push_back may have moved the elements.
      set_it = owner_spec.variant_sets.end() - 1;
    }
    set_it->variants.push_back({layer.prims[variant].name, variant});
  }

  // The parent's name list first (each child once, at its first mention), then the unlisted
  // children in spec order. Linear in the child count: a prim may have many thousands.
  static std::vector<std::uint32_t> ordered_children(const Layer& layer, std::vector<std::uint32_t> list,
                                                     const std::vector<std::string_view>* names) {
    // With no list from the parent, the children stay in spec order.
    if (names == nullptr) return list;
    // Most parents list their children in spec order: nothing to move then.
    const auto same_name = [&](std::size_t k) { return std::string_view(layer.prims[list[k]].name) == (*names)[k]; };
    // Counts how many leading children already match the list; a full match on both sides returns
    // without building the map below.
    std::size_t in_order = 0;
    while (in_order < list.size() && in_order < names->size() && same_name(in_order)) ++in_order;
    if (in_order == list.size() && in_order == names->size()) return list;
    // Name to position in `list`. The keys are views of names in layer.prims, which stays
    // unchanged meanwhile.
    std::unordered_map<std::string_view, std::size_t> position;
    position.reserve(list.size());
    for (std::size_t k = 0; k < list.size(); ++k) position.emplace(layer.prims[list[k]].name, k);
    std::vector<bool> placed(list.size(), false);
    std::vector<std::uint32_t> out;
    out.reserve(list.size());
    // Example: children A, B, C and the names C, X, A, C give C and A here, and B is added after
    // them. The unknown X and the second C are skipped.
    for (const std::string_view name : *names) {
      auto it = position.find(name);
      if (it == position.end() || placed[it->second]) continue;
      placed[it->second] = true;
      out.push_back(list[it->second]);
    }
    for (std::size_t k = 0; k < list.size(); ++k) {
      if (!placed[k]) out.push_back(list[k]);
    }
    return out;
  }

  // Root prims, children and variant sets, in the order the parents list them.
  void link_prims(Layer& layer, const PrimIndex& prims) const {
    // Gathered apart from the prims, in spec order, so each prim's list can be arranged in one go
    // at the end.
    std::vector<std::vector<std::uint32_t>> children(layer.prims.size());
    std::vector<std::uint32_t> roots;
    for (std::uint32_t i = 0; i < layer.prims.size(); ++i) {
      const Path& path = layer.prims[i].path;
      // Variants are attached to a variant set of their owner and do not appear among its
      // children.
      if (path.is_variant_selection()) {
        add_variant(layer, prims, i);
        continue;
      }
      const std::uint32_t parent_index = path_parents_[prims.path_of_prim[i]];
      // Where no parent index was recorded, the parent is worked out from the path itself.
      const Path parent = parent_index != no_path ? paths_[parent_index] : path.parent();
      if (parent.is_absolute_root()) {
        roots.push_back(i);
        continue;
      }
      const auto owner = owner_prim(prims, prims.path_of_prim[i], path);
      if (!owner) fail("USDC SPECS: prim " + path.text() + " has no parent spec");
      // A prim inside a variant goes to the variant's own prim, because its parent path is the
      // selection.
      children[*owner].push_back(i);
    }
    layer.root_prims = ordered_children(layer, std::move(roots), root_children_ ? &*root_children_ : nullptr);
    for (std::uint32_t i = 0; i < layer.prims.size(); ++i) {
      if (children[i].empty()) continue;  // nothing to order
      const auto& names = child_names_[i];
      layer.prims[i].children = ordered_children(layer, std::move(children[i]), names ? &*names : nullptr);
    }
  }

  // Every attribute and relationship spec, into its prim.
  void build_property_specs(Layer& layer, const PrimIndex& prims) {
    // Each property's prim first, so that every prim's lists are sized once.
    constexpr std::uint32_t not_property = no_path - 1;
    // Two marker values stand in for an owner: no_path where no prim was found, and not_property
    // where the path is no property path. The errors are raised in the second loop, so the first
    // faulty spec in file order is the one reported.
    std::vector<std::uint32_t> owners(specs_.size(), no_path);
    std::vector<std::uint32_t> attribute_counts(layer.prims.size(), 0), relationship_counts(layer.prims.size(), 0);
    for (std::size_t s = 0; s < specs_.size(); ++s) {
      const Spec& spec = specs_[s];
      if (spec.type != 1 && spec.type != 8) continue;
      const Path& path = paths_[spec.path];
      if (!path.is_property()) {
        owners[s] = not_property;
        continue;
      }
      if (const auto owner = owner_prim(prims, spec.path, path)) {
        owners[s] = *owner;
        // Picks one of the two count arrays and raises the owner's entry.
        ++(spec.type == 8 ? relationship_counts : attribute_counts)[*owner];
      }
    }
    for (std::size_t p = 0; p < layer.prims.size(); ++p) {
      layer.prims[p].attributes.reserve(attribute_counts[p]);
      layer.prims[p].relationships.reserve(relationship_counts[p]);
    }
    for (std::size_t s = 0; s < specs_.size(); ++s) {
      const Spec& spec = specs_[s];
      if (spec.type != 1 && spec.type != 8) continue;
      const Path& path = paths_[spec.path];
      if (owners[s] == not_property) fail("USDC SPECS: property spec at " + path.text());
      if (owners[s] == no_path) fail("USDC SPECS: property " + path.text() + " has no prim spec");
      PrimSpec& prim = layer.prims[owners[s]];
      std::string name(path.name());
      // Attributes and relationships share one set of names within a prim, so both lists are
      // searched.
      if (prim.find_attribute(name) || prim.find_relationship(name)) fail("USDC SPECS: two property specs at " + path.text());
      if (spec.type == 8) {
        RelationshipSpec& rel = prim.relationships.emplace_back();
        rel.name = std::move(name);
        build_metadata(layer, nullptr, nullptr, &rel, spec.fieldset, path.text());
        continue;
      }
      // The reference stays valid while the fields are read, as nothing more is added to this list
      // until the next spec.
      AttributeSpec& attribute = prim.attributes.emplace_back();
      attribute.name = std::move(name);
      // Must live as long as type_name, which may point at it and is used again for the error
      // text.
      std::string scratch;
      // The type is fetched ahead of the other fields, because defaults and samples are checked
      // against it and may come earlier in the set.
      const std::string* type_name = field_text(spec.fieldset, FieldName::type_name, scratch);
      const DeclaredType declared = declared_type_of(type_name);
      attribute.is_array = declared.is_array;
      attribute.type = declared.type;
      if (attribute.type == nullptr) {
        std::string_view text = type_name ? std::string_view(*type_name) : std::string_view();
        // The message names the element type without its brackets.
        if (declared.is_array) text.remove_suffix(2);
        fail("USDC SPECS: attribute " + path.text() + " has unknown type \"" + std::string(text) + "\"");
      }
      build_metadata(layer, nullptr, &attribute, nullptr, spec.fieldset, path.text());
    }
  }

  Layer build_layer() {
    Layer layer;
    layer.identifier = options_.identifier;
    PrimIndex prims;
    // Covers each path index with no_path up front, so owner_prim can look up a parent that has no
    // spec.
    prims.prim_at_path.assign(paths_.size(), no_path);
    // All prims must exist before they are linked or given properties, since an owner may follow
    // its dependants in the file. The text index is given to the layer last, because owner_prim
    // still searches it until then.
    build_prim_specs(layer, prims);
    link_prims(layer, prims);
    build_property_specs(layer, prims);
    layer.set_index(std::move(prims.by_text));
    return layer;
  }

  struct Field {
    // A token index, checked by read_fields.
    std::uint32_t name = 0;
    FieldName kind = FieldName::other;
    Rep rep{0};
  };
  struct Spec {
    // `fieldset` is the index in fieldsets_ where the set begins, not a set number.
    std::uint32_t path = 0, fieldset = 0, type = 0;
  };

  // Not owned; the caller's bytes must stay in place during the read.
  std::span<const std::uint8_t> bytes_;
  const CrateOptions& options_;
  // Null when the caller offers no owner, in which case numeric arrays are copied.
  std::shared_ptr<const void> options_owner_;
  int major_ = 0, minor_ = 0;
  // The current nesting of value reads, mutable because the const readers keep it through
  // DepthGuard.
  mutable std::uint32_t depth_ = 0;
  // LZ4 output of integer arrays, reused from one array to the next.
  mutable std::vector<std::uint8_t> scratch_;
  std::unordered_map<std::string, Section> sections_;
  // Must not change after read_tokens: name lists view these strings, and declared_type_of works
  // from their addresses.
  std::vector<std::string> tokens_;
  std::vector<std::uint32_t> strings_;
  std::vector<Field> fields_;
  std::vector<std::uint32_t> fieldsets_;
  std::vector<Path> paths_;
  // The path each path was appended to, by path index (none for the root), so specs find their
  // owners without building and hashing path texts.
  static constexpr std::uint32_t no_path = 0xFFFFFFFFu;
  std::vector<std::uint32_t> path_parents_;
  std::vector<Spec> specs_;
  std::vector<std::optional<DeclaredType>> declared_types_;  // by token index, once read
  // Without a value when the layer has no primChildren field, which leaves the root prims in spec
  // order.
  std::optional<std::vector<std::string_view>> root_children_;
  // The primChildren list of each prim spec, by prim index, and the prim being built.
  std::vector<std::optional<std::vector<std::string_view>>> child_names_;
  std::uint32_t building_prim_ = 0;
  // Values that name lists view into.
  mutable std::deque<Value> kept_values_;
};

}  // namespace

// Looks at the 8-byte signature alone, so true does not mean that the file can be read; the
// version and sizes are checked in read_usdc.
bool looks_like_usdc(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= 8 && std::memcmp(bytes.data(), "PXR-USDC", 8) == 0;
}

base::Result<std::vector<std::int32_t>> decode_usd_integers32(std::span<const std::uint8_t> coded, std::uint64_t count) {
  // Keeps the internal exception from leaving the function; data that is too short for `count`
  // becomes an error result.
  try {
    return decode_integer_coding<std::int32_t>(coded, count, "integers");
  } catch (const CrateFailure& failure) {
    return base::make_error(failure.message);
  }
}

base::Result<std::vector<std::int64_t>> decode_usd_integers64(std::span<const std::uint8_t> coded, std::uint64_t count) {
  try {
    return decode_integer_coding<std::int64_t>(coded, count, "integers");
  } catch (const CrateFailure& failure) {
    return base::make_error(failure.message);
  }
}

base::Result<Layer> read_usdc(std::span<const std::uint8_t> bytes, const CrateOptions& options) {
  try {
    // The reader is gone when this returns, so the layer owns its names as strings. Array values
    // may still refer to the file bytes, which the owner in `options` keeps alive.
    Crate crate(bytes, options);
    return crate.run();
  } catch (const CrateFailure& failure) {
    // Running out of memory is reported like a malformed file, since the sizes requested depend on
    // the input.
    return base::make_error(failure.message);
  } catch (const std::bad_alloc&) {
    return base::make_error("USDC layer does not fit in memory");
  }
}

}  // namespace korvaine::usd

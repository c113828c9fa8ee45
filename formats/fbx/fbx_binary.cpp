/*
 * Reads binary FBX data into a tree of elements, in two stages. parse_binary takes the version,
 * byte order and offset width from the header, then parse_list walks the nested records and hands
 * each property list to parse_values. Raw arrays are copied out during that walk, while deflated
 * ones only keep a pointer into the input, so the input bytes must stay alive until
 * inflate_pending_arrays has unpacked them, possibly on several threads. One ReadContext is passed
 * through both stages and holds the limits, the running totals and the making of error messages.
 */
#include <libdeflate.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "formats/fbx/fbx_elements_internal.h"
#include "libs/base/huge_pages.h"
#include "libs/base/parallel.h"

namespace korvaine::fbx::detail {
namespace {

// Swaps from both ends towards the middle, so 01 02 03 04 becomes 04 03 02 01 and a single byte
// stays as it is. The size must be at least 1, because size - 1 is unsigned.
void swap_bytes(void* data, std::size_t size) {
  auto* p = static_cast<unsigned char*>(data);
  for (std::size_t a = 0, b = size - 1; a < b; ++a, --b) std::swap(p[a], p[b]);
}

template <class T>
void swap_each(std::vector<T>& list) {
  for (T& v : list) swap_bytes(&v, sizeof(T));
}

// The elements of an unpacked array of a big-endian file, turned to this machine's order.
void swap_array(Value& value) {
  // Only the vector that matches the value's type has elements, so the other loops do nothing.
  // Bool arrays are left out because single bytes have no order.
  swap_each(value.af32), swap_each(value.af64), swap_each(value.ai32), swap_each(value.ai64);
}

void swap_raw_arrays(std::vector<Element>& elements) {
  for (Element& element : elements) {
    for (Value& value : element.values) {
      // A packed array has no elements yet; unpack_one turns it after inflation. Each array must
      // be turned exactly once, since a second swap would restore the file's order.
      if (value.is_array() && !value.packed) swap_array(value);
    }
    swap_raw_arrays(element.children);
  }
}

constexpr char binary_magic[] = "Kaydara FBX Binary  ";  // then NUL, 0x1A, 0x00
// Bytes 0 to 22 are the magic with its three trailing bytes, and the four-byte version at 23 ends
// the header at 27.
constexpr std::size_t header_size = 27;

struct BinaryParser {
  // A view, not a copy: the packed pointers stored in values point into this memory.
  std::span<const std::byte> bytes;
  ReadContext& context;
  std::uint32_t version = 0;
  bool wide = false;        // 64-bit record offsets
  bool big_endian = false;  // every number stored most significant byte first

  // Goes through memcpy because numbers in the file follow names and strings of odd length and so
  // may be unaligned. There is no bounds check here; callers first prove that sizeof(T) bytes are
  // left at this offset.
  template <class T>
  T load(std::uint64_t at) const {
    T value;
    std::memcpy(&value, bytes.data() + at, sizeof(T));
    if (big_endian) swap_bytes(&value, sizeof(T));
    return value;
  }

  base::Result<void> parse_values(std::uint64_t pos, std::uint64_t end, std::uint64_t count,
                                  Element& element);
  // Here pos is both input and output: it moves past the records read, including the closing empty
  // one.
  base::Result<void> parse_list(std::uint64_t& pos, std::uint64_t end, std::uint32_t depth,
                                std::vector<Element>& out, bool top);
};

// The codes are the same six that parse_values accepts as arrays, so the 0 is not reached from
// there.
std::size_t element_size(char code) {
  switch (code) {
    case 'f': case 'i': return 4;
    case 'd': case 'l': return 8;
    case 'b': case 'c': return 1;
    default: return 0;
  }
}

base::Result<void> BinaryParser::parse_values(std::uint64_t pos, std::uint64_t end,
                                              std::uint64_t count, Element& element) {
  // A property takes at least its one-byte type code, so 10 bytes cannot hold 11 properties.
  // Testing this before reserve keeps a false count from asking for a huge allocation.
  if (count > (end - pos)) return context.fail("property count exceeds the record", pos);
  element.values.reserve(count);
  for (std::uint64_t k = 0; k < count; ++k) {
    if (pos >= end) return context.fail("property list is truncated", pos);
    char code = static_cast<char>(bytes[pos]);
    std::uint64_t at = pos + 1;
    Value value;
    // Compares with the bytes left instead of adding n to the offset, so a large n cannot
    // overflow. The subtraction cannot wrap either, as pos < end means at <= end.
    auto need = [&](std::uint64_t n) { return n <= end - at; };
    switch (code) {
      // The four integer codes leave value.type at its default and widen into the same field, so
      // their stored width is not kept.
      case 'Y':
        if (!need(2)) return context.fail("property list is truncated", pos);
        value.i = load<std::int16_t>(at), at += 2;
        break;
      case 'C':
        if (!need(1)) return context.fail("property list is truncated", pos);
        // Any nonzero byte becomes 1.
        value.i = load<std::uint8_t>(at) != 0, at += 1;
        break;
      case 'I':
        if (!need(4)) return context.fail("property list is truncated", pos);
        value.i = load<std::int32_t>(at), at += 4;
        break;
      case 'L':
        if (!need(8)) return context.fail("property list is truncated", pos);
        value.i = load<std::int64_t>(at), at += 8;
        break;
      case 'F':
        if (!need(4)) return context.fail("property list is truncated", pos);
        value.type = ValueType::Float, value.f = load<float>(at), at += 4;
        break;
      case 'D':
        if (!need(8)) return context.fail("property list is truncated", pos);
        value.type = ValueType::Float, value.f = load<double>(at), at += 8;
        break;
      case 'S':
      case 'R': {
        if (!need(4)) return context.fail("property list is truncated", pos);
        std::uint32_t length = load<std::uint32_t>(at);
        at += 4;
        if (!need(length)) return context.fail("string runs past its record", pos);
        // Charged before the copy, so a refused charge ends the read before the string is
        // allocated.
        if (auto charged = context.charge(length, pos); !charged) return std::move(charged).take_error();
        value.type = code == 'S' ? ValueType::String : ValueType::Bytes;
        value.s.assign(reinterpret_cast<const char*>(bytes.data() + at), length);
        at += length;
        break;
      }
      case 'f': case 'd': case 'l': case 'i': case 'b': case 'c': {
        // An array starts with three 32-bit numbers: element count, encoding and stored byte
        // count.
        if (!need(12)) return context.fail("property list is truncated", pos);
        std::uint32_t length = load<std::uint32_t>(at);
        std::uint32_t encoding = load<std::uint32_t>(at + 4);
        std::uint32_t packed = load<std::uint32_t>(at + 8);
        at += 12;
        if (length > context.options.max_array_elements) {
          return context.fail("array of " + std::to_string(length) + " elements exceeds the limit of " +
                                  std::to_string(context.options.max_array_elements),
                              pos);
        }
        // Computed in 64 bits: the largest 32-bit count times 8 stays below 2^35, so this cannot
        // overflow. The charge covers the unpacked size, even for an array that is inflated later.
        std::uint64_t size = std::uint64_t{length} * element_size(code);
        if (auto charged = context.charge(size, pos); !charged) return std::move(charged).take_error();
        if (!need(packed)) return context.fail("array data runs past its record", pos);
        value.type = code == 'f'   ? ValueType::ArrayF32
                     : code == 'd' ? ValueType::ArrayF64
                     : code == 'l' ? ValueType::ArrayI64
                     : code == 'i' ? ValueType::ArrayI32
                                   : ValueType::ArrayBool;
        value.count = length;
        // Deflate cannot expand beyond about 1032:1, so a larger declared size is a lie that
        // would only cost memory.
        if (encoding == 1 && size > std::uint64_t{packed} * 1032 + 64) {
          return context.fail("compressed array is too small for its declared size", pos);
        }
        if (encoding == 0) {
          if (packed != size) return context.fail("raw array size does not match its element count", pos);
          // Raw elements are copied in the file's byte order; parse_binary turns them once the
          // whole tree has been read.
          const std::byte* data = bytes.data() + at;
          // An empty array's data() may be null, which memcpy must not see.
          if (size > 0) switch (value.type) {
            case ValueType::ArrayF32: value.af32.resize(length); std::memcpy(value.af32.data(), data, size); break;
            case ValueType::ArrayF64: value.af64.resize(length); std::memcpy(value.af64.data(), data, size); break;
            case ValueType::ArrayI64: value.ai64.resize(length); std::memcpy(value.ai64.data(), data, size); break;
            case ValueType::ArrayI32: value.ai32.resize(length); std::memcpy(value.ai32.data(), data, size); break;
            default: value.abool.resize(length); std::memcpy(value.abool.data(), data, size); break;
          }
        } else if (encoding == 1) {
          // Inflated arrays together stay within a budget set by the file's own size.
          if (size > context.inflate_limit || context.inflated > context.inflate_limit - size) {
            return context.fail("FBX arrays exceed the memory limit of " + std::to_string(context.inflate_limit) +
                                    " bytes",
                                pos);
          }
          context.inflated += size;
          // A non-null packed pointer marks the array as pending for collect_pending. The
          // property's offset is kept with it so that a later inflation error can still name its
          // place in the file.
          value.packed = bytes.data() + at;
          value.packed_bytes = packed;
          value.packed_offset = pos;
        } else {
          return context.fail("array encoding " + std::to_string(encoding) + " is unknown", pos);
        }
        at += packed;
        break;
      }
      default:
        return context.fail("property type code " + std::to_string(static_cast<unsigned char>(code)) +
                                " is unknown",
                            pos);
    }
    element.values.push_back(std::move(value));
    // Advanced only after the whole property is decoded, so the errors above report where the
    // property starts.
    pos = at;
  }
  // Bytes left over after the last property are ignored, since parse_list finds the children from
  // the declared byte length.
  return {};
}

// Reads sibling records until an empty record or the end of the range, and calls itself for
// children with the range cut to the parent's end. The depth limit bounds this recursion, and with
// it the other functions that recurse over the finished tree.
base::Result<void> BinaryParser::parse_list(std::uint64_t& pos, std::uint64_t end,
                                            std::uint32_t depth, std::vector<Element>& out,
                                            bool top) {
  if (depth > context.options.max_nesting_depth) {
    return context.fail("nesting exceeds the limit of " +
                            std::to_string(context.options.max_nesting_depth) + " levels",
                        pos);
  }
  // Three offsets or counts and a one-byte name length: 3 * 8 + 1 = 25 or 3 * 4 + 1 = 13.
  const std::uint64_t head = wide ? 25 : 13;
  while (pos < end) {
    if (end - pos < head) {
      if (top) return {};  // the footer or trailing padding
      return context.fail("record header is truncated", pos);
    }
    std::uint64_t end_offset, num_values, values_bytes;
    if (wide) {
      end_offset = load<std::uint64_t>(pos);
      num_values = load<std::uint64_t>(pos + 8);
      values_bytes = load<std::uint64_t>(pos + 16);
    } else {
      end_offset = load<std::uint32_t>(pos);
      num_values = load<std::uint32_t>(pos + 4);
      values_bytes = load<std::uint32_t>(pos + 8);
    }
    std::uint8_t name_length = load<std::uint8_t>(pos + head - 1);
    // At the top level this also ends the whole parse, so whatever follows the empty record is not
    // read.
    if (end_offset == 0 && num_values == 0 && values_bytes == 0 && name_length == 0) {
      pos += head;  // the record that closes a list
      return {};
    }
    // End offsets count from the start of the file. Requiring them to lie beyond pos makes every
    // turn of the loop advance, so it must end.
    if (end_offset <= pos) return context.fail("record offset points backwards", pos);
    if (end_offset > end) return context.fail("record offset points past the end", pos);
    std::uint64_t values_begin = pos + head + name_length;
    // The first test proves that the name fits inside the record and keeps the subtraction in the
    // second from wrapping.
    if (values_begin > end_offset || values_bytes > end_offset - values_begin) {
      return context.fail("record properties run past the record", pos);
    }
    if (++context.records > context.options.max_records) {
      return context.fail("record count exceeds the limit of " +
                              std::to_string(context.options.max_records),
                          pos);
    }
    // The element itself is charged along with its name, so a file of many tiny records uses up
    // the budget too.
    if (auto charged = context.charge(sizeof(Element) + name_length, pos); !charged) {
      return std::move(charged).take_error();
    }
    Element element;
    element.where = pos;
    element.name.assign(reinterpret_cast<const char*>(bytes.data() + pos + head), name_length);
    if (auto parsed = parse_values(values_begin, values_begin + values_bytes, num_values, element);
        !parsed) {
      return parsed;
    }
    std::uint64_t child = values_begin + values_bytes;
    // What remains after the properties is the child list. A narrow record at 27 with a 7-byte
    // name and 24 property bytes has values at 47 and children from 71; an end offset of 71 means
    // it has none.
    if (child < end_offset) {
      if (auto parsed = parse_list(child, end_offset, depth + 1, element.children, false); !parsed) {
        return parsed;
      }
    }
    out.push_back(std::move(element));
    // Continues at the declared end, wherever the child list stopped.
    pos = end_offset;
  }
  return {};
}

// Gathers pointers into the tree in file order, an element's own values before its children's. The
// tree's vectors must not grow or move while these pointers are in use.
void collect_pending(std::vector<Element>& elements, std::vector<Value*>& pending) {
  for (Element& element : elements) {
    for (Value& value : element.values) {
      if (value.packed) pending.push_back(&value);
    }
    collect_pending(element.children, pending);
  }
}

}  // namespace

bool is_binary_fbx(std::span<const std::byte> bytes) {
  // The 21 bytes are the 20 characters of text and the terminating NUL. Asking for 23 bytes also
  // ensures that the byte-order mark at offset 22 is present.
  return bytes.size() >= 23 && std::memcmp(bytes.data(), binary_magic, 21) == 0;
}

bool is_supported_fbx_version(std::uint32_t version) {
  // Accepts 6100 and 7700, for example, but refuses 7000 in the gap between the ranges and 7701
  // above them.
  return (version >= 6000 && version < 6200) || (version >= 7100 && version <= 7700);
}

base::Result<Document> parse_binary(std::span<const std::byte> bytes, ReadContext& context) {
  if (bytes.size() < header_size) return context.fail("binary header is truncated", 0);
  BinaryParser parser{bytes, context};
  // The byte after 0x1A tells the byte order: 0 little-endian, 1 big-endian.
  parser.big_endian = bytes[22] == std::byte{1};
  // Must follow the line that sets big_endian, because load consults it.
  parser.version = parser.load<std::uint32_t>(23);
  if (!is_supported_fbx_version(parser.version)) {
    return base::make_error("FBX version " + std::to_string(parser.version) + " is not supported");
  }
  // Version 7400 therefore has 13-byte record heads and 7500 has 25-byte ones.
  parser.wide = parser.version >= 7500;
  Document document;
  document.version = parser.version;
  document.big_endian = parser.big_endian;
  std::uint64_t pos = header_size;
  if (auto parsed = parser.parse_list(pos, bytes.size(), 0, document.roots, true); !parsed) {
    return std::move(parsed).take_error();
  }
  if (document.big_endian) swap_raw_arrays(document.roots);
  return document;
}

base::Result<void> inflate_pending_arrays(Document& document, ReadContext& context) {
  std::vector<Value*> pending;
  collect_pending(document.roots, pending);
  if (pending.empty()) return {};
  // One slot per array lets each job write its own result without a lock.
  std::vector<std::string> errors(pending.size());
  // Big arrays are first touched here: 2 MiB pages spare most of the page faults.
  auto sized = [](auto& list, std::size_t count) {
    // The order matters: reserve provides the memory, the advice must come before the pages are
    // touched, and resize then touches them by writing zeros.
    list.reserve(count);
    base::advise_huge_pages(list);
    list.resize(count);
  };
  auto inflate_one = [&](std::size_t k) {
    Value& value = *pending[k];
    void* out = nullptr;
    std::size_t size = 0;
    // An allocation failure becomes an error text here, so it does not leave the job as an
    // exception on a pool thread.
    try {
      switch (value.type) {
        case ValueType::ArrayF32: sized(value.af32, value.count); out = value.af32.data(); size = value.count * 4ull; break;
        case ValueType::ArrayF64: sized(value.af64, value.count); out = value.af64.data(); size = value.count * 8ull; break;
        case ValueType::ArrayI64: sized(value.ai64, value.count); out = value.ai64.data(); size = value.count * 8ull; break;
        case ValueType::ArrayI32: sized(value.ai32, value.count); out = value.ai32.data(); size = value.count * 4ull; break;
        default: sized(value.abool, value.count); out = value.abool.data(); size = value.count; break;
      }
    } catch (const std::bad_alloc&) {
      errors[k] = context.fail("out of memory for an array", value.packed_offset).message;
      return;
    }
    // Each array gets its own decompressor, so jobs share no working state, and the unique_ptr
    // frees it on every way out.
    std::unique_ptr<libdeflate_decompressor, decltype(&libdeflate_free_decompressor)> inflater(
        libdeflate_alloc_decompressor(), &libdeflate_free_decompressor);
    if (!inflater) {
      errors[k] = context.fail("out of memory for an array", value.packed_offset).message;
      return;
    }
    std::size_t actual = 0;
    // Because a place for the actual size is passed, libdeflate reports success for output that is
    // too short; that is why actual is compared with size below. Output that is too long shows up
    // as insufficient space.
    libdeflate_result result = libdeflate_zlib_decompress(inflater.get(), value.packed, value.packed_bytes,
                                                          out, size, &actual);
    if (result == LIBDEFLATE_INSUFFICIENT_SPACE || (result == LIBDEFLATE_SUCCESS && actual != size)) {
      errors[k] = context.fail("array inflates to a different size than declared", value.packed_offset).message;
    } else if (result != LIBDEFLATE_SUCCESS) {
      errors[k] = context.fail("compressed array data is corrupt", value.packed_offset).message;
    }
    // Cleared after a failed inflation too, so the array no longer counts as pending.
    value.packed = nullptr;
  };
  auto unpack_one = [&](std::size_t k) {
    inflate_one(k);
    // The elements were compressed in the file's byte order, so they can be turned only once they
    // have been inflated.
    if (document.big_endian && errors[k].empty()) swap_array(*pending[k]);
  };
  // About 1.5 ns a byte inflated (into fresh pages), for the choice of the pool.
  constexpr double inflated_byte_ns = 1.5;
  double inflated_bytes = 0;
  for (const Value* value : pending) {
    const bool wide = value->type == ValueType::ArrayF64 || value->type == ValueType::ArrayI64;
    const bool narrow = value->type == ValueType::ArrayF32 || value->type == ValueType::ArrayI32;
    // A million doubles count as 8,000,000 bytes, or about 12 ms at 1.5 ns a byte.
    inflated_bytes += double(value->count) * (wide ? 8 : narrow ? 4 : 1);
  }
  if (context.options.parallel_for && base::parallel_pays(inflated_bytes * inflated_byte_ns)) {
    // The call must not return before all jobs are done, since they refer to locals of this
    // function and the errors are read right after it.
    context.options.parallel_for(pending.size(), unpack_one);
  } else {
    for (std::size_t k = 0; k < pending.size(); ++k) unpack_one(k);
  }
  // Slots are in file order, so the reported error is that of the earliest bad array, whichever
  // job finished first.
  for (std::string& error : errors) {
    if (!error.empty()) return base::make_error(std::move(error));
  }
  return {};
}

}  // namespace korvaine::fbx::detail

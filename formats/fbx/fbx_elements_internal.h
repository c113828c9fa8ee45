// The element tree both FBX encodings parse into, before the scene is built from it: named
// elements with typed values and child elements. Binary arrays may still be compressed when the
// parser returns; inflate_pending_arrays unpacks them. Internal to the reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "formats/fbx/fbx_reader.h"
#include "libs/base/result.h"

namespace korvaine::fbx::detail {

enum class ValueType : std::uint8_t { Int, Float, String, Bytes, ArrayI32, ArrayI64, ArrayF32, ArrayF64, ArrayBool };

struct Value {
  ValueType type = ValueType::Int;
  std::int64_t i = 0;
  double f = 0.0;
  std::string s;  // String and Bytes
  std::vector<std::int32_t> ai32;
  std::vector<std::int64_t> ai64;
  std::vector<float> af32;
  std::vector<double> af64;
  std::vector<std::uint8_t> abool;
  // A compressed binary array not yet inflated: its zlib bytes and declared element count.
  const std::byte* packed = nullptr;
  std::uint32_t packed_bytes = 0;
  std::uint32_t count = 0;
  std::uint64_t packed_offset = 0;

  bool is_number() const { return type == ValueType::Int || type == ValueType::Float; }
  double number() const { return type == ValueType::Float ? f : static_cast<double>(i); }
  std::int64_t integer() const;
  bool is_array() const { return type >= ValueType::ArrayI32; }
  std::size_t array_size() const;
};

struct Element {
  std::string name;
  std::vector<Value> values;
  std::vector<Element> children;
  std::uint64_t where = 0;  // byte offset (binary) or line (ASCII)

  const Element* child(std::string_view child_name) const;
};

struct Document {
  std::uint32_t version = 0;
  bool ascii = false;
  bool big_endian = false;  // binary only; arrays are already in this machine's order
  std::vector<Element> roots;
};

// Budget and limits shared by the parsers and the scene builder.
struct ReadContext {
  const FbxReadOptions& options;
  bool ascii = false;
  std::uint64_t allocated = 0;
  std::uint64_t records = 0;
  std::uint64_t inflated = 0;       // bytes of compressed arrays once inflated
  std::uint64_t inflate_limit = 0;  // their budget, from the options and the input size
  base::Error fail(std::string_view what, std::uint64_t where) const;
  // Charges `bytes` against the allocation budget.
  base::Result<void> charge(std::uint64_t bytes, std::uint64_t where);
};

std::string where_text(bool ascii, std::uint64_t where);

bool is_binary_fbx(std::span<const std::byte> bytes);
// Binary versions read: 6.0 and 6.1 (through upgrade_legacy_document) and 7.1 to 7.7.
bool is_supported_fbx_version(std::uint32_t version);
base::Result<Document> parse_binary(std::span<const std::byte> bytes, ReadContext& context);
base::Result<Document> parse_ascii(std::span<const std::byte> bytes, ReadContext& context);
base::Result<void> inflate_pending_arrays(Document& document, ReadContext& context);
// Rewrites the tree of an FBX 6.x file into the 7.x object model (fbx_legacy.cpp).
base::Result<void> upgrade_legacy_document(Document& document, ReadContext& context);

// The values of an array or of a list of numbers, converted to T; empty when neither.
template <class T>
std::vector<T> array_values(const Value& value);
// The same, moving the array out of `value` when it already holds T (leaving it empty).
template <class T>
std::vector<T> take_array_values(Value& value);

}  // namespace korvaine::fbx::detail

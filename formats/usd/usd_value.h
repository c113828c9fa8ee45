// Values of USD scene description: the scalar, vector, quaternion, matrix and text types
// (role names such as point3f, color3f and texCoord2f are types of their own that share the
// layout of their base type), arrays of each, dictionaries and the value block (None).
//
// A Value is small and cheap to copy: numeric scalars up to 32 bytes are held inline; arrays,
// matrices, text arrays and dictionaries live in shared immutable buffers, so a copy shares
// them. An array buffer may belong to someone else (a reader can point it into its file's
// buffer and keep that alive through the owner). Half values are held as their 16-bit
// patterns; quaternions hold the real part first. A Value built by a reader always holds data
// of its declared type. Plain value, safe to share read-only between threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "libs/base/result.h"

namespace korvaine::usd {

enum class ScalarKind : std::uint8_t {
  boolean, uchar, int32, uint32, int64, uint64, half, float32, float64,  // numeric
  string, token, asset,                                                  // text
  dictionary,                                                            // nested values
  path,                                                                  // a path (untyped metadata)
  list,                                                                  // an untyped tuple or list
  unsupported,                                                           // a binary type the model lacks
};

enum class ValueShape : std::uint8_t { scalar, vector, quaternion, matrix };

struct ValueType {
  std::string_view name;       // as authored: "point3f", "color3f", "texCoord2f", "timecode"
  std::string_view base_name;  // the layout's own name: "float3", "float3", "float2", "double"
  ScalarKind kind;
  ValueShape shape;
  std::uint8_t component_count;  // 1; 2–4 for vectors; 4 for quaternions; 4, 9 or 16 for matrices

  bool is_numeric() const { return kind <= ScalarKind::float64; }
  bool is_text() const { return kind == ScalarKind::string || kind == ScalarKind::token || kind == ScalarKind::asset; }
  bool is_floating() const {
    return kind == ScalarKind::half || kind == ScalarKind::float32 || kind == ScalarKind::float64;
  }
  // Bytes of one element (numeric types only).
  std::size_t element_size() const;
};

// The value type named `name` (without "[]"), or null for an unknown name.
const ValueType* find_value_type(std::string_view name);
// The types the reader builds itself for untyped metadata and dictionaries.
const ValueType& value_type_of(ScalarKind kind);

float half_to_float(std::uint16_t bits);
std::uint16_t float_to_half(float value);

class Value;
// Keys in the order they were authored; a later entry of the same key replaced the earlier.
using Dictionary = std::vector<std::pair<std::string, Value>>;

class Value {
 public:
  // The empty value: no value at all (distinct from a block).
  Value() = default;

  static Value block();
  // A numeric scalar from the bytes of one element (type.element_size() bytes).
  static Value numeric(const ValueType& type, const void* element);
  static Value text(const ValueType& type, std::string text);
  // A numeric array over `count` elements at `data`, kept alive by `owner`.
  static Value numeric_array(const ValueType& type, std::shared_ptr<const void> owner, const void* data,
                             std::size_t count);
  // A numeric array that owns its bytes (count × element size).
  static Value numeric_array(const ValueType& type, std::vector<unsigned char> bytes);
  static Value text_array(const ValueType& type, std::vector<std::string> items);
  static Value dictionary(Dictionary entries);
  // Untyped metadata: a path and a tuple or list of values.
  static Value path(std::string text);
  static Value list(std::vector<Value> items);
  // A value of a binary type the model does not hold, kept with its type number; every typed
  // read of it fails with "USDC value type <n> is not supported".
  static Value unsupported(std::uint32_t type_number);
  // The type number of an unsupported value (0 for every other value).
  std::uint32_t unsupported_type() const;
  // The same data under another type of the same layout (texCoord2f for float2 …); the caller
  // checks that the layouts agree.
  Value retyped(const ValueType& type) const;

  static Value of_bool(bool v);
  static Value of_int(std::int32_t v);
  static Value of_int64(std::int64_t v);
  static Value of_double(double v);
  static Value of_float(float v);
  static Value of_token(std::string v);
  static Value of_string(std::string v);

  bool is_empty() const { return type_ == nullptr && !block_; }
  bool is_block() const { return block_; }
  bool is_array() const { return array_; }
  // Null for the empty value and a block.
  const ValueType* type() const { return type_; }
  // "float3", "point3f[]", "None" for a block, "" for the empty value.
  std::string type_name() const;
  // Elements of an array; 1 for a scalar.
  std::size_t element_count() const;

  // Component `component` of element `element` as a double (numeric types only; half and
  // integers converted).
  double component(std::size_t element, std::size_t component) const;
  // Raw bytes of the numeric elements (element_count × element_size).
  const unsigned char* numeric_data() const;
  // Text of element `element` (text types and paths).
  std::string_view text_at(std::size_t element) const;
  const Dictionary* as_dictionary() const;
  std::span<const Value> list_items() const;

  // The typed reads the importers use. Each fails with "value of type <type> is not <what>".
  base::Result<std::int64_t> as_integer() const;              // bool, uchar, int, uint, int64, uint64
  base::Result<bool> as_bool() const;                         // bool or an integer
  base::Result<double> as_double() const;                     // half, float, double, timecode
  base::Result<float> as_float() const;                       // same, rounded to float
  base::Result<std::array<float, 2>> as_float_pair() const;   // any two-component floating vector
  base::Result<std::array<float, 3>> as_color3() const;       // any three-component floating vector
  base::Result<std::string_view> as_text() const;             // string, token or asset
  base::Result<std::array<double, 16>> as_matrix4d() const;   // matrix4d, row by row
  base::Result<std::span<const std::int32_t>> as_int_array() const;              // int[]
  base::Result<std::span<const std::array<float, 2>>> as_float2_array() const;   // float2[] family
  base::Result<std::span<const std::array<float, 3>>> as_float3_array() const;   // float3[] family
  base::Result<std::span<const std::string>> as_text_array() const;              // string[], token[], asset[]

 private:
  struct Inline {
    alignas(8) std::array<unsigned char, 32> bytes;
  };
  struct Buffer {
    std::shared_ptr<const void> owner;
    const unsigned char* data = nullptr;
    std::size_t count = 0;
  };
  using Texts = std::shared_ptr<const std::vector<std::string>>;
  using Dict = std::shared_ptr<const Dictionary>;
  using List = std::shared_ptr<const std::vector<Value>>;

  base::Error not_a(std::string_view what) const;

  const ValueType* type_ = nullptr;
  bool array_ = false;
  bool block_ = false;
  std::variant<std::monostate, Inline, std::string, Buffer, Texts, Dict, List> data_;
};

// A value between `a` and `b` at `fraction` (0..1): linear for floating scalars, vectors,
// matrices and their arrays of equal length, spherical for quaternions; `a` for every other
// type, for a block on either side, and for arrays of different lengths.
Value interpolate_values(const Value& a, const Value& b, double fraction);

// True when the two values hold the same type and data.
bool same_value(const Value& a, const Value& b);

}  // namespace korvaine::usd

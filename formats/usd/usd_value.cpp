#include "formats/usd/usd_value.h"

#include <bit>
#include <cmath>
#include <cstring>

namespace korvaine::usd {
namespace {

using K = ScalarKind;
using S = ValueShape;

constexpr ValueType value_types[] = {
    {"bool", "bool", K::boolean, S::scalar, 1},
    {"uchar", "uchar", K::uchar, S::scalar, 1},
    {"int", "int", K::int32, S::scalar, 1},
    {"uint", "uint", K::uint32, S::scalar, 1},
    {"int64", "int64", K::int64, S::scalar, 1},
    {"uint64", "uint64", K::uint64, S::scalar, 1},
    {"half", "half", K::half, S::scalar, 1},
    {"float", "float", K::float32, S::scalar, 1},
    {"double", "double", K::float64, S::scalar, 1},
    {"timecode", "double", K::float64, S::scalar, 1},
    {"string", "string", K::string, S::scalar, 1},
    {"token", "token", K::token, S::scalar, 1},
    {"asset", "asset", K::asset, S::scalar, 1},
    {"pathExpression", "string", K::string, S::scalar, 1},
    {"int2", "int2", K::int32, S::vector, 2},
    {"int3", "int3", K::int32, S::vector, 3},
    {"int4", "int4", K::int32, S::vector, 4},
    {"half2", "half2", K::half, S::vector, 2},
    {"half3", "half3", K::half, S::vector, 3},
    {"half4", "half4", K::half, S::vector, 4},
    {"float2", "float2", K::float32, S::vector, 2},
    {"float3", "float3", K::float32, S::vector, 3},
    {"float4", "float4", K::float32, S::vector, 4},
    {"double2", "double2", K::float64, S::vector, 2},
    {"double3", "double3", K::float64, S::vector, 3},
    {"double4", "double4", K::float64, S::vector, 4},
    {"point3h", "half3", K::half, S::vector, 3},
    {"point3f", "float3", K::float32, S::vector, 3},
    {"point3d", "double3", K::float64, S::vector, 3},
    {"vector3h", "half3", K::half, S::vector, 3},
    {"vector3f", "float3", K::float32, S::vector, 3},
    {"vector3d", "double3", K::float64, S::vector, 3},
    {"normal3h", "half3", K::half, S::vector, 3},
    {"normal3f", "float3", K::float32, S::vector, 3},
    {"normal3d", "double3", K::float64, S::vector, 3},
    {"color3h", "half3", K::half, S::vector, 3},
    {"color3f", "float3", K::float32, S::vector, 3},
    {"color3d", "double3", K::float64, S::vector, 3},
    {"color4h", "half4", K::half, S::vector, 4},
    {"color4f", "float4", K::float32, S::vector, 4},
    {"color4d", "double4", K::float64, S::vector, 4},
    {"texCoord2h", "half2", K::half, S::vector, 2},
    {"texCoord2f", "float2", K::float32, S::vector, 2},
    {"texCoord2d", "double2", K::float64, S::vector, 2},
    {"texCoord3h", "half3", K::half, S::vector, 3},
    {"texCoord3f", "float3", K::float32, S::vector, 3},
    {"texCoord3d", "double3", K::float64, S::vector, 3},
    {"quath", "quath", K::half, S::quaternion, 4},
    {"quatf", "quatf", K::float32, S::quaternion, 4},
    {"quatd", "quatd", K::float64, S::quaternion, 4},
    {"matrix2d", "matrix2d", K::float64, S::matrix, 4},
    {"matrix3d", "matrix3d", K::float64, S::matrix, 9},
    {"matrix4d", "matrix4d", K::float64, S::matrix, 16},
    {"frame4d", "matrix4d", K::float64, S::matrix, 16},
};

constexpr ValueType dictionary_type{"dictionary", "dictionary", K::dictionary, S::scalar, 1};
constexpr ValueType path_type{"path", "path", K::path, S::scalar, 1};
constexpr ValueType list_type{"list", "list", K::list, S::scalar, 1};
constexpr ValueType unsupported_type_row{"unsupported", "unsupported", K::unsupported, S::scalar, 1};

std::size_t scalar_size(ScalarKind kind) {
  switch (kind) {
    case K::boolean:
    case K::uchar: return 1;
    case K::half: return 2;
    case K::int32:
    case K::uint32:
    case K::float32: return 4;
    case K::int64:
    case K::uint64:
    case K::float64: return 8;
    default: return 0;
  }
}

double read_scalar(ScalarKind kind, const unsigned char* p) {
  switch (kind) {
    case K::boolean: return *p != 0 ? 1.0 : 0.0;
    case K::uchar: return *p;
    case K::half: {
      std::uint16_t v;
      std::memcpy(&v, p, 2);
      return half_to_float(v);
    }
    case K::int32: {
      std::int32_t v;
      std::memcpy(&v, p, 4);
      return v;
    }
    case K::uint32: {
      std::uint32_t v;
      std::memcpy(&v, p, 4);
      return v;
    }
    case K::float32: {
      float v;
      std::memcpy(&v, p, 4);
      return v;
    }
    case K::int64: {
      std::int64_t v;
      std::memcpy(&v, p, 8);
      return static_cast<double>(v);
    }
    case K::uint64: {
      std::uint64_t v;
      std::memcpy(&v, p, 8);
      return static_cast<double>(v);
    }
    case K::float64: {
      double v;
      std::memcpy(&v, p, 8);
      return v;
    }
    default: return 0.0;
  }
}

void write_floating(ScalarKind kind, unsigned char* p, double value) {
  switch (kind) {
    case K::half: {
      const std::uint16_t v = float_to_half(static_cast<float>(value));
      std::memcpy(p, &v, 2);
      break;
    }
    case K::float32: {
      const float v = static_cast<float>(value);
      std::memcpy(p, &v, 4);
      break;
    }
    case K::float64: std::memcpy(p, &value, 8); break;
    default: break;
  }
}

}  // namespace

std::size_t ValueType::element_size() const { return scalar_size(kind) * component_count; }

const ValueType* find_value_type(std::string_view name) {
  for (const ValueType& type : value_types) {
    if (type.name == name) return &type;
  }
  return nullptr;
}

const ValueType& value_type_of(ScalarKind kind) {
  switch (kind) {
    case K::dictionary: return dictionary_type;
    case K::path: return path_type;
    case K::list: return list_type;
    case K::unsupported: return unsupported_type_row;
    default: break;
  }
  for (const ValueType& type : value_types) {
    if (type.kind == kind && type.shape == S::scalar) return type;
  }
  return value_types[0];
}

float half_to_float(std::uint16_t bits) {
  const std::uint32_t sign = static_cast<std::uint32_t>(bits & 0x8000u) << 16;
  const std::uint32_t exponent = (bits >> 10) & 0x1Fu;
  std::uint32_t mantissa = bits & 0x3FFu;
  std::uint32_t out;
  if (exponent == 0) {
    if (mantissa == 0) {
      out = sign;
    } else {  // subnormal: normalise
      int e = -1;
      do {
        ++e;
        mantissa <<= 1;
      } while ((mantissa & 0x400u) == 0);
      out = sign | static_cast<std::uint32_t>(127 - 15 - e) << 23 | (mantissa & 0x3FFu) << 13;
    }
  } else if (exponent == 31) {
    out = sign | 0x7F800000u | mantissa << 13;
  } else {
    out = sign | (exponent + 112) << 23 | mantissa << 13;
  }
  return std::bit_cast<float>(out);
}

std::uint16_t float_to_half(float value) {
  const std::uint32_t f = std::bit_cast<std::uint32_t>(value);
  const std::uint16_t sign = static_cast<std::uint16_t>((f >> 16) & 0x8000u);
  const std::uint32_t abs = f & 0x7FFFFFFFu;
  if (abs >= 0x7F800000u) return static_cast<std::uint16_t>(sign | 0x7C00u | (abs > 0x7F800000u ? 0x200u : 0u));
  if (abs >= 0x477FF000u) return static_cast<std::uint16_t>(sign | 0x7C00u);  // rounds past the largest half
  if (abs < 0x38800000u) {  // subnormal half or zero
    if (abs < 0x33000000u) return sign;
    const std::uint32_t exponent = abs >> 23;
    const std::uint32_t mantissa = (abs & 0x7FFFFFu) | 0x800000u;
    const std::uint32_t shift = 126 - exponent;
    std::uint32_t half = mantissa >> shift;
    const std::uint32_t rest = mantissa & ((1u << shift) - 1);
    const std::uint32_t halfway = 1u << (shift - 1);
    if (rest > halfway || (rest == halfway && (half & 1u))) ++half;
    return static_cast<std::uint16_t>(sign | half);
  }
  std::uint32_t half = ((abs >> 23) - 112) << 10 | (abs >> 13 & 0x3FFu);
  const std::uint32_t rest = abs & 0x1FFFu;
  if (rest > 0x1000u || (rest == 0x1000u && (half & 1u))) ++half;
  return static_cast<std::uint16_t>(sign | half);
}

Value Value::block() {
  Value v;
  v.block_ = true;
  return v;
}

Value Value::numeric(const ValueType& type, const void* element) {
  Value v;
  v.type_ = &type;
  const std::size_t size = type.element_size();
  if (size <= sizeof(Inline::bytes)) {
    Inline in{};
    std::memcpy(in.bytes.data(), element, size);
    v.data_ = in;
  } else {
    auto bytes = std::make_shared<std::vector<unsigned char>>(size);
    std::memcpy(bytes->data(), element, size);
    const unsigned char* data = bytes->data();
    v.data_ = Buffer{std::move(bytes), data, 1};
  }
  return v;
}

Value Value::text(const ValueType& type, std::string text) {
  Value v;
  v.type_ = &type;
  v.data_ = std::move(text);
  return v;
}

Value Value::numeric_array(const ValueType& type, std::shared_ptr<const void> owner, const void* data,
                           std::size_t count) {
  Value v;
  v.type_ = &type;
  v.array_ = true;
  v.data_ = Buffer{std::move(owner), static_cast<const unsigned char*>(data), count};
  return v;
}

Value Value::numeric_array(const ValueType& type, std::vector<unsigned char> bytes) {
  const std::size_t count = type.element_size() == 0 ? 0 : bytes.size() / type.element_size();
  auto owner = std::make_shared<const std::vector<unsigned char>>(std::move(bytes));
  const unsigned char* data = owner->data();
  return numeric_array(type, std::move(owner), data, count);
}

Value Value::text_array(const ValueType& type, std::vector<std::string> items) {
  Value v;
  v.type_ = &type;
  v.array_ = true;
  v.data_ = std::make_shared<const std::vector<std::string>>(std::move(items));
  return v;
}

Value Value::dictionary(Dictionary entries) {
  Value v;
  v.type_ = &dictionary_type;
  v.data_ = std::make_shared<const Dictionary>(std::move(entries));
  return v;
}

Value Value::path(std::string text) {
  Value v;
  v.type_ = &path_type;
  v.data_ = std::move(text);
  return v;
}

Value Value::list(std::vector<Value> items) {
  Value v;
  v.type_ = &list_type;
  v.data_ = std::make_shared<const std::vector<Value>>(std::move(items));
  return v;
}

Value Value::unsupported(std::uint32_t type_number) {
  Value v;
  v.type_ = &unsupported_type_row;
  Inline in{};
  std::memcpy(in.bytes.data(), &type_number, sizeof(type_number));
  v.data_ = in;
  return v;
}

std::uint32_t Value::unsupported_type() const {
  if (type_ == nullptr || type_->kind != K::unsupported) return 0;
  std::uint32_t number;
  std::memcpy(&number, std::get<Inline>(data_).bytes.data(), sizeof(number));
  return number;
}

Value Value::retyped(const ValueType& type) const {
  Value v = *this;
  v.type_ = &type;
  return v;
}

Value Value::of_bool(bool v) {
  const unsigned char byte = v ? 1 : 0;
  return numeric(*find_value_type("bool"), &byte);
}
Value Value::of_int(std::int32_t v) { return numeric(*find_value_type("int"), &v); }
Value Value::of_int64(std::int64_t v) { return numeric(*find_value_type("int64"), &v); }
Value Value::of_double(double v) { return numeric(*find_value_type("double"), &v); }
Value Value::of_float(float v) { return numeric(*find_value_type("float"), &v); }
Value Value::of_token(std::string v) { return text(*find_value_type("token"), std::move(v)); }
Value Value::of_string(std::string v) { return text(*find_value_type("string"), std::move(v)); }

std::string Value::type_name() const {
  if (block_) return "None";
  if (type_ == nullptr) return "";
  std::string name(type_->name);
  if (array_) name += "[]";
  return name;
}

std::size_t Value::element_count() const {
  if (!array_) return type_ == nullptr ? 0 : 1;
  if (const auto* buffer = std::get_if<Buffer>(&data_)) return buffer->count;
  if (const auto* texts = std::get_if<Texts>(&data_)) return (*texts)->size();
  return 0;
}

const unsigned char* Value::numeric_data() const {
  if (const auto* in = std::get_if<Inline>(&data_)) return in->bytes.data();
  if (const auto* buffer = std::get_if<Buffer>(&data_)) return buffer->data;
  return nullptr;
}

double Value::component(std::size_t element, std::size_t index) const {
  const unsigned char* data = numeric_data();
  if (data == nullptr || type_ == nullptr) return 0.0;
  const std::size_t size = scalar_size(type_->kind);
  return read_scalar(type_->kind, data + element * type_->element_size() + index * size);
}

std::string_view Value::text_at(std::size_t element) const {
  if (const auto* text = std::get_if<std::string>(&data_)) return *text;
  if (const auto* texts = std::get_if<Texts>(&data_)) return element < (*texts)->size() ? std::string_view((**texts)[element]) : std::string_view();
  return {};
}

const Dictionary* Value::as_dictionary() const {
  if (const auto* dict = std::get_if<Dict>(&data_)) return dict->get();
  return nullptr;
}

std::span<const Value> Value::list_items() const {
  if (const auto* list = std::get_if<List>(&data_)) return {(*list)->data(), (*list)->size()};
  return {};
}

base::Error Value::not_a(std::string_view what) const {
  if (const std::uint32_t number = unsupported_type(); number != 0) {
    return base::make_error("USDC value type " + std::to_string(number) + " is not supported");
  }
  std::string message = "value of type ";
  message += is_empty() ? std::string("none") : type_name();
  message += " is not ";
  message += what;
  return base::make_error(std::move(message));
}

base::Result<std::int64_t> Value::as_integer() const {
  if (type_ == nullptr || array_ || type_->shape != S::scalar || !type_->is_numeric() || type_->is_floating()) {
    return not_a("an integer");
  }
  const unsigned char* data = numeric_data();
  switch (type_->kind) {
    case K::int64: {
      std::int64_t v;
      std::memcpy(&v, data, 8);
      return v;
    }
    case K::uint64: {
      std::uint64_t v;
      std::memcpy(&v, data, 8);
      if (v > static_cast<std::uint64_t>(INT64_MAX)) return not_a("an integer in the signed 64-bit range");
      return static_cast<std::int64_t>(v);
    }
    default: return static_cast<std::int64_t>(component(0, 0));
  }
}

base::Result<bool> Value::as_bool() const {
  auto v = as_integer();
  if (!v.ok()) return not_a("a boolean");
  return *v != 0;
}

base::Result<double> Value::as_double() const {
  if (type_ == nullptr || array_ || type_->shape != S::scalar || !type_->is_floating()) return not_a("a float");
  return component(0, 0);
}

base::Result<float> Value::as_float() const {
  auto v = as_double();
  if (!v.ok()) return std::move(v).take_error();
  return static_cast<float>(*v);
}

base::Result<std::array<float, 2>> Value::as_float_pair() const {
  if (type_ == nullptr || array_ || type_->shape != S::vector || type_->component_count != 2 || !type_->is_floating()) {
    return not_a("a float pair");
  }
  return std::array<float, 2>{static_cast<float>(component(0, 0)), static_cast<float>(component(0, 1))};
}

base::Result<std::array<float, 3>> Value::as_color3() const {
  if (type_ == nullptr || array_ || type_->shape != S::vector || type_->component_count != 3 || !type_->is_floating()) {
    return not_a("a colour triple");
  }
  return std::array<float, 3>{static_cast<float>(component(0, 0)), static_cast<float>(component(0, 1)),
                              static_cast<float>(component(0, 2))};
}

base::Result<std::string_view> Value::as_text() const {
  if (type_ == nullptr || array_ || !type_->is_text()) return not_a("text");
  return text_at(0);
}

base::Result<std::array<double, 16>> Value::as_matrix4d() const {
  if (type_ == nullptr || array_ || type_->shape != S::matrix || type_->component_count != 16) {
    return not_a("a 4x4 matrix");
  }
  std::array<double, 16> m;
  std::memcpy(m.data(), numeric_data(), sizeof(m));
  return m;
}

base::Result<std::span<const std::int32_t>> Value::as_int_array() const {
  if (type_ == nullptr || !array_ || type_->kind != K::int32 || type_->component_count != 1) {
    return not_a("an integer array");
  }
  const auto& buffer = std::get<Buffer>(data_);
  return std::span<const std::int32_t>(reinterpret_cast<const std::int32_t*>(buffer.data), buffer.count);
}

base::Result<std::span<const std::array<float, 2>>> Value::as_float2_array() const {
  if (type_ == nullptr || !array_ || type_->kind != K::float32 || type_->shape != S::vector ||
      type_->component_count != 2) {
    return not_a("an array of two-component floats");
  }
  const auto& buffer = std::get<Buffer>(data_);
  return std::span<const std::array<float, 2>>(reinterpret_cast<const std::array<float, 2>*>(buffer.data),
                                               buffer.count);
}

base::Result<std::span<const std::array<float, 3>>> Value::as_float3_array() const {
  if (type_ == nullptr || !array_ || type_->kind != K::float32 || type_->shape != S::vector ||
      type_->component_count != 3) {
    return not_a("an array of three-component floats");
  }
  const auto& buffer = std::get<Buffer>(data_);
  return std::span<const std::array<float, 3>>(reinterpret_cast<const std::array<float, 3>*>(buffer.data),
                                               buffer.count);
}

base::Result<std::span<const std::string>> Value::as_text_array() const {
  if (type_ == nullptr || !array_ || !type_->is_text()) return not_a("a text array");
  const auto& texts = std::get<Texts>(data_);
  return std::span<const std::string>(texts->data(), texts->size());
}

namespace {

void slerp(const Value& a, const Value& b, std::size_t element, double t, double out[4]) {
  double qa[4], qb[4];
  for (int i = 0; i < 4; ++i) {
    qa[i] = a.component(element, i);
    qb[i] = b.component(element, i);
  }
  double dot = qa[0] * qb[0] + qa[1] * qb[1] + qa[2] * qb[2] + qa[3] * qb[3];
  if (dot < 0.0) {  // take the shorter arc
    dot = -dot;
    for (double& c : qb) c = -c;
  }
  double wa, wb;
  if (dot > 0.9995) {
    wa = 1.0 - t;
    wb = t;
  } else {
    const double angle = std::acos(std::min(dot, 1.0));
    const double s = std::sin(angle);
    wa = std::sin((1.0 - t) * angle) / s;
    wb = std::sin(t * angle) / s;
  }
  double length = 0.0;
  for (int i = 0; i < 4; ++i) {
    out[i] = wa * qa[i] + wb * qb[i];
    length += out[i] * out[i];
  }
  length = std::sqrt(length);
  if (length > 0.0) {
    for (int i = 0; i < 4; ++i) out[i] /= length;
  }
}

}  // namespace

Value interpolate_values(const Value& a, const Value& b, double fraction) {
  const ValueType* type = a.type();
  if (type == nullptr || b.type() != type || a.is_array() != b.is_array() || !type->is_floating()) return a;
  const std::size_t count = a.element_count();
  if (count != b.element_count()) return a;
  const std::size_t element_size = type->element_size();
  const std::size_t scalar = element_size / type->component_count;
  std::vector<unsigned char> bytes(count * element_size);
  for (std::size_t e = 0; e < count; ++e) {
    unsigned char* out = bytes.data() + e * element_size;
    if (type->shape == S::quaternion) {
      double q[4];
      slerp(a, b, e, fraction, q);
      for (int i = 0; i < 4; ++i) write_floating(type->kind, out + i * scalar, q[i]);
      continue;
    }
    for (std::size_t c = 0; c < type->component_count; ++c) {
      const double x = a.component(e, c);
      const double y = b.component(e, c);
      write_floating(type->kind, out + c * scalar, x + (y - x) * fraction);
    }
  }
  if (!a.is_array()) return Value::numeric(*type, bytes.data());
  return Value::numeric_array(*type, std::move(bytes));
}

bool same_value(const Value& a, const Value& b) {
  if (a.is_block() || b.is_block()) return a.is_block() == b.is_block();
  if (a.type() != b.type() || a.is_array() != b.is_array()) return false;
  if (a.type() == nullptr) return true;
  const ValueType& type = *a.type();
  if (type.is_numeric()) {
    return a.element_count() == b.element_count() &&
           std::memcmp(a.numeric_data(), b.numeric_data(), a.element_count() * type.element_size()) == 0;
  }
  if (type.kind == K::dictionary) {
    const Dictionary& x = *a.as_dictionary();
    const Dictionary& y = *b.as_dictionary();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (x[i].first != y[i].first || !same_value(x[i].second, y[i].second)) return false;
    }
    return true;
  }
  if (type.kind == K::list) {
    const auto x = a.list_items();
    const auto y = b.list_items();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!same_value(x[i], y[i])) return false;
    }
    return true;
  }
  if (a.element_count() != b.element_count()) return false;
  for (std::size_t i = 0; i < a.element_count(); ++i) {
    if (a.text_at(i) != b.text_at(i)) return false;
  }
  return true;
}

}  // namespace korvaine::usd

#include <cmath>
#include <limits>

#include "formats/fbx/fbx_elements_internal.h"

namespace korvaine::fbx::detail {

std::int64_t Value::integer() const {
  if (type == ValueType::Int) return i;
  if (type != ValueType::Float || !std::isfinite(f)) return 0;
  if (f >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (f <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(f);
}

std::size_t Value::array_size() const {
  switch (type) {
    case ValueType::ArrayI32: return ai32.size();
    case ValueType::ArrayI64: return ai64.size();
    case ValueType::ArrayF32: return af32.size();
    case ValueType::ArrayF64: return af64.size();
    case ValueType::ArrayBool: return abool.size();
    default: return 0;
  }
}

const Element* Element::child(std::string_view child_name) const {
  for (const Element& element : children) {
    if (element.name == child_name) return &element;
  }
  return nullptr;
}

std::string where_text(bool ascii, std::uint64_t where) {
  return ascii ? "line " + std::to_string(where) : "at byte " + std::to_string(where);
}

base::Error ReadContext::fail(std::string_view what, std::uint64_t where) const {
  std::string message(what);
  message += " (";
  message += where_text(ascii, where);
  message += ')';
  return base::make_error(std::move(message));
}

base::Result<void> ReadContext::charge(std::uint64_t bytes, std::uint64_t where) {
  std::uint64_t limit = options.max_allocation_bytes;
  if (bytes > limit || allocated > limit - bytes) {
    return fail("memory use exceeds the limit of " + std::to_string(limit >> 20) + " MiB", where);
  }
  allocated += bytes;
  return {};
}

namespace {
template <class T, class S>
void convert_into(std::vector<T>& out, const std::vector<S>& in) {
  out.reserve(in.size());
  for (S v : in) {
    if constexpr (std::is_integral_v<T> && std::is_floating_point_v<S>) {
      if (!std::isfinite(v)) {
        out.push_back(0);
      } else if (v >= static_cast<S>(std::numeric_limits<T>::max())) {
        out.push_back(std::numeric_limits<T>::max());
      } else if (v <= static_cast<S>(std::numeric_limits<T>::min())) {
        out.push_back(std::numeric_limits<T>::min());
      } else {
        out.push_back(static_cast<T>(v));
      }
    } else if constexpr (std::is_integral_v<T> && std::is_integral_v<S> && sizeof(T) < sizeof(S)) {
      out.push_back(v > std::numeric_limits<T>::max()   ? std::numeric_limits<T>::max()
                    : v < std::numeric_limits<T>::min() ? std::numeric_limits<T>::min()
                                                        : static_cast<T>(v));
    } else {
      out.push_back(static_cast<T>(v));
    }
  }
}
}  // namespace

template <class T>
std::vector<T> array_values(const Value& value) {
  std::vector<T> out;
  switch (value.type) {
    case ValueType::ArrayI32: convert_into(out, value.ai32); break;
    case ValueType::ArrayI64: convert_into(out, value.ai64); break;
    case ValueType::ArrayF32: convert_into(out, value.af32); break;
    case ValueType::ArrayF64: convert_into(out, value.af64); break;
    case ValueType::ArrayBool: convert_into(out, value.abool); break;
    default: break;
  }
  return out;
}

template <class T>
std::vector<T> take_array_values(Value& value) {
  if constexpr (std::is_same_v<T, double>) {
    if (value.type == ValueType::ArrayF64) return std::move(value.af64);
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    if (value.type == ValueType::ArrayI32) return std::move(value.ai32);
  }
  return array_values<T>(value);
}

template std::vector<double> take_array_values<double>(Value&);
template std::vector<std::int32_t> take_array_values<std::int32_t>(Value&);
template std::vector<double> array_values<double>(const Value&);
template std::vector<std::int32_t> array_values<std::int32_t>(const Value&);
template std::vector<std::int64_t> array_values<std::int64_t>(const Value&);

}  // namespace korvaine::fbx::detail

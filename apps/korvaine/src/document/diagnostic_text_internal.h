// Helpers for the diagnostic text forms: "Name { field: value, ... }", optional values as
// "Some(...)"/"None", lists in brackets, strings quoted, floats in their shortest exact form.
#pragma once

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvaine::document::diagnostic {

inline std::string text(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string out(buffer, end);
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}
inline std::string text(bool value) {
  return value ? "true" : "false";
}
inline std::string text(std::uint64_t value) {
  return std::to_string(value);
}
inline std::string text(std::uint32_t value) {
  return std::to_string(value);
}
inline std::string text(std::uint8_t value) {
  return std::to_string(value);
}

inline std::string text(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}
inline std::string text(const std::string& value) {
  return text(std::string_view(value));
}

template <class T, std::size_t N>
std::string text(const std::array<T, N>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < N; ++i) {
    if (i) out += ", ";
    out += text(values[i]);
  }
  return out + "]";
}
template <class T>
std::string text(const std::vector<T>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += text(values[i]);
  }
  return out + "]";
}

class Record {
 public:
  explicit Record(std::string_view name) : out_(name) { out_ += " { "; }
  Record& field(std::string_view name, const std::string& value) {
    if (!first_) out_ += ", ";
    out_ += name;
    out_ += ": ";
    out_ += value;
    first_ = false;
    return *this;
  }
  std::string finish() { return out_ + " }"; }

 private:
  std::string out_;
  bool first_ = true;
};

}  // namespace korvaine::document::diagnostic

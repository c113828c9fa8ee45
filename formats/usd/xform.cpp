#include "formats/usd/xform.h"

#include <cmath>
#include <numbers>
#include <string>

namespace korvaine::usd {
namespace {

constexpr std::string_view reset_entry = "!resetXformStack!";
constexpr std::string_view invert_prefix = "!invert!";

// The authored `xformOpOrder`, or nothing.
base::Result<std::vector<std::string>> op_order(const Prim& prim) {
  auto attribute = prim.attribute("xformOpOrder");
  if (!attribute) return std::vector<std::string>{};
  auto value = attribute->value();
  if (!value) return std::vector<std::string>{};
  auto tokens = value->as_text_array();
  if (!tokens.ok()) return base::make_error("xformOpOrder on `" + prim.path().text() + "`: " + tokens.error());
  return std::vector<std::string>(tokens->begin(), tokens->end());
}

// The vector of `count` components of an op's value.
base::Result<std::array<double, 4>> components(const Value& value, std::size_t count, const std::string& op) {
  const ValueType* type = value.type();
  if (type == nullptr || value.is_array() || !type->is_floating() || type->component_count != count ||
      (count > 1 && type->shape != ValueShape::vector && type->shape != ValueShape::quaternion)) {
    return base::make_error("xformOp `" + op + "` has a value of type " + value.type_name() + ", not " +
                            (count == 1 ? std::string("a floating scalar") : std::to_string(count) + " floating components"));
  }
  std::array<double, 4> out{};
  for (std::size_t i = 0; i < count; ++i) out[i] = value.component(0, i);
  return out;
}

// The matrix of one op kind for its value.
base::Result<Matrix4d> op_matrix(std::string_view kind, const Value& value, const std::string& op) {
  if (kind == "transform") {
    auto m = value.as_matrix4d();
    if (!m.ok()) return base::make_error("xformOp `" + op + "`: " + m.error());
    return *m;
  }
  if (kind == "translate" || kind == "scale") {
    auto v = components(value, 3, op);
    if (!v.ok()) return std::move(v).take_error();
    return kind == "translate" ? translation_matrix((*v)[0], (*v)[1], (*v)[2]) : scale_matrix((*v)[0], (*v)[1], (*v)[2]);
  }
  if (kind == "rotateX" || kind == "rotateY" || kind == "rotateZ") {
    auto v = components(value, 1, op);
    if (!v.ok()) return std::move(v).take_error();
    return axis_rotation_matrix(kind.back() - 'X', (*v)[0]);
  }
  if (kind == "orient") {
    auto v = components(value, 4, op);
    if (!v.ok()) return std::move(v).take_error();
    if (value.type()->shape != ValueShape::quaternion) {
      return base::make_error("xformOp `" + op + "` has a value of type " + value.type_name() + ", not a quaternion");
    }
    return quaternion_matrix((*v)[0], (*v)[1], (*v)[2], (*v)[3]);
  }
  // rotateXYZ … rotateZYX: three angles (x, y, z), the axes applied in the name's order.
  auto v = components(value, 3, op);
  if (!v.ok()) return std::move(v).take_error();
  Matrix4d m = identity_matrix();
  for (char axis : kind.substr(6)) {
    const int a = axis - 'X';
    m = multiply(m, axis_rotation_matrix(a, (*v)[a]));
  }
  return m;
}

bool is_op_kind(std::string_view kind) {
  static constexpr std::string_view kinds[] = {"translate", "scale", "rotateX", "rotateY", "rotateZ", "rotateXYZ",
                                               "rotateXZY", "rotateYXZ", "rotateYZX", "rotateZXY", "rotateZYX",
                                               "orient", "transform"};
  for (std::string_view k : kinds) {
    if (k == kind) return true;
  }
  return false;
}

}  // namespace

Matrix4d identity_matrix() { return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}; }

Matrix4d multiply(const Matrix4d& a, const Matrix4d& b) {
  Matrix4d out{};
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      double sum = 0.0;
      for (int k = 0; k < 4; ++k) sum += a[r * 4 + k] * b[k * 4 + c];
      out[r * 4 + c] = sum;
    }
  }
  return out;
}

std::optional<Matrix4d> invert(const Matrix4d& m) {
  // Cofactor expansion by 2 × 2 sub-determinants.
  const double s0 = m[0] * m[5] - m[4] * m[1], s1 = m[0] * m[6] - m[4] * m[2], s2 = m[0] * m[7] - m[4] * m[3];
  const double s3 = m[1] * m[6] - m[5] * m[2], s4 = m[1] * m[7] - m[5] * m[3], s5 = m[2] * m[7] - m[6] * m[3];
  const double c5 = m[10] * m[15] - m[14] * m[11], c4 = m[9] * m[15] - m[13] * m[11], c3 = m[9] * m[14] - m[13] * m[10];
  const double c2 = m[8] * m[15] - m[12] * m[11], c1 = m[8] * m[14] - m[12] * m[10], c0 = m[8] * m[13] - m[12] * m[9];
  const double det = s0 * c5 - s1 * c4 + s2 * c3 + s3 * c2 - s4 * c1 + s5 * c0;
  if (det == 0.0 || !std::isfinite(det)) return std::nullopt;
  const double d = 1.0 / det;
  Matrix4d out = {
      (m[5] * c5 - m[6] * c4 + m[7] * c3) * d,  (-m[1] * c5 + m[2] * c4 - m[3] * c3) * d,
      (m[13] * s5 - m[14] * s4 + m[15] * s3) * d, (-m[9] * s5 + m[10] * s4 - m[11] * s3) * d,
      (-m[4] * c5 + m[6] * c2 - m[7] * c1) * d, (m[0] * c5 - m[2] * c2 + m[3] * c1) * d,
      (-m[12] * s5 + m[14] * s2 - m[15] * s1) * d, (m[8] * s5 - m[10] * s2 + m[11] * s1) * d,
      (m[4] * c4 - m[5] * c2 + m[7] * c0) * d,  (-m[0] * c4 + m[1] * c2 - m[3] * c0) * d,
      (m[12] * s4 - m[13] * s2 + m[15] * s0) * d, (-m[8] * s4 + m[9] * s2 - m[11] * s0) * d,
      (-m[4] * c3 + m[5] * c1 - m[6] * c0) * d, (m[0] * c3 - m[1] * c1 + m[2] * c0) * d,
      (-m[12] * s3 + m[13] * s1 - m[14] * s0) * d, (m[8] * s3 - m[9] * s1 + m[10] * s0) * d,
  };
  for (double v : out) {
    if (!std::isfinite(v)) return std::nullopt;
  }
  return out;
}

std::array<double, 3> transform_point(const Matrix4d& m, const std::array<double, 3>& p) {
  return {p[0] * m[0] + p[1] * m[4] + p[2] * m[8] + m[12], p[0] * m[1] + p[1] * m[5] + p[2] * m[9] + m[13],
          p[0] * m[2] + p[1] * m[6] + p[2] * m[10] + m[14]};
}

Matrix4d translation_matrix(double x, double y, double z) {
  Matrix4d m = identity_matrix();
  m[12] = x;
  m[13] = y;
  m[14] = z;
  return m;
}

Matrix4d scale_matrix(double x, double y, double z) { return {x, 0, 0, 0, 0, y, 0, 0, 0, 0, z, 0, 0, 0, 0, 1}; }

Matrix4d axis_rotation_matrix(int axis, double angle_deg) {
  const double r = angle_deg * std::numbers::pi / 180.0;
  const double c = std::cos(r), s = std::sin(r);
  switch (axis) {
    case 0: return {1, 0, 0, 0, 0, c, s, 0, 0, -s, c, 0, 0, 0, 0, 1};
    case 1: return {c, 0, -s, 0, 0, 1, 0, 0, s, 0, c, 0, 0, 0, 0, 1};
    default: return {c, s, 0, 0, -s, c, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  }
}

Matrix4d quaternion_matrix(double w, double x, double y, double z) {
  const double length = std::sqrt(w * w + x * x + y * y + z * z);
  if (!(length > 0.0) || !std::isfinite(length)) return identity_matrix();
  w /= length;
  x /= length;
  y /= length;
  z /= length;
  // The row-vector form: the transpose of the column-vector rotation matrix.
  return {1 - 2 * (y * y + z * z), 2 * (x * y + w * z),     2 * (x * z - w * y),     0,
          2 * (x * y - w * z),     1 - 2 * (x * x + z * z), 2 * (y * z + w * x),     0,
          2 * (x * z + w * y),     2 * (y * z - w * x),     1 - 2 * (x * x + y * y), 0,
          0,                       0,                       0,                       1};
}

base::Result<Matrix4d> local_transformation(const Prim& prim, double time) {
  auto order = op_order(prim);
  if (!order.ok()) return std::move(order).take_error();
  Matrix4d accumulated = identity_matrix();
  for (std::size_t i = 0; i < order->size(); ++i) {
    std::string_view entry = (*order)[i];
    if (entry == reset_entry) {
      if (i == 0) continue;
      return base::make_error("xformOpOrder on `" + prim.path().text() +
                              "`: `!resetXformStack!` is only valid at index 0, found at index " + std::to_string(i));
    }
    const bool inverse = entry.starts_with(invert_prefix);
    if (inverse) entry.remove_prefix(invert_prefix.size());
    const std::string op(entry);
    if (!entry.starts_with("xformOp:")) return base::make_error("`" + op + "` is not an xformOp kind");
    std::string_view kind = entry.substr(8);
    kind = kind.substr(0, kind.find(':'));
    if (!is_op_kind(kind)) return base::make_error("`" + op + "` is not an xformOp kind");
    auto attribute = prim.attribute(op);
    if (!attribute) return base::make_error("xformOp `" + op + "` is not authored on " + prim.path().text());
    auto value = attribute->value_at(time);
    if (!value) return base::make_error("xformOp `" + op + "` has no value");
    auto m = op_matrix(kind, *value, op);
    if (!m.ok()) return std::move(m).take_error();
    if (inverse) {
      auto inverted = invert(*m);
      if (!inverted) return base::make_error("xformOp `" + op + "` matrix is singular and cannot be inverted");
      *m = *inverted;
    }
    accumulated = multiply(*m, accumulated);
  }
  return accumulated;
}

base::Result<bool> resets_transform_stack(const Prim& prim) {
  auto order = op_order(prim);
  if (!order.ok()) return std::move(order).take_error();
  return !order->empty() && order->front() == reset_entry;
}

}  // namespace korvaine::usd

// Transform operations of USD prims: the local transformation a prim's `xformOpOrder` and its
// `xformOp:` attributes give at a time code, and the reset-transform-stack test.
//
// Matrices are 4 × 4 f64, row-major, in USD's row-vector convention: a point p maps to p · M,
// the translation sits in the last row (elements 12, 13, 14), and applying A then B is A · B.
//
// Local transformation: start from the identity; each entry of `xformOpOrder` names an
// attribute "xformOp:<kind>[:<suffix>]", optionally prefixed "!invert!" (the inverse of that
// op's matrix); the op's matrix multiplies the accumulated one from the left, so the result is
// op_last · … · op_first and the first op listed is the outermost (applied to points last).
// Kinds: translate, scale, rotateX, rotateY, rotateZ (degrees), rotateXYZ … rotateZYX (the
// axes applied in the order of the name: rotateXYZ = Rx · Ry · Rz), orient (a quaternion,
// normalised) and transform (a matrix); values of half, float or double precision, sampled at
// the time code. "!resetXformStack!" is allowed only as the first entry and is skipped.
//
// Pure functions of a prim and a time code; the thread rules of the stage apply.
#pragma once

#include <array>
#include <optional>

#include "formats/usd/stage.h"
#include "libs/base/result.h"

namespace korvaine::usd {

using Matrix4d = std::array<double, 16>;  // row-major, row-vector convention

Matrix4d identity_matrix();
// a · b: a applied first.
Matrix4d multiply(const Matrix4d& a, const Matrix4d& b);
// Nothing when the determinant is zero or the inverse is not finite.
std::optional<Matrix4d> invert(const Matrix4d& m);
std::array<double, 3> transform_point(const Matrix4d& m, const std::array<double, 3>& p);

Matrix4d translation_matrix(double x, double y, double z);
Matrix4d scale_matrix(double x, double y, double z);
// A rotation about axis 0 (X), 1 (Y) or 2 (Z) by `angle_deg` degrees, right-handed.
Matrix4d axis_rotation_matrix(int axis, double angle_deg);
// The rotation of quaternion (w, x, y, z), normalised; the identity for a zero quaternion.
Matrix4d quaternion_matrix(double w, double x, double y, double z);

// Fails with "xformOpOrder on `<prim>`: `!resetXformStack!` is only valid at index 0, found
// at index <i>", "`<op>` is not an xformOp kind", "xformOp `<op>` matrix is singular and
// cannot be inverted", "xformOp `<op>` is not authored on <prim>", "xformOp `<op>` has no value"
// or "xformOp `<op>`: <the value's type error>".
base::Result<Matrix4d> local_transformation(const Prim& prim, double time);
// True when the first entry of `xformOpOrder` is "!resetXformStack!". Fails when
// `xformOpOrder` is not a token array.
base::Result<bool> resets_transform_stack(const Prim& prim);

}  // namespace korvaine::usd

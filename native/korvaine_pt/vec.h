// Small vector types of the CPU kernels: float2/3/4 values with the operations the
// kernels use. Plain values; every function is pure. The library is built without
// floating-point contraction, so results do not depend on the compiler or thread count.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace korvaine::pt {

constexpr float kPi = 3.14159265358979323846f;

struct Vec2 {
  float x = 0, y = 0;
};
struct Vec3 {
  float x = 0, y = 0, z = 0;
};
struct Vec4 {
  float x = 0, y = 0, z = 0, w = 0;
};

inline Vec2 operator+(Vec2 a, Vec2 b) { return {a.x + b.x, a.y + b.y}; }
inline Vec2 operator-(Vec2 a, Vec2 b) { return {a.x - b.x, a.y - b.y}; }
inline Vec2 operator*(Vec2 a, float s) { return {a.x * s, a.y * s}; }
inline Vec2 operator*(Vec2 a, Vec2 b) { return {a.x * b.x, a.y * b.y}; }
inline float dot(Vec2 a, Vec2 b) { return a.x * b.x + a.y * b.y; }

inline Vec3 operator+(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline Vec3 operator-(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline Vec3 operator-(Vec3 a) { return {-a.x, -a.y, -a.z}; }
inline Vec3 operator*(Vec3 a, float s) { return {a.x * s, a.y * s, a.z * s}; }
inline Vec3 operator*(float s, Vec3 a) { return a * s; }
inline Vec3 operator*(Vec3 a, Vec3 b) { return {a.x * b.x, a.y * b.y, a.z * b.z}; }
inline Vec3 operator/(Vec3 a, float s) { return {a.x / s, a.y / s, a.z / s}; }
inline Vec3& operator+=(Vec3& a, Vec3 b) { return a = a + b; }
inline Vec3& operator*=(Vec3& a, Vec3 b) { return a = a * b; }
inline Vec3& operator*=(Vec3& a, float s) { return a = a * s; }

inline float dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline Vec3 cross(Vec3 a, Vec3 b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline float length_squared(Vec3 a) { return dot(a, a); }
inline float length(Vec3 a) { return std::sqrt(dot(a, a)); }
inline Vec3 normalize(Vec3 a) { return a / length(a); }
inline Vec3 splat(float v) { return {v, v, v}; }
inline Vec3 vec3(const float* p) { return {p[0], p[1], p[2]}; }
inline Vec3 xyz(Vec4 v) { return {v.x, v.y, v.z}; }
inline float max_component(Vec3 a) { return std::max(a.x, std::max(a.y, a.z)); }
inline Vec3 min3(Vec3 a, Vec3 b) { return {std::min(a.x, b.x), std::min(a.y, b.y), std::min(a.z, b.z)}; }
inline Vec3 max3(Vec3 a, Vec3 b) { return {std::max(a.x, b.x), std::max(a.y, b.y), std::max(a.z, b.z)}; }
inline Vec3 clamp3(Vec3 v, Vec3 lo, Vec3 hi) {
  return {std::clamp(v.x, lo.x, hi.x), std::clamp(v.y, lo.y, hi.y), std::clamp(v.z, lo.z, hi.z)};
}
inline bool is_finite(Vec3 a) { return std::isfinite(a.x) && std::isfinite(a.y) && std::isfinite(a.z); }

inline float saturate(float v) { return std::clamp(v, 0.0f, 1.0f); }
inline Vec3 saturate(Vec3 v) { return {saturate(v.x), saturate(v.y), saturate(v.z)}; }
inline float mix(float a, float b, float t) { return a + (b - a) * t; }
inline Vec3 mix(Vec3 a, Vec3 b, float t) { return a + (b - a) * t; }
inline float fract(float v) { return v - std::floor(v); }
inline float smoothstep(float e0, float e1, float x) {
  float t = saturate((x - e0) / (e1 - e0));
  return t * t * (3.0f - 2.0f * t);
}
inline Vec3 reflect(Vec3 i, Vec3 n) { return i - n * (2.0f * dot(n, i)); }
// Refraction of incident i through normal n with ratio eta; zero on total internal reflection.
inline Vec3 refract(Vec3 i, Vec3 n, float eta) {
  float k = 1.0f - eta * eta * (1.0f - dot(n, i) * dot(n, i));
  if (k < 0.0f) return {};
  return i * eta - n * (eta * dot(n, i) + std::sqrt(k));
}
inline float luminance(Vec3 c) { return 0.2126f * c.x + 0.7152f * c.y + 0.0722f * c.z; }

// e^-x for x >= 0 (NaN stays NaN): within 2 ulp of the library's expf, exactly 1 at 0, and 0
// from x = 87 on (e^-87 is 1.6e-38). Made of plain multiplications and additions, so that an
// 8-wide version of the same steps (kExpNegative*) gives the same bits in every lane.
constexpr float kExpNegativeLimit = 87.0f;
constexpr float kExpNegativeRound = 12582912.0f;  // 1.5 * 2^23: added and taken away, rounds to an integer
constexpr float kExpNegativeLog2e = -1.44269504f;
constexpr float kExpNegativeLn2High = 0.693359375f, kExpNegativeLn2Low = -2.12194440e-4f;
// The minimax polynomial of e^r for |r| <= ln(2) / 2, from the highest power down.
constexpr float kExpNegativePolynomial[6] = {1.9875691500e-4f, 1.3981999507e-3f, 8.3334519073e-3f,
                                             4.1665795894e-2f, 1.6666665459e-1f, 5.0000001201e-1f};
inline float exp_negative(float x) {
  if (!(x < kExpNegativeLimit)) return x == x ? 0.0f : x;
  // e^-x = 2^n e^r: n the integer nearest to -x log2(e), r the rest, taken away in two parts of
  // ln(2) so that it keeps its low bits.
  const float n = (x * kExpNegativeLog2e + kExpNegativeRound) - kExpNegativeRound;
  const float r = (-x - n * kExpNegativeLn2High) - n * kExpNegativeLn2Low;
  float p = kExpNegativePolynomial[0];
  for (int k = 1; k < 6; ++k) p = p * r + kExpNegativePolynomial[k];
  p = p * (r * r) + r + 1.0f;
  const uint32_t bits = uint32_t(int32_t(n) + 127) << 23;  // 2^n: n is in [-126, 0]
  float scale;
  std::memcpy(&scale, &bits, sizeof scale);
  return p * scale;
}

}  // namespace korvaine::pt

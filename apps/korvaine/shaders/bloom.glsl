#version 450
// Half-resolution HDR bloom: EXTRACT (the bright part of the full-resolution scene, four
// bilinear taps per half-resolution pixel) and the separable 13-tap blur, BLUR_HORIZONTAL and
// BLUR_VERTICAL (pairs of texels merged by linear filtering). VERTEX selects the vertex stage.
#include "fullscreen.glsl"
#ifndef VERTEX
layout(set = 0, binding = 0) uniform texture2D source;
layout(set = 0, binding = 1) uniform sampler source_sampler;
layout(location = 0) out vec4 out_color;

const vec3 LUMA = vec3(0.2126, 0.7152, 0.0722);

vec3 tap(vec2 uv) { return texture(sampler2D(source, source_sampler), uv).rgb; }

#ifdef EXTRACT
void main() {
  vec2 d = 0.5 / vec2(textureSize(sampler2D(source, source_sampler), 0));
  vec3 c = (tap(v_uv + vec2(-d.x, -d.y)) + tap(v_uv + vec2(d.x, -d.y)) +
            tap(v_uv + vec2(-d.x, d.y)) + tap(v_uv + vec2(d.x, d.y))) * 0.25;
  float l = dot(c, LUMA);
  float knee = clamp(l - 0.35, 0.0, 0.9);
  float soft = knee * knee / 1.8;
  float gain = (soft + max(l - 1.0, 0.0)) / max(l, 0.0001);
  vec3 e = c * gain;
  float peak = dot(e, LUMA);
  out_color = vec4(e * min(1.0, 2.5 / max(peak, 0.0001)), 1.0);
}
#else
const float OFFSETS[6] = float[6](1.4850045, 3.4650571, 5.445221, 7.4255576, 9.406127, 11.386986);
const float WEIGHTS[6] = float[6](0.15374966, 0.12613134, 0.08831532, 0.05277744, 0.02691862,
                                  0.01171764);
void main() {
#ifdef BLUR_HORIZONTAL
  vec2 direction = vec2(1.0, 0.0);
#else
  vec2 direction = vec2(0.0, 1.0);
#endif
  vec2 step_uv = direction / vec2(textureSize(sampler2D(source, source_sampler), 0));
  vec3 sum = tap(v_uv) * 0.08077993;
  for (int i = 0; i < 6; ++i) {
    sum += (tap(v_uv + OFFSETS[i] * step_uv) + tap(v_uv - OFFSETS[i] * step_uv)) * WEIGHTS[i];
  }
  out_color = vec4(sum, 1.0);
}
#endif
#endif

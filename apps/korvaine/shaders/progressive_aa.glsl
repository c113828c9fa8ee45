#version 450
// Progressive accumulation of a still view: blends this frame's scene colour into the running
// average with weight blend.x (at least 1: the current frame alone). A scene rendered above
// the history's resolution is averaged over four taps half a scene texel apart first.
// VERTEX selects the vertex stage; otherwise this is `fragment`.
#include "fullscreen.glsl"
#ifndef VERTEX
layout(set = 0, binding = 0) uniform texture2D scene_color;
layout(set = 0, binding = 1) uniform texture2D previous_color;
layout(set = 0, binding = 2) uniform sampler linear_sampler;
layout(std140, set = 0, binding = 3) uniform Blend { vec4 blend; };
layout(location = 0) out vec4 out_color;

vec4 scene_tap(vec2 uv) { return texture(sampler2D(scene_color, linear_sampler), uv); }

void main() {
  vec2 scene_size = vec2(textureSize(sampler2D(scene_color, linear_sampler), 0));
  vec2 history_size = vec2(textureSize(sampler2D(previous_color, linear_sampler), 0));
  vec4 current = scene_tap(v_uv);
  vec2 ratio = scene_size / history_size;
  if (min(ratio.x, ratio.y) > 1.1) {
    vec2 d = 0.5 / scene_size;
    current = (scene_tap(v_uv + vec2(-d.x, -d.y)) + scene_tap(v_uv + vec2(d.x, -d.y)) +
               scene_tap(v_uv + vec2(-d.x, d.y)) + scene_tap(v_uv + vec2(d.x, d.y))) * 0.25;
  }
  if (blend.x >= 1.0) {
    out_color = current;
  } else {
    vec4 previous = texture(sampler2D(previous_color, linear_sampler), v_uv);
    out_color = previous + (current - previous) * blend.x;
  }
}
#endif

#version 450
// Half-resolution screen-space ambient occlusion: GENERATE (eight depth samples against the
// plane through the pixel's reconstructed normal) and BILATERAL (a 3 × 3 depth-aware blur of
// the generated image). Depth is the sampleable opaque depth at full resolution; half-
// resolution pixel h reads full-resolution pixel 2h + 1. VERTEX selects the vertex stage.
#extension GL_EXT_samplerless_texture_functions : require
#include "records.glsl"
#include "fullscreen.glsl"
#ifndef VERTEX
layout(set = 0, binding = 0) uniform texture2D opaque_depth;
layout(set = 0, binding = 1) uniform texture2D raw_ao;
layout(std140, set = 0, binding = 2) uniform Params { AoParams params; };
layout(location = 0) out vec4 out_color;

ivec2 full_size() { return ivec2(params.dimensions.xy); }
ivec2 half_size() { return ivec2(params.dimensions.zw); }

float raw_depth(ivec2 c) { return texelFetch(opaque_depth, clamp(c, ivec2(0), full_size() - 1), 0).r; }

// View-space depth of a full-resolution pixel (clamped to the image).
float view_depth(ivec2 c) {
  float d = raw_depth(c);
  float near_plane = params.projection.x, far_plane = params.projection.y;
  if (params.projection.z > 0.5) return near_plane + d * (far_plane - near_plane);
  return near_plane * far_plane / max(far_plane - d * (far_plane - near_plane), 0.0001);
}

ivec2 full_coordinate(ivec2 h) { return clamp(2 * h + 1, ivec2(0), full_size() - 1); }

#ifdef GENERATE
const ivec2 OFFSETS[8] = ivec2[8](ivec2(8, 0), ivec2(-8, 0), ivec2(0, 8), ivec2(0, -8),
                                  ivec2(6, 6), ivec2(-6, 6), ivec2(6, -6), ivec2(-6, -6));
void main() {
  ivec2 c = full_coordinate(ivec2(gl_FragCoord.xy));
  if (raw_depth(c) >= 0.9999) {
    out_color = vec4(1.0);  // nothing drawn here
    return;
  }
  float z = view_depth(c);
  float reference = params.projection.z > 0.5 ? params.projection.y * 0.5 : z;
  float t = params.projection.w * reference * 2.0 / params.dimensions.y;
  float dzdx = (view_depth(c + ivec2(1, 0)) - view_depth(c - ivec2(1, 0))) * 0.5;
  float dzdy = (view_depth(c + ivec2(0, 1)) - view_depth(c - ivec2(0, 1))) * 0.5;
  vec3 n = normalize(vec3(-dzdx / max(t, 0.00001), -dzdy / max(t, 0.00001), 1.0));
  float radius = max(0.15 * z, 0.02);
  float threshold = max(0.002 * z, 0.001);
  float sum = 0.0;
  for (int i = 0; i < 8; ++i) {
    vec2 o = vec2(OFFSETS[i]);
    float plane = z - (n.x * o.x * t + n.y * o.y * t) / max(n.z, 0.2);
    float diff = plane - view_depth(c + OFFSETS[i]);
    if (diff > threshold && diff < radius) sum += 1.0 - diff / radius;
  }
  out_color = vec4(clamp(1.0 - 0.10 * sum, 0.25, 1.0));
}
#else
void main() {
  ivec2 h = ivec2(gl_FragCoord.xy);
  float zc = view_depth(full_coordinate(h));
  float falloff = max(0.02 * zc, 0.005);
  float total = 0.0, weights = 0.0;
  for (int y = -1; y <= 1; ++y) {
    for (int x = -1; x <= 1; ++x) {
      ivec2 q = clamp(h + ivec2(x, y), ivec2(0), half_size() - 1);
      float spatial = (x == 0 && y == 0) ? 4.0 : (x == 0 || y == 0) ? 2.0 : 1.0;
      float w = spatial * exp2(-abs(view_depth(full_coordinate(q)) - zc) / falloff);
      total += w * texelFetch(raw_ao, q, 0).r;
      weights += w;
    }
  }
  out_color = vec4(total / max(weights, 0.0001));
}
#endif
#endif

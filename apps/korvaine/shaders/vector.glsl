#version 450
// The 2D vector shader, both stages: the vertex stage is compiled with VECTOR_VERTEX_STAGE
// defined (and VECTOR_COMPACT_VERTEX for the compact vertex, which has no stroke offset), the
// fragment stage with VECTOR_FRAGMENT naming fragment_linear (sRGB and 16-bit float targets) or
// fragment_gamma; the line declaring SDR_WHITE_SCALE is inserted after #version.
layout(set = 0, binding = 0) uniform Transform {
  vec2 old_origin;
  vec2 origin;
  float scale_ratio;
  float _padding;
  vec2 screen_size;
  vec2 _padding2;
} transform;

#ifdef VECTOR_VERTEX_STAGE
layout(location = 0) in vec2 position;
layout(location = 1) in vec4 color;
#ifdef VECTOR_COMPACT_VERTEX
const vec2 stroke_offset = vec2(0.0);
#else
layout(location = 2) in vec2 stroke_offset;
#endif
layout(location = 0) out vec4 v_color;

void vertex_main() {
  vec2 point = transform.origin +
               (position - stroke_offset - transform.old_origin) * transform.scale_ratio +
               stroke_offset;
  // Screen y grows downwards, clip y upwards.
  gl_Position = vec4(2.0 * point.x / transform.screen_size.x - 1.0,
                     1.0 - 2.0 * point.y / transform.screen_size.y, 0.0, 1.0);
  v_color = color;
}

void main() { vertex_main(); }
#else
layout(location = 0) in vec4 v_color;
layout(location = 0) out vec4 out_color;

vec3 linear_from_gamma_rgb(vec3 value) {
  return mix(value / 12.92, pow((value + 0.055) / 1.055, vec3(2.4)),
             greaterThanEqual(value, vec3(0.04045)));
}

// Applied to the premultiplied channels as they are.
vec4 fragment_linear(vec4 color) {
  return vec4(linear_from_gamma_rgb(color.rgb) * SDR_WHITE_SCALE, color.a);
}

vec4 fragment_gamma(vec4 color) { return color; }

void main() { out_color = VECTOR_FRAGMENT(v_color); }
#endif

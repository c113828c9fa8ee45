#version 450
// The 2D vector shader, both stages: the vertex stage is compiled with VECTOR_VERTEX_STAGE and
// COLOUR_TILE_SHIFT defined (and VECTOR_COMPACT_VERTEX for the compact vertex, which has no
// stroke offset), the fragment stage with VECTOR_FRAGMENT naming fragment_linear (sRGB and
// 16-bit float targets) or fragment_gamma; the line declaring SDR_WHITE_SCALE is inserted after
// #version.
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
#ifdef VECTOR_COMPACT_VERTEX
const vec2 stroke_offset = vec2(0.0);
#else
layout(location = 1) in vec2 stroke_offset;
#endif
layout(location = 0) out vec4 v_color;

// The mesh's colours: runs of vertices from vertex_start to the next run's start, all of colour
// `value` (RGBA8, R lowest) or, with per_vertex set, vertex v's at per_vertex_colours[value +
// v - vertex_start]; `tiles` names the run of the first vertex of every tile of
// 2^COLOUR_TILE_SHIFT vertices, and one more entry, the last run.
struct ColourRun {
  uint vertex_start;
  uint value;
  uint per_vertex;
};
layout(std430, set = 1, binding = 0) readonly buffer ColourRuns { ColourRun runs[]; };
layout(std430, set = 1, binding = 1) readonly buffer ColourTiles { uint tiles[]; };
layout(std430, set = 1, binding = 2) readonly buffer PerVertexColours { uint per_vertex_colours[]; };

// The colour of vertex v: a binary search for the last run starting at or before v among those
// between its tile's entry and the next.
uint colour_of(uint v) {
  uint lo = tiles[v >> COLOUR_TILE_SHIFT];
  uint hi = tiles[(v >> COLOUR_TILE_SHIFT) + 1u];
  while (lo < hi) {
    uint mid = lo + (hi - lo + 1u) / 2u;
    if (runs[mid].vertex_start <= v) {
      lo = mid;
    } else {
      hi = mid - 1u;
    }
  }
  ColourRun run = runs[lo];
  return run.per_vertex != 0u ? per_vertex_colours[run.value + (v - run.vertex_start)] : run.value;
}

void vertex_main() {
  vec2 point = transform.origin +
               (position - stroke_offset - transform.old_origin) * transform.scale_ratio +
               stroke_offset;
  // Screen y grows downwards, clip y upwards.
  gl_Position = vec4(2.0 * point.x / transform.screen_size.x - 1.0,
                     1.0 - 2.0 * point.y / transform.screen_size.y, 0.0, 1.0);
  // gl_VertexIndex counts the draw's base vertex in: it is the vertex's place in the mesh. The
  // channels are scaled as the CPU device's vertex fetch scales an 8-bit unsigned-normalised
  // attribute, by the f32 nearest 1/255 (a division differs by an ulp for half the values, which
  // shifts interpolated gradient colours across a rounding step here and there).
  uint c = colour_of(uint(gl_VertexIndex));
  v_color = vec4((uvec4(c, c >> 8, c >> 16, c >> 24) & 0xffu)) * 0.003921568859368563;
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

#version 450
// The raster quality probe: a full-screen triangle, 16 texture taps lit as normals per pixel.
// VERTEX selects the vertex entry; otherwise this is the fragment entry.
#ifdef VERTEX
void main() {
  vec2 p = vec2(gl_VertexIndex == 1 ? 3.0 : -1.0, gl_VertexIndex == 2 ? 3.0 : -1.0);
  gl_Position = vec4(p, 0.0, 1.0);
}
#else
layout(set = 0, binding = 0) uniform texture2D tex;
layout(set = 0, binding = 1) uniform sampler tex_sampler;
layout(location = 0) out vec4 out_color;
void main() {
  vec2 uv = gl_FragCoord.xy / vec2(1920.0, 1080.0);
  vec3 light = normalize(vec3(0.4, 0.5, 0.8));
  vec3 sum = vec3(0.0);
  for (int i = 0; i < 16; ++i) {
    vec2 offset = vec2(float(i) * 0.073, float(i) * 0.137);
    vec3 c = textureLod(sampler2D(tex, tex_sampler), fract(uv + offset), 0.0).rgb;
    vec3 n = normalize(c * 2.0 - 1.0);
    float lighting = pow(max(dot(n, light), 0.0), 8.0);
    sum += c * (0.2 + lighting) * 0.0625;
  }
  out_color = vec4(sum, 1.0);
}
#endif

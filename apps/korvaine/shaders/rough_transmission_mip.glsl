#version 450
// One level of the frozen opaque colour's mip chain from the level above: the separable
// [1, 3, 3, 1] kernel over the 4 × 4 source texels centred on the output pixel, as four
// bilinear taps. VERTEX selects the vertex stage; otherwise this is `downsample`.
#include "fullscreen.glsl"
#ifndef VERTEX
layout(set = 0, binding = 0) uniform texture2D source;
layout(set = 0, binding = 1) uniform sampler source_sampler;
layout(location = 0) out vec4 out_color;
void main() {
  vec2 s = vec2(textureSize(sampler2D(source, source_sampler), 0));
  // Output pixel i covers source texels 2i and 2i + 1; its footprint is 2i - 1 … 2i + 2, and
  // a bilinear tap a quarter texel from a centre weighs its two texels 3 : 1.
  vec2 o = 2.0 * floor(gl_FragCoord.xy) - 1.0;
  vec2 a = (o + 1.25) / s;
  vec2 b = (o + 2.75) / s;
  vec4 sum = texture(sampler2D(source, source_sampler), a) +
             texture(sampler2D(source, source_sampler), vec2(b.x, a.y)) +
             texture(sampler2D(source, source_sampler), vec2(a.x, b.y)) +
             texture(sampler2D(source, source_sampler), b);
  out_color = sum * 0.25;
}
#endif

#version 450
// The 2D view's cached drawing copied into the window pass: one full-screen triangle whose
// fragments take the cache texel of their own pixel (the cache has the target's size), blended
// as premultiplied colour over what lies below. VERTEX selects the vertex stage.
#include "fullscreen.glsl"
#ifndef VERTEX
layout(set = 0, binding = 0) uniform texture2D image;
layout(set = 0, binding = 1) uniform sampler image_sampler;
layout(location = 0) out vec4 out_color;
void main() { out_color = texelFetch(sampler2D(image, image_sampler), ivec2(gl_FragCoord.xy), 0); }
#endif

// The vertex stage shared by every full-screen pass: one triangle from the vertex index alone,
// clip positions (-1, -1), (3, -1), (-1, 3), no vertex buffer, and the texture coordinate
// uv = position × (0.5, -0.5) + 0.5 (0, 0 at the top left). Included after #version; VERTEX
// selects this stage, otherwise the fragment stage receives v_uv.
#ifdef VERTEX
layout(location = 0) out vec2 v_uv;
void main() {
  vec2 p = vec2(gl_VertexIndex == 1 ? 3.0 : -1.0, gl_VertexIndex == 2 ? 3.0 : -1.0);
  gl_Position = vec4(p, 0.0, 1.0);
  v_uv = p * vec2(0.5, -0.5) + 0.5;
}
#else
layout(location = 0) in vec2 v_uv;
#endif

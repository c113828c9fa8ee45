#version 450
// The compute quality probe: integer hashing, 256 rounds per invocation.
layout(local_size_x = 64) in;
layout(std430, set = 0, binding = 0) buffer Output { uint values[]; } probe_output;
void main() {
  uint i = gl_GlobalInvocationID.x;
  uint x = i ^ 0x9E3779B9u;
  for (uint n = 0u; n < 256u; ++n) {
    x = (x ^ (x >> 13u)) * 1664525u + n;
  }
  probe_output.values[i] = x;
}

// The instruction-set extensions of the processor the library runs on, checked once at
// start-up: code compiled for an extension (a target attribute) runs only where it is present.
#pragma once

namespace korvaine::pt {

struct ProcessorFeatures {
  bool f16c = false;  // half-float conversions
  bool avx2 = false;  // 256-bit integer and float vectors
};

inline ProcessorFeatures detect_processor_features() {
  ProcessorFeatures features;
#if defined(__x86_64__)
  __builtin_cpu_init();
  features.f16c = __builtin_cpu_supports("f16c") != 0;
  features.avx2 = __builtin_cpu_supports("avx2") != 0;
#endif
  return features;
}

// Hot paths keep what they need of it in a constant of their own, made at start-up.
inline const ProcessorFeatures kProcessorFeatures = detect_processor_features();

}  // namespace korvaine::pt

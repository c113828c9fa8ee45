// EmbreeDevice: the library's one Embree device and the tally of the bytes Embree has
// allocated through it (its memory monitor). Owned by the library handle; every scene built
// on it must be released before it goes. Thread-safe: Embree calls the monitor from its
// build threads.
#pragma once

#include <embree3/rtcore.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "libs/base/result.h"

namespace korvaine::pt {

class EmbreeDevice {
 public:
  // Fails with "Cannot create the Embree ray-tracing device: <Embree's error>".
  static base::Result<std::unique_ptr<EmbreeDevice>> create();
  ~EmbreeDevice();
  EmbreeDevice(const EmbreeDevice&) = delete;
  EmbreeDevice& operator=(const EmbreeDevice&) = delete;

  RTCDevice handle() const { return device_; }
  // Bytes Embree holds now (acceleration structures, geometry records).
  int64_t allocated_bytes() const { return allocated_.load(std::memory_order_relaxed); }

 private:
  EmbreeDevice() = default;
  static bool monitor(void* user, ssize_t bytes, bool post);

  RTCDevice device_ = nullptr;
  std::atomic<int64_t> allocated_{0};
};

// Embree's name for an error code ("RTC_ERROR_OUT_OF_MEMORY").
const char* embree_error_text(RTCError error);

}  // namespace korvaine::pt

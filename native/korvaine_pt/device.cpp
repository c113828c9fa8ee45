#include "native/korvaine_pt/device.h"

#include <string>

namespace korvaine::pt {

const char* embree_error_text(RTCError error) {
  switch (error) {
    case RTC_ERROR_NONE: return "no error";
    case RTC_ERROR_UNKNOWN: return "RTC_ERROR_UNKNOWN";
    case RTC_ERROR_INVALID_ARGUMENT: return "RTC_ERROR_INVALID_ARGUMENT";
    case RTC_ERROR_INVALID_OPERATION: return "RTC_ERROR_INVALID_OPERATION";
    case RTC_ERROR_OUT_OF_MEMORY: return "RTC_ERROR_OUT_OF_MEMORY";
    case RTC_ERROR_UNSUPPORTED_CPU: return "RTC_ERROR_UNSUPPORTED_CPU";
    case RTC_ERROR_CANCELLED: return "RTC_ERROR_CANCELLED";
  }
  return "unknown Embree error";
}

base::Result<std::unique_ptr<EmbreeDevice>> EmbreeDevice::create() {
  std::unique_ptr<EmbreeDevice> device(new EmbreeDevice());
  device->device_ = rtcNewDevice(nullptr);
  if (device->device_ == nullptr) {
    return base::make_error(std::string("Cannot create the Embree ray-tracing device: ") +
                            embree_error_text(rtcGetDeviceError(nullptr)));
  }
  rtcSetDeviceMemoryMonitorFunction(device->device_, &EmbreeDevice::monitor, device.get());
  return device;
}

EmbreeDevice::~EmbreeDevice() {
  if (device_ != nullptr) rtcReleaseDevice(device_);
}

bool EmbreeDevice::monitor(void* user, ssize_t bytes, bool /*post*/) {
  static_cast<EmbreeDevice*>(user)->allocated_.fetch_add(bytes, std::memory_order_relaxed);
  return true;
}

}  // namespace korvaine::pt

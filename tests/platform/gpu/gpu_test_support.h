// A headless device on the CPU adapter with the validation layer on. Every validation
// message is collected; tests end with expect_clean(), which also drops the device so that
// the layer reports any Vulkan object this process forgot to destroy.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/gpu/device.h"
#include "platform/gpu/instance.h"

namespace korvaine::gpu::testing {

struct Messages {
  std::mutex mutex;  // guards texts
  std::vector<std::string> texts;
  void add(MessageSeverity severity, const std::string& text) {
    if (severity == MessageSeverity::info) return;
    std::lock_guard lock(mutex);
    texts.push_back(text);
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(texts, {});
  }
};

// The loader unloads the driver and the layer when the instance goes; LeakSanitizer then
// cannot name the module of their leftover allocations, and the suppressions (which name
// only those modules) would not match. Keeping them mapped keeps the reports attributable.
inline void keep_driver_modules_loaded() {
  for (const char* name : {"libvulkan_lvp.so", "libVkLayer_khronos_validation.so"}) {
    dlopen(name, RTLD_NOW | RTLD_NODELETE);
  }
}

class TestGpu {
 public:
  TestGpu() {
    keep_driver_modules_loaded();
    auto instance = Instance::create(
        {.validation = true,
         .error_callback = [m = messages](MessageSeverity s, const std::string& t) { m->add(s, t); }});
    if (!instance) {
      error = instance.error();
      return;
    }
    instance_ = *instance;
    auto adapter = instance_.request_adapter({.device_type = DeviceType::cpu});
    if (!adapter) {
      error = adapter.error();
      return;
    }
    adapter_ = *adapter;
    auto device = adapter_.request_device({});
    if (!device) {
      error = device.error();
      return;
    }
    device_ = *device;
  }

  bool ok() const { return error.empty(); }
  bool validation() const { return instance_.validation_enabled(); }
  const Device& device() const { return device_; }
  const Adapter& adapter() const { return adapter_; }
  Queue queue() const { return device_.queue(); }

  // Drops the device (after the caller dropped its objects) and returns every message.
  std::vector<std::string> finish() {
    if (device_) device_.poll(true);
    device_ = Device();
    adapter_ = Adapter();
    instance_ = Instance();
    return messages->take();
  }

  std::shared_ptr<Messages> messages = std::make_shared<Messages>();
  std::string error;

 private:
  Instance instance_;
  Adapter adapter_;
  Device device_;
};

inline std::string joined(const std::vector<std::string>& texts) {
  std::string all;
  for (const auto& t : texts) all += t + "\n";
  return all;
}

inline float half_to_float(uint16_t h) {
  const uint32_t sign = (h >> 15) & 1, exponent = (h >> 10) & 0x1F, mantissa = h & 0x3FF;
  float value;
  if (exponent == 0) {
    value = std::ldexp(float(mantissa), -24);
  } else if (exponent == 31) {
    value = mantissa ? NAN : INFINITY;
  } else {
    value = std::ldexp(float(mantissa | 0x400), int(exponent) - 25);
  }
  return sign ? -value : value;
}

inline std::span<const std::byte> as_bytes_of(const void* data, size_t size) {
  return {static_cast<const std::byte*>(data), size};
}

// Copies one mip level / layer of a texture to the CPU, tightly packed.
inline std::vector<std::byte> read_texture(const Device& device, const Texture& texture,
                                           uint32_t mip = 0, uint32_t layer = 0) {
  const uint32_t w = std::max(texture.size().width >> mip, 1u);
  const uint32_t h = std::max(texture.size().height >> mip, 1u);
  const uint32_t row = w * bytes_per_texel(texture.format());
  auto buffer = device.create_buffer({.label = "korvaine test readback",
                                      .size_bytes = uint64_t(row) * h,
                                      .usage = BufferUsage::map_read | BufferUsage::copy_dst});
  if (!buffer) return {};
  auto encoder = device.create_command_encoder("korvaine test readback");
  encoder.copy_texture_to_buffer({.texture = &texture, .mip_level = mip, .origin = {0, 0, layer}},
                                 {.buffer = &*buffer, .bytes_per_row = row}, {w, h, 1});
  std::vector<CommandBuffer> list;
  list.push_back(encoder.finish());
  device.queue().submit(std::move(list));
  std::optional<WorkStatus> status;
  buffer->map_read_async([&](WorkStatus s, const std::string&) { status = s; });
  device.poll(true);
  if (status != WorkStatus::success) return {};
  auto bytes = buffer->mapped_bytes();
  return {bytes.begin(), bytes.end()};
}

inline void submit(const Device& device, CommandEncoder& encoder) {
  std::vector<CommandBuffer> list;
  list.push_back(encoder.finish());
  device.queue().submit(std::move(list));
}

}  // namespace korvaine::gpu::testing

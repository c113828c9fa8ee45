// The lavapipe fixtures of the 3D renderer's GPU tests. Both require the validation layer and
// fail a test on any message it reports:
// - LavapipeTest: a fresh device per test; TearDown drops it, so the layer also reports every
//   Vulkan object the test forgot to destroy. Tests drop their own objects before TearDown
//   (members of a derived fixture are destroyed after it: reset them in an overriding
//   TearDown before calling this one).
// - LavapipeSuite: one device per test suite (for suites that build expensive pipelines once);
//   each test checks the messages of its own run, and the suite's end drops the device and
//   checks for leaks. A suite that keeps GPU objects of its own overrides SetUpTestSuite /
//   TearDownTestSuite and calls these first / last.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "tests/platform/gpu/gpu_test_support.h"

namespace korvaine::gpu_3d_renderer::testing {

// The buffer's contents (it needs copy-source usage) as records of T; empty on failure.
template <class T>
std::vector<T> read_buffer(const gpu::Device& device, const gpu::Buffer& buffer) {
  auto staging = device.create_buffer({.label = "korvaine test readback",
                                       .size_bytes = buffer.size_bytes(),
                                       .usage = gpu::BufferUsage::map_read | gpu::BufferUsage::copy_dst});
  EXPECT_TRUE(staging);
  if (!staging) return {};
  auto encoder = device.create_command_encoder("korvaine test readback");
  encoder.copy_buffer_to_buffer(buffer, 0, *staging, 0, buffer.size_bytes());
  gpu::testing::submit(device, encoder);
  std::optional<gpu::WorkStatus> status;
  staging->map_read_async([&](gpu::WorkStatus s, const std::string&) { status = s; });
  device.poll(true);
  EXPECT_EQ(status, gpu::WorkStatus::success);
  if (status != gpu::WorkStatus::success) return {};
  const auto bytes = staging->mapped_bytes();
  std::vector<T> out(bytes.size() / sizeof(T));
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
  return out;
}

class LavapipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gpu_.ok()) << gpu_.error;
    ASSERT_TRUE(gpu_.validation()) << "the Vulkan validation layer is not installed";
  }
  void TearDown() override {
    const auto messages = gpu_.finish();
    EXPECT_TRUE(messages.empty()) << gpu::testing::joined(messages);
  }
  const gpu::Device& device() const { return gpu_.device(); }
  gpu::Queue queue() const { return gpu_.queue(); }

  gpu::testing::TestGpu gpu_;
};

class LavapipeSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gpu_ = new gpu::testing::TestGpu(); }
  static void TearDownTestSuite() {
    if (gpu_ && gpu_->ok()) {
      const auto messages = gpu_->finish();
      EXPECT_TRUE(messages.empty()) << gpu::testing::joined(messages);
    }
    delete gpu_;
    gpu_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(gpu_->ok()) << gpu_->error;
    ASSERT_TRUE(gpu_->validation()) << "the Vulkan validation layer is not installed";
  }
  void TearDown() override {
    const auto messages = gpu_->messages->take();
    EXPECT_TRUE(messages.empty()) << gpu::testing::joined(messages);
  }
  static const gpu::Device& device() { return gpu_->device(); }
  static gpu::Queue queue() { return gpu_->queue(); }

  static inline gpu::testing::TestGpu* gpu_ = nullptr;
};

}  // namespace korvaine::gpu_3d_renderer::testing

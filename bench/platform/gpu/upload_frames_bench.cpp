// One path-traced frame's CPU copy per iteration on the GPU device the machine offers (lavapipe
// here): a half-float RGBA frame written into an RGBA16F texture with Queue::write_texture and
// submitted, one frame in flight as the window's frame loop keeps it. Reports milliseconds per
// frame (wall time, GPU copy included) at 1280 x 720 and 3840 x 2160, and the device memory
// allocations and staging buffers made during the timed frames (after two warm-up frames).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "platform/gpu/device.h"
#include "platform/gpu/instance.h"

namespace {

using namespace korvaine;

void frame_upload(benchmark::State& bench) {
  const uint32_t width = uint32_t(bench.range(0)), height = uint32_t(bench.range(1));
  auto instance = gpu::Instance::create({});
  if (!instance) return bench.SkipWithError(instance.error().c_str());
  auto adapter = instance->request_adapter({});
  if (!adapter) return bench.SkipWithError(adapter.error().c_str());
  auto device = adapter->request_device({});
  if (!device) return bench.SkipWithError(device.error().c_str());
  auto texture = device->create_texture({.label = "korvaine bench frame target",
                                         .size = {width, height, 1},
                                         .format = gpu::TextureFormat::rgba16f,
                                         .usage = gpu::TextureUsage::copy_dst | gpu::TextureUsage::texture_binding});
  if (!texture) return bench.SkipWithError(texture.error().c_str());
  std::vector<uint16_t> frame(std::size_t(width) * height * 4, 0x3C00);
  const std::span<const std::byte> bytes = std::as_bytes(std::span(frame));
  const gpu::Queue queue = device->queue();
  gpu::SubmissionIndex previous = 0;
  const auto upload = [&] {
    queue.write_texture({.texture = &*texture}, bytes, {.bytes_per_row = width * 8}, {width, height, 1});
    const gpu::SubmissionIndex submitted = queue.submit({});
    device->wait_for(previous);
    previous = submitted;
  };
  upload();
  upload();
  const gpu::DeviceStatistics warmed = device->statistics();
  for (auto _ : bench) upload();
  device->poll(true);
  const gpu::DeviceStatistics after = device->statistics();
  bench.counters["memory_allocations"] = double(after.memory_allocations - warmed.memory_allocations);
  bench.counters["staging_buffers"] = double(after.staging_buffers_created - warmed.staging_buffers_created);
  bench.SetBytesProcessed(int64_t(bench.iterations()) * int64_t(bytes.size()));
}

BENCHMARK(frame_upload)->Args({1280, 720})->Args({3840, 2160})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

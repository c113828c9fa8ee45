// A GUI context for worker tests: counts repaints and makes texture handles without a GPU
// (each upload is recorded by name and size). The hooks run on the worker's thread inside the
// call: a test can hold a worker there, change what it checks, or make the call throw.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "apps/korvaine/src/app/loader/gui_context.h"

namespace korvaine::test_support {

struct FakeGui : app::loader::GuiContext {
  struct Upload {
    std::string name;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool linear_filter = false;
  };

  std::atomic<int> repaints{0};
  std::shared_ptr<shell::TextureRegistry> registry = std::make_shared<shell::TextureRegistry>();
  std::mutex mutex;  // guards uploads
  std::vector<Upload> uploads;
  std::function<void()> on_repaint;
  std::function<void()> on_upload;

  void request_repaint() override {
    ++repaints;
    if (on_repaint) on_repaint();
  }
  base::Result<shell::TextureHandle> upload_texture(const shell::TextureUpload& upload) override {
    if (on_upload) on_upload();
    {
      std::lock_guard lock(mutex);
      uploads.push_back({upload.name, upload.width, upload.height, upload.linear_filter});
    }
    return shell::TextureHandle(std::make_shared<shell::UploadedTexture>(
        registry, static_cast<ImTextureID>(nullptr), upload.name, upload.width, upload.height));
  }
  std::size_t upload_count() {
    std::lock_guard lock(mutex);
    return uploads.size();
  }
};

}  // namespace korvaine::test_support

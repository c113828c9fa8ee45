// A GUI context for worker tests: counts repaints and makes texture handles without a GPU
// (each upload is recorded by name and size).
#pragma once

#include <atomic>
#include <cstdint>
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

  void request_repaint() override { ++repaints; }
  base::Result<shell::TextureHandle> upload_texture(const shell::TextureUpload& upload) override {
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

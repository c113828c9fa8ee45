// Fake format rows for the loader and navigation tests: "stl" and "obj" give a 3D scene of one
// triangle, "dxf" a drawing of one item. The file name picks a behaviour: "bad.*" throws what is
// no std::exception (only the worker's catch-all stops it), "throws.*" a runtime error, "oom.*"
// bad_alloc, "fail.*" returns an import error and "slow.*" waits
// until the test releases it (release_slow_loads). Every import is counted per file name.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "apps/korvaine/src/app/loader/document_loader.h"

namespace korvaine::test_support {

struct FakeImports {
  std::mutex mutex;
  std::condition_variable released_changed;
  bool slow_released = false;
  std::map<std::string, int> counts;

  int count(const std::string& name) {
    std::lock_guard lock(mutex);
    return counts[name];
  }
  void release_slow_loads() {
    {
      std::lock_guard lock(mutex);
      slow_released = true;
    }
    released_changed.notify_all();
  }
};

inline document::ImportedContent fake_import(FakeImports& fakes, const document::ImportRequest& request) {
  const std::string stem = request.path.stem().string();
  {
    std::unique_lock lock(fakes.mutex);
    ++fakes.counts[request.path.filename().string()];
    if (stem == "slow") fakes.released_changed.wait(lock, [&] { return fakes.slow_released; });
  }
  struct NotAnException {};
  if (stem == "bad") throw NotAnException{};
  if (stem == "throws") throw std::runtime_error("fake importer failure");
  if (stem == "oom") throw std::bad_alloc();
  if (stem == "fail") return document::ImportedContent::failure("fake import error");
  document::ImportedContent content;
  if (request.extension == "dxf") {
    geometry2d::GeometryList line;
    line.push_back(geometry2d::Line{{0, 0}, {10, 5}});
    content.items.push_back(geometry2d::new_drawing_item("0", std::move(line), {}));
    return content;
  }
  document::Scene3d scene;
  document::Mesh3d mesh;
  mesh.positions = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  mesh.indices = {0, 1, 2};
  scene.push_mesh(std::move(mesh));
  scene.nodes.push_back({.name = "part"});
  scene.textures.push_back({.name = "wood.png",
                            .pixels = std::make_shared<const std::vector<std::uint8_t>>(16, 255),
                            .width = 2,
                            .height = 2});
  if (request.progress) request.progress->set_state(2000);
  content.scene = std::move(scene);
  return content;
}

inline app::loader::SharedFormatTable fake_rows(std::shared_ptr<FakeImports> fakes) {
  auto importer = [fakes](const document::ImportRequest& request) {
    return fake_import(*fakes, request);
  };
  auto rows = std::make_shared<std::vector<document::ModelFormatRow>>();
  rows->push_back({.name = "STL", .extensions = {"stl"}, .importer = importer});
  rows->push_back({.name = "OBJ", .extensions = {"obj"}, .importer = importer, .stages = document::LoadStages::whole_load});
  rows->push_back({.name = "DXF", .extensions = {"dxf"}, .importer = importer});
  return rows;
}

}  // namespace korvaine::test_support

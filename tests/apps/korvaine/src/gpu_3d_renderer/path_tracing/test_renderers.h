// Renderers over the real path-tracer library or one of the stand-in libraries, for the
// path-tracing client tests.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <memory>

#include "libs/korvaine_path_tracing/renderer.h"

namespace korvaine::gpu_3d_renderer::path_tracing::testing {

// Both folders come from macros that the build must define.
inline const std::filesystem::path kFakeLibraries = KORVAINE_FAKE_PT_FOLDER;
inline const std::filesystem::path kRealLibrary = KORVAINE_PT_FOLDER;

// Returns null after recording a test failure if the library does not load or gives no backend. It
// uses EXPECT with explicit returns because gtest's ASSERT macros need a void function. Callers
// have to check the pointer before using it.
inline std::unique_ptr<korvaine::path_tracing::Renderer> make_renderer(const std::filesystem::path& folder) {
  auto loaded = korvaine::path_tracing::load_library(folder);
  EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error());
  if (!loaded) return nullptr;
  // Called while loaded still owns the handle; the return statement below moves it into the
  // renderer.
  loaded->handle->keep_mapped();
  std::array<char, korvaine::path_tracing::kErrorBufferBytes> err{};
  pt::KorvPtBackend* backend =
      loaded->entries.create_with_progress(KORV_PT_ABI_VERSION, "test", "", nullptr, nullptr, err.data(), err.size());
  EXPECT_NE(backend, nullptr) << korvaine::path_tracing::error_message(err);
  if (backend == nullptr) return nullptr;
  return std::make_unique<korvaine::path_tracing::Renderer>(std::move(*loaded), backend);
}

}  // namespace korvaine::gpu_3d_renderer::path_tracing::testing

#include "apps/korvaine/src/app/state/viewer_state.h"

#include <algorithm>

namespace korvaine::app {

std::optional<loader::PreparedDocument> PreloadCache::take(const std::filesystem::path& path) {
  auto it = documents.find(path);
  if (it == documents.end()) return std::nullopt;
  loader::PreparedDocument document = std::move(it->second);
  documents.erase(it);
  std::erase(order, path);
  return document;
}

void PreloadCache::clear() {
  documents.clear();
  order.clear();
}

void insert_preloaded(PreloadCache& cache, const std::filesystem::path& path,
                      loader::PreparedDocument document) {
  cache.documents.erase(path);
  std::erase(cache.order, path);
  cache.order.push_back(path);
  cache.documents.emplace(path, std::move(document));
  while (cache.documents.size() > PreloadCache::capacity && !cache.order.empty()) {
    cache.documents.erase(cache.order.front());
    cache.order.pop_front();
  }
}

ViewerState::ViewerState()
    : shared_document_generation(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

base::Result<std::unique_ptr<ViewerState>> new_viewer_state(loader::SharedFormatTable rows) {
  auto state = std::make_unique<ViewerState>();
  auto loader = loader::start_loader(rows);
  if (!loader) return std::move(loader).take_error();
  state->loader.emplace(std::move(*loader));
  auto preloader = loader::start_preloader(std::move(rows));
  if (!preloader) return std::move(preloader).take_error();
  state->preloader.emplace(std::move(*preloader));
  return state;
}

void bump_document_generation(ViewerState& state) {
  ++state.document_generation;
  state.shared_document_generation->store(state.document_generation, std::memory_order_release);
}

}  // namespace korvaine::app

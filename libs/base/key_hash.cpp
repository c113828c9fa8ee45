#include "libs/base/key_hash.h"

#include <xxhash.h>

#include <new>

namespace korvaine::base {

struct KeyHasher::State {
  XXH3_state_t* xxh = XXH3_createState();
  State() {
    if (xxh == nullptr) throw std::bad_alloc();
    XXH3_64bits_reset(xxh);
  }
  ~State() { XXH3_freeState(xxh); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;
};

KeyHasher::KeyHasher() : state_(std::make_unique<State>()) {}
KeyHasher::~KeyHasher() = default;
KeyHasher::KeyHasher(KeyHasher&&) noexcept = default;
KeyHasher& KeyHasher::operator=(KeyHasher&&) noexcept = default;

void KeyHasher::add_bytes(std::span<const std::byte> bytes) {
  std::uint8_t length[8];
  std::uint64_t size = bytes.size();
  for (std::uint8_t& b : length) {
    b = std::uint8_t(size & 0xFF);
    size >>= 8;
  }
  XXH3_64bits_update(state_->xxh, length, sizeof length);
  if (!bytes.empty()) XXH3_64bits_update(state_->xxh, bytes.data(), bytes.size());
}

std::uint64_t KeyHasher::digest() const {
  return XXH3_64bits_digest(state_->xxh);
}

}  // namespace korvaine::base

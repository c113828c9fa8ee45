// SHA-256 over one buffer or streamed over chunks (OpenSSL's libcrypto underneath).
// A Sha256 object is single-thread; the free function is safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace korvaine::base {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view text);
  // Returns the digest; the object then starts over for a new message.
  Sha256Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Sha256Digest sha256(std::string_view text);

// Frees the crypto library's state for the calling thread (hashing again on it is fine). A
// worker calls it before it says it is done: once the process has begun its exit, a thread
// ending after the library's clean-up would leave that state behind.
void release_sha256_thread_state();

// Lower-case hexadecimal text of any bytes (64 characters for a digest).
std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace korvaine::base

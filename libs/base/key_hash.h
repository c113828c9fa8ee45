// A streaming 64-bit hasher for change-detection keys (XXH3-64, seed 0, from libxxhash).
// Every value is fed with its length in front, so the value boundaries are part of the key:
// ("ab", "c") and ("a", "bc") give different hashes. Keys are meant to be compared within one
// run of the program, not stored. A KeyHasher is single-thread; it may be moved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>

namespace korvaine::base {

class KeyHasher {
 public:
  KeyHasher();
  ~KeyHasher();
  KeyHasher(KeyHasher&&) noexcept;
  KeyHasher& operator=(KeyHasher&&) noexcept;

  // Feeds the length (as a 64-bit little-endian word) and then the bytes.
  void add_bytes(std::span<const std::byte> bytes);
  void add_text(std::string_view text) { add_bytes(std::as_bytes(std::span(text))); }
  // Feeds the object representation of a plain value (a record, a number, a flag).
  template <class T>
  requires std::is_trivially_copyable_v<T>
  void add(const T& value) { add_bytes(std::as_bytes(std::span(&value, 1))); }
  // The hash of everything fed so far; feeding may go on afterwards.
  std::uint64_t digest() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace korvaine::base

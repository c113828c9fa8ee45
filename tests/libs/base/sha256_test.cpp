#include "libs/base/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace korvaine::base {
namespace {

TEST(Sha256, known_vectors) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    auto digest = sha256(c.input);
    EXPECT_EQ(to_hex(digest), c.digest) << c.input.size() << " bytes";
  }
}

TEST(Sha256, streaming_over_chunks_equals_one_shot_and_restarts) {
  std::string message(100003, '\0');
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>(i * 31 + 7);
  Sha256 hasher;
  for (std::size_t at = 0; at < message.size(); at += 4099) {
    hasher.update(std::string_view(message).substr(at, 4099));
  }
  EXPECT_EQ(hasher.finish(), sha256(message));
  hasher.update("abc");
  EXPECT_EQ(to_hex(hasher.finish()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace korvaine::base

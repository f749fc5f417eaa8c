#include "keys/cube_hash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "reference.h"

namespace quenvara {
namespace {

using namespace std::string_literals;

using reference::ABC_DIGEST;
using reference::IDENTITY_DIGEST;
using reference::plainCubeHash;

// The key text of a key number, first byte least significant.
std::string keyTextOf(unsigned long keyNumber) {
  std::string text;
  for (; keyNumber != 0; keyNumber >>= 8) text += static_cast<char>(keyNumber & 0xFF);
  return text;
}

void expectWellFormedDigest(const std::string& digest) {
  EXPECT_GE(digest.size(), 65u);
  EXPECT_LE(digest.size(), 68u);
  EXPECT_EQ(std::string::npos, digest.find_first_not_of("0123456789abcdef")) << digest;
  EXPECT_NE('0', digest.front());
}

TEST(CubeHash, KnownDigests) {
  const struct {
    std::string name, keyText;
    std::string_view digest;
  } CASES[] = {
      {"empty", "", IDENTITY_DIGEST},
      {"abc", "abc", ABC_DIGEST},
      // Code-0 characters: only at the end do they leave the key number alone.
      {"one NUL", "\0"s, IDENTITY_DIGEST},
      {"three NULs", "\0\0\0"s, IDENTITY_DIGEST},
      {"a thousand NULs", std::string(1000, '\0'), IDENTITY_DIGEST},
      {"abc NUL", "abc\0"s, ABC_DIGEST},
      {"abc NUL NUL NUL", "abc\0\0\0"s, ABC_DIGEST},
      {"abc then 500 NULs", "abc"s + std::string(500, '\0'), ABC_DIGEST},
      // Every turn has order four, so four equal turns in a row undo themselves: the base-6
      // digits dddd are the key number 259 d.
      {"turns 1111", keyTextOf(259), IDENTITY_DIGEST},
      {"turns 2222", keyTextOf(518), IDENTITY_DIGEST},
      {"turns 3333", keyTextOf(777), IDENTITY_DIGEST},
      {"turns 4444", keyTextOf(1036), IDENTITY_DIGEST},
      {"turns 5555", keyTextOf(1295), IDENTITY_DIGEST},
      {"turns 55552222", keyTextOf(518 + 1295 * 1296), IDENTITY_DIGEST},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.digest, cubeHash(c.keyText));
  }
  EXPECT_EQ(68u, IDENTITY_DIGEST.size());
  EXPECT_EQ(67u, ABC_DIGEST.size());
}

TEST(CubeHash, LeadingNulsChangeTheDigest) {
  // Each one multiplies the key number by 256.
  for (const std::string& text : {"\0abc"s, "\0\0abc"s, "\0a"s}) {
    SCOPED_TRACE(text.size());
    const std::string digest = cubeHash(text);
    EXPECT_NE(cubeHash(text.substr(text.find_first_not_of('\0'))), digest);
    EXPECT_EQ(plainCubeHash(text), digest);
  }
  // A single turn from the solved cube is not the solved cube: key number 1 is turn 1 alone.
  EXPECT_NE(IDENTITY_DIGEST, cubeHash("\x01"));
}

TEST(CubeHash, MatchesThePlainDefinitionOnRandomKeyTexts) {
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<std::size_t> lengths = {1, 2, 3, 8, 9, 33, 1000, 4096, 30000};
  for (int i = 0; i < 300; ++i)
    lengths.push_back(std::uniform_int_distribution<std::size_t>(0, 64)(rng));
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    std::string text(lengths[i], '\0');
    for (char& c : text) c = static_cast<char>(byte(rng));
    SCOPED_TRACE(testing::Message() << "case " << i << ", " << text.size() << " bytes");
    const std::string digest = cubeHash(text);
    EXPECT_EQ(plainCubeHash(text), digest);
    expectWellFormedDigest(digest);
    EXPECT_EQ(digest, cubeHash(text + '\0'));
  }
}

}  // namespace
}  // namespace quenvara

/*
 * Checks how a typed key word becomes key bytes and what those bytes hash to. Fixed tables pin
 * down the reading of digits, then decoded words go on through cubeHash to show which words share
 * a digest, and random words are compared with plainDecodeHexKey from reference.h. The steps are
 * tied by byte order: decoding puts the first digits in the first bytes, while the key number
 * takes the first byte as least significant.
 */
#include "keys/hex_key.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bignum/digits.h"
#include "keys/cube_hash.h"
#include "reference.h"

namespace quenvara {
namespace {

using namespace std::string_view_literals;

using reference::ABC_KEY_DIGEST;
using reference::IDENTITY_DIGEST;
using reference::plainDecodeHexKey;
using reference::printable;

// The digits are read up to the first character that is not hexadecimal, leading zeros are
// dropped, and an odd count is filled with a zero in front. So 12g34 gives the single byte 0x12,
// and 0100 loses one zero, leaving 100, which becomes 01 00.
TEST(DecodeHexKey, KnownKeyTexts) {
  // Some literals are split in two because a \x escape takes every hexadecimal digit after it:
  // "\xff1" would be one escape, not a byte and a 1. The sv suffix keeps NUL bytes inside the
  // length.
  const struct {
    std::string_view word, keyText;
  } CASES[] = {
      {"abc"sv, "\x0a\xbc"sv},
      {"ABC"sv, "\x0a\xbc"sv},
      {"aBc"sv, "\x0a\xbc"sv},
      {"00abc"sv, "\x0a\xbc"sv},
      {"abc00"sv, "\x0a\xbc\x00"sv},
      {"abcxyz"sv, "\x0a\xbc"sv},
      {"abc-1"sv, "\x0a\xbc"sv},
      {"1"sv, "\x01"sv},
      {"f"sv, "\x0f"sv},
      {"F"sv, "\x0f"sv},
      {"ff"sv, "\xff"sv},
      {"100"sv, "\x01\x00"sv},
      {"0100"sv, "\x01\x00"sv},
      {"12345"sv, "\x01\x23\x45"sv},
      {"DeadBeef"sv, "\xde\xad\xbe\xef"sv},
      {"0123456789abcdefABCDEF"sv, "\x01\x23\x45\x67\x89\xab\xcd\xef\xab\xcd\xef"sv},
      {"12g34"sv, "\x12"sv},
      {"ab\xff"sv, "\xab"sv},
      {"7\0"
       "8"sv,
       "\x07"sv},
      {"1\xc3\xa9"sv, "\x01"sv},
      // A leading "0x" is the digit 0, and the scan stops at the x.
      {"0x1234"sv, ""sv},
      {"0X1234"sv, ""sv},
      // Zeros alone, and words that do not begin with a hexadecimal digit.
      {""sv, ""sv},
      {"0"sv, ""sv},
      {"0000"sv, ""sv},
      {"g"sv, ""sv},
      {"xabc"sv, ""sv},
      {"-1"sv, ""sv},
      {"+ab"sv, ""sv},
      {".5"sv, ""sv},
      {"\xc3\xa9"
       "1"sv,
       ""sv},
      {"\xef\xbc\x91"sv, ""sv},  // a full-width digit one
      {"\xd9\xa1"sv, ""sv},      // an Arabic-Indic digit one
      {"\xff"
       "1"sv,
       ""sv},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(printable(c.word));
    EXPECT_EQ(printable(c.keyText), printable(decodeHexKey(c.word)));
  }
}

// Five digits make (5 + 1) / 2 = 3 bytes, 0f ff ff; four make ff ff. The digit is f since leading
// zeros would be dropped and change the count.
TEST(DecodeHexKey, OddDigitCountPutsTheFirstDigitAlone) {
  for (std::size_t digits = 1; digits <= 41; ++digits) {
    const std::string word(digits, 'f');
    SCOPED_TRACE(digits);
    const std::string keyText = decodeHexKey(word);
    EXPECT_EQ((digits + 1) / 2, keyText.size());
    EXPECT_EQ(digits % 2 == 1 ? '\x0f' : '\xff', keyText.front());
  }
}

// The key word abc, from the typed word to the item name that get and delete use.
TEST(DecodeHexKey, AbcOpensItsItem) {
  const std::string keyText = decodeHexKey("abc");
  // The bytes are 0x0a and 0xbc, the first least significant: 10 + 188 * 256 = 48138.
  EXPECT_EQ(BigInt(48138),
            digitsToInteger(256, std::span(reinterpret_cast<const std::uint8_t*>(keyText.data()),
                                           keyText.size())));
  EXPECT_EQ(ABC_KEY_DIGEST, cubeHash(keyText));
}

// Zeros typed after abc in pairs add NUL bytes at the end, the most significant place of the key
// number, so the digest stays. A single one would not do: abc0 pairs up as ab c0.
TEST(DecodeHexKey, WordsThatOpenTheSameItem) {
  const struct {
    std::string_view word, digest;
  } CASES[] = {
      {"abc"sv, ABC_KEY_DIGEST},        {"ABC"sv, ABC_KEY_DIGEST},     {"00abc"sv, ABC_KEY_DIGEST},
      {"abc00"sv, ABC_KEY_DIGEST},      {"abc0000"sv, ABC_KEY_DIGEST}, {"abcxyz"sv, ABC_KEY_DIGEST},
      {"000AbC00-x"sv, ABC_KEY_DIGEST}, {""sv, IDENTITY_DIGEST},       {"xyz"sv, IDENTITY_DIGEST},
      {"0x99"sv, IDENTITY_DIGEST},      {"000"sv, IDENTITY_DIGEST},    {"-1"sv, IDENTITY_DIGEST},
      {"\xc3\xa9"sv, IDENTITY_DIGEST},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(printable(c.word));
    EXPECT_EQ(c.digest, cubeHash(decodeHexKey(c.word)));
  }
}

TEST(DecodeHexKey, MatchesThePlainDefinitionOnRandomWords) {
  static constexpr char HEX_DIGITS[] = "0123456789abcdefABCDEF";
  // Besides words and bytes above 0x7f, the bytes just outside each range of digits.
  static constexpr std::string_view JUNK[] = {"",  "",  "x", "-", "0x1", "g12", "\xc3\xa9", " 1",
                                              "/", ":", "@", "G", "`",   "g",   "\x80",     "\xe6"};
  std::mt19937 rng(20240611);
  std::vector<std::size_t> lengths = {1, 2, 3, 4999, 5000, 100001, 100002};
  for (int i = 0; i < 300; ++i)
    lengths.push_back(std::uniform_int_distribution<std::size_t>(0, 200)(rng));
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    // Up to three zeros in front vary how many are stripped and whether the typed length is odd.
    std::string word(std::uniform_int_distribution<std::size_t>(0, 3)(rng), '0');
    for (std::size_t k = 0; k < lengths[i]; ++k)
      word += HEX_DIGITS[std::uniform_int_distribution<std::size_t>(0, 21)(rng)];
    word += JUNK[std::uniform_int_distribution<std::size_t>(0, std::size(JUNK) - 1)(rng)];
    SCOPED_TRACE(testing::Message() << "case " << i << ", " << word.size() << " characters");
    const std::string keyText = decodeHexKey(word);
    EXPECT_EQ(plainDecodeHexKey(word), keyText);
    // The size that get and delete check against the session's memory before decoding.
    EXPECT_EQ(keyText.size(), decodedKeySize(word));
    // An empty result comes from a word without a nonzero digit before its first other character,
    // and it has no front byte to look at.
    if (!keyText.empty()) {
      EXPECT_NE('\0', keyText.front());
    }
  }
}

}  // namespace
}  // namespace quenvara

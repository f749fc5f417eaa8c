#include "keys/hex_key.h"

#include <algorithm>
#include <array>
#include <cstdint>

// SSE2 is part of every x86-64 processor: no check at run time.
#if defined(__SSE2__)
#include <emmintrin.h>
#define QUENVARA_HEX_SSE2 1
#else
#define QUENVARA_HEX_SSE2 0
#endif

namespace quenvara {
namespace {

// The value of each hexadecimal digit by byte, and 16 for every other byte. A long key is scanned a
// digit at a time, and range tests on random digits would mispredict about every third branch.
constexpr std::array<std::uint8_t, 256> HEX_VALUES = [] {
  std::array<std::uint8_t, 256> values{};
  values.fill(16);
  for (std::uint8_t d = 0; d < 10; ++d) values['0' + d] = d;
  for (std::uint8_t d = 0; d < 6; ++d)
    values['a' + d] = values['A' + d] = static_cast<std::uint8_t>(10 + d);
  return values;
}();

std::uint8_t hexValue(char c) {
  return HEX_VALUES[static_cast<unsigned char>(c)];
}

bool isHexDigit(char c) {
  return hexValue(c) < 16;
}

#if QUENVARA_HEX_SSE2

// A long key is megabytes of digits: they are checked and decoded sixteen at a time.
constexpr std::size_t BLOCK = 16;

__m128i loadBlock(const char* digits) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(digits));
}

// Whether all sixteen bytes are hexadecimal digits. Compares are signed: bytes from 0x80 are
// below every digit.
bool allHexDigits(__m128i block) {
  const __m128i lower = _mm_or_si128(block, _mm_set1_epi8(0x20));  // 'A'-'F' become 'a'-'f'
  const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(block, _mm_set1_epi8('0' - 1)),
                                      _mm_cmplt_epi8(block, _mm_set1_epi8('9' + 1)));
  const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(lower, _mm_set1_epi8('a' - 1)),
                                       _mm_cmplt_epi8(lower, _mm_set1_epi8('f' + 1)));
  return _mm_movemask_epi8(_mm_or_si128(digit, letter)) == 0xffff;
}

// Sixteen hexadecimal digits as eight bytes, one in each 16-bit lane: a digit's value is its low
// four bits, plus 9 for a letter (the only digits with bit 6 set).
__m128i decodeBlock(__m128i block) {
  const __m128i letter =
      _mm_cmpeq_epi8(_mm_and_si128(block, _mm_set1_epi8(0x40)), _mm_set1_epi8(0x40));
  const __m128i values = _mm_add_epi8(_mm_and_si128(block, _mm_set1_epi8(0x0f)),
                                      _mm_and_si128(letter, _mm_set1_epi8(9)));
  // Each lane holds a pair, its first digit in the low byte: first * 16 + second.
  return _mm_or_si128(_mm_slli_epi16(_mm_and_si128(values, _mm_set1_epi16(0xff)), 4),
                      _mm_srli_epi16(values, 8));
}

#endif

// Where the word's leading run of hexadecimal digits ends.
std::string_view::const_iterator hexRunEnd(std::string_view word) {
  auto digit = word.begin();
#if QUENVARA_HEX_SSE2
  while (static_cast<std::size_t>(word.end() - digit) >= BLOCK && allHexDigits(loadBlock(&*digit)))
    digit += BLOCK;
#endif
  return std::find_if_not(digit, word.end(), isHexDigit);
}

// The significant digits of the word's leading run: leading zeros add no value, and a key text
// has no leading zero bytes.
std::string_view significantDigits(std::string_view word) {
  const auto end = hexRunEnd(word);
  const auto digit = std::find_if(word.begin(), end, [](char c) { return c != '0'; });
  return {digit, end};
}

}  // namespace

std::size_t decodedKeySize(std::string_view word) {
  return (significantDigits(word).size() + 1) / 2;
}

// Two hexadecimal digits are one base-256 digit, so the key text is read off the word directly:
// the same bytes as writing the word's value in base 256, without a big number in between.
std::string decodeHexKey(std::string_view word) {
  const std::string_view digits = significantDigits(word);
  std::string text((digits.size() + 1) / 2, '\0');
  auto digit = digits.begin();
  auto byte = text.begin();
  // An odd number of significant digits leaves the first one alone in the first byte.
  if (digits.size() % 2 == 1) *byte++ = static_cast<char>(hexValue(*digit++));
#if QUENVARA_HEX_SSE2
  for (; static_cast<std::size_t>(digits.end() - digit) >= 2 * BLOCK; digit += 2 * BLOCK) {
    const __m128i pairs =
        _mm_packus_epi16(decodeBlock(loadBlock(&*digit)), decodeBlock(loadBlock(&*digit + BLOCK)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&*byte), pairs);
    byte += BLOCK;
  }
#endif
  for (; digit != digits.end(); digit += 2)
    *byte++ = static_cast<char>(hexValue(digit[0]) << 4 | hexValue(digit[1]));
  return text;
}

}  // namespace quenvara

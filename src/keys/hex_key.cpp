#include "keys/hex_key.h"

#include <algorithm>
#include <array>
#include <cstdint>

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

}  // namespace

std::size_t decodedKeySize(std::string_view word) {
  const auto end = std::find_if_not(word.begin(), word.end(), isHexDigit);
  const auto digit = std::find_if(word.begin(), end, [](char c) { return c != '0'; });
  return (static_cast<std::size_t>(end - digit) + 1) / 2;
}

// Two hexadecimal digits are one base-256 digit, so the key text is read off the word directly:
// the same bytes as writing the word's value in base 256, without a big number in between.
std::string decodeHexKey(std::string_view word) {
  const auto end = std::find_if_not(word.begin(), word.end(), isHexDigit);
  // Leading zero digits add no value, and a key text has no leading zero bytes.
  auto digit = std::find_if(word.begin(), end, [](char c) { return c != '0'; });
  const auto count = static_cast<std::size_t>(end - digit);
  std::string text((count + 1) / 2, '\0');
  auto byte = text.begin();
  // An odd number of significant digits leaves the first one alone in the first byte.
  if (count % 2 == 1) *byte++ = static_cast<char>(hexValue(*digit++));
  for (; digit != end; digit += 2)
    *byte++ = static_cast<char>(hexValue(digit[0]) << 4 | hexValue(digit[1]));
  return text;
}

}  // namespace quenvara

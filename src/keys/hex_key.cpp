#include "keys/hex_key.h"

#include <algorithm>

namespace quenvara {
namespace {

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// REQUIRES: isHexDigit(c).
char hexValue(char c) {
  if (c <= '9') return static_cast<char>(c - '0');
  return static_cast<char>((c | 0x20) - 'a' + 10);
}

}  // namespace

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
  if (count % 2 == 1) *byte++ = hexValue(*digit++);
  for (; digit != end; digit += 2)
    *byte++ = static_cast<char>(hexValue(digit[0]) << 4 | hexValue(digit[1]));
  return text;
}

}  // namespace quenvara

#include "keys/hex_key.h"

#include <algorithm>

#include "cube/digits.h"

namespace quenvara {
namespace {

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::string decodeHexKey(std::string_view word) {
  std::string digits(word.begin(), std::find_if_not(word.begin(), word.end(), isHexDigit));
  if (digits.empty()) return {};
  BigInt value;
  mpz_set_str(value.get_mpz_t(), digits.c_str(), 16);
  std::vector<std::uint8_t> bytes = integerToDigits(256, value);
  return std::string(bytes.rbegin(), bytes.rend());
}

}  // namespace quenvara

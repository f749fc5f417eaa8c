// The key code's fast paths against the plain definitions, on small inputs.
//
// Every input is used three times: as digits for the byte-form conversions (its first byte picks
// the base), which must agree with the BigInt forms; as the shape and number of a base-6 tree
// conversion, likewise; and as a key word, whose decoding and digest
// must agree with the plain computations of tests/support/reference.h: hexadecimal digits by
// Horner's rule, bytes and base-6 digits by repeated division, turns from the cycles of the
// turn table, the digest by Horner's rule in base 48. A mismatch traps.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bignum/base6_tree.h"
#include "bignum/digits.h"
#include "keys/cube_hash.h"
#include "keys/hex_key.h"
#include "reference.h"

namespace {

using quenvara::BigInt;
using quenvara::reference::hexValue;
using quenvara::reference::plainCubeHash;
using quenvara::reference::plainDecodeHexKey;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

void checkDigits(std::span<const std::uint8_t> data) {
  if (data.empty()) return;
  const unsigned base = 2 + data[0] % 255u;  // 2 to 256
  std::vector<std::uint8_t> digits;
  std::vector<BigInt> bigDigits;
  for (std::uint8_t byte : data.subspan(1)) {
    digits.push_back(static_cast<std::uint8_t>(byte % base));
    bigDigits.emplace_back(static_cast<unsigned>(digits.back()));
  }
  const BigInt value = quenvara::digitsToInteger(BigInt(base), bigDigits);
  check(quenvara::digitsToInteger(base, digits) == value);

  const std::vector<std::uint8_t> fast = quenvara::integerToDigits(base, value);
  const std::vector<BigInt> plain = quenvara::integerToDigits(BigInt(base), value);
  check(fast.size() == plain.size());
  for (std::size_t i = 0; i < fast.size(); ++i) check(plain[i] == fast[i]);
  // The digits come back without the zeros at their most significant end.
  std::size_t significant = digits.size();
  while (significant > 0 && digits[significant - 1] == 0) --significant;
  check(std::equal(fast.begin(), fast.end(), digits.begin(),
                   digits.begin() + static_cast<std::ptrdiff_t>(significant)));
}

// Long keys go through the tree conversion, far beyond these inputs; with tiny leaves a short
// number makes a deep tree. The first bytes pick its shape, the rest is the number.
void checkTree(std::span<const std::uint8_t> data) {
  if (data.size() < 5) return;
  quenvara::Base6Tree tree;
  tree.leafDigits = 1 + data[0] % 32u;
  tree.directLevels = data[1] % 3u;
  tree.inverseLimbs = data[2] % 4u;
  tree.threads = 1 + data[3] % 2u;
  tree.gmpInternals = (data[4] & 1) != 0;
  const auto rest = data.subspan(5);
  const BigInt value = quenvara::digitsToInteger(256, rest);
  const std::vector<std::uint8_t> fast = quenvara::base6DigitsByTree(value, tree);
  const std::vector<BigInt> plain = quenvara::integerToDigits(BigInt(6), value);
  check(fast.size() == plain.size());
  for (std::size_t i = 0; i < fast.size(); ++i) check(plain[i] == fast[i]);
}

void checkKey(std::string_view word) {
  const std::string text = quenvara::decodeHexKey(word);
  check(text == plainDecodeHexKey(word));
  const std::string digest = quenvara::cubeHash(text);
  check(digest == plainCubeHash(text));
  check(digest.size() >= 65 && digest.size() <= 68 && digest[0] != '0');
  check(std::all_of(digest.begin(), digest.end(),
                    [](char c) { return hexValue(c) >= 0 && !(c >= 'A' && c <= 'F'); }));
  // The raw input as key text too: any bytes, trailing code-0 characters included.
  check(quenvara::cubeHash(word) == plainCubeHash(word));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  // The plain computations themselves, on known values.
  check(plainDecodeHexKey("abc") == std::string("\x0a\xbc"));
  check(plainCubeHash("") == quenvara::reference::IDENTITY_DIGEST);
  check(plainCubeHash("abc") == quenvara::reference::ABC_DIGEST);
  check(plainCubeHash(plainDecodeHexKey("abc")) == quenvara::reference::ABC_KEY_DIGEST);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  checkDigits(std::span(data, size));
  checkTree(std::span(data, size));
  checkKey(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}

// The key code's fast paths against the plain definitions, on small inputs.
//
// Every input is used twice: as digits for the byte-form conversions (its first byte picks the
// base), which must agree with the BigInt forms; and as a key word, whose decoding and digest
// must agree with a plain computation written here from the definitions: hexadecimal digits by
// Horner's rule, bytes and base-6 digits by repeated division, turns from the cycles of the
// turn table, the digest by Horner's rule in base 48. A mismatch traps.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cube/digits.h"
#include "cube/permutation.h"
#include "keys/cube_hash.h"
#include "keys/hex_key.h"

namespace {

using quenvara::BigInt;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string plainDecodeHexKey(std::string_view word) {
  BigInt value = 0;
  for (char c : word) {
    const int digit = hexDigit(c);
    if (digit < 0) break;
    value = value * 16 + digit;
  }
  std::string text;
  while (value != 0) {
    text += static_cast<char>(BigInt(value % 256).get_ui());
    value /= 256;
  }
  std::reverse(text.begin(), text.end());
  return text;
}

using Turn = std::array<unsigned, quenvara::FACELET_COUNT>;

std::array<Turn, quenvara::TURN_COUNT> plainTurns() {
  std::array<Turn, quenvara::TURN_COUNT> turns{};
  for (std::size_t t = 0; t < turns.size(); ++t) {
    for (unsigned i = 0; i < quenvara::FACELET_COUNT; ++i) turns[t][i] = i + 1;
    // Each facelet of a cycle goes to the next one, the last to the first.
    for (const auto& cycle : quenvara::FACE_TURNS[t])
      for (std::size_t k = 0; k < cycle.size(); ++k)
        turns[t][cycle[k] - 1u] = cycle[(k + 1) % cycle.size()];
  }
  return turns;
}

std::string plainCubeHash(std::string_view text) {
  static const std::array<Turn, quenvara::TURN_COUNT> TURNS = plainTurns();
  BigInt number = 0;  // the first character is the least significant digit
  for (auto c = text.rbegin(); c != text.rend(); ++c)
    number = number * 256 + static_cast<unsigned char>(*c);
  std::vector<unsigned> digits;
  while (number != 0) {
    digits.push_back(static_cast<unsigned>(BigInt(number % 6).get_ui()));
    number /= 6;
  }
  Turn state{};
  for (unsigned i = 0; i < state.size(); ++i) state[i] = i + 1;
  for (auto digit = digits.rbegin(); digit != digits.rend(); ++digit)  // most significant first
    for (unsigned& value : state) value = TURNS[*digit][value - 1];
  BigInt digest = 0;
  for (auto value = state.rbegin(); value != state.rend(); ++value)
    digest = digest * 48 + (*value - 1);
  return digest.get_str(16);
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

void checkKey(std::string_view word) {
  const std::string text = quenvara::decodeHexKey(word);
  check(text == plainDecodeHexKey(word));
  const std::string digest = quenvara::cubeHash(text);
  check(digest == plainCubeHash(text));
  check(digest.size() >= 65 && digest.size() <= 68 && digest[0] != '0');
  check(std::all_of(digest.begin(), digest.end(),
                    [](char c) { return hexDigit(c) >= 0 && !(c >= 'A' && c <= 'F'); }));
  // The raw input as key text too: any bytes, trailing code-0 characters included.
  check(quenvara::cubeHash(word) == plainCubeHash(word));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  // The plain computations themselves, on known values.
  check(plainDecodeHexKey("abc") == std::string("\x0a\xbc"));
  check(plainCubeHash("") ==
        "10e230a5d12fd781d513e3b9135a827ddb25aa028cb09d9c1a6c3da73a8633392230");
  check(plainCubeHash("abc") ==
        "a78b1d4dfd40eaac82872bc254b1959a1dfbf0125674642b293598313b4feec5840");
  check(plainCubeHash(plainDecodeHexKey("abc")) ==
        "96a3d6d2f32c01cd7d7e29502e342f08614dfb3cc2bd6dedd7ec641fa20b998ed90");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  checkDigits(std::span(data, size));
  checkKey(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}

/*
 * Slow, direct versions of the hex key decoding and the cube hash, written with big-number
 * arithmetic, plus small text helpers. The hash reads the key as one number, takes its base 6
 * digits as turns, applies them to a numbered cube and packs the final state into a hex number.
 * The turn tables come from the cycles in FACE_TURNS and are built once, on the first hash.
 */
#include "reference.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

#include "bignum/digits.h"
#include "cube/permutation.h"

namespace quenvara::reference {
namespace {

using State = std::array<unsigned, FACELET_COUNT>;

// Each turn as the image of every facelet: a facelet of a cycle goes to the next one, the last
// to the first.
std::array<State, TURN_COUNT> plainTurns() {
  std::array<State, TURN_COUNT> turns{};
  for (std::size_t t = 0; t < turns.size(); ++t) {
    // Starts from the identity, so facelets outside the turn's cycles stay put. Facelets count
    // from 1, indexes from 0.
    for (unsigned i = 0; i < FACELET_COUNT; ++i) turns[t][i] = i + 1;
    for (const auto& cycle : FACE_TURNS[t])
      for (std::size_t k = 0; k < cycle.size(); ++k)
        turns[t][cycle[k] - 1u] = cycle[(k + 1) % cycle.size()];
  }
  return turns;
}

}  // namespace

std::string printable(std::string_view bytes) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    // Plain char may be signed; without the cast a byte from 0x80 up could index HEX negatively.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F) {
      out += c;
    } else {
      out += "\\x";
      out += HEX[byte >> 4];
      out += HEX[byte & 0x0F];
    }
  }
  return out;
}

// U+00E9 takes the two-byte branch: 0xC0 | 3, then 0x80 | 0x29, giving C3 A9.
std::string utf8(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads up to the first non-hex character: "4142zz" gives 0x4142, whose bytes come out as "B", "A"
// and are reversed to "AB". Leading zeros vanish in the number, so "0041" gives just "A".
std::string plainDecodeHexKey(std::string_view word) {
  BigInt value = 0;
  for (char c : word) {
    const int digit = hexValue(c);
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

std::string plainCubeHash(std::string_view keyText) {
  static const std::array<State, TURN_COUNT> TURNS = plainTurns();
  BigInt number = 0;
  // Walking backwards makes the key's first byte the least significant.
  for (auto c = keyText.rbegin(); c != keyText.rend(); ++c)
    number = number * 256 + static_cast<unsigned char>(*c);
  std::vector<unsigned> digits;  // least significant first
  while (number != 0) {
    digits.push_back(static_cast<unsigned>(BigInt(number % 6).get_ui()));
    number /= 6;
  }
  State state{};
  for (unsigned i = 0; i < state.size(); ++i) state[i] = i + 1;
  // The most significant digit turns first: key "A" is 65, or 145 in base 6, so turns 1, 4 and 5
  // run in that order. An empty key makes no turn.
  for (auto digit = digits.rbegin(); digit != digits.rend(); ++digit)
    for (unsigned& value : state) value = TURNS[*digit][value - 1];
  BigInt digest = 0;
  for (auto value = state.rbegin(); value != state.rend(); ++value)
    digest = digest * 48 + (*value - 1);
  return digest.get_str(16);
}

}  // namespace quenvara::reference

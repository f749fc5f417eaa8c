#include "keys/cube_hash.h"

#include <algorithm>

#include "bignum/base6_tree.h"
#include "bignum/digits.h"
#include "cube/permutation.h"
#include "keys/base6_turns.h"
#include "keys/key_memory.h"
#include "platform/cpu_features.h"

namespace quenvara {

namespace {

// Whether the key's base-6 digits come from the tree: only from its threshold on, and unless
// asked for, where the memory left covers its bound. The key number exists by now: it and the key
// text count against that bound a second time, on the safe side.
bool takesTree(const BigInt& keyNumber, std::size_t keyTextBytes, Base6Way way) {
  if (mpz_sizeinbase(keyNumber.get_mpz_t(), 2) < BASE6_TREE_BITS) return false;
  return way == Base6Way::TREE || (way == Base6Way::BY_MEMORY_LEFT && treeFitsMemory(keyTextBytes));
}

// The cube's state after the key's turns. Every large block of the key path lives and dies in here.
Permutation keyState(std::string_view keyText, Base6Way way) {
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(keyText.data()), keyText.size());
  if (bytes.size() <= SHORT_NUMBER_BYTES) {
    std::array<std::uint8_t, SHORT_NUMBER_BASE6_DIGITS> turns;
    const std::size_t count = base6DigitsOfBytes(bytes, turns);
    return applyTurns(std::span(turns).first(count), identityPermutation());
  }
  const KeyPathHeap heap(keyText.size());
  const BigInt keyNumber = digitsToInteger(256, bytes);
  // Each leaf's turns are done by the thread that makes its digits.
  if (takesTree(keyNumber, keyText.size(), way))
    return base6TurnsByTree(keyNumber, defaultBase6Tree(), identityPermutation());
  std::vector<std::uint8_t> turns = integerToDigits(6, keyNumber);
  // The most significant digit's turn acts first.
  std::reverse(turns.begin(), turns.end());
  const unsigned threads = turns.size() >= TWO_THREAD_TURNS ? std::min(usableCores(), 2u) : 1;
  return applyTurnsOnThreads(turns, identityPermutation(), threads);
}

}  // namespace

void appendCubeHash(std::string_view keyText, std::string& out, Base6Way way) {
  const Permutation state = keyState(keyText, way);
  std::array<std::uint8_t, FACELET_COUNT> digits{};
  std::transform(state.begin(), state.end(), digits.begin(),
                 [](std::uint8_t value) { return static_cast<std::uint8_t>(value - 1); });
  appendHexOfBase48Digits(digits, out);
}

std::string cubeHash(std::string_view keyText, Base6Way way) {
  std::string text;
  appendCubeHash(keyText, text, way);
  return text;
}

}  // namespace quenvara

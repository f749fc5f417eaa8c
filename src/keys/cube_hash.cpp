#include "keys/cube_hash.h"

#include <algorithm>

#include "cube/base6_tree.h"
#include "cube/digits.h"
#include "cube/permutation.h"
#include "keys/key_memory.h"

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
  const KeyPathHeap heap(keyText.size());
  const BigInt keyNumber = digitsToInteger(
      256, std::span(reinterpret_cast<const std::uint8_t*>(keyText.data()), keyText.size()));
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

std::string cubeHash(std::string_view keyText, Base6Way way) {
  const Permutation state = keyState(keyText, way);

  std::array<std::uint8_t, FACELET_COUNT> digits{};
  std::transform(state.begin(), state.end(), digits.begin(),
                 [](std::uint8_t value) { return static_cast<std::uint8_t>(value - 1); });
  const BigInt digest = digitsToInteger(48, digits);
  // Written straight into the result: mpz_get_str needs room for its digits and a NUL.
  std::string text(mpz_sizeinbase(digest.get_mpz_t(), 16) + 1, '\0');
  mpz_get_str(text.data(), 16, digest.get_mpz_t());
  text.resize(std::char_traits<char>::length(text.c_str()));
  return text;
}

}  // namespace quenvara

#include "keys/cube_hash.h"

#include <algorithm>

#include "cube/digits.h"
#include "cube/permutation.h"

namespace quenvara {

std::string cubeHash(std::string_view keyText) {
  const BigInt keyNumber = digitsToInteger(
      256, std::span(reinterpret_cast<const std::uint8_t*>(keyText.data()), keyText.size()));
  std::vector<std::uint8_t> turns = integerToDigits(6, keyNumber);
  // The most significant digit's turn acts first.
  std::reverse(turns.begin(), turns.end());
  const Permutation state = applyTurns(turns, identityPermutation());

  std::array<std::uint8_t, FACELET_COUNT> digits{};
  std::transform(state.begin(), state.end(), digits.begin(),
                 [](std::uint8_t value) { return static_cast<std::uint8_t>(value - 1); });
  return digitsToInteger(48, digits).get_str(16);
}

}  // namespace quenvara

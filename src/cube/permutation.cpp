#include "cube/permutation.h"

namespace quenvara {

Permutation applyTurns(std::span<const std::uint8_t> turns, Permutation state) {
  for (std::uint8_t turn : turns) state = applyTurn(turn, state);
  return state;
}

}  // namespace quenvara

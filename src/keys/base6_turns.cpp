#include "keys/base6_turns.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace quenvara {
namespace {

// Each leaf's turns from the solved cube, kept as a state of 48 bytes rather than its digits.
class LeafTurns final : public Base6Leaves {
 public:
  void start(std::size_t leafCount) override { states_.assign(leafCount, identityPermutation()); }

  void leaf(std::size_t index, std::size_t zeros, std::span<const std::uint8_t> digits) override {
    // A leading zero is a turn of face 0.
    static constexpr std::array<std::uint8_t, 256> ZERO_TURNS{};
    Permutation state = identityPermutation();
    for (std::size_t left = zeros; left > 0;) {
      const std::size_t step = std::min(left, ZERO_TURNS.size());
      state = applyTurns(std::span(ZERO_TURNS).first(step), state);
      left -= step;
    }
    states_[index] = applyTurns(digits, state);
  }

  // Leaves above the number's top were never visited and stay the identity.
  const std::vector<Permutation>& states() const { return states_; }

 private:
  std::vector<Permutation> states_;
};

}  // namespace

Permutation base6TurnsByTree(const mpz_class& n, const Base6Tree& tree, Permutation state) {
  LeafTurns leaves;
  base6LeavesByTree(n, tree, leaves);
  // The most significant leaf's turns act first.
  for (auto leaf = leaves.states().rbegin(); leaf != leaves.states().rend(); ++leaf)
    state = composePermutations(*leaf, state);
  return state;
}

}  // namespace quenvara

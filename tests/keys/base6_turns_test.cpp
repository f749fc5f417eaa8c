#include "keys/base6_turns.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quenvara {
namespace {

// The turns of n's base-6 digits one by one, the most significant first, from mpz_get_str.
Permutation turnsOfDigits(const mpz_class& n, Permutation state) {
  const std::string text = n.get_str(6);
  std::vector<std::uint8_t> turns;
  for (char digit : text) turns.push_back(static_cast<std::uint8_t>(digit - '0'));
  return applyTurns(turns, state);
}

// Leaves that are all or mostly zeros, longer than the turns of zeros are made at a time, and
// leaves with a few: 6^k is a one and k zeros, 6^k - 1 all fives, on one thread and two.
TEST(Base6Turns, LeavesOfZerosTurnFaceZero) {
  const Permutation start = applyTurns(std::vector<std::uint8_t>{3, 0, 5}, identityPermutation());
  for (std::size_t leafDigits : {7u, 700u, 2048u}) {
    for (unsigned threads : {1u, 2u}) {
      Base6Tree tree;
      tree.leafDigits = leafDigits;
      tree.threads = threads;
      for (unsigned long k : {5000ul, 12000ul}) {
        mpz_class power;
        mpz_ui_pow_ui(power.get_mpz_t(), 6, k);
        for (const mpz_class& n : {mpz_class(power - 1), power, mpz_class(power + 6)}) {
          SCOPED_TRACE(testing::Message() << "leaf " << leafDigits << ", threads " << threads
                                          << ", 6^" << k << " and " << (n - power));
          EXPECT_EQ(turnsOfDigits(n, start), base6TurnsByTree(n, tree, start));
        }
      }
    }
  }
  EXPECT_EQ(start, base6TurnsByTree(0, Base6Tree{}, start));
}

}  // namespace
}  // namespace quenvara

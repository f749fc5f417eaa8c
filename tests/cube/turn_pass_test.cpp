// The byte-shuffle turn passes against the plain one, turn for turn, on random states and turns.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "cube/permutation.h"

namespace quenvara {
namespace {

// One row of the parameter list. The name becomes part of a test name, so it may hold only
// letters, digits and underscores and must differ from the other rows.
struct PathCase {
  const char* name;
  TurnPath path;
};

// gtest finds this by argument-dependent lookup and prints the name for a parameter, where it
// would otherwise dump the bytes of the struct.
void PrintTo(const PathCase& path, std::ostream* out) {
  *out << path.name;
}

class TurnPassTest : public testing::TestWithParam<PathCase> {
 protected:
  // A null pass means the path cannot run here. Skipping in SetUp keeps gtest from running the
  // test body, so the bodies can call pass_ without a check of their own.
  void SetUp() override {
    pass_ = turnPass(GetParam().path);
    if (pass_ == nullptr) GTEST_SKIP() << "this processor or build has no " << GetParam().name;
  }
  TurnPass pass_ = nullptr;
};

std::vector<std::uint8_t> randomTurns(std::mt19937& rng, std::size_t count) {
  // Both bounds are inclusive, hence the - 1.
  std::uniform_int_distribution<int> turn(0, static_cast<int>(TURN_COUNT) - 1);
  std::vector<std::uint8_t> turns(count);
  for (auto& t : turns) t = static_cast<std::uint8_t>(turn(rng));
  return turns;
}

// Any permutation of 1..48, not only those the turns reach, so every value meets every lookup.
Permutation randomState(std::mt19937& rng) {
  Permutation state = identityPermutation();
  std::shuffle(state.begin(), state.end(), rng);
  return state;
}

TEST_P(TurnPassTest, MatchesThePlainPassOnRandomStatesAndTurns) {
  const TurnPass plain = turnPass(TurnPath::PORTABLE);
  std::mt19937 rng(20261213);
  // Short runs catch a wrong lookup in any of the 48 positions; long ones an error that builds up.
  const struct {
    std::size_t length;
    int rounds;
  } RUNS[] = {{0, 5},   {1, 50},   {2, 50},    {3, 50},    {7, 50},
              {16, 50}, {100, 50}, {1000, 20}, {100000, 2}};
  for (const auto& [length, rounds] : RUNS) {
    for (int round = 0; round < rounds; ++round) {
      // Round 0 starts from the identity, so the 5 rounds of length 0 compare it and four shuffled
      // states.
      const Permutation start = round == 0 ? identityPermutation() : randomState(rng);
      const std::vector<std::uint8_t> turns = randomTurns(rng, length);
      ASSERT_EQ(plain(turns, start), pass_(turns, start))
          << "after " << length << " turns, round " << round;
    }
  }
}

// Compares with applyTurn instead of the plain pass, which gives the lookups a second reference.
TEST_P(TurnPassTest, EachSingleTurnFromEachStateIsTheTurnItself) {
  std::mt19937 rng(48);
  for (int round = 0; round < 200; ++round) {
    const Permutation start = randomState(rng);
    for (std::uint8_t t = 0; t < TURN_COUNT; ++t) {
      const std::array<std::uint8_t, 1> turn = {t};
      ASSERT_EQ(applyTurn(t, start), pass_(turn, start)) << "turn " << int{t};
    }
  }
}

// PORTABLE is not in the list, since it is the reference and would be compared with itself. The
// lambda ends each test name with the path's name instead of an index.
INSTANTIATE_TEST_SUITE_P(Paths, TurnPassTest,
                         testing::Values(PathCase{"SSSE3", TurnPath::SSSE3},
                                         PathCase{"AVX512_VBMI", TurnPath::AVX512_VBMI}),
                         [](const auto& path) { return std::string(path.param.name); });

TEST(TurnPass, ThePlainPathIsAlwaysThereAndApplyTurnsAgreesWithIt) {
  const TurnPass plain = turnPass(TurnPath::PORTABLE);
  // Must be an ASSERT: it ends the test before plain is called through a null pointer.
  ASSERT_NE(nullptr, plain);
  std::mt19937 rng(7);
  const std::vector<std::uint8_t> turns = randomTurns(rng, 5000);
  EXPECT_EQ(plain(turns, identityPermutation()), applyTurns(turns, identityPermutation()));
}

}  // namespace
}  // namespace quenvara

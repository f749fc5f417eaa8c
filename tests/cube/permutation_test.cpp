/*
 * Checks the cube's turn tables and the functions that apply and compose them. A Permutation holds
 * 48 facelet numbers counted from 1, and the entry at index i is where facelet i + 1 ends up,
 * hence the "- 1" wherever a facelet number serves as an index. The tests build on each other:
 * cycle helpers, then the turn tables, then applyTurn against the tables, applyTurns against
 * repeated applyTurn, and last the threaded version against applyTurns. An early failure can
 * therefore bring later ones with it.
 */
#include "cube/permutation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <vector>

namespace quenvara {
namespace {

// Face k carries facelets 8k+1 to 8k+8; its opposite face is OPPOSITE[k].
constexpr std::size_t OPPOSITE[TURN_COUNT] = {5, 3, 4, 1, 2, 0};

// Works for facelets 1 to 48: 8 gives (8 - 1) / 8 = 0 and 9 gives 1. The argument is unsigned, so
// facelet 0 would wrap round to a huge number instead of giving a face.
std::size_t faceOf(std::size_t facelet) {
  return (facelet - 1) / 8;
}

// Widens the byte entries to int, because gtest treats byte values as characters when it prints a
// failed comparison.
std::vector<int> values(const Permutation& p) {
  return {p.begin(), p.end()};
}

// n must not exceed the 48 entries, or the end iterator would pass the end of the array.
std::vector<int> prefix(const Permutation& p, std::size_t n) {
  return {p.begin(), p.begin() + static_cast<std::ptrdiff_t>(n)};
}

// Shuffles all 48 numbers freely, so the result is usually a state that no series of turns
// reaches. The caller's rng moves on with each call.
Permutation randomState(std::mt19937& rng) {
  Permutation state = identityPermutation();
  std::shuffle(state.begin(), state.end(), rng);
  return state;
}

TEST(Permutation, IdentityIsOneToFortyEight) {
  const Permutation identity = identityPermutation();
  for (std::size_t i = 0; i < FACELET_COUNT; ++i) EXPECT_EQ(i + 1, identity[i]);
}

TEST(CyclNext, FollowsTheCycleAndWrapsAround) {
  const Cycle cycle = {1, 3, 8, 6};
  const struct { std::uint8_t facelet, next; } CASES[] = {{1, 3}, {3, 8}, {8, 6}, {6, 1}};
  for (const auto& c : CASES) {
    SCOPED_TRACE(static_cast<int>(c.facelet));
    EXPECT_EQ(c.next, cyclNext(c.facelet, cycle));
  }
  // A single element is its own successor, the shortest case of wrapping round. The pair below
  // puts the highest facelet number first, so a step by value instead of by position would show.
  const std::array<std::uint8_t, 1> single = {5};
  EXPECT_EQ(5, cyclNext(5, single));
  const std::array<std::uint8_t, 2> pair = {48, 1};
  EXPECT_EQ(1, cyclNext(48, pair));
  EXPECT_EQ(48, cyclNext(1, pair));
}

// Facelet 1 goes to 3, so index 0 holds 3; facelet 6, the last of the cycle, goes back to 1, so
// index 5 holds 1. The other 44 entries must stay as in the identity.
TEST(CyclePermutation, SendsEachElementToTheNext) {
  const Cycle cycle = {1, 3, 8, 6};
  Permutation expected = identityPermutation();
  expected[0] = 3;
  expected[2] = 8;
  expected[7] = 6;
  expected[5] = 1;
  EXPECT_EQ(values(expected), values(cyclePermutation(cycle)));
}

// Sorting brings a valid table to 1, 2, ..., 48. A number that occurs twice pushes another out,
// and the sorted copy then differs from the identity.
TEST(TurnPermutations, EachIsAPermutationOfOneToFortyEight) {
  for (std::size_t t = 0; t < TURN_COUNT; ++t) {
    SCOPED_TRACE(t);
    Permutation sorted = TURN_PERMUTATIONS[t];
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(values(identityPermutation()), values(sorted));
  }
}

// The geometry of a quarter turn: it cycles its own face's eight facelets, three facelets of each
// of the four neighbouring faces, and nothing of the opposite face: 20 facelets in all.
TEST(TurnPermutations, MoveTwentyFaceletsAndLeaveTheOppositeFaceAlone) {
  for (std::size_t t = 0; t < TURN_COUNT; ++t) {
    SCOPED_TRACE(t);
    const Permutation& p = TURN_PERMUTATIONS[t];
    // Counted by the face a facelet starts on, not the one it lands on.
    std::array<int, TURN_COUNT> movedOnFace{};
    for (std::size_t facelet = 1; facelet <= FACELET_COUNT; ++facelet)
      if (p[facelet - 1] != facelet) ++movedOnFace[faceOf(facelet)];
    for (std::size_t face = 0; face < TURN_COUNT; ++face) {
      SCOPED_TRACE(face);
      // For turn 0, whose opposite is face 5, this expects 8 on face 0, 3 on each of faces 1 to 4
      // and 0 on face 5.
      const int expected = face == t ? 8 : face == OPPOSITE[t] ? 0 : 3;
      EXPECT_EQ(expected, movedOnFace[face]);
    }
    // The turned face's own facelets stay on that face.
    for (std::size_t facelet = 8 * t + 1; facelet <= 8 * t + 8; ++facelet)
      EXPECT_EQ(t, faceOf(p[facelet - 1])) << facelet;
  }
}

// Testing the fourth power alone would also pass a table of order 1 or 2, so the loop first shows
// that powers 1 to 3 differ from the identity. It leaves state at the third power, and the last
// check adds the fourth turn.
TEST(TurnPermutations, EachHasOrderExactlyFour) {
  const Permutation identity = identityPermutation();
  for (std::size_t t = 0; t < TURN_COUNT; ++t) {
    SCOPED_TRACE(t);
    Permutation state = identity;
    for (int power = 1; power <= 3; ++power) {
      state = applyTurn(t, state);
      EXPECT_NE(values(identity), values(state)) << "power " << power;
    }
    EXPECT_EQ(values(identity), values(applyTurn(t, state)));
  }
}

TEST(TurnPermutations, FollowTheCyclesOfTheTurnTable) {
  for (std::size_t t = 0; t < TURN_COUNT; ++t) {
    for (const Cycle& cycle : FACE_TURNS[t]) {
      for (std::size_t i = 0; i < cycle.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "turn " << t << " facelet " << int{cycle[i]});
        // The remainder closes the cycle: with four elements, i = 3 compares against cycle[0].
        EXPECT_EQ(cycle[(i + 1) % cycle.size()], TURN_PERMUTATIONS[t][cycle[i] - 1]);
      }
    }
  }
}

// Facts of the real puzzle that hold for any two faces alike, so they check all six turns where
// no known vector reaches: opposite turns commute; for neighbouring faces a and b, "a then b" has
// order 105, "a then b backwards" order 63, and the commutator a b a' b' order 6.
TEST(TurnPermutations, BehaveLikeTheFaceTurnsOfACube) {
  const Permutation identity = identityPermutation();
  // Composes p onto q until the identity appears. The count starts at 1 because q already is p.
  // The loop ends for every true permutation; a table with a repeated number would never get back
  // to the identity, and the test would hang.
  const auto order = [&](const Permutation& p) {
    int n = 1;
    for (Permutation q = p; values(q) != values(identity); q = composePermutations(p, q)) ++n;
    return n;
  };
  // If p sends facelet i + 1 to p[i], the result sends p[i] back to i + 1. Turn 0 sends 1 to 3, so
  // its inverse holds 1 at index 2.
  const auto inverse = [](const Permutation& p) {
    Permutation result{};
    for (std::size_t i = 0; i < FACELET_COUNT; ++i)
      result[p[i] - 1] = static_cast<std::uint8_t>(i + 1);
    return result;
  };
  for (std::size_t a = 0; a < TURN_COUNT; ++a) {
    for (std::size_t b = 0; b < TURN_COUNT; ++b) {
      if (a == b) continue;
      SCOPED_TRACE(testing::Message() << "turns " << a << " and " << b);
      const Permutation& pa = TURN_PERMUTATIONS[a];
      const Permutation& pb = TURN_PERMUTATIONS[b];
      // composePermutations takes the later step as its first argument. The commutator below
      // therefore reads from the inside out: a, b, a backwards, b backwards.
      const Permutation aThenB = composePermutations(pb, pa);
      const Permutation commutator =
          composePermutations(inverse(pb), composePermutations(inverse(pa), aThenB));
      // Opposite turns skip the order checks: when a and b commute, their commutator is the
      // identity, whose order is 1 and not 6.
      if (b == OPPOSITE[a]) {
        EXPECT_EQ(values(aThenB), values(composePermutations(pa, pb)));
        continue;
      }
      EXPECT_EQ(105, order(aThenB));
      EXPECT_EQ(63, order(composePermutations(inverse(pb), pa)));
      EXPECT_EQ(6, order(commutator));
    }
  }
}

// Properties such as order could also hold for a differently numbered cube; these literal values
// pin the numbering itself. Index 8 of TURN_0 holds 33, so facelet 9 of face 1 moves to face 4.
TEST(TurnPermutations, KnownVectors) {
  const std::vector<int> TURN_0 = {3,  5,  8,  2,  7,  1,  4,  6,  33, 34, 35, 12, 13, 14, 15, 16,
                                   9,  10, 11, 20, 21, 22, 23, 24, 17, 18, 19, 28, 29, 30, 31, 32,
                                   25, 26, 27, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48};
  EXPECT_EQ(TURN_0, values(TURN_PERMUTATIONS[0]));
  // Facelets 14, 15 and 16 go to 22, 23 and 24, while 17 stays where it is.
  const std::vector<int> TURN_5_START = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 22, 23, 24, 17};
  EXPECT_EQ(TURN_5_START, prefix(TURN_PERMUTATIONS[5], TURN_5_START.size()));
}

TEST(ApplyTurn, OnTheSolvedCubeGivesTheTurnPermutation) {
  for (std::size_t t = 0; t < TURN_COUNT; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(values(TURN_PERMUTATIONS[t]), values(applyTurn(t, identityPermutation())));
  }
}

// The first turn applied acts first on each facelet.
TEST(ApplyTurn, OrderOfApplication) {
  // Traced for facelet 6: turn 0 sends it to 1, then turn 1 sends 1 to 17, so index 5 holds 17.
  const Permutation zeroThenOne = applyTurn(1, applyTurn(0, identityPermutation()));
  EXPECT_EQ((std::vector<int>{3, 5, 8, 2, 7, 17, 20, 22}), prefix(zeroThenOne, 8));
  // In the other order, facelet 1 goes to 17 under turn 1 and from there to 9 under turn 0, so
  // index 0 holds 9 instead of 3.
  const Permutation oneThenZero = applyTurn(0, applyTurn(1, identityPermutation()));
  EXPECT_EQ((std::vector<int>{9, 5, 8, 20, 7, 22, 4, 6}), prefix(oneThenZero, 8));

  EXPECT_EQ(values(zeroThenOne),
            values(composePermutations(TURN_PERMUTATIONS[1], TURN_PERMUTATIONS[0])));
  // A list of turns is carried out from front to back, so {0, 1} must match zeroThenOne, although
  // the composition above names turn 1 first.
  const std::array<std::uint8_t, 2> turns = {0, 1};
  EXPECT_EQ(values(zeroThenOne), values(applyTurns(turns, identityPermutation())));
}

TEST(ApplyTurn, FourTimesRestoresAnyStateAndOnceAlwaysChangesIt) {
  std::mt19937 rng(4848);
  for (int round = 0; round < 50; ++round) {
    const Permutation start = randomState(rng);
    for (std::size_t t = 0; t < TURN_COUNT; ++t) {
      SCOPED_TRACE(testing::Message() << "round " << round << " turn " << t);
      // One turn here and three in the loop below make the four that restore the start.
      Permutation state = applyTurn(t, start);
      EXPECT_NE(values(start), values(state));
      for (int i = 0; i < 3; ++i) state = applyTurn(t, state);
      EXPECT_EQ(values(start), values(state));
    }
  }
}

TEST(ApplyTurns, EqualsApplyTurnOneAfterAnother) {
  std::mt19937 rng(20240611);
  // The distribution draws int because the standard does not allow it for byte types; the cast
  // narrows 0 to 5 without loss.
  std::uniform_int_distribution<int> turnDigit(0, 5);
  // For length 0 the loop over turns does nothing, so applyTurns must give back the start
  // unchanged.
  for (int length : {0, 1, 2, 3, 4, 5, 7, 8, 15, 16, 17, 31, 32, 33, 64, 100, 1000, 4097}) {
    SCOPED_TRACE(length);
    std::vector<std::uint8_t> turns(static_cast<std::size_t>(length));
    for (auto& turn : turns) turn = static_cast<std::uint8_t>(turnDigit(rng));
    for (const Permutation& start : {identityPermutation(), randomState(rng)}) {
      Permutation expected = start;
      for (std::uint8_t turn : turns) expected = applyTurn(turn, expected);
      EXPECT_EQ(values(expected), values(applyTurns(turns, start)));
    }
  }
}

// Split between two threads, the later half's permutation composed after the earlier half's state:
// the same state as one pass, at and around where the second thread starts, odd lengths included.
TEST(ApplyTurns, OnTwoThreadsEqualsOnePass) {
  std::mt19937 rng(20261214);
  std::uniform_int_distribution<int> turnDigit(0, 5);
  for (std::size_t length :
       {TWO_THREAD_TURNS - 1, TWO_THREAD_TURNS, TWO_THREAD_TURNS + 1, 3 * TWO_THREAD_TURNS + 7}) {
    SCOPED_TRACE(length);
    std::vector<std::uint8_t> turns(length);
    for (auto& turn : turns) turn = static_cast<std::uint8_t>(turnDigit(rng));
    for (const Permutation& start : {identityPermutation(), randomState(rng)}) {
      // The reference comes from applyTurns, which the test above checks against single turns. One
      // thread must give the same result as two.
      const Permutation expected = applyTurns(turns, start);
      for (unsigned threads : {1u, 2u})
        EXPECT_EQ(values(expected), values(applyTurnsOnThreads(turns, start, threads)));
    }
  }
}

}  // namespace
}  // namespace quenvara

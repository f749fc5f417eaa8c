// Facelet permutations of the 3x3x3 cube and the six face turns.
//
// The 48 movable facelets are numbered 1 to 48, eight per face: face k carries facelets 8k+1 to
// 8k+8. A Permutation holds, at 1-based position i (array index i-1), the image of facelet i.
// composePermutations(outer, inner) is "inner first, then outer": result[k] = outer[inner[k]].
// Getting that direction backwards is the classic bug; every caller relies on this line.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quenvara {

inline constexpr std::size_t FACELET_COUNT = 48;
inline constexpr std::size_t TURN_COUNT = 6;

// Values 1..48; a value fits a byte, which keeps a state at 48 bytes.
using Permutation = std::array<std::uint8_t, FACELET_COUNT>;

using Cycle = std::array<std::uint8_t, 4>;
// Five disjoint 4-cycles: two over the turned face's own facelets, then three across its
// neighbours.
using Turn = std::array<Cycle, 5>;

// Turn k turns face k; opposite faces are 0 and 5, 1 and 3, 2 and 4.
inline constexpr std::array<Turn, TURN_COUNT> FACE_TURNS = {{
    {{{1, 3, 8, 6}, {2, 5, 7, 4}, {9, 33, 25, 17}, {10, 34, 26, 18}, {11, 35, 27, 19}}},
    {{{9, 11, 16, 14}, {10, 13, 15, 12}, {1, 17, 41, 40}, {4, 20, 44, 37}, {6, 22, 46, 35}}},
    {{{17, 19, 24, 22}, {18, 21, 23, 20}, {6, 25, 43, 16}, {7, 28, 42, 13}, {8, 30, 41, 11}}},
    {{{25, 27, 32, 30}, {26, 29, 31, 28}, {3, 38, 43, 19}, {5, 36, 45, 21}, {8, 33, 48, 24}}},
    {{{33, 35, 40, 38}, {34, 37, 39, 36}, {3, 9, 46, 32}, {2, 12, 47, 29}, {1, 14, 48, 27}}},
    {{{41, 43, 48, 46}, {42, 45, 47, 44}, {14, 22, 30, 38}, {15, 23, 31, 39}, {16, 24, 32, 40}}},
}};

// The solved cube: 1, 2, ..., 48.
constexpr Permutation identityPermutation() {
  Permutation p{};
  for (std::size_t i = 0; i < FACELET_COUNT; ++i) p[i] = static_cast<std::uint8_t>(i + 1);
  return p;
}

// The facelet that follows `facelet` in `cycle`; the first element follows the last.
// REQUIRES: cycle is non-empty and contains facelet.
constexpr std::uint8_t cyclNext(std::uint8_t facelet, std::span<const std::uint8_t> cycle) {
  for (std::size_t i = 0; i < cycle.size(); ++i)
    if (cycle[i] == facelet) return cycle[(i + 1) % cycle.size()];
  return facelet;  // not reached by any caller
}

constexpr Permutation cyclePermutation(std::span<const std::uint8_t> cycle) {
  Permutation p = identityPermutation();
  for (std::uint8_t facelet : cycle) p[facelet - 1] = cyclNext(facelet, cycle);
  return p;
}

// REQUIRES: every value of inner lies in 1..48.
constexpr Permutation composePermutations(const Permutation& outer, const Permutation& inner) {
  Permutation result{};
  for (std::size_t k = 0; k < FACELET_COUNT; ++k) result[k] = outer[inner[k] - 1];
  return result;
}

constexpr Permutation turnPermutation(const Turn& turn) {
  Permutation accumulator = identityPermutation();
  for (const Cycle& cycle : turn)
    accumulator = composePermutations(cyclePermutation(cycle), accumulator);
  return accumulator;
}

// Derived from FACE_TURNS by the compiler, so the table is built exactly once and never by hand.
inline constexpr std::array<Permutation, TURN_COUNT> TURN_PERMUTATIONS = [] {
  std::array<Permutation, TURN_COUNT> turns{};
  for (std::size_t t = 0; t < TURN_COUNT; ++t) turns[t] = turnPermutation(FACE_TURNS[t]);
  return turns;
}();

// The state after turn `turn`: each value v of state becomes TURN_PERMUTATIONS[turn] at position v.
// REQUIRES: 0 <= turn < 6, and state holds only values 1..48.
inline Permutation applyTurn(std::size_t turn, const Permutation& state) {
  return composePermutations(TURN_PERMUTATIONS[turn], state);
}

// applyTurn for each of `turns` in order, the first one acting first: the hashing hot path.
// Takes the fastest turn pass that the processor has.
// REQUIRES: every turn index is 0..5.
Permutation applyTurns(std::span<const std::uint8_t> turns, Permutation state);

// From this many turns on, a second thread pays for its start (some tens of microseconds) many
// times over.
inline constexpr std::size_t TWO_THREAD_TURNS = std::size_t{1} << 17;

// applyTurns, with the later half of the turns on a second thread where threads is 2 and there are
// TWO_THREAD_TURNS of them or more: that half's own permutation, from the identity, is composed
// after the state the first half leaves. The same state as applyTurns.
Permutation applyTurnsOnThreads(std::span<const std::uint8_t> turns, Permutation state,
                                unsigned threads);

// The ways of running applyTurns. Every path gives exactly what PORTABLE gives; the others do the
// 48 lookups of a turn with byte-shuffle instructions where the processor has them.
enum class TurnPath { PORTABLE, SSSE3, AVX512_VBMI };
using TurnPass = Permutation (*)(std::span<const std::uint8_t> turns, Permutation state);

// The pass of one path, or null when this build or this processor cannot run it.
TurnPass turnPass(TurnPath path);

}  // namespace quenvara

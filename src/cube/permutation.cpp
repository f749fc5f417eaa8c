#include "cube/permutation.h"

#include "platform/cpu_features.h"
#include "platform/second_thread.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define QUENVARA_X86_SHUFFLES 1
#else
#define QUENVARA_X86_SHUFFLES 0
#endif

namespace quenvara {
namespace {

Permutation applyTurnsPortable(std::span<const std::uint8_t> turns, Permutation state) {
  for (std::uint8_t turn : turns) state = applyTurn(turn, state);
  return state;
}

// The 36 two-turn permutations, first * 6 + second: each lookup pass below does two turns, so the
// chain of dependent lookups, which is what a short key's hash waits on, is half as long.
constexpr std::array<Permutation, TURN_COUNT* TURN_COUNT> TURN_PAIRS = [] {
  std::array<Permutation, TURN_COUNT * TURN_COUNT> pairs{};
  for (std::size_t first = 0; first < TURN_COUNT; ++first)
    for (std::size_t second = 0; second < TURN_COUNT; ++second)
      pairs[first * TURN_COUNT + second] =
          composePermutations(TURN_PERMUTATIONS[second], TURN_PERMUTATIONS[first]);
  return pairs;
}();

// The table of turns[i], or of turns[i] and turns[i + 1] together when both are there; advances i.
inline const std::uint8_t* nextTable(std::span<const std::uint8_t> turns, std::size_t& i) {
  if (i + 1 < turns.size()) {
    const std::size_t pair = turns[i] * TURN_COUNT + turns[i + 1];
    i += 2;
    return TURN_PAIRS[pair].data();
  }
  return TURN_PERMUTATIONS[turns[i++]].data();
}

#if QUENVARA_X86_SHUFFLES

// pshufb looks a block of 16 indices up in a 16-byte table, using each index's low four bits and
// writing 0 where its top bit is set. So each 16-byte block of the state is looked up in each third
// of the turn's permutation, with indices made to have the top bit set outside that third, and the
// three results are or-ed. A value v (1..48) is entry v-1. For entries 0..15, v + 0x6f saturated
// is 0x70+(v-1) for v <= 16 and at least 0x80 beyond. For entries 16..31, (v - 17) + 0x70
// saturated: below 17 wraps to 0xf0 and up, beyond 32 is 0x80 and up. For entries 32..47, v - 33:
// below 33 wraps to 0xe0 and up, and no value lies beyond 48.
__attribute__((target("ssse3"))) inline __m128i lookUpBlock(__m128i values, __m128i low,
                                                            __m128i middle, __m128i high) {
  const __m128i fromLow = _mm_shuffle_epi8(low, _mm_adds_epu8(values, _mm_set1_epi8(0x6f)));
  const __m128i fromMiddle = _mm_shuffle_epi8(
      middle, _mm_adds_epu8(_mm_sub_epi8(values, _mm_set1_epi8(17)), _mm_set1_epi8(0x70)));
  const __m128i fromHigh = _mm_shuffle_epi8(high, _mm_sub_epi8(values, _mm_set1_epi8(33)));
  return _mm_or_si128(_mm_or_si128(fromLow, fromMiddle), fromHigh);
}

__attribute__((target("ssse3"))) Permutation applyTurnsSsse3(std::span<const std::uint8_t> turns,
                                                             Permutation state) {
  auto* blocks = reinterpret_cast<__m128i*>(state.data());
  __m128i first = _mm_loadu_si128(blocks);
  __m128i second = _mm_loadu_si128(blocks + 1);
  __m128i third = _mm_loadu_si128(blocks + 2);
  for (std::size_t i = 0; i < turns.size();) {
    const auto* table = reinterpret_cast<const __m128i*>(nextTable(turns, i));
    const __m128i low = _mm_loadu_si128(table);
    const __m128i middle = _mm_loadu_si128(table + 1);
    const __m128i high = _mm_loadu_si128(table + 2);
    first = lookUpBlock(first, low, middle, high);
    second = lookUpBlock(second, low, middle, high);
    third = lookUpBlock(third, low, middle, high);
  }
  _mm_storeu_si128(blocks, first);
  _mm_storeu_si128(blocks + 1, second);
  _mm_storeu_si128(blocks + 2, third);
  return state;
}

// vpermb looks 64 indices up in a 64-byte table at once, so the whole state is one lookup of
// (v - 1) in the turn's permutation. Only the 48 bytes of a Permutation are loaded and stored.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) Permutation applyTurnsVbmi(
    std::span<const std::uint8_t> turns, Permutation state) {
  constexpr __mmask64 FACELETS = (__mmask64{1} << FACELET_COUNT) - 1;
  const __m512i one = _mm512_set1_epi8(1);
  __m512i values = _mm512_maskz_loadu_epi8(FACELETS, state.data());
  for (std::size_t i = 0; i < turns.size();) {
    const __m512i table = _mm512_maskz_loadu_epi8(FACELETS, nextTable(turns, i));
    values = _mm512_maskz_permutexvar_epi8(FACELETS, _mm512_sub_epi8(values, one), table);
  }
  _mm512_mask_storeu_epi8(state.data(), FACELETS, values);
  return state;
}

#endif

}  // namespace

TurnPass turnPass(TurnPath path) {
  switch (path) {
    case TurnPath::PORTABLE:
      return applyTurnsPortable;
    case TurnPath::SSSE3:
#if QUENVARA_X86_SHUFFLES
      if (cpuHasSsse3()) return applyTurnsSsse3;
#endif
      return nullptr;
    case TurnPath::AVX512_VBMI:
#if QUENVARA_X86_SHUFFLES
      if (cpuHasAvx512Vbmi()) return applyTurnsVbmi;
#endif
      return nullptr;
  }
  return nullptr;
}

Permutation applyTurns(std::span<const std::uint8_t> turns, Permutation state) {
  for (TurnPath path : {TurnPath::AVX512_VBMI, TurnPath::SSSE3})
    if (TurnPass pass = turnPass(path)) return pass(turns, state);
  return applyTurnsPortable(turns, state);
}

Permutation applyTurnsOnThreads(std::span<const std::uint8_t> turns, Permutation state,
                                unsigned threads) {
  if (threads < 2 || turns.size() < TWO_THREAD_TURNS) return applyTurns(turns, state);
  const std::size_t half = turns.size() / 2;
  Permutation later = identityPermutation();
  // The pass keeps its state in registers: a small stack is plenty, sanitizers included.
  SecondThread second(std::size_t{256} << 10,
                      [&] { later = applyTurns(turns.subspan(half), identityPermutation()); });
  state = applyTurns(turns.first(half), state);
  second.join();
  return composePermutations(later, state);
}

}  // namespace quenvara

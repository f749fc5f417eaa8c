// The key path at 64 KiB, 1 MiB and 8 MiB of key text, beside GMP's own base-6 conversion of the
// same numbers, which is most of what hashing a long key cannot avoid.
#include <benchmark/benchmark.h>
#include <gmp.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cube/permutation.h"
#include "keys/cube_hash.h"
#include "keys/hex_key.h"

namespace {

std::string randomBytes(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint64_t state = 0x2545f4914f6cdd1d;
  for (char& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    byte = static_cast<char>(state >> 56);
  }
  if (size > 0) bytes.back() = '\x5a';  // a significant last byte: the number has all its digits
  return bytes;
}

std::string hexOf(const std::string& bytes) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string word;
  word.reserve(2 * bytes.size());
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    word.push_back(HEX[byte >> 4]);
    word.push_back(HEX[byte & 15]);
  }
  return word;
}

void setBytes(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

void BM_decodeHexKey(benchmark::State& state) {
  // An odd digit count: the leading digit stands alone in the first byte.
  std::string word = "1";
  word += hexOf(randomBytes(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(quenvara::decodeHexKey(word));
  setBytes(state, word.size() / 2);
}

void BM_cubeHash(benchmark::State& state) {
  const std::string text = randomBytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(quenvara::cubeHash(text));
  setBytes(state, text.size());
}

// The floor of cubeHash: import the key number and write it in base 6.
void BM_mpzGetStrBase6(benchmark::State& state) {
  const std::string text = randomBytes(static_cast<std::size_t>(state.range(0)));
  mpz_t number;
  mpz_init(number);
  for (auto _ : state) {
    mpz_import(number, text.size(), -1, 1, 0, 0, text.data());
    char* digits = mpz_get_str(nullptr, 6, number);
    benchmark::DoNotOptimize(digits);
    std::free(digits);
  }
  mpz_clear(number);
  setBytes(state, text.size());
}

// The turn pass alone, over the 3,245,000 or so turns of a 1 MiB key, on each path there is here.
void BM_turnPass(benchmark::State& state, quenvara::TurnPath path) {
  const quenvara::TurnPass pass = quenvara::turnPass(path);
  if (pass == nullptr) return state.SkipWithError("not on this processor");
  std::vector<std::uint8_t> turns(3'245'000);
  std::uint64_t seed = 88172645463325252;
  for (auto& turn : turns) {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    turn = static_cast<std::uint8_t>(seed % quenvara::TURN_COUNT);
  }
  for (auto _ : state) benchmark::DoNotOptimize(pass(turns, quenvara::identityPermutation()));
}

BENCHMARK_CAPTURE(BM_turnPass, portable, quenvara::TurnPath::PORTABLE)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_turnPass, ssse3, quenvara::TurnPath::SSSE3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_turnPass, avx512_vbmi, quenvara::TurnPath::AVX512_VBMI)
    ->Unit(benchmark::kMillisecond);

#define KEY_SIZES Arg(64 << 10)->Arg(1 << 20)->Arg(8 << 20)->Unit(benchmark::kMillisecond)

BENCHMARK(BM_decodeHexKey)->KEY_SIZES;
BENCHMARK(BM_cubeHash)->KEY_SIZES;
BENCHMARK(BM_mpzGetStrBase6)->KEY_SIZES;

}  // namespace

BENCHMARK_MAIN();

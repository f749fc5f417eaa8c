// Long-key floor: what `get` of a long key cannot avoid, done with GMP alone.
//
// Reads the line `get HEX`, turns the hexadecimal digits into the key's bytes, imports them as one
// number (first byte least significant), has GMP write that number in base 6, and runs one plain
// 48-byte gather per base-6 digit, most significant first. The state then names the item to test
// for, as in the program; the replies are those of an absent item. Not a correct implementation:
// it knows only this one command, and it stops at the first byte that is not a hexadecimal digit.
//
// The gather is the fastest this processor has, as in the program, so that the floor is not slowed
// by a plain loop: one vpermb of the whole state (AVX-512 VBMI), else three pshufb per 16 bytes
// (SSSE3), else 48 loads. The state is kept 0-based, so a turn is the gather alone.
#define _GNU_SOURCE
#include <gmp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <immintrin.h>
#include <sys/platform/x86.h>
#endif

static const uint8_t CYCLES[6][5][4] = {
    {{1, 3, 8, 6}, {2, 5, 7, 4}, {9, 33, 25, 17}, {10, 34, 26, 18}, {11, 35, 27, 19}},
    {{9, 11, 16, 14}, {10, 13, 15, 12}, {1, 17, 41, 40}, {4, 20, 44, 37}, {6, 22, 46, 35}},
    {{17, 19, 24, 22}, {18, 21, 23, 20}, {6, 25, 43, 16}, {7, 28, 42, 13}, {8, 30, 41, 11}},
    {{25, 27, 32, 30}, {26, 29, 31, 28}, {3, 38, 43, 19}, {5, 36, 45, 21}, {8, 33, 48, 24}},
    {{33, 35, 40, 38}, {34, 37, 39, 36}, {3, 9, 46, 32}, {2, 12, 47, 29}, {1, 14, 48, 27}},
    {{41, 43, 48, 46}, {42, 45, 47, 44}, {14, 22, 30, 38}, {15, 23, 31, 39}, {16, 24, 32, 40}},
};

// Digit values by byte, -1 for a byte that is not a hexadecimal digit; filled in by main.
static signed char HEX_VALUES[256];

static int hexValue(char c) {
  return HEX_VALUES[(unsigned char)c];
}

typedef void (*Gather)(const char* digits, const uint8_t turns[6][48], uint8_t state[48]);

static void gatherPlain(const char* digits, const uint8_t turns[6][48], uint8_t state[48]) {
  uint8_t after[48];
  for (; *digits; ++digits) {
    const uint8_t* turn = turns[*digits - '0'];
    for (int i = 0; i < 48; ++i) after[i] = turn[state[i]];
    memcpy(state, after, sizeof after);
  }
}

#if defined(__x86_64__)
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) static void gatherVbmi(
    const char* digits, const uint8_t turns[6][48], uint8_t state[48]) {
  const __mmask64 bytes = ((__mmask64)1 << 48) - 1;
  __m512i tables[6];
  for (int t = 0; t < 6; ++t) tables[t] = _mm512_maskz_loadu_epi8(bytes, turns[t]);
  __m512i values = _mm512_maskz_loadu_epi8(bytes, state);
  for (; *digits; ++digits)
    values = _mm512_maskz_permutexvar_epi8(bytes, values, tables[*digits - '0']);
  _mm512_mask_storeu_epi8(state, bytes, values);
}

__attribute__((target("ssse3"))) static __m128i lookUp(__m128i v, const __m128i* table) {
  const __m128i top = _mm_set1_epi8(0x70), sixteen = _mm_set1_epi8(16);
  const __m128i low = _mm_shuffle_epi8(table[0], _mm_adds_epu8(v, top));
  const __m128i middle = _mm_shuffle_epi8(table[1], _mm_adds_epu8(_mm_sub_epi8(v, sixteen), top));
  const __m128i high = _mm_shuffle_epi8(table[2], _mm_sub_epi8(v, _mm_set1_epi8(32)));
  return _mm_or_si128(_mm_or_si128(low, middle), high);
}

__attribute__((target("ssse3"))) static void gatherSsse3(const char* digits,
                                                         const uint8_t turns[6][48],
                                                         uint8_t state[48]) {
  __m128i a = _mm_loadu_si128((const __m128i*)state);
  __m128i b = _mm_loadu_si128((const __m128i*)(state + 16));
  __m128i c = _mm_loadu_si128((const __m128i*)(state + 32));
  for (; *digits; ++digits) {
    __m128i table[3];
    for (int k = 0; k < 3; ++k)
      table[k] = _mm_loadu_si128((const __m128i*)(turns[*digits - '0'] + 16 * k));
    a = lookUp(a, table);
    b = lookUp(b, table);
    c = lookUp(c, table);
  }
  _mm_storeu_si128((__m128i*)state, a);
  _mm_storeu_si128((__m128i*)(state + 16), b);
  _mm_storeu_si128((__m128i*)(state + 32), c);
}
#endif

static Gather fastestGather(void) {
#if defined(__x86_64__)
  // Asked of the C library, as the program does: no cpuid at start-up.
  if (CPU_FEATURE_ACTIVE(AVX512F) && CPU_FEATURE_ACTIVE(AVX512BW) &&
      CPU_FEATURE_ACTIVE(AVX512_VBMI))
    return gatherVbmi;
  if (CPU_FEATURE_ACTIVE(SSSE3)) return gatherSsse3;
#endif
  return gatherPlain;
}

static void say(const char* text) {
  if (write(1, text, strlen(text)) < 0) exit(1);
}

int main(void) {
  memset(HEX_VALUES, -1, sizeof HEX_VALUES);
  for (int d = 0; d < 10; ++d) HEX_VALUES['0' + d] = (signed char)d;
  for (int d = 0; d < 6; ++d) HEX_VALUES['a' + d] = HEX_VALUES['A' + d] = (signed char)(10 + d);
  uint8_t turns[6][48];
  for (int t = 0; t < 6; ++t) {
    for (int i = 0; i < 48; ++i) turns[t][i] = (uint8_t)i;
    for (int c = 0; c < 5; ++c)
      for (int k = 0; k < 4; ++k)
        turns[t][CYCLES[t][c][k] - 1] = (uint8_t)(CYCLES[t][c][(k + 1) % 4] - 1);
  }

  say("Welcome to Quenvara\n");
  size_t size = 0, capacity = 1 << 16;
  char* input = malloc(capacity);
  for (;;) {
    if (size == capacity) input = realloc(input, capacity *= 2);
    if (!input) return 1;
    const ssize_t got = read(0, input + size, capacity - size);
    if (got < 0) return 1;
    if (got == 0) break;
    size += (size_t)got;
  }
  size_t at = 0;
  while (at < size &&
         (input[at] == 'g' || input[at] == 'e' || input[at] == 't' || input[at] == ' '))
    ++at;
  while (at < size && input[at] == '0') ++at;
  size_t end = at;
  while (end < size && hexValue(input[end]) >= 0) ++end;

  // The key's bytes, most significant first; an odd digit count leaves the first digit alone.
  const size_t digits = end - at;
  const size_t count = (digits + 1) / 2;
  uint8_t* bytes = malloc(count + 1);
  if (!bytes) return 1;
  size_t next = 0;
  if (digits % 2) bytes[next++] = (uint8_t)hexValue(input[at++]);
  for (; at < end; at += 2)
    bytes[next++] = (uint8_t)(hexValue(input[at]) << 4 | hexValue(input[at + 1]));
  free(input);

  mpz_t number;
  mpz_init(number);
  mpz_import(number, count, -1, 1, 0, 0, bytes);
  free(bytes);
  char* base6 = mpz_sgn(number) ? mpz_get_str(NULL, 6, number) : calloc(1, 1);
  if (!base6) return 1;

  uint8_t state[48];
  for (int i = 0; i < 48; ++i) state[i] = (uint8_t)i;
  fastestGather()(base6, (const uint8_t(*)[48])turns, state);

  mpz_set_ui(number, 0);
  for (int i = 47; i >= 0; --i) {
    mpz_mul_ui(number, number, 48);
    mpz_add_ui(number, number, state[i]);
  }
  char path[128] = "/home/orvik/cubes/";
  mpz_get_str(path + strlen(path), 16, number);
  struct stat status;
  say(stat(path, &status) == 0 ? "(present)\n" : "Item not found.\n");
  say("Goodbye.\n");
  return 0;
}

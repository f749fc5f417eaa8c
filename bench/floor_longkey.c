// Long-key floor: what `get` of a long key cannot avoid, done with GMP alone.
//
// Reads the line `get HEX`, turns the hexadecimal digits into the key's bytes, imports them as one
// number (first byte least significant), has GMP write that number in base 6, and runs one plain
// 48-byte gather per base-6 digit, most significant first. The state then names the item to test
// for, as in the program; the replies are those of an absent item. Not a correct implementation:
// it knows only this one command, and it stops at the first byte that is not a hexadecimal digit.
#define _GNU_SOURCE
#include <gmp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static const uint8_t CYCLES[6][5][4] = {
    {{1, 3, 8, 6}, {2, 5, 7, 4}, {9, 33, 25, 17}, {10, 34, 26, 18}, {11, 35, 27, 19}},
    {{9, 11, 16, 14}, {10, 13, 15, 12}, {1, 17, 41, 40}, {4, 20, 44, 37}, {6, 22, 46, 35}},
    {{17, 19, 24, 22}, {18, 21, 23, 20}, {6, 25, 43, 16}, {7, 28, 42, 13}, {8, 30, 41, 11}},
    {{25, 27, 32, 30}, {26, 29, 31, 28}, {3, 38, 43, 19}, {5, 36, 45, 21}, {8, 33, 48, 24}},
    {{33, 35, 40, 38}, {34, 37, 39, 36}, {3, 9, 46, 32}, {2, 12, 47, 29}, {1, 14, 48, 27}},
    {{41, 43, 48, 46}, {42, 45, 47, 44}, {14, 22, 30, 38}, {15, 23, 31, 39}, {16, 24, 32, 40}},
};

static int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

static void say(const char* text) {
  if (write(1, text, strlen(text)) < 0) exit(1);
}

int main(void) {
  uint8_t turns[6][48];
  for (int t = 0; t < 6; ++t) {
    for (int i = 0; i < 48; ++i) turns[t][i] = (uint8_t)(i + 1);
    for (int c = 0; c < 5; ++c)
      for (int k = 0; k < 4; ++k) turns[t][CYCLES[t][c][k] - 1] = CYCLES[t][c][(k + 1) % 4];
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

  uint8_t state[48], after[48];
  for (int i = 0; i < 48; ++i) state[i] = (uint8_t)(i + 1);
  for (const char* digit = base6; *digit; ++digit) {
    const uint8_t* turn = turns[*digit - '0'];
    for (int i = 0; i < 48; ++i) after[i] = turn[state[i] - 1];
    memcpy(state, after, sizeof state);
  }

  mpz_set_ui(number, 0);
  for (int i = 47; i >= 0; --i) {
    mpz_mul_ui(number, number, 48);
    mpz_add_ui(number, number, state[i] - 1u);
  }
  char path[128] = "/home/orvik/cubes/";
  mpz_get_str(path + strlen(path), 16, number);
  struct stat status;
  say(stat(path, &status) == 0 ? "(present)\n" : "Item not found.\n");
  say("Goodbye.\n");
  return 0;
}

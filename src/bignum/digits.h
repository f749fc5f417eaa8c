// Conversions between non-negative big numbers and digit lists.
//
// Every digit list puts the least significant digit first; the empty list stands for 0.
// Two forms exist. The BigInt forms are the plain definitions, for any base and any digit values.
// The byte forms serve the key code, whose bases (6, 48, 256) have digits that fit a byte, and use
// GMP's own sub-quadratic conversions, so that a key of megabytes costs little more than GMP needs.
// bignum/base6_tree.h writes long numbers in base 6 faster, with more memory.
#pragma once

#include <gmpxx.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quenvara {

using BigInt = mpz_class;

// Sum over k of digits[k] * base^k. Digits are not range-tested: base 2 with digits 5, 7 gives 19.
BigInt digitsToInteger(const BigInt& base, std::span<const BigInt> digits);

// The digits of n in base, least significant first; empty for n = 0.
// REQUIRES: base >= 2 and n >= 0.
std::vector<BigInt> integerToDigits(const BigInt& base, const BigInt& n);

// As above, for 2 <= base <= 256 and digits below the base.
// REQUIRES: 2 <= base <= 256 and every digit < base.
BigInt digitsToInteger(unsigned base, std::span<const std::uint8_t> digits);

// REQUIRES: 2 <= base <= 256 and n >= 0.
std::vector<std::uint8_t> integerToDigits(unsigned base, const BigInt& n);

// The same conversions for the key code's short numbers, in machine words on the stack: GMP's
// fixed costs (allocations, its general paths) are most of a short key's work.

// The longest byte list that base6DigitsOfBytes takes, and the most digits it gives for one.
inline constexpr std::size_t SHORT_NUMBER_BYTES = 64;
inline constexpr std::size_t SHORT_NUMBER_BASE6_DIGITS = 199;  // 512 bits / log2(6), rounded up

// The base-6 digits of the number whose base-256 digits are bytes (least significant first),
// written into out MOST significant first, without leading zeros; returns how many (0 for zero).
// REQUIRES: bytes.size() <= SHORT_NUMBER_BYTES.
std::size_t base6DigitsOfBytes(std::span<const std::uint8_t> bytes,
                               std::span<std::uint8_t, SHORT_NUMBER_BASE6_DIGITS> out);

// Appends to out the lower-case hexadecimal text, without leading zeros ("0" for zero), of the
// number whose base-48 digits are digits (least significant first).
// REQUIRES: digits.size() <= 48 and every digit < 48.
void appendHexOfBase48Digits(std::span<const std::uint8_t> digits, std::string& out);

}  // namespace quenvara

#include "bignum/digits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace quenvara {
namespace {

std::vector<BigInt> bigDigits(std::initializer_list<long> digits) {
  return {digits.begin(), digits.end()};
}

std::vector<BigInt> widen(const std::vector<std::uint8_t>& digits) {
  return {digits.begin(), digits.end()};
}

BigInt power(unsigned base, unsigned long exponent) {
  BigInt result;
  mpz_ui_pow_ui(result.get_mpz_t(), base, exponent);
  return result;
}

// The bases of the callers, and each side of every change in how GMP spells or reads digits
// (36/37: letters switch case; 62/63: beyond GMP's texts; 255/256: bytes).
constexpr unsigned BASES[] = {2, 6, 10, 16, 36, 37, 48, 62, 63, 255, 256};

TEST(DigitsToInteger, KnownValues) {
  const struct {
    long base;
    std::vector<BigInt> digits;
    BigInt value;
  } CASES[] = {
      {2, {}, 0},
      {10, {}, 0},
      {256, {}, 0},
      {10, bigDigits({1, 2, 3}), 321},
      {10, bigDigits({1, 2, 3, 0, 0}), 321},
      {10, bigDigits({0, 0, 1}), 100},
      {256, bigDigits({97, 98, 99}), 6513249},
      {256, bigDigits({0}), 0},
      {6, bigDigits({3, 3, 5, 3, 3, 3, 1, 5, 3}), 6513249},
      // Digits are not range-tested.
      {2, bigDigits({5, 7}), 19},
      {10, bigDigits({-1, 1}), 9},
      {256, bigDigits({300}), 300},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(testing::Message() << "base " << c.base << ", value " << c.value);
    EXPECT_EQ(c.value, digitsToInteger(BigInt(c.base), c.digits));
  }
  EXPECT_EQ(BigInt("6513249"), digitsToInteger(256, std::vector<std::uint8_t>{97, 98, 99}));
  EXPECT_EQ(BigInt(321), digitsToInteger(10, std::vector<std::uint8_t>{1, 2, 3, 0, 0}));
  EXPECT_EQ(BigInt(0), digitsToInteger(6, std::vector<std::uint8_t>{}));
}

TEST(IntegerToDigits, KnownValues) {
  const struct {
    long base;
    BigInt n;
    std::vector<BigInt> digits;
  } CASES[] = {
      {6, 0, {}},
      {256, 0, {}},
      {6, 7, bigDigits({1, 1})},
      {6, 35, bigDigits({5, 5})},
      {6, 36, bigDigits({0, 0, 1})},
      {256, 256, bigDigits({0, 1})},
      {256, 97, bigDigits({97})},
      {10, 321, bigDigits({1, 2, 3})},
      {2, 6, bigDigits({0, 1, 1})},
      {6, 6513249, bigDigits({3, 3, 5, 3, 3, 3, 1, 5, 3})},
      {256, 2748, bigDigits({188, 10})},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(testing::Message() << "base " << c.base << ", n " << c.n);
    EXPECT_EQ(c.digits, integerToDigits(BigInt(c.base), c.n));
    EXPECT_EQ(c.digits, widen(integerToDigits(static_cast<unsigned>(c.base), c.n)));
  }
}

TEST(IntegerToDigits, BaseNeedNotFitAWord) {
  const BigInt base("1000000000000000000000000000000");  // 10^30
  const BigInt n = base * base + 5;
  EXPECT_EQ((std::vector<BigInt>{5, 0, 1}), integerToDigits(base, n));
  EXPECT_EQ(n, digitsToInteger(base, integerToDigits(base, n)));
}

// Values near powers of the base, with digit counts on both sides of where a conversion might
// change its method (a machine word, a few dozen digits, long texts): base^k - 1 is k digits
// base-1; base^k is k zeros and a one; base^k + 1 is a one, k-1 zeros and a one.
TEST(DigitConversion, RoundTripsNearPowersOfTheBase) {
  for (unsigned base : BASES) {
    // The number of digits of 2^64, so that the powers straddle a 64-bit word.
    const unsigned long wordDigits = integerToDigits(BigInt(base), power(2, 64)).size();
    for (unsigned long k :
         {1ul, 2ul, 3ul, 7ul, 8ul, wordDigits - 1, wordDigits, wordDigits + 1, 31ul, 32ul, 33ul,
          63ul, 64ul, 65ul, 127ul, 128ul, 129ul, 1000ul, 5000ul}) {
      SCOPED_TRACE(testing::Message() << "base " << base << ", k " << k);
      const BigInt p = power(base, k);
      std::vector<std::uint8_t> below(k, static_cast<std::uint8_t>(base - 1));
      std::vector<std::uint8_t> at(k, 0);
      at.push_back(1);
      std::vector<std::uint8_t> above = at;
      above[0] = 1;
      const struct {
        BigInt n;
        const std::vector<std::uint8_t>& digits;
      } CASES[] = {{p - 1, below}, {p, at}, {p + 1, above}};
      for (const auto& c : CASES) {
        EXPECT_EQ(c.digits, integerToDigits(base, c.n));
        EXPECT_EQ(c.n, digitsToInteger(base, c.digits));
        const std::vector<BigInt> wide = widen(c.digits);
        EXPECT_EQ(wide, integerToDigits(BigInt(base), c.n));
        EXPECT_EQ(c.n, digitsToInteger(BigInt(base), wide));
      }
    }
  }
}

TEST(DigitConversion, ZerosAtTheSignificantEndChangeNothing) {
  for (unsigned base : BASES) {
    for (std::size_t zeros : {1u, 10u, 63u, 64u, 65u, 200u}) {
      SCOPED_TRACE(testing::Message() << "base " << base << ", zeros " << zeros);
      std::vector<std::uint8_t> digits = {1, 0, 1};
      digits.resize(3 + zeros, 0);
      EXPECT_EQ(BigInt(BigInt(base) * base + 1), digitsToInteger(base, digits));
      EXPECT_EQ(BigInt(0), digitsToInteger(base, std::vector<std::uint8_t>(zeros, 0)));
      // [1, 0] comes back as [1].
      EXPECT_EQ((std::vector<std::uint8_t>{1, 0, 1}),
                integerToDigits(base, digitsToInteger(base, digits)));
    }
  }
}

// The byte forms use GMP's own conversions; the BigInt forms are the plain definitions. Random
// numbers and digit lists of many lengths, a few of them long enough for GMP's sub-quadratic
// methods.
class ByteFormsMatchThePlainDefinitions : public testing::Test {
 protected:
  ByteFormsMatchThePlainDefinitions() : random_(gmp_randinit_default) { random_.seed(20240611); }

  std::vector<unsigned long> bitLengths() {
    std::vector<unsigned long> lengths = {0, 1, 7, 8, 9, 63, 64, 65, 200000};
    for (int i = 0; i < 150; ++i) lengths.push_back(randomBelow(4000));
    for (int i = 0; i < 5; ++i) lengths.push_back(20000 + randomBelow(40000));
    return lengths;
  }

  unsigned long randomBelow(unsigned long bound) {
    return BigInt(random_.get_z_range(bound)).get_ui();
  }

  gmp_randclass random_;
};

TEST_F(ByteFormsMatchThePlainDefinitions, IntegerToDigits) {
  for (unsigned base : BASES) {
    for (unsigned long bits : bitLengths()) {
      const BigInt n = random_.get_z_bits(bits);
      SCOPED_TRACE(testing::Message() << "base " << base << ", " << bits << " bits");
      EXPECT_EQ(integerToDigits(BigInt(base), n), widen(integerToDigits(base, n)));
    }
  }
}

TEST_F(ByteFormsMatchThePlainDefinitions, DigitsToInteger) {
  for (unsigned base : BASES) {
    for (unsigned long bits : bitLengths()) {
      // Lists of many lengths, about half of them with a zero digit at the significant end.
      std::vector<std::uint8_t> digits(bits / 4);
      for (auto& digit : digits) digit = static_cast<std::uint8_t>(randomBelow(base));
      if (!digits.empty() && randomBelow(2) == 0) digits.back() = 0;
      SCOPED_TRACE(testing::Message() << "base " << base << ", " << digits.size() << " digits");
      EXPECT_EQ(digitsToInteger(BigInt(base), widen(digits)), digitsToInteger(base, digits));
    }
  }
}

// The short forms in machine words against GMP's: every length they take, the edges of each word
// (all bits set, zeros at the significant end) and random values between.
TEST_F(ByteFormsMatchThePlainDefinitions, ShortNumbersInWords) {
  std::vector<std::vector<std::uint8_t>> keys;
  for (std::size_t length = 0; length <= SHORT_NUMBER_BYTES; ++length) {
    keys.emplace_back(length, 0xFF);
    keys.emplace_back(length, 0);
    std::vector<std::uint8_t> random(length);
    for (int round = 0; round < 4; ++round) {
      for (auto& byte : random) byte = static_cast<std::uint8_t>(randomBelow(256));
      keys.push_back(random);
      if (length > 1) keys.back()[length - 1] = 0;
    }
  }
  for (const auto& bytes : keys) {
    SCOPED_TRACE(testing::Message() << bytes.size() << " bytes");
    std::vector<std::uint8_t> expected = integerToDigits(6, digitsToInteger(256, bytes));
    std::reverse(expected.begin(), expected.end());
    std::array<std::uint8_t, SHORT_NUMBER_BASE6_DIGITS> out;
    const std::size_t count = base6DigitsOfBytes(bytes, out);
    EXPECT_EQ(expected, std::vector<std::uint8_t>(out.begin(), out.begin() + count));
  }

  std::vector<std::vector<std::uint8_t>> lists = {
      {}, {0}, std::vector<std::uint8_t>(48, 47), std::vector<std::uint8_t>(48, 0)};
  for (int round = 0; round < 200; ++round) {
    std::vector<std::uint8_t> digits(randomBelow(49));
    for (auto& digit : digits) digit = static_cast<std::uint8_t>(randomBelow(48));
    lists.push_back(digits);
  }
  for (const auto& digits : lists) {
    SCOPED_TRACE(testing::Message() << digits.size() << " digits");
    // Appended after what the text held already.
    std::string text = "x", expected = "x";
    appendHexOfBase48Digits(digits, text);
    expected.append(digitsToInteger(48, digits).get_str(16));
    EXPECT_EQ(expected, text);
  }
}

}  // namespace
}  // namespace quenvara

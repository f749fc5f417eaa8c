#include "bignum/base6_tree.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "bignum/digits.h"
#include "cube/permutation.h"
#include "keys/base6_turns.h"
#include "platform/cpu_features.h"

namespace quenvara {
namespace {

// GMP's own digits of n, least significant first: what every conversion must give.
std::vector<std::uint8_t> gmpDigits(const BigInt& n) {
  if (n == 0) return {};
  std::string text(mpz_sizeinbase(n.get_mpz_t(), 6) + 2, '\0');
  mpz_get_str(text.data(), 6, n.get_mpz_t());
  text.resize(std::char_traits<char>::length(text.c_str()));
  std::vector<std::uint8_t> digits(text.rbegin(), text.rend());
  for (auto& digit : digits) digit = static_cast<std::uint8_t>(digit - '0');
  return digits;
}

BigInt power(unsigned base, unsigned long exponent) {
  BigInt result;
  mpz_ui_pow_ui(result.get_mpz_t(), base, exponent);
  return result;
}

// The digits as a key's are made where its memory allows: by the tree in the shape this process
// gets from BASE6_TREE_BITS on, by GMP's conversion below.
std::vector<std::uint8_t> fastBase6Digits(const BigInt& n) {
  if (mpz_sizeinbase(n.get_mpz_t(), 2) >= BASE6_TREE_BITS)
    return base6DigitsByTree(n, defaultBase6Tree());
  return integerToDigits(6, n);
}

// Reports the first differing digit rather than two lists of millions.
testing::AssertionResult sameDigits(const std::vector<std::uint8_t>& expected,
                                    const std::vector<std::uint8_t>& actual) {
  if (expected == actual) return testing::AssertionSuccess();
  if (expected.size() != actual.size())
    return testing::AssertionFailure()
           << actual.size() << " digits where GMP has " << expected.size();
  const auto at = std::mismatch(expected.begin(), expected.end(), actual.begin()).first;
  return testing::AssertionFailure()
         << "digit " << (at - expected.begin()) << " differs from GMP's";
}

class Base6TreeDigits : public testing::Test {
 protected:
  Base6TreeDigits() {
    gmp_randinit_default(random_);
    gmp_randseed_ui(random_, 20261214);
  }
  ~Base6TreeDigits() override { gmp_randclear(random_); }

  // A number of about the given length with long runs of zero and one bits (mpz_rrandomb), or
  // uniformly random digits: the runs reach remainders near 0 and near the divisor.
  BigInt randomNumber(unsigned long bits) {
    BigInt n;
    if (randomBelow(2) == 0)
      mpz_urandomb(n.get_mpz_t(), random_, bits);
    else
      mpz_rrandomb(n.get_mpz_t(), random_, bits);
    return n;
  }

  unsigned long randomBelow(unsigned long bound) {
    BigInt value;
    mpz_urandomm(value.get_mpz_t(), random_, BigInt(bound).get_mpz_t());
    return value.get_ui();
  }

  gmp_randstate_t random_;
};

// Small leaves make deep trees from short numbers, so that every shape of the tree is met by
// thousands of numbers in little time: every level dividing as GMP does, or with a shared inverse
// (down to one-limb powers) in GMP's division where this build has it or in Barrett's, on one
// thread or two, and on one with the long top; widths that stretch the leaf, numbers just above a
// Fibonacci number of leaves wide, and ones whose upper part is small or zero.
TEST_F(Base6TreeDigits, EveryShapeGivesGmpsDigits) {
  const struct {
    std::size_t leafDigits;
    unsigned directLevels;
    std::size_t inverseLimbs;
  } SHAPES[] = {
      {1, 0, 0},  {1, 0, 1000}, {2, 1, 0},  {3, 0, 0},   {5, 2, 1},   {7, 0, 2},
      {24, 0, 0}, {25, 1, 0},   {64, 0, 4}, {100, 3, 0}, {500, 0, 0}, {2048, 0, 10},
  };
  for (const auto& shape : SHAPES) {
    for (const auto& [threads, longTop] : {std::pair{1u, false}, {1u, true}, {2u, false}}) {
      for (const auto& [gmpInternals, transformLimbs] :
           {std::pair{true, SIZE_MAX}, {false, SIZE_MAX}, {true, 8ul}, {false, 8ul}}) {
        const Base6Tree tree{shape.leafDigits, shape.directLevels, shape.inverseLimbs,
                             threads,          gmpInternals,       longTop,
                             transformLimbs};
        for (int i = 0; i < 80; ++i) {
          const unsigned long bits = i < 64 ? randomBelow(3000) : randomBelow(60000);
          const BigInt n = randomNumber(bits);
          SCOPED_TRACE(testing::Message()
                       << "leaf " << shape.leafDigits << ", direct " << shape.directLevels
                       << ", inverse limbs " << shape.inverseLimbs << ", threads " << threads
                       << ", long top " << longTop << ", GMP internals " << gmpInternals
                       << ", transforms from " << transformLimbs << " limbs, n of " << bits
                       << " bits: " << n.get_str(16));
          const std::vector<std::uint8_t> digits = gmpDigits(n);
          ASSERT_TRUE(sameDigits(digits, base6DigitsByTree(n, tree)));
          // The same digits as turns, made leaf by leaf, from a state other than the solved one.
          const Permutation start =
              applyTurns(std::vector<std::uint8_t>{1, 4, 2}, identityPermutation());
          ASSERT_EQ(applyTurns(std::vector<std::uint8_t>(digits.rbegin(), digits.rend()), start),
                    base6TurnsByTree(n, tree, start));
        }
      }
    }
  }
}

// 6^k - 1 is all fives, the largest number of its width; 6^k a one and zeros, the smallest; 2^k
// and its neighbours have few bits set. k runs over the widths of the shapes' nodes and beyond.
TEST_F(Base6TreeDigits, PowersAndTheirNeighbours) {
  const Base6Tree SHAPES[] = {
      {1, 0, 0, 1, true},        {3, 1, 0, 2, false},         {16, 0, 0, 1, true},
      {2048, 0, 0, 2, false},    {1, 0, 0, 1, true, true},    {16, 1, 0, 1, false, true},
      {16, 1, 0, 1, true, true}, {1, 0, 0, 1, true, true, 1}, {3, 1, 0, 2, false, false, 1}};
  std::vector<unsigned long> exponents;
  for (unsigned long k = 1; k <= 300; ++k) exponents.push_back(k);
  for (unsigned long width = 8; width <= 65536; width *= 2)
    for (unsigned long k : {width - 1, width, width + 1, 3 * width / 2}) exponents.push_back(k);
  // The widths of nodes whose leaves are not stretched.
  for (unsigned long a = 1, b = 2; b <= 65536; b += std::exchange(a, b))
    for (unsigned long leaf : {1ul, 3ul, 16ul})
      for (unsigned long k : {leaf * b - 1, leaf * b, leaf * b + 1}) exponents.push_back(k);
  for (const Base6Tree& tree : SHAPES) {
    for (unsigned base : {6u, 2u}) {
      for (unsigned long k : exponents) {
        // Deep trees of tiny leaves are slow; they meet every level well before this.
        if (k > 2048 * tree.leafDigits) continue;
        const BigInt p = power(base, k);
        for (const BigInt& n : {BigInt(p - 1), p, BigInt(p + 1)}) {
          SCOPED_TRACE(testing::Message()
                       << "leaf " << tree.leafDigits << ", threads " << tree.threads
                       << ", long top " << tree.longTop << ", GMP internals " << tree.gmpInternals
                       << ", transforms from " << tree.transformLimbs << " limbs"
                       << ", " << base << "^" << k << " "
                       << (n < p   ? "- 1"
                           : n > p ? "+ 1"
                                   : ""));
          ASSERT_TRUE(sameDigits(gmpDigits(n), base6DigitsByTree(n, tree)));
        }
      }
    }
  }
  EXPECT_TRUE(base6DigitsByTree(0, Base6Tree{}).empty());
}

// The key path where its memory allows: fastBase6Digits goes through the tree above a measured
// length, with the shape this process gets. Random numbers of every size class a key may have, and
// numbers on both sides of where the tree takes over. QUENVARA_LONG_DIGIT_TESTS=1 adds a longer
// sweep.
TEST_F(Base6TreeDigits, KeyPathMatchesGmpForEveryLength) {
  // Where fastBase6Digits switches between GMP and the tree (BASE6_TREE_BITS), each side with the
  // process bound to one core and with all it may use.
  std::vector<unsigned long> thresholdBits;
  for (long delta : {-65, -64, -1, 0, 1, 64})
    thresholdBits.push_back(static_cast<unsigned long>(static_cast<long>(BASE6_TREE_BITS) + delta));
  std::vector<unsigned long> bits = thresholdBits;
  for (unsigned long bytes : {1024ul, 8192ul, 65536ul, 262144ul, 1048576ul, 8388608ul})
    bits.push_back(8 * bytes);
  for (int i = 0; i < 12; ++i) bits.push_back(60000 + randomBelow(1000000));
  if (const char* env = std::getenv("QUENVARA_LONG_DIGIT_TESTS"); env && std::string(env) == "1")
    for (int i = 0; i < 200; ++i) bits.push_back(8 + randomBelow(8 * 8388608ul));

  const auto check = [&](const std::vector<unsigned long>& lengths) {
    for (unsigned long length : lengths) {
      BigInt n;
      mpz_urandomb(n.get_mpz_t(), random_, length);
      mpz_setbit(n.get_mpz_t(), length - 1);
      SCOPED_TRACE(testing::Message() << length << " bits, " << usableCores() << " cores");
      ASSERT_TRUE(sameDigits(gmpDigits(n), fastBase6Digits(n)));
    }
  };
  check(bits);
  cpu_set_t saved;
  ASSERT_EQ(0, sched_getaffinity(0, sizeof saved, &saved));
  cpu_set_t one;
  CPU_ZERO(&one);
  for (std::size_t cpu = 0; CPU_COUNT(&one) == 0; ++cpu)
    if (CPU_ISSET(cpu, &saved)) CPU_SET(cpu, &one);
  ASSERT_EQ(0, sched_setaffinity(0, sizeof one, &one));
  check(thresholdBits);
  ASSERT_EQ(0, sched_setaffinity(0, sizeof saved, &saved));
}

// A second thread that cannot be started (here: a stack no machine can map) leaves its work to
// the first, and the digits are the same: with every division shared, and with the top one GMP's,
// whose power the thread that takes the top node raises while the other makes the rest.
TEST_F(Base6TreeDigits, ThreadThatCannotStartChangesNothing) {
  for (unsigned directLevels : {0u, 1u, 2u}) {
    Base6Tree tree{16, directLevels, 0, 2};
    tree.helperStack = std::size_t{1} << 50;
    for (unsigned long bits : {100ul, 5000ul, 50000ul}) {
      const BigInt n = randomNumber(bits);
      ASSERT_TRUE(sameDigits(gmpDigits(n), base6DigitsByTree(n, tree)));
    }
  }
}

// Two threads only where the process may run on two cores.
TEST(Base6TreeThreads, FollowTheCoresTheProcessMayUse) {
  cpu_set_t saved;
  ASSERT_EQ(0, sched_getaffinity(0, sizeof saved, &saved));
  const std::size_t first = [&] {
    for (std::size_t cpu = 0;; ++cpu)
      if (CPU_ISSET(cpu, &saved)) return cpu;
  }();
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(0, sched_setaffinity(0, sizeof one, &one));
  const unsigned onOne = usableCores();
  const unsigned threadsOnOne = defaultBase6Tree().threads;
  ASSERT_EQ(0, sched_setaffinity(0, sizeof saved, &saved));
  EXPECT_EQ(1u, onOne);
  EXPECT_EQ(1u, threadsOnOne);
  EXPECT_EQ(static_cast<unsigned>(CPU_COUNT(&saved)), usableCores());
  EXPECT_EQ(CPU_COUNT(&saved) >= 2 ? 2u : 1u, defaultBase6Tree().threads);
}

}  // namespace
}  // namespace quenvara

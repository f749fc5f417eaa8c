#include "bignum/transform_product.h"

#include <gmpxx.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <thread>
#include <vector>

namespace quenvara {
namespace {

using Limbs = std::vector<mp_limb_t>;

class TransformProductTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!transformProductsAvailable()) GTEST_SKIP() << "this processor lacks AVX-512 IFMA";
    gmp_randinit_default(random_);
    gmp_randseed_ui(random_, 20261214);
    seeded_ = true;
  }
  void TearDown() override {
    if (seeded_) gmp_randclear(random_);
  }

  // Random limbs, or long runs of ones and zeros (mpn_random2), or all ones: the largest
  // coefficients the transforms meet.
  Limbs limbs(std::size_t n, int kind) {
    Limbs x(n);
    if (kind == 2) {
      std::fill(x.begin(), x.end(), GMP_NUMB_MAX);
      return x;
    }
    mpz_class value;
    if (kind == 0)
      mpz_urandomb(value.get_mpz_t(), random_, n * GMP_NUMB_BITS);
    else
      mpz_rrandomb(value.get_mpz_t(), random_, n * GMP_NUMB_BITS);
    mpz_export(x.data(), nullptr, -1, sizeof(mp_limb_t), 0, 0, value.get_mpz_t());
    return x;
  }

  static Limbs gmpProduct(const Limbs& a, const Limbs& b) {
    // mpn_mul takes the longer operand first.
    if (a.size() < b.size()) return gmpProduct(b, a);
    Limbs r(a.size() + b.size());
    mpn_mul(r.data(), a.data(), static_cast<mp_size_t>(a.size()), b.data(),
            static_cast<mp_size_t>(b.size()));
    return r;
  }

  // x modulo B^n - 1 in n limbs, B^n - 1 itself taken as 0.
  static Limbs modulo(const Limbs& x, std::size_t n) {
    Limbs r(n, 0);
    for (std::size_t part = 0; part < x.size(); part += n) {
      const auto size = static_cast<mp_size_t>(std::min(n, x.size() - part));
      mp_limb_t carry =
          mpn_add(r.data(), r.data(), static_cast<mp_size_t>(n), x.data() + part, size);
      while (carry != 0) carry = mpn_add_1(r.data(), r.data(), static_cast<mp_size_t>(n), carry);
    }
    if (std::all_of(r.begin(), r.end(), [](mp_limb_t limb) { return limb == GMP_NUMB_MAX; }))
      std::fill(r.begin(), r.end(), 0);
    return r;
  }

  gmp_randstate_t random_;
  bool seeded_ = false;
};

// Lengths on both sides of where the transform's length doubles, one-limb operands, very unequal
// ones, and all ones up to the longest transform, where a coefficient comes nearest to what the
// three primes tell apart.
TEST_F(TransformProductTest, ProductsAreGmps) {
  const struct {
    std::size_t an, bn;
  } LENGTHS[] = {{1, 1},           {1, 63},
                 {32, 32},         {33, 32},
                 {63, 2},          {100, 29},
                 {700, 5},         {2048, 2048},
                 {2049, 2047},     {3000, 1},
                 {9999, 777},      {40000, 30000},
                 {131072, 131072}, {1u << 20, 1u << 20}};
  TransformProducts transforms;
  std::vector<std::uint64_t> scratch;
  for (const auto& [an, bn] : LENGTHS) {
    for (int kind : {0, 1, 2}) {
      // The longest only with its largest coefficients: the others add nothing there.
      if (an + bn == TransformProducts::MAX_LENGTH && kind != 2) continue;
      SCOPED_TRACE(testing::Message() << an << " by " << bn << " limbs, kind " << kind);
      const Limbs a = limbs(an, kind), b = limbs(bn, kind);
      Limbs r(an + bn);
      transforms.multiply(r.data(), a.data(), an, b.data(), bn, scratch);
      ASSERT_EQ(gmpProduct(a, b), r);
      // A square takes one operand's transforms twice.
      if (2 * an <= TransformProducts::MAX_LENGTH) {
        Limbs square(2 * an);
        transforms.multiply(square.data(), a.data(), an, a.data(), an, scratch);
        ASSERT_EQ(gmpProduct(a, a), square);
      }
    }
  }
}

// Modulo B^n - 1: operands shorter than n, as long, and longer (folded first), where the product
// wraps round and where its carry comes round to the bottom.
TEST_F(TransformProductTest, CyclicProductsAreGmpsModuloBnMinusOne) {
  TransformProducts transforms;
  std::vector<std::uint64_t> scratch;
  for (std::size_t n : {std::size_t{64}, std::size_t{1024}, std::size_t{16384}}) {
    for (const auto& [an, bn] :
         {std::pair{n / 4, n / 2}, {n, n}, {n, 1}, {3 * n + 5, n - 1}, {n + 1, 2 * n}}) {
      for (int kind : {0, 1, 2}) {
        SCOPED_TRACE(testing::Message()
                     << an << " by " << bn << " limbs modulo B^" << n << " - 1, kind " << kind);
        const Limbs a = limbs(an, kind), b = limbs(bn, kind);
        Limbs r(n);
        transforms.multiplyModulo(r.data(), n, a.data(), an, b.data(), bn, scratch);
        ASSERT_EQ(modulo(gmpProduct(a, b), n), modulo(r, n));
      }
    }
  }
  EXPECT_EQ(64u, TransformProducts::cyclicLength(1));
  EXPECT_EQ(1024u, TransformProducts::cyclicLength(1024));
  EXPECT_EQ(2048u, TransformProducts::cyclicLength(1025));
}

// Two threads share the tables while one of them grows them for longer products.
TEST_F(TransformProductTest, ThreadsShareTablesThatGrow) {
  TransformProducts transforms;
  const Limbs a = limbs(20000, 0), b = limbs(15000, 1);
  const Limbs expected = gmpProduct(a, b);
  std::array<bool, 2> same{};
  const auto work = [&](std::size_t thread) {
    std::vector<std::uint64_t> scratch;
    bool all = true;
    for (std::size_t length = 64; length <= a.size(); length = length * 3 / 2 + thread) {
      Limbs r(length + b.size());
      transforms.multiply(r.data(), a.data(), length, b.data(), b.size(), scratch);
      all = all && r == gmpProduct(Limbs(a.begin(), a.begin() + static_cast<long>(length)), b);
    }
    Limbs r(expected.size());
    transforms.multiply(r.data(), a.data(), a.size(), b.data(), b.size(), scratch);
    same[thread] = all && r == expected;
  };
  std::thread other(work, 1);
  work(0);
  other.join();
  EXPECT_TRUE(same[0]);
  EXPECT_TRUE(same[1]);
}

}  // namespace
}  // namespace quenvara

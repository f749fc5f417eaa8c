#include "bignum/transform_product.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <initializer_list>
#include <mutex>

#include "platform/cpu_features.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// GCC 12's AVX-512 intrinsics start some results from a deliberately undefined vector
// (`__m512i __Y = __Y;`), which its own warning then takes for a read of an uninitialized value.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#define QUENVARA_X86_TRANSFORMS 1
#else
#define QUENVARA_X86_TRANSFORMS 0
#endif

namespace quenvara {
namespace {

using u64 = std::uint64_t;
__extension__ typedef unsigned __int128 u128;
__extension__ typedef __int128 i128;

// Residues are kept below 2p < 2^51, so that a difference plus 2p stays below 4p < 2^52, the width
// that the 52-bit multiply-add takes.
constexpr u64 MASK52 = (u64{1} << 52) - 1;

constexpr u64 powerModulo(u64 base, u64 exponent, u64 p) {
  u64 result = 1;
  for (; exponent != 0; exponent >>= 1) {
    if ((exponent & 1) != 0) result = static_cast<u64>(static_cast<u128>(result) * base % p);
    base = static_cast<u64>(static_cast<u128>(base) * base % p);
  }
  return result;
}

// floor(w * 2^52 / p), the companion that Shoup's multiplication by the constant w takes: from a
// floating-point estimate, corrected exactly (a division of 128 bits would cost ten times more, for
// every entry of the tables).
u64 shoupCompanion(u64 w, u64 p) {
  const double scale = 4503599627370496.0 / static_cast<double>(p);  // 2^52 / p
  auto q = static_cast<u64>(static_cast<double>(w) * scale);
  const auto target = static_cast<i128>(static_cast<u128>(w) << 52);
  auto rest = target - static_cast<i128>(static_cast<u128>(q) * p);
  while (rest < 0) --q, rest += p;
  while (rest >= static_cast<i128>(p)) ++q, rest -= p;
  return q;
}

// w * x mod p for x < 2^52 and wq = shoupCompanion(w, p).
u64 multiplyShoup(u64 x, u64 w, u64 wq, u64 p) {
  const auto q = static_cast<u64>((static_cast<u128>(x) * wq) >> 52);
  const u64 r = x * w - q * p;
  return r >= p ? r - p : r;
}

u64 inverseModulo(u64 a, u64 p) {
  return powerModulo(a % p, p - 2, p);
}

// Primes c * 2^30 + 1 just below 2^50, each with a generator of its multiplicative group.
struct Prime {
  u64 p;
  u64 generator;
};
constexpr std::array<Prime, 3> PRIMES{
    {{0x3fff340000001, 3}, {0x3fff300000001, 5}, {0x3ffeec0000001, 3}}};
constexpr unsigned LEVELS = 21;  // log2 MAX_LENGTH
static_assert((std::size_t{1} << LEVELS) == TransformProducts::MAX_LENGTH);

// p^-1 modulo 2^64, by Newton's iteration x <- x (2 - p x), which doubles the number of low bits in
// which x is right. x = 1 is right in the lowest bit, p being odd; six steps take it to 2, 4, 8,
// 16, 32 and 64 bits, all of the word, of which Montgomery's multiplication needs the low 52 (five
// would give only 32). These primes are 1 modulo 2^30, so 1 is right in 30 bits already and two
// steps would do; six hold for any odd p, and this runs once for each prime and product.
constexpr u64 inverseModuloWord(u64 p) {
  u64 inverse = 1;
  for (int i = 0; i < 6; ++i) inverse *= 2 - p * inverse;
  return inverse;
}

// What makes the products exact, checked while compiling rather than stated.

// Whether p is prime: Miller and Rabin's test with bases that decide it for every 64-bit number.
constexpr bool isPrime(u64 p) {
  if (p < 2 || p % 2 == 0) return p == 2;
  u64 odd = p - 1;
  unsigned twos = 0;
  for (; odd % 2 == 0; odd /= 2) ++twos;
  for (u64 base : {2u, 325u, 9375u, 28178u, 450775u, 9780504u, 1795265022u}) {
    u64 x = powerModulo(base % p, odd, p);
    if (base % p == 0 || x == 1 || x == p - 1) continue;
    bool composite = true;
    for (unsigned i = 1; i < twos && composite; ++i) {
      x = static_cast<u64>(static_cast<u128>(x) * x % p);
      composite = x != p - 1;
    }
    if (composite) return false;
  }
  return true;
}

// A number of three 64-bit words, least significant first: room for the product of the three
// primes and for the largest coefficient, both near 2^150.
using Words = std::array<u64, 3>;

constexpr Words times(const Words& x, u64 factor) {
  Words product{};
  u128 carry = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    carry += static_cast<u128>(x[i]) * factor;
    product[i] = static_cast<u64>(carry);
    carry >>= 64;
  }
  return carry == 0 ? product : Words{~u64{0}, ~u64{0}, ~u64{0}};  // saturated: above any bound
}

constexpr bool below(const Words& a, const Words& b) {
  for (std::size_t i = a.size(); i-- > 0;)
    if (a[i] != b[i]) return a[i] < b[i];
  return false;
}

constexpr Words primesProduct() {
  Words product{1, 0, 0};
  for (const Prime& prime : PRIMES) product = times(product, prime.p);
  return product;
}

// The largest coefficient of a cyclic convolution of `length` limbs: each is a sum of at most
// length products of two limbs, each product at most (2^64 - 1)^2. multiply's operands together
// fill at most the length, and multiplyModulo folds longer operands down to it first.
constexpr Words largestCoefficient(std::size_t length) {
  return times(times(Words{~u64{0}, 0, 0}, ~u64{0}), length);
}

constexpr bool primesFitTransforms() {
  for (std::size_t i = 0; i < PRIMES.size(); ++i) {
    const u64 p = PRIMES[i].p;
    // Residues below 2p, and a difference plus 2p below 4p, within the 52 bits of IFMA.
    if (!isPrime(p) || 4 * p >= u64{1} << 52) return false;
    // A root of unity of order 2h for every h < MAX_LENGTH: 2^21 divides p - 1, and the
    // generator's power (p - 1) / 2 is -1, so that its power (p - 1) / 2^21 has order 2^21 exactly.
    if ((p - 1) % TransformProducts::MAX_LENGTH != 0) return false;
    if (powerModulo(PRIMES[i].generator, (p - 1) / 2, p) != p - 1) return false;
    // Montgomery's multiplication takes p^-1 modulo 2^52.
    if (p * inverseModuloWord(p) != 1) return false;
    // Distinct, so that the Chinese remainder theorem puts a coefficient together.
    for (std::size_t j = 0; j < i; ++j)
      if (PRIMES[j].p == p) return false;
  }
  return true;
}

static_assert(primesFitTransforms(),
              "each prime must be prime, below 2^50, 1 modulo 2^21 with its generator, and unique");
// Each coefficient, up to the longest convolution, is told apart by its residues; and the primes
// allow no longer one.
static_assert(below(largestCoefficient(TransformProducts::MAX_LENGTH), primesProduct()),
              "a coefficient of the longest convolution may reach the primes' product");
static_assert(!below(largestCoefficient(2 * TransformProducts::MAX_LENGTH), primesProduct()),
              "MAX_LENGTH could double");
// Garner's form, x0 + v1 p0 + v2 p0 p1 with each part below its prime, stays below 2^150, the
// three limbs that combine adds up.
static_assert(below(primesProduct(), Words{0, 0, u64{1} << 22}));

}  // namespace

// For each prime and each h = 2^l < MAX_LENGTH: the h powers of a primitive 2h-th root of unity
// and their Shoup companions, the twiddles of the butterflies of half-width h. A level is built
// once and never moved, so that a thread reads the levels it has seen without a lock.
struct TransformProducts::Tables {
  struct Level {
    std::unique_ptr<u64[]> w, wq;
  };
  std::array<std::array<Level, LEVELS>, PRIMES.size()> levels;
  std::atomic<std::size_t> length{1};  // the transforms' length that the levels cover
  std::mutex growing;

  void cover(std::size_t n) {
    if (length.load(std::memory_order_acquire) >= n) return;
    const std::lock_guard lock(growing);
    const std::size_t covered = length.load(std::memory_order_relaxed);
    if (covered >= n) return;
    for (std::size_t i = 0; i < PRIMES.size(); ++i) {
      const u64 p = PRIMES[i].p;
      // The top new level from its root; each one below takes every other entry of the one above.
      for (std::size_t h = n / 2; h >= covered; h /= 2) {
        Level& level = levels[i][static_cast<unsigned>(__builtin_ctzll(h))];
        level.w = std::make_unique<u64[]>(h);
        level.wq = std::make_unique<u64[]>(h);
        if (h == n / 2) {
          const u64 root = powerModulo(PRIMES[i].generator, (p - 1) / (2 * h), p);
          const u64 rootq = shoupCompanion(root, p);
          u64 x = 1;
          for (std::size_t j = 0; j < h; ++j) {
            level.w[j] = x;
            level.wq[j] = shoupCompanion(x, p);
            x = multiplyShoup(x, root, rootq, p);
          }
        } else {
          const Level& above = levels[i][static_cast<unsigned>(__builtin_ctzll(2 * h))];
          for (std::size_t j = 0; j < h; ++j) {
            level.w[j] = above.w[2 * j];
            level.wq[j] = above.wq[2 * j];
          }
        }
        if (h == 1) break;
      }
    }
    length.store(n, std::memory_order_release);
  }
};

namespace {

#if QUENVARA_X86_TRANSFORMS

#define TRANSFORMS_TARGET __attribute__((target("avx512f,avx512ifma")))

using Vector = __m512i;

constexpr long long LL(u64 x) {
  return static_cast<long long>(x);
}

TRANSFORMS_TARGET inline Vector broadcast(u64 x) {
  return _mm512_set1_epi64(static_cast<long long>(x));
}

// a * w mod p in [0, 2p), for a < 2^52, by Shoup's method: q = hi52(a * wq) is the quotient or
// one less, and a * w - q * p is computed modulo 2^52 as lo52(a * w) + lo52(q * (2^52 - p)).
TRANSFORMS_TARGET inline Vector multiplyShoup(Vector a, Vector w, Vector wq, Vector negp) {
  const Vector zero = _mm512_setzero_si512();
  const Vector q = _mm512_madd52hi_epu64(zero, a, wq);
  const Vector t = _mm512_madd52lo_epu64(_mm512_madd52lo_epu64(zero, a, w), q, negp);
  return _mm512_and_si512(t, broadcast(MASK52));
}

// s mod m for s < 2m: below m, s - m wraps round to above it.
TRANSFORMS_TARGET inline Vector reduceOnce(Vector s, Vector m) {
  return _mm512_min_epu64(s, _mm512_sub_epi64(s, m));
}

// a * b / 2^52 mod p in [0, 2p), for a, b < 2p, by Montgomery's method.
TRANSFORMS_TARGET inline Vector multiplyMontgomery(Vector a, Vector b, Vector p, Vector pinv) {
  const Vector zero = _mm512_setzero_si512();
  const Vector low = _mm512_madd52lo_epu64(zero, a, b);
  const Vector high = _mm512_madd52hi_epu64(zero, a, b);
  const Vector m = _mm512_and_si512(_mm512_madd52lo_epu64(zero, low, pinv), broadcast(MASK52));
  // low + lo52(m * p) is 0 or 2^52, and 2^52 exactly where low is not 0.
  const Vector t = _mm512_madd52hi_epu64(high, m, p);
  return _mm512_mask_add_epi64(t, _mm512_test_epi64_mask(low, low), t, broadcast(1));
}

// Rows become columns in a block of 8 by 8 coefficients.
TRANSFORMS_TARGET inline void transpose(Vector (&v)[8]) {
  Vector t[8], u[8];
  for (unsigned i = 0; i < 8; i += 2) {
    t[i] = _mm512_unpacklo_epi64(v[i], v[i + 1]);
    t[i + 1] = _mm512_unpackhi_epi64(v[i], v[i + 1]);
  }
  for (unsigned i = 0; i < 8; i += 4) {
    u[i] = _mm512_shuffle_i64x2(t[i], t[i + 2], 0x88);
    u[i + 1] = _mm512_shuffle_i64x2(t[i + 1], t[i + 3], 0x88);
    u[i + 2] = _mm512_shuffle_i64x2(t[i], t[i + 2], 0xdd);
    u[i + 3] = _mm512_shuffle_i64x2(t[i + 1], t[i + 3], 0xdd);
  }
  for (unsigned i = 0; i < 4; ++i) {
    v[i] = _mm512_shuffle_i64x2(u[i], u[i + 4], 0x88);
    v[i + 4] = _mm512_shuffle_i64x2(u[i], u[i + 4], 0xdd);
  }
}

// The transforms modulo one prime. The forward transform is decimation in frequency (natural order
// in, bit-reversed out); the backward one is decimation in time with the same roots (bit-reversed
// in, natural out), which computes the forward transform again: the convolution comes out with its
// indices negated, and scaled by the length. Within each block of 8, the last three levels work
// on the block's transpose, so that every butterfly is between whole vectors; the backward
// transform starts from that same layout, and the order in between does not matter to a product.
class Transform {
 public:
  TRANSFORMS_TARGET Transform(const TransformProducts::Tables& tables, std::size_t prime)
      : levels_(tables.levels[prime]),
        p_(broadcast(PRIMES[prime].p)),
        twoP_(broadcast(2 * PRIMES[prime].p)),
        negP_(broadcast((u64{1} << 52) - PRIMES[prime].p)) {
    pinv_ = broadcast((0 - inverseModuloWord(PRIMES[prime].p)) & MASK52);
  }

  // Residues in [0, 2p) of x's limbs, zero from xn to n. REQUIRES: xn <= n.
  TRANSFORMS_TARGET void load(u64* out, std::size_t n, const mp_limb_t* x, std::size_t xn,
                              std::size_t prime) const {
    const u64 p = PRIMES[prime].p;
    const u64 high = (u64{1} << 52) % p;
    const Vector one = broadcast(1), oneq = broadcast(shoupCompanion(1, p));
    const Vector c = broadcast(high), cq = broadcast(shoupCompanion(high, p));
    for (std::size_t i = 0; i < n; i += 8) {
      const std::size_t left = xn > i ? xn - i : 0;
      const auto mask = static_cast<__mmask8>(left >= 8 ? 0xff : (1u << left) - 1);
      const Vector v = _mm512_maskz_loadu_epi64(mask, x + i);
      // v = low + high * 2^52, each part reduced on its own.
      const Vector lowPart =
          multiplyShoup(_mm512_and_si512(v, broadcast(MASK52)), one, oneq, negP_);
      const Vector highPart = multiplyShoup(_mm512_srli_epi64(v, 52), c, cq, negP_);
      _mm512_storeu_si512(out + i, reduceOnce(_mm512_add_epi64(lowPart, highPart), twoP_));
    }
  }

  TRANSFORMS_TARGET void forward(u64* a, std::size_t n) const {
    if (n > BLOCK) {
      forwardLevel(a, n, n / 2);
      forward(a, n / 2);
      forward(a + n / 2, n / 2);
      return;
    }
    for (std::size_t h = n / 2; h >= 8; h /= 2) forwardLevel(a, n, h);
    for (std::size_t block = 0; block < n; block += 64) {
      Vector v[8];
      for (unsigned r = 0; r < 8; ++r) v[r] = _mm512_loadu_si512(a + block + 8 * r);
      transpose(v);
      for (unsigned j = 0; j < 4; ++j) forwardButterfly(v[j], v[j + 4], 4, j);
      for (unsigned b = 0; b < 8; b += 4)
        for (unsigned j = 0; j < 2; ++j) forwardButterfly(v[b + j], v[b + j + 2], 2, j);
      for (unsigned b = 0; b < 8; b += 2) forwardButterfly(v[b], v[b + 1], 1, 0);
      for (unsigned r = 0; r < 8; ++r) _mm512_storeu_si512(a + block + 8 * r, v[r]);
    }
  }

  TRANSFORMS_TARGET void backward(u64* a, std::size_t n) const {
    if (n > BLOCK) {
      backward(a, n / 2);
      backward(a + n / 2, n / 2);
      backwardLevel(a, n, n / 2);
      return;
    }
    for (std::size_t block = 0; block < n; block += 64) {
      Vector v[8];
      for (unsigned r = 0; r < 8; ++r) v[r] = _mm512_loadu_si512(a + block + 8 * r);
      for (unsigned b = 0; b < 8; b += 2) backwardButterfly(v[b], v[b + 1], 1, 0);
      for (unsigned b = 0; b < 8; b += 4)
        for (unsigned j = 0; j < 2; ++j) backwardButterfly(v[b + j], v[b + j + 2], 2, j);
      for (unsigned j = 0; j < 4; ++j) backwardButterfly(v[j], v[j + 4], 4, j);
      transpose(v);
      for (unsigned r = 0; r < 8; ++r) _mm512_storeu_si512(a + block + 8 * r, v[r]);
    }
    for (std::size_t h = 8; h < n; h *= 2) backwardLevel(a, n, h);
  }

  // a = a * b / 2^52, pointwise.
  TRANSFORMS_TARGET void multiplyPointwise(u64* a, const u64* b, std::size_t n) const {
    for (std::size_t i = 0; i < n; i += 8) {
      const Vector product =
          multiplyMontgomery(_mm512_loadu_si512(a + i), _mm512_loadu_si512(b + i), p_, pinv_);
      _mm512_storeu_si512(a + i, product);
    }
  }

 private:
  // The butterflies of a block this long (32 KiB) stay within the first-level cache; longer
  // transforms recurse, their halves in turn.
  static constexpr std::size_t BLOCK = std::size_t{1} << 12;

  TRANSFORMS_TARGET void forwardLevel(u64* a, std::size_t n, std::size_t h) const {
    const auto& level = levels_[static_cast<unsigned>(__builtin_ctzll(h))];
    for (std::size_t group = 0; group < n; group += 2 * h) {
      for (std::size_t j = 0; j < h; j += 8) {
        const Vector x = _mm512_loadu_si512(a + group + j);
        const Vector y = _mm512_loadu_si512(a + group + h + j);
        const Vector w = _mm512_loadu_si512(level.w.get() + j);
        const Vector wq = _mm512_loadu_si512(level.wq.get() + j);
        const Vector difference = _mm512_add_epi64(_mm512_sub_epi64(x, y), twoP_);
        _mm512_storeu_si512(a + group + j, reduceOnce(_mm512_add_epi64(x, y), twoP_));
        _mm512_storeu_si512(a + group + h + j, multiplyShoup(difference, w, wq, negP_));
      }
    }
  }

  TRANSFORMS_TARGET void backwardLevel(u64* a, std::size_t n, std::size_t h) const {
    const auto& level = levels_[static_cast<unsigned>(__builtin_ctzll(h))];
    for (std::size_t group = 0; group < n; group += 2 * h) {
      for (std::size_t j = 0; j < h; j += 8) {
        const Vector x = _mm512_loadu_si512(a + group + j);
        const Vector w = _mm512_loadu_si512(level.w.get() + j);
        const Vector wq = _mm512_loadu_si512(level.wq.get() + j);
        const Vector t = multiplyShoup(_mm512_loadu_si512(a + group + h + j), w, wq, negP_);
        const Vector difference = _mm512_add_epi64(_mm512_sub_epi64(x, t), twoP_);
        _mm512_storeu_si512(a + group + j, reduceOnce(_mm512_add_epi64(x, t), twoP_));
        _mm512_storeu_si512(a + group + h + j, reduceOnce(difference, twoP_));
      }
    }
  }

  // A butterfly of half-width h (4, 2 or 1) with twiddle j, on whole vectors.
  TRANSFORMS_TARGET void forwardButterfly(Vector& x, Vector& y, unsigned h, unsigned j) const {
    const Vector difference = _mm512_add_epi64(_mm512_sub_epi64(x, y), twoP_);
    x = reduceOnce(_mm512_add_epi64(x, y), twoP_);
    y = j == 0 ? reduceOnce(difference, twoP_)
               : multiplyShoup(difference, twiddle(h, j), twiddleq(h, j), negP_);
  }

  TRANSFORMS_TARGET void backwardButterfly(Vector& x, Vector& y, unsigned h, unsigned j) const {
    const Vector t = j == 0 ? y : multiplyShoup(y, twiddle(h, j), twiddleq(h, j), negP_);
    y = reduceOnce(_mm512_add_epi64(_mm512_sub_epi64(x, t), twoP_), twoP_);
    x = reduceOnce(_mm512_add_epi64(x, t), twoP_);
  }

  TRANSFORMS_TARGET Vector twiddle(unsigned h, unsigned j) const {
    return broadcast(levels_[static_cast<unsigned>(__builtin_ctz(h))].w[j]);
  }
  TRANSFORMS_TARGET Vector twiddleq(unsigned h, unsigned j) const {
    return broadcast(levels_[static_cast<unsigned>(__builtin_ctz(h))].wq[j]);
  }

  const std::array<TransformProducts::Tables::Level, LEVELS>& levels_;
  Vector p_, twoP_, negP_, pinv_;
};

// The constants that turn the three backward transforms' residues y0, y1, y2 (of n * c * 2^-52,
// c the convolution's coefficient) into c = x0 + v1 p0 + v2 p0 p1 (Garner's form), each part
// reduced by its own prime.
struct Combination {
  Vector c0, c0q;                            // 2^52 / n mod p0: x0 = y0 c0
  Vector c1g1, c1g1q, g1, g1q;               // g1 = p0^-1 mod p1: v1 = (y1 c1 - x0) g1
  Vector c2h2, c2h2q, h2, h2q, p0h2, p0h2q;  // h2 = (p0 p1)^-1 mod p2: v2 = (y2 c2 - x0 - v1 p0) h2

  TRANSFORMS_TARGET explicit Combination(std::size_t n) {
    const u64 p0 = PRIMES[0].p, p1 = PRIMES[1].p, p2 = PRIMES[2].p;
    const auto scale = [n](u64 p) {
      return static_cast<u64>(static_cast<u128>((u64{1} << 52) % p) * inverseModulo(n, p) % p);
    };
    const auto times = [](u64 a, u64 b, u64 p) {
      return static_cast<u64>(static_cast<u128>(a % p) * (b % p) % p);
    };
    const u64 g = inverseModulo(p0, p1);
    const u64 h = inverseModulo(times(p0, p1, p2), p2);
    set(c0, c0q, scale(p0), p0);
    set(c1g1, c1g1q, times(scale(p1), g, p1), p1);
    set(g1, g1q, g, p1);
    set(c2h2, c2h2q, times(scale(p2), h, p2), p2);
    set(h2, h2q, h, p2);
    set(p0h2, p0h2q, times(p0, h, p2), p2);
  }

  TRANSFORMS_TARGET static void set(Vector& w, Vector& wq, u64 value, u64 p) {
    w = broadcast(value);
    wq = broadcast(shoupCompanion(value, p));
  }
};

// y[-k mod n] for k = i, ..., i + 7: from i = 8 on, the eight entries below n - i + 1, reversed.
TRANSFORMS_TARGET inline Vector negated(const u64* y, std::size_t n, std::size_t i) {
  if (i == 0)
    return _mm512_set_epi64(LL(y[n - 7]), LL(y[n - 6]), LL(y[n - 5]), LL(y[n - 4]), LL(y[n - 3]),
                            LL(y[n - 2]), LL(y[n - 1]), LL(y[0]));
  const Vector reverse = _mm512_set_epi64(0, 1, 2, 3, 4, 5, 6, 7);
  return _mm512_permutexvar_epi64(reverse, _mm512_loadu_si512(y + (n - i - 7)));
}

// Writes the limbs of sum c_k B^k, k < n, into r[0, rn) (rn <= n), where c_k comes from the
// residues at index -k mod n; returns the carry out of limb n - 1, below 2^128 (as two limbs).
TRANSFORMS_TARGET std::array<u64, 2> combine(mp_limb_t* r, std::size_t n, std::size_t rn,
                                             const u64* y0, const u64* y1, const u64* y2) {
  const Combination k(n);
  const u64 p0 = PRIMES[0].p, p1 = PRIMES[1].p, p2 = PRIMES[2].p;
  const Vector vp0 = broadcast(p0), vp1 = broadcast(p1), vp2 = broadcast(p2);
  const Vector twoP1 = broadcast(2 * p1), twoP2 = broadcast(2 * p2);
  const Vector negP0 = broadcast((u64{1} << 52) - p0), negP1 = broadcast((u64{1} << 52) - p1),
               negP2 = broadcast((u64{1} << 52) - p2);
  const u128 p01 = static_cast<u128>(p0) * p1;
  const auto p01Low = static_cast<u64>(p01), p01High = static_cast<u64>(p01 >> 64);
  u64 carry0 = 0, carry1 = 0;  // what the limbs so far carry into the next two
  alignas(64) std::array<u64, 8> x0s, v1s, v2s;
  for (std::size_t i = 0; i < n; i += 8) {
    const Vector y0v = negated(y0, n, i), y1v = negated(y1, n, i), y2v = negated(y2, n, i);
    const Vector x0 = reduceOnce(multiplyShoup(y0v, k.c0, k.c0q, negP0), vp0);
    // v1 = y1 c1 g1 - x0 g1 mod p1, from (0, 4 p1)
    Vector v1 = _mm512_sub_epi64(multiplyShoup(y1v, k.c1g1, k.c1g1q, negP1),
                                 multiplyShoup(x0, k.g1, k.g1q, negP1));
    v1 = reduceOnce(reduceOnce(_mm512_add_epi64(v1, twoP1), twoP1), vp1);
    // v2 = y2 c2 h2 - x0 h2 - v1 p0 h2 mod p2, each step from (0, 4 p2)
    Vector v2 = _mm512_sub_epi64(multiplyShoup(y2v, k.c2h2, k.c2h2q, negP2),
                                 multiplyShoup(x0, k.h2, k.h2q, negP2));
    v2 = reduceOnce(_mm512_add_epi64(v2, twoP2), twoP2);
    v2 = _mm512_sub_epi64(v2, multiplyShoup(v1, k.p0h2, k.p0h2q, negP2));
    v2 = reduceOnce(reduceOnce(_mm512_add_epi64(v2, twoP2), twoP2), vp2);
    _mm512_store_si512(x0s.data(), x0);
    _mm512_store_si512(v1s.data(), v1);
    _mm512_store_si512(v2s.data(), v2);
    for (std::size_t l = 0; l < 8; ++l) {
      // c = x0 + v1 p0 + v2 p0 p1 < 2^150, in three limbs, added to the carry.
      const u128 middle = static_cast<u128>(v1s[l]) * p0 + x0s[l];
      const u128 low = static_cast<u128>(v2s[l]) * p01Low;
      const u128 high = static_cast<u128>(v2s[l]) * p01High;
      const u128 limb0 =
          static_cast<u128>(static_cast<u64>(middle)) + static_cast<u64>(low) + carry0;
      const u128 limb1 = (limb0 >> 64) + static_cast<u64>(middle >> 64) +
                         static_cast<u64>(low >> 64) + static_cast<u64>(high) + carry1;
      if (i + l < rn) r[i + l] = static_cast<u64>(limb0);
      carry0 = static_cast<u64>(limb1);
      carry1 = static_cast<u64>(limb1 >> 64) + static_cast<u64>(high >> 64);
    }
  }
  return {carry0, carry1};
}

// The cyclic convolution of a and b (each at most n limbs) into r[0, rn): three transforms of each
// operand's residues, one prime after the other.
TRANSFORMS_TARGET std::array<u64, 2> convolve(TransformProducts::Tables& tables, mp_limb_t* r,
                                              std::size_t n, std::size_t rn, const mp_limb_t* a,
                                              std::size_t an, const mp_limb_t* b, std::size_t bn,
                                              std::vector<u64>& scratch) {
  tables.cover(n);
  scratch.resize(4 * n);
  std::array<u64*, 3> residues{scratch.data(), scratch.data() + n, scratch.data() + 2 * n};
  u64* other = scratch.data() + 3 * n;
  for (std::size_t prime = 0; prime < PRIMES.size(); ++prime) {
    const Transform transform(tables, prime);
    transform.load(residues[prime], n, a, an, prime);
    transform.forward(residues[prime], n);
    if (a == b && an == bn) {
      transform.multiplyPointwise(residues[prime], residues[prime], n);
    } else {
      transform.load(other, n, b, bn, prime);
      transform.forward(other, n);
      transform.multiplyPointwise(residues[prime], other, n);
    }
    transform.backward(residues[prime], n);
  }
  return combine(r, n, rn, residues[0], residues[1], residues[2]);
}

#endif

}  // namespace

bool transformProductsAvailable() {
  static const bool available = QUENVARA_X86_TRANSFORMS && cpuHasAvx512Ifma();
  return available;
}

TransformProducts::TransformProducts() : tables_(std::make_unique<Tables>()) {}
TransformProducts::~TransformProducts() = default;

std::size_t TransformProducts::cyclicLength(std::size_t limbs) {
  std::size_t n = 64;
  while (n < limbs) n *= 2;
  return n;
}

void TransformProducts::fold(std::vector<mp_limb_t>& out, std::size_t n, const mp_limb_t* x,
                             std::size_t xn) {
  out.assign(n, 0);
  const auto size = static_cast<mp_size_t>(n);
  for (std::size_t part = 0; part < xn; part += n) {
    const auto length = static_cast<mp_size_t>(std::min(n, xn - part));
    mp_limb_t carry = mpn_add(out.data(), out.data(), size, x + part, length);
    while (carry != 0) carry = mpn_add_1(out.data(), out.data(), size, carry);
  }
}

void TransformProducts::multiply(mp_limb_t* r, const mp_limb_t* a, std::size_t an,
                                 const mp_limb_t* b, std::size_t bn,
                                 std::vector<std::uint64_t>& scratch) {
  assert(transformProductsAvailable() && an >= 1 && bn >= 1 && an + bn <= MAX_LENGTH &&
         "multiply needs the processor's transforms and operands within their length");
#if QUENVARA_X86_TRANSFORMS
  // The whole product fits the cyclic convolution, so nothing wraps round.
  const std::size_t n = cyclicLength(an + bn);
  const auto carry = convolve(*tables_, r, n, an + bn, a, an, b, bn, scratch);
  assert(carry[0] == 0 && carry[1] == 0 && "a product carries out of its own length");
  (void)carry;
#else
  (void)r, (void)a, (void)an, (void)b, (void)bn, (void)scratch;
#endif
}

void TransformProducts::multiplyModulo(mp_limb_t* r, std::size_t n, const mp_limb_t* a,
                                       std::size_t an, const mp_limb_t* b, std::size_t bn,
                                       std::vector<std::uint64_t>& scratch) {
  assert(transformProductsAvailable() && n == cyclicLength(n) && n <= MAX_LENGTH &&
         "multiplyModulo needs the processor's transforms and a length of its own");
#if QUENVARA_X86_TRANSFORMS
  // Longer operands are folded first: a coefficient of the sum of folded limbs could pass what the
  // primes tell apart.
  std::vector<mp_limb_t> foldedA, foldedB;
  if (an > n) {
    fold(foldedA, n, a, an);
    a = foldedA.data(), an = n;
  }
  if (bn > n) {
    fold(foldedB, n, b, bn);
    b = foldedB.data(), bn = n;
  }
  const auto carry = convolve(*tables_, r, n, n, a, an, b, bn, scratch);
  // B^n is 1 modulo B^n - 1: the carry out of the top comes round to the bottom.
  const std::array<mp_limb_t, 2> wrapped{carry[0], carry[1]};
  mp_limb_t out = mpn_add(r, r, static_cast<mp_size_t>(n), wrapped.data(), 2);
  while (out != 0) out = mpn_add_1(r, r, static_cast<mp_size_t>(n), out);
#else
  (void)r, (void)n, (void)a, (void)an, (void)b, (void)bn, (void)scratch;
#endif
}

}  // namespace quenvara

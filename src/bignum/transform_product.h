// Products of long numbers by number-theoretic transforms, on processors with AVX-512's 52-bit
// multiply-add (IFMA).
//
// From a few thousand limbs on, GMP multiplies by Schönhage and Strassen's transform over rings
// 2^N + 1, whose butterflies are long additions of whole numbers. Here each limb is one
// coefficient, and a product is a cyclic convolution computed three times, modulo three primes just
// below 2^50, eight coefficients at a time; the Chinese remainder theorem puts each coefficient
// together from its three residues, and the carries make the limbs. On long operands they take
// less time than mpn_mul; bench/bignum_speed prints how much less, by length. The products are
// exactly mpn_mul's.
#pragma once

#include <gmp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace quenvara {

// Whether this processor runs the transforms: AVX-512F with IFMA.
bool transformProductsAvailable();

// The transforms' tables of roots of unity, which grow with the longest product asked for and are
// shared by threads: each thread brings its own scratch vector.
class TransformProducts {
 public:
  // The longest convolution, in limbs. Its coefficients are below MAX_LENGTH * 2^128 = 2^149,
  // which the three primes' product (just below 2^150) still tells apart, and 2^21 divides each
  // prime less one, so that each has the roots of unity of every length up to it;
  // transform_product.cpp checks both while compiling, and that twice the length would not fit.
  static constexpr std::size_t MAX_LENGTH = std::size_t{1} << 21;

  TransformProducts();
  ~TransformProducts();
  TransformProducts(const TransformProducts&) = delete;
  TransformProducts& operator=(const TransformProducts&) = delete;

  // r[0, an + bn) = a * b.
  // REQUIRES: transformProductsAvailable(), an >= 1, bn >= 1, an + bn <= MAX_LENGTH, r does not
  // overlap a or b.
  void multiply(mp_limb_t* r, const mp_limb_t* a, std::size_t an, const mp_limb_t* b,
                std::size_t bn, std::vector<std::uint64_t>& scratch);

  // r[0, n) = a * b modulo B^n - 1, where B^n - 1 may stand for 0.
  // REQUIRES: transformProductsAvailable(), n == cyclicLength(n) <= MAX_LENGTH, r does not overlap
  // a or b.
  void multiplyModulo(mp_limb_t* r, std::size_t n, const mp_limb_t* a, std::size_t an,
                      const mp_limb_t* b, std::size_t bn, std::vector<std::uint64_t>& scratch);

  // The shortest length for multiplyModulo of at least `limbs`: a power of two, at least 64.
  static std::size_t cyclicLength(std::size_t limbs);

  // out = x modulo B^n - 1, in n limbs (B^n - 1 may stand for 0): x's parts of n limbs added, each
  // carry out of the top coming round to the bottom. REQUIRES: n >= 1.
  static void fold(std::vector<mp_limb_t>& out, std::size_t n, const mp_limb_t* x, std::size_t xn);

  // The tables themselves, defined where the transforms are.
  struct Tables;

 private:
  std::unique_ptr<Tables> tables_;
};

}  // namespace quenvara

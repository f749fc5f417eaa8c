// Base-6 digits of long numbers, faster than GMP's own conversion.
//
// GMP writes a number in another base by dividing it by a power of the base, then each half by the
// next smaller power, down to small pieces. Every one of those divisions pays for its own inverse
// of the divisor. Here every division by one power shares the divisor's inverse, computed once, so
// that a division costs two multiplications (Barrett's method); the top of the tree, with too few
// divisions to repay an inverse, divides as GMP does, or on one thread by the power of the width
// below, whose inverse that width computes anyway. A node is split not in halves but at about
// 0.62 of its digits, where the quotient is as long as the divisor: with an inverse, such a
// quotient comes in one step. Where the processor has AVX-512's 52-bit multiply-add, the long
// widths' divisions are Barrett's with products by number-theoretic transforms
// (bignum/transform_product.h), faster than GMP's own there. Two cores share the nodes of the tree
// between them. The digits are the same as mpz_get_str's, to the last one.
#pragma once

#include <gmpxx.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quenvara {

// The shape of the conversion's tree. The defaults are measured; tests make deep trees from small
// numbers with small leaves.
struct Base6Tree {
  // Digits of one leaf, converted by GMP's own small-number conversion. Every node of the tree is
  // a Fibonacci number of leaves wide (1, 1, 2, 3, 5, 8, ...), and splits into the two below.
  std::size_t leafDigits = 2048;
  // The top widths of the tree whose divisions go to GMP without a shared inverse: the top one
  // has a single division, which cannot repay an inverse unless a second thread computes it
  // beside other work.
  unsigned directLevels = 1;
  // Widths whose divisor has fewer limbs divide as GMP does: below about a thousand limbs GMP's
  // division (quadratic, or divide and conquer without an inverse) is cheaper than Barrett's two
  // multiplications; GMP's division given an inverse gains down to a few dozen.
  std::size_t inverseLimbs = QUENVARA_GMP_PREINV_DIVISION ? 50 : 1000;
  // 1, or 2 to convert two parts of the tree at the same time.
  unsigned threads = 1;
  // Where this build found it, GMP's own sub-quadratic division takes each level's inverse
  // instead of computing its own (see bignum/gmp_internals.h); false keeps to GMP's documented
  // interface, with Barrett's division on the levels that share an inverse.
  bool gmpInternals = true;
  // With one thread: the top node splits at the smaller width below it, not the larger, so that
  // its division (a quotient 1.6 times as long as usual, in three steps) takes the inverse that
  // the width below computes for its own node anyway, and the top power, the longest product of
  // all, is never raised. Needs GMP's division given an inverse (gmpInternals, where this build
  // has it); without it the top divides as GMP does. Two threads keep the usual split, where one
  // raises the top power beside the other's work.
  bool longTop = false;
  // Widths that share an inverse and whose divisor has at least this many limbs multiply by
  // number-theoretic transforms (bignum/transform_product.h) where the processor runs them, in
  // Barrett's division; SIZE_MAX never.
  std::size_t transformLimbs = 500;
  // The second thread's stack. GMP keeps only small temporaries on the stack, and a session's
  // memory limit counts every thread's stack in full. Where the thread cannot be started, its
  // work runs on the first.
  std::size_t helperStack = std::size_t{1} << 20;
};

// The base-6 digits of n, least significant first, empty for 0: the digits of mpz_get_str(., 6, n)
// in reverse order.
// REQUIRES: n >= 0, tree.leafDigits >= 1, tree.threads is 1 or 2.
std::vector<std::uint8_t> base6DigitsByTree(const mpz_class& n, const Base6Tree& tree);

// Takes the digits of a conversion leaf by leaf, for a caller that uses each leaf's digits at once
// instead of keeping all of them.
class Base6Leaves {
 public:
  virtual ~Base6Leaves() = default;

  // Called once, before any leaf, with how many leaves wide the tree is.
  virtual void start(std::size_t leafCount) = 0;

  // Leaf `index` (0 the least significant) holds `zeros` zero digits and then `digits`, most
  // significant first; digits lives only for the call. Leaves above the one with the number's most
  // significant digit are never visited; that one has no leading zeros. Called by whichever thread
  // made the leaf's digits: with two threads, two calls may run at once, never for the same leaf.
  virtual void leaf(std::size_t index, std::size_t zeros, std::span<const std::uint8_t> digits) = 0;
};

// The base-6 digits of n, as base6DigitsByTree makes them, handed to leaves leaf by leaf: there
// is no array of all the digits. Nothing is visited for n = 0, not even start.
// REQUIRES: as base6DigitsByTree.
void base6LeavesByTree(const mpz_class& n, const Base6Tree& tree, Base6Leaves& leaves);

// The measured shape for this process: two threads only where it may run on two cores or more.
Base6Tree defaultBase6Tree();

// From this many bits on (128 KiB) the tree is faster than mpz_get_str in the shape
// defaultBase6Tree() gives, on one thread or two, with the transforms or without. Below it, a
// second thread that must share its core with other work can cost more than it brings.
// bench/bignum_speed measures the tree beside mpz_get_str at this length and others, and prints
// the ratios this threshold rests on. The tree needs more memory than mpz_get_str, so a caller
// that must stay within a limit checks first (keys/key_memory.h holds both needs) and converts by
// integerToDigits (bignum/digits.h) where the tree's is not there.
inline constexpr std::size_t BASE6_TREE_BITS = std::size_t{1} << 20;

}  // namespace quenvara

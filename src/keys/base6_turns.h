// The turns of a long key number's base-6 digits, made leaf by leaf as the tree of
// bignum/base6_tree.h writes them, without an array of all the digits.
#pragma once

#include <gmpxx.h>

#include "bignum/base6_tree.h"
#include "cube/permutation.h"

namespace quenvara {

// The cube state that the turns of n's base-6 digits make from state, the most significant digit's
// turn first: applyTurns of the digits of base6DigitsByTree(n, tree) in reverse order, with each
// leaf's turns done by the thread that made its digits, and no array of digits.
// REQUIRES: as base6DigitsByTree, and state holds only values 1..48.
Permutation base6TurnsByTree(const mpz_class& n, const Base6Tree& tree, Permutation state);

}  // namespace quenvara

// Three functions of GMP's that its manual does not document, found at build time (see
// CMakeLists.txt): the division that takes the divisor's inverse from its caller, the size of its
// scratch space, and the inverse as GMP's division computes it. GMP's own division computes that
// inverse anew for every call; a conversion that divides many numbers by one power computes it
// once. Where they are missing,
// QUENVARA_GMP_PREINV_DIVISION is 0 and only GMP's documented interface is used.
#pragma once

#include <gmp.h>

#if QUENVARA_GMP_PREINV_DIVISION
extern "C" {
// {qp, nn - dn} and the returned top limb get the quotient of {np, nn} by {dp, dn}, {rp, dn}
// the remainder. dp's top bit is set; {ip, in} is the inverse of its top limbs (in <= dn).
mp_limb_t __gmpn_preinv_mu_div_qr(mp_ptr qp, mp_ptr rp, mp_srcptr np, mp_size_t nn, mp_srcptr dp,
                                  mp_size_t dn, mp_srcptr ip, mp_size_t in, mp_ptr scratch);
mp_size_t __gmpn_preinv_mu_div_qr_itch(mp_size_t nn, mp_size_t dn, mp_size_t in);
// {ip, n} gets floor((B^(2n) - 1) / D) - B^n or one less, for D = {dp, n} with its top bit set;
// scratch holds 3n + 2 limbs (GMP 6 needs 2n).
mp_limb_t __gmpn_invertappr(mp_ptr ip, mp_srcptr dp, mp_size_t n, mp_ptr scratch);
}
#endif

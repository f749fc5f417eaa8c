#include "cube/digits.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <climits>
#include <cstring>
#include <string>
#include <type_traits>

namespace quenvara {
namespace {

// mpz_get_str spells digits 0-9, then a-z up to base 36; above that 0-9, A-Z, a-z.
std::uint8_t digitValue(char c, unsigned base) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'A' && c <= 'Z') return static_cast<std::uint8_t>(c - 'A' + 10);
  return static_cast<std::uint8_t>(c - 'a' + (base <= 36 ? 10 : 36));
}

char digitChar(unsigned digit) {
  constexpr const char* ALPHABET = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  return ALPHABET[digit];
}

// The digits of rest, least significant first.
template <typename Base>
void appendWordDigits(unsigned long rest, Base base, std::vector<std::uint8_t>& digits) {
  for (; rest != 0; rest /= base) digits.push_back(static_cast<std::uint8_t>(rest % base));
}

// Below this many digits a plain Horner loop beats building a text for mpz_set_str.
constexpr std::size_t HORNER_LIMIT = 64;

}  // namespace

BigInt digitsToInteger(const BigInt& base, std::span<const BigInt> digits) {
  BigInt value = 0;
  for (auto digit = digits.rbegin(); digit != digits.rend(); ++digit) value = *digit + base * value;
  return value;
}

std::vector<BigInt> integerToDigits(const BigInt& base, const BigInt& n) {
  assert(base >= 2 && n >= 0 && "integerToDigits needs base >= 2 and n >= 0");
  std::vector<BigInt> digits;
  BigInt rest = n;
  BigInt digit;
  while (rest != 0) {
    mpz_fdiv_qr(rest.get_mpz_t(), digit.get_mpz_t(), rest.get_mpz_t(), base.get_mpz_t());
    digits.push_back(digit);
  }
  return digits;
}

BigInt digitsToInteger(unsigned base, std::span<const std::uint8_t> digits) {
  assert(base >= 2 && base <= 256 && "byte digits need a base from 2 to 256");
  BigInt value;
  if (base == 256) {
    // Least significant byte first: on a little-endian machine, the limbs' own bytes. GMP imports
    // single bytes one at a time, four times slower than a copy for a long key.
    if constexpr (std::endian::native == std::endian::little && GMP_NAIL_BITS == 0) {
      if (digits.empty()) return value;
      const std::size_t limbs = (digits.size() + sizeof(mp_limb_t) - 1) / sizeof(mp_limb_t);
      mp_limb_t* limb = mpz_limbs_write(value.get_mpz_t(), static_cast<mp_size_t>(limbs));
      limb[limbs - 1] = 0;
      std::memcpy(limb, digits.data(), digits.size());
      mpz_limbs_finish(value.get_mpz_t(), static_cast<mp_size_t>(limbs));
    } else {
      mpz_import(value.get_mpz_t(), digits.size(), -1, 1, 0, 0, digits.data());
    }
    return value;
  }
  auto significant = std::find_if(digits.rbegin(), digits.rend(), [](auto d) { return d != 0; });
  if (base > 62 || digits.size() <= HORNER_LIMIT) {
    // Horner's rule a machine word at a time: as many digits as a word holds are gathered first,
    // so GMP is called once per word rather than twice per digit.
    mpz_realloc2(value.get_mpz_t(), 8 * digits.size() + 1);
    const unsigned long scaleLimit = ULONG_MAX / base;
    unsigned long word = 0, scale = 1;
    for (auto digit = significant; digit != digits.rend(); ++digit) {
      assert(*digit < base && "digit out of range for its base");
      word = word * base + *digit;
      scale *= base;
      if (scale > scaleLimit) {
        mpz_mul_ui(value.get_mpz_t(), value.get_mpz_t(), scale);
        mpz_add_ui(value.get_mpz_t(), value.get_mpz_t(), word);
        word = 0;
        scale = 1;
      }
    }
    mpz_mul_ui(value.get_mpz_t(), value.get_mpz_t(), scale);
    mpz_add_ui(value.get_mpz_t(), value.get_mpz_t(), word);
    return value;
  }
  std::string text;
  text.reserve(static_cast<std::size_t>(digits.rend() - significant));
  for (auto digit = significant; digit != digits.rend(); ++digit) {
    assert(*digit < base && "digit out of range for its base");
    text.push_back(digitChar(*digit));
  }
  if (text.empty()) return value;
  mpz_set_str(value.get_mpz_t(), text.c_str(), static_cast<int>(base));
  return value;
}

std::vector<std::uint8_t> integerToDigits(unsigned base, const BigInt& n) {
  assert(base >= 2 && base <= 256 && n >= 0 && "byte digits need a base from 2 to 256");
  std::vector<std::uint8_t> digits;
  if (n == 0) return digits;
  if (base == 256) {
    digits.resize(mpz_sizeinbase(n.get_mpz_t(), 256));
    std::size_t count = 0;
    mpz_export(digits.data(), &count, -1, 1, 0, 0, n.get_mpz_t());
    digits.resize(count);
    return digits;
  }
  if (mpz_fits_ulong_p(n.get_mpz_t())) {
    // A number that fits a machine word needs no big-number arithmetic. The key hash's base 6 is
    // spelt out, so that the compiler divides by it with a multiplication.
    digits.reserve(CHAR_BIT * sizeof(unsigned long));
    if (base == 6)
      appendWordDigits(n.get_ui(), std::integral_constant<unsigned long, 6>{}, digits);
    else
      appendWordDigits(n.get_ui(), static_cast<unsigned long>(base), digits);
    return digits;
  }
  if (base <= 62) {
    // mpz_sizeinbase may overshoot by one; the text ends in a NUL.
    digits.resize(mpz_sizeinbase(n.get_mpz_t(), static_cast<int>(base)) + 2);
    char* text = reinterpret_cast<char*>(digits.data());
    mpz_get_str(text, static_cast<int>(base), n.get_mpz_t());
    std::size_t length = std::char_traits<char>::length(text);
    digits.resize(length);
    for (auto& digit : digits) digit = digitValue(static_cast<char>(digit), base);
    std::reverse(digits.begin(), digits.end());
    return digits;
  }
  BigInt rest = n;
  while (rest != 0)
    digits.push_back(
        static_cast<std::uint8_t>(mpz_fdiv_q_ui(rest.get_mpz_t(), rest.get_mpz_t(), base)));
  return digits;
}

}  // namespace quenvara

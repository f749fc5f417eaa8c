#include "bignum/digits.h"

#include <algorithm>
#include <array>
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

__extension__ using Wide = unsigned __int128;

// The largest power of 6, and of 48, below 2^64: 6^24 and 48^11.
constexpr std::uint64_t SIX_TO_24 = 4738381338321616896u;
constexpr unsigned BASE6_PER_WORD = 24;
constexpr unsigned BASE48_PER_WORD = 11;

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

std::size_t base6DigitsOfBytes(std::span<const std::uint8_t> bytes,
                               std::span<std::uint8_t, SHORT_NUMBER_BASE6_DIGITS> out) {
  assert(bytes.size() <= SHORT_NUMBER_BYTES && "base6DigitsOfBytes takes short numbers only");
  constexpr std::size_t LIMBS = SHORT_NUMBER_BYTES / 8;
  std::uint64_t limbs[LIMBS] = {};
  for (std::size_t i = 0; i < bytes.size(); ++i)
    limbs[i / 8] |= static_cast<std::uint64_t>(bytes[i]) << (8 * (i % 8));
  std::size_t used = (bytes.size() + 7) / 8;
  while (used > 0 && limbs[used - 1] == 0) --used;
  // Digits least significant first, from the end of out backwards, so that they end up most
  // significant first without a reversal.
  std::size_t at = out.size();
  while (used > 1) {
    // The number divided by 6^24: the remainder holds the next 24 digits.
    Wide remainder = 0;
    for (std::size_t i = used; i-- > 0;) {
      const Wide current = (remainder << 64) | limbs[i];
      limbs[i] = static_cast<std::uint64_t>(current / SIX_TO_24);
      remainder = current % SIX_TO_24;
    }
    while (used > 0 && limbs[used - 1] == 0) --used;
    auto word = static_cast<std::uint64_t>(remainder);
    for (unsigned k = 0; k < BASE6_PER_WORD; ++k, word /= 6)
      out[--at] = static_cast<std::uint8_t>(word % 6);
  }
  // The most significant word gives its digits without leading zeros.
  for (std::uint64_t word = used > 0 ? limbs[0] : 0; word != 0; word /= 6)
    out[--at] = static_cast<std::uint8_t>(word % 6);
  const std::size_t count = out.size() - at;
  std::copy(out.begin() + static_cast<std::ptrdiff_t>(at), out.end(), out.begin());
  return count;
}

void appendHexOfBase48Digits(std::span<const std::uint8_t> digits, std::string& out) {
  assert(digits.size() <= 48 && "appendHexOfBase48Digits takes at most 48 digits");
  // 48^48 < 2^268: five words hold it. Horner's rule eleven digits at a time, most significant
  // first, the first group taking what is left over.
  constexpr std::size_t LIMBS = 5;
  constexpr std::uint64_t SCALE = 3116402981210161152u;  // 48^11
  std::uint64_t limbs[LIMBS] = {};
  std::size_t used = 0;
  // Each digit times its own power, all at once, rather than a chain of eleven multiplications.
  static constexpr auto POWERS = [] {
    std::array<std::uint64_t, BASE48_PER_WORD> powers{};
    powers[0] = 1;
    for (std::size_t k = 1; k < powers.size(); ++k) powers[k] = powers[k - 1] * 48;
    return powers;
  }();
  const auto group = [&](std::size_t from, std::size_t count) {
    std::uint64_t word = 0;
    for (std::size_t k = 0; k < count; ++k) {
      assert(digits[from + k] < 48 && "digit out of range for base 48");
      word += digits[from + k] * POWERS[k];
    }
    return word;
  };
  std::size_t left = digits.size();
  const std::size_t first = left % BASE48_PER_WORD;
  if (first != 0) {
    left -= first;
    limbs[0] = group(left, first);
    used = limbs[0] != 0 ? 1 : 0;
  }
  while (left > 0) {
    left -= BASE48_PER_WORD;
    Wide carry = group(left, BASE48_PER_WORD);
    for (std::size_t i = 0; i < used; ++i) {
      carry += static_cast<Wide>(limbs[i]) * SCALE;
      limbs[i] = static_cast<std::uint64_t>(carry);
      carry >>= 64;
    }
    if (carry != 0) limbs[used++] = static_cast<std::uint64_t>(carry);
  }
  if (used == 0) {
    out.push_back('0');
    return;
  }
  // Sixteen digits a word, written from the least significant end, two a byte; the top word's
  // without its leading zeros.
  const auto topDigits = static_cast<std::size_t>(16 - std::countl_zero(limbs[used - 1]) / 4);
  out.resize(out.size() + topDigits + 16 * (used - 1));
  static constexpr char HEX[] = "0123456789abcdef";
  char* at = out.data() + out.size();
  for (std::size_t i = 0; i + 1 < used; ++i) {
    std::uint64_t word = limbs[i];
    for (int pair = 0; pair < 8; ++pair, word >>= 8) {
      *--at = HEX[word & 0xF];
      *--at = HEX[(word >> 4) & 0xF];
    }
  }
  for (std::uint64_t word = limbs[used - 1]; word != 0; word >>= 4) *--at = HEX[word & 0xF];
}

}  // namespace quenvara

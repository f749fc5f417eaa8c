#include "cube/base6_tree.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cassert>
#include <exception>
#include <functional>
#include <utility>

#include "cube/digits.h"
#include "cube/gmp_internals.h"

namespace quenvara {
namespace {

// Runs a task on a second thread while the caller goes on. Where no thread can be started (a task
// limit, no memory), the task runs at once in the caller: slower, never wrong.
class Helper {
 public:
  Helper(std::size_t stack, std::function<void()> task) : task_(std::move(task)) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) == 0) {
      started_ = pthread_attr_setstacksize(&attributes, stack) == 0 &&
                 pthread_create(&thread_, &attributes, &Helper::start, this) == 0;
      pthread_attr_destroy(&attributes);
    }
    if (!started_) run();
  }
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;
  ~Helper() { wait(); }

  // Waits for the task to end, and throws what it threw.
  void join() {
    wait();
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
  }

 private:
  static void* start(void* self) {
    static_cast<Helper*>(self)->run();
    return nullptr;
  }
  void run() {
    try {
      task_();
    } catch (...) {
      error_ = std::current_exception();
    }
  }
  void wait() {
    if (started_) pthread_join(thread_, nullptr);
    started_ = false;
  }

  std::function<void()> task_;
  pthread_t thread_{};
  bool started_ = false;
  std::exception_ptr error_;
};

// The temporaries of one thread, kept from one division to the next so that their memory is
// reused rather than asked for (and, when large, mapped and faulted in) anew every time.
struct Workspace {
  mpz_class low, numerator, product, high;
  std::vector<mp_limb_t> limbs;
  std::vector<unsigned char> text;
};

// One conversion. Node k of the tree is leafDigits_ * 2^k digits wide and holds a number below
// 6^(leafDigits_ * 2^k); it is split by 6^w, w = leafDigits_ * 2^(k - 1), into two nodes of level
// k - 1. A node is padded when digits above its number's own (zeros) belong to the result: every
// node is, except those that hold the number's most significant digit.
//
// As in GMP, the division by 6^w = 3^w * 2^w divides by 3^w alone: for n = N * 2^w + low
// (low < 2^w), n = q * 6^w + (r * 2^w + low) where q and r are N's quotient and remainder by 3^w.
// That divisor is 39 % shorter than 6^w.
class Conversion {
 public:
  Conversion(const mpz_class& n, const Base6Tree& tree, std::uint8_t* out)
      : tree_(tree), out_(out) {
    // Every leaf holds at least tree.leafDigits digits, and the leaf is stretched (below twice
    // that) so that the tree is just as wide as the number: the two halves of each split are
    // then about equal, and no power is larger than needed.
    const std::size_t digits = mpz_sizeinbase(n.get_mpz_t(), 6);
    while ((digits >> (top_ + 1)) >= tree.leafDigits) ++top_;
    leafDigits_ = (digits + (std::size_t{1} << top_) - 1) >> top_;

    levels_.resize(top_);
    for (unsigned j = 0; j < top_; ++j) {
      Level& level = levels_[j];
      level.width = leafDigits_ << j;
      if (j == 0)
        mpz_ui_pow_ui(level.power.get_mpz_t(), 3, leafDigits_);
      else
        mpz_mul(level.power.get_mpz_t(), levels_[j - 1].power.get_mpz_t(),
                levels_[j - 1].power.get_mpz_t());
      level.powerBits = mpz_sizeinbase(level.power.get_mpz_t(), 2);
    }
    // A shared inverse pays off on a level with many divisions (not the top ones) of numbers long
    // enough that GMP's division is the sub-quadratic one that computes an inverse of its own.
    for (unsigned j = 0; j + tree.directLevels < top_; ++j) {
      if (mpz_size(levels_[j].power.get_mpz_t()) < tree.inverseLimbs) continue;
      firstInverse_ = std::min(firstInverse_, j);
      endInverse_ = j + 1;
    }
  }

  // Converts n and returns how many digits it has.
  std::size_t run(const mpz_class& n) {
    if (tree_.threads >= 2 && endInverse_ > firstInverse_) {
      // The second core computes the inverses while the first does the top division.
      Helper inverses(tree_.helperStack, [this] { computeInverses(); });
      inversesPending_ = &inverses;
      Workspace work;
      node(mpz_class(n), top_, 0, false, tree_.threads, work);
      inverses.join();
    } else {
      computeInverses();
      Workspace work;
      node(mpz_class(n), top_, 0, false, tree_.threads, work);
    }
    return length_;
  }

 private:
  struct Level {
    std::size_t width = 0;      // w: the digits of each of the two parts a split makes
    mpz_class power;            // 3^w
    mp_bitcnt_t powerBits = 0;  // t: 2^(t-1) <= 3^w < 2^t
    // Where shared: floor(2^(t + u) / 3^w), with 2^(t + u) above every numerator of the level,
    // 3^(2w) * 2^w.
    mpz_class inverse;
    mp_bitcnt_t quotientBits = 0;  // u
    // For GMP's division with a given inverse: 3^w shifted so that its top bit is set, and the
    // inverse of its top limbs as GMP's own division would compute it.
    mpz_class normalized;
    mp_bitcnt_t shift = 0;
    std::vector<mp_limb_t> limbInverse;
  };

  void computeInverses() {
    mpz_class scaled;
    for (unsigned j = endInverse_; j-- > firstInverse_;) {
      Level& level = levels_[j];
      mpz_mul(scaled.get_mpz_t(), level.power.get_mpz_t(), level.power.get_mpz_t());
      const mp_bitcnt_t numeratorBits = mpz_sizeinbase(scaled.get_mpz_t(), 2) + level.width;
      level.quotientBits = numeratorBits - level.powerBits;
      scaled = 0;
      mpz_setbit(scaled.get_mpz_t(), numeratorBits);
      if (usesGmpDivision(level))
        computeLimbInverse(level, numeratorBits);
      else
        mpz_tdiv_q(level.inverse.get_mpz_t(), scaled.get_mpz_t(), level.power.get_mpz_t());
    }
  }

  bool usesGmpDivision(const Level& level) const {
    // GMP's division wants a divisor of two limbs or more.
    return QUENVARA_GMP_PREINV_DIVISION && tree_.gmpInternals &&
           mpz_size(level.power.get_mpz_t()) >= 2;
  }

  // The inverse that GMP's division by a normalized {d, dn} computes for itself: of `in` limbs,
  // chosen so that the quotient falls into blocks of about equal size, from the top in + 1 limbs
  // of d plus one (d * B + 1 where in = dn), I = floor((B^(2(in+1)) - 1) / D) - B^(in+1), without
  // its lowest limb. GMP computes I or I - 1; the exact value is computed here, with the
  // documented division.
  static void computeLimbInverse(Level& level, mp_bitcnt_t numeratorBits) {
    constexpr mp_bitcnt_t LIMB = GMP_NUMB_BITS;
    level.shift = (LIMB - mpz_sizeinbase(level.power.get_mpz_t(), 2) % LIMB) % LIMB;
    mpz_mul_2exp(level.normalized.get_mpz_t(), level.power.get_mpz_t(), level.shift);
    const auto dn = static_cast<mp_size_t>(mpz_size(level.normalized.get_mpz_t()));
    const auto nn = static_cast<mp_size_t>((numeratorBits + level.shift + LIMB - 1) / LIMB);
    const mp_size_t qn = std::max<mp_size_t>(nn - dn, 1);
    mp_size_t in;
    if (qn > dn)
      in = (qn - 1) / ((qn - 1) / dn + 1) + 1;
    else if (3 * qn > dn)
      in = (qn - 1) / 2 + 1;
    else
      in = qn;

    mpz_class top;
    if (in == dn) {
      mpz_mul_2exp(top.get_mpz_t(), level.normalized.get_mpz_t(), LIMB);
    } else {
      mpz_tdiv_q_2exp(top.get_mpz_t(), level.normalized.get_mpz_t(),
                      static_cast<mp_bitcnt_t>(dn - in - 1) * LIMB);
    }
    mpz_add_ui(top.get_mpz_t(), top.get_mpz_t(), 1);
    level.limbInverse.assign(static_cast<std::size_t>(in), 0);
    const auto topBits = static_cast<mp_bitcnt_t>(in + 1) * LIMB;
    // The top limbs were all ones: GMP takes an inverse of zero.
    if (mpz_sizeinbase(top.get_mpz_t(), 2) > topBits) return;
    mpz_class inverse;
    mpz_setbit(inverse.get_mpz_t(), 2 * topBits);
    mpz_sub_ui(inverse.get_mpz_t(), inverse.get_mpz_t(), 1);
    mpz_tdiv_q(inverse.get_mpz_t(), inverse.get_mpz_t(), top.get_mpz_t());
    mpz_clrbit(inverse.get_mpz_t(), topBits);
    mpz_tdiv_q_2exp(inverse.get_mpz_t(), inverse.get_mpz_t(), LIMB);
    std::copy_n(mpz_limbs_read(inverse.get_mpz_t()), mpz_size(inverse.get_mpz_t()),
                level.limbInverse.begin());
  }

  bool sharesInverse(unsigned j) const { return j >= firstInverse_ && j < endInverse_; }

  // Splits rest < 6^(2w) into quotient and remainder by 6^w, w = levels_[j].width; rest becomes
  // the remainder.
  void divide(mpz_class& quotient, mpz_class& rest, unsigned j, Workspace& work) {
    const Level& level = levels_[j];
    mpz_class& low = work.low;
    mpz_tdiv_r_2exp(low.get_mpz_t(), rest.get_mpz_t(), level.width);
    mpz_tdiv_q_2exp(rest.get_mpz_t(), rest.get_mpz_t(), level.width);
    if (sharesInverse(j) && usesGmpDivision(level))
      divideByGmp(quotient, rest, level, work);
    else if (sharesInverse(j))
      divideShared(quotient, rest, level, work);
    else
      divideDirect(quotient, rest, level);
    mpz_mul_2exp(rest.get_mpz_t(), rest.get_mpz_t(), level.width);
    mpz_ior(rest.get_mpz_t(), rest.get_mpz_t(), low.get_mpz_t());
  }

  // GMP's division, into a new remainder: given the numerator as remainder too, it would first
  // copy the numerator.
  static void divideDirect(mpz_class& quotient, mpz_class& rest, const Level& level) {
    mpz_class remainder;
    mpz_tdiv_qr(quotient.get_mpz_t(), remainder.get_mpz_t(), rest.get_mpz_t(),
                level.power.get_mpz_t());
    std::swap(rest, remainder);
  }

  // GMP's division of rest by 3^w with the level's inverse. Quotients shorter than the inverse
  // (a short top of the number) go to GMP's documented division.
  static void divideByGmp(mpz_class& quotient, mpz_class& rest, const Level& level,
                          Workspace& work) {
#if QUENVARA_GMP_PREINV_DIVISION
    mpz_class& numerator = work.numerator;
    mpz_mul_2exp(numerator.get_mpz_t(), rest.get_mpz_t(), level.shift);
    const auto nn = static_cast<mp_size_t>(mpz_size(numerator.get_mpz_t()));
    const auto dn = static_cast<mp_size_t>(mpz_size(level.normalized.get_mpz_t()));
    const auto in = static_cast<mp_size_t>(level.limbInverse.size());
    if (nn - dn < in) {
      divideDirect(quotient, rest, level);
      return;
    }
    const mp_size_t qn = nn - dn;
    std::vector<mp_limb_t>& scratch = work.limbs;
    scratch.resize(std::max(scratch.size(),
                            static_cast<std::size_t>(__gmpn_preinv_mu_div_qr_itch(nn, dn, in))));
    // The numerator is in its shifted copy: rest's buffer shrinks to the remainder's size.
    mpz_realloc2(rest.get_mpz_t(), static_cast<mp_bitcnt_t>(dn) * GMP_NUMB_BITS);
    mp_limb_t* q = mpz_limbs_write(quotient.get_mpz_t(), qn + 1);
    mp_limb_t* r = mpz_limbs_write(rest.get_mpz_t(), dn);
    q[qn] = __gmpn_preinv_mu_div_qr(q, r, mpz_limbs_read(numerator.get_mpz_t()), nn,
                                    mpz_limbs_read(level.normalized.get_mpz_t()), dn,
                                    level.limbInverse.data(), in, scratch.data());
    mpz_limbs_finish(quotient.get_mpz_t(), qn + 1);
    mpz_limbs_finish(rest.get_mpz_t(), dn);
    mpz_tdiv_q_2exp(rest.get_mpz_t(), rest.get_mpz_t(), level.shift);
#else
    (void)quotient, (void)rest, (void)level, (void)work;
#endif
  }

  // Barrett's division of rest < 2^(t + u) by d = 3^w of t bits. The quotient estimate from the
  // top u + 1 bits of rest and the inverse falls short of the true quotient by at most 2, so the
  // remainder it leaves is below 3d < 2^(t + 2): only the low t + 2 bits of the product of the
  // estimate and d are needed, which come from the low bits of the estimate alone.
  static void divideShared(mpz_class& quotient, mpz_class& rest, const Level& level,
                           Workspace& work) {
    const mp_bitcnt_t t = level.powerBits;
    const mpz_srcptr divisor = level.power.get_mpz_t();
    {
      mpz_class& product = work.product;
      mpz_tdiv_q_2exp(product.get_mpz_t(), rest.get_mpz_t(), t - 1);
      mpz_mul(product.get_mpz_t(), product.get_mpz_t(), level.inverse.get_mpz_t());
      mpz_tdiv_q_2exp(quotient.get_mpz_t(), product.get_mpz_t(), level.quotientBits + 1);
      const mp_bitcnt_t m = t + 2;
      mpz_tdiv_r_2exp(product.get_mpz_t(), quotient.get_mpz_t(), m);
      mpz_mul(product.get_mpz_t(), product.get_mpz_t(), divisor);
      mpz_tdiv_r_2exp(rest.get_mpz_t(), rest.get_mpz_t(), m);
      mpz_sub(rest.get_mpz_t(), rest.get_mpz_t(), product.get_mpz_t());
      mpz_fdiv_r_2exp(rest.get_mpz_t(), rest.get_mpz_t(), m);
    }
    while (mpz_cmp(rest.get_mpz_t(), divisor) >= 0) {
      mpz_sub(rest.get_mpz_t(), rest.get_mpz_t(), divisor);
      mpz_add_ui(quotient.get_mpz_t(), quotient.get_mpz_t(), 1);
    }
  }

  void node(mpz_class value, unsigned k, std::size_t offset, bool padded, unsigned threads,
            Workspace& work) {
    if (k == 0) {
      leaf(value, offset, padded, work);
      return;
    }
    const unsigned j = k - 1;
    const Level& level = levels_[j];
    if (!padded && fitsBelowSplit(value, level, work)) {
      node(std::move(value), j, offset, false, threads, work);
      return;
    }
    // The top division, where it goes to GMP, runs beside the inverses; one that needs them waits.
    if (inversesPending_ != nullptr && sharesInverse(j))
      std::exchange(inversesPending_, nullptr)->join();
    mpz_class quotient;
    divide(quotient, value, j, work);
    // The temporaries of the top levels are as long as the number: let them go rather than keep
    // them through all the levels below.
    if (j + 3 >= top_) work = Workspace();
    // The remainder keeps the buffer of the whole number; give back the half it no longer needs.
    mpz_realloc2(value.get_mpz_t(), level.powerBits + level.width);
    if (inversesPending_ != nullptr) std::exchange(inversesPending_, nullptr)->join();

    const std::size_t upper = offset + level.width;
    if (threads >= 2) {
      Helper high(tree_.helperStack, [&] {
        Workspace own;
        node(std::move(quotient), j, upper, padded, 1, own);
      });
      node(std::move(value), j, offset, true, 1, work);
      high.join();
    } else {
      node(std::move(quotient), j, upper, padded, 1, work);
      node(std::move(value), j, offset, true, 1, work);
    }
  }

  // value < 6^w, that is value / 2^w < 3^w.
  static bool fitsBelowSplit(const mpz_class& value, const Level& level, Workspace& work) {
    mpz_class& high = work.high;
    mpz_tdiv_q_2exp(high.get_mpz_t(), value.get_mpz_t(), level.width);
    return mpz_cmp(high.get_mpz_t(), level.power.get_mpz_t()) < 0;
  }

  // Writes value < 6^leafDigits_ at offset, least significant digit first. A padded leaf's
  // leading zeros are already in place.
  void leaf(const mpz_class& value, std::size_t offset, bool padded, Workspace& work) {
    const std::size_t limbs = mpz_size(value.get_mpz_t());
    if (limbs == 0) return;
    // mpn_get_str overwrites its input, and wants room for the longest number of that many limbs
    // and one more digit; its digits may start with zeros.
    std::vector<mp_limb_t>& number = work.limbs;
    number.assign(mpz_limbs_read(value.get_mpz_t()), mpz_limbs_read(value.get_mpz_t()) + limbs);
    std::vector<unsigned char>& text = work.text;
    text.resize(std::max(text.size(), limbs * GMP_NUMB_BITS / 2 + 2));
    const std::size_t count =
        mpn_get_str(text.data(), 6, number.data(), static_cast<mp_size_t>(limbs));
    std::size_t first = 0;
    while (first < count && text[first] == 0) ++first;
    const std::size_t digits = count - first;
    assert(digits <= leafDigits_ && "a leaf holds more digits than its width");
    std::uint8_t* at = out_ + offset;
    for (std::size_t i = 0; i < digits; ++i) at[i] = text[count - 1 - i];
    if (!padded) length_ = offset + digits;
  }

  const Base6Tree tree_;
  std::uint8_t* const out_;
  unsigned top_ = 0;
  std::size_t leafDigits_ = 0;
  std::vector<Level> levels_;
  unsigned firstInverse_ = ~0u;
  unsigned endInverse_ = 0;
  Helper* inversesPending_ = nullptr;
  std::size_t length_ = 0;
};

}  // namespace

std::vector<std::uint8_t> base6DigitsByTree(const mpz_class& n, const Base6Tree& tree) {
  assert(n >= 0 && tree.leafDigits >= 1 && (tree.threads == 1 || tree.threads == 2) &&
         "base6DigitsByTree needs n >= 0, a leaf, and one or two threads");
  std::vector<std::uint8_t> digits;
  if (n == 0) return digits;
  // mpz_sizeinbase is exact or one more; the unused room is cut off at the end.
  digits.resize(mpz_sizeinbase(n.get_mpz_t(), 6));
  Conversion conversion(n, tree, digits.data());
  digits.resize(conversion.run(n));
  return digits;
}

unsigned usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

Base6Tree defaultBase6Tree() {
  Base6Tree tree;
  tree.threads = usableCores() >= 2 ? 2 : 1;
  return tree;
}

std::vector<std::uint8_t> fastBase6Digits(const mpz_class& n) {
  if (mpz_sizeinbase(n.get_mpz_t(), 2) >= BASE6_TREE_BITS)
    return base6DigitsByTree(n, defaultBase6Tree());
  return integerToDigits(6, n);
}

}  // namespace quenvara

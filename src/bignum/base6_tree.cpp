#include "bignum/base6_tree.h"

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <utility>

#include "bignum/gmp_internals.h"
#include "bignum/transform_product.h"
#include "platform/cpu_features.h"
#include "platform/second_thread.h"

namespace quenvara {
namespace {

// The temporaries of one thread, kept from one division to the next so that their memory is
// reused rather than asked for (and, when large, mapped and faulted in) anew every time.
struct Workspace {
  mpz_class low, numerator, product, high;
  std::vector<mp_limb_t> limbs, folded;
  std::vector<std::uint64_t> transformScratch;
  std::vector<unsigned char> text;
};

// What a thread waits for before it divides below the top: the powers of the classes there.
constexpr unsigned POWERS = 1;

// Nodes waiting for one of two threads, and what the two have to tell each other. A thread that
// splits a large node leaves the upper part here and goes on with the lower; a thread that has
// finished its part takes the largest node left. The second thread first computes the shared
// inverses, each of which the first waits for before its first division that uses it.
template <typename Node>
class TwoThreads {
 public:
  void add(Node node) {
    const std::lock_guard lock(mutex_);
    waiting_.push_back(std::move(node));
    changed_.notify_all();
  }

  // Converts nodes until none is waiting and neither thread is converting one (which could still
  // leave more). Stops early once a thread has failed; its failure is rethrown by finish().
  template <typename Convert>
  void serve(Convert&& convert) {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return failure_ || !waiting_.empty() || busy_ == 0; });
      if (failure_ || waiting_.empty()) return;
      const auto largest =
          std::max_element(waiting_.begin(), waiting_.end(),
                           [](const Node& a, const Node& b) { return a.digits() < b.digits(); });
      Node node = std::move(*largest);
      waiting_.erase(largest);
      ++busy_;
      lock.unlock();
      const bool done = attempt([&] { convert(std::move(node)); });
      lock.lock();
      --busy_;
      changed_.notify_all();
      if (!done) return;
    }
  }

  // Runs task, and on failure keeps the first failure and stops both threads. Returns whether it
  // succeeded.
  template <typename Task>
  bool attempt(Task&& task) {
    try {
      task();
      return true;
    } catch (const Abandoned&) {
    } catch (...) {
      const std::lock_guard lock(mutex_);
      if (!failure_) failure_ = std::current_exception();
      changed_.notify_all();
    }
    return false;
  }

  // Milestones of the preparation, one bit each.
  void reached(unsigned milestone) {
    const std::lock_guard lock(mutex_);
    reached_ |= milestone;
    changed_.notify_all();
  }

  // Waits for a milestone; throws Abandoned where the other thread has failed.
  void await(unsigned milestone) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return (reached_ & milestone) != 0 || failure_; });
    if (failure_) throw Abandoned();
  }

  // The inverses are computed from the largest class down; each is announced when it is ready.
  void inverseReady(unsigned k) {
    const std::lock_guard lock(mutex_);
    readyFrom_ = k;
    changed_.notify_all();
  }

  // Waits for class k's inverse; throws Abandoned where the other thread has failed.
  void awaitInverse(unsigned k) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return readyFrom_ <= k || failure_; });
    if (failure_) throw Abandoned();
  }

  void finish() {
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  struct Abandoned {};

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Node> waiting_;
  unsigned busy_ = 0;
  unsigned reached_ = 0;
  unsigned readyFrom_ = ~0u;
  std::exception_ptr failure_;
};

// One conversion. The nodes of the tree are in classes: a node of class k is widths_[k] digits
// wide and holds a number below 6^widths_[k]. Classes 0 and 1 are leaves, leafDigits_ wide; a node
// of class k >= 2 is split by 6^w, w = widths_[k - 1], into a lower part of class k - 1 and an
// upper part of class k - 2, so widths_ is leafDigits_ times the Fibonacci numbers. A node is
// padded when digits above its number's own (zeros) belong to the result: every node is, except
// those that hold the number's most significant digit.
//
// Why not halves, as GMP splits: a split at w = 0.62 of a node's digits leaves a quotient as long
// as the divisor, and given the divisor's inverse GMP's division finds such a quotient in one
// step, two multiplications, where an even split's longer quotient takes two steps and twice the
// multiplications (log2 6 / log2 3 = 1.63 is close to the golden ratio, 1.618). Every node of one
// class has the same divisor, so all of them share its inverse.
//
// As in GMP, the division by 6^w = 3^w * 2^w divides by 3^w alone: for n = N * 2^w + low
// (low < 2^w), n = q * 6^w + (r * 2^w + low) where q and r are N's quotient and remainder by 3^w.
class Conversion {
 public:
  Conversion(const mpz_class& n, const Base6Tree& tree, std::uint8_t* out)
      : tree_(tree), out_(out) {
    // Every leaf holds at least tree.leafDigits digits, and the leaf is stretched (below twice
    // that) so that the tree is just as wide as the number: no power is larger than needed.
    const std::size_t digits = mpz_sizeinbase(n.get_mpz_t(), 6);
    std::vector<std::size_t> leaves{1, 1};
    while (leaves[top_ + 1] <= digits / tree.leafDigits) {
      leaves.push_back(leaves[top_ + 1] + leaves[top_]);
      ++top_;
    }
    leafDigits_ = (digits + leaves[top_] - 1) / leaves[top_];
    for (unsigned k = 0; k <= top_; ++k) widths_.push_back(leafDigits_ * leaves[k]);

    classes_.resize(top_ + 1);
    for (unsigned k = 2; k <= top_; ++k) classes_[k].width = widths_[k - 1];
    if (tree.transformLimbs != SIZE_MAX && transformProductsAvailable())
      transforms_ = std::make_unique<TransformProducts>();
  }

  // How many leaves wide the tree is.
  std::size_t leafCount() const { return widths_[top_] / leafDigits_; }

  // Instead of writing digits, each leaf hands its digits to leaves (see Base6Leaves).
  void visitLeaves(Base6Leaves* leaves) { leaves_ = leaves; }

  // Converts n and returns how many digits it has.
  std::size_t run(const mpz_class& n) {
    if (tree_.threads < 2) {
      longTop_ = tree_.longTop && top_ >= 3;
      computePowers(longTop_ ? top_ - 1 : top_);
      computeInverses([](unsigned) {});
      Workspace work;
      node(mpz_class(n), top_, 0, false, work);
      return length_;
    }
    TwoThreads<Node> threads;
    threads_ = &threads;
    // The powers are a chain of products, each of the two below it, and all of them together cost
    // about a tenth of the conversion. Where the top division goes to GMP (needing no inverse),
    // the thread that takes the top node raises 3 to the top power on its own and divides, while
    // the other makes the chain below it and the inverses.
    topAlone_ = top_ >= 3 && tree_.directLevels >= 1;
    // Left before the second thread starts, so that it cannot find nothing to do and stop.
    threads.add(Node{mpz_class(n), top_, 0, false, widths_[top_]});
    const auto convert = [this](Node&& part) {
      Workspace work;
      node(std::move(part.value), part.k, part.offset, part.padded, work);
    };
    {
      SecondThread second(tree_.helperStack, [&] {
        const bool prepared = threads.attempt([&] {
          computePowers(topAlone_ ? top_ - 1 : top_);
          threads.reached(POWERS);
          computeInverses([&](unsigned k) { threads.inverseReady(k); });
        });
        if (prepared) threads.serve(convert);
      });
      threads.serve(convert);
      second.join();
    }
    threads_ = nullptr;
    threads.finish();
    return length_;
  }

 private:
  struct Class {
    std::size_t width = 0;      // w: the digits of the lower part of a split
    mpz_class power;            // 3^w
    mp_bitcnt_t powerBits = 0;  // t: 2^(t-1) <= 3^w < 2^t
    // 2^numeratorBits is above every N = node / 2^w of this class.
    mp_bitcnt_t numeratorBits = 0;
    // Where shared: floor(2^numeratorBits / 3^w).
    mpz_class inverse;
    mp_bitcnt_t quotientBits = 0;  // u = numeratorBits - t
    // For GMP's division with a given inverse: 3^w shifted so that its top bit is set, and the
    // inverse of its top limbs as GMP's own division would compute it.
    mpz_class normalized;
    mp_bitcnt_t shift = 0;
    std::vector<mp_limb_t> limbInverse;
    // Barrett's division with products by transforms, and the inverse above.
    bool byTransform = false;
  };

  // A node that waits for one of two threads.
  struct Node {
    mpz_class value;
    unsigned k = 0;
    std::size_t offset = 0;
    bool padded = false;
    std::size_t width = 0;
    std::size_t digits() const { return width; }
  };

  // 3^w for classes 2 to last, each the product of the two below it, and what follows from them:
  // the numerators' bound and the classes that share an inverse.
  void computePowers(unsigned last) {
    for (unsigned k = 2; k <= last; ++k) {
      Class& split = classes_[k];
      if (k == 2)
        mpz_ui_pow_ui(split.power.get_mpz_t(), 3, leafDigits_);
      else if (k == 3)
        mpz_mul(split.power.get_mpz_t(), classes_[2].power.get_mpz_t(),
                classes_[2].power.get_mpz_t());
      else
        mpz_mul(split.power.get_mpz_t(), classes_[k - 1].power.get_mpz_t(),
                classes_[k - 2].power.get_mpz_t());
      split.powerBits = mpz_sizeinbase(split.power.get_mpz_t(), 2);
      // The node is below 6^widths_[k], so N below 3^widths_[k] * 2^widths_[k - 2]; and
      // 3^widths_[k] is this class's power times the one below (the power squared for k = 2),
      // which has at most the sum of their bits.
      split.numeratorBits =
          split.powerBits + (k == 2 ? split.powerBits : classes_[k - 1].powerBits) + widths_[k - 2];
    }
    // A shared inverse pays off on a class with several divisions (not the top ones, unless a
    // second thread computes the inverses beside the top division) of numbers long enough that
    // GMP's division is the sub-quadratic one that computes an inverse of its own.
    for (unsigned k = 2; k <= last && k + tree_.directLevels <= top_; ++k) {
      if (mpz_size(classes_[k].power.get_mpz_t()) < tree_.inverseLimbs) continue;
      firstInverse_ = std::min(firstInverse_, k);
      endInverse_ = k + 1;
      classes_[k].byTransform = transforms_ != nullptr &&
                                mpz_size(classes_[k].power.get_mpz_t()) >= tree_.transformLimbs &&
                                fitsTransforms(classes_[k]);
    }
  }

  // Whether a division of this class stays within the transforms' longest product: the quotient's
  // estimate is a product of two numbers of at most u + 2 bits each, the remainder a cyclic one
  // just above t bits. Only numbers far longer than the longest key a session's memory allows
  // come near it; their longest widths divide as GMP does.
  static bool fitsTransforms(const Class& split) {
    constexpr std::size_t LIMB = GMP_NUMB_BITS;
    const std::size_t quotientLimbs = (split.numeratorBits - split.powerBits + 2) / LIMB + 1;
    const std::size_t remainderLimbs = (split.powerBits + 2) / LIMB + 1;
    return 2 * quotientLimbs <= TransformProducts::MAX_LENGTH &&
           TransformProducts::cyclicLength(remainderLimbs) <= TransformProducts::MAX_LENGTH;
  }

  // The top class's power alone, by GMP's powering (squarings).
  void raiseTopPower() {
    Class& split = classes_[top_];
    mpz_ui_pow_ui(split.power.get_mpz_t(), 3, split.width);
    split.powerBits = mpz_sizeinbase(split.power.get_mpz_t(), 2);
  }

  // Waits, with two threads, until what a node of class k needs is there, and tells whether its
  // division shares an inverse.
  bool prepared(unsigned k) {
    if (threads_ == nullptr) return sharesInverse(k);
    // Only the thread that takes the top node needs the top power: it raises it there, beside the
    // other thread's chain (or after it, where there is no other thread).
    if (k == top_ && topAlone_) {
      raiseTopPower();
      return false;
    }
    threads_->await(POWERS);
    if (!sharesInverse(k)) return false;
    threads_->awaitInverse(k);
    return true;
  }

  // Computes the shared inverses, the largest first (the top division needs it first), and calls
  // ready(k) once class k's is there.
  template <typename Ready>
  void computeInverses(Ready&& ready) {
    for (unsigned k = endInverse_; k-- > firstInverse_;) {
      Class& split = classes_[k];
      split.quotientBits = split.numeratorBits - split.powerBits;
      if (usesGmpDivision(split) && !split.byTransform) {
        computeLimbInverse(split);
      } else {
        mpz_class scaled;
        mpz_setbit(scaled.get_mpz_t(), split.numeratorBits);
        mpz_tdiv_q(split.inverse.get_mpz_t(), scaled.get_mpz_t(), split.power.get_mpz_t());
      }
      ready(k);
    }
  }

  bool usesGmpDivision(const Class& split) const {
    // GMP's division wants a divisor of two limbs or more.
    return QUENVARA_GMP_PREINV_DIVISION && tree_.gmpInternals &&
           mpz_size(split.power.get_mpz_t()) >= 2;
  }

  // The inverse that GMP's division by a normalized {d, dn} takes: of `in` limbs, from the top
  // in + 1 limbs of d plus one (d * B + 1 where in = dn), I = floor((B^(2(in+1)) - 1) / D) -
  // B^(in+1) or one less, without its lowest limb, by GMP's own Newton iteration as its division
  // computes it. GMP's division finds `in` quotient limbs per step; the inverse is as long as this
  // class's quotients, or the divisor where they are longer, since it is computed only once. A
  // shorter quotient takes the inverse's top limbs, as GMP's last step does.
  static void computeLimbInverse(Class& split) {
    constexpr mp_bitcnt_t LIMB = GMP_NUMB_BITS;
    split.shift = (LIMB - split.powerBits % LIMB) % LIMB;
    mpz_mul_2exp(split.normalized.get_mpz_t(), split.power.get_mpz_t(), split.shift);
    const auto dn = static_cast<mp_size_t>(mpz_size(split.normalized.get_mpz_t()));
    const auto nn = static_cast<mp_size_t>((split.numeratorBits + split.shift + LIMB - 1) / LIMB);
    const mp_size_t in = std::clamp<mp_size_t>(nn - dn, 1, dn);

    mpz_class top;
    if (in == dn) {
      mpz_mul_2exp(top.get_mpz_t(), split.normalized.get_mpz_t(), LIMB);
    } else {
      mpz_tdiv_q_2exp(top.get_mpz_t(), split.normalized.get_mpz_t(),
                      static_cast<mp_bitcnt_t>(dn - in - 1) * LIMB);
    }
    mpz_add_ui(top.get_mpz_t(), top.get_mpz_t(), 1);
    split.limbInverse.assign(static_cast<std::size_t>(in), 0);
    const auto topBits = static_cast<mp_bitcnt_t>(in + 1) * LIMB;
    // The top limbs were all ones: GMP takes an inverse of zero.
    if (mpz_sizeinbase(top.get_mpz_t(), 2) > topBits) return;
#if QUENVARA_GMP_PREINV_DIVISION
    std::vector<mp_limb_t> inverse(static_cast<std::size_t>(in) + 1);
    std::vector<mp_limb_t> scratch(3 * inverse.size() + 2);
    __gmpn_invertappr(inverse.data(), mpz_limbs_read(top.get_mpz_t()), in + 1, scratch.data());
    std::copy(inverse.begin() + 1, inverse.end(), split.limbInverse.begin());
#endif
  }

  bool sharesInverse(unsigned k) const {
    return k >= firstInverse_ && k < endInverse_;
  }

  // Splits rest < 6^widths_[k] (6^widths_[k + 1] for the long top) into quotient and remainder
  // by 6^w, w = classes_[k].width; rest becomes the remainder.
  void divide(mpz_class& quotient, mpz_class& rest, unsigned k, bool shared, Workspace& work) {
    const Class& split = classes_[k];
    mpz_class& low = work.low;
    mpz_tdiv_r_2exp(low.get_mpz_t(), rest.get_mpz_t(), split.width);
    mpz_tdiv_q_2exp(rest.get_mpz_t(), rest.get_mpz_t(), split.width);
    if (shared && split.byTransform)
      divideByTransform(quotient, rest, split, work);
    else if (shared && usesGmpDivision(split))
      divideByGmp(quotient, rest, split, work);
    else if (shared)
      divideShared(quotient, rest, split, work);
    else
      divideDirect(quotient, rest, split);
    mpz_mul_2exp(rest.get_mpz_t(), rest.get_mpz_t(), split.width);
    mpz_ior(rest.get_mpz_t(), rest.get_mpz_t(), low.get_mpz_t());
  }

  // GMP's division, into a new remainder: given the numerator as remainder too, it would first
  // copy the numerator.
  static void divideDirect(mpz_class& quotient, mpz_class& rest, const Class& split) {
    mpz_class remainder;
    mpz_tdiv_qr(quotient.get_mpz_t(), remainder.get_mpz_t(), rest.get_mpz_t(),
                split.power.get_mpz_t());
    std::swap(rest, remainder);
  }

  // GMP's division of rest by 3^w with the class's inverse.
  static void divideByGmp(mpz_class& quotient, mpz_class& rest, const Class& split,
                          Workspace& work) {
#if QUENVARA_GMP_PREINV_DIVISION
    mpz_class& numerator = work.numerator;
    mpz_mul_2exp(numerator.get_mpz_t(), rest.get_mpz_t(), split.shift);
    const auto nn = static_cast<mp_size_t>(mpz_size(numerator.get_mpz_t()));
    const auto dn = static_cast<mp_size_t>(mpz_size(split.normalized.get_mpz_t()));
    if (nn <= dn) {
      divideDirect(quotient, rest, split);
      return;
    }
    const auto in = static_cast<mp_size_t>(split.limbInverse.size());
    const mp_size_t qn = nn - dn;
    std::vector<mp_limb_t>& scratch = work.limbs;
    scratch.resize(std::max(scratch.size(),
                            static_cast<std::size_t>(__gmpn_preinv_mu_div_qr_itch(nn, dn, in))));
    // The numerator is in its shifted copy: rest's buffer shrinks to the remainder's size.
    mpz_realloc2(rest.get_mpz_t(), static_cast<mp_bitcnt_t>(dn) * GMP_NUMB_BITS);
    mp_limb_t* q = mpz_limbs_write(quotient.get_mpz_t(), qn + 1);
    mp_limb_t* r = mpz_limbs_write(rest.get_mpz_t(), dn);
    q[qn] = __gmpn_preinv_mu_div_qr(q, r, mpz_limbs_read(numerator.get_mpz_t()), nn,
                                    mpz_limbs_read(split.normalized.get_mpz_t()), dn,
                                    split.limbInverse.data(), in, scratch.data());
    mpz_limbs_finish(quotient.get_mpz_t(), qn + 1);
    mpz_limbs_finish(rest.get_mpz_t(), dn);
    mpz_tdiv_q_2exp(rest.get_mpz_t(), rest.get_mpz_t(), split.shift);
#else
    (void)quotient, (void)rest, (void)split, (void)work;
#endif
  }

  // Barrett's division of rest < 2^(t + u) by d = 3^w of t bits. The quotient estimate from the
  // top u + 1 bits of rest and the inverse falls short of the true quotient by at most 2, so the
  // remainder it leaves is below 3d < 2^(t + 2): only the low t + 2 bits of the product of the
  // estimate and d are needed, which come from the low bits of the estimate alone.
  static void divideShared(mpz_class& quotient, mpz_class& rest, const Class& split,
                           Workspace& work) {
    const mp_bitcnt_t t = split.powerBits;
    const mpz_srcptr divisor = split.power.get_mpz_t();
    {
      mpz_class& product = work.product;
      mpz_tdiv_q_2exp(product.get_mpz_t(), rest.get_mpz_t(), t - 1);
      mpz_mul(product.get_mpz_t(), product.get_mpz_t(), split.inverse.get_mpz_t());
      mpz_tdiv_q_2exp(quotient.get_mpz_t(), product.get_mpz_t(), split.quotientBits + 1);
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

  // Barrett's division as divideShared, with both products by transforms. A numerator longer than
  // the width's own (the long top's) is divided in steps from the top, each short enough.
  void divideByTransform(mpz_class& quotient, mpz_class& rest, const Class& split,
                         Workspace& work) {
    const mp_bitcnt_t bound = split.powerBits + split.quotientBits;
    const std::size_t bits = mpz_sizeinbase(rest.get_mpz_t(), 2);
    if (bits <= bound) {
      transformStep(quotient, rest, split, work);
      return;
    }
    // rest = high * 2^s + low: high's remainder r < d leaves r * 2^s + low below 2^(t + s).
    const mp_bitcnt_t s = bits - bound;
    mpz_class low, lowQuotient;
    mpz_tdiv_r_2exp(low.get_mpz_t(), rest.get_mpz_t(), s);
    mpz_tdiv_q_2exp(rest.get_mpz_t(), rest.get_mpz_t(), s);
    divideByTransform(quotient, rest, split, work);
    mpz_mul_2exp(rest.get_mpz_t(), rest.get_mpz_t(), s);
    mpz_ior(rest.get_mpz_t(), rest.get_mpz_t(), low.get_mpz_t());
    divideByTransform(lowQuotient, rest, split, work);
    mpz_mul_2exp(quotient.get_mpz_t(), quotient.get_mpz_t(), s);
    mpz_add(quotient.get_mpz_t(), quotient.get_mpz_t(), lowQuotient.get_mpz_t());
  }

  // One step for rest < 2^(t + u). The remainder r = rest - q d is known to lie in [0, 3d), below
  // B^L - 1 for 64 L >= t + 2, so it is rest - q d modulo B^L - 1: a cyclic product of half the
  // length of the whole one.
  void transformStep(mpz_class& quotient, mpz_class& rest, const Class& split, Workspace& work) {
    const mp_bitcnt_t t = split.powerBits;
    const mpz_srcptr divisor = split.power.get_mpz_t();
    std::vector<mp_limb_t>& limbs = work.limbs;
    {
      mpz_class& high = work.high;
      mpz_tdiv_q_2exp(high.get_mpz_t(), rest.get_mpz_t(), t - 1);
      const std::size_t an = mpz_size(high.get_mpz_t());
      const std::size_t bn = mpz_size(split.inverse.get_mpz_t());
      if (an == 0) {
        quotient = 0;
      } else {
        limbs.resize(an + bn);
        transforms_->multiply(limbs.data(), mpz_limbs_read(high.get_mpz_t()), an,
                              mpz_limbs_read(split.inverse.get_mpz_t()), bn, work.transformScratch);
        mpz_t product;
        mpz_tdiv_q_2exp(quotient.get_mpz_t(),
                        mpz_roinit_n(product, limbs.data(), static_cast<mp_size_t>(an + bn)),
                        split.quotientBits + 1);
      }
    }
    const std::size_t length =
        TransformProducts::cyclicLength((t + 2 + GMP_NUMB_BITS - 1) / GMP_NUMB_BITS);
    const auto n = static_cast<mp_size_t>(length);
    std::vector<mp_limb_t>& folded = work.folded;
    TransformProducts::fold(folded, length, mpz_limbs_read(rest.get_mpz_t()),
                            mpz_size(rest.get_mpz_t()));
    limbs.resize(length);
    if (mpz_sgn(quotient.get_mpz_t()) == 0) {
      std::fill(limbs.begin(), limbs.end(), 0);
    } else {
      transforms_->multiplyModulo(limbs.data(), length, mpz_limbs_read(quotient.get_mpz_t()),
                                  mpz_size(quotient.get_mpz_t()), mpz_limbs_read(divisor),
                                  mpz_size(divisor), work.transformScratch);
    }
    // Below zero, adding B^L - 1 is taking one more from the difference modulo B^L.
    if (mpn_sub_n(folded.data(), folded.data(), limbs.data(), n) != 0)
      mpn_sub_1(folded.data(), folded.data(), n, 1);
    // B^L - 1, all ones, is the other form of zero.
    const bool allOnes = std::all_of(folded.begin(), folded.end(),
                                     [](mp_limb_t limb) { return limb == GMP_NUMB_MAX; });
    mpz_t remainder;
    mpz_set(rest.get_mpz_t(), mpz_roinit_n(remainder, folded.data(), allOnes ? 0 : n));
    while (mpz_cmp(rest.get_mpz_t(), divisor) >= 0) {
      mpz_sub(rest.get_mpz_t(), rest.get_mpz_t(), divisor);
      mpz_add_ui(quotient.get_mpz_t(), quotient.get_mpz_t(), 1);
    }
  }

  void node(mpz_class value, unsigned k, std::size_t offset, bool padded, Workspace& work) {
    if (k <= 1) {
      leaf(value, offset, padded, work);
      return;
    }
    if (k == top_ && longTop_) {
      longTopNode(std::move(value), work);
      return;
    }
    const bool shared = prepared(k);
    const Class& split = classes_[k];
    if (!padded && fitsBelowSplit(value, split, work)) {
      node(std::move(value), k - 1, offset, false, work);
      return;
    }
    mpz_class quotient;
    divide(quotient, value, k, shared, work);
    // The temporaries of the top classes are as long as the number: let them go rather than keep
    // them through all the classes below.
    if (k + 4 >= top_) work = Workspace();
    // The remainder keeps the buffer of the whole node; give back what it no longer needs.
    mpz_realloc2(value.get_mpz_t(), split.powerBits + split.width);

    const std::size_t upper = offset + split.width;
    // The upper parts of the top classes are left to whichever thread is free first.
    if (threads_ != nullptr && k + SHARED_CLASSES > top_) {
      threads_->add(Node{std::move(quotient), k - 2, upper, padded, widths_[k - 2]});
    } else {
      node(std::move(quotient), k - 2, upper, padded, work);
    }
    node(std::move(value), k - 1, offset, true, work);
  }

  // The top node (which holds the number's top digit), split by 6^widths_[top_ - 2], the power
  // that the width below divides by: its upper part is a node of the width below, its lower part
  // one of the width under that. The top power is never needed, not even to see whether the
  // number fits the width below (mpz_sizeinbase may count one digit too many): a number that does
  // leaves an upper part shorter than its width, which is fine, and never none, since a number
  // below 6^widths_[top_ - 2] has fewer digits than the width below.
  void longTopNode(mpz_class value, Workspace& work) {
    const unsigned k = top_ - 1;
    if (mpz_sizeinbase(value.get_mpz_t(), 6) <= widths_[k]) {
      node(std::move(value), k, 0, false, work);
      return;
    }
    const Class& split = classes_[k];
    // Barrett's division with the shared inverse holds only for that width's own numerators; GMP's
    // division, and the one by transforms, take longer ones in steps.
    const bool shared = sharesInverse(k) && (usesGmpDivision(split) || split.byTransform);
    mpz_class quotient;
    divide(quotient, value, k, shared, work);
    work = Workspace();
    mpz_realloc2(value.get_mpz_t(), split.powerBits + split.width);
    node(std::move(quotient), k, split.width, false, work);
    node(std::move(value), k - 1, 0, true, work);
  }

  // value < 6^w, that is value / 2^w < 3^w.
  static bool fitsBelowSplit(const mpz_class& value, const Class& split, Workspace& work) {
    mpz_class& high = work.high;
    mpz_tdiv_q_2exp(high.get_mpz_t(), value.get_mpz_t(), split.width);
    return mpz_cmp(high.get_mpz_t(), split.power.get_mpz_t()) < 0;
  }

  // The digits of value < 6^leafDigits_, most significant first, without leading zeros; they
  // live in work.text until the next leaf.
  std::span<const unsigned char> leafDigits(const mpz_class& value, Workspace& work) const {
    const std::size_t limbs = mpz_size(value.get_mpz_t());
    if (limbs == 0) return {};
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
    assert(count - first <= leafDigits_ && "a leaf holds more digits than its width");
    return std::span(text.data() + first, count - first);
  }

  // Writes value < 6^leafDigits_ at offset, least significant digit first, or, when leaves are
  // visited, hands them its digits. A padded leaf's leading zeros are already in place, or are
  // counted out to the visitor.
  void leaf(const mpz_class& value, std::size_t offset, bool padded, Workspace& work) {
    const std::span<const unsigned char> digits = leafDigits(value, work);
    if (!padded) length_ = offset + digits.size();
    if (leaves_ == nullptr) {
      std::reverse_copy(digits.begin(), digits.end(), out_ + offset);
      return;
    }
    const std::size_t zeros = padded ? leafDigits_ - digits.size() : 0;
    leaves_->leaf(offset / leafDigits_, zeros, digits);
  }

  // How many classes from the top leave their upper part to the other thread: enough that the two
  // threads' shares even out, few enough that each part is large.
  static constexpr unsigned SHARED_CLASSES = 7;

  const Base6Tree tree_;
  std::uint8_t* const out_;
  Base6Leaves* leaves_ = nullptr;
  unsigned top_ = 0;
  std::size_t leafDigits_ = 0;
  std::vector<std::size_t> widths_;
  std::vector<Class> classes_;
  unsigned firstInverse_ = ~0u;
  unsigned endInverse_ = 0;
  // Where some width multiplies by transforms: their tables, shared by the threads.
  std::unique_ptr<TransformProducts> transforms_;
  TwoThreads<Node>* threads_ = nullptr;
  bool topAlone_ = false;  // the first thread raises the top power, the second the rest
  bool longTop_ = false;   // one thread: the top node splits by the power of the width below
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

void base6LeavesByTree(const mpz_class& n, const Base6Tree& tree, Base6Leaves& leaves) {
  assert(n >= 0 && tree.leafDigits >= 1 && (tree.threads == 1 || tree.threads == 2) &&
         "base6LeavesByTree needs n >= 0, a leaf, and one or two threads");
  if (n == 0) return;
  Conversion conversion(n, tree, nullptr);
  leaves.start(conversion.leafCount());
  conversion.visitLeaves(&leaves);
  conversion.run(n);
}

Base6Tree defaultBase6Tree() {
  Base6Tree tree;
  tree.threads = usableCores() >= 2 ? 2 : 1;
  // Alone, a thread pays for every inverse itself. Split the usual way, the top three widths,
  // with one or two divisions each, do better with GMP's own; with the long top, the top division
  // shares the inverse of the width below, and every width below shares one.
  if (tree.threads == 1) {
    tree.longTop = true;
    tree.directLevels = 1;
  }
  return tree;
}

}  // namespace quenvara

// bignum_speed [KEY_BYTES...]: the long-number arithmetic beside GMP's own, as the ratios that its
// thresholds and default shapes rest on. Each ratio is the median, over paired rounds, of the two
// times of one round, run back to back in alternating order.
//
// Base 6: base6DigitsByTree against integerToDigits(6, n) (mpz_get_str) for numbers of the given
// sizes in bytes, in the shape defaultBase6Tree() gives on one core and on all the process may use
// (two threads where there are two), each with products by transforms where the processor has
// them and without; and the two threads again beside a busy loop that holds a core, where the
// second thread has to share it. The tree pays from BASE6_TREE_BITS on: every ratio there is below
// 1. Products: TransformProducts::multiply against mpn_mul, for two operands of as many limbs.
//
// Run it after any change to src/bignum/ or to the thresholds, on an otherwise idle machine:
//   build-bench/bench/bignum_speed                 # 64 KiB to 1 MiB
//   build-bench/bench/bignum_speed 1048576 8388608  # longer numbers take seconds a round
#include <gmp.h>
#include <gmpxx.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bignum/base6_tree.h"
#include "bignum/digits.h"
#include "bignum/transform_product.h"
#include "platform/cpu_features.h"

namespace {

double secondsOf(const std::function<void()>& task) {
  const auto start = std::chrono::steady_clock::now();
  task();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The median ratio of subject's time to reference's over rounds, and reference's median time.
struct Ratio {
  double ratio;
  double referenceSeconds;
};

Ratio pairedRatio(int rounds, const std::function<void()>& subject,
                  const std::function<void()>& reference) {
  std::vector<double> ratios, times;
  for (int round = 0; round < rounds; ++round) {
    double a = 0, b = 0;
    if (round % 2 == 0) {
      a = secondsOf(subject);
      b = secondsOf(reference);
    } else {
      b = secondsOf(reference);
      a = secondsOf(subject);
    }
    ratios.push_back(a / b);
    times.push_back(b);
  }
  return {median(ratios), median(times)};
}

// Rounds enough to steady a median, fewer for long numbers.
int roundsFor(std::size_t bytes) {
  return bytes <= (std::size_t{256} << 10) ? 15 : bytes <= (std::size_t{2} << 20) ? 7 : 3;
}

// Holds a core with a loop while it lives.
class BusyCore {
 public:
  BusyCore()
      : thread_([this] {
          while (!stop_.load(std::memory_order_relaxed)) {
          }
        }) {}
  ~BusyCore() {
    stop_ = true;
    thread_.join();
  }
  BusyCore(const BusyCore&) = delete;
  BusyCore& operator=(const BusyCore&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

bool setAffinity(const cpu_set_t& set) {
  return sched_setaffinity(0, sizeof set, &set) == 0;
}

void base6Rows(const std::vector<std::size_t>& sizes) {
  cpu_set_t all;
  if (sched_getaffinity(0, sizeof all, &all) != 0) {
    std::perror("sched_getaffinity");
    std::exit(1);
  }
  cpu_set_t one;
  CPU_ZERO(&one);
  for (std::size_t cpu = 0; CPU_COUNT(&one) == 0 && cpu < std::size_t{CPU_SETSIZE}; ++cpu)
    if (CPU_ISSET(cpu, &all)) CPU_SET(cpu, &one);
  // The shape each count of cores gets, with the transforms where they run and without.
  if (!setAffinity(one)) return std::perror("sched_setaffinity");
  const quenvara::Base6Tree oneCore = quenvara::defaultBase6Tree();
  if (!setAffinity(all)) return std::perror("sched_setaffinity");
  const quenvara::Base6Tree allCores = quenvara::defaultBase6Tree();
  const bool transforms = quenvara::transformProductsAvailable();

  std::printf("Base 6: the tree's time / mpz_get_str's; %u core(s) usable, %s\n",
              quenvara::usableCores(),
              transforms ? "transforms (AVX-512 IFMA) here" : "no transforms on this processor");
  std::printf("%10s %11s %10s %10s %10s %10s %10s\n", "key bytes", "GMP ms", "1 thread",
              "1, no tr.", "2 threads", "2, no tr.", "2, busy");
  gmp_randclass random(gmp_randinit_default);
  random.seed(20261215);
  for (std::size_t bytes : sizes) {
    mpz_class n = random.get_z_bits(8 * bytes);
    mpz_setbit(n.get_mpz_t(), 8 * bytes - 1);
    const int rounds = roundsFor(bytes);
    const auto gmp = [&] { (void)quenvara::integerToDigits(6, n); };
    const auto ratioOf = [&](quenvara::Base6Tree tree, bool withTransforms) {
      if (!withTransforms) tree.transformLimbs = SIZE_MAX;
      return pairedRatio(
          rounds, [&] { (void)quenvara::base6DigitsByTree(n, tree); }, gmp);
    };
    if (!setAffinity(one)) return std::perror("sched_setaffinity");
    const Ratio single = ratioOf(oneCore, true);
    const Ratio singlePlain = ratioOf(oneCore, false);
    if (!setAffinity(all)) return std::perror("sched_setaffinity");
    const Ratio two = ratioOf(allCores, true);
    const Ratio twoPlain = ratioOf(allCores, false);
    Ratio busy{};
    {
      const BusyCore loop;
      busy = ratioOf(allCores, true);
    }
    std::printf("%10zu %11.2f %10.2f %10.2f %10.2f %10.2f %10.2f\n", bytes,
                1000 * singlePlain.referenceSeconds, single.ratio, singlePlain.ratio, two.ratio,
                twoPlain.ratio, busy.ratio);
  }
  std::printf("(1 thread: on one core; 2, busy: two threads beside a loop that holds a core)\n");
}

void productRows() {
  if (!quenvara::transformProductsAvailable()) {
    std::puts("Products: no transforms on this processor (AVX-512 IFMA)");
    return;
  }
  std::printf("\nProducts of two numbers of as many limbs: the transforms' time / mpn_mul's\n");
  std::printf("%10s %11s %10s\n", "limbs", "mpn_mul ms", "ratio");
  quenvara::TransformProducts products;
  std::vector<std::uint64_t> scratch;
  gmp_randclass random(gmp_randinit_default);
  random.seed(20261216);
  for (std::size_t limbs : {1000u, 2000u, 4000u, 16000u, 65000u, 130000u}) {
    std::vector<mp_limb_t> a(limbs), b(limbs), r(2 * limbs);
    for (auto* operand : {&a, &b}) {
      const mpz_class value = random.get_z_bits(64 * limbs);
      std::size_t count = 0;
      mpz_export(operand->data(), &count, -1, sizeof(mp_limb_t), 0, 0, value.get_mpz_t());
      operand->back() |= mp_limb_t{1} << 63;  // every limb significant
    }
    const auto n = static_cast<mp_size_t>(limbs);
    const Ratio ratio = pairedRatio(
        limbs <= 16000 ? 51 : 15,
        [&] { products.multiply(r.data(), a.data(), limbs, b.data(), limbs, scratch); },
        [&] { mpn_mul(r.data(), a.data(), n, b.data(), n); });
    std::printf("%10zu %11.3f %10.2f\n", limbs, 1000 * ratio.referenceSeconds, ratio.ratio);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {1 << 16, 1 << 17, 1 << 18, 1 << 20};
  base6Rows(sizes);
  productRows();
  return 0;
}

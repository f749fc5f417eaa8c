#include "store/staging.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <ctime>

namespace quenvara {
namespace {

// splitmix64 over a seed drawn once per process: distinct names without a system call each.
class NameSource {
 public:
  NameSource() {
    if (::getrandom(&state_, sizeof state_, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof state_)) {
      // No entropy yet (early boot): the time and the process still tell sessions apart.
      struct timespec now {};
      ::clock_gettime(CLOCK_REALTIME, &now);
      state_ = static_cast<std::uint64_t>(now.tv_nsec) ^
               (static_cast<std::uint64_t>(now.tv_sec) << 30) ^
               (static_cast<std::uint64_t>(::getpid()) << 44);
    }
  }

  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
  }

 private:
  std::uint64_t state_ = 0;
};

}  // namespace

StagingName newStagingName() {
  static NameSource source;
  static constexpr char HEX[] = "0123456789abcdef";
  std::uint64_t value = source.next();
  StagingName name{};
  auto at = std::copy(STAGING_PREFIX.begin(), STAGING_PREFIX.end(), name.begin());
  for (int digit = 0; digit < 16; ++digit, value >>= 4) *at++ = HEX[value & 0xF];
  return name;  // the last character stays NUL
}

void clearLeftovers(const std::string& directory, const std::vector<std::string>& names) {
  if (names.empty()) return;
  const int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  const std::time_t limit = std::time(nullptr) - LEFTOVER_AGE.count();
  for (const std::string& name : names) {
    struct stat status;
    if (!isStagingName(name) || ::fstatat(dir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
      continue;
    if (status.st_mtim.tv_sec < limit) (void)::unlinkat(dir, name.c_str(), 0);
  }
  ::close(dir);
}

}  // namespace quenvara

#include "platform/process_memory.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <string_view>

namespace quenvara {
namespace {

constexpr std::size_t UNLIMITED = std::numeric_limits<std::size_t>::max();

struct ProcessMemory {
  std::size_t data = 0;     // VmData: private writable mappings, the heap among them
  std::size_t address = 0;  // VmSize: every mapping
};

// The value, in bytes, of the line "field:   N kB" of /proc/self/status.
std::size_t statusField(std::string_view status, std::string_view field) {
  const std::size_t at = status.find(field);
  if (at == std::string_view::npos) return 0;
  std::size_t kib = 0;
  for (std::size_t pos = at + field.size(); pos < status.size() && status[pos] != '\n'; ++pos)
    if (status[pos] >= '0' && status[pos] <= '9')
      kib = kib * 10 + static_cast<std::size_t>(status[pos] - '0');
  return kib * 1024;
}

// Read with plain system calls into a buffer on the stack: this runs when memory may be short.
ProcessMemory processMemory() {
  char buffer[8192];
  std::size_t filled = 0;
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    for (;;) {
      const ssize_t got = ::read(fd, buffer + filled, sizeof buffer - filled);
      if (got <= 0) break;
      filled += static_cast<std::size_t>(got);
    }
    ::close(fd);
  }
  const std::string_view status(buffer, filled);
  return {statusField(status, "\nVmData:"), statusField(status, "\nVmSize:")};
}

std::size_t leftUnder(int resource, std::size_t used) {
  rlimit limit{};
  if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return UNLIMITED;
  const auto cap = static_cast<std::size_t>(limit.rlim_cur);
  return cap > used ? cap - used : 0;
}

}  // namespace

std::size_t dataSegmentInUse() {
  return processMemory().data;
}

std::size_t memoryLeft() {
  const ProcessMemory used = processMemory();
  return std::min(leftUnder(RLIMIT_DATA, used.data), leftUnder(RLIMIT_AS, used.address));
}

}  // namespace quenvara

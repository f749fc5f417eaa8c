// Running part of a test in a forked child, for what must not touch the test process itself: a
// lowered resource limit, the allocator's settings, an abort for want of memory.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace quenvara {

// What body returned, run in a child of this process. Empty where the child did not end by itself
// with status 0: a body that cannot set itself up ends with ::_exit(non-zero), and GMP's abort
// for want of memory ends it by SIGABRT.
template <typename Body>
std::string reportFromChild(Body body) {
  int fds[2];
  if (::pipe(fds) != 0) return "";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    const std::string report = body();
    const bool written =
        ::write(fds[1], report.data(), report.size()) == static_cast<ssize_t>(report.size());
    ::_exit(written ? 0 : 3);
  }
  ::close(fds[1]);
  std::string report;
  char buffer[256];
  for (ssize_t got; (got = ::read(fds[0], buffer, sizeof buffer)) > 0;)
    report.append(buffer, static_cast<std::size_t>(got));
  ::close(fds[0]);
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0)
    return "";
  return report;
}

}  // namespace quenvara

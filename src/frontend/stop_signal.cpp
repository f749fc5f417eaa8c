#include "frontend/stop_signal.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <system_error>

namespace quenvara {
namespace {

volatile std::sig_atomic_t waiting = 0;
volatile std::sig_atomic_t requested = 0;
int output = -1;
int status = 0;

constexpr char GOODBYE[] = "Goodbye.\n";

// Only async-signal-safe calls. Waiting for a line, the session holds no lock, no file and no
// unwritten reply, so it can end here; within a command it must not, so the loop ends it
// afterwards.
extern "C" void onStop(int /*signal*/) {
  if (!waiting) {
    requested = 1;
    return;
  }
  const int saved = errno;
  // Never wait on a client that takes nothing: on a socket the line goes only if there is room.
  if (::send(output, GOODBYE, sizeof GOODBYE - 1, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 &&
      errno == ENOTSOCK)
    (void)!::write(output, GOODBYE, sizeof GOODBYE - 1);
  errno = saved;
  ::_exit(status);
}

}  // namespace

void catchStopSignal(int outputFd, int exitStatus) {
  output = outputFd;
  status = exitStatus;
  struct sigaction action {};
  action.sa_handler = onStop;
  sigemptyset(&action.sa_mask);
  // The command's own system calls go on where the signal found them.
  action.sa_flags = SA_RESTART;
  if (::sigaction(SIGTERM, &action, nullptr) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot catch SIGTERM");
}

void waitingForLine(bool waitingNow) {
  waiting = waitingNow ? 1 : 0;
}

bool stopRequested() {
  return requested != 0;
}

}  // namespace quenvara

// Quenvara: a console storage service. Takes no arguments; the dialogue is standard input and
// output.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <optional>
#include <system_error>

#include "console/console.h"
#include "frontend/command_loop.h"
#include "frontend/session_end.h"
#include "frontend/stop_signal.h"
#include "store/item_path.h"

int main() {
  // A reader that has gone away must end the session through a failed write, not a signal.
  if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
    std::perror("quenvara: cannot ignore SIGPIPE");
    return quenvara::sessionEnd::FAILURE;
  }
  // A session of quenvara-serve finds its deadlines on its socket; by hand there are none.
  const quenvara::Deadlines deadlines = quenvara::socketDeadlines(STDIN_FILENO);
  // Stopped by the service, a session of it says so in its exit status, as it does for every end.
  try {
    quenvara::catchStopSignal(STDOUT_FILENO, deadlines.any() ? quenvara::sessionEnd::STOPPED : 0);
  } catch (const std::system_error& error) {
    std::fprintf(stderr, "quenvara: %s\n", error.what());
    return quenvara::sessionEnd::FAILURE;
  }
  quenvara::LineReader input(STDIN_FILENO, deadlines);
  quenvara::Console console(STDOUT_FILENO, deadlines);
  const quenvara::Store store(quenvara::storeDirectory);
  if (deadlines.transfer.count() == 0) return quenvara::runSession(input, store, console);
  // A session of the service waits on the store no longer than on its client; one whose watch
  // cannot be started (no task left under TasksMax=) is served without, and says so.
  std::optional<quenvara::CommandWatch> watch;
  try {
    watch.emplace(deadlines.transfer, [limit = deadlines.transfer] {
      quenvara::endSessionForStoreDeadline(STDOUT_FILENO, limit);
    });
  } catch (const std::system_error& error) {
    std::fprintf(stderr, "quenvara: this session has no store deadline: %s\n", error.what());
    return quenvara::runSession(input, store, console);
  }
  console.setOutputListener(&*watch);
  return quenvara::runSession(input, store, console, &*watch);
}

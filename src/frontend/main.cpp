// Quenvara: a console storage service. Takes no arguments; the dialogue is standard input and
// output.
#include <unistd.h>

#include <csignal>

#include "console/console.h"
#include "frontend/command_loop.h"
#include "frontend/stop_signal.h"
#include "store/item_path.h"

int main() {
  // A reader that has gone away must end the session through a failed write, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  quenvara::catchStopSignal(STDOUT_FILENO);
  quenvara::LineReader input(STDIN_FILENO);
  quenvara::Console console(STDOUT_FILENO);
  const quenvara::Store store(quenvara::storeDirectory);
  return quenvara::runSession(input, store, console);
}

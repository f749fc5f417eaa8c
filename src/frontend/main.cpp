// Quenvara: a console storage service. Takes no arguments; the dialogue is standard input and
// output.
#include <unistd.h>

#include <csignal>

#include "frontend/command_loop.h"
#include "frontend/console.h"

int main() {
  // A reader that has gone away must end the session through a failed write, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  quenvara::LineReader input(STDIN_FILENO);
  quenvara::Console console(STDOUT_FILENO);
  return quenvara::runSession(input, console);
}

#include "frontend/command_loop.h"

#include <new>

#include "console/text.h"
#include "frontend/command_table.h"
#include "frontend/stop_signal.h"

namespace quenvara {
namespace {

constexpr int FAILURE_STATUS = 1;

}  // namespace

int commandLoop(LineReader& input, const Store& store, Console& console) {
  SplitLine split;
  std::string_view line;
  for (;;) {
    waitingForLine(true);
    // A stop that came during the last command ends the session now that its reply is out.
    if (stopRequested()) {
      exitCommand({}, store, console);
      console.flush();
      return 0;
    }
    const LineReader::Status status = input.next(line);
    waitingForLine(false);
    switch (status) {
      case LineReader::Status::LINE:
        try {
          splitCommandLine(line, split);
          dispatchCommand(COMMANDS, split.command, split.arguments, store, console);
        } catch (const std::bad_alloc&) {
          // The session's memory limit, reached by this command alone: the next may fit.
          split = {};
          console.replyLine("Error: not enough memory for this command");
        }
        break;
      case LineReader::Status::TOO_LONG:
        console.replyLine(
            "Error: the line is too long for this session's memory; it was discarded");
        break;
      case LineReader::Status::END:
        exitCommand({}, store, console);
        break;
      case LineReader::Status::ERROR:
        console.replyLine("Error: cannot read standard input: " + errorReason(input.error()));
        console.flush();
        return FAILURE_STATUS;
    }
    if (!console.flush()) return FAILURE_STATUS;
    if (console.ended()) return 0;
  }
}

int runSession(LineReader& input, const Store& store, Console& console) {
  console.replyLine("Welcome to Quenvara");
  if (!console.flush()) return FAILURE_STATUS;
  return commandLoop(input, store, console);
}

}  // namespace quenvara

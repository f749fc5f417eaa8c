#include "frontend/command_loop.h"

#include <new>

#include "console/text.h"
#include "frontend/command_table.h"

namespace quenvara {
namespace {

constexpr int FAILURE_STATUS = 1;

}  // namespace

int commandLoop(LineReader& input, const Store& store, Console& console) {
  SplitLine split;
  std::string_view line;
  for (;;) {
    switch (input.next(line)) {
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

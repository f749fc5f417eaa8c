#include "frontend/command_loop.h"

#include <new>
#include <system_error>

#include "console/text.h"
#include "frontend/command_table.h"
#include "frontend/session_end.h"
#include "frontend/stop_signal.h"

namespace quenvara {
namespace {

// Why the output failed.
int outputEnd(const Console& console) {
  return console.overdue() ? sessionEnd::REPLY_DEADLINE : sessionEnd::OUTPUT_LOST;
}

// Why the input failed: the client reset the connection, or there was no memory to read with.
int inputEnd(std::error_code error) {
  if (error == std::errc::connection_reset || error == std::errc::broken_pipe ||
      error == std::errc::timed_out)
    return sessionEnd::OUTPUT_LOST;
  return error == std::errc::not_enough_memory ? sessionEnd::OUT_OF_MEMORY : sessionEnd::FAILURE;
}

// What the process exits with: the reason itself for a session of the service, which reports it;
// otherwise 0 for an ordinary end and 1 for a failure.
int exitStatus(const LineReader& input, int reason) {
  if (input.deadlines().any()) return reason;
  return reason == sessionEnd::EXIT || reason == sessionEnd::END_OF_INPUT ||
                 reason == sessionEnd::IDLE || reason == sessionEnd::STOPPED
             ? 0
             : sessionEnd::FAILURE;
}

int loop(LineReader& input, const Store& store, Console& console, CommandWatch* watch) {
  SplitLine split;
  std::string_view line;
  int ending = sessionEnd::EXIT;
  for (;;) {
    waitingForLine(true);
    // A stop that came during the last command ends the session now that its reply is out.
    if (stopRequested()) {
      exitCommand({}, store, console);
      console.flush();
      return sessionEnd::STOPPED;
    }
    const LineReader::Status status = input.next(line);
    waitingForLine(false);
    switch (status) {
      case LineReader::Status::LINE:
        try {
          splitCommandLine(line, split);
          if (watch != nullptr) watch->commandBegins();
          dispatchCommand(COMMANDS, split.command, split.arguments, store, console);
          if (watch != nullptr) watch->commandEnds();
        } catch (const std::bad_alloc&) {
          if (watch != nullptr) watch->commandEnds();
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
        ending = sessionEnd::END_OF_INPUT;
        exitCommand({}, store, console);
        break;
      case LineReader::Status::IDLE:
        // An idle client is told goodbye, as at the end of its input.
        ending = sessionEnd::IDLE;
        exitCommand({}, store, console);
        break;
      case LineReader::Status::OVERDUE:
        console.replyLine("Error: the line was not complete in time; the session ends");
        return console.flush() ? sessionEnd::LINE_DEADLINE : outputEnd(console);
      case LineReader::Status::ERROR:
        console.replyLine("Error: cannot read standard input: " + errorReason(input.error()));
        console.flush();
        return inputEnd(input.error());
    }
    const bool written = console.flush();
    // A client that has closed its side may have closed both: its Goodbye. not arriving does not
    // change why the session ended.
    if (console.ended()) return written || ending != sessionEnd::EXIT ? ending : outputEnd(console);
    if (!written) return outputEnd(console);
  }
}

}  // namespace

int commandLoop(LineReader& input, const Store& store, Console& console, CommandWatch* watch) {
  return exitStatus(input, loop(input, store, console, watch));
}

int runSession(LineReader& input, const Store& store, Console& console, CommandWatch* watch) {
  console.replyLine("Welcome to Quenvara");
  if (!console.flush()) return exitStatus(input, outputEnd(console));
  return commandLoop(input, store, console, watch);
}

}  // namespace quenvara

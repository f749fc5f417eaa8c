// The session: one command per input line, each carried out to its end, replies included, before
// the next line is read.
#pragma once

#include "console/console.h"
#include "frontend/command_watch.h"
#include "store/item_path.h"

namespace quenvara {

// Runs commands from input until `exit` or the end of input, which both answer "Goodbye." and give
// status 0. Returns the process's exit status: 1 if standard input could not be read (after an
// "Error: " line) or the output could not be written. With deadlines on the input (a session of
// quenvara-serve), the status is instead the reason the session ended (frontend/session_end.h),
// and a line not complete in time ends the session after an "Error: " line. A SIGTERM caught by
// catchStopSignal (stop_signal.h) ends it after the command in progress, with "Goodbye.". The store
// commands work on store. A watch, if given, is told when each command begins and ends.
int commandLoop(LineReader& input, const Store& store, Console& console,
                CommandWatch* watch = nullptr);

// The whole session as the program runs it: the banner, then commandLoop.
int runSession(LineReader& input, const Store& store, Console& console,
               CommandWatch* watch = nullptr);

}  // namespace quenvara

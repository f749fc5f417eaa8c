// SIGTERM, as systemd sends it to stop the service, ends a session between two commands, never in
// the middle of one: a command in progress is carried out to its end, reply included, and the
// session then answers "Goodbye." and ends, with status 0 as at the end of input (a session of the
// service gives the status that tells its acceptor why, frontend/session_end.h). A session waiting
// for its next line ends at once the same way; a line it has not finished reading is not carried
// out.
#pragma once

namespace quenvara {

// Catches SIGTERM for the session whose replies go to outputFd; the session then exits with
// exitStatus. Throws std::system_error when the handler cannot be installed.
void catchStopSignal(int outputFd, int exitStatus);

// Marks the wait for the next line (true) and its end (false). Call with true before asking whether
// a stop is due, so that a signal in between cannot be missed.
void waitingForLine(bool waiting);

// True once SIGTERM came while a command was in progress.
bool stopRequested();

}  // namespace quenvara

// Why a session of the service ended. A session started by quenvara-serve (its input a socket
// carrying the service's deadlines) tells the acceptor through its exit status, so that the end
// can be recorded; a session started any other way exits with 0 at `exit` and at the end of input,
// and with FAILURE otherwise. Header only: quenvara-serve reads the statuses without linking the
// session's code.
#pragma once

namespace quenvara::sessionEnd {

inline constexpr int EXIT = 0;             // the exit command
inline constexpr int FAILURE = 1;          // the input could not be read
inline constexpr int END_OF_INPUT = 3;     // the client closed its side
inline constexpr int IDLE = 4;             // no line begun within the idle time
inline constexpr int LINE_DEADLINE = 5;    // a line not complete within the transfer deadline
inline constexpr int REPLY_DEADLINE = 6;   // a reply not taken within the transfer deadline
inline constexpr int OUT_OF_MEMORY = 7;    // no memory left even to read input
inline constexpr int OUTPUT_LOST = 8;      // the client went away (reset, or a reply not written)
inline constexpr int STOPPED = 9;          // SIGTERM: the service is stopping
inline constexpr int STORE_DEADLINE = 10;  // a command waited on the store past the deadline

}  // namespace quenvara::sessionEnd

// A reload of the service (SIGHUP) hands the accept loop over to the acceptor's program file as it
// is now, in the same process: a package upgrade that has replaced the programs serves every new
// connection with the new ones, while every running session goes on, still a child of this process
// and still counted against the limits, until it ends by itself.
//
// The process replaces its image with execv() of its own command line: the listening sockets stay
// where systemd put them (descriptors SD_LISTEN_FDS_START, 3, onwards, handed on as LISTEN_PID and
// LISTEN_FDS, as systemd hands them), and the running sessions go along in QUENVARA_SERVE_SESSIONS,
// one "PID=SOURCE" per session, separated by ";" (a source is an address or empty, and holds
// neither character).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "serve/limits.h"

namespace quenvara::serve {

// The environment variable that carries the sessions over.
inline constexpr char SESSIONS_VARIABLE[] = "QUENVARA_SERVE_SESSIONS";

std::string encodeSessions(const std::map<long, std::string>& sessions);
// Entries that cannot be read are left out.
std::map<long, std::string> decodeSessions(std::string_view text);

// Counts the sessions a previous image of this process handed over, and clears the variable so that
// no session inherits it.
void adoptSessions(SessionTable& sessions);

// Replaces this process's image with its own program file and command line, taking the listening
// sockets and the sessions along. Returns only if that failed, with the reason; the process then
// goes on serving as it was.
std::string handOver(const std::vector<int>& listeners, const SessionTable& sessions);

}  // namespace quenvara::serve

// quenvara-serve: the accept loop behind quenvara.service. systemd hands it the listening sockets
// (Accept=no); for every connection it starts one session of the console program with the
// connection as standard input and output, within these limits (options.h sets them, limits.h
// counts them):
//
// - at most maxSessions sessions at once, and at most perSource from one source: an IPv4 address,
//   or an IPv6 network (a /64 by default, which one host may hold whole). Loopback and local
//   (AF_UNIX) peers are not counted per source: behind an SSH tunnel every client is 127.0.0.1;
// - at most connectBurst connections at once from one source, then connectRate a second (a token
//   bucket); a connection over it gets its line at once, without a session being started;
// - a connection over a limit gets one line, "Error: too many ..., try again later" (words.h), and
//   is closed; so does one whose session cannot be started;
// - each connection carries the idle time as SO_RCVTIMEO and the transfer deadline (a line must
//   arrive, a reply be taken, within it) as SO_SNDTIMEO, which the session program reads and keeps
//   (console/console.h);
// - with proxyLocal, a connection on an AF_UNIX listener (the local socket of the TLS front) must
//   begin with a PROXY protocol header (proxy.h) naming the TLS client's address, which then
//   counts as the peer's, so that TLS clients are limited like plain ones.
//
// Every ended session and every refusal is recorded (journal.h, words.h). It never ends on a flood
// or a failed accept, which it waits out without polling that listener; SIGTERM or SIGINT end it
// (systemd then ends the sessions of the service's control group); SIGHUP hands it over to its
// program file as it is now, sessions and all (handover.h); SIGUSR1 and SIGUSR2 are ignored.
#pragma once

#include <vector>

#include "serve/options.h"

namespace quenvara::serve {

// Serves the listening sockets (listenFds(), each found servable by notServable()) until SIGTERM
// or SIGINT, counting the sessions a previous image handed over. Returns the exit status: 0 after
// SIGTERM or SIGINT; 1 when the process cannot be set up (a signal, the signalfd, a listener) or
// the loop fails (poll(), a listener closed under it), told on standard error.
int run(const Options& options, const std::vector<int>& listeners);

}  // namespace quenvara::serve

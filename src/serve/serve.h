// quenvara-serve: the accept loop behind quenvara.service. systemd hands it the listening sockets
// (Accept=no); for every connection it starts one session of the console program with the
// connection as standard input and output, within these limits:
//
// - at most maxSessions sessions at once, and at most perSource from one source: an IPv4 address,
//   or an IPv6 network (a /64 by default, which one host may hold whole). Loopback and local
//   (AF_UNIX) peers are not counted per source: behind an SSH tunnel every client is 127.0.0.1;
// - at most connectBurst connections at once from one source, then connectRate a second (a token
//   bucket); a connection over it gets its line at once, without a session being started;
// - a connection over a limit gets one line, "Error: too many ..., try again later", and is
//   closed; so does one whose session cannot be started;
// - each connection carries the idle time as SO_RCVTIMEO and the transfer deadline (a line must
//   arrive, a reply be taken, within it) as SO_SNDTIMEO, which the session program reads and keeps
//   (console/console.h);
// - with proxyLocal, a connection on an AF_UNIX listener (the local socket of the TLS front) must
//   begin with a PROXY protocol header naming the TLS client's address, which then counts as the
//   peer's, so that TLS clients are limited like plain ones.
//
// Every ended session and every refusal is recorded (journal.h). It never ends on a flood or a
// failed accept, which it waits out without polling that listener; SIGTERM or SIGINT end it
// (systemd then ends the sessions of the service's control group); SIGHUP hands it over to its
// program file as it is now, sessions and all (handover.h); SIGUSR1 and SIGUSR2 are ignored.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "serve/limits.h"

namespace quenvara::serve {

struct Options {
  std::size_t maxSessions = 64;
  // 0: no limit per source.
  std::size_t perSource = 8;
  Prefixes prefixes;
  // Connections per second from one source, 0 for no limit; and how many at once.
  std::size_t connectRate = 10;
  std::size_t connectBurst = 30;
  // 0: none.
  std::chrono::milliseconds idleTime = std::chrono::minutes(5);
  std::chrono::milliseconds transferDeadline = std::chrono::minutes(1);
  bool proxyLocal = false;
  // The session program and its arguments.
  std::vector<std::string> program;
};

// The command line without the program name (see usage()). Returns the options or a one-line
// reason.
std::variant<Options, std::string> parseOptions(const std::vector<std::string_view>& args);
std::string_view usage();

// The listening sockets systemd passed (the sd_listen_fds protocol: LISTEN_PID names this process,
// LISTEN_FDS counts descriptors from 3). Takes the two values as found in the environment (null if
// unset); returns the descriptors, or an empty list if none were passed to this process.
std::vector<int> listenFds(const char* listenPid, const char* listenFds, long ownPid);

// Why fd cannot be served (not a socket, not a stream socket, not listening), or empty if it can.
std::string notServable(int fd);

// The sessions running now, by process id, and how many each source holds.
class SessionTable {
 public:
  enum class Verdict { ADMIT, TOO_MANY, TOO_MANY_FROM_SOURCE };

  explicit SessionTable(const Options& options)
      : maxSessions_(options.maxSessions), perSource_(options.perSource) {}

  Verdict check(const std::string& source) const;
  void add(long pid, const std::string& source);
  // Forgets an ended session; unknown ids are ignored.
  void remove(long pid);
  std::size_t size() const { return sources_.size(); }
  // Every running session's source, by process id.
  const std::map<long, std::string>& sessions() const { return sources_; }

 private:
  std::size_t maxSessions_;
  std::size_t perSource_;
  std::map<long, std::string> sources_;
  std::map<std::string, std::size_t> perSourceCount_;
};

// Why a connection was refused.
enum class Refusal { TOO_MANY, TOO_MANY_FROM_SOURCE, CONNECT_RATE, CANNOT_START, BAD_PROXY_HEADER };

// The line a refused client gets ("Error: ... try again later"), and the reason's name in records.
std::string_view refusalLine(Refusal refusal);
std::string_view refusalName(Refusal refusal);

// How an ended session's wait status reads in its record ("exit", "idle", "signal", ...).
std::string endReason(int waitStatus);

// Serves the listening sockets until SIGTERM or SIGINT, counting the sessions a previous image
// handed over. Returns the exit status.
int run(const Options& options, const std::vector<int>& listeners);

}  // namespace quenvara::serve

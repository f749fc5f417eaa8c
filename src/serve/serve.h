// quenvara-serve: the accept loop behind quenvara.service. systemd hands it the listening socket
// (Accept=no); for every connection it starts one session of the console program with the
// connection as standard input and output, within these limits:
//
// - at most maxSessions sessions at once, and at most perSource from one remote address, where
//   loopback and local (AF_UNIX) peers are not counted per source: behind an SSH or TLS tunnel
//   every client is 127.0.0.1, and the tunnel is the one that can tell its clients apart;
// - a connection over a limit gets one line, "Error: too many sessions, try again later" (or
//   "... from your address ..."), and is closed; so does one whose session cannot be started;
// - each connection carries SO_RCVTIMEO and SO_SNDTIMEO of idleTime, which the console program
//   turns into the end of an idle session and the end of one whose reader has stopped reading.
//
// It never ends on a flood or a failed accept; SIGTERM or SIGINT end it (systemd then ends the
// sessions of the service's control group).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quenvara::serve {

struct Options {
  std::size_t maxSessions = 64;
  // 0: no limit per source.
  std::size_t perSource = 8;
  // 0: no time-outs on the connection.
  std::chrono::milliseconds idleTime = std::chrono::minutes(5);
  // The session program and its arguments.
  std::vector<std::string> program;
};

// The command line without the program name: [--max-sessions=N] [--per-source=N] [--idle=TIME]
// PROGRAM [ARG...], TIME being a number of seconds or a number with ms, s, min or h. Returns the
// options or a one-line reason.
std::variant<Options, std::string> parseOptions(const std::vector<std::string_view>& args);

// The listening sockets systemd passed (the sd_listen_fds protocol: LISTEN_PID names this process,
// LISTEN_FDS counts descriptors from 3). Takes the two values as found in the environment (null if
// unset); returns the descriptors, or an empty list if none were passed to this process.
std::vector<int> listenFds(const char* listenPid, const char* listenFds, long ownPid);

// What a peer is counted as: its address, or the empty string for loopback and local peers, which
// are not limited per source.
std::string sourceOf(const sockaddr_storage& peer, socklen_t length);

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

 private:
  std::size_t maxSessions_;
  std::size_t perSource_;
  std::map<long, std::string> sources_;
  std::map<std::string, std::size_t> perSourceCount_;
};

// The reply to a connection that is refused for this verdict (an "Error: " line), empty for admit.
std::string_view refusal(SessionTable::Verdict verdict);

// Serves the listening sockets until SIGTERM or SIGINT. Returns the exit status.
int run(const Options& options, const std::vector<int>& listeners);

}  // namespace quenvara::serve

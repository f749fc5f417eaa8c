// quenvara-serve's command line, and the listening sockets systemd passes it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "serve/limits.h"

namespace quenvara::serve {

// What the command line sets; the defaults are the service's.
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
  // Where to keep the counts (metrics_file.h); empty: nowhere.
  std::string metricsFile;
  // The session program and its arguments.
  std::vector<std::string> program;
};

// The command line without the program name (see usage()). Returns the options or a one-line
// reason.
std::variant<Options, std::string> parseOptions(const std::vector<std::string_view>& args);
std::string_view usage();

// The most listening sockets taken from systemd; LISTEN_FDS beyond it are left alone.
inline constexpr std::size_t MAX_LISTEN_FDS = 1024;

// The listening sockets systemd passed (the sd_listen_fds protocol: LISTEN_PID names this process,
// LISTEN_FDS counts descriptors from SD_LISTEN_FDS_START, which is 3). Takes the two values as
// found in the environment (null if unset); returns the descriptors in order, at most
// MAX_LISTEN_FDS, or an empty list if none were passed to this process.
std::vector<int> listenFds(const char* listenPid, const char* listenFds, long ownPid);

// Why fd cannot be served (not a socket, not a stream socket, not listening), or empty if it can.
std::string notServable(int fd);

}  // namespace quenvara::serve

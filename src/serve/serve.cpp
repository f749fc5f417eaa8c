// The acceptor's set-up and event loop (server.h): signals through a signalfd, poll() over it, the
// listeners and the held connections, and a hand-over on SIGHUP.
#include "serve/serve.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "serve/handover.h"
#include "serve/server.h"

namespace quenvara::serve {
namespace {

// Tells which set-up call failed and why (errno); returns false for the caller to hand on.
bool failed(const char* call) {
  std::fprintf(stderr, "quenvara-serve: %s: %s\n", call, std::strerror(errno));
  return false;
}

// Signals an administrator may send by habit (a status dump) must not end every session with the
// acceptor, nor a client gone while written to end the acceptor.
bool ignoreSignals() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  if (sigemptyset(&ignore.sa_mask) != 0) return failed("sigemptyset");
  for (int ignored : {SIGUSR1, SIGUSR2, SIGPIPE})
    if (sigaction(ignored, &ignore, nullptr) != 0) return failed("sigaction");
  return true;
}

// The signals the loop reads rather than takes (a session's end, the end of the acceptor, and
// SIGHUP, a reload, which hands it over to its program file as it is now: handover.h): blocks them
// and sets fd to a signalfd that reads them. False once a failure is told.
bool readSignals(int& fd) {
  sigset_t handled;
  if (sigemptyset(&handled) != 0) return failed("sigemptyset");
  for (int signal : {SIGCHLD, SIGTERM, SIGINT, SIGHUP})
    if (sigaddset(&handled, signal) != 0) return failed("sigaddset");
  if (sigprocmask(SIG_BLOCK, &handled, nullptr) != 0) return failed("sigprocmask");
  fd = signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);
  return fd >= 0 || failed("signalfd");
}

}  // namespace

Server::Server(const Options& options, const std::vector<int>& listeners)
    : options_(options),
      sessions_(options),
      spawner_(options),
      rate_(static_cast<double>(options.connectRate), static_cast<double>(options.connectBurst)),
      refusals_(SUMMARY_INTERVAL),
      acceptFailures_(SUMMARY_INTERVAL),
      listenerFds_(listeners),
      metrics_(options.maxSessions,
               std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                   .count()) {
  for (int fd : listeners) {
    sockaddr_storage own{};
    socklen_t length = sizeof own;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&own), &length) != 0) own.ss_family = AF_UNSPEC;
    listeners_.push_back({fd, own.ss_family == AF_UNIX});
  }
}

// Sessions must not inherit the listening sockets, and accept() must never block the loop: a
// listener that cannot be made so is not served.
bool Server::setUpListeners() {
  for (const auto& listener : listeners_) {
    const int fd = listener.fd;
    const int flags = fcntl(fd, F_GETFL);
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || flags < 0 ||
        fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
      std::fprintf(stderr, "quenvara-serve: cannot set up listening socket %d: %s\n", fd,
                   std::strerror(errno));
      return false;
    }
  }
  return true;
}

bool Server::setUp() {
  if (!ignoreSignals() || !readSignals(signals_) || !setUpListeners()) return false;
  adoptSessions(sessions_);
  metrics_.setRunning(sessions_.size());
  // Only now: the writer's thread must inherit the blocked signals.
  if (!options_.metricsFile.empty()) {
    metricsFile_.emplace(options_.metricsFile, metrics_);
    metricsFile_->start();
  }
  return true;
}

void Server::preparePoll(Clock::time_point now) {
  polled_.fds.assign(1, {signals_, POLLIN, 0});
  polled_.listeners.clear();
  std::optional<Clock::time_point> wake;
  auto wakeAt = [&wake](Clock::time_point when) {
    if (!wake || when < *wake) wake = when;
  };
  for (auto& listener : listeners_) {
    if (listener.pausedUntil > now) {
      wakeAt(listener.pausedUntil);
      continue;
    }
    polled_.fds.push_back({listener.fd, POLLIN, 0});
    polled_.listeners.push_back(&listener);
  }
  polled_.firstHeld = polled_.fds.size();
  for (auto& held : held_) {
    wakeAt(held.until);
    if (held.waitingForHeader) polled_.fds.push_back({held.fd, POLLIN, 0});
  }
  if (auto due = refusals_.due()) wakeAt(*due);
  if (auto due = acceptFailures_.due()) wakeAt(*due);
  polled_.timeout = -1;
  if (wake)
    polled_.timeout = static_cast<int>(
        std::clamp<long long>(std::chrono::ceil<std::chrono::milliseconds>(*wake - now).count(), 0,
                              std::chrono::milliseconds(MAX_POLL_WAIT).count()));
}

// Returns the exit status once SIGTERM or SIGINT has come.
std::optional<int> Server::takeSignals(Clock::time_point now) {
  signalfd_siginfo info;
  bool ended = false;
  bool reload = false;
  while (read(signals_, &info, sizeof info) == sizeof info) {
    if (info.ssi_signo == SIGHUP)
      reload = true;
    else if (info.ssi_signo == SIGCHLD)
      ended = true;
    else
      return 0;
  }
  if (reload) {
    reap(now);
    // The new image starts its counts again; these are the last of this one's.
    tellAllSummaries(now);
    if (metricsFile_) metricsFile_->stop();
    // Returns only if the new image could not be started; this one then serves on.
    std::fprintf(stderr, "quenvara-serve: %s\n", handOver(listenerFds_, sessions_).c_str());
    if (metricsFile_) metricsFile_->start();
  }
  if (ended) {
    reap(now);
    // A descriptor or a process may be free again.
    for (auto& listener : listeners_) listener.pausedUntil = {};
    serveWaiting(now);
  }
  return std::nullopt;
}

// Held connections whose PROXY header has come on, in the order polled: admitting them may add to
// held_, so they are found again by descriptor.
void Server::readHeaders(Clock::time_point now) {
  std::vector<int> readable;
  for (std::size_t i = polled_.firstHeld; i < polled_.fds.size(); ++i)
    if (polled_.fds[i].revents != 0) readable.push_back(polled_.fds[i].fd);
  for (int fd : readable) {
    for (auto& held : held_)
      if (held.fd == fd && held.waitingForHeader) {
        readHeader(held, now);
        break;
      }
  }
  std::erase_if(held_, [](const Held& held) { return held.fd < 0; });
}

// Accepts on every listener polled ready; returns the exit status if one was closed under it.
std::optional<int> Server::acceptReady(Clock::time_point now) {
  for (std::size_t i = 1; i < polled_.firstHeld; ++i) {
    if (polled_.fds[i].revents & (POLLIN | POLLERR | POLLHUP))
      acceptFrom(*polled_.listeners[i - 1], now);
    if (polled_.fds[i].revents & POLLNVAL) {
      std::fprintf(stderr, "quenvara-serve: a listening socket was closed\n");
      return 1;
    }
  }
  return std::nullopt;
}

int Server::run() {
  if (!setUp()) return 1;
  const int status = loop();
  tellAllSummaries(Clock::now());
  if (metricsFile_) metricsFile_->stop();
  return status;
}

int Server::loop() {
  for (;;) {
    preparePoll(Clock::now());
    if (poll(polled_.fds.data(), polled_.fds.size(), polled_.timeout) < 0 && errno != EINTR) {
      std::fprintf(stderr, "quenvara-serve: poll: %s\n", std::strerror(errno));
      return 1;
    }
    const auto now = Clock::now();
    if (polled_.fds[0].revents & POLLIN)
      if (auto status = takeSignals(now)) return *status;
    readHeaders(now);
    if (auto status = acceptReady(now)) return *status;
    expire(now);
    tellSummaries(now);
  }
}

int run(const Options& options, const std::vector<int>& listeners) {
  Server server(options, listeners);
  return server.run();
}

}  // namespace quenvara::serve

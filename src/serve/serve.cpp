#include "serve/serve.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>

extern char** environ;

namespace quenvara::serve {
namespace {

std::optional<std::size_t> parseCount(std::string_view text) {
  std::size_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<std::chrono::milliseconds> parseTime(std::string_view text) {
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  auto number = parseCount(text.substr(0, digits));
  if (!number) return std::nullopt;
  std::string_view unit = text.substr(digits);
  std::size_t scale = 0;
  if (unit == "ms") scale = 1;
  if (unit.empty() || unit == "s") scale = 1000;
  if (unit == "min") scale = 60 * 1000;
  if (unit == "h") scale = 60 * 60 * 1000;
  // A day is plenty; the bound keeps the timeval below far from overflow.
  if (scale == 0 || *number > 24 * 60 * 60 * 1000 / scale) return std::nullopt;
  return std::chrono::milliseconds(static_cast<long long>(*number * scale));
}

}  // namespace

std::variant<Options, std::string> parseOptions(const std::vector<std::string_view>& args) {
  Options options;
  std::size_t i = 0;
  for (; i < args.size() && args[i].starts_with("--"); ++i) {
    std::string_view arg = args[i];
    if (arg == "--") {
      ++i;
      break;
    }
    auto equals = arg.find('=');
    std::string_view name = arg.substr(0, equals);
    std::string_view value = equals == std::string_view::npos ? "" : arg.substr(equals + 1);
    std::string bad = "invalid value in " + std::string(arg);
    if (name == "--max-sessions") {
      auto count = parseCount(value);
      if (!count || *count == 0) return bad + " (a count of at least 1)";
      options.maxSessions = *count;
    } else if (name == "--per-source") {
      auto count = parseCount(value);
      if (!count) return bad + " (a count, 0 for no limit)";
      options.perSource = *count;
    } else if (name == "--idle") {
      auto time = parseTime(value);
      if (!time) return bad + " (seconds, or a number with ms, s, min or h; at most a day)";
      options.idleTime = *time;
    } else {
      return "unknown option " + std::string(arg);
    }
  }
  if (i == args.size()) return std::string("no session program given");
  options.program.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return options;
}

std::vector<int> listenFds(const char* listenPid, const char* listenFds, long ownPid) {
  if (listenPid == nullptr || listenFds == nullptr) return {};
  auto pid = parseCount(listenPid);
  auto count = parseCount(listenFds);
  if (!pid || !count || static_cast<long>(*pid) != ownPid) return {};
  constexpr int first = 3;  // SD_LISTEN_FDS_START
  std::vector<int> fds;
  for (std::size_t n = 0; n < *count && n < 1024; ++n) fds.push_back(first + static_cast<int>(n));
  return fds;
}

std::string sourceOf(const sockaddr_storage& peer, socklen_t length) {
  char text[INET6_ADDRSTRLEN] = {};
  if (peer.ss_family == AF_INET && length >= sizeof(sockaddr_in)) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(peer);
    if ((ntohl(in.sin_addr.s_addr) >> 24) == 127) return {};
    inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    return text;
  }
  if (peer.ss_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(peer);
    if (IN6_IS_ADDR_LOOPBACK(&in6.sin6_addr)) return {};
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
      sockaddr_storage v4{};
      auto& in = reinterpret_cast<sockaddr_in&>(v4);
      in.sin_family = AF_INET;
      std::memcpy(&in.sin_addr, &in6.sin6_addr.s6_addr[12], 4);
      return sourceOf(v4, sizeof(sockaddr_in));
    }
    inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    return text;
  }
  return {};
}

SessionTable::Verdict SessionTable::check(const std::string& source) const {
  if (sources_.size() >= maxSessions_) return Verdict::TOO_MANY;
  if (perSource_ != 0 && !source.empty()) {
    auto found = perSourceCount_.find(source);
    if (found != perSourceCount_.end() && found->second >= perSource_)
      return Verdict::TOO_MANY_FROM_SOURCE;
  }
  return Verdict::ADMIT;
}

void SessionTable::add(long pid, const std::string& source) {
  sources_[pid] = source;
  if (!source.empty()) ++perSourceCount_[source];
}

void SessionTable::remove(long pid) {
  auto found = sources_.find(pid);
  if (found == sources_.end()) return;
  if (!found->second.empty()) {
    auto count = perSourceCount_.find(found->second);
    if (--count->second == 0) perSourceCount_.erase(count);
  }
  sources_.erase(found);
}

std::string_view refusal(SessionTable::Verdict verdict) {
  switch (verdict) {
    case SessionTable::Verdict::TOO_MANY:
      return "Error: too many sessions, try again later\n";
    case SessionTable::Verdict::TOO_MANY_FROM_SOURCE:
      return "Error: too many sessions from your address, try again later\n";
    case SessionTable::Verdict::ADMIT:
      break;
  }
  return {};
}

namespace {

// A refused connection gets its line without waiting: a client that does not read must not
// stall the loop, and a fresh socket's send buffer always has room for one line.
void refuse(int connection, std::string_view line) {
  (void)send(connection, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  shutdown(connection, SHUT_WR);
  // Closing with unread input resets the connection, which can overtake the line on its way:
  // read what the client has sent so far (commands typed ahead), without waiting for more.
  char discard[4096];
  for (int round = 0; round < 16; ++round) {
    if (recv(connection, discard, sizeof discard, MSG_DONTWAIT) <= 0) break;
  }
  close(connection);
}

void setTimeouts(int connection, std::chrono::milliseconds idle) {
  if (idle.count() == 0) return;
  timeval time{};
  time.tv_sec = static_cast<time_t>(idle.count() / 1000);
  time.tv_usec = static_cast<suseconds_t>(idle.count() % 1000 * 1000);
  if (setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &time, sizeof time) != 0 ||
      setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &time, sizeof time) != 0)
    std::fprintf(stderr, "quenvara-serve: cannot set the idle time-out: %s\n",
                 std::strerror(errno));
}

class Spawner {
 public:
  explicit Spawner(const Options& options) {
    for (const auto& word : options.program) argv_.push_back(const_cast<char*>(word.c_str()));
    argv_.push_back(nullptr);
    error_ = posix_spawnattr_init(&attributes_);
    if (error_ != 0) return;
    initialised_ = true;
    // The session starts with no blocked signal and every signal at its default, whatever this
    // process has done with them.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    for (int result :
         {posix_spawnattr_setsigmask(&attributes_, &none),
          posix_spawnattr_setsigdefault(&attributes_, &all),
          posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF)})
      if (error_ == 0) error_ = result;
  }
  ~Spawner() {
    if (initialised_) posix_spawnattr_destroy(&attributes_);
  }
  Spawner(const Spawner&) = delete;
  Spawner& operator=(const Spawner&) = delete;

  // Starts the program with the connection (close-on-exec) as its standard input and output;
  // standard error stays this process's (the journal). Returns the process id or -errno; a session
  // whose signal set-up could not be made is never started without it.
  long start(int connection) {
    if (error_ != 0) return -error_;
    posix_spawn_file_actions_t actions;
    if (int error = posix_spawn_file_actions_init(&actions); error != 0) return -error;
    int error = posix_spawn_file_actions_adddup2(&actions, connection, STDIN_FILENO);
    if (error == 0) error = posix_spawn_file_actions_adddup2(&actions, connection, STDOUT_FILENO);
    pid_t pid = 0;
    if (error == 0)
      error = posix_spawn(&pid, argv_[0], &actions, &attributes_, argv_.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return error == 0 ? pid : -error;
  }

 private:
  std::vector<char*> argv_;
  posix_spawnattr_t attributes_;
  bool initialised_ = false;
  int error_ = 0;
};

}  // namespace

int run(const Options& options, const std::vector<int>& listeners) {
  sigset_t handled;
  sigemptyset(&handled);
  sigaddset(&handled, SIGCHLD);
  sigaddset(&handled, SIGTERM);
  sigaddset(&handled, SIGINT);
  sigprocmask(SIG_BLOCK, &handled, nullptr);
  int signals = signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signals < 0) {
    std::fprintf(stderr, "quenvara-serve: signalfd: %s\n", std::strerror(errno));
    return 1;
  }
  std::vector<pollfd> polled{{signals, POLLIN, 0}};
  for (int fd : listeners) {
    // Sessions must not inherit the listening sockets, and accept() must never block the loop:
    // a listener that cannot be made so is not served.
    int flags = fcntl(fd, F_GETFL);
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || flags < 0 ||
        fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
      std::fprintf(stderr, "quenvara-serve: cannot set up listening socket %d: %s\n", fd,
                   std::strerror(errno));
      return 1;
    }
    polled.push_back({fd, POLLIN, 0});
  }

  SessionTable sessions(options);
  Spawner spawner(options);
  auto reap = [&sessions] {
    int status = 0;
    for (pid_t pid; (pid = waitpid(-1, &status, WNOHANG)) > 0;) sessions.remove(pid);
  };
  bool resourcesShort = false;
  for (;;) {
    // Out of descriptors or memory, accepting again at once would spin: wait for a session to end
    // or a little while.
    int timeout = resourcesShort ? 100 : -1;
    resourcesShort = false;
    if (poll(polled.data(), polled.size(), timeout) < 0 && errno != EINTR) {
      std::fprintf(stderr, "quenvara-serve: poll: %s\n", std::strerror(errno));
      return 1;
    }
    if (polled[0].revents & POLLIN) {
      signalfd_siginfo info;
      while (read(signals, &info, sizeof info) == sizeof info) {
        if (info.ssi_signo != SIGCHLD) return 0;
      }
      reap();
    }
    for (std::size_t i = 1; i < polled.size(); ++i) {
      if (!(polled[i].revents & POLLIN)) continue;
      // A bounded batch per wake-up, so that ended sessions are reaped between bursts.
      for (int batch = 0; batch < 64; ++batch) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        int connection =
            accept4(polled[i].fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (connection < 0) {
          if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            std::fprintf(stderr, "quenvara-serve: accept: %s\n", std::strerror(errno));
            resourcesShort = true;
          }
          // EAGAIN: all taken; ECONNABORTED and the like: that one client's loss.
          break;
        }
        std::string source = sourceOf(peer, length);
        auto verdict = sessions.check(source);
        if (verdict != SessionTable::Verdict::ADMIT) {
          // A client that got its Goodbye may reconnect before its old session's end has been
          // noticed: count again with every ended session reaped.
          reap();
          verdict = sessions.check(source);
        }
        if (verdict != SessionTable::Verdict::ADMIT) {
          refuse(connection, refusal(verdict));
          continue;
        }
        setTimeouts(connection, options.idleTime);
        long pid = spawner.start(connection);
        if (pid < 0) {
          std::fprintf(stderr, "quenvara-serve: cannot start %s: %s\n", options.program[0].c_str(),
                       std::strerror(static_cast<int>(-pid)));
          refuse(connection, "Error: cannot start a session, try again later\n");
          resourcesShort = true;
          break;
        }
        sessions.add(pid, source);
        close(connection);
      }
    }
  }
}

}  // namespace quenvara::serve

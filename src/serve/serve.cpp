#include "serve/serve.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <optional>

#include "frontend/session_end.h"
#include "serve/handover.h"
#include "serve/journal.h"
#include "serve/proxy.h"

extern char** environ;

namespace quenvara::serve {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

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

std::string_view usage() {
  return "usage: quenvara-serve [--max-sessions=N] [--per-source=N] [--ipv4-prefix=BITS]\n"
         "       [--ipv6-prefix=BITS] [--connect-rate=N] [--connect-burst=N] [--idle=TIME]\n"
         "       [--deadline=TIME] [--proxy-local] PROGRAM [ARG...]\n";
}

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
    auto count = parseCount(value);
    auto time = parseTime(value);
    constexpr std::string_view timeForm =
        " (seconds, or a number with ms, s, min or h; at most a day)";
    if (name == "--max-sessions") {
      if (!count || *count == 0) return bad + " (a count of at least 1)";
      options.maxSessions = *count;
    } else if (name == "--per-source") {
      if (!count) return bad + " (a count, 0 for no limit)";
      options.perSource = *count;
    } else if (name == "--ipv4-prefix") {
      if (!count || *count < 1 || *count > 32) return bad + " (bits, 1 to 32)";
      options.prefixes.ipv4 = static_cast<unsigned>(*count);
    } else if (name == "--ipv6-prefix") {
      if (!count || *count < 1 || *count > 128) return bad + " (bits, 1 to 128)";
      options.prefixes.ipv6 = static_cast<unsigned>(*count);
    } else if (name == "--connect-rate") {
      if (!count || *count > 1000000) return bad + " (connections a second, 0 for no limit)";
      options.connectRate = *count;
    } else if (name == "--connect-burst") {
      if (!count || *count == 0 || *count > 1000000) return bad + " (a count of at least 1)";
      options.connectBurst = *count;
    } else if (name == "--idle") {
      if (!time) return bad + std::string(timeForm);
      options.idleTime = *time;
    } else if (name == "--deadline") {
      if (!time) return bad + std::string(timeForm);
      options.transferDeadline = *time;
    } else if (arg == "--proxy-local") {
      options.proxyLocal = true;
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

std::string notServable(int fd) {
  struct stat status {};
  if (fstat(fd, &status) != 0) return std::string("not open (") + std::strerror(errno) + ")";
  if (!S_ISSOCK(status.st_mode)) return "not a socket";
  int type = 0;
  int listening = 0;
  socklen_t length = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM)
    return "not a stream socket";
  length = sizeof listening;
  if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || listening == 0)
    return "a socket that is not listening (Accept=no is needed)";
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

std::string_view refusalLine(Refusal refusal) {
  switch (refusal) {
    case Refusal::TOO_MANY:
      return "Error: too many sessions, try again later\n";
    case Refusal::TOO_MANY_FROM_SOURCE:
      return "Error: too many sessions from your address, try again later\n";
    case Refusal::CONNECT_RATE:
      return "Error: too many connections from your address, try again later\n";
    case Refusal::CANNOT_START:
    case Refusal::BAD_PROXY_HEADER:
      break;
  }
  return "Error: cannot start a session, try again later\n";
}

std::string_view refusalName(Refusal refusal) {
  switch (refusal) {
    case Refusal::TOO_MANY:
      return "too-many-sessions";
    case Refusal::TOO_MANY_FROM_SOURCE:
      return "too-many-from-source";
    case Refusal::CONNECT_RATE:
      return "connect-rate";
    case Refusal::CANNOT_START:
      return "cannot-start";
    case Refusal::BAD_PROXY_HEADER:
      return "bad-proxy-header";
  }
  return "unknown";
}

std::string endReason(int waitStatus) {
  if (WIFSIGNALED(waitStatus)) return "signal";
  if (!WIFEXITED(waitStatus)) return "unknown";
  switch (WEXITSTATUS(waitStatus)) {
    case sessionEnd::EXIT:
      return "exit";
    case sessionEnd::FAILURE:
      return "input-error";
    case sessionEnd::END_OF_INPUT:
      return "end-of-input";
    case sessionEnd::IDLE:
      return "idle";
    case sessionEnd::LINE_DEADLINE:
      return "line-deadline";
    case sessionEnd::REPLY_DEADLINE:
      return "reply-deadline";
    case sessionEnd::OUT_OF_MEMORY:
      return "memory";
    case sessionEnd::OUTPUT_LOST:
      return "connection-lost";
    case sessionEnd::STOPPED:
      return "stopped";
    case sessionEnd::STORE_DEADLINE:
      return "store-deadline";
    default:
      break;
  }
  return "status-" + std::to_string(WEXITSTATUS(waitStatus));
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

timeval timevalOf(std::chrono::milliseconds time) {
  timeval value{};
  value.tv_sec = static_cast<time_t>(time.count() / 1000);
  value.tv_usec = static_cast<suseconds_t>(time.count() % 1000 * 1000);
  return value;
}

// The session reads its idle time and transfer deadline from these (console/console.h).
void setDeadlines(int connection, const Options& options) {
  const timeval idle = timevalOf(options.idleTime);
  const timeval transfer = timevalOf(options.transferDeadline);
  if (setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle) != 0 ||
      setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &transfer, sizeof transfer) != 0)
    std::fprintf(stderr, "quenvara-serve: cannot set the time limits of a session: %s\n",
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

// Who is at the other end of a connection, as far as the limits and the records go.
struct Peer {
  std::string source;  // what the limits count; empty: loopback or local
  std::string address;
  unsigned port = 0;
  std::string_view transport;  // "plain", "tls" or "local"
};

struct Listener {
  int fd;
  bool local;                       // an AF_UNIX socket
  Clock::time_point pausedUntil{};  // after a failed accept
};

// A connection accepted but not yet served: waiting for its PROXY header, or for a slot that an
// ending session is about to free.
struct Held {
  int fd;
  Peer peer;
  bool waitingForHeader;
  Clock::time_point until;
  std::string header;  // the header's bytes read so far
};

struct Running {
  Peer peer;
  Clock::time_point started;
};

// How long a connection over a limit waits for a session to end before it is refused: a client
// that reconnects at once after its Goodbye. may be faster than its old session's exit.
constexpr auto SLOT_GRACE = 500ms;
constexpr std::size_t MAX_HELD = 64;
constexpr auto HEADER_TIME = 3s;
// A failed accept (out of descriptors or memory) is not retried before this, unless a session
// ends first.
constexpr auto ACCEPT_PAUSE = 250ms;
constexpr auto SUMMARY_INTERVAL = 10s;

// Errors of accept() that cost one client its connection and say nothing of the listener (the
// network errors that Linux passes on from the new connection, a firewall's EPERM).
bool clientsLoss(int error) {
  switch (error) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

std::vector<Field> peerFields(const Peer& peer) {
  return {{"PEER", peer.address},
          {"PEER_PORT", std::to_string(peer.port)},
          {"TRANSPORT", std::string(peer.transport)}};
}

class Server {
 public:
  Server(const Options& options, const std::vector<int>& listeners)
      : options_(options),
        sessions_(options),
        spawner_(options),
        rate_(static_cast<double>(options.connectRate), static_cast<double>(options.connectBurst)),
        refusals_(SUMMARY_INTERVAL),
        acceptFailures_(SUMMARY_INTERVAL) {
    for (int fd : listeners) {
      sockaddr_storage own{};
      socklen_t length = sizeof own;
      if (getsockname(fd, reinterpret_cast<sockaddr*>(&own), &length) != 0)
        own.ss_family = AF_UNSPEC;
      listeners_.push_back({fd, own.ss_family == AF_UNIX});
    }
  }

  int run();

 private:
  void acceptFrom(Listener& listener, Clock::time_point now);
  void readHeader(Held& held, Clock::time_point now);
  void admit(int fd, const Peer& peer, Clock::time_point now);
  void start(int fd, const Peer& peer, Clock::time_point now);
  void refuse(int fd, const Peer& peer, Refusal why, Clock::time_point now);
  void reap(Clock::time_point now);
  void serveWaiting(Clock::time_point now);
  void expire(Clock::time_point now);
  void tellSummaries(Clock::time_point now);

  const Options& options_;
  SessionTable sessions_;
  Spawner spawner_;
  ConnectRate rate_;
  Summary refusals_;
  Summary acceptFailures_;
  std::vector<Listener> listeners_;
  std::deque<Held> held_;
  std::map<long, Running> running_;
};

void Server::refuse(int fd, const Peer& peer, Refusal why, Clock::time_point now) {
  serve::refuse(fd, refusalLine(why));
  const std::string name(refusalName(why));
  // One record for the first refusal after a quiet while; a storm is counted and told per
  // interval.
  if (refusals_.note(name, now)) {
    auto fields = peerFields(peer);
    fields.push_back({"REFUSAL", name});
    record(LOG_NOTICE, "refused a connection: " + name, fields);
  }
}

void Server::start(int fd, const Peer& peer, Clock::time_point now) {
  setDeadlines(fd, options_);
  long pid = spawner_.start(fd);
  if (pid < 0) {
    std::fprintf(stderr, "quenvara-serve: cannot start %s: %s\n", options_.program[0].c_str(),
                 std::strerror(static_cast<int>(-pid)));
    refuse(fd, peer, Refusal::CANNOT_START, now);
    // Out of processes or memory: starting the next at once would fail the same way.
    for (auto& listener : listeners_) listener.pausedUntil = now + ACCEPT_PAUSE;
    return;
  }
  sessions_.add(pid, peer.source);
  running_[pid] = {peer, now};
  close(fd);
}

void Server::admit(int fd, const Peer& peer, Clock::time_point now) {
  // The rate first: a storm from one source costs a read and a write, never a process.
  if (!rate_.allow(peer.source, now)) return refuse(fd, peer, Refusal::CONNECT_RATE, now);
  auto verdict = sessions_.check(peer.source);
  if (verdict != SessionTable::Verdict::ADMIT) {
    reap(now);
    verdict = sessions_.check(peer.source);
  }
  if (verdict == SessionTable::Verdict::ADMIT) return start(fd, peer, now);
  // A slot that a session is about to free (its client has had its Goodbye. and reconnected):
  // wait a moment for it rather than refuse.
  if (held_.size() < MAX_HELD) {
    held_.push_back({fd, peer, false, now + SLOT_GRACE, {}});
    return;
  }
  refuse(fd, peer,
         verdict == SessionTable::Verdict::TOO_MANY ? Refusal::TOO_MANY
                                                    : Refusal::TOO_MANY_FROM_SOURCE,
         now);
}

void Server::acceptFrom(Listener& listener, Clock::time_point now) {
  // A bounded batch per wake-up, so that ended sessions are reaped between bursts.
  for (int batch = 0; batch < 64; ++batch) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    int fd = accept4(listener.fd, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK) return;  // all taken
      if (clientsLoss(error)) continue;
      // Out of descriptors or memory, or a socket gone wrong: the listener stays readable, so
      // poll it again only after a pause, or once a session ends.
      listener.pausedUntil = now + ACCEPT_PAUSE;
      std::string reason = std::strerror(error);
      if (acceptFailures_.note(reason, now))
        record(LOG_WARNING, "accept failed: " + reason + "; waiting before accepting again",
               {{"ACCEPT_ERROR", reason}});
      return;
    }
    if (listener.local && options_.proxyLocal) {
      if (held_.size() >= MAX_HELD) {
        refuse(fd, {"", "local", 0, "tls"}, Refusal::TOO_MANY, now);
        continue;
      }
      held_.push_back({fd, {"", "local", 0, "tls"}, true, now + HEADER_TIME, {}});
      readHeader(held_.back(), now);
      continue;
    }
    Peer peer{sourceOf(address, length, options_.prefixes), addressText(address, length),
              portOf(address, length), listener.local ? "local" : "plain"};
    admit(fd, peer, now);
  }
}

// Reads as much of the PROXY header as has come, and never a byte past it: what follows is the
// session's.
void Server::readHeader(Held& held, Clock::time_point now) {
  unsigned char bytes[PROXY_HEADER_MAX];
  std::memcpy(bytes, held.header.data(), held.header.size());
  ssize_t got = recv(held.fd, bytes + held.header.size(), sizeof bytes - held.header.size(),
                     MSG_PEEK | MSG_DONTWAIT);
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (got <= 0) {
    // Gone before its header: nobody to answer.
    close(held.fd);
    held.fd = -1;
    return;
  }
  const std::size_t total = held.header.size() + static_cast<std::size_t>(got);
  ProxyHeader header = parseProxyHeader({bytes, total});
  const std::size_t take = header.result == ProxyHeader::Result::COMPLETE
                               ? header.length - held.header.size()
                               : static_cast<std::size_t>(got);
  if (header.result != ProxyHeader::Result::INVALID) {
    // Consume the header bytes just peeked: a partial header is kept here, so that poll() does
    // not report the same bytes again and again.
    char discard[PROXY_HEADER_MAX];
    if (recv(held.fd, discard, take, MSG_DONTWAIT) != static_cast<ssize_t>(take))
      header.result = ProxyHeader::Result::INVALID;
    else
      held.header.append(discard, take);
  }
  if (header.result == ProxyHeader::Result::INCOMPLETE && total < sizeof bytes) return;
  const int fd = held.fd;
  held.fd = -1;
  // Not from a front that sends the header (stunnel's protocol = proxy): recorded as a refusal.
  if (header.result != ProxyHeader::Result::COMPLETE)
    return refuse(fd, held.peer, Refusal::BAD_PROXY_HEADER, now);
  Peer peer{"", "local", 0, "tls"};
  if (header.peer.ss_family != AF_UNSPEC) {
    peer.source = sourceOf(header.peer, header.peerLength, options_.prefixes);
    peer.address = addressText(header.peer, header.peerLength);
    peer.port = portOf(header.peer, header.peerLength);
  }
  admit(fd, peer, now);
}

void Server::reap(Clock::time_point now) {
  int status = 0;
  for (pid_t pid; (pid = waitpid(-1, &status, WNOHANG)) > 0;) {
    sessions_.remove(pid);
    const auto found = running_.find(pid);
    const bool known = found != running_.end();
    // A session handed over by a reload is recorded too, without the peer and the start, which
    // stayed with the image that started it.
    std::vector<Field> fields = known ? peerFields(found->second.peer) : std::vector<Field>{};
    const std::string reason = endReason(status);
    fields.push_back({"END", reason});
    if (known)
      fields.push_back(
          {"DURATION_MS", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             now - found->second.started)
                                             .count())});
    if (WIFSIGNALED(status)) {
      const char* name = sigabbrev_np(WTERMSIG(status));
      fields.push_back({"SIGNAL", name != nullptr ? std::string("SIG") + name
                                                  : std::to_string(WTERMSIG(status))});
    }
    record(WIFSIGNALED(status) ? LOG_WARNING : LOG_INFO, "session ended: " + reason, fields);
    if (known) running_.erase(found);
  }
}

// After sessions have ended: connections waiting for a slot, in the order they came.
void Server::serveWaiting(Clock::time_point now) {
  std::deque<Held> still;
  while (!held_.empty()) {
    Held held = std::move(held_.front());
    held_.pop_front();
    if (held.waitingForHeader || held.fd < 0) {
      still.push_back(std::move(held));
      continue;
    }
    if (sessions_.check(held.peer.source) == SessionTable::Verdict::ADMIT)
      start(held.fd, held.peer, now);
    else
      still.push_back(std::move(held));
  }
  held_ = std::move(still);
}

void Server::expire(Clock::time_point now) {
  bool due = false;
  for (const Held& held : held_) due = due || (held.fd >= 0 && now >= held.until);
  if (!due) return;
  reap(now);
  for (Held& held : held_) {
    if (held.fd < 0 || now < held.until) continue;
    const int fd = held.fd;
    held.fd = -1;
    if (held.waitingForHeader) {
      refuse(fd, held.peer, Refusal::BAD_PROXY_HEADER, now);
    } else {
      auto verdict = sessions_.check(held.peer.source);
      if (verdict == SessionTable::Verdict::ADMIT)
        start(fd, held.peer, now);
      else
        refuse(fd, held.peer,
               verdict == SessionTable::Verdict::TOO_MANY ? Refusal::TOO_MANY
                                                          : Refusal::TOO_MANY_FROM_SOURCE,
               now);
    }
  }
  std::erase_if(held_, [](const Held& held) { return held.fd < 0; });
}

std::string countsText(const std::map<std::string, std::size_t>& counts, std::size_t& total) {
  std::string text;
  total = 0;
  for (const auto& [reason, count] : counts) {
    text += (text.empty() ? "" : ", ") + std::to_string(count) + " " + reason;
    total += count;
  }
  return text;
}

void Server::tellSummaries(Clock::time_point now) {
  std::size_t total = 0;
  if (auto counts = refusals_.take(now); !counts.empty()) {
    std::string text = countsText(counts, total);
    std::vector<Field> fields{{"REFUSED", std::to_string(total)}};
    for (const auto& [reason, count] : counts) {
      std::string name = "REFUSED_" + reason;
      std::replace(name.begin(), name.end(), '-', '_');
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
      fields.push_back({name, std::to_string(count)});
    }
    record(LOG_WARNING,
           "refused " + std::to_string(total) + " more connections in " +
               std::to_string(SUMMARY_INTERVAL.count()) + " s: " + text,
           fields);
  }
  if (auto counts = acceptFailures_.take(now); !counts.empty()) {
    std::string text = countsText(counts, total);
    record(LOG_WARNING,
           "accept failed " + std::to_string(total) + " more times in " +
               std::to_string(SUMMARY_INTERVAL.count()) + " s: " + text,
           {{"ACCEPT_FAILURES", std::to_string(total)}});
  }
}

int Server::run() {
  // Signals an administrator may send by habit (a status dump) must not end every session with
  // the acceptor; SIGHUP, a reload, hands it over to its program file as it is now (handover.h).
  for (int ignored : {SIGUSR1, SIGUSR2, SIGPIPE}) signal(ignored, SIG_IGN);
  sigset_t handled;
  sigemptyset(&handled);
  sigaddset(&handled, SIGCHLD);
  sigaddset(&handled, SIGTERM);
  sigaddset(&handled, SIGINT);
  sigaddset(&handled, SIGHUP);
  sigprocmask(SIG_BLOCK, &handled, nullptr);
  int signals = signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signals < 0) {
    std::fprintf(stderr, "quenvara-serve: signalfd: %s\n", std::strerror(errno));
    return 1;
  }
  for (const auto& listener : listeners_) {
    // Sessions must not inherit the listening sockets, and accept() must never block the loop:
    // a listener that cannot be made so is not served.
    const int fd = listener.fd;
    const int flags = fcntl(fd, F_GETFL);
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || flags < 0 ||
        fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
      std::fprintf(stderr, "quenvara-serve: cannot set up listening socket %d: %s\n", fd,
                   std::strerror(errno));
      return 1;
    }
  }
  adoptSessions(sessions_);
  std::vector<int> listenerFds;
  for (const auto& listener : listeners_) listenerFds.push_back(listener.fd);
  std::vector<pollfd> polled;
  std::vector<Listener*> polledListeners;
  for (;;) {
    auto now = Clock::now();
    polled.assign(1, {signals, POLLIN, 0});
    polledListeners.clear();
    std::optional<Clock::time_point> wake;
    auto wakeAt = [&wake](Clock::time_point when) {
      if (!wake || when < *wake) wake = when;
    };
    for (auto& listener : listeners_) {
      if (listener.pausedUntil > now) {
        wakeAt(listener.pausedUntil);
        continue;
      }
      polled.push_back({listener.fd, POLLIN, 0});
      polledListeners.push_back(&listener);
    }
    const std::size_t firstHeld = polled.size();
    for (auto& held : held_) {
      wakeAt(held.until);
      if (held.waitingForHeader) polled.push_back({held.fd, POLLIN, 0});
    }
    if (auto due = refusals_.due()) wakeAt(*due);
    if (auto due = acceptFailures_.due()) wakeAt(*due);
    int timeout = -1;
    if (wake)
      timeout = static_cast<int>(std::clamp<long long>(
          std::chrono::ceil<std::chrono::milliseconds>(*wake - now).count(), 0, 60 * 60 * 1000));
    if (poll(polled.data(), polled.size(), timeout) < 0 && errno != EINTR) {
      std::fprintf(stderr, "quenvara-serve: poll: %s\n", std::strerror(errno));
      return 1;
    }
    now = Clock::now();
    if (polled[0].revents & POLLIN) {
      signalfd_siginfo info;
      bool ended = false;
      bool reload = false;
      while (read(signals, &info, sizeof info) == sizeof info) {
        if (info.ssi_signo == SIGHUP)
          reload = true;
        else if (info.ssi_signo == SIGCHLD)
          ended = true;
        else
          return 0;
      }
      if (reload) {
        reap(now);
        // Returns only if the new image could not be started; this one then serves on.
        std::fprintf(stderr, "quenvara-serve: %s\n", handOver(listenerFds, sessions_).c_str());
      }
      if (ended) {
        reap(now);
        // A descriptor or a process may be free again.
        for (auto& listener : listeners_) listener.pausedUntil = {};
        serveWaiting(now);
      }
    }
    // Held connections first, in the order polled: admitting them may add to held_.
    std::vector<int> readable;
    for (std::size_t i = firstHeld; i < polled.size(); ++i)
      if (polled[i].revents != 0) readable.push_back(polled[i].fd);
    for (int fd : readable) {
      for (auto& held : held_)
        if (held.fd == fd && held.waitingForHeader) {
          readHeader(held, now);
          break;
        }
    }
    std::erase_if(held_, [](const Held& held) { return held.fd < 0; });
    for (std::size_t i = 1; i < firstHeld; ++i) {
      if (polled[i].revents & (POLLIN | POLLERR | POLLHUP))
        acceptFrom(*polledListeners[i - 1], now);
      if (polled[i].revents & POLLNVAL) {
        std::fprintf(stderr, "quenvara-serve: a listening socket was closed\n");
        return 1;
      }
    }
    expire(now);
    tellSummaries(now);
  }
}

}  // namespace

int run(const Options& options, const std::vector<int>& listeners) {
  Server server(options, listeners);
  return server.run();
}

}  // namespace quenvara::serve

// What becomes of each connection: accepted, held for its PROXY header or for a slot, started as a
// session or refused; and each session's end (server.h).
#include <errno.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "serve/proxy.h"
#include "serve/server.h"

namespace quenvara::serve {
namespace {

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

// What a connection over a session limit is refused for.
Refusal refusalFor(SessionTable::Verdict verdict) {
  return verdict == SessionTable::Verdict::TOO_MANY ? Refusal::TOO_MANY
                                                    : Refusal::TOO_MANY_FROM_SOURCE;
}

}  // namespace

void Server::refuse(int fd, const Peer& peer, Refusal why, Clock::time_point now) {
  sendRefusal(fd, refusalLine(why));
  // Every refusal, whether recorded alone or summed up with its storm.
  metrics_.refused(why);
  // One record for the first refusal after a quiet while; a storm is counted and told per
  // interval.
  if (refusals_.note(std::string(refusalName(why)), now)) recordRefusal(peer, why);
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
  metrics_.started(peer.transport == "tls" ? Transport::TLS : Transport::PLAIN);
  metrics_.setRunning(sessions_.size());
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
  refuse(fd, peer, refusalFor(verdict), now);
}

void Server::acceptFrom(Listener& listener, Clock::time_point now) {
  for (int batch = 0; batch < ACCEPT_BATCH; ++batch) {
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
      metrics_.acceptFailed();
      if (acceptFailures_.note(reason, now)) recordAcceptFailure(reason);
      return;
    }
    if (listener.local && options_.proxyLocal) {
      if (held_.size() >= MAX_HELD) {
        refuse(fd, tlsFrontPeer(), Refusal::TOO_MANY, now);
        continue;
      }
      held_.push_back({fd, tlsFrontPeer(), true, now + HEADER_TIME, {}});
      readHeader(held_.back(), now);
      continue;
    }
    admit(fd, peerAt(address, length, options_.prefixes, listener.local ? "local" : "plain"), now);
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
  // A header that names no client (LOCAL, UNKNOWN) leaves the connection the front's own.
  admit(fd,
        header.peer.ss_family == AF_UNSPEC
            ? tlsFrontPeer()
            : peerAt(header.peer, header.peerLength, options_.prefixes, "tls"),
        now);
}

void Server::reap(Clock::time_point now) {
  int status = 0;
  for (pid_t pid; (pid = waitpid(-1, &status, WNOHANG)) > 0;) {
    sessions_.remove(pid);
    const auto found = running_.find(pid);
    if (found == running_.end()) {
      // A session handed over by a reload.
      recordEnd(status, nullptr, {});
      metrics_.ended(endOf(status), std::nullopt);
      continue;
    }
    const auto ran =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - found->second.started);
    recordEnd(status, &found->second.peer, ran);
    metrics_.ended(endOf(status), ran);
    running_.erase(found);
  }
  metrics_.setRunning(sessions_.size());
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

// Held connections whose time is up: a missing PROXY header is refused; a connection waiting for a
// slot gets one if a session has ended meanwhile, and is refused otherwise.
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
      continue;
    }
    const auto verdict = sessions_.check(held.peer.source);
    if (verdict == SessionTable::Verdict::ADMIT)
      start(fd, held.peer, now);
    else
      refuse(fd, held.peer, refusalFor(verdict), now);
  }
  std::erase_if(held_, [](const Held& held) { return held.fd < 0; });
}

void Server::tellAllSummaries(Clock::time_point now) {
  std::chrono::seconds took{};
  if (auto counts = refusals_.takeAll(now, took); !counts.empty()) recordRefusals(counts, took);
  if (auto counts = acceptFailures_.takeAll(now, took); !counts.empty())
    recordAcceptFailures(counts, took);
}

void Server::tellSummaries(Clock::time_point now) {
  if (auto counts = refusals_.take(now); !counts.empty()) recordRefusals(counts, SUMMARY_INTERVAL);
  if (auto counts = acceptFailures_.take(now); !counts.empty())
    recordAcceptFailures(counts, SUMMARY_INTERVAL);
}

}  // namespace quenvara::serve

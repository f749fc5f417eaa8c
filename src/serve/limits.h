// What quenvara-serve counts a connection against: its source (an address, or a network for IPv6,
// where one host holds a whole /64), a connection rate per source, and the sessions running now,
// in all and per source.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quenvara::serve {

// How many leading bits of a peer's address make its source: IPv4 peers (and IPv4-mapped IPv6
// ones) by ipv4 bits, other IPv6 peers by ipv6 bits.
struct Prefixes {
  unsigned ipv4 = 32;
  unsigned ipv6 = 64;
};

// What a peer is counted as: its network in the form "2001:db8:1:2::/64" ("192.0.2.7" for a whole
// IPv4 address), or the empty string for loopback and local peers, which are not limited per
// source: behind an SSH tunnel every client is 127.0.0.1, and the tunnel is the one that can tell
// its clients apart.
std::string sourceOf(const sockaddr_storage& peer, socklen_t length, Prefixes prefixes = {});

// The peer's address and port as text, for the administrator ("192.0.2.7", "2001:db8::1", "local"
// for an AF_UNIX peer); port 0 where there is none.
std::string addressText(const sockaddr_storage& peer, socklen_t length);
unsigned portOf(const sockaddr_storage& peer, socklen_t length);

// Who is at the other end of a connection, as far as the limits and the records go.
struct Peer {
  std::string source;  // what the limits count (sourceOf); empty: loopback or local
  std::string address;
  unsigned port = 0;
  std::string_view transport;  // "plain", "tls" or "local"
};

// The peer at address, arrived over transport: its source by prefixes, its address and port.
Peer peerAt(const sockaddr_storage& address, socklen_t length, Prefixes prefixes,
            std::string_view transport);

// A connection from the TLS front's local socket whose PROXY header names no client (or has not
// been read yet): local, not counted per source, and recorded as "tls".
Peer tlsFrontPeer();

// A token bucket per source: a source may connect burst times at once, then perSecond times a
// second. Buckets that have filled up again are forgotten, so memory follows the sources seen in
// the last few seconds; past maxSources buckets (a spread of networks larger than that within
// burst / perSecond seconds) new sources are let through rather than kept.
class ConnectRate {
 public:
  using Clock = std::chrono::steady_clock;

  // perSecond 0: no limit.
  ConnectRate(double perSecond, double burst, std::size_t maxSources = 65536)
      : perSecond_(perSecond), burst_(burst), maxSources_(maxSources) {}

  // Takes one token from source's bucket; false if there was none. The empty source (loopback,
  // local) is never limited.
  bool allow(const std::string& source, Clock::time_point now);
  std::size_t sources() const { return buckets_.size(); }

 private:
  struct Bucket {
    double tokens;
    Clock::time_point last;
  };
  double refilled(const Bucket& bucket, Clock::time_point now) const;
  void forgetFull(Clock::time_point now);

  double perSecond_;
  double burst_;
  std::size_t maxSources_;
  std::unordered_map<std::string, Bucket> buckets_;
  Clock::time_point lastSweep_{};
};

struct Options;

// The sessions running now, by process id, and how many each source holds.
class SessionTable {
 public:
  enum class Verdict { ADMIT, TOO_MANY, TOO_MANY_FROM_SOURCE };

  // Takes its limits from options' maxSessions and perSource (options.h).
  explicit SessionTable(const Options& options);

  // Whether one more session from source fits both limits; the empty source (loopback, local)
  // counts against the total only.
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

}  // namespace quenvara::serve

// What quenvara-serve counts a connection against: its source (an address, or a network for IPv6,
// where one host holds a whole /64), and a connection rate per source.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <string>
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

}  // namespace quenvara::serve

/*
 * Turns a peer's socket address into the source string it is counted under, and decides by that
 * string whether a connection may come in. ConnectRate and SessionTable both use it as their key,
 * so peers in one network share a bucket and a session count, and the empty string passes both
 * per-source limits. allow() spends its token at once, while check() reserves nothing: an admitted
 * session counts only after add(), until remove() is called with the same pid. Neither class
 * locks.
 */
#include "serve/limits.h"

#include <arpa/inet.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>

#include "serve/options.h"

namespace quenvara::serve {
namespace {

// Clears every bit after the first bits of an address of size bytes.
void keepLeadingBits(unsigned char* address, std::size_t size, unsigned bits) {
  for (std::size_t byte = 0; byte < size; ++byte) {
    const std::size_t first = byte * 8;
    // For 20 bits, bytes 0 and 1 are kept whole. Byte 2 starts at bit 16 and keeps 4: 0xFF00 >> 4
    // is 0x0FF0, whose low byte 0xF0 is the mask. Byte 3 keeps 0 bits, so its mask is 0x00.
    if (bits >= first + 8) continue;
    const unsigned kept = bits > first ? bits - static_cast<unsigned>(first) : 0;
    address[byte] = static_cast<unsigned char>(address[byte] & (0xFF00 >> kept));
  }
}

std::string networkText(int family, unsigned char* address, std::size_t size, unsigned bits) {
  const unsigned all = static_cast<unsigned>(size * 8);
  bits = std::min(bits, all);
  keepLeadingBits(address, size, bits);
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(family, address, text, sizeof text);
  std::string source = text;
  if (bits < all) {
    source.push_back('/');
    source += std::to_string(bits);
  }
  return source;
}

// The IPv4 address inside an IPv4-mapped IPv6 one, as an AF_INET peer.
bool unmapped(const sockaddr_storage& peer, socklen_t length, sockaddr_storage& v4) {
  // The length is checked before the cast, so that no bytes beyond those the caller vouches for
  // are read.
  if (peer.ss_family != AF_INET6 || length < sizeof(sockaddr_in6)) return false;
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(peer);
  if (!IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) return false;
  v4 = {};
  auto& in = reinterpret_cast<sockaddr_in&>(v4);
  in.sin_family = AF_INET;
  in.sin_port = in6.sin6_port;
  // The last four bytes are already in network order, as sin_addr needs them, so they are copied
  // without conversion.
  std::memcpy(&in.sin_addr, &in6.sin6_addr.s6_addr[12], 4);
  return true;
}

}  // namespace

std::string sourceOf(const sockaddr_storage& peer, socklen_t length, Prefixes prefixes) {
  sockaddr_storage v4;
  if (unmapped(peer, length, v4)) return sourceOf(v4, sizeof(sockaddr_in), prefixes);
  if (peer.ss_family == AF_INET && length >= sizeof(sockaddr_in)) {
    auto address = reinterpret_cast<const sockaddr_in&>(peer).sin_addr;
    if ((ntohl(address.s_addr) >> 24) == 127) return {};
    return networkText(AF_INET, reinterpret_cast<unsigned char*>(&address), 4, prefixes.ipv4);
  }
  if (peer.ss_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    auto address = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&address)) return {};
    return networkText(AF_INET6, address.s6_addr, 16, prefixes.ipv6);
  }
  return {};
}

std::string addressText(const sockaddr_storage& peer, socklen_t length) {
  sockaddr_storage v4;
  if (unmapped(peer, length, v4)) return addressText(v4, sizeof(sockaddr_in));
  char text[INET6_ADDRSTRLEN] = {};
  if (peer.ss_family == AF_INET && length >= sizeof(sockaddr_in))
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(peer).sin_addr, text, sizeof text);
  else if (peer.ss_family == AF_INET6 && length >= sizeof(sockaddr_in6))
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr, text, sizeof text);
  else
    return "local";
  return text;
}

unsigned portOf(const sockaddr_storage& peer, socklen_t length) {
  if (peer.ss_family == AF_INET && length >= sizeof(sockaddr_in))
    return ntohs(reinterpret_cast<const sockaddr_in&>(peer).sin_port);
  if (peer.ss_family == AF_INET6 && length >= sizeof(sockaddr_in6))
    return ntohs(reinterpret_cast<const sockaddr_in6&>(peer).sin6_port);
  return 0;
}

Peer peerAt(const sockaddr_storage& address, socklen_t length, Prefixes prefixes,
            std::string_view transport) {
  return {sourceOf(address, length, prefixes), addressText(address, length),
          portOf(address, length), transport};
}

Peer tlsFrontPeer() {
  return {"", "local", 0, "tls"};
}

double ConnectRate::refilled(const Bucket& bucket, Clock::time_point now) const {
  // No timer fills the buckets; the level is worked out from the time passed. With 2 tokens a
  // second, a burst of 5 and 1 token left, 1.5 seconds later there are 4, and after 10 seconds 5,
  // the cap.
  const double seconds = std::chrono::duration<double>(now - bucket.last).count();
  return std::min(burst_, bucket.tokens + std::max(seconds, 0.0) * perSecond_);
}

void ConnectRate::forgetFull(Clock::time_point now) {
  std::erase_if(buckets_, [&](const auto& entry) { return refilled(entry.second, now) >= burst_; });
  lastSweep_ = now;
}

bool ConnectRate::allow(const std::string& source, Clock::time_point now) {
  // Leaving here at a rate of 0 also keeps the division by perSecond_ below from dividing by zero.
  if (perSecond_ <= 0 || source.empty()) return true;
  // A full bucket says no more than a missing one: sweep them out now and then, so that sources
  // that have gone quiet cost nothing.
  if (now - lastSweep_ > std::chrono::duration<double>(burst_ / perSecond_ + 1)) forgetFull(now);
  auto found = buckets_.find(source);
  if (found == buckets_.end()) {
    // At the cap, a sweep outside the usual rhythm may free room; if it does not, the source gets
    // in without a bucket, and nothing is remembered of it.
    if (buckets_.size() >= maxSources_) forgetFull(now);
    if (buckets_.size() >= maxSources_) return true;
    found = buckets_.emplace(source, Bucket{burst_, now}).first;
  }
  Bucket& bucket = found->second;
  // Refill before moving last, which the refill measures from. A refused attempt takes nothing: a
  // bucket at 0.4 stays at 0.4 and goes on filling.
  bucket.tokens = refilled(bucket, now);
  bucket.last = now;
  if (bucket.tokens < 1) return false;
  bucket.tokens -= 1;
  return true;
}

SessionTable::SessionTable(const Options& options)
    : maxSessions_(options.maxSessions), perSource_(options.perSource) {}

SessionTable::Verdict SessionTable::check(const std::string& source) const {
  // The total is tested first, so it is the verdict given when both limits are reached.
  if (sources_.size() >= maxSessions_) return Verdict::TOO_MANY;
  if (perSource_ != 0 && !source.empty()) {
    auto found = perSourceCount_.find(source);
    if (found != perSourceCount_.end() && found->second >= perSource_)
      return Verdict::TOO_MANY_FROM_SOURCE;
  }
  return Verdict::ADMIT;
}

// The pid must not be in the table yet: the source's count rises with each call, while sources_
// keeps one entry per pid.
void SessionTable::add(long pid, const std::string& source) {
  sources_[pid] = source;
  if (!source.empty()) ++perSourceCount_[source];
}

void SessionTable::remove(long pid) {
  auto found = sources_.find(pid);
  if (found == sources_.end()) return;
  if (!found->second.empty()) {
    auto count = perSourceCount_.find(found->second);
    // Dropping a count at 0 keeps the map to sources with running sessions. The entry in sources_
    // goes last, because its string is needed for the lookup.
    if (--count->second == 0) perSourceCount_.erase(count);
  }
  sources_.erase(found);
}

}  // namespace quenvara::serve

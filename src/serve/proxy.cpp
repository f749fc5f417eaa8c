/*
 * Recognises a PROXY header at the start of a connection's bytes and extracts the client's address
 * from it. parseProxyHeader picks the version by the first byte, checks the fixed start and passes
 * the bytes to parseV1 (text) or parseV2 (binary). Nothing is kept between calls: after INCOMPLETE
 * the caller must pass all the bytes from the first one again, with the new ones added. Malformed
 * input is refused as soon as the bytes at hand show it, without waiting for the rest.
 */
#include "serve/proxy.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace quenvara::serve {
namespace {

using Result = ProxyHeader::Result;

constexpr unsigned char V2_SIGNATURE[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                            0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr std::string_view V1_PREFIX = "PROXY ";
// Counts the closing CR LF as well.
constexpr std::size_t V1_MAX = 107;

// A default ProxyHeader is already INVALID with no address. Returning a fresh one also drops a
// peer that was partly filled in before the fault was found.
ProxyHeader invalid() {
  return {};
}

ProxyHeader incomplete() {
  ProxyHeader header;
  header.result = Result::INCOMPLETE;
  return header;
}

// The peer stays zeroed with peerLength 0, so a header that names no client can be returned as it
// is.
ProxyHeader complete(std::size_t length) {
  ProxyHeader header;
  header.result = Result::COMPLETE;
  header.length = length;
  return header;
}

// True if bytes so far agree with the start of expected.
bool startsLike(std::span<const unsigned char> bytes, const unsigned char* expected,
                std::size_t size) {
  // Only the part both have is compared: "PRO" agrees with "PROXY ", and bytes beyond the expected
  // start are not looked at.
  const std::size_t n = std::min(bytes.size(), size);
  return std::memcmp(bytes.data(), expected, n) == 0;
}

// Each single space separates, so a doubled or trailing space yields an empty field, which the
// strict checks in parseV1 then trip over. There is at least one field even for empty text, which
// makes fields[0] valid there.
std::vector<std::string_view> splitSpaces(std::string_view text) {
  std::vector<std::string_view> fields;
  for (;;) {
    const auto space = text.find(' ');
    fields.push_back(text.substr(0, space));
    if (space == std::string_view::npos) return fields;
    text.remove_prefix(space + 1);
  }
}

bool parsePort(std::string_view text, unsigned& port) {
  // Five digits at most keep the number well within unsigned; "0" passes, "080" does not, and
  // 70000 falls to the range check below.
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return false;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  return error == std::errc() && end == text.data() + text.size() && port <= 65535;
}

ProxyHeader parseV1(std::span<const unsigned char> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const auto end = text.find("\r\n");
  if (end == std::string_view::npos) {
    // No line end yet: fine while the line is short enough and holds nothing it may not.
    if (text.size() >= V1_MAX) return invalid();
    // A CR as the very last byte is allowed, since its LF may come with the next read.
    for (std::size_t i = 0; i < text.size(); ++i)
      if (text[i] == '\n' || (text[i] == '\r' && i + 1 != text.size())) return invalid();
    return incomplete();
  }
  if (end + 2 > V1_MAX) return invalid();
  // The prefix was matched before the call and holds no CR LF, so end is at least its size and the
  // subtraction cannot wrap.
  const auto fields = splitSpaces(text.substr(V1_PREFIX.size(), end - V1_PREFIX.size()));
  ProxyHeader header = complete(end + 2);
  if (fields[0] == "UNKNOWN") return header;  // the rest of the line is to be ignored
  if (fields.size() != 5) return invalid();
  const int family = fields[0] == "TCP4" ? AF_INET : fields[0] == "TCP6" ? AF_INET6 : AF_UNSPEC;
  if (family == AF_UNSPEC) return invalid();
  unsigned sourcePort = 0;
  unsigned destinationPort = 0;
  // Room for an address of either family. The destination is parsed only to validate it and is
  // then dropped.
  unsigned char destination[16];
  // inet_pton needs a terminated string, which a view into the line is not.
  const std::string source(fields[1]);
  const std::string target(fields[2]);
  if (!parsePort(fields[3], sourcePort) || !parsePort(fields[4], destinationPort) ||
      inet_pton(family, target.c_str(), destination) != 1)
    return invalid();
  if (family == AF_INET) {
    auto& in = reinterpret_cast<sockaddr_in&>(header.peer);
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<uint16_t>(sourcePort));
    if (inet_pton(AF_INET, source.c_str(), &in.sin_addr) != 1) return invalid();
    header.peerLength = sizeof(sockaddr_in);
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(header.peer);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(static_cast<uint16_t>(sourcePort));
    if (inet_pton(AF_INET6, source.c_str(), &in6.sin6_addr) != 1) return invalid();
    header.peerLength = sizeof(sockaddr_in6);
  }
  return header;
}

ProxyHeader parseV2(std::span<const unsigned char> bytes) {
  // 12 bytes of signature, then version and command, family and transport, and a two-byte length,
  // high byte first.
  if (bytes.size() < 16) return incomplete();
  const unsigned version = bytes[12] >> 4;
  const unsigned command = bytes[12] & 0x0F;
  const unsigned family = bytes[13] >> 4;
  const unsigned transport = bytes[13] & 0x0F;
  const std::size_t length = (std::size_t{bytes[14]} << 8) | bytes[15];
  // Checked before waiting for the rest, so a length over the limit is refused at once and never
  // waited for.
  if (version != 2 || command > 1 || family > 3 || transport > 2 || 16 + length > PROXY_HEADER_MAX)
    return invalid();
  if (bytes.size() < 16 + length) return incomplete();
  ProxyHeader header = complete(16 + length);
  // LOCAL (the front's own connection), an unspecified family or a transport other than a stream:
  // no client address to count.
  if (command == 0 || transport != 1 || (family != 1 && family != 2)) return header;
  const unsigned char* block = bytes.data() + 16;
  if (family == 1) {
    // Two 4-byte addresses and two 2-byte ports make 12, with the source port at offset 8. A
    // longer block is fine: the extra bytes count in length but are not read.
    if (length < 12) return invalid();
    auto& in = reinterpret_cast<sockaddr_in&>(header.peer);
    in.sin_family = AF_INET;
    std::memcpy(&in.sin_addr, block, 4);
    // Already in network byte order, unlike the port parsed from text in parseV1, so no htons.
    std::memcpy(&in.sin_port, block + 8, 2);
    header.peerLength = sizeof(sockaddr_in);
  } else {
    // Here two 16-byte addresses come first, which puts the source port at 32 and the minimum at
    // 36.
    if (length < 36) return invalid();
    auto& in6 = reinterpret_cast<sockaddr_in6&>(header.peer);
    in6.sin6_family = AF_INET6;
    std::memcpy(&in6.sin6_addr, block, 16);
    std::memcpy(&in6.sin6_port, block + 32, 2);
    header.peerLength = sizeof(sockaddr_in6);
  }
  return header;
}

}  // namespace

ProxyHeader parseProxyHeader(std::span<const unsigned char> bytes) {
  if (bytes.empty()) return incomplete();
  // The two versions differ in their first byte (CR against 'P'), so one byte is enough to choose.
  if (bytes[0] == V2_SIGNATURE[0]) {
    if (!startsLike(bytes, V2_SIGNATURE, sizeof V2_SIGNATURE)) return invalid();
    return parseV2(bytes);
  }
  if (!startsLike(bytes, reinterpret_cast<const unsigned char*>(V1_PREFIX.data()),
                  V1_PREFIX.size()))
    return invalid();
  if (bytes.size() < V1_PREFIX.size()) return incomplete();
  return parseV1(bytes);
}

}  // namespace quenvara::serve

// The PROXY protocol header (versions 1 and 2) that a TLS front such as stunnel (protocol = proxy)
// sends first on each connection it hands on, naming its client's address. quenvara-serve reads it
// only on the local socket that the front alone may reach: on any other socket a client could name
// any address it likes.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <span>

namespace quenvara::serve {

struct ProxyHeader {
  enum class Result {
    COMPLETE,    // a valid header of length bytes
    INCOMPLETE,  // valid so far: more bytes are needed
    INVALID,     // not a header, or a malformed one
  };
  Result result = Result::INVALID;
  std::size_t length = 0;
  // The client's address and port; AF_UNSPEC when the header names none (LOCAL, UNKNOWN, or a
  // family other than TCP over IPv4 or IPv6): such a connection is counted as a local one.
  sockaddr_storage peer{};
  socklen_t peerLength = 0;
};

// The longest header read: a version 1 line is at most 107 bytes; a version 2 header at most this
// (TLVs included), which is far more than any front sends.
inline constexpr std::size_t PROXY_HEADER_MAX = 16 + 1024;

// Parses the header at the start of bytes (the first bytes of the connection). Strict: exact
// signatures and spacing, addresses of the named family, ports without leading zeros.
ProxyHeader parseProxyHeader(std::span<const unsigned char> bytes);

}  // namespace quenvara::serve

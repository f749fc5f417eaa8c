/*
 * Checks the server's decisions one by one, without opening a connection: reading options, naming
 * a peer's source, limiting connections and sessions, reading proxy headers, wording refusals and
 * ends, and writing metrics. A source name made from an address is the kind of key that the rate
 * limit and the session table count by, with the empty name standing for peers that have no such
 * limit. Rates and summaries take the current time as an argument, so the tests step through hours
 * without waiting. The metrics tests read the text back through samplesOf, which checks its format
 * on the way, and look values up with valueOf.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "frontend/session_end.h"
#include "serve/journal.h"
#include "serve/limits.h"
#include "serve/metrics.h"
#include "serve/metrics_file.h"
#include "serve/options.h"
#include "serve/proxy.h"
#include "serve/words.h"

namespace quenvara::serve {
namespace {

using namespace std::chrono_literals;

// parseOptions returns either the options or the reason for refusing them. A refusal is recorded
// here as a failure with its reason, and default options are returned, so the calling test goes on
// to its own comparisons instead of throwing on the wrong alternative.
Options parsed(std::vector<std::string_view> args) {
  auto result = parseOptions(args);
  if (auto* reason = std::get_if<std::string>(&result)) ADD_FAILURE() << *reason;
  return std::get_if<Options>(&result) ? std::get<Options>(result) : Options{};
}

TEST(ParseOptions, DefaultsAndEachOption) {
  // The first argument that is not an option begins the program to run, so a lone path leaves the
  // options at their defaults.
  Options defaults = parsed({"/usr/bin/quenvara"});
  EXPECT_EQ(defaults.maxSessions, 64u);
  EXPECT_EQ(defaults.perSource, 8u);
  EXPECT_EQ(defaults.idleTime, 5min);
  EXPECT_EQ(defaults.program, std::vector<std::string>{"/usr/bin/quenvara"});

  EXPECT_EQ(defaults.prefixes.ipv4, 32u);
  EXPECT_EQ(defaults.prefixes.ipv6, 64u);
  EXPECT_EQ(defaults.connectRate, 10u);
  EXPECT_EQ(defaults.connectBurst, 30u);
  EXPECT_EQ(defaults.transferDeadline, 1min);
  EXPECT_FALSE(defaults.proxyLocal);

  // The -- ends the server's own options, so --x after it goes to the program p as an argument. A
  // zero is accepted for --per-source and --connect-rate, where it means no limit.
  Options set =
      parsed({"--max-sessions=3", "--per-source=0", "--idle=1500ms", "--ipv4-prefix=24",
              "--ipv6-prefix=48", "--connect-rate=0", "--connect-burst=5", "--deadline=90s",
              "--proxy-local", "--metrics-file=/m/serve.prom", "--", "p", "--x"});
  EXPECT_EQ(set.maxSessions, 3u);
  EXPECT_EQ(set.perSource, 0u);
  EXPECT_EQ(set.idleTime, 1500ms);
  EXPECT_EQ(set.prefixes.ipv4, 24u);
  EXPECT_EQ(set.prefixes.ipv6, 48u);
  EXPECT_EQ(set.connectRate, 0u);
  EXPECT_EQ(set.connectBurst, 5u);
  EXPECT_EQ(set.transferDeadline, 90s);
  EXPECT_TRUE(set.proxyLocal);
  EXPECT_EQ(set.metricsFile, "/m/serve.prom");
  EXPECT_EQ(defaults.metricsFile, "");
  EXPECT_EQ(set.program, (std::vector<std::string>{"p", "--x"}));

  struct Case {
    std::string_view idle;
    std::chrono::milliseconds expected;
  };
  // A bare number is in seconds, and minutes are written min. 24h is accepted here and 25h refused
  // in the next test, while zero is a valid time.
  for (Case c : {Case{"30", 30s}, Case{"30s", 30s}, Case{"10min", 10min}, Case{"2h", 2h},
                 Case{"0", 0ms}, Case{"24h", 24h}}) {
    // The joined string is a temporary that the argument only views. It lives until the end of the
    // full expression, which covers both the parsing and the reading of idleTime.
    EXPECT_EQ(parsed({"--idle=" + std::string(c.idle), "p"}).idleTime, c.expected) << c.idle;
  }
}

// The first two lists name no program; the others have one and a single bad option. Among those,
// 5m fails because the unit is min, 99999999999999999999 is more than 64 bits hold, and the
// prefixes 33 and 129 are one longer than their addresses.
TEST(ParseOptions, RefusesWhatItCannotMean) {
  for (std::vector<std::string_view> args : {std::vector<std::string_view>{},
                                             {"--idle=5s"},
                                             {"--max-sessions=0", "p"},
                                             {"--max-sessions=-1", "p"},
                                             {"--per-source=", "p"},
                                             {"--idle=5 s", "p"},
                                             {"--idle=5m", "p"},
                                             {"--idle=25h", "p"},
                                             {"--idle=99999999999999999999", "p"},
                                             {"--deadline=1m", "p"},
                                             {"--ipv6-prefix=0", "p"},
                                             {"--ipv6-prefix=129", "p"},
                                             {"--ipv4-prefix=33", "p"},
                                             {"--connect-burst=0", "p"},
                                             {"--connect-rate=-1", "p"},
                                             {"--metrics-file=", "p"},
                                             {"--sessions=4", "p"}}) {
    // The message must not touch args[0] for the empty list, which has no first element.
    EXPECT_TRUE(std::holds_alternative<std::string>(parseOptions(args)))
        << (args.empty() ? "(nothing)" : args[0]);
  }
}

// The arguments are the process id the descriptors were meant for, their count, and this process's
// own id. As in systemd's socket activation, descriptors are numbered from 3, so a count of 2
// gives 3 and 4. A different id, a missing value or a count that is not a number gives an empty
// list.
TEST(ListenFds, OnlyWhenPassedToThisProcess) {
  EXPECT_EQ(listenFds("42", "2", 42), (std::vector<int>{3, 4}));
  EXPECT_TRUE(listenFds("41", "2", 42).empty());
  EXPECT_TRUE(listenFds(nullptr, "2", 42).empty());
  EXPECT_TRUE(listenFds("42", nullptr, 42).empty());
  EXPECT_TRUE(listenFds("42", "x", 42).empty());
}

// Makes a peer address from text, as the system would report it. The length comes back through the
// reference and has to be the size of the family's own structure, not of the storage. The port
// stays zero.
sockaddr_storage address(int family, const char* text, socklen_t& length) {
  sockaddr_storage peer{};
  peer.ss_family = static_cast<sa_family_t>(family);
  if (family == AF_INET) {
    inet_pton(AF_INET, text, &reinterpret_cast<sockaddr_in&>(peer).sin_addr);
    length = sizeof(sockaddr_in);
  } else {
    inet_pton(AF_INET6, text, &reinterpret_cast<sockaddr_in6&>(peer).sin6_addr);
    length = sizeof(sockaddr_in6);
  }
  return peer;
}

// Peers with the same source string share one allowance, so the text has to be the same for each
// address of a network. A prefix as long as the address leaves out the slash, and an IPv4 address
// mapped into IPv6 follows the IPv4 prefix.
TEST(SourceOf, NetworksByPrefixLoopbackIsNoSourceAndMappedAddressesAreIPv4) {
  struct Case {
    int family;
    const char* address;
    Prefixes prefixes;
    std::string source;
  };
  const Prefixes standard;
  // Where a prefix ends inside a byte, the bits after it are cleared. A /27 keeps three bits of
  // the last byte, so 77 becomes 64. A /57 keeps nine bits of the fourth group, so 2ff becomes
  // 280.
  for (Case c : {
           Case{AF_INET, "127.0.0.1", standard, ""},
           Case{AF_INET, "127.3.4.5", standard, ""},
           Case{AF_INET6, "::1", standard, ""},
           Case{AF_INET6, "::ffff:127.0.0.1", standard, ""},
           Case{AF_INET, "192.0.2.7", standard, "192.0.2.7"},
           Case{AF_INET6, "::ffff:192.0.2.7", standard, "192.0.2.7"},
           // One host holds a whole /64: every address in it is one source.
           Case{AF_INET6, "2001:db8:1:2:aaaa:bbbb:cccc:dddd", standard, "2001:db8:1:2::/64"},
           Case{AF_INET6, "2001:db8:1:2::1", standard, "2001:db8:1:2::/64"},
           Case{AF_INET6, "2001:db8:1:3::1", standard, "2001:db8:1:3::/64"},
           Case{AF_INET6, "fd00::5", standard, "fd00::/64"},
           // Prefixes that do not end on a byte, and the whole address.
           Case{AF_INET6, "2001:db8:1:2ff::1", {32, 57}, "2001:db8:1:280::/57"},
           Case{AF_INET6, "2001:db8::1", {32, 128}, "2001:db8::1"},
           Case{AF_INET, "192.0.2.77", {24, 64}, "192.0.2.0/24"},
           Case{AF_INET, "192.0.2.77", {27, 64}, "192.0.2.64/27"},
           Case{AF_INET6, "::ffff:192.0.2.77", {24, 64}, "192.0.2.0/24"},
       }) {
    socklen_t length = 0;
    auto peer = address(c.family, c.address, length);
    EXPECT_EQ(sourceOf(peer, length, c.prefixes), c.source) << c.address;
  }
  // A Unix socket peer without a name has an address of just the family, so the length passed is
  // that small. It has no source, like loopback, but still needs a word to be shown by.
  sockaddr_storage local{};
  local.ss_family = AF_UNIX;
  EXPECT_EQ(sourceOf(local, sizeof(sa_family_t)), "");
  EXPECT_EQ(addressText(local, sizeof(sa_family_t)), "local");
  socklen_t length = 0;
  auto mapped = address(AF_INET6, "::ffff:192.0.2.7", length);
  EXPECT_EQ(addressText(mapped, length), "192.0.2.7");
}

TEST(ConnectRate, BurstThenRatePerSourceAndLoopbackUnlimited) {
  ConnectRate rate(2, 3);  // a burst of 3, then 2 a second
  const auto start = ConnectRate::Clock::time_point{} + 1h;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(rate.allow("192.0.2.7", start)) << i;
  EXPECT_FALSE(rate.allow("192.0.2.7", start));
  // After 400 ms at 2 a second only 0.8 of a connection has come back, which is not enough. The
  // refusal must not cost anything either, or the attempt at 500 ms would fail.
  EXPECT_FALSE(rate.allow("192.0.2.7", start + 400ms));
  // Another source has its own bucket; loopback is never limited.
  EXPECT_TRUE(rate.allow("192.0.2.8", start));
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(rate.allow("", start));
  // Refills at 2 a second: one at 0.5 s, refused again right after it.
  EXPECT_TRUE(rate.allow("192.0.2.7", start + 500ms));
  EXPECT_FALSE(rate.allow("192.0.2.7", start + 500ms));
  // Never more than the burst, however long the source was quiet.
  const auto later = start + 1h;
  // An hour at 2 a second would add 7200 connections, but the bucket holds 3, so the fourth is
  // refused.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(rate.allow("192.0.2.7", later)) << i;
  EXPECT_FALSE(rate.allow("192.0.2.7", later));
  // Full buckets are forgotten: memory follows the sources of the last few seconds.
  EXPECT_TRUE(rate.allow("192.0.2.9", later + 1h));
  // By now the buckets of the two earlier sources have filled up again and carry no information,
  // so only the newcomer is still held.
  EXPECT_EQ(rate.sources(), 1u);

  // A rate of zero switches the limit off, and the burst of 1 then has no effect.
  ConnectRate unlimited(0, 1);
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(unlimited.allow("192.0.2.7", start));
}

// The third argument bounds how many sources are remembered. Four sources spend their single
// connection and fill the table, and none can be forgotten at the same instant. s9 is therefore
// admitted twice, since nothing is kept about it, while s0 is still known and refused.
TEST(ConnectRate, TooManySourcesAreLetThroughRatherThanKept) {
  ConnectRate rate(1, 1, 4);
  const auto now = ConnectRate::Clock::time_point{} + 1h;
  for (std::string source : {"s0", "s1", "s2", "s3"}) EXPECT_TRUE(rate.allow(source, now));
  EXPECT_TRUE(rate.allow("s9", now));
  EXPECT_TRUE(rate.allow("s9", now));
  EXPECT_EQ(rate.sources(), 4u);
  EXPECT_FALSE(rate.allow("s0", now));
}

std::vector<unsigned char> bytesOf(std::string_view text) {
  return {text.begin(), text.end()};
}

// Builds a binary header: twelve signature bytes, a byte with the version in its upper half and
// the command in its lower, the family byte, the block's length, then the block. No check is made
// that family and block agree, so that broken headers can be built too. With a 12-byte block the
// whole is 28 bytes.
std::vector<unsigned char> v2(unsigned char command, unsigned char family,
                              std::vector<unsigned char> block) {
  std::vector<unsigned char> header = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,    0x0A,
                                       0x51, 0x55, 0x49, 0x54, 0x0A, command, family};
  // The length is sent high byte first: 12 is 00 0C and 2000 is 07 D0.
  header.push_back(static_cast<unsigned char>(block.size() >> 8));
  header.push_back(static_cast<unsigned char>(block.size() & 0xFF));
  header.insert(header.end(), block.begin(), block.end());
  return header;
}

// The parser has to tell a header that more bytes could complete from one that no further byte can
// repair. PRO is INCOMPLETE, as it may still grow into a header, while list is INVALID at once.
TEST(ProxyHeader, VersionsOneAndTwoStrictly) {
  using R = ProxyHeader::Result;
  // Source address, destination address, source port, destination port. The source port 0x3039 is
  // the 12345 expected below.
  const std::vector<unsigned char> tcp4 = {192, 0, 2, 7, 10, 0, 0, 1, 0x30, 0x39, 0x1C, 0xE3};
  // Two addresses of 16 bytes and two ports of 2 make 36. The source port therefore starts at
  // offset 32, where 0x01BB is 443.
  std::vector<unsigned char> tcp6(36, 0);
  tcp6[0] = 0x20, tcp6[1] = 0x01, tcp6[2] = 0x0d, tcp6[3] = 0xb8, tcp6[15] = 5;
  tcp6[32] = 0x01, tcp6[33] = 0xBB;
  // Four bytes follow the addresses: a type, a two-byte length of 1 and one byte of value. They
  // must be skipped yet counted in the header's length, so 16 + 16 = 32 is expected.
  std::vector<unsigned char> withTlv = tcp4;
  withTlv.insert(withTlv.end(), {0x04, 0x00, 0x01, 0x00});
  struct Case {
    const char* what;
    std::vector<unsigned char> bytes;
    R result;
    std::size_t length;   // for complete headers
    std::string address;  // empty: none named
    unsigned port;
  };
  const auto full4 = v2(0x21, 0x11, tcp4);
  const std::string line4 = "PROXY TCP4 192.0.2.7 10.0.0.1 12345 7443\r\n";
  // A complete header's length excludes what follows it, as with the command after the first line,
  // because those bytes belong to the session. A text of 114 bytes without a line end is INVALID
  // rather than INCOMPLETE, so that waiting for the rest has an end.
  for (const Case& c : std::vector<Case>{
           {"v1 TCP4", bytesOf(line4 + "list\n"), R::COMPLETE, line4.size(), "192.0.2.7", 12345},
           {"v1 TCP6", bytesOf("PROXY TCP6 2001:db8::5 ::1 443 7443\r\n"), R::COMPLETE, 37,
            "2001:db8::5", 443},
           {"v1 UNKNOWN", bytesOf("PROXY UNKNOWN whatever\r\n"), R::COMPLETE, 24, "", 0},
           {"v1 cut short", bytesOf("PROXY TCP4 192.0.2"), R::INCOMPLETE, 0, "", 0},
           {"v1 cut at CR", bytesOf("PROXY TCP4 192.0.2.7 10.0.0.1 1 2\r"), R::INCOMPLETE, 0, "",
            0},
           {"v1 prefix only", bytesOf("PRO"), R::INCOMPLETE, 0, "", 0},
           {"nothing yet", {}, R::INCOMPLETE, 0, "", 0},
           {"plain command", bytesOf("list\n"), R::INVALID, 0, "", 0},
           {"lower case", bytesOf("proxy TCP4 192.0.2.7 10.0.0.1 1 2\r\n"), R::INVALID, 0, "", 0},
           {"bare LF", bytesOf("PROXY TCP4 192.0.2.7 10.0.0.1 1 2\n"), R::INVALID, 0, "", 0},
           {"double space", bytesOf("PROXY TCP4  192.0.2.7 10.0.0.1 1 2\r\n"), R::INVALID, 0, "",
            0},
           {"family mismatch", bytesOf("PROXY TCP4 2001:db8::5 10.0.0.1 1 2\r\n"), R::INVALID, 0,
            "", 0},
           {"bad address", bytesOf("PROXY TCP4 192.0.2.256 10.0.0.1 1 2\r\n"), R::INVALID, 0, "",
            0},
           {"port too big", bytesOf("PROXY TCP4 192.0.2.7 10.0.0.1 65536 2\r\n"), R::INVALID, 0, "",
            0},
           {"port zero-padded", bytesOf("PROXY TCP4 192.0.2.7 10.0.0.1 080 2\r\n"), R::INVALID, 0,
            "", 0},
           {"missing port", bytesOf("PROXY TCP4 192.0.2.7 10.0.0.1 1\r\n"), R::INVALID, 0, "", 0},
           {"UDP4", bytesOf("PROXY UDP4 192.0.2.7 10.0.0.1 1 2\r\n"), R::INVALID, 0, "", 0},
           {"v1 too long", bytesOf("PROXY UNKNOWN " + std::string(100, 'x')), R::INVALID, 0, "", 0},
           {"v2 TCP4", v2(0x21, 0x11, tcp4), R::COMPLETE, 28, "192.0.2.7", 12345},
           {"v2 TCP6", v2(0x21, 0x21, tcp6), R::COMPLETE, 52, "2001:db8::5", 443},
           {"v2 with TLV", v2(0x21, 0x11, withTlv), R::COMPLETE, 32, "192.0.2.7", 12345},
           {"v2 LOCAL", v2(0x20, 0x00, {}), R::COMPLETE, 16, "", 0},
           {"v2 UNSPEC", v2(0x21, 0x00, {}), R::COMPLETE, 16, "", 0},
           {"v2 cut short", {full4.begin(), full4.begin() + 20}, R::INCOMPLETE, 0, "", 0},
           {"v2 signature only", {full4.begin(), full4.begin() + 12}, R::INCOMPLETE, 0, "", 0},
           {"v2 bad signature",
            [&] {
              auto bad = v2(0x21, 0x11, tcp4);
              bad[7] = 'q';
              return bad;
            }(),
            R::INVALID, 0, "", 0},
           {"v2 version 1", v2(0x11, 0x11, tcp4), R::INVALID, 0, "", 0},
           {"v2 command 2", v2(0x22, 0x11, tcp4), R::INVALID, 0, "", 0},
           {"v2 family 4", v2(0x21, 0x41, tcp4), R::INVALID, 0, "", 0},
           {"v2 TCP4 block too short", v2(0x21, 0x11, {192, 0, 2, 7}), R::INVALID, 0, "", 0},
           {"v2 TCP6 block too short", v2(0x21, 0x21, tcp4), R::INVALID, 0, "", 0},
           {"v2 longer than allowed", v2(0x21, 0x11, std::vector<unsigned char>(2000, 0)),
            R::INVALID, 0, "", 0},
       }) {
    const ProxyHeader header = parseProxyHeader(c.bytes);
    EXPECT_EQ(header.result, c.result) << c.what;
    // Length and peer are compared only for a complete header. Testing the actual result as well
    // keeps one wrong verdict, already reported above, from causing further failures.
    if (c.result != R::COMPLETE || header.result != R::COMPLETE) continue;
    EXPECT_EQ(header.length, c.length) << c.what;
    // A header may be valid and still name no peer, as with UNKNOWN, LOCAL and UNSPEC. The family
    // AF_UNSPEC marks that case, so it must be looked at before the address is used.
    if (c.address.empty()) {
      EXPECT_EQ(header.peer.ss_family, AF_UNSPEC) << c.what;
    } else {
      EXPECT_EQ(addressText(header.peer, header.peerLength), c.address) << c.what;
      EXPECT_EQ(portOf(header.peer, header.peerLength), c.port) << c.what;
    }
  }
}

// check() gives a verdict without taking a slot, and add() is what records a session, under its
// process id. Asking twice therefore changes nothing, and a caller has to add each session it
// really starts.
TEST(SessionTable, HoldsBothLimitsAndFreesSlotsOfEndedSessions) {
  Options options;
  options.maxSessions = 3;
  options.perSource = 2;
  SessionTable table(options);
  using V = SessionTable::Verdict;
  table.add(1, "192.0.2.7");
  table.add(2, "192.0.2.7");
  EXPECT_EQ(table.check("192.0.2.7"), V::TOO_MANY_FROM_SOURCE);
  // Loopback peers are not counted per source, only against the total.
  EXPECT_EQ(table.check(""), V::ADMIT);
  table.add(3, "");
  EXPECT_EQ(table.check(""), V::TOO_MANY);
  EXPECT_EQ(table.check("192.0.2.8"), V::TOO_MANY);
  // Ending session 1 gives back both a place in the total, now 2 of 3, and one of its source's two
  // places.
  table.remove(1);
  table.remove(99);  // not ours: ignored
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(table.check("192.0.2.7"), V::ADMIT);
  table.add(4, "");
  EXPECT_EQ(table.check(""), V::TOO_MANY);
  table.remove(2);
  table.remove(3);
  table.remove(4);
  EXPECT_EQ(table.size(), 0u);
  // With the table empty the source starts from nothing again, and two new sessions bring it back
  // to its limit of 2.
  for (long pid = 10; pid < 12; ++pid) table.add(pid, "192.0.2.7");
  EXPECT_EQ(table.check("192.0.2.7"), V::TOO_MANY_FROM_SOURCE);

  options.perSource = 0;  // no limit per source
  SessionTable unlimited(options);
  unlimited.add(1, "192.0.2.7");
  unlimited.add(2, "192.0.2.7");
  EXPECT_EQ(unlimited.check("192.0.2.7"), V::ADMIT);
}

// The peer receives the line as it is, so it must be a single line: the first line feed found has
// to be its last character. A set drops repeated names, so a size of 5 shows that they differ. A
// new reason has to be added to this list and to the count.
TEST(Refusal, OneErrorLinePerRefusalAndDistinctNames) {
  std::set<std::string_view> names;
  for (auto why : {Refusal::TOO_MANY, Refusal::TOO_MANY_FROM_SOURCE, Refusal::CONNECT_RATE,
                   Refusal::CANNOT_START, Refusal::BAD_PROXY_HEADER}) {
    std::string_view line = refusalLine(why);
    EXPECT_TRUE(line.starts_with("Error: ")) << line;
    EXPECT_TRUE(line.ends_with("try again later\n")) << line;
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    names.insert(refusalName(why));
  }
  EXPECT_EQ(names.size(), 5u);
}

TEST(EndReason, EverySessionStatusAndSignals) {
  struct Case {
    int status;
    std::string reason;
  };
  // A wait status carries the exit code in its second byte, so code 1 is the status 256. A bare
  // signal number, as in the last two cases, is the status of a process ended by that signal.
  auto exited = [](int code) { return code << 8; };
  for (Case c :
       {Case{exited(sessionEnd::EXIT), "exit"}, Case{exited(sessionEnd::FAILURE), "input-error"},
        Case{exited(sessionEnd::END_OF_INPUT), "end-of-input"},
        Case{exited(sessionEnd::IDLE), "idle"},
        Case{exited(sessionEnd::LINE_DEADLINE), "line-deadline"},
        Case{exited(sessionEnd::REPLY_DEADLINE), "reply-deadline"},
        Case{exited(sessionEnd::OUT_OF_MEMORY), "memory"},
        Case{exited(sessionEnd::OUTPUT_LOST), "connection-lost"},
        Case{exited(sessionEnd::STOPPED), "stopped"},
        Case{exited(sessionEnd::STORE_DEADLINE), "store-deadline"}, Case{exited(42), "status"},
        Case{SIGABRT, "signal"}, Case{SIGKILL, "signal"}}) {
    EXPECT_EQ(endName(endOf(c.status)), c.reason) << c.status;
  }
  std::set<std::string_view> names;
  // The names serve as label values in the metrics, where two ends with one name would give the
  // same series twice.
  for (End end : ALL_ENDS) names.insert(endName(end));
  EXPECT_EQ(names.size(), std::size(ALL_ENDS));
}

// note() returns true when the event should be told by itself, and false when it is only counted
// for the summary. The first event opens an interval, due() gives its end, and due() is empty
// while no interval is open.
TEST(Summary, FirstEventAloneThenCountsPerIntervalUntilQuiet) {
  Summary summary(10s);
  const auto start = Summary::Clock::time_point{} + 1h;
  EXPECT_FALSE(summary.due());
  EXPECT_TRUE(summary.note("rate", start));
  EXPECT_FALSE(summary.note("rate", start + 1s));
  EXPECT_FALSE(summary.note("rate", start + 2s));
  EXPECT_FALSE(summary.note("per-source", start + 3s));
  EXPECT_EQ(summary.due(), start + 10s);
  // Asking too early returns nothing and keeps the counts, which are handed over complete one
  // second later.
  EXPECT_TRUE(summary.take(start + 9s).empty());
  // Three rate events were noted, but the count is 2, since the first was already told. Taking the
  // counts also opens the next interval, which ends at 20 s.
  EXPECT_EQ(summary.take(start + 10s),
            (std::map<std::string, std::size_t>{{"per-source", 1}, {"rate", 2}}));
  // Still a storm: the next interval is counted too, and told when it ends.
  EXPECT_FALSE(summary.note("rate", start + 11s));
  EXPECT_TRUE(summary.take(start + 15s).empty());
  EXPECT_EQ(summary.take(start + 20s), (std::map<std::string, std::size_t>{{"rate", 1}}));
  // A quiet interval closes it: the next event is told on its own again.
  EXPECT_TRUE(summary.take(start + 30s).empty());
  EXPECT_FALSE(summary.due());
  EXPECT_TRUE(summary.note("rate", start + 31s));
}

// takeAll() does not wait for the interval's end, closes it, and reports through its second
// argument how long it ran. The 3.5 s come out as 4 whole seconds. With the interval closed, an
// event at 4 s is told by itself although the first ten seconds are not over.
TEST(Summary, TakeAllHandsOverWhatIsCountedBeforeTheIntervalEnds) {
  Summary summary(10s);
  const auto start = Summary::Clock::time_point{} + 1h;
  EXPECT_TRUE(summary.note("rate", start));
  EXPECT_FALSE(summary.note("rate", start + 1s));
  std::chrono::seconds took{};
  EXPECT_EQ(summary.takeAll(start + 3500ms, took),
            (std::map<std::string, std::size_t>{{"rate", 1}}));
  EXPECT_EQ(took, 4s);
  EXPECT_FALSE(summary.due());
  EXPECT_TRUE(summary.note("rate", start + 4s));
}

// One sample of the exposition text: its name, its labels as written, its value.
struct Sample {
  std::string name;
  // The text between the braces, without them, and empty for a sample that has none. It is
  // compared as a whole, so the order and quoting of labels matter.
  std::string labels;
  double value;
};

// The text's samples in order, checking the format's rules as it goes: every metric has its HELP
// and TYPE lines before its samples, counters end in _total, a histogram's samples are its _bucket,
// _sum and _count, and the only label values are the words this program defines.
std::vector<Sample> samplesOf(const std::string& text) {
  std::set<std::string> words{"plain", "tls", "+Inf"};
  for (End end : ALL_ENDS) words.insert(std::string(endName(end)));
  for (Refusal refusal : ALL_REFUSALS) words.insert(std::string(refusalName(refusal)));
  for (auto bound : DURATION_BUCKETS) words.insert(std::to_string(bound));

  const std::regex help(R"(# HELP (quenvara_[a-z_]+) \S.*)");
  const std::regex type(R"(# TYPE (quenvara_[a-z_]+) (counter|gauge|histogram))");
  // The braces are optional. Without them the second group takes no part in the match and reads as
  // an empty string, while the value is the third group either way.
  const std::regex sample(R"((quenvara_[a-z_]+)(?:\{(.*)\})? (\S+))");
  // The pattern itself contains a parenthesis followed by a quote, which would end a plain raw
  // string, hence the delimiter re.
  const std::regex label(R"re(([a-z]+)="([^"]*)"(,|$))re");
  std::vector<Sample> samples;
  std::string family;
  std::string familyType;
  std::set<std::string> seen;
  std::istringstream lines(text);
  std::smatch match;
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_match(line, match, help)) {
      EXPECT_TRUE(seen.insert(match[1].str()).second) << "two HELP lines for " << match[1];
      family = match[1].str();
      // Forgetting the previous type lets the check below notice a sample that comes after its
      // HELP line but before its TYPE line.
      familyType.clear();
      continue;
    }
    if (std::regex_match(line, match, type)) {
      EXPECT_EQ(match[1], family) << "TYPE without its HELP: " << line;
      familyType = match[2].str();
      if (familyType == "counter") {
        EXPECT_TRUE(family.ends_with("_total")) << family;
      }
      continue;
    }
    // Whatever is neither HELP, TYPE nor a sample ends up here, an empty line included. The groups
    // hold nothing after a failed match, so the line is left at that.
    if (!std::regex_match(line, match, sample)) {
      ADD_FAILURE() << "not a sample: " << line;
      continue;
    }
    std::string name = match[1].str();
    EXPECT_FALSE(familyType.empty()) << name << " before its TYPE";
    if (familyType == "histogram")
      EXPECT_TRUE(name == family + "_bucket" || name == family + "_sum" ||
                  name == family + "_count")
          << name;
    else
      EXPECT_EQ(name, family);
    // The iterator below points into this string, so it has to be a variable that outlives the
    // loop and not a temporary.
    std::string labels = match[2].str();
    for (std::sregex_iterator it(labels.begin(), labels.end(), label), end; it != end; ++it)
      EXPECT_TRUE(words.count((*it)[2].str())) << "label value not one of ours: " << line;
    samples.push_back({name, labels, std::stod(match[3].str())});
  }
  return samples;
}

// Finds the sample with exactly this name and label text. A missing one is recorded as a failure,
// and the -1 returned matches none of the values expected in these tests, which are zero or more.
double valueOf(const std::vector<Sample>& samples, const std::string& name,
               const std::string& labels = "") {
  for (const Sample& sample : samples)
    if (sample.name == name && sample.labels == labels) return sample.value;
  ADD_FAILURE() << "no sample " << name << "{" << labels << "}";
  return -1;
}

// A series that appeared only with its first event would have no zero to start from, so each must
// be present from the beginning. The text before and after the events is compared entry by entry,
// order included.
TEST(MetricsText, EverySeriesFromTheStartAtZeroAndTheSameSetAfterEvents) {
  Metrics metrics(64, 1765790000.25);
  const auto fresh = samplesOf(metricsText(metrics.snapshot()));
  // 3 gauges, 2 transports, each end and refusal reason, 2 single counters, 8 buckets, sum, count.
  EXPECT_EQ(fresh.size(), 3 + 2 + std::size(ALL_ENDS) + std::size(ALL_REFUSALS) + 2 + 8 + 2);
  for (const Sample& sample : fresh)
    if (!sample.name.starts_with("quenvara_serve_start") &&
        sample.name != "quenvara_sessions_limit") {
      EXPECT_EQ(sample.value, 0) << sample.name << "{" << sample.labels << "}";
    }
  // The fraction .25 is exact in binary, so plain equality holds if the text keeps enough digits
  // of this large number.
  EXPECT_EQ(valueOf(fresh, "quenvara_serve_start_time_seconds"), 1765790000.25);
  EXPECT_EQ(valueOf(fresh, "quenvara_sessions_limit"), 64);
  // The journal's own words.
  EXPECT_EQ(valueOf(fresh, "quenvara_sessions_ended_total", R"(reason="end-of-input")"), 0);
  EXPECT_EQ(valueOf(fresh, "quenvara_connections_refused_total", R"(reason="connect-rate")"), 0);

  metrics.started(Transport::TLS);
  metrics.started(Transport::PLAIN);
  metrics.started(Transport::PLAIN);
  // The number running is set by the caller, not worked out from starts and ends, so it reads 2
  // after three starts.
  metrics.setRunning(2);
  metrics.ended(End::IDLE, 300s);
  metrics.ended(End::STATUS, std::nullopt);  // handed over: no duration
  // This refusal shows up twice: under its reason among the refused connections, and in the
  // separate count of refused proxy headers.
  metrics.refused(Refusal::BAD_PROXY_HEADER);
  metrics.refused(Refusal::CONNECT_RATE);
  metrics.refused(Refusal::CONNECT_RATE);
  metrics.acceptFailed();
  const auto after = samplesOf(metricsText(metrics.snapshot()));
  // The loop indexes both lists by the same position, so the test must stop here if their sizes
  // differ.
  ASSERT_EQ(after.size(), fresh.size());
  for (std::size_t i = 0; i < after.size(); ++i)
    EXPECT_EQ(after[i].name + after[i].labels, fresh[i].name + fresh[i].labels);
  EXPECT_EQ(valueOf(after, "quenvara_sessions_running"), 2);
  EXPECT_EQ(valueOf(after, "quenvara_sessions_started_total", R"(transport="plain")"), 2);
  EXPECT_EQ(valueOf(after, "quenvara_sessions_started_total", R"(transport="tls")"), 1);
  EXPECT_EQ(valueOf(after, "quenvara_sessions_ended_total", R"(reason="idle")"), 1);
  EXPECT_EQ(valueOf(after, "quenvara_sessions_ended_total", R"(reason="status")"), 1);
  EXPECT_EQ(valueOf(after, "quenvara_connections_refused_total", R"(reason="connect-rate")"), 2);
  EXPECT_EQ(valueOf(after, "quenvara_connections_refused_total", R"(reason="bad-proxy-header")"),
            1);
  EXPECT_EQ(valueOf(after, "quenvara_proxy_headers_refused_total"), 1);
  EXPECT_EQ(valueOf(after, "quenvara_accept_failures_total"), 1);
  EXPECT_GT(metrics.snapshot().changes, 0u);
}

TEST(MetricsText, DurationBucketsAreCumulativeAndInfIsTheCount) {
  Metrics metrics(4, 0);
  // A bucket holds durations up to and including its bound.
  for (auto ran : {500ms, 1000ms, 1001ms, 59000ms, 3600000ms, 20000000ms})
    metrics.ended(End::EXIT, ran);
  const auto samples = samplesOf(metricsText(metrics.snapshot()));
  const std::string bucket = "quenvara_session_duration_seconds_bucket";
  // Each bucket also counts the shorter durations. 0.5 s and 1 s fall within 1, 1.001 s first
  // counts in 10, 59 s in 60, and 3600 s exactly in 3600. The 20000 s exceed the largest bound,
  // 14400, and appear only in +Inf, which makes 6.
  const std::map<std::string, double> expected{{"1", 2},   {"10", 3},   {"60", 4},    {"300", 4},
                                               {"900", 4}, {"3600", 5}, {"14400", 5}, {"+Inf", 6}};
  for (const auto& [le, count] : expected)
    EXPECT_EQ(valueOf(samples, bucket, "le=\"" + le + "\""), count) << le;
  EXPECT_EQ(valueOf(samples, "quenvara_session_duration_seconds_count"), 6);
  // 0.5 + 1 + 1.001 + 59 + 3600 + 20000 = 23661.501, which has no exact binary form, so the
  // comparison allows for rounding.
  EXPECT_DOUBLE_EQ(valueOf(samples, "quenvara_session_duration_seconds_sum"), 23661.501);
}

TEST(MetricsFile, WrittenWholeWithMode0644AndFailuresSaid) {
  // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char directory[] = "/tmp/quenvara-metrics-XXXXXX";
  ASSERT_NE(mkdtemp(directory), nullptr);
  const std::string path = std::string(directory) + "/serve.prom";
  // Under this mask a newly created file would lose its permissions for group and others. Finding
  // 0644 below shows that the mode does not depend on the mask. The mask belongs to the whole
  // process, so it is put back before any assertion can leave the test.
  const mode_t old = umask(077);
  EXPECT_EQ(writeMetricsFile(path, "first\n"), "");
  EXPECT_EQ(writeMetricsFile(path, "second\n"), "");
  umask(old);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "second\n");
  struct stat status {};
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0644u);
  EXPECT_NE(stat((path + ".tmp").c_str(), &status), 0) << "the temporary file is left";
  EXPECT_EQ(unlink(path.c_str()), 0);
  // rmdir succeeds only on an empty directory, so this also shows that no other file was left
  // behind. It sets up the last case too, where the result names the step that failed and the
  // system's reason, instead of the empty text of a success.
  EXPECT_EQ(rmdir(directory), 0);
  // The directory gone: said, and nothing written.
  EXPECT_EQ(writeMetricsFile(path, "third\n"), "open: No such file or directory");
}

}  // namespace
}  // namespace quenvara::serve

#include "serve/serve.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

namespace quenvara::serve {
namespace {

using namespace std::chrono_literals;

Options parsed(std::vector<std::string_view> args) {
  auto result = parseOptions(args);
  if (auto* reason = std::get_if<std::string>(&result)) ADD_FAILURE() << *reason;
  return std::get_if<Options>(&result) ? std::get<Options>(result) : Options{};
}

TEST(ParseOptions, DefaultsAndEachOption) {
  Options defaults = parsed({"/usr/bin/quenvara"});
  EXPECT_EQ(defaults.maxSessions, 64u);
  EXPECT_EQ(defaults.perSource, 8u);
  EXPECT_EQ(defaults.idleTime, 5min);
  EXPECT_EQ(defaults.program, std::vector<std::string>{"/usr/bin/quenvara"});

  Options set = parsed({"--max-sessions=3", "--per-source=0", "--idle=1500ms", "--", "p", "--x"});
  EXPECT_EQ(set.maxSessions, 3u);
  EXPECT_EQ(set.perSource, 0u);
  EXPECT_EQ(set.idleTime, 1500ms);
  EXPECT_EQ(set.program, (std::vector<std::string>{"p", "--x"}));

  struct Case {
    std::string_view idle;
    std::chrono::milliseconds expected;
  };
  for (Case c : {Case{"30", 30s}, Case{"30s", 30s}, Case{"10min", 10min}, Case{"2h", 2h},
                 Case{"0", 0ms}, Case{"24h", 24h}}) {
    EXPECT_EQ(parsed({"--idle=" + std::string(c.idle), "p"}).idleTime, c.expected) << c.idle;
  }
}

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
                                             {"--sessions=4", "p"}}) {
    EXPECT_TRUE(std::holds_alternative<std::string>(parseOptions(args)))
        << (args.empty() ? "(nothing)" : args[0]);
  }
}

TEST(ListenFds, OnlyWhenPassedToThisProcess) {
  EXPECT_EQ(listenFds("42", "2", 42), (std::vector<int>{3, 4}));
  EXPECT_TRUE(listenFds("41", "2", 42).empty());
  EXPECT_TRUE(listenFds(nullptr, "2", 42).empty());
  EXPECT_TRUE(listenFds("42", nullptr, 42).empty());
  EXPECT_TRUE(listenFds("42", "x", 42).empty());
}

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

TEST(SourceOf, LoopbackIsNoSourceAndMappedAddressesAreIPv4) {
  struct Case {
    int family;
    const char* address;
    std::string source;
  };
  for (Case c :
       {Case{AF_INET, "127.0.0.1", ""}, Case{AF_INET, "127.3.4.5", ""}, Case{AF_INET6, "::1", ""},
        Case{AF_INET6, "::ffff:127.0.0.1", ""}, Case{AF_INET, "192.0.2.7", "192.0.2.7"},
        Case{AF_INET6, "::ffff:192.0.2.7", "192.0.2.7"},
        Case{AF_INET6, "2001:db8::1", "2001:db8::1"}}) {
    socklen_t length = 0;
    auto peer = address(c.family, c.address, length);
    EXPECT_EQ(sourceOf(peer, length), c.source) << c.address;
  }
  sockaddr_storage local{};
  local.ss_family = AF_UNIX;
  EXPECT_EQ(sourceOf(local, sizeof(sa_family_t)), "");
}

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
  for (long pid = 10; pid < 12; ++pid) table.add(pid, "192.0.2.7");
  EXPECT_EQ(table.check("192.0.2.7"), V::TOO_MANY_FROM_SOURCE);

  options.perSource = 0;  // no limit per source
  SessionTable unlimited(options);
  unlimited.add(1, "192.0.2.7");
  unlimited.add(2, "192.0.2.7");
  EXPECT_EQ(unlimited.check("192.0.2.7"), V::ADMIT);
}

TEST(Refusal, OneErrorLinePerRefusal) {
  EXPECT_EQ(refusal(SessionTable::Verdict::ADMIT), "");
  for (auto verdict :
       {SessionTable::Verdict::TOO_MANY, SessionTable::Verdict::TOO_MANY_FROM_SOURCE}) {
    std::string_view line = refusal(verdict);
    EXPECT_TRUE(line.starts_with("Error: ")) << line;
    EXPECT_TRUE(line.ends_with("try again later\n")) << line;
  }
}

}  // namespace
}  // namespace quenvara::serve

// quenvara-serve [OPTION...] PROGRAM [ARG...]: serves PROGRAM, one process per connection, on the
// listening sockets systemd passes (Accept=no). The options are in options.h and quenvara-serve(1).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "serve/options.h"
#include "serve/serve.h"

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto parsed = quenvara::serve::parseOptions(args);
  if (auto* reason = std::get_if<std::string>(&parsed)) {
    std::fprintf(stderr, "quenvara-serve: %s\n%.*s", reason->c_str(),
                 static_cast<int>(quenvara::serve::usage().size()),
                 quenvara::serve::usage().data());
    return 2;
  }
  auto fds = quenvara::serve::listenFds(std::getenv("LISTEN_PID"), std::getenv("LISTEN_FDS"),
                                        static_cast<long>(getpid()));
  // The sessions are not socket-activated themselves.
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_FDNAMES");
  if (fds.empty()) {
    std::fprintf(stderr,
                 "quenvara-serve: no listening socket passed (run it from quenvara.socket)\n");
    return 2;
  }
  // Anything else would make poll() report it ready for ever, and accept() fail on it.
  for (int fd : fds) {
    std::string why = quenvara::serve::notServable(fd);
    if (!why.empty()) {
      std::fprintf(stderr,
                   "quenvara-serve: passed descriptor %d is %s; only listening stream "
                   "sockets can be served\n",
                   fd, why.c_str());
      return 2;
    }
  }
  return quenvara::serve::run(std::get<quenvara::serve::Options>(parsed), fds);
}

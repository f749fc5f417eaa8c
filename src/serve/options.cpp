/*
 * Turns the command line into an Options or a one-line reason, and works out which descriptors
 * systemd passed and whether one of them can be served. parseOptions walks the leading arguments,
 * splits each at its first '=' and hands name and value to setOption, which checks the value and
 * stores it; the first bad argument ends the parse. listenFds judges only the values it is given,
 * so reading the environment is left to its caller, while notServable asks the kernel about a
 * single descriptor.
 */
#include "serve/options.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

namespace quenvara::serve {
namespace {

// The whole text must be digits: from_chars stops at the x of "12x", so end falls short, and for
// an unsigned type it accepts no sign or leading space. A number too large for size_t comes back
// as an error, not a wrapped value.
std::optional<std::size_t> parseCount(std::string_view text) {
  std::size_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Splits the text after its leading digits and scales the number to milliseconds: "5min" gives 5
// and "min", so 300000. A bare number counts as seconds, and text without leading digits, such as
// "min", fails in parseCount.
std::optional<std::chrono::milliseconds> parseTime(std::string_view text) {
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  auto number = parseCount(text.substr(0, digits));
  if (!number) return std::nullopt;
  std::string_view unit = text.substr(digits);
  // Stays 0 for an unknown unit, which the check below must catch before it divides by scale.
  // Dividing the bound also means the product is formed only once it is known to fit: for "h" the
  // limit is 86400000 / 3600000 = 24.
  std::size_t scale = 0;
  if (unit == "ms") scale = 1;
  if (unit.empty() || unit == "s") scale = 1000;
  if (unit == "min") scale = 60 * 1000;
  if (unit == "h") scale = 60 * 60 * 1000;
  // A day is plenty; the bound keeps the timeval of a deadline far from overflow.
  if (scale == 0 || *number > 24 * 60 * 60 * 1000 / scale) return std::nullopt;
  return std::chrono::milliseconds(static_cast<long long>(*number * scale));
}

// Sets the option called name from its value. Returns nothing if no option that takes a value has
// that name; otherwise an empty string once it is set, or why the value cannot be meant.
std::optional<std::string> setOption(Options& options, std::string_view name,
                                     std::string_view value) {
  // Both readings are tried whatever the option is; a failed one matters only in a branch that
  // uses it. "5min" is no count, yet a good --idle.
  auto count = parseCount(value);
  auto time = parseTime(value);
  // The reasons start with a space because parseOptions appends them directly to the argument it
  // quotes.
  constexpr std::string_view timeForm =
      " (seconds, or a number with ms, s, min or h; at most a day)";
  if (name == "--max-sessions") {
    if (!count || *count == 0) return " (a count of at least 1)";
    options.maxSessions = *count;
  } else if (name == "--per-source") {
    if (!count) return " (a count, 0 for no limit)";
    options.perSource = *count;
  } else if (name == "--ipv4-prefix") {
    if (!count || *count < 1 || *count > 32) return " (bits, 1 to 32)";
    options.prefixes.ipv4 = static_cast<unsigned>(*count);
  } else if (name == "--ipv6-prefix") {
    if (!count || *count < 1 || *count > 128) return " (bits, 1 to 128)";
    options.prefixes.ipv6 = static_cast<unsigned>(*count);
  } else if (name == "--connect-rate") {
    if (!count || *count > 1000000) return " (connections a second, 0 for no limit)";
    options.connectRate = *count;
  } else if (name == "--connect-burst") {
    if (!count || *count == 0 || *count > 1000000) return " (a count of at least 1)";
    options.connectBurst = *count;
  } else if (name == "--idle") {
    if (!time) return std::string(timeForm);
    options.idleTime = *time;
  } else if (name == "--deadline") {
    if (!time) return std::string(timeForm);
    options.transferDeadline = *time;
  } else if (name == "--metrics-file") {
    if (value.empty()) return " (a file's path)";
    options.metricsFile = value;
  } else {
    return std::nullopt;
  }
  return std::string();
}

}  // namespace

// Written by hand, so an option added to setOption or parseOptions has to be added here too.
std::string_view usage() {
  return "usage: quenvara-serve [--max-sessions=N] [--per-source=N] [--ipv4-prefix=BITS]\n"
         "       [--ipv6-prefix=BITS] [--connect-rate=N] [--connect-burst=N] [--idle=TIME]\n"
         "       [--deadline=TIME] [--proxy-local] [--metrics-file=PATH] PROGRAM [ARG...]\n";
}

std::variant<Options, std::string> parseOptions(const std::vector<std::string_view>& args) {
  Options options;
  std::size_t i = 0;
  // Stops at the first argument without a leading "--", which is the session program; whatever
  // follows belongs to it, even if it looks like an option. A repeated option overwrites the
  // earlier value.
  for (; i < args.size() && args[i].starts_with("--"); ++i) {
    std::string_view arg = args[i];
    if (arg == "--") {
      // Steps over the "--" itself, so that a program whose own name starts with "--" can follow
      // it.
      ++i;
      break;
    }
    auto equals = arg.find('=');
    std::string_view name = arg.substr(0, equals);
    // Without '=' the value is empty, which every option in setOption rejects, so "--idle" alone
    // is reported as an invalid value, not as unknown.
    std::string_view value = equals == std::string_view::npos ? "" : arg.substr(equals + 1);
    if (arg == "--proxy-local") {
      options.proxyLocal = true;
      continue;
    }
    auto bad = setOption(options, name, value);
    if (!bad) return "unknown option " + std::string(arg);
    if (!bad->empty()) return "invalid value in " + std::string(arg) + *bad;
  }
  if (i == args.size()) return std::string("no session program given");
  options.program.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return options;
}

// A value that is unset or not a plain number gives the same empty list as a pid that differs from
// ownPid. With a count of 3 the result is 3, 4, 5.
std::vector<int> listenFds(const char* listenPid, const char* listenFds, long ownPid) {
  if (listenPid == nullptr || listenFds == nullptr) return {};
  auto pid = parseCount(listenPid);
  auto count = parseCount(listenFds);
  if (!pid || !count || static_cast<long>(*pid) != ownPid) return {};
  std::vector<int> fds;
  for (std::size_t n = 0; n < *count && n < MAX_LISTEN_FDS; ++n)
    fds.push_back(SD_LISTEN_FDS_START + static_cast<int>(n));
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
  // getsockopt overwrites length with the size it stored, so it is set afresh for the second call.
  length = sizeof listening;
  if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || listening == 0)
    return "a socket that is not listening (Accept=no is needed)";
  return {};
}

}  // namespace quenvara::serve

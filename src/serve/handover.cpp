#include "serve/handover.h"

#include <fcntl.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace quenvara::serve {
namespace {

// Returns the first failure's errno, 0 when every descriptor took the flag.
int setCloseOnExec(const std::vector<int>& fds, bool close) {
  for (int fd : fds) {
    const int flags = fcntl(fd, F_GETFD);
    if (flags < 0 || fcntl(fd, F_SETFD, close ? flags | FD_CLOEXEC : flags & ~FD_CLOEXEC) != 0)
      return errno;
  }
  return 0;
}

// Undoes what a hand-over that did not happen set up, so that sessions started later inherit
// neither the listening sockets nor the hand-over's variables.
std::string abandonHandOver(const std::vector<int>& listeners, const std::string& why) {
  std::string message = why;
  if (const int error = setCloseOnExec(listeners, true); error != 0)
    message += "; sessions started from now on inherit the listening sockets: " +
               std::string(std::strerror(error));
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  unsetenv(SESSIONS_VARIABLE);
  return message;
}

// The command line this process was started with, as the kernel keeps it: argv[0] is the path it
// was started from (ExecStart= names it absolutely; the process never changes its directory), so
// the exec reaches the file now at that path, not the one this image was loaded from.
std::vector<std::string> ownCommandLine() {
  std::string all;
  const int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char buffer[4096];
    for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) != 0;) {
      if (got < 0) {
        if (errno == EINTR) continue;
        all.clear();
        break;
      }
      all.append(buffer, static_cast<std::size_t>(got));
    }
    close(fd);
  }
  std::vector<std::string> words;
  for (std::size_t start = 0; start < all.size();) {
    const std::size_t end = all.find('\0', start);
    words.push_back(all.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return words;
}

}  // namespace

std::string encodeSessions(const std::map<long, std::string>& sessions) {
  std::string text;
  for (const auto& [pid, source] : sessions) {
    if (!text.empty()) text += ';';
    text += std::to_string(pid) + '=' + source;
  }
  return text;
}

std::map<long, std::string> decodeSessions(std::string_view text) {
  std::map<long, std::string> sessions;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find(';'), text.size());
    const std::string_view entry = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    const std::size_t equals = entry.find('=');
    if (equals == std::string_view::npos) continue;
    long pid = 0;
    auto [stop, error] = std::from_chars(entry.data(), entry.data() + equals, pid);
    if (error != std::errc() || stop != entry.data() + equals || pid <= 0) continue;
    sessions[pid] = std::string(entry.substr(equals + 1));
  }
  return sessions;
}

void adoptSessions(SessionTable& sessions) {
  if (const char* text = std::getenv(SESSIONS_VARIABLE)) {
    for (const auto& [pid, source] : decodeSessions(text)) sessions.add(pid, source);
    unsetenv(SESSIONS_VARIABLE);
  }
}

std::string handOver(const std::vector<int>& listeners, const SessionTable& sessions) {
  std::vector<std::string> words = ownCommandLine();
  if (words.empty() || words[0].empty())
    return "cannot find the program's own path in /proc/self/cmdline";
  // listenFds() took the sockets at SD_LISTEN_FDS_START onwards in order, and nothing has moved
  // them.
  for (std::size_t i = 0; i < listeners.size(); ++i)
    if (listeners[i] != SD_LISTEN_FDS_START + static_cast<int>(i))
      return "the listening sockets have moved";
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  if (setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1) != 0 ||
      setenv("LISTEN_FDS", std::to_string(listeners.size()).c_str(), 1) != 0 ||
      setenv(SESSIONS_VARIABLE, encodeSessions(sessions.sessions()).c_str(), 1) != 0) {
    const int error = errno;
    return abandonHandOver(listeners,
                           std::string("cannot set the environment: ") + std::strerror(error));
  }
  // A new program started without its sockets could serve nothing: the hand-over stops here.
  if (const int error = setCloseOnExec(listeners, false); error != 0)
    return abandonHandOver(
        listeners, std::string("cannot pass the listening sockets on: ") + std::strerror(error));
  execv(argv[0], argv.data());
  const int error = errno;
  return abandonHandOver(listeners,
                         std::string("cannot start ") + argv[0] + ": " + std::strerror(error));
}

}  // namespace quenvara::serve

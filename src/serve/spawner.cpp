#include "serve/spawner.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

extern char** environ;

namespace quenvara::serve {
namespace {

// What sendRefusal reads of the client's input before closing: enough for the commands typed ahead
// of a refusal, without waiting for more.
constexpr std::size_t DISCARD_BYTES = 4096;
constexpr int DISCARD_READS = 16;

timeval timevalOf(std::chrono::milliseconds time) {
  timeval value{};
  value.tv_sec = static_cast<time_t>(time.count() / 1000);
  value.tv_usec = static_cast<suseconds_t>(time.count() % 1000 * 1000);
  return value;
}

}  // namespace

Spawner::Spawner(const Options& options) {
  for (const auto& word : options.program) argv_.push_back(const_cast<char*>(word.c_str()));
  argv_.push_back(nullptr);
  error_ = posix_spawnattr_init(&attributes_);
  if (error_ != 0) return;
  initialised_ = true;
  sigset_t none;
  sigset_t all;
  if (sigemptyset(&none) != 0 || sigfillset(&all) != 0) {
    error_ = errno;
    return;
  }
  for (int result :
       {posix_spawnattr_setsigmask(&attributes_, &none),
        posix_spawnattr_setsigdefault(&attributes_, &all),
        posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF)})
    if (error_ == 0) error_ = result;
}

Spawner::~Spawner() {
  if (initialised_) posix_spawnattr_destroy(&attributes_);
}

long Spawner::start(int connection) {
  if (error_ != 0) return -error_;
  posix_spawn_file_actions_t actions;
  if (int error = posix_spawn_file_actions_init(&actions); error != 0) return -error;
  int error = posix_spawn_file_actions_adddup2(&actions, connection, STDIN_FILENO);
  if (error == 0) error = posix_spawn_file_actions_adddup2(&actions, connection, STDOUT_FILENO);
  pid_t pid = 0;
  if (error == 0)
    error = posix_spawn(&pid, argv_[0], &actions, &attributes_, argv_.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return error == 0 ? pid : -error;
}

void setDeadlines(int connection, const Options& options) {
  const timeval idle = timevalOf(options.idleTime);
  const timeval transfer = timevalOf(options.transferDeadline);
  if (setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle) != 0 ||
      setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &transfer, sizeof transfer) != 0)
    std::fprintf(stderr, "quenvara-serve: cannot set the time limits of a session: %s\n",
                 std::strerror(errno));
}

void sendRefusal(int connection, std::string_view line) {
  (void)send(connection, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  shutdown(connection, SHUT_WR);
  // Closing with unread input resets the connection, which can overtake the line on its way:
  // read what the client has sent so far (commands typed ahead), without waiting for more.
  char discard[DISCARD_BYTES];
  for (int round = 0; round < DISCARD_READS; ++round) {
    if (recv(connection, discard, sizeof discard, MSG_DONTWAIT) <= 0) break;
  }
  close(connection);
}

}  // namespace quenvara::serve

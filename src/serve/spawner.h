// Starting a session: the session program on an accepted connection, with the connection's
// deadlines set; and the one line a connection gets instead when it is refused.
#pragma once

#include <spawn.h>

#include <string_view>
#include <vector>

#include "serve/options.h"

namespace quenvara::serve {

// Starts options.program (argv[0] a path, not searched for) once per connection.
class Spawner {
 public:
  // Prepares the start: the session begins with no blocked signal and every signal at its
  // default, whatever this process has done with them. A failure here is kept and returned by
  // every start().
  explicit Spawner(const Options& options);
  ~Spawner();
  Spawner(const Spawner&) = delete;
  Spawner& operator=(const Spawner&) = delete;

  // Starts the program with the connection (close-on-exec) as its standard input and output;
  // standard error stays this process's (the journal). Returns the process id or -errno; a session
  // whose signal set-up could not be made is never started without it. The caller still holds
  // the connection and closes it.
  long start(int connection);

 private:
  std::vector<char*> argv_;
  posix_spawnattr_t attributes_;
  bool initialised_ = false;
  int error_ = 0;
};

// Gives the connection options' idle time as SO_RCVTIMEO and transfer deadline as SO_SNDTIMEO,
// which the session reads and keeps (console/console.h). A failure is told on standard error and
// the session goes on without them.
void setDeadlines(int connection, const Options& options);

// Sends line to a refused connection without waiting and closes it: a client that does not read
// must not stall the loop, and a fresh socket's send buffer always has room for one line.
void sendRefusal(int connection, std::string_view line);

}  // namespace quenvara::serve

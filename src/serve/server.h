// The acceptor's state, shared by its two halves: serve.cpp sets the process up and runs the event
// loop (signals, poll, listeners); connections.cpp decides what becomes of each connection
// (accepted, held for its PROXY header or for a slot, started as a session or refused) and
// records each session's end. Internal to src/serve: the program's interface is serve.h.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "serve/journal.h"
#include "serve/limits.h"
#include "serve/metrics.h"
#include "serve/metrics_file.h"
#include "serve/options.h"
#include "serve/spawner.h"
#include "serve/words.h"

namespace quenvara::serve {

using Clock = std::chrono::steady_clock;

// How long a connection over a limit waits for a session to end before it is refused: a client
// that reconnects at once after its Goodbye. may be faster than its old session's exit.
inline constexpr auto SLOT_GRACE = std::chrono::milliseconds(500);
// The most connections held at once (for a slot or a PROXY header); past it they are refused.
inline constexpr std::size_t MAX_HELD = 64;
// How long the TLS front has to send a connection's PROXY header.
inline constexpr auto HEADER_TIME = std::chrono::seconds(3);
// A failed accept (out of descriptors or memory) is not retried before this, unless a session
// ends first.
inline constexpr auto ACCEPT_PAUSE = std::chrono::milliseconds(250);
// Connections accepted from one listener per wake-up, so that ended sessions are reaped between
// bursts.
inline constexpr int ACCEPT_BATCH = 64;
// Storms of refusals and failed accepts are told once per interval (Summary).
inline constexpr auto SUMMARY_INTERVAL = std::chrono::seconds(10);
// The longest poll() without a wake-up asked for: none is needed, but a bound keeps the
// millisecond count in range.
inline constexpr auto MAX_POLL_WAIT = std::chrono::hours(1);

struct Listener {
  int fd;
  bool local;                       // an AF_UNIX socket
  Clock::time_point pausedUntil{};  // after a failed accept
};

// A connection accepted but not yet served: waiting for its PROXY header, or for a slot that an
// ending session is about to free. fd -1: served, refused or closed, and about to be dropped.
struct Held {
  int fd;
  Peer peer;
  bool waitingForHeader;
  Clock::time_point until;
  std::string header;  // the header's bytes read so far
};

struct Running {
  Peer peer;
  Clock::time_point started;
};

class Server {
 public:
  // listeners: listening stream sockets (options.h's notServable() found nothing wrong).
  Server(const Options& options, const std::vector<int>& listeners);

  // Sets the process up (signals, listeners, the sessions handed over) and serves until SIGTERM
  // or SIGINT (0) or a failure (1, told on standard error); then records the storms counted so far
  // and writes the metrics file a last time.
  int run();

 private:
  // What one round of the loop polls: the signalfd first, then the listeners not paused, then the
  // held connections waiting for their PROXY header.
  struct PollSet {
    std::vector<pollfd> fds;
    std::vector<Listener*> listeners;  // of fds[1, firstHeld)
    std::size_t firstHeld = 0;
    int timeout = -1;  // poll()'s: until the earliest pause, hold or summary ends
  };

  // serve.cpp: the set-up and the loop. Each of these fails by telling standard error and
  // returning false, or the exit status.
  // Signals, the signalfd, the listeners, the sessions handed over, the metrics file's writer.
  bool setUp();
  bool setUpListeners();  // close-on-exec and non-blocking
  void preparePoll(Clock::time_point now);
  // Reaps, hands over or serves the waiting after the signals read; the exit status on SIGTERM or
  // SIGINT. Before a hand-over, records the storms counted so far and writes the metrics file.
  std::optional<int> takeSignals(Clock::time_point now);
  void readHeaders(Clock::time_point now);  // the held connections polled readable
  // Accepts on the listeners polled ready; the exit status if one was closed under the loop.
  std::optional<int> acceptReady(Clock::time_point now);
  int loop();

  // connections.cpp: what becomes of each connection. Every connection handed to one of these is
  // the callee's: started (and closed here), held in held_, or refused (and closed).
  //
  // Accepts up to ACCEPT_BATCH connections; after a failed accept pauses the listener for
  // ACCEPT_PAUSE.
  void acceptFrom(Listener& listener, Clock::time_point now);
  // Reads on the PROXY header of held; held.fd is -1 once it is admitted, refused or gone.
  void readHeader(Held& held, Clock::time_point now);
  // The connection rate first, then the session limits (after reaping): started, held for
  // SLOT_GRACE, or refused.
  void admit(int fd, const Peer& peer, Clock::time_point now);
  // A session on fd; if it cannot start, refused, and every listener paused for ACCEPT_PAUSE.
  void start(int fd, const Peer& peer, Clock::time_point now);
  // The refusal line, and a record unless a storm is being counted.
  void refuse(int fd, const Peer& peer, Refusal why, Clock::time_point now);
  // Forgets and records every ended session.
  void reap(Clock::time_point now);
  // Starts the connections held for a slot that fit now, in the order they came.
  void serveWaiting(Clock::time_point now);
  // Deals with the held connections whose time is up.
  void expire(Clock::time_point now);
  // Records the storms whose interval is over.
  void tellSummaries(Clock::time_point now);
  // Records what the storms have counted so far, before a stop or a hand-over.
  void tellAllSummaries(Clock::time_point now);

  const Options& options_;
  SessionTable sessions_;
  Spawner spawner_;
  ConnectRate rate_;
  Summary refusals_;
  Summary acceptFailures_;
  std::vector<Listener> listeners_;
  std::vector<int> listenerFds_;  // as passed, for a hand-over
  int signals_ = -1;              // the signalfd
  PollSet polled_;
  std::deque<Held> held_;
  std::map<long, Running> running_;
  // Counted where the records are made, so that the two agree.
  Metrics metrics_;
  std::optional<MetricsFile> metricsFile_;  // with --metrics-file
};

}  // namespace quenvara::serve

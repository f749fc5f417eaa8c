// The file that quenvara-serve keeps its counts in (--metrics-file), for node-exporter's textfile
// collector or a look by hand. A thread of its own writes it, so that a slow or full disk never
// holds up the accept loop: at once when started, then every WRITE_CHECK if the counts changed and
// at least every WRITE_AT_LEAST, and a last time when stopped.
//
// Each write goes to PATH.tmp in the same directory, mode 0644 whatever the umask (the collector
// runs as another user), and is renamed over PATH: a reader sees the old file or the new one, never
// part of one. A failed write is told on standard error once, and once more when writing works
// again; it never touches a session.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "serve/metrics.h"

namespace quenvara::serve {

inline constexpr auto WRITE_CHECK = std::chrono::seconds(5);
inline constexpr auto WRITE_AT_LEAST = std::chrono::seconds(60);

// Writes text to path as described above. Returns an empty string, or why it failed (the call and
// strerror's words); the temporary file is then removed.
std::string writeMetricsFile(const std::string& path, const std::string& text);

class MetricsFile {
 public:
  MetricsFile(std::string path, const Metrics& metrics)
      : path_(std::move(path)), metrics_(metrics) {}
  ~MetricsFile() { stop(); }
  MetricsFile(const MetricsFile&) = delete;
  MetricsFile& operator=(const MetricsFile&) = delete;

  // Writes the file, then starts the thread. Signals the process reads through a signalfd must be
  // blocked before: the thread inherits the mask, and a signal left unblocked in it would take its
  // default action there. A thread that cannot be started is told; the file is then written only
  // when stopped.
  void start();
  // Stops the thread, if it runs, and writes the file a last time.
  void stop();

 private:
  void run();
  // Writes the counts now, telling a failure that begins or ends a streak.
  void write();

  const std::string path_;
  const Metrics& metrics_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool started_ = false;
  bool stopping_ = false;  // under mutex_
  // The thread's own while it runs.
  bool failing_ = false;
  std::uint64_t written_ = 0;  // the counts' changes as last written
  std::chrono::steady_clock::time_point writtenAt_{};
};

}  // namespace quenvara::serve

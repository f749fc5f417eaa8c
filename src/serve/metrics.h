// What quenvara-serve counts for a monitoring system, and the counts as Prometheus's text
// exposition format (version 0.0.4), which node-exporter's textfile collector reads from the file
// that metrics_file.h keeps.
//
// The counts follow the records (words.h) one for one: a session started, a session ended per END
// reason, a refusal per REFUSAL reason (every refusal, also those a storm's summary record sums
// up), a failed accept. Labels are only the fixed words of this code (transports, end and refusal
// reasons), never anything a client sent or is, and every series is there from the start at 0: the
// set of series never changes while the acceptor runs.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "serve/words.h"

namespace quenvara::serve {

// How a session's connection came: "tls" through the local socket behind a PROXY header (the TLS
// front), "plain" otherwise.
enum class Transport { PLAIN, TLS };

// The upper bounds, in seconds, of the session duration histogram's buckets (+Inf besides).
inline constexpr std::array<std::int64_t, 7> DURATION_BUCKETS = {1, 10, 60, 300, 900, 3600, 14400};

// The counts at one instant.
struct MetricsSnapshot {
  double startTime = 0;  // Unix time, seconds
  std::size_t running = 0;
  std::size_t limit = 0;
  std::array<std::uint64_t, 2> started{};  // by Transport
  std::array<std::uint64_t, std::size(ALL_ENDS)> ended{};
  std::array<std::uint64_t, std::size(ALL_REFUSALS)> refused{};
  std::uint64_t acceptFailures = 0;
  // Durations per bucket, not yet cumulative; the last is +Inf's own.
  std::array<std::uint64_t, DURATION_BUCKETS.size() + 1> durations{};
  std::chrono::milliseconds durationSum{};
  // Counts every change, so that a writer can tell whether anything has.
  std::uint64_t changes = 0;
};

// The text of snapshot, every metric with its HELP and TYPE lines.
std::string metricsText(const MetricsSnapshot& snapshot);

// The counts, changed by the accept loop and read by the writer's thread. Each call holds a lock
// only to change or copy a few numbers, never while anything is written.
class Metrics {
 public:
  // limit: the most sessions at once; startTime: when the acceptor started, Unix time.
  Metrics(std::size_t limit, double startTime);

  void setRunning(std::size_t running);
  void started(Transport transport);
  // ran: how long the session ran, where this image started it (a session handed over by a
  // reload is counted as ended, but its duration is not known here).
  void ended(End end, std::optional<std::chrono::milliseconds> ran);
  void refused(Refusal refusal);
  void acceptFailed();

  MetricsSnapshot snapshot() const;

 private:
  mutable std::mutex mutex_;
  MetricsSnapshot counts_;
};

}  // namespace quenvara::serve

/*
 * Keeps the acceptor's counts under one mutex and writes a copy of them out as Prometheus text.
 * The accept loop reports events through the methods of Metrics, which change counts_ and raise
 * its changes number. The writer takes a snapshot() and gives it to metricsText(), which works on
 * that copy and so needs no lock, and compares changes with the number it last wrote to see
 * whether a new file is due.
 */
#include "serve/metrics.h"

#include <cstdio>
#include <string_view>
#include <utility>

namespace quenvara::serve {
namespace {

// The counts are kept in arrays indexed by the enumerations' values.
constexpr bool inEnumOrder() {
  // Entry i must have the value i: the arrays are sized by these lists but indexed by the values,
  // so a gap or a swap would put counts in the wrong slot or past the end. Only listed values are
  // checked, so a new enumerator has to be added to its list as well.
  for (std::size_t i = 0; i < std::size(ALL_ENDS); ++i)
    if (static_cast<std::size_t>(ALL_ENDS[i]) != i) return false;
  for (std::size_t i = 0; i < std::size(ALL_REFUSALS); ++i)
    if (static_cast<std::size_t>(ALL_REFUSALS[i]) != i) return false;
  return true;
}
static_assert(inEnumOrder());

// Builds the text in the order of the calls: head() for a metric first, then its samples. take()
// moves the text out, so it comes last.
class Text {
 public:
  void head(std::string_view name, std::string_view type, std::string_view help) {
    text_.append("# HELP ").append(name).append(" ").append(help).append("\n");
    text_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
  }
  void sample(std::string_view name, std::string_view labels, std::string_view value) {
    text_.append(name);
    if (!labels.empty()) text_.append("{").append(labels).append("}");
    text_.append(" ").append(value).append("\n");
  }
  void sample(std::string_view name, std::string_view labels, std::uint64_t value) {
    sample(name, labels, std::to_string(value));
  }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

// A label's value is always one of this code's words, none of which holds a quote or a backslash.
std::string label(std::string_view name, std::string_view value) {
  return std::string(name) + "=\"" + std::string(value) + "\"";
}

// Whole numbers only, so no rounding creeps in. The padding to three digits matters: 61005 ms is
// "61.005", and without it would read "61.5".
std::string seconds(std::chrono::milliseconds ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%03lld", static_cast<long long>(ms.count() / 1000),
                static_cast<long long>(ms.count() % 1000));
  return text;
}

}  // namespace

std::string metricsText(const MetricsSnapshot& s) {
  Text text;
  char start[32];
  std::snprintf(start, sizeof start, "%.3f", s.startTime);
  text.head("quenvara_serve_start_time_seconds", "gauge",
            "Unix time at which the acceptor started (again at each reload).");
  text.sample("quenvara_serve_start_time_seconds", "", start);
  text.head("quenvara_sessions_running", "gauge", "Sessions running now.");
  text.sample("quenvara_sessions_running", "", s.running);
  text.head("quenvara_sessions_limit", "gauge", "The most sessions at once (--max-sessions).");
  text.sample("quenvara_sessions_limit", "", s.limit);

  text.head("quenvara_sessions_started_total", "counter",
            "Sessions started, by transport (tls: through the TLS front's PROXY header).");
  // Transports are written out one by one, unlike the reasons below, which follow their lists; a
  // further transport needs its own sample here and a larger started array.
  text.sample("quenvara_sessions_started_total", label("transport", "plain"),
              s.started[static_cast<std::size_t>(Transport::PLAIN)]);
  text.sample("quenvara_sessions_started_total", label("transport", "tls"),
              s.started[static_cast<std::size_t>(Transport::TLS)]);

  text.head("quenvara_sessions_ended_total", "counter",
            "Sessions ended, by the reason their journal record gives as END.");
  for (End end : ALL_ENDS)
    text.sample("quenvara_sessions_ended_total", label("reason", endName(end)),
                s.ended[static_cast<std::size_t>(end)]);

  text.head("quenvara_connections_refused_total", "counter",
            "Connections refused, by the reason their journal record gives as REFUSAL.");
  for (Refusal refusal : ALL_REFUSALS)
    text.sample("quenvara_connections_refused_total", label("reason", refusalName(refusal)),
                s.refused[static_cast<std::size_t>(refusal)]);

  text.head("quenvara_proxy_headers_refused_total", "counter",
            "Connections on the local socket refused for a PROXY header malformed, missing or "
            "late.");
  // The same number as this reason's sample in the metric above, so the two must not be added up.
  text.sample("quenvara_proxy_headers_refused_total", "",
              s.refused[static_cast<std::size_t>(Refusal::BAD_PROXY_HEADER)]);

  text.head("quenvara_accept_failures_total", "counter",
            "Failed accepts (out of descriptors or memory), each followed by a pause.");
  text.sample("quenvara_accept_failures_total", "", s.acceptFailures);

  constexpr std::string_view duration = "quenvara_session_duration_seconds";
  text.head(duration, "histogram", "How long the sessions this acceptor started ran.");
  // The snapshot holds each bucket's own count, but the format wants running totals: 2, 1 and 0
  // sessions in the first three buckets give 2 for le="1", 3 for le="10" and 3 for le="60".
  std::uint64_t below = 0;
  for (std::size_t i = 0; i < DURATION_BUCKETS.size(); ++i) {
    below += s.durations[i];
    text.sample("quenvara_session_duration_seconds_bucket",
                label("le", std::to_string(DURATION_BUCKETS[i])), below);
  }
  // With the sessions above the last bound added, below is the number of all durations measured,
  // so it serves for +Inf and for the count, which have to agree. Sessions that ended without a
  // known duration are not in it, so it can be lower than the sum of the ended counters.
  below += s.durations.back();
  text.sample("quenvara_session_duration_seconds_bucket", label("le", "+Inf"), below);
  text.sample("quenvara_session_duration_seconds_sum", "", seconds(s.durationSum));
  text.sample("quenvara_session_duration_seconds_count", "", below);
  return text.take();
}

Metrics::Metrics(std::size_t limit, double startTime) {
  counts_.limit = limit;
  counts_.startTime = startTime;
}

void Metrics::setRunning(std::size_t running) {
  std::lock_guard lock(mutex_);
  // An unchanged number is not a change, so repeated calls with the same value do not cause the
  // file to be written again.
  if (counts_.running == running) return;
  counts_.running = running;
  ++counts_.changes;
}

void Metrics::started(Transport transport) {
  std::lock_guard lock(mutex_);
  ++counts_.started[static_cast<std::size_t>(transport)];
  ++counts_.changes;
}

void Metrics::ended(End end, std::optional<std::chrono::milliseconds> ran) {
  std::lock_guard lock(mutex_);
  ++counts_.ended[static_cast<std::size_t>(end)];
  if (ran) {
    std::size_t bucket = 0;
    // Bounds are inclusive, as le means: 10.000 seconds falls under 10, 10.001 under 60. Above
    // 14400 seconds the loop ends at DURATION_BUCKETS.size(), the index of the extra last slot.
    while (bucket < DURATION_BUCKETS.size() &&
           *ran > std::chrono::seconds(DURATION_BUCKETS[bucket]))
      ++bucket;
    ++counts_.durations[bucket];
    counts_.durationSum += *ran;
  }
  // Raised under the same lock as the counts, so a snapshot never shows a new change number with
  // old counts.
  ++counts_.changes;
}

void Metrics::refused(Refusal refusal) {
  std::lock_guard lock(mutex_);
  ++counts_.refused[static_cast<std::size_t>(refusal)];
  ++counts_.changes;
}

void Metrics::acceptFailed() {
  std::lock_guard lock(mutex_);
  ++counts_.acceptFailures;
  ++counts_.changes;
}

MetricsSnapshot Metrics::snapshot() const {
  std::lock_guard lock(mutex_);
  // The copy is made before the lock is released, so it shows one instant, with no event half
  // counted.
  return counts_;
}

}  // namespace quenvara::serve

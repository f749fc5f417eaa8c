// What quenvara-serve tells the administrator: one record per ended session and per refusal, with
// structured fields, to the journal when its standard error is the journal's stream (under
// systemd), and otherwise as one line on standard error. Records never hold what a client typed.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenvara::serve {

struct Field {
  std::string name;  // without the QUENVARA_ prefix, e.g. "PEER"
  std::string value;
};

// priority as syslog's (LOG_INFO, LOG_WARNING, ...).
void record(int priority, std::string_view message, const std::vector<Field>& fields);

// Events of a storm told once per interval: the first after a quiet interval is told on its own,
// the rest are counted per reason and told together when the interval ends.
class Summary {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Summary(Clock::duration interval) : interval_(interval) {}

  // Returns true if this event is to be told on its own; otherwise it is counted.
  bool note(const std::string& reason, Clock::time_point now);
  // When the counts are due, if any are held.
  std::optional<Clock::time_point> due() const;
  // The counts per reason once the interval is over (then a new interval starts), or nothing.
  std::map<std::string, std::size_t> take(Clock::time_point now);
  // Every count held, however little of the interval has passed, with the time since the interval
  // began (whole seconds, rounded up), for a stop or a hand-over, which would lose them otherwise.
  // The next event is told on its own again.
  std::map<std::string, std::size_t> takeAll(Clock::time_point now, std::chrono::seconds& took);

 private:
  Clock::duration interval_;
  bool open_ = false;
  Clock::time_point end_{};
  std::map<std::string, std::size_t> counts_;
};

}  // namespace quenvara::serve

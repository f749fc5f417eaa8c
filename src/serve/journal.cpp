/*
 * Sends a record to the systemd journal as separate fields or, when that is not possible, to
 * standard error as one line, and thins out bursts of events. An event goes through
 * Summary::note() first: true means tell it now, false means it was added to counts_. The caller
 * then waits until due() and calls take(), which hands the counts out and keeps the interval going
 * or closes it. Summary holds no lock, so its calls must not overlap.
 */
#include "serve/journal.h"

#include <sys/stat.h>
#include <sys/uio.h>
#include <syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace quenvara::serve {
namespace {

// Whether standard error is the journal's stream: systemd names it in JOURNAL_STREAM as
// "device:inode".
bool toJournal() {
  // Worked out once, at the first call: a later change of the variable or of standard error goes
  // unnoticed.
  static const bool journal = [] {
    const char* stream = std::getenv("JOURNAL_STREAM");
    struct stat status {};
    if (stream == nullptr || fstat(STDERR_FILENO, &status) != 0) return false;
    unsigned long long device = 0;
    unsigned long long inode = 0;
    // Both numbers must match, since the variable is inherited even where standard error has been
    // redirected elsewhere.
    return std::sscanf(stream, "%llu:%llu", &device, &inode) == 2 && device == status.st_dev &&
           inode == status.st_ino;
  }();
  return journal;
}

}  // namespace

void record(int priority, std::string_view message, const std::vector<Field>& fields) {
  if (toJournal()) {
    std::vector<std::string> lines;
    lines.reserve(fields.size() + 3);
    lines.push_back("MESSAGE=quenvara-serve: " + std::string(message));
    lines.push_back("PRIORITY=" + std::to_string(priority));
    lines.push_back("SYSLOG_IDENTIFIER=quenvara-serve");
    for (const Field& field : fields) lines.push_back("QUENVARA_" + field.name + "=" + field.value);
    // The parts point into the strings of lines, so lines must be complete before this loop and
    // stay unchanged until the send.
    std::vector<iovec> parts;
    for (auto& line : lines) parts.push_back({line.data(), line.size()});
    if (sd_journal_sendv(parts.data(), static_cast<int>(parts.size())) == 0) return;
  }
  std::string line = "quenvara-serve: " + std::string(message);
  // Two fields A=1 and B=2 come out as " (A=1 B=2)"; without fields no bracket is opened or
  // closed.
  const char* separator = " (";
  for (const Field& field : fields) {
    line += separator + field.name + "=" + field.value;
    separator = " ";
  }
  if (!fields.empty()) line += ")";
  line += "\n";
  std::fputs(line.c_str(), stderr);
}

bool Summary::note(const std::string& reason, Clock::time_point now) {
  if (open_) {
    ++counts_[reason];
    return false;
  }
  open_ = true;
  end_ = now + interval_;
  return true;
}

std::optional<Summary::Clock::time_point> Summary::due() const {
  if (!open_) return std::nullopt;
  return end_;
}

std::map<std::string, std::size_t> Summary::take(Clock::time_point now) {
  if (!open_ || now < end_) return {};
  std::map<std::string, std::size_t> counts;
  counts.swap(counts_);
  // Still in a storm: the next interval is counted as well. After a quiet one, the next event is
  // told on its own again.
  if (counts.empty())
    open_ = false;
  else
    end_ = now + interval_;
  return counts;
}

std::map<std::string, std::size_t> Summary::takeAll(Clock::time_point now,
                                                    std::chrono::seconds& took) {
  std::map<std::string, std::size_t> counts;
  counts.swap(counts_);
  // The interval began at end_ - interval_; 2.1 seconds since then become 3. While no interval is
  // open counts_ is empty, so took matters only when counts are returned.
  took = std::chrono::ceil<std::chrono::seconds>(
      std::max(now - (end_ - interval_), Clock::duration{}));
  open_ = false;
  return counts;
}

}  // namespace quenvara::serve

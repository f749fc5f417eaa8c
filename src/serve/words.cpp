/*
 * Turns refusals, wait statuses and tallies into fixed texts and passes them to record() as a
 * syslog priority, a message and named fields. A wait status goes through endOf() to an End and
 * then through endName() to its word, while a refusal goes straight to its name. The single-event
 * functions put that word in both the message and a field, so the two agree. The storm summaries
 * share countsText(), which yields the readable list and the sum in one pass. Nothing here keeps
 * state between calls.
 */
#include "serve/words.h"

#include <string.h>
#include <sys/wait.h>
#include <syslog.h>

#include <algorithm>
#include <cctype>

#include "frontend/session_end.h"
#include "serve/metrics_file.h"

namespace quenvara::serve {
namespace {

// The counts as "3 connect-rate, 1 too-many-sessions", and their sum in total.
std::string countsText(const std::map<std::string, std::size_t>& counts, std::size_t& total) {
  std::string text;
  total = 0;
  // The map iterates in key order, so equal counts give the same text. An empty map gives an empty
  // text and a total of 0.
  for (const auto& [reason, count] : counts) {
    text += (text.empty() ? "" : ", ") + std::to_string(count) + " " + reason;
    total += count;
  }
  return text;
}

}  // namespace

std::string_view refusalLine(Refusal refusal) {
  switch (refusal) {
    case Refusal::TOO_MANY:
      return "Error: too many sessions, try again later\n";
    case Refusal::TOO_MANY_FROM_SOURCE:
      return "Error: too many sessions from your address, try again later\n";
    case Refusal::CONNECT_RATE:
      return "Error: too many connections from your address, try again later\n";
    // These two share the general line below, so the client is not told which of them happened;
    // refusalName() still keeps them apart in the records.
    case Refusal::CANNOT_START:
    case Refusal::BAD_PROXY_HEADER:
      break;
  }
  return "Error: cannot start a session, try again later\n";
}

std::string_view refusalName(Refusal refusal) {
  switch (refusal) {
    case Refusal::TOO_MANY:
      return "too-many-sessions";
    case Refusal::TOO_MANY_FROM_SOURCE:
      return "too-many-from-source";
    case Refusal::CONNECT_RATE:
      return "connect-rate";
    case Refusal::CANNOT_START:
      return "cannot-start";
    case Refusal::BAD_PROXY_HEADER:
      return "bad-proxy-header";
  }
  // With no default label above, a compiler can warn when a new enumerator lacks a name. Only a
  // value outside the enumerators gets here.
  return "unknown";
}

End endOf(int waitStatus) {
  // The signal test must come first: WEXITSTATUS means something only for a process that exited,
  // and a killed one could otherwise pass for an ordinary exit.
  if (WIFSIGNALED(waitStatus)) return End::SIGNAL;
  switch (WEXITSTATUS(waitStatus)) {
    case sessionEnd::EXIT:
      return End::EXIT;
    case sessionEnd::FAILURE:
      return End::INPUT_ERROR;
    case sessionEnd::END_OF_INPUT:
      return End::END_OF_INPUT;
    case sessionEnd::IDLE:
      return End::IDLE;
    case sessionEnd::LINE_DEADLINE:
      return End::LINE_DEADLINE;
    case sessionEnd::REPLY_DEADLINE:
      return End::REPLY_DEADLINE;
    case sessionEnd::OUT_OF_MEMORY:
      return End::MEMORY;
    case sessionEnd::OUTPUT_LOST:
      return End::CONNECTION_LOST;
    case sessionEnd::STOPPED:
      return End::STOPPED;
    case sessionEnd::STORE_DEADLINE:
      return End::STORE_DEADLINE;
    // An exit code that is none of the console's own; recordEnd() then adds the number itself, as
    // the name alone would lose it.
    default:
      return End::STATUS;
  }
}

std::string_view endName(End end) {
  switch (end) {
    case End::EXIT:
      return "exit";
    case End::INPUT_ERROR:
      return "input-error";
    case End::END_OF_INPUT:
      return "end-of-input";
    case End::IDLE:
      return "idle";
    case End::LINE_DEADLINE:
      return "line-deadline";
    case End::REPLY_DEADLINE:
      return "reply-deadline";
    case End::MEMORY:
      return "memory";
    case End::CONNECTION_LOST:
      return "connection-lost";
    case End::STOPPED:
      return "stopped";
    case End::STORE_DEADLINE:
      return "store-deadline";
    case End::SIGNAL:
      return "signal";
    case End::STATUS:
      return "status";
  }
  return "status";
}

// Returns a fresh vector, to which recordRefusal() and recordEnd() append their own fields.
std::vector<Field> peerFields(const Peer& peer) {
  return {{"PEER", peer.address},
          {"PEER_PORT", std::to_string(peer.port)},
          {"TRANSPORT", std::string(peer.transport)}};
}

void recordRefusal(const Peer& peer, Refusal refusal) {
  const std::string name(refusalName(refusal));
  auto fields = peerFields(peer);
  fields.push_back({"REFUSAL", name});
  record(LOG_NOTICE, "refused a connection: " + name, fields);
}

void recordEnd(int waitStatus, const Peer* peer, std::chrono::milliseconds ran) {
  std::vector<Field> fields = peer != nullptr ? peerFields(*peer) : std::vector<Field>{};
  const End end = endOf(waitStatus);
  const std::string reason(endName(end));
  fields.push_back({"END", reason});
  if (peer != nullptr) fields.push_back({"DURATION_MS", std::to_string(ran.count())});
  if (end == End::STATUS)
    fields.push_back({"EXIT_STATUS", std::to_string(WEXITSTATUS(waitStatus))});
  if (WIFSIGNALED(waitStatus)) {
    // sigabbrev_np gives the name without its "SIG" prefix, or null for a number it has no name
    // for: signal 9 is recorded as "SIGKILL", a real-time signal such as 40 on Linux as "40".
    const char* name = sigabbrev_np(WTERMSIG(waitStatus));
    fields.push_back({"SIGNAL", name != nullptr ? std::string("SIG") + name
                                                : std::to_string(WTERMSIG(waitStatus))});
  }
  // Only death by signal is a warning; an exit is informational whatever its code.
  record(WIFSIGNALED(waitStatus) ? LOG_WARNING : LOG_INFO, "session ended: " + reason, fields);
}

void recordAcceptFailure(const std::string& reason) {
  record(LOG_WARNING, "accept failed: " + reason + "; waiting before accepting again",
         {{"ACCEPT_ERROR", reason}});
}

void recordRefusals(const std::map<std::string, std::size_t>& counts,
                    std::chrono::seconds interval) {
  std::size_t total = 0;
  // Must run before the fields are built, since it is what fills total. Counts of 3 connect-rate
  // and 1 too-many-sessions give REFUSED the value 4.
  const std::string text = countsText(counts, total);
  std::vector<Field> fields{{"REFUSED", std::to_string(total)}};
  for (const auto& [reason, count] : counts) {
    // Derives the field's name from the reason: "connect-rate" becomes "REFUSED_connect-rate",
    // then "REFUSED_connect_rate", then "REFUSED_CONNECT_RATE". Renaming a reason in refusalName()
    // therefore renames its field too.
    std::string name = "REFUSED_" + reason;
    std::replace(name.begin(), name.end(), '-', '_');
    // The lambda takes unsigned char because std::toupper is undefined for negative values other
    // than EOF, which a plain char may hold.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    fields.push_back({name, std::to_string(count)});
  }
  record(LOG_WARNING,
         "refused " + std::to_string(total) + " more connections in " +
             std::to_string(interval.count()) + " s: " + text,
         fields);
}

// Unlike recordRefusals(), this gives only the sum a field. The reasons are strerror's words and
// may hold spaces, which the renaming there would leave in place, so they appear in the message
// alone.
void recordAcceptFailures(const std::map<std::string, std::size_t>& counts,
                          std::chrono::seconds interval) {
  std::size_t total = 0;
  const std::string text = countsText(counts, total);
  record(LOG_WARNING,
         "accept failed " + std::to_string(total) + " more times in " +
             std::to_string(interval.count()) + " s: " + text,
         {{"ACCEPT_FAILURES", std::to_string(total)}});
}

// The retry interval in the message comes from WRITE_CHECK, so the text follows that constant when
// it changes.
void recordMetricsFailure(const std::string& path, const std::string& reason) {
  record(LOG_WARNING,
         "cannot write the metrics file " + path + ": " + reason +
             "; sessions go on, and the file is tried again every " +
             std::to_string(WRITE_CHECK.count()) + " s",
         {{"METRICS_FILE", path}, {"METRICS_ERROR", reason}});
}

// Carries the same two fields as recordMetricsFailure(), so only the message tells the two records
// apart.
void recordMetricsWriterFailure(const std::string& path, const std::string& reason) {
  record(LOG_WARNING,
         "cannot start the thread that writes the metrics file " + path + ": " + reason +
             "; it is written only when the acceptor stops or reloads",
         {{"METRICS_FILE", path}, {"METRICS_ERROR", reason}});
}

void recordMetricsWritten(const std::string& path) {
  record(LOG_NOTICE, "the metrics file " + path + " is written again", {{"METRICS_FILE", path}});
}

}  // namespace quenvara::serve

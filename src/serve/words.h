// What quenvara-serve says: the one line a refused client gets, the names of refusals and of the
// ways a session ends, and the records (journal.h) it makes of refusals, ended sessions and failed
// accepts, storms of them summed up. These are exact texts: clients, scripts reading the journal
// and the tests compare them byte for byte.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "serve/journal.h"
#include "serve/limits.h"

namespace quenvara::serve {

// Why a connection was refused.
enum class Refusal { TOO_MANY, TOO_MANY_FROM_SOURCE, CONNECT_RATE, CANNOT_START, BAD_PROXY_HEADER };
inline constexpr Refusal ALL_REFUSALS[] = {Refusal::TOO_MANY, Refusal::TOO_MANY_FROM_SOURCE,
                                           Refusal::CONNECT_RATE, Refusal::CANNOT_START,
                                           Refusal::BAD_PROXY_HEADER};

// The line a refused client gets ("Error: ... try again later"), and the reason's name in records.
std::string_view refusalLine(Refusal refusal);
std::string_view refusalName(Refusal refusal);

// How a session ended: the ways the console tells through its exit status (frontend/session_end.h),
// a signal, or another exit status (STATUS, its number recorded beside it). The names are a fixed
// set, so that what counts ends per reason (metrics.h) has a fixed set of series.
enum class End {
  EXIT,
  INPUT_ERROR,
  END_OF_INPUT,
  IDLE,
  LINE_DEADLINE,
  REPLY_DEADLINE,
  MEMORY,
  CONNECTION_LOST,
  STOPPED,
  STORE_DEADLINE,
  SIGNAL,
  STATUS
};
inline constexpr End ALL_ENDS[] = {End::EXIT,           End::INPUT_ERROR,     End::END_OF_INPUT,
                                   End::IDLE,           End::LINE_DEADLINE,   End::REPLY_DEADLINE,
                                   End::MEMORY,         End::CONNECTION_LOST, End::STOPPED,
                                   End::STORE_DEADLINE, End::SIGNAL,          End::STATUS};

// waitStatus as waitpid() without WUNTRACED reports it: a session that exited or was killed.
End endOf(int waitStatus);
// The reason's name in records ("exit", "idle", "signal", ...).
std::string_view endName(End end);

// The fields that name a peer in a record: PEER, PEER_PORT, TRANSPORT.
std::vector<Field> peerFields(const Peer& peer);

// A refused connection, told on its own (the first of a storm).
void recordRefusal(const Peer& peer, Refusal refusal);

// A session that ended with waitStatus after running for ran; the record's END is
// endName(endOf(waitStatus)). peer is null for a session handed
// over by a reload, whose peer and start stayed with the image that started it; ran is then not
// told.
void recordEnd(int waitStatus, const Peer* peer, std::chrono::milliseconds ran);

// A failed accept (for reason, strerror's words), told on its own: the acceptor waits before
// accepting again.
void recordAcceptFailure(const std::string& reason);

// The refusals and failed accepts of a storm not told on their own, counted per reason over
// interval (Summary::take, or the part of one that passed before the acceptor stopped or handed
// over: Summary::takeAll).
void recordRefusals(const std::map<std::string, std::size_t>& counts,
                    std::chrono::seconds interval);
void recordAcceptFailures(const std::map<std::string, std::size_t>& counts,
                          std::chrono::seconds interval);

// The metrics file at path could not be written (reason: the call and strerror's words), the first
// time in a streak of failures; and written again after one.
void recordMetricsFailure(const std::string& path, const std::string& reason);
void recordMetricsWritten(const std::string& path);
// The thread that writes it could not be started.
void recordMetricsWriterFailure(const std::string& path, const std::string& reason);

}  // namespace quenvara::serve

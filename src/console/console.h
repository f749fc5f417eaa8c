// The session's two ends: lines in from one file descriptor, replies out to another.
//
// Both work on raw file descriptors with buffers of their own, so that the cost per line stays
// small and nothing depends on the locale or on iostreams' buffering rules.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace quenvara {

// The argument words of one command, in the order they stand in the line.
using Words = std::span<const std::string_view>;

// The time limits of a session served over a socket; zero means no limit.
//
// - idle: how long the session waits for the first byte of a line; then it ends as at the end of
//   input.
// - transfer: how long a line may take to arrive once it has begun, and a reply to be taken once
//   it is being written. The clock starts again after every TRANSFER_BLOCK bytes of the same line
//   or reply, so that a long line or reply over a slow but honest link is not cut, while a client
//   that trickles bytes can hold its session for no longer than this.
struct Deadlines {
  std::chrono::milliseconds idle{0};
  std::chrono::milliseconds transfer{0};

  bool any() const { return idle.count() != 0 || transfer.count() != 0; }
};

inline constexpr std::size_t TRANSFER_BLOCK = 1024 * 1024;

// The deadlines that the service put on a connection: SO_RCVTIMEO is the idle time and SO_SNDTIMEO
// the transfer deadline. None for anything that is not a socket, or a socket without them (a
// terminal, a pipe, a file, a session started by hand or by inetd).
Deadlines socketDeadlines(int fd);

// Told when the console starts and stops handing output to its reader, which may mean waiting for
// the reader to take it.
class OutputListener {
 public:
  virtual void outputBegins() = 0;
  virtual void outputEnds() = 0;

 protected:
  ~OutputListener() = default;
};

// Buffered reply output. Replies are handed to the operating system by flush(), which the command
// loop calls after every command, so a client that sends one line and waits gets its reply at once.
//
// Output that cannot be written fails the console for good: the reader is gone, or, with a
// transfer deadline, the reader has not taken the reply in time (overdue() then says so). A
// non-blocking descriptor is waited on, never taken for either.
class Console {
 public:
  // With deadlines, fd is made non-blocking and waited on with poll().
  explicit Console(int fd, Deadlines deadlines = {});
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  void write(std::string_view bytes);
  void replyLine(std::string_view line);
  // Writes out the reply so far and ends it: the next write starts a new reply, with a fresh
  // transfer deadline. Returns false, now and from then on, once the output could not be written
  // (the reader is gone or too slow).
  bool flush();
  // True once output could not be written: a long reply (a listing) can stop early, as nothing more
  // of it will reach the reader.
  bool failed() const { return failed_; }
  // The output failed because the reader did not take a reply within the transfer deadline.
  bool overdue() const { return overdue_; }

  // Told of every hand-over of output from now on; none by default.
  void setOutputListener(OutputListener* listener) { listener_ = listener; }

  // Set by the exit command: the loop stops after the current command.
  void endSession() { ended_ = true; }
  bool ended() const { return ended_; }

 private:
  void writeOut(std::string_view bytes);
  void writeAll(std::string_view bytes);
  bool waitWritable();

  int fd_;
  Deadlines deadlines_;
  OutputListener* listener_ = nullptr;
  std::string buffer_;
  bool failed_ = false;
  bool overdue_ = false;
  bool ended_ = false;
  // The transfer clock of the reply being written: started at its first write (or after each
  // TRANSFER_BLOCK bytes taken), stopped by flush().
  bool replyStarted_ = false;
  std::chrono::steady_clock::time_point blockStart_;
  std::size_t blockBytes_ = 0;
};

// Reads input lines of any length; a line is the bytes before the next line feed, or the last bytes
// of the input when they do not end in one.
//
// With deadlines (a session of the service), no byte for the idle time before a line begins is the
// end of input: an idle session ends as if its client had closed (IDLE). A line not complete within
// the transfer deadline is OVERDUE. Without deadlines (a terminal, a pipe, a file) the reader waits
// for ever; a non-blocking descriptor is waited on.
//
// A line longer than the memory the process may use is not kept: its bytes are read and dropped up
// to its line feed, and it is reported as TOO_LONG, so that the session can answer and go on.
class LineReader {
 public:
  enum class Status { LINE, END, IDLE, OVERDUE, TOO_LONG, ERROR };

  // With deadlines, fd is made non-blocking and waited on with poll().
  explicit LineReader(int fd, Deadlines deadlines = {});
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Waits until a whole line or the end of input is there. On LINE, line views the reader's buffer
  // and stays valid until the next call. On TOO_LONG, a line was dropped. On IDLE and OVERDUE the
  // input is over for good, as on END. On ERROR, error() says why.
  Status next(std::string_view& line);
  std::error_code error() const { return error_; }
  Deadlines deadlines() const { return deadlines_; }

 private:
  enum class Fill { MORE, END, IDLE, OVERDUE, ERROR };
  Fill fill();
  Fill waitReadable();
  bool makeRoom();
  void startDropping();

  int fd_;
  Deadlines deadlines_;
  // The transfer clock of the line being read: started by its first byte, and again after each
  // TRANSFER_BLOCK bytes of it.
  bool lineStarted_ = false;
  std::chrono::steady_clock::time_point blockStart_;
  std::size_t blockBytes_ = 0;
  Status timedOut_ = Status::END;  // IDLE or OVERDUE, for good, once the input has timed out
  struct FreeBytes {
    void operator()(char* bytes) const { std::free(bytes); }
  };
  // From malloc, so that a long line's buffer grows by realloc: glibc moves the pages of a large
  // block to the larger one (mremap) where new and copy would fault in and fill every page again.
  std::unique_ptr<char, FreeBytes> buffer_;
  std::size_t capacity_;
  std::size_t begin_ = 0;    // start of the unread bytes
  std::size_t end_ = 0;      // end of the bytes read so far
  std::size_t scanned_ = 0;  // bytes from begin_ known to hold no line feed
  bool atEnd_ = false;
  bool dropping_ = false;  // inside a line that did not fit in memory
  std::error_code error_;
};

}  // namespace quenvara

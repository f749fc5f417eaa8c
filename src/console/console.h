// The session's two ends: lines in from one file descriptor, replies out to another.
//
// Both work on raw file descriptors with buffers of their own, so that the cost per line stays
// small and nothing depends on the locale or on iostreams' buffering rules.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace quenvara {

// The argument words of one command, in the order they stand in the line.
using Words = std::span<const std::string_view>;

// Buffered reply output. Replies are handed to the operating system by flush(), which the command
// loop calls after every command, so a client that sends one line and waits gets its reply at once.
//
// Output that cannot be written fails the console for good: the reader is gone, or, where the
// output is a socket with a send timeout (SO_SNDTIMEO, set by the service), the reader has taken
// nothing for that long. A non-blocking descriptor is waited on, never taken for either.
class Console {
 public:
  explicit Console(int fd) : fd_(fd) {}
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  void write(std::string_view bytes);
  void replyLine(std::string_view line);
  // Returns false, now and from then on, once the output could not be written (the reader is gone).
  bool flush();

  // Set by the exit command: the loop stops after the current command.
  void endSession() { ended_ = true; }
  bool ended() const { return ended_; }

 private:
  void writeOut(std::string_view bytes);

  int fd_;
  std::string buffer_;
  bool failed_ = false;
  bool ended_ = false;
};

// Reads input lines of any length; a line is the bytes before the next line feed, or the last bytes
// of the input when they do not end in one.
//
// Where the input is a socket with a receive timeout (SO_RCVTIMEO, set by the service), no byte for
// that long is the end of input: an idle session ends as if its client had closed. Without one (a
// terminal, a pipe, a file) the reader waits for ever; a non-blocking descriptor is waited on.
//
// A line longer than the memory the process may use is not kept: its bytes are read and dropped up
// to its line feed, and it is reported as TOO_LONG, so that the session can answer and go on.
class LineReader {
 public:
  enum class Status { LINE, END, TOO_LONG, ERROR };

  explicit LineReader(int fd);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Waits until a whole line or the end of input is there. On LINE, line views the reader's buffer
  // and stays valid until the next call. On TOO_LONG, a line was dropped. On ERROR, error() says
  // why.
  Status next(std::string_view& line);
  std::error_code error() const { return error_; }

 private:
  bool fill();
  bool makeRoom();
  void startDropping();

  int fd_;
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_;
  std::size_t begin_ = 0;    // start of the unread bytes
  std::size_t end_ = 0;      // end of the bytes read so far
  std::size_t scanned_ = 0;  // bytes from begin_ known to hold no line feed
  bool atEnd_ = false;
  bool dropping_ = false;  // inside a line that did not fit in memory
  std::error_code error_;
};

}  // namespace quenvara

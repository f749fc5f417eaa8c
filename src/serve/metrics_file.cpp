#include "serve/metrics_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "serve/words.h"

namespace quenvara::serve {
namespace {

std::string failure(const char* call) {
  return std::string(call) + ": " + std::strerror(errno);
}

bool writeAll(int fd, const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

}  // namespace

std::string writeMetricsFile(const std::string& path, const std::string& text) {
  // One name, not a fresh one per write: a write cut short by a crash leaves no litter beyond it,
  // and the collector reads only names ending in .prom.
  const std::string temporary = path + ".tmp";
  const int fd =
      open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return failure("open");
  std::string why;
  // Not synced: the file is written again as soon as the acceptor starts, so what a power loss
  // would cost lives only until then.
  if (!writeAll(fd, text))
    why = failure("write");
  else if (fchmod(fd, 0644) != 0)
    why = failure("fchmod");
  if (close(fd) != 0 && why.empty()) why = failure("close");
  if (why.empty() && rename(temporary.c_str(), path.c_str()) != 0) why = failure("rename");
  if (!why.empty()) unlink(temporary.c_str());
  return why;
}

void MetricsFile::write() {
  const MetricsSnapshot counts = metrics_.snapshot();
  const std::string why = writeMetricsFile(path_, metricsText(counts));
  writtenAt_ = std::chrono::steady_clock::now();
  if (why.empty()) {
    written_ = counts.changes;
    if (failing_) recordMetricsWritten(path_);
    failing_ = false;
    return;
  }
  if (!failing_) recordMetricsFailure(path_, why);
  failing_ = true;
}

void MetricsFile::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    wake_.wait_for(lock, WRITE_CHECK, [this] { return stopping_; });
    if (stopping_) break;
    // A failed write is tried again at the next check whatever changed.
    if (!failing_ && metrics_.snapshot().changes == written_ &&
        std::chrono::steady_clock::now() - writtenAt_ < WRITE_AT_LEAST)
      continue;
    lock.unlock();
    write();
    lock.lock();
  }
}

void MetricsFile::start() {
  if (started_) return;
  started_ = true;
  stopping_ = false;
  write();
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& error) {
    recordMetricsWriterFailure(path_, error.what());
  }
}

void MetricsFile::stop() {
  if (!started_) return;
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  write();
  started_ = false;
}

}  // namespace quenvara::serve
